// CPU time of a process tree from /proc.
#include "process_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

struct ProcessStat {
    pid_t parent = 0;
    std::string name;
    double cpu_s = 0;  // user and system time of all its threads
};

// One process's line of /proc/<pid>/stat; false when it is gone or unreadable.
bool ReadStat(pid_t pid, ProcessStat* stat) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return false;
    // The name stands in parentheses and may itself hold spaces and parentheses.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    stat->name = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long long skipped = 0, user_ticks = 0, system_ticks = 0;
    fields >> state >> stat->parent;
    for (int field = 5; field <= 13; ++field) fields >> skipped;  // fields 5-13: group, session, faults...
    fields >> user_ticks >> system_ticks;
    if (!fields) return false;
    stat->cpu_s = static_cast<double>(user_ticks + system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

}  // namespace

ProcessTreeCpu ReadProcessTreeCpu(pid_t program) {
    ProcessTreeCpu tree;
    std::map<pid_t, ProcessStat> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return tree;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        ProcessStat stat;
        if (ReadStat(static_cast<pid_t>(pid), &stat)) processes[static_cast<pid_t>(pid)] = stat;
    }
    closedir(proc);
    for (const auto& [pid, stat] : processes) {
        if (pid == program) {
            tree.program_s = stat.cpu_s;
            continue;
        }
        // Up the parent chain until the program, the root or a process already gone.
        pid_t ancestor = stat.parent;
        for (size_t steps = 0; ancestor > 1 && ancestor != program && processes.count(ancestor) != 0 &&
                               steps < processes.size();
             ++steps) {
            ancestor = processes[ancestor].parent;  // bounded: a pid reused while reading could close a loop
        }
        if (ancestor != program) continue;
        tree.descendants_s += stat.cpu_s;
        tree.descendant_names += (tree.descendant_names.empty() ? "" : ",") + stat.name;
    }
    return tree;
}
