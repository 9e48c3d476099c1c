#include "platform/ShellCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The slice in which the exit is polled when the system gives no process
// descriptor to wait on.
constexpr int pollSliceMs = 10;

// A descriptor that polls readable when the process has ended, or -1 where
// the system has none (then the end is polled in slices).
int openProcessDescriptor(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The child's end of what runShellCommand sets up, released on every path.
class SpawnSetup {
public:
    explicit SpawnSetup(int errorPipe) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions_, errorPipe, STDERR_FILENO);
        // Sockets, the database and every other descriptor stay with us.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s = 1; s < SIGRTMIN; ++s) {
            if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
        }
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The running child: its standard error and its end.
class Child {
public:
    Child(pid_t pid, int errorPipe) : pid_(pid), errorPipe_(errorPipe), exitWatch_(openProcessDescriptor(pid)) {
        ::fcntl(errorPipe, F_SETFL, ::fcntl(errorPipe, F_GETFL) | O_NONBLOCK);
    }

    // Waits until the child has ended or the deadline has passed, collecting
    // its standard error meanwhile. The ended child stays a zombie (its pid,
    // and so its process group id, cannot be taken by another process) until
    // reap.
    bool waitForEnd(Clock::time_point deadline) {
        for (;;) {
            if (hasEnded()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fds[2];
            nfds_t count = 0;
            if (errorPipe_.get() >= 0) fds[count++] = {errorPipe_.get(), POLLIN, 0};
            if (exitWatch_.get() >= 0) fds[count++] = {exitWatch_.get(), POLLIN, 0};
            const int sliceMs = static_cast<int>(exitWatch_.get() >= 0 ? std::min<long long>(left, 60000)
                                                                       : std::min<long long>(left, pollSliceMs));
            if (::poll(fds, count, sliceMs) < 0 && errno != EINTR) return hasEnded();
            drainErrorOutput();
        }
    }

    // Sends signal to every process of the child's group.
    void signalGroup(int signal) const { ::kill(-pid_, signal); }

    // Reaps the ended (or killed) child and reads what it left in the pipe.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        drainErrorOutput();
        return status;
    }

    std::string takeErrorOutput() { return std::move(errorOutput_); }

private:
    bool hasEnded() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // Reads what is in the pipe now; a background process of the command may
    // hold its end open after the command has ended, so nothing waits for the
    // end of the pipe.
    void drainErrorOutput() {
        char buffer[4096];
        while (errorPipe_.get() >= 0) {
            const ssize_t n = ::read(errorPipe_.get(), buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room = maxErrorOutput - std::min(maxErrorOutput, errorOutput_.size());
                errorOutput_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            } else if (n == 0) {
                errorPipe_.reset();
            } else if (errno != EINTR) {
                if (errno != EAGAIN) errorPipe_.reset();
                return;
            }
        }
    }

    const pid_t pid_;
    Descriptor errorPipe_;
    Descriptor exitWatch_;  // -1 when the system has no process descriptors
    std::string errorOutput_;
};

Clock::time_point deadlineAfter(std::uint32_t ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

ShellResult runShellCommand(const std::string& shell, const std::string& script,
                            const std::vector<std::string>& arguments, std::uint32_t timeoutMs,
                            std::uint32_t killGraceMs) {
    ShellResult result;
    std::vector<std::string> args{"sh", "-c", script, "sh"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.startError = errno;
        return result;
    }
    Descriptor readEnd(fds[0]);
    pid_t pid = 0;
    int spawned = 0;
    {
        Descriptor writeEnd(fds[1]);
        const SpawnSetup setup(writeEnd.get());
        spawned = ::posix_spawn(&pid, shell.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    }
    if (spawned != 0) {
        result.startError = spawned;
        return result;
    }

    Child child(pid, readEnd.release());
    const bool ended = child.waitForEnd(deadlineAfter(timeoutMs));
    if (!ended) {
        child.signalGroup(SIGTERM);
        child.waitForEnd(deadlineAfter(killGraceMs));
        // Whatever of the group outlived the request to end, the shell
        // included, is ended now; the shell's zombie keeps the group's id.
        child.signalGroup(SIGKILL);
    }
    const int status = child.reap();
    result.errorOutput = child.takeErrorOutput();
    if (!ended) {
        result.outcome = ShellResult::Outcome::TimedOut;
    } else if (WIFEXITED(status)) {
        result.outcome = ShellResult::Outcome::Exited;
        result.exitCode = WEXITSTATUS(status);
    } else {
        result.outcome = ShellResult::Outcome::Signalled;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

}  // namespace platform
