#pragma once

#include <filesystem>

namespace file_intake_test {

// While an object of this class lives, the system will not watch one folder,
// as when its limit of inotify watches is reached: inotify_add_watch of that
// path fails with ENOSPC. The test executable's own inotify_add_watch stands
// in for the C library's (WatchLimit.cpp), so Qt's file-system watcher and
// the program's code meet the refusal as they would meet the system's; every
// other call is passed on. One at a time.
class ScopedWatchLimit {
public:
    explicit ScopedWatchLimit(const std::filesystem::path& folder);
    ~ScopedWatchLimit();
    ScopedWatchLimit(const ScopedWatchLimit&) = delete;
    ScopedWatchLimit& operator=(const ScopedWatchLimit&) = delete;

    // From now on the folder is watched when asked.
    void lift();

    // How many requests to watch the folder were refused so far.
    int refusals() const;
};

}  // namespace file_intake_test
