#pragma once

#include "platform/Clock.h"

#include <filesystem>

// File times, as a directory listing on Windows reports a file's creation time.
namespace platform {

// Sets time to the file's birth time, or to its last modification time where
// the file system records no birth time, and returns true. Returns false and
// sets the last error (errno) when the file cannot be examined, for example
// because it is gone. Follows symbolic links. Any thread.
bool getFileCreationTime(const std::filesystem::path& file, TimePoint& time);

}  // namespace platform
