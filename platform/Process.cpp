/*
 * Gives the process's arguments from a test override when one is set, else from /proc/self/cmdline
 * split at its NUL bytes, and the executable's path from the /proc/self/exe link. The override
 * lives in one optional guarded by a mutex, which ScopedProcessArguments fills and clears.
 */
#include "platform/Process.h"

#include "platform/LastError.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

namespace platform {
namespace {

std::mutex argumentsMutex;                              // guards testArguments
std::optional<std::vector<std::string>> testArguments;  // set by ScopedProcessArguments

// Each argument ends in a NUL, so "prog\0-v\0" gives "prog" and "-v" and the final NUL ends the
// loop; an unreadable file gives no arguments.
std::vector<std::string> readCommandLine() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\0', start);
        if (end == std::string::npos) end = content.size();
        arguments.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

std::vector<std::string> processArguments() {
    {
        std::lock_guard lock(argumentsMutex);
        // Copied out under the lock; the file itself is read outside it.
        if (testArguments) return *testArguments;
    }
    return readCommandLine();
}

ScopedProcessArguments::ScopedProcessArguments(std::vector<std::string> arguments) {
    std::lock_guard lock(argumentsMutex);
    testArguments = std::move(arguments);
}

ScopedProcessArguments::~ScopedProcessArguments() {
    std::lock_guard lock(argumentsMutex);
    testArguments.reset();
}

std::filesystem::path executablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        setLastErrno(error.value());
        return {};
    }
    return path;
}

}  // namespace platform
