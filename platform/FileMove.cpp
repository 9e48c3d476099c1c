/*
 * Reads a file's state with fstatat, never following a link, either by path from the working
 * folder or by name within an open folder.
 */
#include "platform/FileMove.h"

#include "platform/Folder.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

FileState stateAt(int folderFd, const char* name) {
    struct stat status {};
    // Any failure gives the default state, so two missing files compare equal.
    if (::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {true, static_cast<std::uintmax_t>(status.st_size),
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec),
            static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

FileState getFileState(const std::filesystem::path& file) {
    return stateAt(AT_FDCWD, file.c_str());
}

FileState getFileState(const Folder& folder, const std::string& name) {
    // A closed folder or a name that is not plain never reaches fstatat and also yields the
    // default, missing state.
    if (!folder.isOpen() || !isPlainName(name)) return {};
    return stateAt(folder.descriptor(), name.c_str());
}

}  // namespace platform
