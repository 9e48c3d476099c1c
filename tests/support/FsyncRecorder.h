#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// While an object of this class lives, every fsync of a file or folder below
// a given folder is recorded with what could only be seen at that moment:
// the name the synced file had then, and for a folder the names it held. So
// a test tells a file synced before its rename (its temporary name) from one
// synced after, and a folder synced before the new entry was in it from one
// synced after. The test executable's own fsync stands in for the C
// library's (FsyncRecorder.cpp, which an executable using this class lists
// among its sources) and passes every call on. One at a time.
class ScopedFsyncRecorder {
public:
    struct Sync {
        std::filesystem::path path;      // the file or folder synced, by its name then
        bool folder = false;             // a folder
        std::vector<std::string> names;  // a folder's entries then, sorted
        // The entries of the watched folder then, sorted (see the constructor).
        std::vector<std::string> watchedNames;
    };

    // Records the fsyncs of everything below under; each also records the
    // entries that watched (when not empty) holds at that moment.
    explicit ScopedFsyncRecorder(std::filesystem::path under, std::filesystem::path watched = {});
    ~ScopedFsyncRecorder();
    ScopedFsyncRecorder(const ScopedFsyncRecorder&) = delete;
    ScopedFsyncRecorder& operator=(const ScopedFsyncRecorder&) = delete;

    std::vector<Sync> syncs() const;
};

}  // namespace testing_support
