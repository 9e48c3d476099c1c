#include "platform/FileMove.h"

#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

FileState stateAt(int folderFd, const char* name) {
    struct stat status {};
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
    if (!folder.isOpen() || !isPlainName(name)) return {};
    return stateAt(folder.descriptor(), name.c_str());
}

bool writeNewFile(const std::filesystem::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        setLastErrno(errno);
        return false;
    }
    int error = writeAll(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(file.c_str());
        setLastErrno(error);
        return false;
    }
    return true;
}

bool writeNewFileUnique(const std::filesystem::path& folder, const std::string& stem, const std::string& extension,
                        std::string_view bytes, std::filesystem::path& path) {
    // Ends: every name tried exists, and a folder holds finitely many.
    for (unsigned suffix = 0;; ++suffix) {
        path = folder / (suffix == 0 ? stem + extension : stem + "_" + std::to_string(suffix) + extension);
        if (writeNewFile(path, bytes)) return true;
        if (getLastError().code != EEXIST) return false;
    }
}

}  // namespace platform
