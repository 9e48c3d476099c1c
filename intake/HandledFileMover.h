#pragma once

#include "platform/FileMove.h"

#include <filesystem>
#include <string>
#include <unordered_map>

// Moves a handled input file into the sub-folder "done" or "error" of the
// folder it came from, under its name with "_" and the local time
// (getFileNameTimestamp) inserted before its last ".", and remembers the
// files it could not move, so that their handler does not map them twice.
//
// - The destination is always <folder of the file>/<status>/<stamped name>:
//   the name is the file's last path component as the folder lists it, never
//   split at "\" or otherwise normalised; a path whose last component is
//   empty, "." or ".." is refused.
// - The status folder is created when it is missing.
// - A move never replaces a file: when the stamped name exists, "_1", "_2",
//   ... are added to the time stamp until a free name is found.
//
// Threads: one thread at a time (the watcher thread of the handler that owns
// it).
class HandledFileMover {
public:
    struct Outcome {
        // The system's text when the status folder was missing and could not
        // be created; the move was tried all the same.
        std::string folderError;
        bool moved = false;
        // Where the file went, or the last destination tried.
        std::filesystem::path destination;
        // Why it was not moved (the system's text).
        std::string error;
    };

    // name with "_" + timestamp inserted before its last "." (appended when it
    // has none): ("order.csv", "20240502_140307250") gives
    // "order_20240502_140307250.csv", "a.b.csv" gives "a.b_<timestamp>.csv",
    // "order" gives "order_<timestamp>". Pure.
    static std::string stampedName(const std::string& name, const std::string& timestamp);

    // Moves file into its folder's status sub-folder (status "done" or
    // "error"). A file that could not be moved is remembered (see
    // isLeftBehind).
    Outcome move(const std::filesystem::path& file, const std::string& status);

    // Remembers file as left behind in its present state.
    void remember(const std::filesystem::path& file);

    // True when file was left behind by a failed move (or remember) and its
    // size and modification time are still those it had then. A file that has
    // changed since, or gone, is forgotten.
    bool isLeftBehind(const std::filesystem::path& file);

private:
    // Path texts of the files left behind, with their state at that time.
    std::unordered_map<std::string, platform::FileState> leftBehind_;
};
