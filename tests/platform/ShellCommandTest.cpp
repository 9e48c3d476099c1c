#include "platform/ShellCommand.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using platform::runShellCommand;
using platform::ShellResult;
using Outcome = platform::ShellResult::Outcome;

constexpr std::uint32_t patienceMs = 60000;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The processes of a group that are still alive (zombies are dead).
int liveProcessesOfGroup(pid_t group) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z' && state != 'X') {
            ++count;
        }
    }
    return count;
}

TEST(CommandInterpreter, ExitStatusAndStandardError) {
    const ShellResult result = runShellCommand("/bin/sh", "echo out; echo 'went wrong' >&2; exit 3", {}, patienceMs);
    EXPECT_EQ(result.outcome, Outcome::Exited);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.errorOutput, "went wrong\n");
}

// The arguments are positional parameters: quotes, $(...) and ; stay text.
TEST(CommandInterpreter, ArgumentsAreNeverShellText) {
    testing_support::TempDir dir;
    const std::string hostile = (dir.path() / ";$(touch x)'\"` x").string();
    const ShellResult result =
        runShellCommand("/bin/sh", R"(cd "$2" && printf '%s' "$1" >&2)", {hostile, dir.path().string()}, patienceMs);
    EXPECT_EQ(result.outcome, Outcome::Exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errorOutput, hostile);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(CommandInterpreter, AShellThatCannotStart) {
    const ShellResult result = runShellCommand("/nonexistent/sh", "true", {}, patienceMs);
    EXPECT_EQ(result.outcome, Outcome::StartFailed);
    EXPECT_EQ(result.startError, ENOENT);
}

TEST(CommandInterpreter, ACrashIsNoExit) {
    const ShellResult result = runShellCommand("/bin/sh", "echo dying >&2; kill -SEGV $$", {}, patienceMs);
    EXPECT_EQ(result.outcome, Outcome::Signalled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(result.errorOutput, "dying\n");
}

// The service blocks its control signals on every thread; the command must
// not inherit that, nor any descriptor of the process. (glibc ignores its two
// internal signals, 32 and 33, in every child.) The shell reads its own status
// with builtins: while a shell starts a program it blocks every signal until
// the program has been executed, so a program that read the shell's status
// could see that moment instead.
TEST(CommandInterpreter, TheChildHasNoBlockedSignalAndNoInheritedDescriptor) {
    testing_support::TempDir dir;
    const std::filesystem::path leakedFile = dir.path() / "leaked";
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const int leaked = ::open(leakedFile.c_str(), O_WRONLY | O_CREAT, 0600);  // without close-on-exec
    const ShellResult result = runShellCommand(
        "/bin/sh",
        R"(while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\n' "$line" >&2;; esac; done <)"
        R"(/proc/$$/status; ls -l /proc/$$/fd | grep -c "$1" >&2)",
        {leakedFile.string()}, patienceMs);
    ::close(leaked);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(result.outcome, Outcome::Exited);
    EXPECT_EQ(result.errorOutput, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n0\n");
}

// A command past its time: its whole group (here a background sleeper that
// ignores SIGTERM, too) is ended, and the call returns.
TEST(CommandInterpreter, ATimeOutEndsTheWholeGroup) {
    testing_support::TempDir dir;
    const std::filesystem::path pidFile = dir.path() / "pid";
    const ShellResult result =
        runShellCommand("/bin/sh", R"(echo $$ > "$1"; (trap '' TERM; sleep 600) & echo started >&2; sleep 600)",
                        {pidFile.string()}, 300, 200);
    EXPECT_EQ(result.outcome, Outcome::TimedOut);
    EXPECT_EQ(result.errorOutput, "started\n");
    const pid_t group = std::stoi(readFile(pidFile));
    // SIGKILL has been sent to every member; they die as the kernel gets to them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    while (liveProcessesOfGroup(group) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(liveProcessesOfGroup(group), 0);
}

// Standard error beyond the kept size is read and dropped: the command is
// never blocked by a full pipe.
TEST(CommandInterpreter, LongErrorOutputIsCutNotBlocking) {
    const ShellResult result = runShellCommand("/bin/sh", "head -c 1000000 /dev/zero | tr '\\0' x >&2", {}, patienceMs);
    EXPECT_EQ(result.outcome, Outcome::Exited);
    EXPECT_EQ(result.errorOutput, std::string(platform::maxErrorOutput, 'x'));
}

}  // namespace
