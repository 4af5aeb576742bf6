// Busy-desktop benchmark: the engine's prompt and generation speed on the
// benchmark model, on a quiet machine and beside 1, 3 and 6 busy loops (other
// programs keeping cores busy): with every configured thread or with the cores
// other work leaves free, each with the OpenMP runtime's own wait and with a
// short spin. Each measurement is a fresh process started from an environment
// without any OpenMP wait setting but the one measured, as a desktop starts the
// program. Then one long reply while busy loops start and stop, with its pace
// and thread count every quarter second. Prints figures; judges nothing.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "machine_load_stand_in.h"

namespace {

constexpr int kDefaultRounds = 3;
constexpr int32_t kPromptTokens = 500;
constexpr int32_t kGeneratedTokens = 256;
constexpr double kGenerationCapMs = 15000;  // the old wait beside busy loops crawls: stop it there
constexpr int kBusyLoopCounts[] = {0, 1, 3, 6};

struct Setting {
    const char* name;
    const char* threads;  // the measuring child's first argument: "--every-thread" or "--free-cores"
    bool short_spin;      // GOMP_SPINCOUNT of about 100 us in its environment
};
constexpr Setting kSettings[] = {
    {"every thread, short spin (before)", "--every-thread", true},
    {"every thread, runtime's wait", "--every-thread", false},
    {"free cores, runtime's wait", "--free-cores", false},
    {"free cores, short spin", "--free-cores", true},
};

// The short spin the program used to start with: about 100 us of pause
// rounds, timed on this processor (a round's cost differs tenfold between
// processors). The fastest of a few tries: other programs only slow a try.
unsigned long long ShortSpinCount() {
#if !defined(__x86_64__) && !defined(__i386__)
    return 5000;  // no pause instruction to time
#else
    constexpr int kRounds = 4000;
    constexpr double kSpinNanoseconds = 100000;
    double fastest = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int i = 0; i < kRounds; ++i) __builtin_ia32_pause();
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double took = (end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec);
        if (attempt == 0 || took < fastest) fastest = took;
    }
    return std::clamp(static_cast<unsigned long long>(kSpinNanoseconds / std::max(fastest / kRounds, 0.1)), 1000ULL,
                      300000ULL);
#endif
}

struct Speeds {
    double prompt_tokens_per_s = 0;
    double generated_tokens_per_s = 0;
    int generated = 0;
    int threads_at_end = 0;
};

