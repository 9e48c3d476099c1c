#include "platform/NoReplaceRename.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;

    // Without flags linkat links a symbolic link itself, never its target.
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0) return errno;
    struct stat moved {};
    struct stat old {};
    // The old name may have been given to another file since the link (a
    // partner replacing a dropped file): that one is not ours to remove, and
    // ours has its new name already.
    if (::fstatat(toFolder, to, &moved, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (::fstatat(fromFolder, from, &old, AT_SYMLINK_NOFOLLOW) != 0 || old.st_dev != moved.st_dev ||
        old.st_ino != moved.st_ino) {
        return 0;
    }
    if (::unlinkat(fromFolder, from, 0) == 0 || errno == ENOENT) return 0;
    const int error = errno;
    // The old name cannot go: the new one goes again, so that the file is
    // where it was.
    (void)::unlinkat(toFolder, to, 0);
    return error;
}

bool namesOneFile(int folderA, const char* a, int folderB, const char* b) {
    struct stat first {};
    struct stat second {};
    return ::fstatat(folderA, a, &first, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(folderB, b, &second, AT_SYMLINK_NOFOLLOW) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace platform
