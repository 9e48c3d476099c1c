#pragma once

#include <sys/types.h>

#include <filesystem>

namespace platform {

// An exclusive advisory lock on a file (a POSIX record lock over the whole
// file), held by this process from a successful take until the object is
// destroyed. The kernel releases it when the process ends, however it ends,
// so a lock left by a killed process never stands in anyone's way. The lock
// belongs to the process, not to a descriptor: it is not inherited by child
// processes, and another process can learn who holds it. Within one process
// two takes of one file do not exclude each other: it keeps processes apart,
// not threads.
class ProcessFileLock {
public:
    enum class State {
        Held,          // this process holds the lock
        TakenByOther,  // another process holds it: holder()
        Unsupported,   // the file system keeps no locks: error()
        Failed,        // the file cannot be opened or locked: error()
    };

    ProcessFileLock() = default;
    ~ProcessFileLock();
    ProcessFileLock(ProcessFileLock&& other) noexcept;
    ProcessFileLock& operator=(ProcessFileLock&& other) noexcept;
    ProcessFileLock(const ProcessFileLock&) = delete;
    ProcessFileLock& operator=(const ProcessFileLock&) = delete;

    // Opens file (created 0640 less the umask when missing; a link is not
    // followed) and takes the lock without waiting. The file is never
    // written or removed, so every process locks the same file.
    static ProcessFileLock take(const std::filesystem::path& file);

    State state() const { return state_; }
    bool held() const { return state_ == State::Held; }
    // TakenByOther: the process that holds the lock, 0 when the file system
    // does not tell (a holder on another machine).
    pid_t holder() const { return holder_; }
    // Unsupported, Failed: the errno value of the step that failed.
    int error() const { return error_; }

private:
    void release();

    int descriptor_ = -1;
    State state_ = State::Failed;
    pid_t holder_ = 0;
    int error_ = 0;
};

}  // namespace platform
