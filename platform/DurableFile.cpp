/*
 * Writes files so that a complete file appears at its path or nothing does. The data goes to a
 * temporary file, which is written in full, flushed and closed, then renamed onto the path. The
 * rename replaces an existing file, or with Keep fails instead. writeFileDurably and syncFolder
 * return 0 or an errno value.
 */
#include "platform/DurableFile.h"

#include "platform/NoReplaceRename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take fewer bytes than asked, so the loop continues from what remains. An
        // interrupted call is retried.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // fsync on the folder flushes its entries, such as a rename made in it.
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int writeFileDurably(std::string temporary, const std::filesystem::path& path, std::string_view data, mode_t mode,
                     ExistingFile existing) {
    constexpr std::string_view unique = "XXXXXX";
    // A name ending in "XXXXXX" is a template that mkostemp fills in; temporary is a copy, so the
    // caller's string is left as it was. Any other name is created with O_EXCL and fails if it
    // already exists.
    const bool made = temporary.size() >= unique.size() && temporary.ends_with(unique);
    const int fd = made ? ::mkostemp(temporary.data(), O_CLOEXEC)
                        : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    int error = 0;
    // mkstemp creates the file for its owner alone.
    if ((made && ::fchmod(fd, mode) != 0) || !writeAll(fd, data) || ::fsync(fd) != 0) error = errno;
    // An error from close counts only when nothing failed before it.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        if (existing == ExistingFile::Keep) {
            error = renameWithoutReplacing(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str());
        } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
        }
    }
    // The temporary is removed after any failure. After a successful rename it no longer exists
    // under that name.
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace platform
