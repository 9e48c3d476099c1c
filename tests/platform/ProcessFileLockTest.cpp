#include "platform/ProcessFileLock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using platform::ProcessFileLock;
using State = ProcessFileLock::State;

// The locks of one process never exclude each other: the other side of each
// test is a child process. It does nothing but system calls between fork and
// its end.
class Child {
public:
    // Starts a child that takes the lock of file, reports what it got and
    // then, while it holds the lock, waits until it is killed.
    explicit Child(const fs::path& file) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const ProcessFileLock lock = ProcessFileLock::take(file);
            const Report report{lock.state(), lock.holder(), lock.error()};
            (void)!::write(fds[1], &report, sizeof report);
            if (lock.held()) ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        ssize_t got = 0;
        while ((got = ::read(fds[0], &report_, sizeof report_)) < 0 && errno == EINTR) {
        }
        ::close(fds[0]);
        if (got != static_cast<ssize_t>(sizeof report_)) throw std::runtime_error("the child did not report");
    }

    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Kills the child (as kill -9 would a server) and waits until it is gone.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }
    State state() const { return report_.state; }
    pid_t holder() const { return report_.holder; }

private:
    struct Report {
        State state = State::Failed;
        pid_t holder = 0;
        int error = 0;
    };
    pid_t pid_ = -1;
    Report report_;
};

// A lock another process holds refuses the take and names that process; the
// file is not changed. Killed, it leaves the lock free at once.
TEST(ProcessFileLock, AHeldLockNamesItsHolderAndAKilledHolderLeavesItFree) {
    testing_support::TempDir dir;
    const fs::path file = dir / "workspace.lock";
    Child holder(file);
    ASSERT_EQ(holder.state(), State::Held);

    const ProcessFileLock refused = ProcessFileLock::take(file);
    EXPECT_EQ(refused.state(), State::TakenByOther);
    EXPECT_FALSE(refused.held());
    EXPECT_EQ(refused.holder(), holder.pid());
    EXPECT_EQ(fs::file_size(file), 0u);

    holder.kill();
    const ProcessFileLock taken = ProcessFileLock::take(file);
    EXPECT_EQ(taken.state(), State::Held);
    EXPECT_TRUE(fs::exists(file));
}

// Held from the take until the object goes, moves included.
TEST(ProcessFileLock, TheLockIsHeldUntilItsObjectGoes) {
    testing_support::TempDir dir;
    const fs::path file = dir / "workspace.lock";
    {
        ProcessFileLock lock = ProcessFileLock::take(file);
        ASSERT_TRUE(lock.held());
        const ProcessFileLock moved = std::move(lock);
        ASSERT_TRUE(moved.held());
        Child other(file);
        EXPECT_EQ(other.state(), State::TakenByOther);
        EXPECT_EQ(other.holder(), ::getpid());
    }
    Child after(file);
    EXPECT_EQ(after.state(), State::Held);
}

// A lock file that cannot be opened as one fails with the system's reason,
// and nothing is made or followed.
TEST(ProcessFileLock, ALockFileThatCannotBeOpenedFails) {
    struct Case {
        const char* name;
        const char* file;  // below the test's folder
        std::function<void(const fs::path&)> arrange;
        int error;
    };
    const Case cases[] = {
        {"folder missing", "gone/workspace.lock", [](const fs::path&) {}, ENOENT},
        {"a folder in its place", "workspace.lock", [](const fs::path& file) { fs::create_directories(file); }, EISDIR},
        {"a link in its place", "workspace.lock",
         [](const fs::path& file) { fs::create_symlink(file.parent_path() / "elsewhere", file); }, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path file = dir / c.file;
        c.arrange(file);
        const ProcessFileLock lock = ProcessFileLock::take(file);
        EXPECT_EQ(lock.state(), State::Failed);
        EXPECT_EQ(lock.error(), c.error);
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
}

}  // namespace
