#include "server/wlServiceEnvironment.h"

#include "config/AtomicFile.h"
#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/SettleDatabaseFile.h"
#include "platform/LastError.h"
#include "resources/DefaultDocuments.h"
#include "server/LeftTemporaryLines.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& path, const char* suffix) {
    return fs::path(path.string() + suffix);
}

// Takes over the previous version's database. A file that a process left in
// the middle of a transaction is only whole together with its journal: SQLite
// first settles it where it lies. What is left beside it after all (it could
// not be settled) moves with it, and before it, so that the database is never
// anywhere without its journal.
void takeOverDatabase(const fs::path& source, const fs::path& destination) {
    std::error_code ignored;
    if (!fs::exists(source, ignored) || fs::exists(destination, ignored)) return;
    stdext::Log& log = stdext::getLog();
    std::string failure;
    if (!Database::settleDatabaseFile(source, failure)) {
        log.warning(fmt::format("The database {} of the previous version cannot be opened where it lies: {}",
                                source.string(), failure));
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const fs::path companion = withSuffix(source, suffix);
        if (!fs::exists(companion, ignored)) continue;
        if (!moveLegacyFile(companion, withSuffix(destination, suffix))) {
            log.warning(fmt::format("The database {} of the previous version is not moved: {} cannot be moved with it",
                                    source.string(), companion.string()));
            return;
        }
    }
    moveLegacyFile(source, destination);
}

// A start or a change of the configuration killed while it wrote one of the
// configuration's files left its hidden temporary file beside it, for good:
// each goes. Another process of the program writes configuration.xml under
// its lock, so its temporary files go under that lock.
void removeLeftConfigurationTemporaries() {
    const std::pair<fs::path, Config::TemporariesLock> files[] = {
        {getConfigurationFile(), Config::TemporariesLock::FileLock},
        {getMappingFile(), Config::TemporariesLock::None},
        {getDictionariesFile(), Config::TemporariesLock::None},
    };
    for (const auto& [file, lock] : files) {
        const Config::LeftTemporaries left = Config::removeLeftTemporaries(file, lock);
        for (const fs::path& removed : left.removed) logTemporaryRemoved(removed);
        for (const Config::LeftTemporaries::Failure& failure : left.failed) {
            logTemporaryNotRemoved(failure.file, failure.reason);
        }
        if (!left.folderFailure.empty()) {
            logTemporariesFolderFailure(file.parent_path(), left.folderFailure);
            return;
        }
    }
}

}  // namespace

void writeResourceFileIfMissing(const fs::path& path, int type, int id) {
    std::error_code error;
    // A dangling link counts as something there: it is not ours to replace.
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status)) return;

    const std::string bytes = stdext::loadResource(type, id);
    if (bytes.empty()) {
        stdext::getLog().error(fmt::format("Failed to write default file '{}': the program holds no resource {}/{}",
                                           path.string(), type, id));
        return;
    }
    std::string failure;
    // Written whole or not at all: a half-written mapping.xml would keep every
    // later start from loading the mapping, and is never replaced.
    if (!Config::writeFileAtomically(path, bytes, failure, Config::Existing::Keep)) {
        stdext::getLog().error(failure);
    }
}

platform::ProcessFileLock wlServiceEnvironment::lockWorkspace() {
    createWritableDirectories(getDataDirectory());
    const fs::path file = getWorkspaceLockFile();
    platform::ProcessFileLock lock = platform::ProcessFileLock::take(file);
    const std::string workspace = getWorkspaceDirectory().string();
    switch (lock.state()) {
        case platform::ProcessFileLock::State::Held:
        case platform::ProcessFileLock::State::Unsupported:
            return lock;
        case platform::ProcessFileLock::State::TakenByOther:
            throw WorkspaceInUse(fmt::format(
                "The workspace '{}' is in use by {}, which holds its lock '{}'", workspace,
                lock.holder() > 0 ? fmt::format("process {}", lock.holder()) : std::string("another process"),
                file.string()));
        case platform::ProcessFileLock::State::Failed:
            break;
    }
    throw std::runtime_error(fmt::format("Failed to lock the workspace '{}' with '{}': {}", workspace, file.string(),
                                         platform::errorText({platform::ErrorDomain::Posix, lock.error()})));
}

std::string wlServiceEnvironment::lockWarning(const platform::ProcessFileLock& lock) {
    if (lock.held()) return {};
    return fmt::format(
        "The workspace's lock '{}' cannot be taken: {}; nothing keeps a second start from using this workspace",
        getWorkspaceLockFile().string(), platform::errorText({platform::ErrorDomain::Posix, lock.error()}));
}

void wlServiceEnvironment::prepareLogFile() {
    createWritableDirectories(getLogDirectory());
    const fs::path file = getLogFile();
    // Opened as the log opens it: the log itself would fail without a word.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error(fmt::format("Failed to open the log file '{}': {}", file.string(),
                                             platform::errorText({platform::ErrorDomain::Posix, error})));
    }
    ::close(fd);
}

void wlServiceEnvironment::prepareEnvironment() {
    createWritableDirectories(getWorkspaceDirectory());
    createWritableDirectories(getConfigDirectory());
    createWritableDirectories(getDataDirectory());
    createWritableDirectories(getLogDirectory());
    removeLeftConfigurationTemporaries();

    const fs::path legacyConfig = getLegacyConfigDirectory();
    const fs::path legacyData = getLegacyDataDirectory();
    moveLegacyFile(legacyConfig / getMappingFile().filename(), getMappingFile());
    moveLegacyFile(legacyConfig / getDictionariesFile().filename(), getDictionariesFile());
    takeOverDatabase(legacyData / getDatabaseFile().filename(), getDatabaseFile());
    moveLegacyFile(legacyConfig / getTemplateFile().filename(), getTemplateFile());

    writeResourceFileIfMissing(getMappingFile(), resources::DefaultDocumentType, resources::MappingDocumentId);
    writeResourceFileIfMissing(getDictionariesFile(), resources::DefaultDocumentType,
                               resources::DictionariesDocumentId);
}

void wlServiceEnvironment::createFacilityDirectories() {
    const Config::Settings& settings = *Config::Settings::instance();
    // Every one is written: files are created in it or moved out of it.
    createWritableDirectories(settings.getDicomSettings()->getMPPSOutDir());
    for (const auto& facility : settings.getHL7Settings()->getFacilities()) {
        createWritableDirectories(facility->getInDir());
        createWritableDirectories(facility->getDoneDirectory());
        createWritableDirectories(facility->getErrorDirectory());
        createWritableDirectories(facility->getOutDir());
        createWritableDirectories(facility->getAcceptAckDirectory());
        createWritableDirectories(facility->getApplicationAckDirectory());
    }
    createWritableDirectories(settings.getInDir());
    createWritableDirectories(settings.getInDir() / "done");
    createWritableDirectories(settings.getInDir() / "error");
}
