#pragma once

#include "platform/Clock.h"

#include <filesystem>
#include <string>
#include <vector>

// A folder listed and cleaned as Windows' FindFirstFile, FindNextFile and
// DeleteFile do it.
namespace platform {

// One entry of a folder, as a listing reports it.
struct FolderEntry {
    enum class Type { File, Folder, SymbolicLink, Other };

    std::string name;
    Type type = Type::Other;  // of the entry itself: a link is a SymbolicLink
    TimePoint creationTime;   // see getEntryCreationTime: a link's own
};

// An open folder. Listing and deleting work relative to the open folder, so
// renaming it, or a folder above it, cannot send them anywhere else.
//
// One thread at a time; different objects on different threads are
// independent. Failures set the last error (errno) and return false.
class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens the folder at path (close-on-exec). Anything but a folder is
    // refused with ENOTDIR, a symbolic link to a folder in the last component
    // included. An open folder is closed first.
    bool open(const std::filesystem::path& path);

    // Opens the folder at an absolute path one component at a time from the
    // root, never following a symbolic link: a link anywhere on the way
    // (the last component included) fails with ELOOP, anything else that is
    // no folder with ENOTDIR, so the folder opened is the one the path names,
    // whatever is renamed or linked meanwhile. A relative path or a ".."
    // component fails with EINVAL.
    bool openWithoutLinks(const std::filesystem::path& path);
    bool isOpen() const { return fd_ >= 0; }

    // Replaces entries with every entry but "." and "..", in the order the
    // file system gives them. An entry that vanishes while the folder is
    // listed is left out. Fails when the folder is not open or cannot be read.
    bool list(std::vector<FolderEntry>& entries) const;

    // Deletes the entry name when it is a regular file or a symbolic link (the
    // link itself; its target is never touched). Anything else stays: a folder
    // fails with EISDIR, any other kind of entry with EPERM. Fails with EINVAL
    // for a name that is empty, ".", ".." or holds a '/'.
    bool deleteFile(const std::string& name) const;

private:
    int fd_ = -1;
};

}  // namespace platform
