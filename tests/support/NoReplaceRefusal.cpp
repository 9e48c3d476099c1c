// The stand-ins for renameat2 and linkat of a test executable: a symbol of
// the executable comes before the C library's for the code linked into it.

#include "support/NoReplaceRefusal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex mutex;  // guards the three below
bool refusing = false;
bool linksRefused = false;
int refusedCount = 0;

template <typename Call>
Call systemCall(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
using Linkat = int (*)(int, const char*, int, const char*, int);

}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
    {
        std::lock_guard lock(mutex);
        if (refusing && (flags & RENAME_NOREPLACE) != 0) {
            ++refusedCount;
            errno = EINVAL;
            return -1;
        }
    }
    static const auto call = systemCall<Renameat2>("renameat2");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(fromFolder, from, toFolder, to, flags);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
    {
        std::lock_guard lock(mutex);
        if (refusing && linksRefused) {
            errno = EPERM;
            return -1;
        }
    }
    static const auto call = systemCall<Linkat>("linkat");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(fromFolder, from, toFolder, to, flags);
}

namespace testing_support {

ScopedNoReplaceRefusal::ScopedNoReplaceRefusal(HardLinks links) {
    std::lock_guard lock(mutex);
    refusing = true;
    linksRefused = links == HardLinks::Refused;
    refusedCount = 0;
}

ScopedNoReplaceRefusal::~ScopedNoReplaceRefusal() {
    std::lock_guard lock(mutex);
    refusing = false;
    linksRefused = false;
}

int ScopedNoReplaceRefusal::refusals() const {
    std::lock_guard lock(mutex);
    return refusedCount;
}

}  // namespace testing_support
