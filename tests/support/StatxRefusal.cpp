// The stand-in for statx of a test executable: a symbol of the executable
// comes before the C library's for the code linked into it and for every
// library it loads.

#include "support/StatxRefusal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex mutex;     // guards refused, refusedError and refusedCount
std::string refused;  // the entry name refused; empty: none
int refusedError = 0;
int refusedCount = 0;

using Statx = int (*)(int, const char*, int, unsigned int, struct statx*);

Statx systemStatx() {
    static const auto found = reinterpret_cast<Statx>(::dlsym(RTLD_NEXT, "statx"));
    return found;
}

}  // namespace

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) noexcept {
    {
        std::lock_guard lock(mutex);
        if (!refused.empty() && refused == path) {
            ++refusedCount;
            errno = refusedError;
            return -1;
        }
    }
    const Statx call = systemStatx();
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(dirfd, path, flags, mask, buffer);
}

namespace testing_support {

ScopedStatxRefusal::ScopedStatxRefusal(const std::string& name, int error) {
    std::lock_guard lock(mutex);
    refused = name;
    refusedError = error;
    refusedCount = 0;
}

ScopedStatxRefusal::~ScopedStatxRefusal() {
    std::lock_guard lock(mutex);
    refused.clear();
}

int ScopedStatxRefusal::refusals() const {
    std::lock_guard lock(mutex);
    return refusedCount;
}

}  // namespace testing_support
