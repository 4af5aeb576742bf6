// What the engine benchmarks share. Main thread of a benchmark program.

#include "bench_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tiny_model.h"

// RunWithDesktopWait copies this process's environment from here.
extern char** environ;

namespace {

// CPU time the calling thread has used so far.
double ThreadCpuMicroseconds() {
    timespec now{};
    // Only the calling thread's CPU time is counted, so PumpUntilDone measures its message loop
    // and not the decoding threads.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

bool WriteModel(const TinyModel& model, const std::filesystem::path& path) {
    // Creating the parent directories first lets the model go into a subfolder such as
    // context-32k.
    std::filesystem::create_directories(path.parent_path());
    std::string error;
    if (WriteTinyModel(model, path.string(), &error)) return true;
    fprintf(stderr, "engine bench: %s\n", error.c_str());
    return false;
}

// The benchmark vocabulary (32k tokens) and a reply that never ends by itself.
TinyModel BenchVocabularyModel() {
    TinyModel model = EndlessReply("The quick brown fox jumps over the lazy dog. ");
    // The padding is chosen so that it, 5, 256 and the piece count add up to 32000. With 10 pieces
    // the padding is 31729.
    model.n_vocab_padding = 32000 - 5 - 256 - static_cast<int32_t>(model.pieces.size());
    return model;
}

}  // namespace

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double MedianOf(std::vector<double> values) {
    // The vector is taken by value, so the caller's order is kept. For an even count the upper
    // middle is used: {1,2,3,4} gives 3. At least one value is needed.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool EnsureWideModel(const std::filesystem::path& path, int32_t n_embd, int32_t n_layer, int32_t n_ff) {
    // Only existence is checked; an existing file is kept whatever its shape.
    if (std::filesystem::exists(path)) return true;
    printf("writing a benchmark model (32k vocabulary, %d wide, %d layers, F16) to %s...\n", n_embd, n_layer,
           path.c_str());
    fflush(stdout);
    TinyModel wide = BenchVocabularyModel();
    wide.n_embd = n_embd;
    wide.n_layer = n_layer;
    wide.n_ff = n_ff;
    wide.weight_type = TinyWeightType::F16;
    return WriteModel(wide, path);
}

bool EnsureBenchModels(const std::filesystem::path& folder) {
    // A realistic size: about 134M parameters.
    if (!EnsureWideModel(folder / "model.gguf", 768, 12, 2048)) return false;
    // Thin: the cost of refusing a message depends only on the vocabulary and the context.
    if (!std::filesystem::exists(folder / "context-32k" / "model.gguf")) {
        printf("writing the 32k-context model (32k vocabulary, thin)...\n");
        TinyModel thin = BenchVocabularyModel();
        thin.n_ctx_train = 32768;
        if (!WriteModel(thin, folder / "context-32k" / "model.gguf")) return false;
    }
    return true;
}

std::string PromptOfTokens(const llama_vocab* vocab, int32_t target) {
    ChatHistory history;
    AddUserMessage(history, "");
    std::string prompt = BuildPrompt(history);
    // Four tokens per byte plus 16 is room for any tokenisation of the template.
    std::vector<llama_token> tokens(prompt.size() * 4 + 16);
    const int32_t base = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                        static_cast<int32_t>(tokens.size()), true, true);
    // The template's own tokens are counted with an empty message and then topped up with 'x'. For
    // example, target 500 with base 12 gives 488 x's. This relies on each 'x' being one token that
    // never merges with the template.
    history.messages[0].text.assign(static_cast<size_t>(target - base), 'x');  // one token per 'x'
    return BuildPrompt(history);
}

