#pragma once

#include <filesystem>
#include <string>
#include <vector>

// What the process knows about itself, as Windows gives it to any code in the
// process without main's help (__argc/__argv, GetModuleFileName).
namespace platform {

// The arguments the process was started with, the program name first, as the
// kernel recorded them (/proc/self/cmdline), or the arguments a test set with
// ScopedProcessArguments. Any thread.
std::vector<std::string> processArguments();

// Replaces the process's arguments for its lifetime (tests of code that reads
// them). Not for use while other threads read them.
class ScopedProcessArguments {
public:
    explicit ScopedProcessArguments(std::vector<std::string> arguments);
    ~ScopedProcessArguments();
    ScopedProcessArguments(const ScopedProcessArguments&) = delete;
    ScopedProcessArguments& operator=(const ScopedProcessArguments&) = delete;
};

// The absolute path of the running executable (/proc/self/exe). Empty, with
// the last error set, when it cannot be read.
std::filesystem::path executablePath();

}  // namespace platform
