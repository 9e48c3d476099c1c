#pragma once

#include <string>

namespace testing_support {

// While an object of this class lives, the system refuses statx of one entry
// name with an error, as some container profiles refuse the call: statx of
// that name relative to a folder fails with error (EPERM there). The test
// executable's own statx stands in for the C library's (StatStandIns.cpp,
// which an executable using this class lists among its sources); every other
// call is passed on. One at a time.
class ScopedStatxRefusal {
public:
    ScopedStatxRefusal(const std::string& name, int error);
    ~ScopedStatxRefusal();
    ScopedStatxRefusal(const ScopedStatxRefusal&) = delete;
    ScopedStatxRefusal& operator=(const ScopedStatxRefusal&) = delete;

    // How many calls were refused so far.
    int refusals() const;
};

}  // namespace testing_support
