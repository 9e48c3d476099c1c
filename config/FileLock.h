#pragma once

#include <filesystem>
#include <string>

namespace Config {

// An exclusive lock shared by every process of the program that changes a
// file: flock on the lock file "<file>.lock" beside it (created 0640 when
// missing, never removed, so that every process locks the same inode). The
// constructor waits until the lock is free; the destructor releases it.
//
// flock locks belong to an open file description, so two FileLocks on one
// file exclude each other within one process too: a thread that holds one
// must not make a second.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held. When not, error() says why.
    bool locked() const { return descriptor_ >= 0; }
    // "Failed to lock '<lock file>': <reason>"; empty while locked.
    const std::string& error() const { return error_; }

private:
    int descriptor_ = -1;
    std::string error_;
};

}  // namespace Config
