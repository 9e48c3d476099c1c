#include "platform/Folder.h"

#include "platform/DurableFile.h"
#include "platform/FileTime.h"
#include "platform/LastError.h"
#include "platform/NoReplaceRename.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace platform {
namespace {

bool fail(int errnoValue) {
    setLastErrno(errnoValue);
    return false;
}

TimePoint toTimePoint(const timespec& stamp) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                     std::chrono::nanoseconds(stamp.tv_nsec)));
}

FolderEntry::Type typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FolderEntry::Type::File;
    if (S_ISDIR(mode)) return FolderEntry::Type::Folder;
    if (S_ISLNK(mode)) return FolderEntry::Type::SymbolicLink;
    return FolderEntry::Type::Other;
}

// A folder is opened only as a place (O_PATH): moving, creating and deleting
// in it need no right to read it, so a folder that may only be written (mode
// 0333) serves; a listing opens it for reading on its own.
constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens the sub-folder name of the folder parentFd without following a link;
// -1 with error set to ELOOP for a link, to open's errno otherwise.
int openSubfolderAt(int parentFd, const char* name, int& error) {
    const int fd = ::openat(parentFd, name, FolderFlags | O_NOFOLLOW);
    if (fd >= 0) return fd;
    error = errno;
    struct stat st {};
    // O_DIRECTORY answers a link with ENOTDIR, as it answers a file.
    if (error == ENOTDIR && ::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = ELOOP;
    }
    return -1;
}

// Names tried before a write gives up: a folder that holds this many files of
// one name is not a collision any more.
constexpr unsigned MaxNameSuffix = 9999;

// Syncs the folder folderFd, an O_PATH descriptor that cannot be synced
// itself, through a descriptor of its own; a folder that may not be read is
// left as it is.
void syncOpenFolder(int folderFd) {
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Folder::~Folder() {
    close();
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Folder::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Folder::openWithoutLinks(const std::filesystem::path& path) {
    close();
    if (!path.is_absolute()) return fail(EINVAL);
    int fd = ::open("/", FolderFlags);
    if (fd < 0) return fail(errno);
    for (const std::filesystem::path& component : path.relative_path()) {
        const std::string name = component.string();
        if (name.empty() || name == ".") continue;  // a trailing separator, "a/./b"
        if (name == "..") {
            ::close(fd);
            return fail(EINVAL);
        }
        int error = 0;
        const int next = openSubfolderAt(fd, name.c_str(), error);
        ::close(fd);
        if (next < 0) return fail(error);
        fd = next;
    }
    fd_ = fd;
    return true;
}

bool Folder::openFollowingLinks(const std::filesystem::path& path) {
    close();
    const int fd = ::open(path.c_str(), FolderFlags);
    if (fd < 0) return fail(errno);
    fd_ = fd;
    return true;
}

bool Folder::openSubfolder(const Folder& parent, const std::string& name) {
    close();
    if (parent.fd_ < 0) return fail(EBADF);
    if (!isPlainName(name)) return fail(EINVAL);
    int error = 0;
    const int fd = openSubfolderAt(parent.fd_, name.c_str(), error);
    if (fd < 0) return fail(error);
    fd_ = fd;
    return true;
}

bool Folder::openSubfolderFollowingLink(const Folder& parent, const std::string& name) {
    close();
    if (parent.fd_ < 0) return fail(EBADF);
    if (!isPlainName(name)) return fail(EINVAL);
    const int fd = ::openat(parent.fd_, name.c_str(), FolderFlags);
    if (fd < 0) return fail(errno);
    fd_ = fd;
    return true;
}

bool Folder::openOrMakeSubfolder(const Folder& parent, const std::string& name, bool& made) {
    made = false;
    if (openSubfolder(parent, name)) return true;
    if (getLastError().code != ENOENT) return false;
    // Another may make it at the same time: whoever made it, it is opened.
    if (parent.createSubfolder(name)) {
        made = true;
    } else if (getLastError().code != EEXIST) {
        return false;
    }
    return openSubfolder(parent, name);
}

bool Folder::list(std::vector<FolderEntry>& entries, std::vector<FolderEntryFailure>* failures) const {
    entries.clear();
    if (failures != nullptr) failures->clear();
    if (fd_ < 0) return fail(EBADF);
    // A descriptor of its own for the stream: every listing starts at the
    // beginning, and closing the stream leaves fd_ open.
    const int streamFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (streamFd < 0) return fail(errno);
    DIR* stream = ::fdopendir(streamFd);
    if (stream == nullptr) {
        const int error = errno;
        ::close(streamFd);
        return fail(error);
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) ok = fail(errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        FolderEntry found;
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT) continue;  // gone since readdir
            // Without its type nothing can be done with it.
            if (failures != nullptr) failures->push_back(FolderEntryFailure{name, error});
            continue;
        }
        if (!getEntryCreationTime(fd_, name, found.creationTime)) {
            const int error = getLastError().code;
            if (error == ENOENT) continue;
            // statx alone refused (as some container profiles do): the entry
            // is there, and its modification and change times stand in for
            // its birth.
            found.creationTime =
                creationTime(FileTimes{std::nullopt, toTimePoint(st.st_mtim), toTimePoint(st.st_ctim)});
            if (failures != nullptr) failures->push_back(FolderEntryFailure{name, error, false});
        }
        found.name = name;
        found.type = typeOf(st.st_mode);
        entries.push_back(std::move(found));
    }
    ::closedir(stream);
    return ok;
}