// One reply, stopped by a timer at the cap; the window records it.
void CappedReply(Engine* engine, Window* window, const std::string& prompt, int32_t max_tokens) {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread timer([&stop, &finished] {
        const Clock::time_point start = Clock::now();
        while (!finished && Milliseconds(start, Clock::now()) < kGenerationCapMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop = true;
    });
    EngineReply(engine, window, prompt, max_tokens, false, &stop);
    finished = true;
    timer.join();
}

// The measuring child: loads the model through the loader and times a long
// prompt and a reply. Writes its figures as one line to standard output.
int Measure(const std::filesystem::path& folder) {
    Window window;
    window.hwnd = MakeRecordingWindow(&window.received);
    if (!window.hwnd) return 1;
    EnginePtr engine = LoadThroughLoader(folder, &window);
    if (!engine) return 1;
    Speeds speeds;
    const Clock::time_point start = EngineReply(engine.get(), &window, PromptOfTokens(engine->vocab, kPromptTokens), 1);
    speeds.prompt_tokens_per_s = kPromptTokens / (Milliseconds(start, window.first_piece) / 1000.0);

    ResetEngine(engine.get());
    ChatHistory greeting;
    AddUserMessage(greeting, "Hello!");
    CappedReply(engine.get(), &window, BuildPrompt(greeting), kGeneratedTokens);
    const Clock::time_point last = window.received.empty() ? window.first_piece : window.received.back().at;
    speeds.generated = window.pieces;
    speeds.generated_tokens_per_s =
        window.pieces > 1 ? (window.pieces - 1) / (Milliseconds(window.first_piece, last) / 1000.0) : 0;
    DestroyWindow(window.hwnd);
    printf("%.3f %.3f %d %d\n", speeds.prompt_tokens_per_s, speeds.generated_tokens_per_s, speeds.generated,
           engine->decode_threads.used);
    return 0;
}

// Runs this program as a measuring child in `setting`, started as a desktop
// starts it (with the spin in its environment when asked); false when it failed.
bool MeasureInFreshProcess(const char* self, const Setting& setting, const std::string& folder, Speeds* speeds) {
    std::vector<std::string> arguments = {self, setting.threads, folder};
    if (setting.short_spin) {
        arguments.insert(arguments.begin(), {"/usr/bin/env", "GOMP_SPINCOUNT=" + std::to_string(ShortSpinCount())});
    }
    std::string output;
    return RunWithDesktopWait(arguments, &output) &&
           sscanf(output.c_str(), "%lf %lf %d %d", &speeds->prompt_tokens_per_s, &speeds->generated_tokens_per_s,
                  &speeds->generated, &speeds->threads_at_end) == 4;
}

// One look at the reply being traced: when a token was decoded and with how many threads.
struct TracePoint {
    double at_ms = 0;
    int32_t threads = 0;
};

// When busy loops start and stop during the traced reply.
struct LoadChange {
    double at_ms;
    int busy;
};
constexpr LoadChange kTraceLoads[] = {{0, 0}, {2000, 3}, {4000, 0}, {5000, 6}, {7000, 0}, {8000, 1}, {9000, 0}};
constexpr double kTraceMs = 10000;
constexpr double kTraceBucketMs = 250;

// The traced child: one long reply decoded on this thread, token by token, as the
// generation thread does, while busy loops start and stop; prints its pace and
// thread count every quarter second.
int Trace(const std::filesystem::path& folder) {
    Window window;
    window.hwnd = MakeRecordingWindow(&window.received);
    if (!window.hwnd) return 1;
    EnginePtr engine = LoadThroughLoader(folder, &window);
    if (!engine) {
        fprintf(stderr, "busy bench: the model did not load for the traced reply\n");
        return 1;
    }
    Engine* e = engine.get();
    ChatHistory greeting;
    AddUserMessage(greeting, "Hello!");
    const std::string prompt = BuildPrompt(greeting);
    const int32_t needed = -llama_tokenize(e->vocab, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0,
                                           true, true);
    std::vector<llama_token> tokens(static_cast<size_t>(std::max(needed, 1)));
    const int32_t count = llama_tokenize(e->vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                         static_cast<int32_t>(tokens.size()), true, true);
    if (count <= 0 || DecodeTokens(e, tokens.data(), count, 0, nullptr) != count) {
        fprintf(stderr, "busy bench: the traced reply's prompt did not decode (%d tokens)\n", count);
        return 1;
    }
    int32_t n_past = count;
    const int32_t n_ctx = static_cast<int32_t>(llama_n_ctx(e->ctx));

    std::vector<TracePoint> points;
    std::vector<pid_t> loops;
    size_t next_change = 0;
    const Clock::time_point start = Clock::now();
    for (double now = 0; now < kTraceMs && n_past < n_ctx; now = Milliseconds(start, Clock::now())) {
        if (next_change < std::size(kTraceLoads) && now >= kTraceLoads[next_change].at_ms) {
            StopBusyLoops(loops);
            loops = StartBusyLoops(kTraceLoads[next_change].busy);
            ++next_change;
        }
        llama_token token = llama_sampler_sample(e->sampler, e->ctx, -1);
        if (DecodeTokens(e, &token, 1, n_past, nullptr) != 1) break;
        ++n_past;
        points.push_back({Milliseconds(start, Clock::now()), e->decode_threads.used});
    }
    StopBusyLoops(loops);
    DestroyWindow(window.hwnd);

    printf("%8s %6s %10s %8s\n", "at s", "busy", "tok/s", "threads");
    size_t at = 0;
    for (double bucket = 0; bucket < kTraceMs; bucket += kTraceBucketMs) {
        int busy = 0;
        for (const LoadChange& change : kTraceLoads) {
            if (change.at_ms <= bucket) busy = change.busy;
        }
        int tokens_in = 0;
        int32_t threads = 0;
        for (; at < points.size() && points[at].at_ms < bucket + kTraceBucketMs; ++at) {
            ++tokens_in;
            threads = points[at].threads;
        }
        printf("%8.2f %6d %10.1f %8d\n", bucket / 1000, busy, tokens_in / (kTraceBucketMs / 1000), threads);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool every_thread = argc == 3 && strcmp(argv[1], "--every-thread") == 0;
    if (every_thread || (argc == 3 && strcmp(argv[1], "--free-cores") == 0)) {
        if (every_thread) PretendOtherWork(0);  // a quiet machine: the engine keeps every thread
        return Measure(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "--trace") == 0) return Trace(argv[2]);
    const int rounds = argc == 3 ? atoi(argv[2]) : kDefaultRounds;
    if (argc < 2 || argc > 3 || rounds < 1) {
        fprintf(stderr, "usage: busy_bench FOLDER [ROUNDS]  (FOLDER/model.gguf is written when missing)\n");
        return 2;
    }
    const std::string folder = argv[1];
    if (!EnsureBenchModels(folder)) return 1;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';

    printf("busy desktop: %u hardware threads, %d physical cores, at most %d decoding threads, short spin %llu; "
           "medians of %d rounds\n",
           std::thread::hardware_concurrency(), CountPhysicalCores(),
           ResolveThreadCount(-1, std::thread::hardware_concurrency(), CountPhysicalCores()),
           ShortSpinCount(), rounds);
    printf("%-10s %-36s %13s %10s %14s %8s %12s\n", "busy loops", "threads, OpenMP wait", "prompt tok/s", "gen tok/s",
           "gen, of quiet", "threads", "load before");
    constexpr int kSettingCount = sizeof kSettings / sizeof kSettings[0];
    double quiet_generation[kSettingCount] = {};
    for (int busy : kBusyLoopCounts) {
        const std::vector<pid_t> loops = StartBusyLoops(busy);
        std::vector<Speeds> per_setting[kSettingCount];
        double load[3] = {};
        getloadavg(load, 3);
        // Rounds alternate between the settings, so slow spells of the machine hit every one.
        for (int round = 0; round < rounds; ++round) {
            for (int setting = 0; setting < kSettingCount; ++setting) {
                Speeds speeds;
                if (!MeasureInFreshProcess(self, kSettings[setting], folder, &speeds)) {
                    StopBusyLoops(loops);
                    fprintf(stderr, "busy bench: a measurement failed\n");
                    return 1;
                }
                per_setting[setting].push_back(speeds);
            }
        }
        StopBusyLoops(loops);
        for (int setting = 0; setting < kSettingCount; ++setting) {
            std::vector<double> prompt, generation, threads;
            for (const Speeds& speeds : per_setting[setting]) {
                prompt.push_back(speeds.prompt_tokens_per_s);
                generation.push_back(speeds.generated_tokens_per_s);
                threads.push_back(speeds.threads_at_end);
            }
            const double generated = MedianOf(generation);
            if (busy == 0) quiet_generation[setting] = generated;
            printf("%-10d %-36s %13.1f %10.1f %13.2fx %8.0f %12.2f\n", busy, kSettings[setting].name,
                   MedianOf(prompt), generated,
                   quiet_generation[setting] > 0 ? generated / quiet_generation[setting] : 0.0, MedianOf(threads),
                   load[0]);
        }
        fflush(stdout);
    }

    printf("\none reply, free cores, runtime's wait, while busy loops start and stop:\n");
    fflush(stdout);
    std::string trace;
    const bool traced = RunWithDesktopWait({self, "--trace", folder}, &trace);
    fputs(trace.c_str(), stdout);
    return traced ? 0 : 1;
}
