#include "platform/ProcessFileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

namespace {

struct flock wholeFile(short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// What file systems without record locks answer (NFS without its lock
// service, some FUSE and network file systems).
bool meansUnsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// A holder that ends between the refused take and the question who holds
// the lock leaves it free: the take is tried again, a few times at most.
constexpr int Attempts = 16;

}  // namespace

ProcessFileLock ProcessFileLock::take(const std::filesystem::path& file) {
    ProcessFileLock result;
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
    if (descriptor < 0) {
        result.error_ = errno;
        return result;
    }
    result.descriptor_ = descriptor;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(descriptor, F_SETLK, &lock) == 0) {
            result.state_ = State::Held;
            return result;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EACCES && error != EAGAIN) {
            result.state_ = meansUnsupported(error) ? State::Unsupported : State::Failed;
            result.error_ = error;
            result.release();
            return result;
        }
        struct flock holder = wholeFile(F_WRLCK);
        if (::fcntl(descriptor, F_GETLK, &holder) != 0) {
            result.state_ = State::TakenByOther;
            result.release();
            return result;
        }
        if (holder.l_type == F_UNLCK) continue;
        result.state_ = State::TakenByOther;
        result.holder_ = holder.l_pid > 0 ? holder.l_pid : 0;
        result.release();
        return result;
    }
    // Taken and given up again on every attempt: someone holds it all the
    // same, if only now and then.
    result.state_ = State::TakenByOther;
    result.release();
    return result;
}

ProcessFileLock::~ProcessFileLock() {
    release();
}

ProcessFileLock::ProcessFileLock(ProcessFileLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      state_(std::exchange(other.state_, State::Failed)),
      holder_(other.holder_),
      error_(other.error_) {}

ProcessFileLock& ProcessFileLock::operator=(ProcessFileLock&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
        state_ = std::exchange(other.state_, State::Failed);
        holder_ = other.holder_;
        error_ = other.error_;
    }
    return *this;
}

void ProcessFileLock::release() {
    // Closing the process's only descriptor of the file releases its lock.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace platform
