#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

// Reading a file that arrives from outside, in a folder others can write: only
// a regular file is ever read, a symbolic link is never followed, a FIFO or a
// device never makes a reader wait, and nothing is read past the caller's
// limit. The check is made on the opened descriptor, so a name swapped for
// something else after a listing is seen as what it is when it is opened.
//
// Failures set the calling thread's last error (errno). No shared state: any
// thread, one object per thread.
namespace platform {

class Folder;

// The limit of a read that has none.
inline constexpr std::uint64_t NoSizeLimit = std::numeric_limits<std::uint64_t>::max();

class RegularFile {
public:
    enum class Status {
        Opened,        // a regular file, open for reading
        SymbolicLink,  // the name is a symbolic link (to anything): nothing was opened through it
        NotRegular,    // a FIFO, device, socket or folder: closed again unread
        Failed,        // the system refused (missing, no permission, ...): see the last error
    };

    enum class ReadStatus {
        Complete,  // content holds the whole file
        TooLarge,  // the file is larger than the limit: content is empty
        Failed,    // see the last error; content is empty
    };

    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens file for reading without following a symbolic link in its last
    // component (O_NOFOLLOW), without waiting for a FIFO's writer or a
    // device (O_NONBLOCK), without taking a terminal as controlling terminal
    // and close-on-exec, then checks with fstat on the opened descriptor that
    // it is a regular file. A name that cannot be opened is looked at with
    // lstat to tell a link or a special file from a failure. A file open
    // before is closed first.
    Status open(const std::filesystem::path& file);

    // Opens the entry name of the open folder as open does, relative to the
    // folder: what its path names by now plays no part. A name that is no
    // single path component (empty, ".", "..", holding a '/') and a folder
    // that is not open fail with EINVAL and EBADF.
    Status open(const Folder& folder, const std::string& name);

    bool isOpen() const { return fd_ >= 0; }
    // The open descriptor, -1 when none; it stays owned by this object.
    int descriptor() const { return fd_; }
    // The file's size as fstat gave it at open.
    std::uint64_t size() const { return size_; }

    // Replaces content with the open file's bytes, from its current position
    // to its end, asking the system for at most limit + 1 bytes in all: a
    // file whose size at open is above limit is refused before anything is
    // read, one that grows past limit while it is read is refused once limit
    // + 1 bytes are in. The memory held never passes limit + 1 bytes,
    // whatever size the file claims. Without a limit (NoSizeLimit) the whole
    // file is read, and running out of memory throws std::bad_alloc.
    ReadStatus readAll(std::uint64_t limit, std::string& content);

    // How far into the file the last readAll asked the system to read: the
    // furthest byte any of its reads could have reached, never more than its
    // limit + 1; 0 when the size alone refused the file.
    std::uint64_t requested() const { return requested_; }

    void close();

private:
    // open of name relative to the folder folderFd (AT_FDCWD: the current
    // folder, for a path).
    Status openAt(int folderFd, const char* name);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t requested_ = 0;
};

// What readTextFile found.
struct TextFileRead {
    enum class Status { Read, SymbolicLink, NotRegular, TooLarge, Failed };

    Status status = Status::Failed;
    // The file's size: from fstat, or for a file that grew past the limit
    // while it was read, the limit + 1 bytes it reached.
    std::uint64_t size = 0;
    // See RegularFile::requested.
    std::uint64_t requested = 0;
};

// How readTextFile delivers line ends.
enum class LineEnds {
    TextMode,   // as Windows' text mode: each CR LF pair becomes one LF, a CR not followed by LF stays
    AsWritten,  // byte for byte
};

// Opens file as RegularFile::open does and reads it as RegularFile::readAll
// does with limit, then delivers its line ends as lineEnds says. content is
// empty unless the status is Read; Failed sets the last error.
TextFileRead readTextFile(const std::filesystem::path& file, std::uint64_t limit, std::string& content,
                          LineEnds lineEnds = LineEnds::TextMode);

// readTextFile of the entry name of the open folder, opened as
// RegularFile::open(folder, name) does.
TextFileRead readTextFile(const Folder& folder, const std::string& name, std::uint64_t limit, std::string& content,
                          LineEnds lineEnds = LineEnds::TextMode);

}  // namespace platform
