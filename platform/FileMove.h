#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// A file's state as seen from outside, which the order intake watches on
// the files it handles. (Handled files move between open folders, and new
// files are written into them: platform::Folder.) No state: any thread.
namespace platform {

// The longest name of one folder entry, in bytes (255 on Linux).
inline constexpr std::size_t MaxFileNameBytes = NAME_MAX;

class Folder;

// What a file looks like from outside: whether it exists, its size, its
// modification time and which file it is (device and inode). A symbolic link
// is looked at itself, never followed. Two equal states mean the same file
// has not visibly changed in between; another file put under its name
// differs even with the same size and time.
struct FileState {
    bool exists = false;
    std::uintmax_t size = 0;
    std::chrono::nanoseconds modified{0};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileState&) const = default;
};

// The state of file now; a file that cannot be looked at does not exist.
FileState getFileState(const std::filesystem::path& file);

// The state of the entry name of the open folder now, looked up relative to
// the folder, so a path that names another folder by now plays no part. A
// name that is no single path component (empty, ".", "..", holding a '/'),
// a folder that is not open and an entry that cannot be looked at do not
// exist.
FileState getFileState(const Folder& folder, const std::string& name);

}  // namespace platform
