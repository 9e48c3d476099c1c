#pragma once

#include <filesystem>

namespace testing_support {

// While an object of this class lives, the system numbers the entries below
// one folder as sshfs, mergerfs and other FUSE file systems without use_ino
// do: by name. Each name of a file shows a number of its own (two hard links
// to one file show two), a name keeps its number when another file is put
// under it, and a file shows a link count of 1 however many names it has.
// The test executable's own stat, lstat, fstat, fstatat (and their 64
// variants) and statx stand in for the C library's (StatStandIns.cpp, which
// an executable using this class lists among its sources); names elsewhere
// are passed on as they are. One at a time.
class ScopedNamedInodes {
public:
    explicit ScopedNamedInodes(const std::filesystem::path& below);
    ~ScopedNamedInodes();
    ScopedNamedInodes(const ScopedNamedInodes&) = delete;
    ScopedNamedInodes& operator=(const ScopedNamedInodes&) = delete;

    // How many answers were renumbered so far.
    int renumbered() const;
};

}  // namespace testing_support
