// The processors: GetSystemTimes and GetProcessTimes against what /proc says,
// the reading of /proc/stat, and the physical cores read from topology files,
// real and fake. Needs no display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processor_times.h"
#include "processor_topology.h"
#include "windows.h"

namespace {

uint64_t Units(const FILETIME& time) { return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

// 100 ns units in one clock tick; at 100 ticks a second that is 10,000,000 / 100 = 100,000, which
// is the unit the parsing cases below use.
uint64_t UnitsPerTick() { return 10000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// The numbers after the first word of the first line of `path`.
std::vector<uint64_t> NumbersOfFirstLine(const std::string& path, size_t skip_words) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    std::istringstream words(line);
    std::string word;
    // Skips up to skip_words words and stops early if the line runs out.
    for (size_t i = 0; i < skip_words && words >> word; ++i) {
    }
    std::vector<uint64_t> numbers;
    uint64_t number = 0;
    while (words >> number) numbers.push_back(number);
    return numbers;
}

// /proc/stat's summed line in 100 ns units: idle (with I/O waits), busy kernel time, user time.
struct ProcStat {
    uint64_t idle, busy_kernel, user;
};
ProcStat ReadProcStat() {
    // After the word "cpu" the fields are user, nice, system, idle, iowait, irq, softirq and
    // steal, in that order.
    const std::vector<uint64_t> f = NumbersOfFirstLine("/proc/stat", 1);
    // A line shorter than eight numbers fails the test.
    EXPECT_GE(f.size(), 8u);
    const uint64_t unit = UnitsPerTick();
    // Kernel time here leaves out idle; the test adds idle back before comparing with what
    // GetSystemTimes reports.
    return {(f[3] + f[4]) * unit, (f[2] + f[5] + f[6] + f[7]) * unit, (f[0] + f[1]) * unit};
}

TEST(Processors, SystemTimesAreWhatProcStatSays) {
    // The counters only grow, so values read between two snapshots must lie between them.
    const ProcStat before = ReadProcStat();
    FILETIME idle, kernel, user;
    ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
    const ProcStat after = ReadProcStat();
    EXPECT_GE(Units(idle), before.idle);
    EXPECT_LE(Units(idle), after.idle);
    // Asserted rather than expected, because the unsigned subtractions below would wrap if kernel
    // were smaller than idle.
    ASSERT_GE(Units(kernel), Units(idle)) << "kernel time includes the idle time";
    EXPECT_GE(Units(kernel) - Units(idle), before.busy_kernel);
    EXPECT_LE(Units(kernel) - Units(idle), after.busy_kernel);
    EXPECT_GE(Units(user), before.user);
    EXPECT_LE(Units(user), after.user);
    EXPECT_TRUE(GetSystemTimes(nullptr, nullptr, &user)) << "any of the three may be left out";
}

// This process's user and kernel time from /proc/self/stat, in 100 ns units
// (the file truncates to whole ticks).
std::pair<uint64_t, uint64_t> ReadOwnStat() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold ')' or spaces, so the last ')' is used; skipping ")
    // " leaves the state field first, which puts utime at index 11 and stime at index 12.
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the name, which may hold spaces
    std::string field;
    std::vector<std::string> all;
    while (fields >> field) all.push_back(field);
    EXPECT_GT(all.size(), 13u);
    return {std::stoull(all[11]) * UnitsPerTick(), std::stoull(all[12]) * UnitsPerTick()};  // utime, stime
}

TEST(Processors, ProcessTimesAreWhatProcSaysOfThisProcess) {
    // Some user time on two threads first, so that there is something to compare.
    const uint64_t start = ReadOwnStat().first;
    // Spins until this process's user time is four ticks past the start; both threads add to that
    // total, and each keeps polling /proc until the total is reached.
    auto spin = [start] {
        // Volatile keeps the counting loop from being optimized away, so it really burns user
        // time.
        volatile uint64_t rounds = 0;
        while (ReadOwnStat().first < start + 4 * UnitsPerTick()) {
            for (int i = 0; i < 1000000; ++i) rounds = rounds + 1;
        }
    };
    std::thread other(spin);
    spin();
    other.join();

    const auto before = ReadOwnStat();
    FILETIME creation, exit, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    const auto after = ReadOwnStat();
    EXPECT_GE(Units(user), before.first);
    // One tick of slack on the upper bound, since /proc truncates to whole ticks while
    // GetProcessTimes may report a finer value.
    EXPECT_LT(Units(user), after.first + UnitsPerTick());
    EXPECT_GE(Units(kernel), before.second);
    EXPECT_LT(Units(kernel), after.second + UnitsPerTick());
    // Creation and exit times are expected to be reported as zero.
    EXPECT_EQ(Units(creation), 0u);
    EXPECT_EQ(Units(exit), 0u);
}

TEST(Processors, ProcessTimesRefuseWhatTheyCannotAnswer) {
    FILETIME creation, exit, kernel, user;
    // Only the current-process handle is answered; a null handle or any other value is refused.
    EXPECT_FALSE(GetProcessTimes(nullptr, &creation, &exit, &kernel, &user)) << "another process";
    EXPECT_FALSE(GetProcessTimes(reinterpret_cast<HANDLE>(1234), &creation, &exit, &kernel, &user));
    // Unlike GetSystemTimes, a missing output pointer makes the call fail.
    EXPECT_FALSE(GetProcessTimes(GetCurrentProcess(), nullptr, &exit, &kernel, &user));
    EXPECT_FALSE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, nullptr));
}