bool PumpUntilDone(Window* window, bool error_expected) {
    const auto done = [window] {
        if (window->received.empty()) return false;
        const UINT last = window->received.back().message;
        return last == WM_APP_LOAD_DONE || last == WM_APP_GEN_DONE || last == WM_APP_ERROR;
    };
    MSG message;
    const double cpu_start = ThreadCpuMicroseconds();
    while (!done() && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    window->ui_cpu_us = ThreadCpuMicroseconds() - cpu_start;
    window->pieces = CountOf(window->received, WM_APP_TOKEN);
    window->reply = JoinPieces(window->received);
    for (const Received& entry : window->received) {
        if (entry.message != WM_APP_TOKEN) continue;
        // first_piece keeps its earlier value when no token came.
        window->first_piece = entry.at;
        break;
    }
    // A loop that ended without a last message also counts as success here.
    if (!done() || window->received.back().message != WM_APP_ERROR) return true;
    if (error_expected) return false;
    fprintf(stderr, "engine bench: %s\n", window->received.back().text.c_str());
    return false;
}

Clock::time_point EngineReply(Engine* engine, Window* window, const std::string& prompt, int32_t max_tokens,
                              bool error_expected, std::atomic<bool>* stop_flag) {
    // Clearing first lets PumpUntilDone judge only this reply's messages.
    window->received.clear();
    auto* request = new GenerationRequest{window->hwnd, engine, prompt, stop_flag, max_tokens};
    const Clock::time_point start = Clock::now();
    HANDLE thread = StartGenerationThread(request);
    if (!thread) {
        // When the thread did not start, the request is deleted here and start is returned with
        // the window left empty.
        DeleteGenerationRequest(request);
        return start;
    }
    PumpUntilDone(window, error_expected);
    // Joining the thread after its last message keeps the next reply from overlapping this one.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return start;
}

EnginePtr LoadThroughLoader(const std::filesystem::path& folder, Window* window) {
    window->received.clear();
    EnginePtr engine(new Engine);
    const std::string narrow = folder.string() + "/";
    struct LoadJob {
        LoadRequest* request;
        std::basic_string<WCHAR> folder;
    } job{new LoadRequest{window->hwnd, engine.get()}, std::basic_string<WCHAR>(narrow.begin(), narrow.end())};
    // job lives on this stack. The wait for the loader before returning keeps it valid for the
    // thread's whole run, and the capture-free lambda converts to a thread procedure.
    HANDLE loader = CreateThread(nullptr, 0, [](LPVOID parameter) -> DWORD {
        auto* job = static_cast<LoadJob*>(parameter);
        return LoadModelFromFolder(job->request, job->folder);
    }, &job, 0, nullptr);
    if (!loader) return nullptr;
    const bool loaded = PumpUntilDone(window);
    WaitForSingleObject(loader, INFINITE);
    CloseHandle(loader);
    // The engine is handed out only when the loader's last message was not an error.
    return loaded ? std::move(engine) : nullptr;
}

void StartCounting(Engine* engine) {
    // Synchronizing before the reset keeps decoding still in flight out of the new count.
    llama_synchronize(engine->ctx);
    llama_perf_context_reset(engine->ctx);
}

int32_t PromptTokensDecoded(Engine* engine) {
    llama_synchronize(engine->ctx);
    return llama_perf_context(engine->ctx).n_p_eval;
}

long PeakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is already in kilobytes.
    return usage.ru_maxrss;
}

bool MeasureInChild(const std::function<bool(void* result)>& measure, void* result, size_t size) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    // Flushing before fork keeps buffered output from being printed by both processes.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        const bool ok = measure(result);  // the child's own copy of the record
        // The child writes only after a successful measure. If it fails, the parent's read sees
        // the pipe close and gets fewer than size bytes. _exit skips the child's stdio flush and
        // exit handlers.
        if (ok && write(pipe_ends[1], result, size) != static_cast<ssize_t>(size)) _exit(1);
        _exit(ok ? 0 : 1);
    }
    close(pipe_ends[1]);
    const bool got = read(pipe_ends[0], result, size) == static_cast<ssize_t>(size);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The record is valid only when every byte arrived and the child exited with 0.
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<pid_t> StartBusyLoops(int count) {
    std::vector<pid_t> loops;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            closefrom(3);  // holds nothing of the caller's open: its pipes and sockets end when it does
            // volatile keeps the endless loop from being optimised away. The child never returns,
            // and a failed fork adds no pid.
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) loops.push_back(pid);
    }
    return loops;
}

void StopBusyLoops(const std::vector<pid_t>& loops) {
    // Every loop is killed before any is reaped. SIGKILL cannot be caught, so waitpid returns
    // promptly.
    for (pid_t pid : loops) kill(pid, SIGKILL);
    for (pid_t pid : loops) waitpid(pid, nullptr, 0);
}

bool RunWithDesktopWait(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> texts = arguments;
    const size_t n_arguments = texts.size();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // Only the two OpenMP wait variables are dropped. A setting given in the arguments, such
        // as through /usr/bin/env, still reaches the program.
        if (variable.rfind("OMP_WAIT_POLICY=", 0) == 0 || variable.rfind("GOMP_SPINCOUNT=", 0) == 0) continue;
        texts.push_back(variable);
    }
    std::vector<char*> argv, envp;
    // All strings are in texts before any pointer into them is taken, so no reallocation
    // invalidates argv or envp.
    for (size_t i = 0; i < texts.size(); ++i) (i < n_arguments ? argv : envp).push_back(&texts[i][0]);
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes into the pipe, and it keeps no read end.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t pid = 0;
    fflush(stdout);
    // posix_spawn does not search PATH, so arguments[0] must be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read see end of file once the child exits.
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        return false;
    }
    output->clear();
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
