// GlobalMemoryStatusEx: the machine's memory figures, and the record size the
// caller must state. Needs no display.
#include <gtest/gtest.h>

#include "windows.h"

namespace {

TEST(MemoryStatus, FiguresAreReadOnlyIntoARecordOfTheRightSize) {
    // Each case sets only dwLength; the call must succeed for the exact record size and be refused
    // for any other length, shorter or longer.
    const struct {
        const char* name;
        DWORD length;
        bool read;
    } cases[] = {
        {"the record's size", sizeof(MEMORYSTATUSEX), true},  // valid
        {"no size", 0, false},                               // invalid
        {"one byte more", sizeof(MEMORYSTATUSEX) + 1, false},
        {"an older, shorter record", sizeof(MEMORYSTATUSEX) - sizeof(DWORDLONG), false},  // hostile
    };
    for (const auto& c : cases) {
        // Zeroed first, so a refused call can be detected by ullTotalPhys still being 0
        // afterwards.
        MEMORYSTATUSEX status = {};
        status.dwLength = c.length;
        EXPECT_EQ(GlobalMemoryStatusEx(&status) != FALSE, c.read) << c.name;
        if (!c.read) {
            EXPECT_EQ(status.ullTotalPhys, 0u) << c.name << ": nothing written";
            continue;
        }
        // The lower bound is 64 MiB: 64 << 20 = 67108864 bytes.
        EXPECT_GT(status.ullTotalPhys, DWORDLONG{64} << 20) << c.name;
        EXPECT_GT(status.ullAvailPhys, 0u) << c.name;
        EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys) << c.name;
        // The page-file total counts physical memory too, so it can never be below ullTotalPhys.
        EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys) << c.name << ": physical memory plus swap";
        EXPECT_LE(status.dwMemoryLoad, 100u) << c.name;
    }
    // A null record is refused.
    EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
}

}  // namespace
