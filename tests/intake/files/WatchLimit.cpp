// The stand-in for inotify_add_watch of the test executable: a symbol of the
// executable comes before the C library's for every library it loads, Qt's
// included.

#include "WatchLimit.h"

#include <dlfcn.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

std::mutex mutex;     // guards refused and refusedCount
std::string refused;  // the path text refused; empty: none
int refusedCount = 0;

using AddWatch = int (*)(int, const char*, std::uint32_t);

AddWatch systemAddWatch() {
    static const auto found = reinterpret_cast<AddWatch>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
    return found;
}

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* name, std::uint32_t mask) noexcept {
    {
        std::lock_guard lock(mutex);
        if (!refused.empty() && refused == name) {
            ++refusedCount;
            errno = ENOSPC;
            return -1;
        }
    }
    const AddWatch add = systemAddWatch();
    if (add == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return add(fd, name, mask);
}

namespace file_intake_test {

ScopedWatchLimit::ScopedWatchLimit(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex);
    refused = folder.string();
    refusedCount = 0;
}

ScopedWatchLimit::~ScopedWatchLimit() {
    lift();
}

void ScopedWatchLimit::lift() {
    std::lock_guard lock(mutex);
    refused.clear();
}

int ScopedWatchLimit::refusals() const {
    std::lock_guard lock(mutex);
    return refusedCount;
}

}  // namespace file_intake_test
