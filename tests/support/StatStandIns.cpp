// The stand-ins for the stat family of a test executable: a symbol of the
// executable comes before the C library's for the code linked into it and
// for every library it loads (libstdc++'s std::filesystem among them).

#include "support/NamedInodes.h"
#include "support/StatRefusal.h"
#include "support/UnfollowableLink.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace {

std::mutex mutex;     // guards everything below
std::string refused;  // the entry name refused; empty: none
bool refusedByEveryCall = false;  // not statx alone
int refusedError = 0;
int refusedCount = 0;
std::string numberedBelow;  // the folder whose names are numbered; empty: none
int renumberedCount = 0;
std::string unfollowable;  // the link that is not followed, absolute and normal; empty: none
int unfollowableError = 0;
int unfollowableCount = 0;

template <typename Call>
Call systemCall(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

using Statx = int (*)(int, const char*, int, unsigned int, struct statx*);

std::string pathOfDescriptor(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The path that folder and name stand for, made absolute without asking the
// file system anything but the folder's own path.
std::string pathOf(int folder, const char* name, bool emptyPath) {
    if (*name == '\0' && emptyPath) return pathOfDescriptor(folder);
    if (*name == '/') return name;
    std::string base;
    if (folder == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
        base = cwd;
    } else {
        base = pathOfDescriptor(folder);
    }
    if (base.empty()) return {};
    return base + "/" + name;
}

// A number for the name alone, when it lies below the numbered folder.
bool numberByName(const std::string& path, unsigned long long& number) {
    std::lock_guard lock(mutex);
    if (numberedBelow.empty() || path.empty()) return false;
    const std::string plain = std::filesystem::path(path).lexically_normal().string();
    if (plain.size() <= numberedBelow.size() || plain.compare(0, numberedBelow.size(), numberedBelow) != 0 ||
        plain[numberedBelow.size()] != '/') {
        return false;
    }
    ++renumberedCount;
    number = (std::hash<std::string>{}(plain) | (1ULL << 62)) & ~(1ULL << 63);
    return true;
}

// The error a refusal answers for the call that examines path relative to
// folder, or 0 to pass the call on. follows: whether the call follows a link
// that path ends with.
int refusal(int folder, const char* path, bool emptyPath, bool follows) {
    std::string link;
    {
        std::lock_guard lock(mutex);
        if (refusedByEveryCall && !refused.empty() && refused == path) {
            ++refusedCount;
            return refusedError;
        }
        if (unfollowable.empty()) return 0;
        link = unfollowable;
    }
    std::string plain = std::filesystem::path(pathOf(folder, path, emptyPath)).lexically_normal().string();
    // A separator at the end makes every call follow the link before it.
    if (plain.size() > 1 && plain.back() == '/') {
        plain.pop_back();
        follows = true;
    }
    const bool through =
        plain.size() > link.size() && plain.compare(0, link.size(), link) == 0 && plain[link.size()] == '/';
    if (!through && !(follows && plain == link)) return 0;
    std::lock_guard lock(mutex);
    ++unfollowableCount;
    return unfollowableError;
}

template <typename Stat>
void renumber(int result, const std::string& path, Stat* buffer) {
    unsigned long long number = 0;
    if (result != 0 || !numberByName(path, number)) return;
    buffer->st_ino = number;
    if (!S_ISDIR(buffer->st_mode)) buffer->st_nlink = 1;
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
    if (const int error = refusal(dirfd, path, (flags & AT_EMPTY_PATH) != 0, (flags & AT_SYMLINK_NOFOLLOW) == 0)) {
        errno = error;
        return -1;
    }
    static const auto call = systemCall<Statx>("statx");
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = call(dirfd, path, flags, mask, buffer);
    unsigned long long number = 0;
    if (result == 0 && numberByName(pathOf(dirfd, path, (flags & AT_EMPTY_PATH) != 0), number)) {
        buffer->stx_ino = number;
        if (!S_ISDIR(buffer->stx_mode)) buffer->stx_nlink = 1;
    }
    return result;
}

// Each is looked up by its own name, as the library that calls it asked for
// it; the 64 variants take struct stat64, of the same layout on x86-64.
#define CORVANE_STAT_STAND_IN(name, type, follows)                        \
    extern "C" int name(const char* path, struct type* buffer) noexcept { \
        if (const int error = refusal(AT_FDCWD, path, false, follows)) {  \
            errno = error;                                                \
            return -1;                                                    \
        }                                                                 \
        using Call = int (*)(const char*, struct type*);                  \
        static const auto call = systemCall<Call>(#name);                 \
        const int result = call(path, buffer);                            \
        renumber(result, pathOf(AT_FDCWD, path, false), buffer);          \
        return result;                                                    \
    }
#define CORVANE_FSTAT_STAND_IN(name, type)                      \
    extern "C" int name(int fd, struct type* buffer) noexcept { \
        using Call = int (*)(int, struct type*);                \
        static const auto call = systemCall<Call>(#name);       \
        const int result = call(fd, buffer);                    \
        renumber(result, pathOfDescriptor(fd), buffer);         \
        return result;                                          \
    }
#define CORVANE_FSTATAT_STAND_IN(name, type)                                                               \
    extern "C" int name(int folder, const char* path, struct type* buffer, int flags) noexcept {           \
        if (const int error =                                                                              \
                refusal(folder, path, (flags & AT_EMPTY_PATH) != 0, (flags & AT_SYMLINK_NOFOLLOW) == 0)) { \
            errno = error;                                                                                 \
            return -1;                                                                                     \
        }                                                                                                  \
        using Call = int (*)(int, const char*, struct type*, int);                                         \
        static const auto call = systemCall<Call>(#name);                                                  \
        const int result = call(folder, path, buffer, flags);                                              \
        renumber(result, pathOf(folder, path, (flags & AT_EMPTY_PATH) != 0), buffer);                      \
        return result;                                                                                     \
    }

CORVANE_STAT_STAND_IN(stat, stat, true)
CORVANE_STAT_STAND_IN(stat64, stat64, true)
CORVANE_STAT_STAND_IN(lstat, stat, false)
CORVANE_STAT_STAND_IN(lstat64, stat64, false)
CORVANE_FSTAT_STAND_IN(fstat, stat)
CORVANE_FSTAT_STAND_IN(fstat64, stat64)
CORVANE_FSTATAT_STAND_IN(fstatat, stat)
CORVANE_FSTATAT_STAND_IN(fstatat64, stat64)

namespace testing_support {

ScopedStatRefusal::ScopedStatRefusal(const std::string& name, int error, Calls calls) {
    std::lock_guard lock(mutex);
    refused = name;
    refusedByEveryCall = calls == Calls::Every;
    refusedError = error;
    refusedCount = 0;
}

ScopedStatRefusal::~ScopedStatRefusal() {
    std::lock_guard lock(mutex);
    refused.clear();
    refusedByEveryCall = false;
}

int ScopedStatRefusal::refusals() const {
    std::lock_guard lock(mutex);
    return refusedCount;
}

ScopedNamedInodes::ScopedNamedInodes(const std::filesystem::path& below) {
    char resolved[PATH_MAX];
    const std::string folder = ::realpath(below.c_str(), resolved) != nullptr ? resolved : below.string();
    std::lock_guard lock(mutex);
    numberedBelow = folder;
    renumberedCount = 0;
}

ScopedNamedInodes::~ScopedNamedInodes() {
    std::lock_guard lock(mutex);
    numberedBelow.clear();
}

int ScopedNamedInodes::renumbered() const {
    std::lock_guard lock(mutex);
    return renumberedCount;
}

ScopedUnfollowableLink::ScopedUnfollowableLink(const std::filesystem::path& link, int error) {
    const std::string plain = std::filesystem::absolute(link).lexically_normal().string();
    std::lock_guard lock(mutex);
    unfollowable = plain;
    unfollowableError = error;
    unfollowableCount = 0;
}

ScopedUnfollowableLink::~ScopedUnfollowableLink() {
    std::lock_guard lock(mutex);
    unfollowable.clear();
}

int ScopedUnfollowableLink::refusals() const {
    std::lock_guard lock(mutex);
    return unfollowableCount;
}

}  // namespace testing_support
