#pragma once

#include <cerrno>
#include <functional>

namespace testing_support {

// While an object of this class lives, the system answers as a file system
// that refuses a rename that keeps what exists: renameat2 with
// RENAME_NOREPLACE fails with EINVAL, as on NFS, 9p, FUSE file systems
// without rename2 (bindfs, sshfs, mergerfs) and ZFS before 2.2, or with
// ENOSYS, as where the call is missing. The options add what such file
// systems, or their users, do besides. The test executable's own renameat2,
// renameat and linkat stand in for the C library's (NoReplaceRefusal.cpp,
// which an executable using this class lists among its sources); every other
// call is passed on. One at a time.
class ScopedNoReplaceRefusal {
public:
    enum class HardLinks { Taken, Refused };

    struct Options {
        // What renameat2 with RENAME_NOREPLACE answers: EINVAL or ENOSYS;
        // 0 where the flag is taken and only the options below apply.
        int refusal = EINVAL;
        // Refused: linkat fails with EPERM, as on a file system without hard
        // links or for an account that may not link another's file.
        HardLinks links = HardLinks::Taken;
        // Not 0: every renameat and renameat2 fails with it, as where the
        // folder may not be written.
        int renameError = 0;
        // Called with the folder and name of every entry a rename or a link
        // has just put in place, as a partner that takes each file the moment
        // it appears: it may remove it.
        std::function<void(int folder, const char* name)> appeared;
        // Each renameat waits, for a moment at most, until a second one to
        // the same name comes, so that two threads that check a name and
        // rename to it meet between their check and their rename unless
        // something keeps them apart.
        bool pairRenames = false;
    };

    explicit ScopedNoReplaceRefusal(HardLinks links = HardLinks::Taken);
    explicit ScopedNoReplaceRefusal(Options options);
    ~ScopedNoReplaceRefusal();
    ScopedNoReplaceRefusal(const ScopedNoReplaceRefusal&) = delete;
    ScopedNoReplaceRefusal& operator=(const ScopedNoReplaceRefusal&) = delete;

    // How many renames were refused so far.
    int refusals() const;
};

}  // namespace testing_support
