#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The file operations of Windows' MoveFile and CreateDirectory, as the order
// intake uses them on handled input files.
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

// Renames source to destination on the same file system without ever
// replacing an existing destination: a destination that exists fails with
// EEXIST, also when it appears between a check and the move
// (renameat2 RENAME_NOREPLACE).
bool moveFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination);

// Creates one folder level (mode 0750 before the umask). Anything of that name
// that exists already fails with EEXIST; a missing parent with ENOENT.
bool createFolder(const std::filesystem::path& folder);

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
