// How many threads decode: the most the engine may use, and the rule that
// picks, before a decode, as many as the cores other work leaves free.
#pragma once

#include <chrono>
#include <cstdint>

// A look at the processors' times, in 100 ns units: the system's summed over
// every processor (its kernel time includes its idle time, as GetSystemTimes
// reports it), the process's over all its threads.
struct MachineTimes {
    uint64_t system_idle = 0;
    uint64_t system_kernel = 0;
    uint64_t system_user = 0;
    uint64_t process_kernel = 0;
    uint64_t process_user = 0;
};

// The engine's decoding thread count and its last look at the machine. Set by
// the loader; read and written by the decoding thread (DecodeTokens).
struct DecodeThreads {
    int32_t most = 0;          // the configured count, never exceeded; 0: not loaded, the context's count stands
    int32_t used = 0;          // the count the context decodes with
    int32_t n_processors = 1;  // processors the system's times sum over
    bool looked = false;       // `last` holds a look
    MachineTimes last;
    std::chrono::steady_clock::time_point last_look;
};

// The system's and this process's times now; false when either cannot be read.
// Any thread.
bool ReadMachineTimes(MachineTimes* times);

// The threads to decode with next, from two looks at the machine: as many as
// the cores that other work (every other process) left free between `before`
// and `after`, between 1 and `most`. `used`, the count that decoded in between,
// is kept while the free cores stay within a quarter core below it and less than
// a whole core above it. Kept too when there is no earlier look (`before` null)
// or the looks cannot be compared (a clock went backwards, no time passed).
// Can't fail.
int32_t ChooseDecodeThreads(const MachineTimes* before, const MachineTimes& after, int32_t n_processors,
                            int32_t most, int32_t used);

// Physical cores with a processor online, or 0 when the system does not say.
// Any thread.
int32_t CountPhysicalCores();
