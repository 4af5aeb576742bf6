// One reply in the window, measured. Bench's main thread.
#include "window_measures.h"

#include <unistd.h>

#include <algorithm>

#include "bench_support.h"
#include "process_cpu.h"
#include "test_limits.h"
#include "window_session.h"

namespace {

constexpr int kWarmUpTokens = 2;   // a reply's pace counts from its third token
constexpr int kCpuFromToken = 16;  // CPU is counted once the reply streams
constexpr const char* kUserMessage = "Tell me a long story about a fox.";

// Tokens per second over tokens [kWarmUpTokens, count) of a reply.
double PaceOf(const PageReply& reply, int count) {
    // The index of the last token timed, capped by how many arrived. With 10 timestamps, spaced
    // 100 ms apart, and count 64, last is 9, giving (9 - 2) / 0.7 s = 10 tokens per second. Three
    // tokens or fewer give 0 rather than a span of zero.
    const int last = std::min(count, static_cast<int>(reply.token_at_ms.size())) - 1;
    if (last <= kWarmUpTokens) return 0;
    return (last - kWarmUpTokens) / ((reply.token_at_ms[last] - reply.token_at_ms[kWarmUpTokens]) / 1000.0);
}

}  // namespace

// Busy loops run from just before the send until the reply is finished, on failure too. The CPU
// figure is CPU seconds used between token kCpuFromToken and the reply's end, divided by wall
// seconds: 0.6 s over 2 s is 0.3 cores.
bool MeasureReplyPace(AppSession* session, int busy_loops, double* tokens_per_s, StreamingCpu* cpu,
                      std::string* error) {
    if (!StartFreshChat(session, error)) return false;
    const std::vector<pid_t> loops = StartBusyLoops(busy_loops);
    const bool sent = SendMessage(session, kUserMessage, kReplyTokens, error);
    ProcessTreeCpu from;
    Clock::time_point from_at;
    if (sent && cpu != nullptr) {
        WaitForTokens(session, kCpuFromToken, kReplyLimitMs);
        from = ReadProcessTreeCpu(session->pid);
        from_at = Clock::now();
    }
    // The count reached is not checked: a reply cut off at kReplyLimitMs is still paced over the
    // tokens it reached.
    if (sent) WaitForTokens(session, kReplyTokens, kReplyLimitMs);
    if (sent && cpu != nullptr) {
        const ProcessTreeCpu to = ReadProcessTreeCpu(session->pid);
        const double seconds = Milliseconds(from_at, Clock::now()) / 1000.0;
        cpu->web_view_cores = (to.descendants_s - from.descendants_s) / seconds;
        cpu->program_cores = (to.program_s - from.program_s) / seconds;
        cpu->web_view_processes = to.descendant_names;
    }
    PageReply reply;
    const bool finished = sent && FinishReply(session, &reply, error);
    StopBusyLoops(loops);
    if (!finished) return false;
    *tokens_per_s = PaceOf(reply, kReplyTokens);
    return true;
}

// The speed is kPromptTokens divided by the seconds from the send to the first token. With a first
// token 2500 ms after the send, 500 gives 200 tokens per second.
bool MeasurePromptSpeed(AppSession* session, int busy_loops, double* tokens_per_s, std::string* error) {
    if (!StartFreshChat(session, error)) return false;
    const std::vector<pid_t> loops = StartBusyLoops(busy_loops);
    PageReply reply;
    const bool finished = SendMessage(session, std::string(kPromptTokens, 'x'), 1, error) &&
                          WaitForTokens(session, 1, EventLimitMs()) >= 1 && FinishReply(session, &reply, error);
    StopBusyLoops(loops);
    if (!finished) return false;
    // A reply can finish with no token recorded; token_at_ms[0] is read only after this check.
    if (reply.token_at_ms.empty()) {
        *error = "no token came after the long message";
        return false;
    }
    *tokens_per_s = kPromptTokens / ((reply.token_at_ms[0] - reply.sent_at_ms) / 1000.0);
    return true;
}

bool MeasureLoadMidReply(AppSession* session, int busy_loops, int before_ms, int after_ms, double window_ms,
                         std::vector<double>* paces, std::string* error) {
    if (!StartFreshChat(session, error) || !SendMessage(session, kUserMessage, 0, error)) return false;
    // Waiting for the third token means the pace is already steady when the before_ms spell
    // begins.
    WaitForTokens(session, kWarmUpTokens + 1, kReplyLimitMs);
    usleep(static_cast<useconds_t>(before_ms) * 1000);
    const double load_at = WallClockMs();
    const std::vector<pid_t> loops = StartBusyLoops(busy_loops);
    usleep(static_cast<useconds_t>(after_ms) * 1000);
    PageReply reply;
    const bool finished = FinishReply(session, &reply, error);
    StopBusyLoops(loops);
    if (!finished) return false;
    paces->clear();
    // Windows run from before_ms before load_at and stop once less than half a window remains. At
    // 1000, 3000 and 250 ms that makes 16 windows, with the fifth starting at load_at.
    for (double start = load_at - before_ms; start < load_at + after_ms - window_ms / 2; start += window_ms) {
        const auto count = std::count_if(reply.token_at_ms.begin(), reply.token_at_ms.end(),
                                         [&](double at) { return at >= start && at < start + window_ms; });
        paces->push_back(count / (window_ms / 1000.0));
    }
    return true;
}
