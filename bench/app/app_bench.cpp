// Whole-program benchmark: the program in its window under Xvfb, a reply read
// through its page, quiet and beside 1, 3 and 6 busy loops (processes that
// each keep a core busy), beside the same reply from a plain libllama loop at
// its fastest thread count; the prompt speed of a 500-token message; the CPU
// the web view's processes use while a reply streams; the pace in the seconds
// after busy loops start mid-reply. One or more builds of the program in one
// run, on the benchmark model and a 1B-class model. Prints figures; judges nothing.

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "plain_loop.h"
#include "test_limits.h"
#include "window_measures.h"
#include "window_session.h"

namespace {

constexpr int kBusyLoopCounts[] = {0, 1, 3, 6};
constexpr int kRows = sizeof kBusyLoopCounts / sizeof kBusyLoopCounts[0];
constexpr int kThreeLoopsRow = 2, kSixLoopsRow = 3;
constexpr int kBusyPromptLoops = 3;
constexpr int kMidReplyLoops = 3;     // the steady pace beside them is the row kThreeLoopsRow
constexpr int kBeforeLoadMs = 1000;   // the pace is shown from this long before the loops start
constexpr int kAfterLoadMs = 3000;    // ...until this long after
constexpr double kTokensPerWindow = 8;
constexpr double kBackToBusyPace = 0.8;  // "back": a window at this share of the steady pace beside the loops

// A 1B-class shape like the small chat models people run: 32k vocabulary,
// 2048 wide, 22 layers, a 5632-wide feed-forward part; F16, about 2.5 GB.
constexpr int32_t kLargeWidth = 2048, kLargeLayers = 22, kLargeFeedForward = 5632;
constexpr double kLargeFileGb = 2.6;
constexpr double kLargeProcessGb = 3.5;  // the model read into memory, its cache and its work buffers

struct Program {
    std::string label;
    std::string path;          // a build of the program with the layer's test hook
    std::string asset_folder;  // where its two asset files are taken from
};

struct ModelCase {
    std::string description;
    std::string path;
};

// One program in its window with one model: one value per round of each figure.
struct WindowFigures {
    AppSession session;
    bool open = false;  // measured on while its window works
    std::vector<double> tokens_per_s[kRows];
    std::vector<double> prompt_quiet_tokens_per_s, prompt_busy_tokens_per_s;
    StreamingCpu cpu;                       // during the first quiet reply
    std::vector<double> paces_around_load;  // tokens per second in successive windows
    double pace_window_ms = 250;
};

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

double OneMinuteLoad() { return atof(LoadAverage().c_str()); }

double Median(const std::vector<double>& values) { return values.empty() ? 0 : MedianOf(values); }

// A failed measurement ends the program's window: what it showed is printed.
void Failed(const Program& program, WindowFigures* window, const std::string& error) {
    printf("%s: the window could not be measured: %s\n", program.label.c_str(), error.c_str());
    CloseWindow(&window->session);
    window->open = false;
}

// The shortest window (a divisor of kBeforeLoadMs) that holds about
// kTokensPerWindow tokens at the quiet pace: a token more or less moves its figure little.
double PaceWindowMs(double quiet_tokens_per_s) {
    for (double window_ms : {250.0, 500.0}) {
        if (quiet_tokens_per_s * window_ms / 1000 >= kTokensPerWindow) return window_ms;
    }
    return kBeforeLoadMs;
}

double Ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// Seconds from the loads' start to the end of the first window whose pace is
// back at kBackToBusyPace of `busy_pace`; -1 when none is.
double SecondsUntilBack(const WindowFigures& window, double busy_pace) {
    const size_t first_loaded = static_cast<size_t>(kBeforeLoadMs / window.pace_window_ms);
    for (size_t w = first_loaded; w < window.paces_around_load.size(); ++w) {
        if (window.paces_around_load[w] >= kBackToBusyPace * busy_pace) {
            return (w - first_loaded + 1) * window.pace_window_ms / 1000.0;
        }
    }
    return -1;
}

void PrintModel(const std::vector<Program>& programs, const std::vector<WindowFigures>& windows,
                const PlainLoopPace (&plain)[kRows], const double (&load)[kRows], int rounds) {
    printf("\nreplies of %d tokens read in the page (a reply that crawls is read for %d s), tokens per second\n"
           "from the third token on, medians of %d; plain loop: the same reply at its fastest thread count\n",
           kReplyTokens, kReplyLimitMs / 1000, rounds);
    printf("%-11s", "busy loops");
    for (const Program& program : programs) printf(" %14s %9s", (program.label + " tok/s").c_str(), "of quiet");
    printf(" %17s %8s %6s\n", "plain loop tok/s", "threads", "load");
    std::vector<double> quiet(windows.size());
    for (int row = 0; row < kRows; ++row) {
        printf("%-11d", kBusyLoopCounts[row]);
        for (size_t i = 0; i < windows.size(); ++i) {
            const double pace = Median(windows[i].tokens_per_s[row]);
            if (row == 0) quiet[i] = pace;
            printf(" %14.1f %8.2fx", pace, Ratio(pace, quiet[i]));
        }
        printf(" %17.1f %8d %6.1f\n", plain[row].tokens_per_s, plain[row].n_threads, load[row]);
    }
    printf("\nprompt of a %d-token message, tokens per second from its send to its first token\n", kPromptTokens);
    for (size_t i = 0; i < programs.size(); ++i) {
        printf("  %-10s quiet %7.1f   beside %d busy loops %7.1f\n", programs[i].label.c_str(),
               Median(windows[i].prompt_quiet_tokens_per_s), kBusyPromptLoops,
               Median(windows[i].prompt_busy_tokens_per_s));
    }
    printf("\nCPU while a quiet reply streams, in cores (CPU seconds per second, from /proc)\n");
    for (size_t i = 0; i < programs.size(); ++i) {
        const StreamingCpu& cpu = windows[i].cpu;
        printf("  %-10s web view's processes %.2f (%s); the program's own process %.2f\n",
               programs[i].label.c_str(), cpu.web_view_cores, cpu.web_view_processes.c_str(), cpu.program_cores);
    }
    printf("\npace when %d busy loops start mid-reply: tokens per second in successive windows,\n"
           "from %.1f s before they start ('|') to %.1f s after\n", kMidReplyLoops, kBeforeLoadMs / 1000.0,
           kAfterLoadMs / 1000.0);
    for (size_t i = 0; i < programs.size(); ++i) {
        const WindowFigures& window = windows[i];
        printf("  %-10s (%.0f ms windows)", programs[i].label.c_str(), window.pace_window_ms);
        const size_t first_loaded = static_cast<size_t>(kBeforeLoadMs / window.pace_window_ms);
        for (size_t w = 0; w < window.paces_around_load.size(); ++w) {
            printf("%s %.0f", w == first_loaded ? " |" : "", window.paces_around_load[w]);
        }
        printf("\n");
    }

    printf("\nratios of this run [goal]%29s", "");
    for (const Program& program : programs) printf(" %10s", program.label.c_str());
    printf("\n");
    const auto print_row = [&](const char* name, const auto& value) {
        printf("%-54s", name);
        for (const WindowFigures& window : windows) printf(" %10.2f", value(window));
        printf("\n");
    };
    print_row("window quiet / plain loop quiet [>= 0.8]", [&](const WindowFigures& w) {
        return Ratio(Median(w.tokens_per_s[0]), plain[0].tokens_per_s);
    });
    print_row("window beside 3 loops / window quiet [>= 0.7]", [](const WindowFigures& w) {
        return Ratio(Median(w.tokens_per_s[kThreeLoopsRow]), Median(w.tokens_per_s[0]));
    });
    print_row("window beside 6 loops / window quiet [>= 0.4]", [](const WindowFigures& w) {
        return Ratio(Median(w.tokens_per_s[kSixLoopsRow]), Median(w.tokens_per_s[0]));
    });
    print_row("prompt beside 3 loops / prompt quiet [>= 0.5]", [](const WindowFigures& w) {
        return Ratio(Median(w.prompt_busy_tokens_per_s), Median(w.prompt_quiet_tokens_per_s));
    });
    printf("%-54s", "s until the pace is back after loads start [<= 1]");
    for (const WindowFigures& window : windows) {
        const double back = SecondsUntilBack(window, Median(window.tokens_per_s[kThreeLoopsRow]));
        if (back < 0) {
            printf(" %10s", "not in 3 s");
        } else {
            printf(" %10.2f", back);
        }
    }
    printf("\n  (back: a window at %.1fx or more of the steady pace beside %d loops in the table above)\n",
           kBackToBusyPace, kMidReplyLoops);
    fflush(stdout);
}

// Every figure of every program with one model. The programs take turns at
// each figure, and the plain loop follows them, so that a busy spell of the
// machine falls on all of them alike.
void MeasureModel(const std::string& self, const ModelCase& model, const std::vector<Program>& programs,
                  int rounds) {
    printf("\n== %s; load average %s\n", model.description.c_str(), LoadAverage().c_str());
    fflush(stdout);
    std::vector<WindowFigures> windows(programs.size());
    for (size_t i = 0; i < programs.size(); ++i) {
        std::string error;
        windows[i].open = OpenWindow(programs[i].label, programs[i].path, programs[i].asset_folder, model.path,
                                     &windows[i].session, &error);
        if (!windows[i].open) Failed(programs[i], &windows[i], error);
    }
    PlainLoopPace plain[kRows];
    double load[kRows] = {};
    for (int row = 0; row < kRows; ++row) {
        std::vector<PlainLoopPace> plain_rounds;
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < programs.size(); ++i) {
                if (!windows[i].open) continue;
                std::string error;
                double pace = 0;
                StreamingCpu* cpu = row == 0 && round == 0 ? &windows[i].cpu : nullptr;
                if (!MeasureReplyPace(&windows[i].session, kBusyLoopCounts[row], &pace, cpu, &error)) {
                    Failed(programs[i], &windows[i], error);
                    continue;
                }
                windows[i].tokens_per_s[row].push_back(pace);
            }
            const std::vector<pid_t> loops = StartBusyLoops(kBusyLoopCounts[row]);
            PlainLoopPace pace;
            if (MeasurePlainLoop(self, model.path, kReplyTokens, kReplyLimitMs, &pace)) {
                plain_rounds.push_back(pace);
            } else {
                printf("the plain loop failed beside %d busy loops\n", kBusyLoopCounts[row]);
            }
            StopBusyLoops(loops);
        }
        std::sort(plain_rounds.begin(), plain_rounds.end(),
                  [](const PlainLoopPace& a, const PlainLoopPace& b) { return a.tokens_per_s < b.tokens_per_s; });
        if (!plain_rounds.empty()) plain[row] = plain_rounds[plain_rounds.size() / 2];
        load[row] = OneMinuteLoad();
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < programs.size(); ++i) {
            std::string error;
            double quiet = 0, busy = 0;
            if (!windows[i].open) continue;
            if (!MeasurePromptSpeed(&windows[i].session, 0, &quiet, &error) ||
                !MeasurePromptSpeed(&windows[i].session, kBusyPromptLoops, &busy, &error)) {
                Failed(programs[i], &windows[i], error);
                continue;
            }
            windows[i].prompt_quiet_tokens_per_s.push_back(quiet);
            windows[i].prompt_busy_tokens_per_s.push_back(busy);
        }
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        if (!windows[i].open) continue;
        windows[i].pace_window_ms = PaceWindowMs(Median(windows[i].tokens_per_s[0]));
        std::string error;
        if (!MeasureLoadMidReply(&windows[i].session, kMidReplyLoops, kBeforeLoadMs, kAfterLoadMs,
                                 windows[i].pace_window_ms, &windows[i].paces_around_load, &error)) {
            Failed(programs[i], &windows[i], error);
        }
    }
    for (WindowFigures& window : windows) {
        if (window.open) CloseWindow(&window.session);
    }
    PrintModel(programs, windows, plain, load, rounds);
    printf("load average at the end %s\n", LoadAverage().c_str());
}

