#include "config/WellKnownPaths.h"

#include "platform/LastError.h"
#include "platform/NoReplaceRename.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::mutex programDataMutex;  // guards programData
std::optional<fs::path> programData;

fs::path programDataPath() {
    std::lock_guard lock(programDataMutex);
    if (!programData) programData = stdext::getProgramDataPath();
    return *programData;
}

std::string posixErrorText(int errorNumber) {
    return platform::errorText({platform::ErrorDomain::Posix, errorNumber});
}

// A symbolic link on a path that the system cannot follow, and why.
struct UnfollowableLink {
    fs::path link;
    int error = 0;
};

// The first symbolic link on path, path itself included, that cannot be
// followed: its target is missing (ENOENT), or the file system will not read
// it (sshfs answers EPERM for a link to an absolute path). Nothing when every
// link on the way leads somewhere, or when an entry on the way cannot be
// examined itself: then the links are not what stops the path.
std::optional<UnfollowableLink> findUnfollowableLink(const fs::path& path) {
    fs::path prefix;
    for (const fs::path& component : path) {
        // A trailing separator's empty part would make the next lstat follow
        // the link it is meant to examine.
        if (component.empty()) continue;
        prefix /= component;
        struct stat st{};
        if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0) return UnfollowableLink{prefix, errno};
    }
    return std::nullopt;
}

// failed is the part of path whose examination or creation failed with
// errorNumber. A link on its way that cannot be followed is the reason given
// then: the system's own answer would only say "File exists" for a link
// whose target is missing, since mkdir does not follow the link it finds.
[[noreturn]] void throwCreateFailure(const fs::path& path, const fs::path& failed, int errorNumber) {
    std::string reason;
    if (const auto unfollowable = findUnfollowableLink(failed)) {
        reason = unfollowable->error == ENOENT
                     ? fmt::format("the symbolic link '{}' on its path leads nowhere", unfollowable->link.string())
                     : fmt::format("the symbolic link '{}' on its path cannot be followed: {}",
                                   unfollowable->link.string(), posixErrorText(unfollowable->error));
    } else {
        reason = posixErrorText(errorNumber);
    }
    throw std::runtime_error(fmt::format("Failed to create directory '{}': {}", path.string(), reason));
}

}  // namespace

fs::path resolveProgramDataPath() {
    fs::path resolved = stdext::getProgramDataPath();
    std::lock_guard lock(programDataMutex);
    programData = resolved;
    return resolved;
}

void resetProgramDataPath() {
    std::lock_guard lock(programDataMutex);
    programData.reset();
}

fs::path getWorkspaceDirectory() { return programDataPath() / "Corvane"; }
fs::path getConfigDirectory() { return getWorkspaceDirectory() / "config"; }
fs::path getConfigurationFile() { return getConfigDirectory() / "configuration.xml"; }
fs::path getMappingFile() { return getConfigDirectory() / "mapping.xml"; }
fs::path getDictionariesFile() { return getConfigDirectory() / "dictionaries.xml"; }
fs::path getTemplateFile() { return getConfigDirectory() / "template.txt"; }
fs::path getDataDirectory() { return getWorkspaceDirectory() / "data"; }
fs::path getDatabaseFile() { return getDataDirectory() / "worklist.db"; }
fs::path getWorkspaceLockFile() { return getDataDirectory() / "workspace.lock"; }
fs::path getExchangeDirectory() { return getWorkspaceDirectory() / "exchange"; }
fs::path getIncomingDirectory() { return getExchangeDirectory() / "incoming"; }
fs::path getOutgoingDirectory() { return getExchangeDirectory() / "outgoing"; }
fs::path getLogDirectory() { return getWorkspaceDirectory() / "log"; }
fs::path getLogFile() { return getLogDirectory() / "worklist.log"; }

fs::path getLegacyConfigDirectory() {
    return programDataPath() / "Veltmark" / "Corvane" / "2.0" / "config";
}

fs::path getLegacyDataDirectory() {
    return programDataPath() / "Veltmark" / "Corvane" / "2.0" / "data";
}

bool createDirectories(const fs::path& path) {
    if (path.empty()) return false;

    // "a/b/" names the folder "a/b"; without this its parent would be itself.
    fs::path target = path;
    while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();

    // Walk up to the first folder that exists, then create downwards.
    std::vector<fs::path> missing;
    for (fs::path current = target; !current.empty(); current = current.parent_path()) {
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0) {
            // What the system says of a file used as a folder: it is not one.
            if (!S_ISDIR(st.st_mode)) throwCreateFailure(path, current, ENOTDIR);
            break;
        }
        // ENOTDIR: a file further up is in the way; the walk reaches it.
        // ENOENT: a link whose target is missing looks missing too; its
        // mkdir below fails, and the link is named then.
        if (errno != ENOENT && errno != ENOTDIR) {
            throwCreateFailure(path, current, errno);
        }
        missing.push_back(current);
        if (current == current.parent_path()) break;
    }

    bool created = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        created = false;
        if (::mkdir(it->c_str(), 0750) == 0) {
            created = true;
            continue;
        }
        const int error = errno;
        // Another process may have made it meanwhile; a folder is as good.
        struct stat st{};
        if (error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throwCreateFailure(path, *it, error);
    }
    return created;
}

void createWritableDirectories(const fs::path& path) {
    createDirectories(path);
    // The effective account's rights, as they decide when a file is created.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        throw std::runtime_error(fmt::format("The folder '{}' cannot be written: {}", path.string(),
                                             platform::errorText({platform::ErrorDomain::Posix, error})));
    }
}

bool moveLegacyFile(const fs::path& source, const fs::path& destination) {
    std::error_code ignored;
    if (!fs::exists(source, ignored) || fs::exists(destination, ignored)) return false;
    // Not replacing closes the gap between the check above and the move.
    if (platform::renameWithoutReplacing(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str()) != 0) return false;
    stdext::getLog().info(fmt::format("Moved {} of the previous version to {}", source.string(), destination.string()));
    return true;
}
