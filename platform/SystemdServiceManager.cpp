/*
 * Implements the ServiceManager interface over systemd: each service is a unit file in one folder,
 * and systemctl runs as a child process for everything the running manager must do. Every name is
 * checked before a path is built from it, so file operations stay inside the unit folder. Units
 * are written through writeFileDurably and appear whole. Each systemctl exit status is mapped to a
 * Windows error code, and the output of `show` is parsed line by line. An flock on a file in the
 * unit folder serves as the install lock, and the destructor releases it.
 */
#include "platform/SystemdServiceManager.h"

#include "platform/DurableFile.h"
#include "platform/LastError.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t MaxUnitNameLength = 255;

// A unit name systemd accepts, and nothing that could leave the unit folder.
bool isValidServiceName(const std::string& name) {
    // The 8 is the length of the ".service" suffix that unitName appends, so the file name stays
    // within 255 bytes. A 247-byte name gives a 255-byte file name and passes; a 248-byte name is
    // refused.
    if (name.empty() || name.size() + 8 > MaxUnitNameLength) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    // Only letters, digits and ': _ . -' pass, so no '/' can occur. The names '.' and '..' are
    // refused by name.
    return name != "." && name != "..";
}

std::filesystem::path unitFolder() {
    const char* folder = std::getenv("CORVANE_SYSTEMD_UNIT_DIR");
    // An empty variable counts as unset and falls back to the standard system unit folder.
    return folder != nullptr && *folder != '\0' ? folder : "/etc/systemd/system";
}

std::string unitName(const std::string& serviceName) {
    return serviceName + ".service";
}

// systemctl's arguments: the options, then "--" and the unit, so that a
// unit named "-x.service" is never read as an option.
std::vector<std::string> unitCommand(std::vector<std::string> command, const std::string& serviceName) {
    command.push_back("--");
    command.push_back(unitName(serviceName));
    return command;
}

std::filesystem::path unitFile(const std::string& serviceName) {
    return unitFolder() / unitName(serviceName);
}

// A test's systemctl stands in for the running manager.
const char* systemctlOverride() {
    const char* program = std::getenv("CORVANE_SYSTEMCTL");
    // Returns null for an unset or empty variable, so callers need only one comparison. In that
    // case runSystemctl looks up plain systemctl on PATH.
    return program != nullptr && *program != '\0' ? program : nullptr;
}

