#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The command interpreter: a configured command line run through /bin/sh, as
// Windows runs one through cmd.exe.
namespace platform {

// How a shell command ended.
struct ShellResult {
    enum class Outcome {
        Exited,       // exitCode holds the exit status
        Signalled,    // ended by signal (a crash, or killed from outside)
        TimedOut,     // still running at the time-out: its process group was ended
        StartFailed,  // could not be started: startError holds the errno value
    };
    Outcome outcome = Outcome::StartFailed;
    int exitCode = 0;
    int signal = 0;
    int startError = 0;
    // What the command wrote to standard error, at most maxErrorOutput bytes.
    std::string errorOutput;
};

// The first bytes of standard error that a ShellResult keeps; the rest is read
// and dropped, so a chatty command never blocks on a full pipe.
inline constexpr std::size_t maxErrorOutput = 64 * 1024;

// Runs `<shell> -c <script> sh <arguments...>`: the arguments are the
// script's positional parameters ("$1", ...), never parsed as shell text.
//
// The child gets standard input and output on /dev/null, standard error on a
// pipe that is collected, no other descriptor of this process, no blocked
// signal and every signal at its default action (the service blocks its
// control signals on every thread, and a child would inherit that mask). It
// runs in a process group of its own: when it is still running after timeoutMs
// the whole group gets SIGTERM, and SIGKILL after killGraceMs more. Processes
// the command left running in the background after it exited are not touched.
//
// Blocks the calling thread until the command has ended (or was ended); any
// thread.
ShellResult runShellCommand(const std::string& shell, const std::string& script,
                            const std::vector<std::string>& arguments, std::uint32_t timeoutMs,
                            std::uint32_t killGraceMs = 1000);

}  // namespace platform
