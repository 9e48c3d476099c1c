#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of an event file (CORVANE_EVENTLOG_FILE), each without its time
// stamp, which varies: "type TAB ID TAB source TAB text [TAB string]...".
inline std::vector<std::string> eventsWithoutTime(const std::filesystem::path& path) {
    std::vector<std::string> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) events.push_back(line.substr(line.find('\t') + 1));
    return events;
}

}  // namespace testing_support