TEST(Processors, ProcStatLinesAreReadOrRefused) {
    const uint64_t hz = 100, unit = 100000;  // 100 ticks a second, 100 ns units
    // Idle is idle plus iowait, kernel is idle plus system, irq, softirq and steal, user is user
    // plus nice; for the first case that is 400+5 = 405, 405+30+6+7+8 = 456 and 10+2 = 12, with
    // the two trailing fields ignored. Four fields are enough, and only the summed "cpu " line is
    // accepted.
    const struct {
        const char* name;
        const char* text;
        bool read;
        uint64_t idle, kernel, user;
    } cases[] = {
        {"a kernel of today", "cpu  10 2 30 400 5 6 7 8 9 1\ncpu0 1 2 3 4 5 6 7 8 9 1\n", true, 405, 456, 12},
        {"an old kernel: four fields", "cpu 10 2 30 400\n", true, 400, 430, 12},
        {"counters past 32 bits", "cpu 0 0 0 9000000000 0 0 0 0\n", true, 9000000000, 9000000000, 0},
        {"three fields", "cpu 10 2 30\n", false, 0, 0, 0},
        {"one processor's line first", "cpu0 10 2 30 400 5 6 7 8\n", false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
        {"not numbers", "cpu  a b c d\n", false, 0, 0, 0},
        {"another file", "MemTotal: 1000 kB\n", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ProcessorTimes times;
        ASSERT_EQ(ParseSystemTimes(c.text, hz, &times), c.read) << c.name;
        if (!c.read) continue;
        EXPECT_EQ(times.system_idle, c.idle * unit) << c.name;
        EXPECT_EQ(times.system_kernel, c.kernel * unit) << c.name;
        EXPECT_EQ(times.system_user, c.user * unit) << c.name;
    }
}

TEST(Processors, ProcessorListsAreReadOrRefused) {
    // Ranges are inclusive and the result comes back sorted ("5,1-2" gives 1, 2, 5). A bare
    // newline reads as an empty list, while reversed or open ranges, empty items, spaces, letters
    // and huge ranges are refused.
    const struct {
        const char* text;
        bool read;
        std::vector<int> processors;
    } cases[] = {
        {"0-7\n", true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"0,4", true, {0, 4}},
        {"0-1,8-9", true, {0, 1, 8, 9}},
        {"5,1-2", true, {1, 2, 5}},
        {"3", true, {3}},
        {"\n", true, {}},
        {"3-1", false, {}},
        {"0-", false, {}},
        {"-3", false, {}},
        {"0,,1", false, {}},
        {"0,", false, {}},
        {"a", false, {}},
        {"0-99999999", false, {}},
        {"0 1", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> processors;
        ASSERT_EQ(ParseProcessorList(c.text, &processors), c.read) << c.text;
        if (c.read) {
            EXPECT_EQ(processors, c.processors) << c.text;
        }
    }
}

// A fake /sys/devices/system/cpu: the online list and each processor's sibling
// list (under `file_name`; an empty list leaves the processor's topology out).
struct FakeCpuFolder {
    std::string path;
    FakeCpuFolder(const char* online, const std::vector<std::string>& siblings,
                  const char* file_name = "core_cpus_list") {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/velkin-cpu-XXXXXX";
        path = mkdtemp(pattern);
        // A null online list leaves the online file out altogether.
        if (online != nullptr) std::ofstream(path + "/online") << online << "\n";
        for (size_t cpu = 0; cpu < siblings.size(); ++cpu) {
            // An empty sibling string creates no topology folder for that processor.
            if (siblings[cpu].empty()) continue;
            const std::string topology = path + "/cpu" + std::to_string(cpu) + "/topology";
            std::filesystem::create_directories(topology);
            std::ofstream(topology + "/" + file_name) << siblings[cpu] << "\n";
        }
    }
    // Removes the whole temporary tree, so every case starts from a fresh folder.
    ~FakeCpuFolder() { std::filesystem::remove_all(path); }
};

TEST(Processors, PhysicalCoresComeFromTheTopologyFiles) {
    using Cores = std::vector<std::vector<int>>;
    // Only online processors count and siblings that are offline are dropped. A processor with no
    // topology, an unreadable list or a list that leaves it out becomes a core of its own. A
    // missing, broken or empty online list yields no cores at all.
    const struct {
        const char* name;
        const char* online;  // null: no such file
        std::vector<std::string> siblings;
        const char* file_name;
        Cores cores;
    } cases[] = {
        {"no SMT", "0-3", {"0", "1", "2", "3"}, "core_cpus_list", {{0}, {1}, {2}, {3}}},
        {"SMT, siblings far apart", "0-7", {"0,4", "1,5", "2,6", "3,7", "0,4", "1,5", "2,6", "3,7"},
         "core_cpus_list", {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
        {"SMT, siblings side by side", "0-3", {"0-1", "0-1", "2-3", "2-3"}, "core_cpus_list", {{0, 1}, {2, 3}}},
        {"an older kernel's file name", "0-3", {"0,2", "1,3", "0,2", "1,3"}, "thread_siblings_list",
         {{0, 2}, {1, 3}}},
        {"SMT switched off: siblings offline", "0-1", {"0,2", "1,3", "", ""}, "core_cpus_list", {{0}, {1}}},
        {"one sibling offline", "0-2", {"0,2", "1,3", "0,2", ""}, "core_cpus_list", {{0, 2}, {1}}},
        {"a processor taken offline", "0,2-3", {"0", "1", "2", "3"}, "core_cpus_list", {{0}, {2}, {3}}},
        {"no topology for one processor", "0-2", {"0", "", "2"}, "core_cpus_list", {{0}, {1}, {2}}},
        // hostile: what the kernel would never write
        {"a broken sibling list", "0-1", {"zero", "1"}, "core_cpus_list", {{0}, {1}}},
        {"siblings that leave the processor out", "0-1", {"1", "1"}, "core_cpus_list", {{0}, {1}}},
        {"no online list", nullptr, {"0", "1"}, "core_cpus_list", {}},
        {"a broken online list", "0-", {"0", "1"}, "core_cpus_list", {}},
        {"an empty online list", "", {"0"}, "core_cpus_list", {}},
    };
    for (const auto& c : cases) {
        FakeCpuFolder folder(c.online, c.siblings, c.file_name);
        EXPECT_EQ(ReadProcessorCores(folder.path), c.cores) << c.name;
    }
}

TEST(Processors, LogicalProcessorInformationNamesThisMachinesCores) {
    DWORD length = 0;
    // A null buffer fails with ERROR_INSUFFICIENT_BUFFER and writes the needed byte count, which
    // must be a whole number of entries.
    ASSERT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_EQ(length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 0u);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A buffer one byte short fails too and writes back the full length needed.
    DWORD short_length = length - 1;
    EXPECT_FALSE(GetLogicalProcessorInformation(entries.data(), &short_length)) << "one byte short";
    EXPECT_EQ(short_length, length);
    ASSERT_TRUE(GetLogicalProcessorInformation(entries.data(), &length));
    // A null length pointer fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GetLogicalProcessorInformation(entries.data(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const std::vector<std::vector<int>> cores = ReadProcessorCores("/sys/devices/system/cpu");
    // One entry per physical core, in the order ReadProcessorCores returns the cores.
    ASSERT_EQ(entries.size(), cores.size());
    size_t processors = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Relationship, RelationProcessorCore);
        // The SMT flag is set exactly when a core has more than one sibling.
        EXPECT_EQ(entries[i].ProcessorCore.Flags, cores[i].size() > 1 ? LTP_PC_SMT : 0);
        // Each set bit in the mask is one logical processor; the sum across all entries must equal
        // the online processor count.
        processors += static_cast<size_t>(__builtin_popcountll(entries[i].ProcessorMask));
    }
    EXPECT_EQ(processors, static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN))) << "each online processor once";
}

}  // namespace
