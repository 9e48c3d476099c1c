#pragma once

namespace testing_support {

// While an object of this class lives, the system answers as a file system
// that refuses a rename that keeps what exists: renameat2 with
// RENAME_NOREPLACE fails with EINVAL, as on NFS, 9p, FUSE file systems
// without rename2 (bindfs, sshfs) and ZFS before 2.2. With hard links refused
// as well, linkat fails with EPERM, as on a file system without hard links.
// The test executable's own renameat2 and linkat stand in for the C
// library's (NoReplaceRefusal.cpp, which an executable using this class lists
// among its sources); every other call is passed on. One at a time.
class ScopedNoReplaceRefusal {
public:
    enum class HardLinks { Taken, Refused };

    explicit ScopedNoReplaceRefusal(HardLinks links = HardLinks::Taken);
    ~ScopedNoReplaceRefusal();
    ScopedNoReplaceRefusal(const ScopedNoReplaceRefusal&) = delete;
    ScopedNoReplaceRefusal& operator=(const ScopedNoReplaceRefusal&) = delete;

    // How many renames were refused so far.
    int refusals() const;
};

}  // namespace testing_support
