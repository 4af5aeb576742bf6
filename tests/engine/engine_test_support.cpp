// Helpers shared by the engine tests.

#include "engine_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gguf.h"
#include "library_checks.h"
#include "test_limits.h"

// mkdtemp fills in the six X's of the buffer and makes the folder, so `path` takes the name that
// was actually made.
TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkin-engine-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "cannot make a temporary folder";
    path = pattern;
}

TempFolder::~TempFolder() {
    // Errors during removal go into `ignored`, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::basic_string<WCHAR> TempFolder::Wide() const {
    const std::string narrow = path.string() + "/";
    // Each byte is widened on its own, and "/" is appended first so that the loader gets the
    // trailing separator.
    return std::basic_string<WCHAR>(narrow.begin(), narrow.end());  // temp paths are ASCII
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

MessageLog::MessageLog() {
    hwnd = MakeRecordingWindow(&received);
    if (!hwnd) ADD_FAILURE() << "cannot make a message-only window";
}

MessageLog::~MessageLog() {
    if (hwnd) DestroyWindow(hwnd);
}

void MessageLog::PumpOne() {
    MSG message;
    if (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

void MessageLog::Drain() {
    // A marker goes in after whatever the finished workers posted, and posted messages reach this
    // window in order. Once the marker arrives, everything posted before it has been received;
    // popping the marker leaves only the workers' messages.
    PostMessageW(hwnd, WM_APP_DRAIN_MARKER, 0, 0);
    PumpUntil([](const std::vector<Received>& r) { return !r.empty() && r.back().message == WM_APP_DRAIN_MARKER; });
    received.pop_back();
}

namespace {

// Waits for `thread` to end and closes it; one that runs past the event limit
// fails the test and ends its process.
void WaitForWorker(HANDLE thread) {
    // A wait that ends for any reason other than the thread finishing fails the test.
    if (WaitForSingleObject(thread, static_cast<DWORD>(EventLimitMs())) != WAIT_OBJECT_0) {
        // The worker cannot be stopped and still uses what the test owns: the case's process ends here.
        ADD_FAILURE() << "the worker did not end within " << EventLimitMs() << " ms";
        // _exit skips destructors and stdio flushing, so output printed so far is flushed by hand
        // first.
        fflush(stdout);
        _exit(1);
    }
    CloseHandle(thread);
}

}  // namespace

void RunOnThread(LPTHREAD_START_ROUTINE routine, void* parameter, SIZE_T stack_bytes) {
    // STACK_SIZE_PARAM_IS_A_RESERVATION makes `stack_bytes` the reserved stack size rather than
    // the committed one; 0 keeps the default.
    HANDLE thread = CreateThread(nullptr, stack_bytes, routine, parameter, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // ASSERT_NE returns from this function on failure, so a null handle is never waited on.
    ASSERT_NE(thread, nullptr);
    WaitForWorker(thread);
}

void PlaceModel(const TempFolder& folder, const TinyModel& model) {
    std::string error;
    ASSERT_TRUE(WriteTinyModel(model, folder.File("model.gguf"), &error)) << error;
}

EnginePtr LoadEngine(const TinyModel& model) {
    TempFolder folder;
    PlaceModel(folder, model);
    EnginePtr engine(new Engine);
    MessageLog log;
    LoadModelFromFolder(new LoadRequest{log.hwnd, engine.get()}, folder.Wide());
    log.Drain();
    // Exactly one load-done message is expected; on failure the text of the last received message
    // is shown.
    EXPECT_EQ(CountOf(log.received, WM_APP_LOAD_DONE), 1) << (log.received.empty() ? "" : log.received.back().text);
    return engine;
}

std::vector<llama_token> Tokens(const Engine& engine, const std::string& prompt) {
    // A 3-byte prompt gets 25 slots. The two trues ask llama_tokenize to add special tokens and to
    // parse special-token text.
    std::vector<llama_token> tokens(3 * prompt.size() + 16);  // a space is three byte tokens in the tiny models
    const int32_t n = llama_tokenize(engine.vocab, prompt.data(), static_cast<int32_t>(prompt.size()),
                                     tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
    EXPECT_GE(n, 0);
    // A negative count from llama_tokenize fails the expectation and yields an empty vector.
    tokens.resize(n > 0 ? n : 0);
    return tokens;
}

int32_t CountTokens(const Engine& engine, const std::string& prompt) {
    return static_cast<int32_t>(Tokens(engine, prompt).size());
}

std::vector<Received> Reply(Engine* engine, const std::string& prompt, int32_t max_tokens,
                            std::atomic<bool>* stop_flag) {
    MessageLog log;
    auto* request = new GenerationRequest{log.hwnd, engine, prompt, stop_flag, max_tokens};
    HANDLE thread = StartGenerationThread(request);  // with the stack the host's replies get
    if (thread == nullptr) {
        // The request is freed here only because no thread was started to take it.
        DeleteGenerationRequest(request);
        ADD_FAILURE() << "the generation thread did not start";
        return {};
    }
    WaitForWorker(thread);
    log.Drain();
    return log.received;
}

std::string GreetingPrompt() {
    ChatHistory history;
    AddUserMessage(history, "Hello!");
    return BuildPrompt(history);
}

namespace {

void AddTensorAsked(ggml_tensor* tensor, void* asked) {
    auto* tensors = static_cast<std::vector<TinyTensor>*>(asked);
    TinyTensor tiny{ggml_get_name(tensor), {}};
    // An output tied to the token embedding is asked for again under that name.
    for (const TinyTensor& known : *tensors) {
        // Tensors are deduplicated by name, so a tied output appears once, with its first shape.
        if (known.name == tiny.name) return;
    }
    // The shape is taken from `ne` for each used dimension, lowest dimension first.
    for (int dim = 0; dim < ggml_n_dims(tensor); ++dim) tiny.shape.push_back(tensor->ne[dim]);
    tensors->push_back(tiny);
}

}  // namespace

std::vector<TinyTensor> TensorsAskedFor(const TinyModel& model) {
    TempFolder folder;
    PlaceModel(folder, model);
    // The first field, no_alloc, is true, so only the header and tensor descriptions are read.
    gguf_init_params params = {true, nullptr};
    gguf_context* gguf = gguf_init_from_file(folder.File("model.gguf").c_str(), params);
    if (!gguf) return {};
    std::vector<TinyTensor> asked;
    llama_backend_init();
    ggml_set_abort_callback(OnLibraryCheckFailed);
    llama_model* made = nullptr;
    try {
        LibraryChecksFail checks;
        made = llama_model_init_from_user(gguf, AddTensorAsked, &asked, llama_model_default_params());
        // A failed library check or an exception clears the list, so an empty result means the
        // header was refused.
        if (checks.failed) asked.clear();
    } catch (const std::exception&) {
        made = nullptr;
    }
    if (!made) asked.clear();
    // The backend stays initialised from before the model is made until after it is freed.
    llama_model_free(made);
    llama_backend_free();
    gguf_free(gguf);
    return asked;
}
