#pragma once

#include <string>

namespace testing_support {

// While an object of this class lives, the system refuses to examine one
// entry name with an error, as a network file system whose server fails
// answers EIO: stat, lstat, fstatat (and their 64 variants) and statx of
// that name, relative to a folder or as a path, fail with error. The name is
// compared as it is spelled in the call. The test executable's own calls
// stand in for the C library's (StatStandIns.cpp, which an executable using
// this class lists among its sources); every other call is passed on. One at
// a time.
class ScopedStatRefusal {
public:
    ScopedStatRefusal(const std::string& name, int error);
    ~ScopedStatRefusal();
    ScopedStatRefusal(const ScopedStatRefusal&) = delete;
    ScopedStatRefusal& operator=(const ScopedStatRefusal&) = delete;

    // How many calls were refused so far.
    int refusals() const;
};

}  // namespace testing_support
