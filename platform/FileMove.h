#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The file operations the order intake uses on the files it handles and
// writes: a file's state as seen from outside, and a new file written without
// replacing one. (Handled files move between open folders: platform::Folder.)
//
// Failures set the calling thread's last error (errno) and return false. No
// state: any thread.
namespace platform {

// The longest name of one folder entry, in bytes (255 on Linux).
inline constexpr std::size_t MaxFileNameBytes = NAME_MAX;

// What a file looks like from outside: whether it exists, its size and its
// modification time. A symbolic link is looked at itself, never followed.
// Two equal states mean the file has not visibly changed in between.
struct FileState {
    bool exists = false;
    std::uintmax_t size = 0;
    std::chrono::nanoseconds modified{0};
    bool operator==(const FileState&) const = default;
};

// The state of file now; a file that cannot be looked at does not exist.
FileState getFileState(const std::filesystem::path& file);

// Creates file exclusively (mode 0640 before the umask) and writes bytes
// into it: an existing file fails with EEXIST and is left alone. A failed
// write or close removes what was created.
bool writeNewFile(const std::filesystem::path& file, std::string_view bytes);

// writeNewFile of folder/<stem><extension>; while that name exists,
// folder/<stem>_1<extension>, <stem>_2 and so on. path receives the file
// written, or the one that failed.
bool writeNewFileUnique(const std::filesystem::path& folder, const std::string& stem, const std::string& extension,
                        std::string_view bytes, std::filesystem::path& path);

}  // namespace platform
