// For test programs and benches only (library velkin_platform_machine_load):
// a machine of known load in place of the real one, as GetSystemTimes and
// GetProcessTimes report it.
#pragma once

// From this call on, GetSystemTimes and GetProcessTimes describe a machine
// with as many processors as are online, on which other programs keep
// `busy_cores` of them busy (at most all, at least none) and this process uses
// none. The first call must come before any thread that reads those times
// starts; later calls may come from any thread. Can't fail.
void PretendOtherWork(double busy_cores);
