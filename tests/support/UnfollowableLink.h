#pragma once

#include <filesystem>

namespace testing_support {

// While an object of this class lives, the system refuses to follow one
// symbolic link with an error, as sshfs refuses a link to an absolute path
// (EPERM): stat, and fstatat and statx without AT_SYMLINK_NOFOLLOW, of the
// link, and every call of the stat family for a path through it, fail with
// error; lstat of the link itself still shows the link. Paths are compared
// as they are spelled, made absolute and lexically normal; the link is given
// the same way. Only the stat family refuses: a test that uses this class
// does nothing else through the link. The test executable's own stat, lstat,
// fstatat (and their 64 variants) and statx stand in for the C library's
// (StatStandIns.cpp, which an executable using this class lists among its
// sources); every other call is passed on. One at a time.
class ScopedUnfollowableLink {
public:
    ScopedUnfollowableLink(const std::filesystem::path& link, int error);
    ~ScopedUnfollowableLink();
    ScopedUnfollowableLink(const ScopedUnfollowableLink&) = delete;
    ScopedUnfollowableLink& operator=(const ScopedUnfollowableLink&) = delete;

    // How many calls were refused so far.
    int refusals() const;
};

}  // namespace testing_support
