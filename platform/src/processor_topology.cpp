// Physical cores from the kernel's topology files: each online processor's
// core_cpus_list (thread_siblings_list on kernels before 5.x) names the
// processors that share its core. Any thread.
#include "processor_topology.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {

constexpr int kMostProcessors = 1 << 16;  // far beyond any machine; bounds a hostile list

bool ReadFirstLine(const std::string& path, std::string* line) {
    std::ifstream file(path);
    return file && std::getline(file, *line);
}

bool ReadNumber(const std::string& text, size_t* at, int* number) {
    const size_t start = *at;
    long value = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < 6) {
        value = value * 10 + (text[*at] - '0');
        ++*at;
    }
    if (*at == start || value >= kMostProcessors) return false;
    *number = static_cast<int>(value);
    return true;
}

// The processors sharing `processor`'s core, as the kernel lists them.
bool ReadSiblings(const std::string& cpu_folder, int processor, std::vector<int>* siblings) {
    const std::string topology = cpu_folder + "/cpu" + std::to_string(processor) + "/topology/";
    std::string line;
    if (!ReadFirstLine(topology + "core_cpus_list", &line) && !ReadFirstLine(topology + "thread_siblings_list", &line)) {
        return false;
    }
    return ParseProcessorList(line, siblings);
}

}  // namespace

bool ParseProcessorList(const std::string& text, std::vector<int>* processors) {
    std::vector<int> found;
    size_t at = 0;
    const size_t end = text.find_last_not_of(" \n") + 1;  // npos + 1 == 0: an empty list
    while (at < end) {
        int first = 0, last = 0;
        if (!ReadNumber(text, &at, &first)) return false;
        last = first;
        if (at < end && text[at] == '-') {
            ++at;
            if (!ReadNumber(text, &at, &last) || last < first) return false;
        }
        for (int processor = first; processor <= last; ++processor) found.push_back(processor);
        if (found.size() > kMostProcessors) return false;
        if (at < end && text[at++] != ',') return false;
        if (at == end && text[at - 1] == ',') return false;
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    *processors = std::move(found);
    return true;
}

std::vector<std::vector<int>> ReadProcessorCores(const std::string& cpu_folder) {
    std::string line;
    std::vector<int> online;
    if (!ReadFirstLine(cpu_folder + "/online", &line) || !ParseProcessorList(line, &online)) return {};

    // A core is known by the first processor its sibling list names (whether
    // that one is online or not, every sibling names the same one).
    std::map<int, std::vector<int>> cores;
    for (int processor : online) {
        std::vector<int> siblings;
        const bool listed = ReadSiblings(cpu_folder, processor, &siblings) && !siblings.empty();
        cores[listed ? std::min(processor, siblings.front()) : processor].push_back(processor);
    }
    std::vector<std::vector<int>> grouped;
    for (auto& core : cores) grouped.push_back(std::move(core.second));
    return grouped;
}
