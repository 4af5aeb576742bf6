// The decoding thread count: the rule that follows the free cores, and the
// looks at the machine it is fed with. Pure but for the two reading functions.
#include "decode_threads.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "windows.h"

namespace {

// Time accounting comes in ticks, so a core kept busy reads a little more or
// less than one; a decode may take this much of a core it shares.
constexpr double kSlackCores = 0.25;
// Less idle than this: the machine was full, and every runnable thread got
// only a share of a core.
constexpr double kFullMachineIdleCores = 0.5;

uint64_t Units(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

bool ReadMachineTimes(MachineTimes* times) {
    FILETIME idle, kernel, user, creation, exit, process_kernel, process_user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return false;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &process_kernel, &process_user)) return false;
    times->system_idle = Units(idle);
    times->system_kernel = Units(kernel);
    times->system_user = Units(user);
    times->process_kernel = Units(process_kernel);
    times->process_user = Units(process_user);
    return true;
}

int32_t ChooseDecodeThreads(const MachineTimes* before, const MachineTimes& after, int32_t n_processors,
                            int32_t most, int32_t used) {
    most = std::max(most, 1);
    used = std::clamp(used, 1, most);
    if (before == nullptr) return used;
    if (after.system_idle < before->system_idle || after.system_kernel < before->system_kernel ||
        after.system_user < before->system_user || after.process_kernel < before->process_kernel ||
        after.process_user < before->process_user) {
        return used;  // a counter went back (a new boot, a moved machine): nothing to compare
    }
    const double total = static_cast<double>(after.system_kernel - before->system_kernel) +
                         static_cast<double>(after.system_user - before->system_user);
    if (total <= 0) return used;

    // In cores: what was idle, what this process used, what all others used.
    const double cores = std::max(n_processors, 1);
    const double per_unit = cores / total;
    const double idle = std::min(static_cast<double>(after.system_idle - before->system_idle) * per_unit, cores);
    const double own = (static_cast<double>(after.process_kernel - before->process_kernel) +
                        static_cast<double>(after.process_user - before->process_user)) * per_unit;
    double others = std::clamp(cores - idle - own, 0.0, cores);
    // On a full machine the others got what our decoding threads left them, not
    // what they asked for: each runnable thread had about the share one of ours
    // had, so their demand is what they got over that share.
    if (idle < kFullMachineIdleCores && own < used) {
        const double share = own / used;
        others = share > 0 ? std::min(others / share, cores) : cores;
    }

    // Drop at once when fewer are free; rise only when a whole core more is.
    const double free_cores = cores - others;
    auto whole = [most](double count) { return std::clamp(static_cast<int32_t>(std::floor(count)), 1, most); };
    if (free_cores < used - kSlackCores) return whole(free_cores + kSlackCores);
    if (free_cores >= used + 1) return whole(free_cores);
    return used;
}

int32_t CountPhysicalCores() {
    DWORD length = 0;
    if (GetLogicalProcessorInformation(nullptr, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (entries.empty() || !GetLogicalProcessorInformation(entries.data(), &length)) return 0;
    return static_cast<int32_t>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.Relationship == RelationProcessorCore;
    }));
}
