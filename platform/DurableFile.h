#pragma once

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

}  // namespace platform