bool systemdRuns() {
    // When an override is set, systemd is assumed to be running. Otherwise the directory
    // /run/systemd/system is the marker systemd creates when it booted the system.
    if (systemctlOverride() != nullptr) return true;
    struct stat info {};
    return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// systemctl's exit statuses (the LSB ones) as Windows codes.
int fromSystemctlStatus(int status) {
    // Only 0, 4 and 5 have their own mapping; any other status, such as 1, becomes
    // ErrorInternalError.
    switch (status) {
        case 0:
            return 0;
        case 4:  // insufficient privileges
            return win32::ErrorAccessDenied;
        case 5:  // no such unit
            return win32::ErrorServiceDoesNotExist;
        default:
            return win32::ErrorInternalError;
    }
}

// Runs systemctl with the arguments, without a shell, with standard input
// from /dev/null and its output collected (when wanted) or discarded.
// Returns the Windows code of its exit status.
int runSystemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    const char* program = systemctlOverride();
    // posix_spawnp searches PATH for argv[0] when it contains no slash.
    std::vector<std::string> args{program != nullptr ? program : "systemctl"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the write end duplicated onto its
    // stdout (dup2 clears the flag on the copy). Because of that, the read loop sees end of file
    // once the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) return win32FromErrno(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked, whatever mask the calling thread has.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed at this point; while any copy of it stayed open,
    // read would never return 0.
    if (spawned != 0) {
        ::close(fds[0]);
        return win32FromErrno(spawned);
    }
    std::string collected;
    char buffer[4096];
    for (;;) {
        // Reads to end of file even when the output is not wanted, so the child never blocks on a
        // full pipe. EINTR retries; any other error stops reading.
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            collected.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    // Retried on EINTR so the child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = std::move(collected);
    // A child killed by a signal has no exit status and counts as an internal error.
    return WIFEXITED(status) ? fromSystemctlStatus(WEXITSTATUS(status)) : win32::ErrorInternalError;
}

// Writes the unit beside its final name and moves it there, so no reader
// ever sees half a unit. Unless replace is set, it is never moved over an
// existing unit (ErrorServiceExists).
int writeUnit(const std::filesystem::path& path, const std::string& text, bool replace) {
    const int error =
        platform::writeFileDurably((path.parent_path() / ".corvane-unit-XXXXXX").string(), path, text, 0644,
                                   replace ? platform::ExistingFile::Replace : platform::ExistingFile::Keep);
    if (error == 0) return 0;
    // EEXIST from the durable writer means the unit exists and Keep was asked for; it is reported
    // as ErrorServiceExists. Other errno values go through win32FromErrno.
    return error == EEXIST ? win32::ErrorServiceExists : win32FromErrno(error);
}

// The value of "Key=" in a unit's text, or empty.
std::string unitValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only lines that begin with exactly "Key=" match, and the first match wins. For key
        // "User", the line "User=svc" gives "svc", while "UserX=1" does not match. getline leaves
        // a trailing CR in place.
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

class SystemdServiceManager final : public ServiceManager {
public:
    // Releases the install lock if this instance still holds it.
    ~SystemdServiceManager() override { unlockDatabase(); }

    int connect(std::uint32_t access) override {
        // Writing a unit and enabling it work without a running systemd (an
        // image being prepared); everything else asks the running manager.
        if ((access & ~(scm::ManagerCreateService | scm::ManagerLock)) == 0) return 0;
        return systemdRuns() ? 0 : win32::ErrorFailedServiceControllerConnect;
    }

    int lockDatabase() override {
        // A lock this instance already holds is reported with the same code as a lock held by
        // someone else.
        if (lockFd_ >= 0) return win32::ErrorServiceDatabaseLocked;
        const std::filesystem::path path = unitFolder() / ".corvane-install.lock";
        // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return win32FromErrno(errno);
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? win32::ErrorServiceDatabaseLocked : win32FromErrno(error);
        }
        // The descriptor stays open for as long as the lock is held, because an flock lock belongs
        // to the open file.
        lockFd_ = fd;
        return 0;
    }

    void unlockDatabase() override {
        if (lockFd_ < 0) return;
        ::close(lockFd_);  // releases the lock
        lockFd_ = -1;
    }

    int createService(const ServiceDefinition& definition) override {
        if (!isValidServiceName(definition.serviceName)) return win32::ErrorInvalidName;
        // Every dependency must pass the same name check; otherwise nothing is written.
        for (const auto& dependency : definition.dependencies) {
            if (!isValidServiceName(dependency)) return win32::ErrorInvalidName;
        }
        const std::filesystem::path path = unitFile(definition.serviceName);
        // Writes with replace false, so an existing unit gives ErrorServiceExists and is left
        // untouched.
        if (int result = writeUnit(path, systemdUnitText(definition), false); result != 0) return result;
        int result = 0;
        // Auto-start units are enabled through systemctl. Other units get only a daemon-reload,
        // and only when systemd runs, so an image without systemd still receives the file.
        if (definition.startType == scm::AutoStart) {
            result = runSystemctl(unitCommand({"enable"}, definition.serviceName));
        } else if (systemdRuns()) {
            result = runSystemctl({"daemon-reload"});
        }
        if (result != 0) ::unlink(path.c_str());  // a service is installed whole or not at all
        return result;
    }

    int openService(const std::string& name) override {
        if (!isValidServiceName(name)) return win32::ErrorInvalidName;
        struct stat info {};
        // lstat looks at the unit's own directory entry, so a symbolic link there counts even when
        // its target is missing.
        if (::lstat(unitFile(name).c_str(), &info) != 0) {
            return errno == ENOENT ? win32::ErrorServiceDoesNotExist : win32FromErrno(errno);
        }
        return 0;
    }

    int queryStatus(const std::string& name, ServiceStatus& status) override {
        // status is reset first, so every failure return leaves a default status with only
        // serviceType set.
        status = ServiceStatus{};
        status.serviceType = service::Win32OwnProcess;
        if (int result = openService(name); result != 0) return result;
        std::string output;
        // systemctl show prints Key=value lines, which unitValue reads below.
        if (int result =
                runSystemctl(unitCommand({"show", "--property=LoadState", "--property=ActiveState"}, name), &output);
            result != 0) {
            return result;
        }
        // The file exists but systemd reports the unit as unknown; this is reported as a service
        // that does not exist.
        if (unitValue(output, "LoadState") == "not-found") return win32::ErrorServiceDoesNotExist;
        const std::string active = unitValue(output, "ActiveState");
        // active and reloading both map to Running, and only these accept stop. An ActiveState
        // that is not listed, or missing, fails with ErrorInternalError.
        if (active == "active" || active == "reloading") {
            status.currentState = service::Running;
            status.controlsAccepted = service::AcceptStop;
        } else if (active == "activating") {
            status.currentState = service::StartPending;
        } else if (active == "deactivating") {
            status.currentState = service::StopPending;
        } else if (active == "inactive" || active == "failed") {
            status.currentState = service::Stopped;
        } else {
            return win32::ErrorInternalError;
        }
        return 0;
    }

    int startService(const std::string& name) override {
        if (int result = openService(name); result != 0) return result;
        // --no-block queues the job and returns without waiting for it, so the unit may still be
        // activating afterwards.
        return runSystemctl(unitCommand({"start", "--no-block"}, name));
    }

    int controlService(const std::string& name, std::uint32_t control) override {
        if (int result = openService(name); result != 0) return result;
        // Checked after openService, so a missing service is reported before an unsupported
        // control.
        if (control != service::ControlStop) return win32::ErrorInvalidServiceControl;
        return runSystemctl(unitCommand({"stop", "--no-block"}, name));
    }

    int deleteService(const std::string& name) override {
        if (int result = openService(name); result != 0) return result;
        // The unit is disabled before its file is removed; a failing disable leaves the file in
        // place.
        if (int result = runSystemctl(unitCommand({"disable"}, name)); result != 0) return result;
        if (::unlink(unitFile(name).c_str()) != 0) return win32FromErrno(errno);
        // As on creation, a daemon-reload runs only when systemd runs.
        return systemdRuns() ? runSystemctl({"daemon-reload"}) : 0;
    }

    int changeServiceConfig2(const std::string& name, std::uint32_t infoLevel,
                             const ServiceConfigValue& value) override {
        if (infoLevel != scm::ConfigDescription) return win32::ErrorCallNotImplemented;
        if (int result = openService(name); result != 0) return result;
        const std::filesystem::path path = unitFile(name);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        const std::string text = content.str();
        ServiceDefinition current;
        current.description = value.text;
        // The wanted value is formatted by systemdUnitText from a definition that sets only the
        // description, so it has the same form that creation writes.
        const std::string wanted = unitValue(systemdUnitText(current), "Description");
        if (unitValue(text, "Description") == wanted) return 0;  // written so at creation
        // Rewrite the one line, through a new file moved over the old one.
        const std::size_t at = text.find("\nDescription=");
        if (at == std::string::npos) return win32::ErrorInvalidData;
        const std::size_t end = text.find('\n', at + 1);
        const std::string updated = text.substr(0, at) + "\nDescription=" + wanted + text.substr(end);
        // replace is true here because the unit already exists.
        if (int result = writeUnit(path, updated, true); result != 0) return result;
        return systemdRuns() ? runSystemctl({"daemon-reload"}) : 0;
    }

    int enumerateServices(std::vector<ServiceDefinition>& services) override {
        services.clear();
        std::error_code error;
        // With the error_code overload, a missing or unreadable folder ends the loop instead of
        // throwing. Its error is returned below, and services read so far stay in the list.
        for (const auto& entry : std::filesystem::directory_iterator(unitFolder(), error)) {
            const std::string file = entry.path().filename().string();
            // Keeps only names longer than the 8-byte suffix that end in ".service". "a.service"
            // gives "a"; ".service" alone and the lock file are skipped.
            if (file.size() <= 8 || file.compare(file.size() - 8, 8, ".service") != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            ServiceDefinition definition;
            // Only the name, description, command line and account are filled in; the other fields
            // keep their defaults.
            definition.serviceName = file.substr(0, file.size() - 8);
            definition.description = unitValue(content.str(), "Description");
            definition.commandLine = unitValue(content.str(), "ExecStart");
            definition.accountName = unitValue(content.str(), "User");
            services.push_back(std::move(definition));
        }
        return error ? win32FromErrno(error.value()) : 0;
    }

private:
    // -1 when the lock is not held; closing the descriptor releases the flock.
    int lockFd_ = -1;  // the install lock while held
};

}  // namespace

// Each manager has its own lock state and holds no lock until lockDatabase succeeds.
std::unique_ptr<ServiceManager> makeSystemdServiceManager() {
    return std::make_unique<SystemdServiceManager>();
}

}  // namespace platform
