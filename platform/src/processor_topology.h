// How the online processors group into physical cores, read from the kernel's
// topology files. Any thread.
#pragma once

#include <string>
#include <vector>

// The online processors of the system whose CPU folder is `cpu_folder`
// (/sys/devices/system/cpu, or a copy of its layout), grouped by the physical
// core that runs them: one list per core, in order of its first processor, each
// list ascending. A processor whose topology cannot be read is a core of its
// own. Empty when the list of online processors cannot be read.
std::vector<std::vector<int>> ReadProcessorCores(const std::string& cpu_folder);

// The processors a kernel CPU list names ("0-3,8,10-11"), ascending; false
// for text that is not such a list.
bool ParseProcessorList(const std::string& text, std::vector<int>* processors);