// Why the 1B-class model cannot be used here by `n_programs` windows open at
// once and the plain loop beside them, or "" when it can.
std::string LargeModelRoomProblem(const std::filesystem::path& path, size_t n_programs) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double available_kb = 0;
    while (meminfo >> key) {
        if (key == "MemAvailable:") {
            meminfo >> available_kb;
            break;
        }
    }
    const double needed_gb = kLargeProcessGb * static_cast<double>(n_programs + 1);
    if (available_kb / 1048576.0 < needed_gb) {
        return "it needs " + std::to_string(static_cast<int>(needed_gb + 0.5)) + " GiB of free memory";
    }
    if (std::filesystem::exists(path)) return "";
    struct statvfs disk{};
    std::filesystem::create_directories(path.parent_path());
    if (statvfs(path.parent_path().c_str(), &disk) != 0 ||
        static_cast<double>(disk.f_bavail) * disk.f_frsize / 1e9 < 1.5 * kLargeFileGb) {
        return "its file needs " + std::to_string(static_cast<int>(1.5 * kLargeFileGb)) + " GB of free disk";
    }
    return "";
}

bool HasTestHook(const std::string& program) {
    std::ifstream file(program, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes.find("VELKIN_TEST_HOOK") != std::string::npos;
}

// LABEL=PATH: PATH is the program, or a folder holding velkin_test_app (or a
// velkin built with the test hook) and, if it has them, its asset files.
bool ReadProgram(const std::string& spec, Program* program, std::string* error) {
    const size_t equals = spec.find('=');
    if (equals == std::string::npos || equals == 0) {
        *error = "a program is given as LABEL=PATH, not " + spec;
        return false;
    }
    program->label = spec.substr(0, equals);
    std::filesystem::path path = spec.substr(equals + 1);
    if (std::filesystem::is_directory(path)) {
        path = std::filesystem::exists(path / "velkin_test_app") ? path / "velkin_test_app" : path / "velkin";
    }
    program->path = path.string();
    const std::filesystem::path folder = path.parent_path();
    program->asset_folder = std::filesystem::exists(folder / "highlight.min.js") ? folder.string() : VELKIN_ASSET_DIR;
    if (!std::filesystem::exists(path)) {
        *error = program->label + ": there is no program at " + program->path;
        return false;
    }
    if (!HasTestHook(program->path)) {
        *error = program->label + ": " + program->path +
                 " has no test hook to read its page through; give the same build's velkin_test_app "
                 "(build/tests/host/velkin_test_app), e.g. copied beside it";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--plain-loop") == 0) return RunPlainLoop(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc < 4) {
        fprintf(stderr,
                "usage: app_bench BENCH_MODEL_FOLDER LARGE_MODEL_FOLDER|none LABEL=PROGRAM [LABEL=PROGRAM...]\n"
                "  (the models are written there when missing; PROGRAM: a build with the test hook, or its folder)\n");
        return 2;
    }
    std::vector<Program> programs;
    for (int i = 3; i < argc; ++i) {
        Program program;
        std::string error;
        if (!ReadProgram(argv[i], &program, &error)) {
            fprintf(stderr, "app bench: %s\n", error.c_str());
            return 2;
        }
        programs.push_back(program);
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';

    printf("whole program in its window: %u hardware threads; load average %s\n", std::thread::hardware_concurrency(),
           LoadAverage().c_str());
    for (const Program& program : programs) printf("  %-10s %s\n", program.label.c_str(), program.path.c_str());
    if (!EnsureBenchModels(argv[1])) return 1;
    std::vector<ModelCase> models = {
        {"benchmark model (32k vocabulary, 768 wide, 12 layers, F16, 270 MB)", std::string(argv[1]) + "/model.gguf"}};
    if (strcmp(argv[2], "none") == 0) {
        printf("the 1B-class model is left out (asked for)\n");
    } else {
        const std::filesystem::path large = std::filesystem::path(argv[2]) / "model.gguf";
        const std::string problem = LargeModelRoomProblem(large, programs.size());
        if (!problem.empty()) {
            printf("the 1B-class model is left out: %s\n", problem.c_str());
        } else if (EnsureWideModel(large, kLargeWidth, kLargeLayers, kLargeFeedForward)) {
            models.push_back({"1B-class model (32k vocabulary, 2048 wide, 22 layers, F16, 2.5 GB)", large.string()});
        }
    }
    const char* rounds_text = getenv("VELKIN_BENCH_ROUNDS");
    const int rounds = rounds_text != nullptr && atoi(rounds_text) > 0 ? atoi(rounds_text) : 1;
    for (const ModelCase& model : models) MeasureModel(self, model, programs, rounds);
    return 0;
}
