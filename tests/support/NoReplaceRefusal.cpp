// The stand-ins for renameat2, renameat and linkat of a test executable: a
// symbol of the executable comes before the C library's for the code linked
// into it.

#include "support/NoReplaceRefusal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace {

using testing_support::ScopedNoReplaceRefusal;

std::mutex mutex;  // guards everything below
std::condition_variable paired;
bool refusing = false;
ScopedNoReplaceRefusal::Options options;
int refusedCount = 0;
// The name a renameat waits at for its pair, and how many came to it.
std::string waitingName;
int waitingCount = 0;

template <typename Call>
Call systemCall(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
using Renameat = int (*)(int, const char*, int, const char*);
using Linkat = int (*)(int, const char*, int, const char*, int);

// The partner's hook, taken out so that it runs without the lock.
std::function<void(int, const char*)> appearedHook() {
    std::lock_guard lock(mutex);
    return refusing ? options.appeared : nullptr;
}

int afterPlacing(int result, int folder, const char* name) {
    if (result != 0) return result;
    if (const auto hook = appearedHook()) hook(folder, name);
    return 0;
}

// Lets a second renameat to name come before this one goes on. A bound,
// not a wait for an outcome: a caller that keeps two renames apart never
// sends the second while the first waits, and both go on all the same.
void meetPair(const char* name) {
    std::unique_lock lock(mutex);
    if (!refusing || !options.pairRenames) return;
    if (waitingCount > 0 && waitingName == name) {
        ++waitingCount;
        paired.notify_all();
        return;
    }
    waitingName = name;
    waitingCount = 1;
    paired.wait_for(lock, std::chrono::milliseconds(200), [] { return waitingCount > 1; });
    waitingCount = 0;
    waitingName.clear();
}

}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
    {
        std::lock_guard lock(mutex);
        if (refusing && options.refusal != 0 && (flags & RENAME_NOREPLACE) != 0) {
            ++refusedCount;
            errno = options.refusal;
            return -1;
        }
        if (refusing && options.renameError != 0) {
            errno = options.renameError;
            return -1;
        }
    }
    static const auto call = systemCall<Renameat2>("renameat2");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return afterPlacing(call(fromFolder, from, toFolder, to, flags), toFolder, to);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    {
        std::lock_guard lock(mutex);
        if (refusing && options.renameError != 0) {
            errno = options.renameError;
            return -1;
        }
    }
    meetPair(to);
    static const auto call = systemCall<Renameat>("renameat");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return afterPlacing(call(fromFolder, from, toFolder, to), toFolder, to);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
    {
        std::lock_guard lock(mutex);
        if (refusing && options.links == ScopedNoReplaceRefusal::HardLinks::Refused) {
            errno = EPERM;
            return -1;
        }
    }
    static const auto call = systemCall<Linkat>("linkat");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return afterPlacing(call(fromFolder, from, toFolder, to, flags), toFolder, to);
}

namespace testing_support {

ScopedNoReplaceRefusal::ScopedNoReplaceRefusal(HardLinks links)
    : ScopedNoReplaceRefusal([links] {
          Options options;
          options.links = links;
          return options;
      }()) {}

ScopedNoReplaceRefusal::ScopedNoReplaceRefusal(Options chosen) {
    std::lock_guard lock(mutex);
    refusing = true;
    options = std::move(chosen);
    refusedCount = 0;
}

ScopedNoReplaceRefusal::~ScopedNoReplaceRefusal() {
    std::lock_guard lock(mutex);
    refusing = false;
    options = Options{};
}

int ScopedNoReplaceRefusal::refusals() const {
    std::lock_guard lock(mutex);
    return refusedCount;
}

}  // namespace testing_support
