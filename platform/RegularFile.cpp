/*
 * Opens a name as a regular file only, refusing links and other kinds without blocking, notes its
 * size at open, and reads it whole within a byte limit. readTextFile opens through RegularFile and
 * hands the open status and the read to readOpened, which maps both onto TextFileRead and can turn
 * CR LF into LF. Failures leave their errno through setLastErrno.
 */
#include "platform/RegularFile.h"

#include "platform/Folder.h"
#include "platform/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// Each read fills at most this much, from a buffer on the stack.
constexpr std::size_t ChunkSize = 65536;

// Windows' text mode, in place: CR LF becomes LF.
void toTextMode(std::string& text) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < text.size(); ++in) {
        // A CR is dropped only before an LF: "a\r\nb\r" becomes "a\nb\r".
        if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
        text[out++] = text[in];
    }
    text.resize(out);
}

// Reads the file opened (or not) as opened says, into content with its line
// ends as lineEnds says.
TextFileRead readOpened(RegularFile& file, RegularFile::Status opened, std::uint64_t limit, std::string& content,
                        LineEnds lineEnds) {
    content.clear();
    TextFileRead result;
    switch (opened) {
        case RegularFile::Status::Opened:
            break;
        case RegularFile::Status::SymbolicLink:
            result.status = TextFileRead::Status::SymbolicLink;
            return result;
        case RegularFile::Status::NotRegular:
            result.status = TextFileRead::Status::NotRegular;
            return result;
        case RegularFile::Status::Failed:
            return result;
    }
    result.size = file.size();
    const RegularFile::ReadStatus read = file.readAll(limit, content);
    result.requested = file.requested();
    switch (read) {
        case RegularFile::ReadStatus::Complete:
            if (lineEnds == LineEnds::TextMode) toTextMode(content);
            result.status = TextFileRead::Status::Read;
            break;
        case RegularFile::ReadStatus::TooLarge:
            result.status = TextFileRead::Status::TooLarge;
            // A file that grew past the limit reports at least the bytes asked for: with limit 100
            // and 80 bytes at open, it reports 101.
            result.size = std::max(result.size, result.requested);
            break;
        case RegularFile::ReadStatus::Failed:
            break;
    }
    return result;
}

}  // namespace

RegularFile::~RegularFile() {
    close();
}

void RegularFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

// A relative path is taken from the current folder (AT_FDCWD).
RegularFile::Status RegularFile::open(const std::filesystem::path& file) {
    return openAt(AT_FDCWD, file.c_str());
}

RegularFile::Status RegularFile::open(const Folder& folder, const std::string& name) {
    close();
    if (!folder.isOpen()) {
        setLastErrno(EBADF);
        return Status::Failed;
    }
    if (!isPlainName(name)) {
        setLastErrno(EINVAL);
        return Status::Failed;
    }
    return openAt(folder.descriptor(), name.c_str());
}

RegularFile::Status RegularFile::openAt(int folderFd, const char* name) {
    close();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW refuses a link with ELOOP, and a socket cannot be opened
        // at all (ENXIO): what the name is tells them from a real failure.
        struct stat status {};
        // Only a name that exists is examined; when the entry is a regular file or cannot be
        // examined, the open's own error stands.
        if (error != ENOENT && ::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(status.st_mode)) return Status::SymbolicLink;
            if (!S_ISREG(status.st_mode)) return Status::NotRegular;
        }
        // The open's error, not one fstatat may have left in errno.
        setLastErrno(error);
        return Status::Failed;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        setLastErrno(error);
        return Status::Failed;
    }
    // The kind is checked again on the descriptor, so what was actually opened is judged: a FIFO,
    // device or folder is closed and refused.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return Status::NotRegular;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(status.st_size);
    return Status::Opened;
}

RegularFile::ReadStatus RegularFile::readAll(std::uint64_t limit, std::string& content) {
    content.clear();
    requested_ = 0;
    if (fd_ < 0) {
        setLastErrno(EBADF);
        return ReadStatus::Failed;
    }
    // A file already over the limit at open is refused without reading, with requested_ left at 0.
    if (size_ > limit) return ReadStatus::TooLarge;

    // One byte past the limit shows that a file has grown beyond it.
    const std::uint64_t cap = limit == NoSizeLimit ? limit : limit + 1;
    // The size at open is what the file most likely holds; within a limit,
    // one byte more lets the read that finds the end fit.
    if (limit != NoSizeLimit) content.reserve(static_cast<std::size_t>(size_ + 1));
    char buffer[ChunkSize];
    std::uint64_t got = 0;
    // Loops until read reports the end; reaching cap means more than limit bytes are there. With
    // limit 10 and a file grown to 20, cap is 11, one read of 11 fills it and the result is
    // TooLarge.
    while (got < cap) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - got, sizeof buffer));
        // requested_ counts the bytes asked for so far, this read included.
        requested_ = got + want;
        const ssize_t n = ::read(fd_, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            content.clear();
            setLastErrno(error);
            return ReadStatus::Failed;
        }
        if (n == 0) return ReadStatus::Complete;
        content.append(buffer, static_cast<std::size_t>(n));
        got += static_cast<std::uint64_t>(n);
    }
    // Partial content is not handed out, and its memory is given back.
    content.clear();
    content.shrink_to_fit();
    return ReadStatus::TooLarge;
}

TextFileRead readTextFile(const std::filesystem::path& file, std::uint64_t limit, std::string& content,
                          LineEnds lineEnds) {
    RegularFile opened;
    const RegularFile::Status status = opened.open(file);
    return readOpened(opened, status, limit, content, lineEnds);
}

TextFileRead readTextFile(const Folder& folder, const std::string& name, std::uint64_t limit, std::string& content,
                          LineEnds lineEnds) {
    RegularFile opened;
    const RegularFile::Status status = opened.open(folder, name);
    return readOpened(opened, status, limit, content, lineEnds);
}

}  // namespace platform
