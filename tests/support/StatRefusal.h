#pragma once

#include <string>

namespace testing_support {

// While an object of this class lives, the system refuses to examine one
// entry name with an error: statx alone, as some container profiles refuse
// the call (EPERM there), or the whole stat family, as a network file system
// whose server fails answers EIO (stat, lstat, fstatat, their 64 variants
// and statx). The name is compared as it is spelled in the call, relative to
// a folder or as a path. The test executable's own calls stand in for the C
// library's (StatStandIns.cpp, which an executable using this class lists
// among its sources); every other call is passed on. One at a time.
class ScopedStatRefusal {
public:
    enum class Calls { Statx, Every };

    ScopedStatRefusal(const std::string& name, int error, Calls calls);
    ~ScopedStatRefusal();
    ScopedStatRefusal(const ScopedStatRefusal&) = delete;
    ScopedStatRefusal& operator=(const ScopedStatRefusal&) = delete;

    // How many calls were refused so far.
    int refusals() const;
};

}  // namespace testing_support
