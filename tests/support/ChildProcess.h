#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// A program started in the background with its standard output and standard
// error on one pipe, to be read line by line while it runs and signalled.
// The child gets the default signal dispositions and an empty signal mask,
// whatever the test process has blocked. The destructor kills a child still
// running and reaps it.
class ChildProcess {
public:
    // Starts path with arguments (argv[0] is path). environment changes the
    // test's environment: a value sets a variable, nullptr removes it.
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                 const std::map<std::string, const char*>& environment = {}) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string item = *entry;
            if (environment.count(item.substr(0, item.find('='))) == 0) env.push_back(item);
        }
        for (const auto& [name, value] : environment) {
            if (value != nullptr) env.push_back(name + "=" + value);
        }
        std::vector<std::string> args{path};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot run " + path);
        }
        output_ = fds[0];
    }

    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (output_ >= 0) ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of output without its line end; throws when the output
    // ends or no line comes within the bound (a hung child, not a timing).
    std::string readLine(std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!readMore(deadline)) throw std::runtime_error("no line from the child; got: " + buffer_);
        }
    }

    // Reads lines until one equals text; returns the lines before it.
    std::vector<std::string> readUntil(const std::string& text) {
        std::vector<std::string> lines;
        for (std::string line = readLine(); line != text; line = readLine()) lines.push_back(line);
        return lines;
    }

    void signal(int number) { ::kill(pid_, number); }

    // Whether the child has ended, without waiting for it; wait() then gives
    // its status at once.
    bool exited() {
        if (exited_) return true;
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (ended != pid_) return false;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // Waits for the child and returns its exit status (128 + n when ended by
    // signal n).
    int wait() {
        if (exited_) return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    // The rest of the output once the child has ended.
    std::string rest() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readMore(deadline)) {
        }
        std::string all = std::move(buffer_);
        buffer_.clear();
        return all;
    }

private:
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{output_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string buffer_;
};

}  // namespace testing_support
