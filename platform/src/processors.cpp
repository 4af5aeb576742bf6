// The processors: GetSystemTimes from /proc/stat, GetProcessTimes from the
// process's CPU clock, GetLogicalProcessorInformation from the kernel's
// topology files, and the thread's last error. Any thread.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string.h>

#include "processor_times.h"
#include "processor_topology.h"
#include "windows.h"

// Starts null, so ReadProcessorTimes uses /proc/stat and getrusage; once set, it supplies both the
// system and the process times, and its false makes GetSystemTimes and GetProcessTimes fail.
bool (*g_processor_times_stand_in)(ProcessorTimes* times) = nullptr;

namespace {

// Ten million 100 ns units per second, the unit of every ProcessorTimes field.
constexpr uint64_t kUnitsPerSecond = 10000000;  // FILETIME counts 100 ns
// GetProcessTimes accepts only this handle.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));  // as on Windows
// Per thread, so each thread's GetLastError sees only the failures of its own calls; starts at 0.
thread_local DWORD t_last_error = 0;

// Splits the 64-bit count into FILETIME's halves: 0x100000005 gives low 5, high 1.
FILETIME ToFileTime(uint64_t units) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(units);
    time.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return time;
}

// Example: 1 s and 500000 µs give 10000000 + 5000000 = 15000000 units.
uint64_t Units(const timeval& time) {
    return static_cast<uint64_t>(time.tv_sec) * kUnitsPerSecond + static_cast<uint64_t>(time.tv_usec) * 10;
}

bool ReadProcessorTimes(ProcessorTimes* times) {
    if (g_processor_times_stand_in != nullptr) return g_processor_times_stand_in(times);
    // Only the first 1023 bytes are read; one byte is kept for the terminator written after the
    // read.
    char text[1024];  // the summed line comes first and is far shorter
    const int file = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t length = read(file, text, sizeof text - 1);
    close(file);
    if (length <= 0) return false;
    text[length] = '\0';
    // Clock ticks per second; a non-positive answer fails the call rather than reaching the
    // division in ParseSystemTimes.
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || !ParseSystemTimes(text, static_cast<uint64_t>(ticks), times)) return false;
    // The process's CPU clock, split into user and kernel time.
    rusage usage{};
    // Times summed over every thread of this process.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    times->process_user = Units(usage.ru_utime);
    times->process_kernel = Units(usage.ru_stime);
    return true;
}

}  // namespace

bool ParseSystemTimes(const char* proc_stat, uint64_t ticks_per_second, ProcessorTimes* times) {
    // The trailing space keeps per-processor lines such as "cpu0" out.
    if (strncmp(proc_stat, "cpu ", 4) != 0 || ticks_per_second == 0) return false;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    uint64_t field[8] = {};
    const char* at = proc_stat + 4;
    int read_fields = 0;
    // Takes up to eight numbers and stops at the first non-digit; fields not present stay zero.
    for (; read_fields < 8; ++read_fields) {
        while (*at == ' ') ++at;
        if (*at < '0' || *at > '9') break;
        char* end = nullptr;
        field[read_fields] = strtoull(at, &end, 10);
        at = end;
    }
    if (read_fields < 4) return false;
    // Integer division; at 100 ticks per second one tick is 100000 units.
    const uint64_t scale = kUnitsPerSecond / ticks_per_second;
    // Idle plus iowait.
    const uint64_t idle = field[3] + field[4];
    times->system_idle = idle * scale;
    // Kernel time includes the idle time. Example: "cpu 10 2 5 100 3 0 1 0" at 100 ticks gives
    // idle 10300000, kernel 10900000, user 1200000.
    times->system_kernel = (field[2] + field[5] + field[6] + field[7] + idle) * scale;
    times->system_user = (field[0] + field[1]) * scale;
    return true;
}

// Null output pointers are skipped.
BOOL WINAPI GetSystemTimes(LPFILETIME idle_time, LPFILETIME kernel_time, LPFILETIME user_time) {
    ProcessorTimes times;
    if (!ReadProcessorTimes(&times)) return FALSE;
    if (idle_time != nullptr) *idle_time = ToFileTime(times.system_idle);
    if (kernel_time != nullptr) *kernel_time = ToFileTime(times.system_kernel);
    if (user_time != nullptr) *user_time = ToFileTime(times.system_user);
    return TRUE;
}

HANDLE WINAPI GetCurrentProcess() { return kCurrentProcess; }

BOOL WINAPI GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time,
                            LPFILETIME kernel_time, LPFILETIME user_time) {
    ProcessorTimes times;
    // All four outputs are required; creation and exit times are reported as zero.
    if (process != kCurrentProcess || creation_time == nullptr || exit_time == nullptr || kernel_time == nullptr ||
        user_time == nullptr || !ReadProcessorTimes(&times)) {
        return FALSE;
    }
    *creation_time = FILETIME();
    *exit_time = FILETIME();
    *kernel_time = ToFileTime(times.process_kernel);
    *user_time = ToFileTime(times.process_user);
    return TRUE;
}

BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, LPDWORD length) {
    if (length == nullptr) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // One entry per physical core; empty means no list of online processors.
    const std::vector<std::vector<int>> cores = ReadProcessorCores("/sys/devices/system/cpu");
    if (cores.empty()) {
        t_last_error = ERROR_NOT_SUPPORTED;
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(cores.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A null or short buffer sets *length to the bytes needed, so a caller can ask again with a
    // buffer of that size.
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    for (size_t i = 0; i < cores.size(); ++i) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION entry;
        for (int processor : cores[i]) {
            // The mask has 64 bits, so processors numbered 64 or above set none.
            if (processor < 64) entry.ProcessorMask |= ULONG_PTR{1} << processor;
        }
        entry.Relationship = RelationProcessorCore;
        // A core running more than one processor is marked as sharing it.
        entry.ProcessorCore.Flags = cores[i].size() > 1 ? LTP_PC_SMT : 0;
        buffer[i] = entry;
    }
    *length = needed;
    return TRUE;
}

// Only GetLogicalProcessorInformation sets this value here.
DWORD WINAPI GetLastError() { return t_last_error; }
