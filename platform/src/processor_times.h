// What GetSystemTimes and GetProcessTimes report, in one record, and the
// stand-in a test program may put in place of the machine. Any thread.
#pragma once

#include <stdint.h>

// Times in 100 ns units, summed over every processor (system) or every thread
// of this process (process); the system's kernel time includes its idle time.
struct ProcessorTimes {
    uint64_t system_idle = 0;
    uint64_t system_kernel = 0;
    uint64_t system_user = 0;
    uint64_t process_kernel = 0;
    uint64_t process_user = 0;
};

// When set, GetSystemTimes and GetProcessTimes report what it fills in (false:
// they fail). Null in the program; set only by test-only code, before the
// threads that read the times start.
extern bool (*g_processor_times_stand_in)(ProcessorTimes* times);

// The system's times from a /proc/stat text; false when its first line is not
// the summed "cpu" line with at least user, nice, system and idle.
bool ParseSystemTimes(const char* proc_stat, uint64_t ticks_per_second, ProcessorTimes* times);
