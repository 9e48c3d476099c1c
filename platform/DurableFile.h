#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

// The pieces of writing a file that must survive a crash or a power loss:
// every byte written, the file synced, and the folder synced after an entry
// was created, renamed or removed in it.
namespace platform {

// Writes all of data to fd, going on after interruptions and short writes.
// False with errno set when a write fails.
bool writeAll(int fd, std::string_view data);

// Makes the entries of folder (created, renamed, removed files) durable:
// opens the folder and fsyncs it. 0, or the errno value of the failing call.
int syncFolder(const std::filesystem::path& folder);

// How writeFileDurably treats a file that is at the final name already.
enum class ExistingFile { Replace, Keep };

// Writes a whole file so that a reader never sees part of it: data goes into
// a temporary file in the final name's folder, which is synced and then
// renamed to path. The temporary name is the caller's: one ending in
// "XXXXXX" is made unique (mkstemp) and then given mode; any other is created
// exclusively with mode (less the umask). With ExistingFile::Keep the rename
// never replaces a file at path (EEXIST). 0, or the errno value of the failing
// call; on failure the temporary file is removed and path is untouched. The
// folder is not synced: the caller decides whether the new entry must be
// durable (syncFolder).
int writeFileDurably(std::string temporary, const std::filesystem::path& path, std::string_view data, mode_t mode,
                     ExistingFile existing = ExistingFile::Replace);

}  // namespace platform
