#pragma once

#include "platform/Clock.h"

#include <filesystem>
#include <optional>
#include <string>

// File times, as a directory listing on Windows reports a file's creation time.
namespace platform {

// What the file system records of a file's times.
struct FileTimes {
    std::optional<TimePoint> birth;  // absent where the file system records none
    TimePoint modification;
    TimePoint change;
};

// The time that stands for a file's creation: its birth time where the file
// system records one; else the later of its modification and change times.
// A file copied in with its old modification time kept, or touched back into
// the past, gets a new change time: it is never taken for older than it is.
// Pure: any thread.
TimePoint creationTime(const FileTimes& times);

// Sets time to the file's creation time (see creationTime) and returns true.
// Returns false and sets the last error (errno) when the file cannot be
// examined, for example because it is gone. Follows symbolic links. Any thread.
bool getFileCreationTime(const std::filesystem::path& file, TimePoint& time);

// The same for the entry name of the open folder folderFd (a descriptor
// opened on a folder), without following a symbolic link: a link's own time,
// never its target's. Any thread.
bool getEntryCreationTime(int folderFd, const std::string& name, TimePoint& time);

}  // namespace platform
