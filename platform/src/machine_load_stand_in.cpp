// A machine of known load for tests and benches: the times GetSystemTimes and
// GetProcessTimes report advance with the monotonic clock. Any thread.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "machine_load_stand_in.h"
#include "processor_times.h"

namespace {

struct Pretence {
    std::mutex lock;
    double busy_cores = 0;
    double n_processors = 1;
    long long last_ns = 0;
    double idle_units = 0;  // 100 ns
    double busy_units = 0;
};

Pretence g_pretence;

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Adds the time since the last look at the present load. Holds the lock.
void Advance(Pretence* pretence) {
    const long long now = NowNs();
    const double elapsed_units = (now - pretence->last_ns) / 100.0;
    pretence->last_ns = now;
    pretence->busy_units += pretence->busy_cores * elapsed_units;
    pretence->idle_units += (pretence->n_processors - pretence->busy_cores) * elapsed_units;
}

bool PretendedTimes(ProcessorTimes* times) {
    std::lock_guard<std::mutex> hold(g_pretence.lock);
    Advance(&g_pretence);
    *times = ProcessorTimes();
    times->system_idle = static_cast<uint64_t>(g_pretence.idle_units);
    times->system_kernel = times->system_idle;  // kernel time includes the idle time
    times->system_user = static_cast<uint64_t>(g_pretence.busy_units);
    return true;
}

}  // namespace

void PretendOtherWork(double busy_cores) {
    std::lock_guard<std::mutex> hold(g_pretence.lock);
    if (g_processor_times_stand_in == nullptr) {
        g_pretence.n_processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        g_pretence.last_ns = NowNs();
        g_processor_times_stand_in = PretendedTimes;
    }
    Advance(&g_pretence);
    g_pretence.busy_cores = std::clamp(busy_cores, 0.0, g_pretence.n_processors);
}
