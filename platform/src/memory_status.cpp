// GlobalMemoryStatusEx from the kernel's memory figures. Any thread.
#include <sys/sysinfo.h>

#include <cstdio>

#include "windows.h"

namespace {

// MemAvailable from /proc/meminfo in bytes: free memory plus what the kernel
// can reclaim without swapping. 0 when it cannot be read.
DWORDLONG AvailableMemoryBytes() {
    FILE* file = fopen("/proc/meminfo", "r");
    if (file == nullptr) return 0;
    unsigned long long kib = 0;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    }
    fclose(file);
    return static_cast<DWORDLONG>(kib) * 1024;
}

}  // namespace

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
    struct sysinfo info;
    if (sysinfo(&info) != 0) return FALSE;
    const DWORDLONG unit = info.mem_unit;
    const DWORDLONG total = info.totalram * unit;
    DWORDLONG available = AvailableMemoryBytes();
    if (available == 0 || available > total) available = info.freeram * unit;  // a kernel without MemAvailable
    *status = MEMORYSTATUSEX{};
    status->dwLength = sizeof(MEMORYSTATUSEX);
    status->ullTotalPhys = total;
    status->ullAvailPhys = available;
    status->ullTotalPageFile = total + info.totalswap * unit;
    status->ullAvailPageFile = available + info.freeswap * unit;
    status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>(100 - available * 100 / total);
    return TRUE;
}
