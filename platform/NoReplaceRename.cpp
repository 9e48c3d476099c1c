#include "platform/NoReplaceRename.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

// Serialises the check and the rename of every move that goes without the
// flag: between the two, no other thread of the process may take the name.
std::mutex& checkAndRenameMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

int renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;

    // Whether the name is free is decided by the name alone: inode numbers
    // and link counts are not kept by every file system that ends up here.
    const std::lock_guard lock(checkAndRenameMutex());
    struct stat existing {};
    if (::fstatat(toFolder, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    // Only its absence frees a name: one that cannot be examined may exist.
    if (errno != ENOENT) return errno;
    if (::renameat(fromFolder, from, toFolder, to) != 0) return errno;
    return 0;
}

}  // namespace platform