bool Folder::hasEntry(const std::string& name) const {
    if (fd_ < 0) return fail(EBADF);
    if (!isPlainName(name)) return fail(EINVAL);
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    return true;
}

bool Folder::deleteFile(const std::string& name) const {
    if (fd_ < 0) return fail(EBADF);
    if (!isPlainName(name)) return fail(EINVAL);
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    switch (typeOf(st.st_mode)) {
        case FolderEntry::Type::File:
        case FolderEntry::Type::SymbolicLink:
            // unlinkat without AT_REMOVEDIR never removes a folder, even one
            // put in the file's place since the check.
            if (::unlinkat(fd_, name.c_str(), 0) != 0) return fail(errno);
            return true;
        case FolderEntry::Type::Folder:
            return fail(EISDIR);
        case FolderEntry::Type::Other:
            return fail(EPERM);
    }
    return fail(EPERM);
}

bool Folder::createSubfolder(const std::string& name) const {
    if (fd_ < 0) return fail(EBADF);
    if (!isPlainName(name)) return fail(EINVAL);
    if (::mkdirat(fd_, name.c_str(), 0750) != 0) return fail(errno);
    return true;
}

bool Folder::moveEntry(const std::string& name, const Folder& destination, const std::string& newName) const {
    if (fd_ < 0 || destination.fd_ < 0) return fail(EBADF);
    if (!isPlainName(name) || !isPlainName(newName)) return fail(EINVAL);
    if (const int error = renameWithoutReplacing(fd_, name.c_str(), destination.fd_, newName.c_str()); error != 0) {
        return fail(error);
    }
    return true;
}

bool Folder::isTemporaryName(const std::string& name, const std::string& extension) {
    constexpr std::string_view end = ".tmp";
    if (name.size() < 2 + extension.size() + end.size() || name.front() != '.' || !name.ends_with(end)) return false;
    std::string_view rest(name);
    rest.remove_prefix(1);
    rest.remove_suffix(end.size());
    // ".<n>" of a taken temporary name
    if (const std::size_t dot = rest.rfind('.'); dot != std::string_view::npos && dot + 1 < rest.size() &&
                                                 rest.find_first_not_of("0123456789", dot + 1) == std::string_view::npos) {
        if (rest.substr(0, dot).ends_with(extension) && dot > extension.size()) return true;
    }
    return rest.ends_with(extension) && rest.size() > extension.size();
}

bool Folder::removeLeftTemporaries(const std::string& extension, std::vector<std::string>& removed,
                                   std::vector<FolderRemovalFailure>& failures) const {
    return removeRegularFiles([&extension](const std::string& name) { return isTemporaryName(name, extension); },
                              removed, failures);
}

bool Folder::removeRegularFiles(const std::function<bool(const std::string&)>& chosen,
                                std::vector<std::string>& removed, std::vector<FolderRemovalFailure>& failures) const {
    removed.clear();
    failures.clear();
    std::vector<FolderEntry> entries;
    if (!list(entries)) return false;
    for (const FolderEntry& entry : entries) {
        if (entry.type != FolderEntry::Type::File || !chosen(entry.name)) continue;
        if (::unlinkat(fd_, entry.name.c_str(), 0) != 0) {
            // One that cannot be deleted keeps none of the others.
            if (errno != ENOENT) failures.push_back(FolderRemovalFailure{entry.name, errno});
            continue;
        }
        removed.push_back(entry.name);
    }
    return true;
}

bool Folder::writeNewFile(const std::string& stem, const std::string& extension, std::string_view bytes, Sync sync,
                          std::string& name) const {
    name = stem + extension;
    if (fd_ < 0) return fail(EBADF);
    if (!isPlainName(name)) return fail(EINVAL);

    std::string temporary;
    int fd = -1;
    for (unsigned suffix = 0; fd < 0 && suffix <= MaxNameSuffix; ++suffix) {
        temporary.assign(1, '.').append(name);
        if (suffix != 0) temporary.append(1, '.').append(std::to_string(suffix));
        temporary.append(".tmp");
        fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);
    int error = 0;
    if (!writeAll(fd, bytes) || (sync == Sync::Durable && ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    for (unsigned suffix = 0; error == 0; ++suffix) {
        const std::string candidate = suffix == 0 ? stem + extension : stem + "_" + std::to_string(suffix) + extension;
        const int renamed = renameWithoutReplacing(fd_, temporary.c_str(), fd_, candidate.c_str());
        if (renamed == 0) {
            name = candidate;
            // The file is whole under its name; a folder that cannot be
            // synced only risks the entry after a power loss.
            if (sync == Sync::Durable) syncOpenFolder(fd_);
            return true;
        }
        if (renamed != EEXIST || suffix == MaxNameSuffix) error = renamed;
    }
    (void)::unlinkat(fd_, temporary.c_str(), 0);
    return fail(error);
}

}  // namespace platform
