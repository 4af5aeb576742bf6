// Long words and huge pastes on the generation thread: llama.cpp's deepseek
// vocabularies split words with a recursion per character, which once
// overflowed the thread's stack and ended the program, and a stack sized for a
// whole paste once kept the thread from starting. Each reply case runs in a
// child process of its own, so a crash fails the case instead of ending the test program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine_test_support.h"
#include "test_limits.h"

namespace {

struct LongWord {
    const char* name;
    const char* vocabulary;  // models/ggml-vocab-NAME.gguf
    const char* unit;        // repeated to make the word
    size_t bytes;            // 0: the longest piece, as often as the context holds it
    int32_t n_ctx = 32768;
};

const char kTooLong[] = "The conversation is too long for the context window. Please start a new chat.";

std::string Repeated(const std::string& unit, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

// Runs one reply to `word` as the program would, with the deepseek vocabulary
// in place of the tiny model's (the tiny model gives the context, with a token
// for every id of that vocabulary). The stop is asked for before the start: the
// whole prompt is tokenised, its first chunk of 512 tokens decoded, and the reply
// ends as stopped. Prints the final message and the tokens decoded; ends the
// process with 0 when the run ended in exactly one final message.
void ReplyToALongWord(const LongWord& word) {
    const std::string path = std::string(VELKIN_VOCABULARY_FOLDER) + "/ggml-vocab-" + word.vocabulary + ".gguf";
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model* vocabulary = llama_model_load_from_file(path.c_str(), params);
    if (!vocabulary) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(2);
    }
    TinyModel model = ImmediateEnd();
    model.n_ctx_train = word.n_ctx;
    model.n_vocab_padding = llama_vocab_n_tokens(llama_model_get_vocab(vocabulary));
    model.weight_type = TinyWeightType::Q8_0;
    EnginePtr engine = LoadEngine(model);
    const llama_vocab* tiny_vocab = engine->vocab;
    engine->vocab = llama_model_get_vocab(vocabulary);
    engine->prompt_bound = MakePromptBound(vocabulary, engine->vocab);

    size_t bytes = word.bytes;
    if (bytes == 0) {
        // A prompt with the piece once, then as many more as leave room for one reply token.
        const size_t piece = engine->prompt_bound.longest_piece;
        ChatHistory once;
        AddUserMessage(once, Repeated(word.unit, piece));
        bytes = (word.n_ctx - 1 - CountTokens(*engine, BuildPrompt(once)) + 1) * piece;
    }
    ChatHistory history;
    AddUserMessage(history, Repeated(word.unit, bytes));
    const std::string prompt = BuildPrompt(history);
    std::atomic<bool> stop{true};
    const std::vector<Received> received = Reply(engine.get(), prompt, -1, &stop);
    for (const Received& entry : received) {
        const char* name = entry.message == WM_APP_GEN_DONE ? "GEN_DONE" : entry.message == WM_APP_ERROR ? "ERROR" : "OTHER";
        fprintf(stderr, "%s %s after %d tokens\n", name, entry.text.c_str(), engine->n_past);
    }
    const bool one_final_message = received.size() == 1 && received[0].message != WM_APP_TOKEN;
    engine->vocab = tiny_vocab;
    engine.reset();
    llama_model_free(vocabulary);
    exit(one_final_message ? 0 : 1);
}

// On the stack the program gives the thread, and failing before that: 32 KiB of
// letters or spaces took 10 MB of stack in the library, more than the 8 MiB of
// a thread by default.
TEST(LongWord, ATokenisedLongWordLeavesTheProgramRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs its own threads
    const LongWord cases[] = {
        // valid: a pasted word within a 32k context
        {"letters, 24,577 tokens", "deepseek-coder", "fkgk", 32 << 10},
        {"letters", "deepseek-llm", "fkgk", 32 << 10},
        {"digits, one token each", "deepseek-llm", "7", 30000},
        {"accented letters", "deepseek-coder", "\xC3\xA9", 60000},
        // hostile: runs of white space and punctuation
        {"spaces", "deepseek-llm", " ", 32 << 10},
        {"punctuation", "deepseek-coder", "!?", 32 << 10},
    };
    for (const LongWord& word : cases) {
        EXPECT_EXIT(ReplyToALongWord(word), testing::ExitedWithCode(0), "^GEN_DONE  after [0-9]+ tokens\n$") << word.name;
    }
}

// The longest run of spaces a context holds with deepseek-llm, whose longest
// piece is 128 spaces: 1 MiB in 8k tokens, 330 MB of stack in the library (a 32k
// context's 4 MiB takes 1.3 GB and 18 s here). The count lets through at most
// three pieces more, and the stack grows with the prompt alike.
TEST(LongWord, TheLongestRunAContextHoldsLeavesTheProgramRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LongWord longest = {"spaces", "deepseek-llm", " ", 0, 8192};
    EXPECT_EXIT(ReplyToALongWord(longest), testing::ExitedWithCode(0), "^GEN_DONE  after 512 tokens\n$");
}

// A paste no context holds gets the sentence that says so, on a thread that
// starts: it is refused before tokenising, so its stack is not sized for it. A
// 512-byte piece lets a 32k context's count through up to 64 MiB; the stack
// for that much (32 GiB) was once more than this machine could give.
TEST(LongWord, APasteFarBeyondAnyContextIsRefusedInWords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LongWord cases[] = {
        // hostile: pastes past the longest prompt the count lets through
        {"70 MiB of base64, 512-byte pieces", "gpt-neox", "QUJD", 70 << 20},
        {"100 MiB of one letter, 512-byte pieces", "command-r", "a", 100 << 20},
        {"128 MiB of one letter, 128-byte pieces", "deepseek-llm", "a", 128 << 20},
    };
    for (const LongWord& paste : cases) {
        EXPECT_EXIT(ReplyToALongWord(paste), testing::ExitedWithCode(0),
                    "^ERROR " + std::string(kTooLong) + " after 0 tokens\n$")
            << paste.name;
    }
}

// The stack is sized after the refusal on size: one byte past the longest
// prompt the count lets through asks no deeper stack than the greeting, while
// the longest itself, which the thread may tokenise, gets its deep stack.
TEST(LongWord, APasteRefusedOnItsSizeAsksForNoDeepStack) {
    EnginePtr engine = LoadEngine(ScriptedReply("hi"));
    const size_t longest = LongestPromptThatCanFit(engine->prompt_bound, static_cast<int32_t>(llama_n_ctx(engine->ctx)));
    ASSERT_LT(longest, size_t{64} << 20) << "the tiny model's count has a bound";
    const SIZE_T greeting = GenerationStackBytes(engine.get(), GreetingPrompt());
    const struct {
        const char* name;
        size_t bytes;
        bool deep;
    } cases[] = {
        {"the longest prompt that can fit", longest, true},  // valid
        {"one byte more", longest + 1, false},               // hostile
        {"a 100 MiB paste", size_t{100} << 20, false},      // hostile
    };
    for (const auto& paste : cases) {
        const SIZE_T stack = GenerationStackBytes(engine.get(), std::string(paste.bytes, 'a'));
        if (paste.deep) {
            EXPECT_GT(stack, greeting + paste.bytes) << paste.name;
        } else {
            EXPECT_LE(stack, greeting) << paste.name;
        }
    }
}

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

// With no count (a vocabulary that may drop or rewrite bytes, as falcon's,
// phi-3's and starcoder's do) every paste reaches the tokeniser, yet the stack
// asked for is one the machine can give: 512 bytes for each byte of a paste
// this size would be more memory than the machine has.
TEST(LongWord, AnUncountedPasteGetsAStackTheMachineCanGive) {
    EnginePtr engine = LoadEngine(ScriptedReply("hi"));
    engine->prompt_bound = PromptBound{};
    MEMORYSTATUSEX memory = {};
    memory.dwLength = sizeof memory;
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    const struct {
        const char* name;
        size_t bytes;
    } cases[] = {
        {"a sentence", 40},                                     // valid
        {"a long word", 32 << 10},                              // valid: its stack is deep
        {"more than the memory over 512", memory.ullTotalPhys / 512 + (1 << 20)},  // hostile
    };
    for (const auto& paste : cases) {
        const std::string prompt(paste.bytes, 'a');
        HANDLE thread = CreateThread(nullptr, GenerationStackBytes(engine.get(), prompt), ReturnAtOnce, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        EXPECT_NE(thread, nullptr) << paste.name;
        if (!thread) continue;
        EXPECT_EQ(WaitForSingleObject(thread, static_cast<DWORD>(EventLimitMs())), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(thread);
    }
}

}  // namespace
