// The plain libllama loop, measured in a process of its own. Main thread.
#include "plain_loop.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kTryTokens = 32;     // a count's try: enough tokens to see its pace
constexpr double kTryMs = 1500;    // ...or this long, when it crawls
constexpr int kWarmUpTokens = 2;   // the first decodes of a count start its thread team

// The chat prompt of a short first message, decoded from an empty cache; its
// tokens stay in `cached_tokens`.
bool DecodeGreetingPrompt(Engine* engine) {
    llama_memory_clear(llama_get_memory(engine->ctx), true);
    ChatHistory history;
    AddUserMessage(history, "Hello!");
    const std::string prompt = BuildPrompt(history);
    const int32_t length = static_cast<int32_t>(prompt.size());
    const int32_t n = -llama_tokenize(engine->vocab, prompt.data(), length, nullptr, 0, true, true);
    if (n <= 0) return false;
    engine->cached_tokens.resize(static_cast<size_t>(n));
    if (llama_tokenize(engine->vocab, prompt.data(), length, engine->cached_tokens.data(), n, true, true) != n) {
        return false;
    }
    return llama_decode(engine->ctx, llama_batch_get_one(engine->cached_tokens.data(), n)) == 0;
}

// Forgets the last reply and decodes the prompt's last token again, so that
// the next token is sampled as right after the prompt.
bool RewindToPrompt(Engine* engine) {
    const llama_pos last = static_cast<llama_pos>(engine->cached_tokens.size()) - 1;
    llama_token token = engine->cached_tokens.back();
    return llama_memory_seq_rm(llama_get_memory(engine->ctx), 0, last, -1) &&
           llama_decode(engine->ctx, llama_batch_get_one(&token, 1)) == 0;
}

// Ends a decode that runs past `at`: the library asks between the steps of its graph.
bool PastDeadline(void* at) { return Clock::now() > *static_cast<Clock::time_point*>(at); }

// A reply of up to `n_tokens` after the prompt, ended after `limit_ms` even
// inside a decode (a thread team larger than the free cores can take seconds
// a token); tokens per second past the warm-up.
double ReplyPace(Engine* engine, int n_tokens, double limit_ms, int* generated) {
    *generated = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(limit_ms * 1000));
    llama_set_abort_callback(engine->ctx, PastDeadline, &deadline);
    bool decoding = RewindToPrompt(engine);
    llama_sampler_reset(engine->sampler);
    Clock::time_point warm_at, last_at;
    for (int i = 0; i < n_tokens && decoding; ++i) {
        llama_token token = llama_sampler_sample(engine->sampler, engine->ctx, -1);
        decoding = llama_decode(engine->ctx, llama_batch_get_one(&token, 1)) == 0;
        if (!decoding) break;
        last_at = Clock::now();
        if (++*generated == kWarmUpTokens) warm_at = last_at;
    }
    llama_set_abort_callback(engine->ctx, nullptr, nullptr);
    const int timed = *generated - kWarmUpTokens;
    return timed > 0 ? timed / (Milliseconds(warm_at, last_at) / 1000.0) : 0;
}

// Tries every thread count from the hardware's down to 1, then times the
// reply at the fastest; false when no count decoded.
bool MeasureAtFastestCount(Engine* engine, int n_tokens, int limit_ms, PlainLoopPace* pace) {
    const int n_hardware = static_cast<int>(std::thread::hardware_concurrency());
    // Half the cores: the prompt is not timed, and beside busy loops a full team crawls.
    llama_set_n_threads(engine->ctx, std::max(n_hardware / 2, 1), std::max(n_hardware / 2, 1));
    if (!DecodeGreetingPrompt(engine)) return false;
    double fastest = 0;
    for (int n_threads = n_hardware; n_threads >= 1; --n_threads) {
        llama_set_n_threads(engine->ctx, n_threads, n_threads);
        int generated = 0;
        const double tokens_per_s = ReplyPace(engine, kTryTokens, kTryMs, &generated);
        if (tokens_per_s <= fastest) continue;
        fastest = tokens_per_s;
        pace->n_threads = n_threads;
    }
    if (pace->n_threads == 0) return false;
    llama_set_n_threads(engine->ctx, pace->n_threads, pace->n_threads);
    pace->tokens_per_s = ReplyPace(engine, n_tokens, limit_ms, &pace->generated);
    return pace->generated > 0;
}

}  // namespace

int RunPlainLoop(const std::string& model_path, int n_tokens, int limit_ms) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    Engine engine;
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    model_params.load_mode = LLAMA_LOAD_MODE_NONE;  // read into memory, as the engine loads
    engine.model = llama_model_load_from_file(model_path.c_str(), model_params);
    if (engine.model) {
        engine.vocab = llama_model_get_vocab(engine.model);
        const int n_hardware = static_cast<int>(std::thread::hardware_concurrency());
        llama_context_params context_params = llama_context_default_params();
        context_params.n_ctx = static_cast<uint32_t>(ResolveContextSize(0, llama_model_n_ctx_train(engine.model)));
        context_params.n_threads = n_hardware;
        context_params.n_threads_batch = n_hardware;
        engine.ctx = llama_init_from_model(engine.model, context_params);
    }
    PlainLoopPace pace;
    bool measured = false;
    if (engine.ctx) {
        BuildSampler(&engine);  // the engine's chain: penalties, temperature, top-p, draw
        measured = MeasureAtFastestCount(&engine, n_tokens, limit_ms, &pace);
    }
    FreeEngineHandles(&engine);
    llama_backend_free();
    if (!measured) {
        fprintf(stderr, "app bench: the plain loop could not load or decode %s\n", model_path.c_str());
        return 1;
    }
    printf("%d %.3f %d\n", pace.n_threads, pace.tokens_per_s, pace.generated);
    return 0;
}

bool MeasurePlainLoop(const std::string& self, const std::string& model_path, int n_tokens, int limit_ms,
                      PlainLoopPace* pace) {
    std::string output;
    return RunWithDesktopWait({self, "--plain-loop", model_path, std::to_string(n_tokens), std::to_string(limit_ms)},
                              &output) &&
           sscanf(output.c_str(), "%d %lf %d", &pace->n_threads, &pace->tokens_per_s, &pace->generated) == 3;
}
