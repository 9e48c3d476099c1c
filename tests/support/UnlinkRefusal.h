#pragma once

#include <string>

namespace testing_support {

// While an object of this class lives, the system refuses to remove one entry
// name with an error, as for a file marked immutable (EPERM) or one in use on
// a network share (EBUSY): unlinkat of that name relative to a folder fails
// with error. The test executable's own unlinkat stands in for the C
// library's (UnlinkRefusal.cpp, which an executable using this class lists
// among its sources); every other call is passed on. One at a time.
class ScopedUnlinkRefusal {
public:
    ScopedUnlinkRefusal(const std::string& name, int error);

    // Refuses the first name beginning with prefix that is to be removed,
    // whichever it is, and from then on that name alone: a test then shows
    // that whatever a removal meets after a refusal still goes, in any
    // order the folder lists its entries.
    struct FirstOf {
        std::string prefix;
    };
    ScopedUnlinkRefusal(FirstOf first, int error);
    ~ScopedUnlinkRefusal();
    ScopedUnlinkRefusal(const ScopedUnlinkRefusal&) = delete;
    ScopedUnlinkRefusal& operator=(const ScopedUnlinkRefusal&) = delete;

    // How many calls were refused so far.
    int refusals() const;

    // The name refused; empty while a FirstOf refusal has met none.
    std::string refusedName() const;
};

}  // namespace testing_support
