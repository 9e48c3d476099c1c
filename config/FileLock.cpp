#include "config/FileLock.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Config {

FileLock::FileLock(const std::filesystem::path& file) {
    const std::string lockFile = file.string() + ".lock";
    const int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    int code = descriptor < 0 ? errno : 0;
    if (descriptor >= 0) {
        while (::flock(descriptor, LOCK_EX) != 0) {
            // A signal interrupting the wait retries it rather than failing.
            if (errno == EINTR) continue;
            code = errno;
            ::close(descriptor);
            break;
        }
    }
    if (code != 0) {
        error_ =
            fmt::format("Failed to lock '{}': {}", lockFile, std::error_code(code, std::generic_category()).message());
        return;
    }
    descriptor_ = descriptor;
}

FileLock::~FileLock() {
    // Closing the last descriptor of the open file description releases it.
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace Config
