// CPU time of a program and of every process it started (the web view's
// processes for Velkin), read from /proc/<pid>/stat. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

struct ProcessTreeCpu {
    double program_s = 0;      // the program's own process, all its threads
    double descendants_s = 0;  // every live process below it
    std::string descendant_names;  // their names, comma-separated, for the reader
};

// The CPU seconds used so far by `program` and by its live descendants. A
// process that is gone counts nothing; an unreadable /proc gives zeros.
ProcessTreeCpu ReadProcessTreeCpu(pid_t program);
