#include "platform/FileMove.h"

#include "platform/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

FileState getFileState(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    return {true, static_cast<std::uintmax_t>(status.st_size),
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
}

bool moveFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        setLastErrno(errno);
        return false;
    }
    return true;
}

bool createFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0750) != 0) {
        setLastErrno(errno);
        return false;
    }
    return true;
}

bool writeNewFile(const std::filesystem::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        setLastErrno(errno);
        return false;
    }
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(file.c_str());
        setLastErrno(error);
        return false;
    }
    return true;
}

bool readTextFile(const std::filesystem::path& file, std::string& content) {
    content.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrno(errno);
        return false;
    }
    char buffer[65536];
    bool pendingCr = false;  // a CR at the end of the previous chunk
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            content.clear();
            setLastErrno(error);
            return false;
        }
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (pendingCr && c != '\n') content.push_back('\r');
            pendingCr = c == '\r';
            if (!pendingCr) content.push_back(c);
        }
    }
    if (pendingCr) content.push_back('\r');
    ::close(fd);
    return true;
}

}  // namespace platform
