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

[[noreturn]] void throwCreateFailure(const fs::path& path, int errorNumber) {
    throw std::runtime_error(fmt::format("Failed to create directory '{}': {}", path.string(),
                                         platform::errorText({platform::ErrorDomain::Posix, errorNumber})));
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
            if (!S_ISDIR(st.st_mode)) throwCreateFailure(path, ENOTDIR);
            break;
        }
        // ENOTDIR: a file further up is in the way; the walk reaches it.
        if (errno != ENOENT && errno != ENOTDIR) {
            throwCreateFailure(path, errno);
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
        throwCreateFailure(path, error);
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
