// The stand-in for unlinkat of a test executable: a symbol of the executable
// comes before the C library's for the code linked into it.

#include "support/UnlinkRefusal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::mutex mutex;     // guards refused, refusedPrefix, refusedError and refusedCount
std::string refused;  // the entry name refused; empty: none
// While not empty and no name is refused yet: the first name beginning with
// it becomes the one refused.
std::string refusedPrefix;
int refusedError = 0;
int refusedCount = 0;

using Unlinkat = int (*)(int, const char*, int);

Unlinkat systemUnlinkat() {
    static const auto found = reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
    return found;
}

}  // namespace

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
    {
        std::lock_guard lock(mutex);
        if (refused.empty() && !refusedPrefix.empty() && std::string_view(path).starts_with(refusedPrefix)) {
            refused = path;
        }
        if (!refused.empty() && refused == path) {
            ++refusedCount;
            errno = refusedError;
            return -1;
        }
    }
    const Unlinkat call = systemUnlinkat();
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(dirfd, path, flags);
}

namespace testing_support {

ScopedUnlinkRefusal::ScopedUnlinkRefusal(const std::string& name, int error) {
    std::lock_guard lock(mutex);
    refused = name;
    refusedError = error;
    refusedCount = 0;
}

ScopedUnlinkRefusal::ScopedUnlinkRefusal(FirstOf first, int error) {
    std::lock_guard lock(mutex);
    refused.clear();
    refusedPrefix = first.prefix;
    refusedError = error;
    refusedCount = 0;
}

ScopedUnlinkRefusal::~ScopedUnlinkRefusal() {
    std::lock_guard lock(mutex);
    refused.clear();
    refusedPrefix.clear();
}

int ScopedUnlinkRefusal::refusals() const {
    std::lock_guard lock(mutex);
    return refusedCount;
}

std::string ScopedUnlinkRefusal::refusedName() const {
    std::lock_guard lock(mutex);
    return refused;
}

}  // namespace testing_support
