// A scan over every architecture the library knows: header variants of each
// (heads, head lengths, rotary dimensions, experts) are written as tiny models
// holding the tensors the library asks for, then loaded, and their first reply
// decoded, each in a child process. Counts the files that end the process (a
// signal, or a worker that never returns) and the files a check refuses that
// the library alone could use. Its own program: each child is a copy of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine_test_support.h"
#include "header_completion.h"
#include "gguf.h"
#include "llama-arch.h"  // the architectures the library knows, by name
#include "test_limits.h"

extern char** environ;

namespace {

constexpr char kWriteMode[] = "--scan-write";                // ARCH VARIANT FOLDER: writes FOLDER/model.gguf
constexpr char kLoadMode[] = "--scan-load";                  // FOLDER: the program's loader, then a first reply
constexpr char kLibraryLoadMode[] = "--scan-library-load";   // FOLDER: the library alone, then a first reply
constexpr int kLayers = 2;                                   // room for a second layer unlike the first

// One header variant: values written over every architecture's own keys.
struct Variant {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> u32;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> u32_arrays = {};
};

const Variant kVariants[] = {
    {"base", {}},
    {"value length unlike key length", {{"attention.key_length", 64}, {"attention.value_length", 32}}},
    {"rotary dimensions 32", {{"rope.dimension_count", 32}}},
    {"rotary dimensions 0", {{"rope.dimension_count", 0}}},
    {"3 heads", {{"attention.head_count", 3}, {"attention.head_count_kv", 3}}},
    {"second layer of other heads", {}, {{"attention.head_count", {1, 2}}, {"attention.head_count_kv", {1, 2}}}},
    {"zero experts", {{"expert_count", 0}, {"expert_used_count", 0}}},
};

// --- the writer child ---

// The library's failed checks end a child without its debugger backtrace.
void EndQuietly(const char* message) { fprintf(stderr, "%s\n", message); }

void Apply(TinyModel& model, const Variant& variant) {
    for (const auto& [suffix, value] : variant.u32) SetHeaderValue(model, suffix, value);
    for (const auto& [suffix, values] : variant.u32_arrays) SetHeaderValue(model, suffix, values);
}

// Writes the variant with the tensors the library asks for it, else those of
// the base header, else llama's; prints which.
int WriteVariant(const std::string& architecture, const Variant& variant, const std::string& folder) {
    ggml_set_abort_callback(EndQuietly);
    const std::string path = folder + "/model.gguf";
    TinyModel base = ScriptedReply("ok");
    base.architecture = architecture;
    base.n_layer = kLayers;
    const std::vector<TinyTensor> base_tensors = CompleteHeader(base, path);
    TinyModel model = base;
    model.tensors = base_tensors;
    Apply(model, variant);
    std::string error;
    if (!WriteTinyModel(model, path, &error)) return printf("UNWRITTEN %s\n", error.c_str()), 0;
    printf("TENSORS %s\n", base_tensors.empty() ? "llama" : "base");
    fflush(stdout);
    model.tensors.clear();
    const std::vector<TinyTensor> own_tensors = TensorsAskedFor(model);
    if (own_tensors.empty()) return 0;
    model.tensors = own_tensors;
    if (WriteTinyModel(model, path + ".new", &error)) rename((path + ".new").c_str(), path.c_str());
    printf("TENSORS own\n");
    return 0;
}

// --- the loader children ---

void PrintMessages(const std::vector<Received>& received) {
    for (const Received& entry : received) {
        const char* name = entry.message == WM_APP_LOAD_DONE ? "LOAD_DONE"
                           : entry.message == WM_APP_GEN_DONE ? "GEN_DONE"
                           : entry.message == WM_APP_ERROR    ? "ERROR"
                                                              : nullptr;
        if (name) printf("%s %s\n", name, entry.text.c_str());
    }
    fflush(stdout);
}

// The program's loader on FOLDER, then the greeting's first tokens.
int LoadAndReply(const std::string& folder) {
    struct Job {
        LoadRequest* request;
        std::basic_string<WCHAR> folder;
    };
    Engine* engine = new Engine;
    MessageLog log;
    Job job{new LoadRequest{log.hwnd, engine}, std::basic_string<WCHAR>(folder.begin(), folder.end()) + u"/"};
    RunOnThread([](LPVOID parameter) -> DWORD {
        auto* job = static_cast<Job*>(parameter);
        return LoadModelFromFolder(job->request, job->folder);
    }, &job);
    log.Drain();
    PrintMessages(log.received);
    if (engine->ready) PrintMessages(Reply(engine, GreetingPrompt(), 2));
    ShutdownEngine(engine);
    printf("CLOSED\n");
    return 0;
}

// The library alone, without the program's checks, then the greeting's first tokens.
int LibraryLoadAndReply(const std::string& folder) {
    ggml_set_abort_callback(EndQuietly);
    llama_backend_init();
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    model_params.load_mode = LLAMA_LOAD_MODE_NONE;
    Engine* engine = new Engine;
    engine->model = llama_model_load_from_file((folder + "/model.gguf").c_str(), model_params);
    if (engine->model) {
        engine->n_ctx = ResolveContextSize(0, llama_model_n_ctx_train(engine->model));
        llama_context_params context_params = llama_context_default_params();
        context_params.n_ctx = static_cast<uint32_t>(engine->n_ctx);
        engine->ctx = llama_init_from_model(engine->model, context_params);
    }
    if (engine->ctx) {
        engine->vocab = llama_model_get_vocab(engine->model);
        engine->prompt_bound = MakePromptBound(engine->model, engine->vocab);
        BuildSampler(engine);
        engine->ready = true;
        printf("LOAD_DONE\n");
        PrintMessages(Reply(engine, GreetingPrompt(), 2));
    }
    ShutdownEngine(engine);
    printf("CLOSED\n");
    return 0;
}

// --- the scan ---

struct Outcome {
    int exit_code = -1;
    int signal = 0;
    std::string output;
};

// Runs this program with `arguments` and its temporary files in `folder`, so
// that a child that dies leaves none behind elsewhere; its standard output is
// kept. Safe from several threads at once: everything the child needs is made
// before it starts.
Outcome RunSelf(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    Outcome outcome;
    static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string temporary = "TMPDIR=" + folder.string();
    std::vector<char*> environment{const_cast<char*>(temporary.c_str())};
    for (char** variable = environ; *variable; ++variable) {
        if (strncmp(*variable, "TMPDIR=", 7) != 0) environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, n);
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    close(pipe_ends[0]);
    return outcome;
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program refused the file itself, before or after the library loaded it.
constexpr char kOwnRefusal[] = "velkin: model.gguf refused: ";
// A refusal whose file the library would take but never finish with.
constexpr char kEndlessRotation[] = "rotates over no dimensions";

struct ScanCounts {
    std::mutex lock;
    int n_files = 0;
    int n_replied = 0;        // loaded and answered
    int n_library_refused = 0;  // the library said no, in words
    int n_own_refused = 0;    // the program's own checks said no
    std::map<std::string, std::vector<std::string>> ended;  // what ended the process: the files
    std::vector<std::string> usable_refused;  // refused, though the library alone answers
    std::vector<std::string> own_refusals;    // the program's reasons, with the file
    std::vector<std::string> listing;         // every file: what became of it, and why
};

void ScanFile(const std::string& architecture, const Variant& variant, const std::filesystem::path& folder,
              ScanCounts* counts) {
    std::filesystem::create_directories(folder);
    const std::string name = architecture + " / " + variant.name;
    const Outcome written = RunSelf({kWriteMode, architecture, variant.name, folder.string()}, folder);
    if (!std::filesystem::exists(folder / "model.gguf")) {
        std::lock_guard<std::mutex> hold(counts->lock);
        ADD_FAILURE() << name << ": no file written (signal " << written.signal << ")";
        return;
    }
    const Outcome loaded = RunSelf({kLoadMode, folder.string()}, folder);
    const std::string log = ReadBytes((folder / "velkin.log").string());
    std::string ending;
    if (loaded.signal != 0) ending = std::string("signal ") + strsignal(loaded.signal);
    else if (loaded.exit_code != 0 || !Holds(loaded.output, "CLOSED")) ending = "a worker that never returns";
    std::string usable_refused;
    // Every refused file but those the library would rotate for ever: the library alone must fail on it too.
    if (ending.empty() && !Holds(loaded.output, "GEN_DONE") && !Holds(log, kEndlessRotation)) {
        const Outcome library = RunSelf({kLibraryLoadMode, folder.string()}, folder);
        if (library.exit_code == 0 && Holds(library.output, "GEN_DONE")) usable_refused = name;
    }
    const size_t check = log.find("GGML_ASSERT(");
    const std::string failed_check = check == std::string::npos ? "" : log.substr(check, log.find('\r', check) - check);
    std::lock_guard<std::mutex> hold(counts->lock);
    counts->listing.push_back(name + ": " + (!ending.empty() ? ending : Holds(loaded.output, "GEN_DONE") ? "answered"
                                                                                                         : "refused") +
                              (failed_check.empty() ? "" : ", " + failed_check));
    ++counts->n_files;
    if (!ending.empty()) counts->ended[ending].push_back(name);
    else if (Holds(loaded.output, "GEN_DONE")) ++counts->n_replied;
    else if (Holds(log, kOwnRefusal)) {
        ++counts->n_own_refused;
        const size_t at = log.find(kOwnRefusal) + strlen(kOwnRefusal);
        counts->own_refusals.push_back(name + ": " + log.substr(at, log.find('\r', at) - at));
    }
    else ++counts->n_library_refused;
    if (!usable_refused.empty()) counts->usable_refused.push_back(usable_refused);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Children run side by side; each decodes on the library's threads, so a few at once.
constexpr int kChildrenAtOnce = 4;

TEST(ArchitectureScan, NoHeaderVariantOfAnyArchitectureEndsTheProcess) {
    std::vector<std::string> architectures;
    for (int arch = 0; arch < LLM_ARCH_UNKNOWN; ++arch) {
        if (arch != LLM_ARCH_CLIP) architectures.push_back(llm_arch_name(static_cast<llm_arch>(arch)));
    }
    struct Job {
        std::string architecture;
        const Variant* variant;
    };
    std::vector<Job> jobs;
    for (const std::string& architecture : architectures) {
        for (const Variant& variant : kVariants) jobs.push_back({architecture, &variant});
    }
    TempFolder root;
    ScanCounts counts;
    std::atomic<size_t> next{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < kChildrenAtOnce; ++i) {
        runners.emplace_back([&] {
            for (size_t job = next++; job < jobs.size(); job = next++) {
                ScanFile(jobs[job].architecture, *jobs[job].variant, root.path / std::to_string(job), &counts);
            }
        });
    }
    for (std::thread& runner : runners) runner.join();

    int n_ended = 0;
    for (const auto& [ending, files] : counts.ended) n_ended += static_cast<int>(files.size());
    printf("scan: %zu architectures, %d files: %d answered, %d refused by the library, %d refused by the program, "
           "%d ended the process\n",
           architectures.size(), counts.n_files, counts.n_replied, counts.n_library_refused, counts.n_own_refused,
           n_ended);
    for (const auto& [ending, files] : counts.ended) {
        printf("  %s: %zu\n", ending.c_str(), files.size());
        for (const std::string& file : files) printf("    %s\n", file.c_str());
    }
    // Every file's outcome, for reading beside the counts (ctest runs in the build folder).
    std::sort(counts.listing.begin(), counts.listing.end());
    std::ofstream listing("architecture_scan.txt");
    for (const std::string& line : counts.listing) listing << line << "\n";
    std::sort(counts.own_refusals.begin(), counts.own_refusals.end());
    for (const std::string& refusal : counts.own_refusals) printf("  refused: %s\n", refusal.c_str());
    EXPECT_EQ(counts.n_files, static_cast<int>(jobs.size()));
    EXPECT_EQ(n_ended, 0);
    EXPECT_EQ(counts.usable_refused, std::vector<std::string>{}) << "refused, though the library alone answers";
    EXPECT_GT(counts.n_replied, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], kWriteMode) == 0) {
        for (const Variant& variant : kVariants) {
            if (variant.name == std::string(argv[3])) return WriteVariant(argv[2], variant, argv[4]);
        }
        return 2;
    }
    if (argc == 3 && strcmp(argv[1], kLoadMode) == 0) return LoadAndReply(argv[2]);
    if (argc == 3 && strcmp(argv[1], kLibraryLoadMode) == 0) return LibraryLoadAndReply(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
