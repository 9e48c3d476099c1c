// The start-up environment of the service: folders, the previous version's
// files and the default documents.
#include "config/AtomicFile.h"
#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "platform/LastError.h"
#include "resources/DefaultDocuments.h"
#include "server/wlService.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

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

void wlService::prepareLogFile() {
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

void wlService::prepareEnvironment() {
    createWritableDirectories(getWorkspaceDirectory());
    createWritableDirectories(getConfigDirectory());
    createWritableDirectories(getDataDirectory());
    createWritableDirectories(getLogDirectory());

    const fs::path legacyConfig = getLegacyConfigDirectory();
    const fs::path legacyData = getLegacyDataDirectory();
    moveLegacyFile(legacyConfig / getMappingFile().filename(), getMappingFile());
    moveLegacyFile(legacyConfig / getDictionariesFile().filename(), getDictionariesFile());
    moveLegacyFile(legacyData / getDatabaseFile().filename(), getDatabaseFile());
    moveLegacyFile(legacyConfig / getTemplateFile().filename(), getTemplateFile());

    writeResourceFileIfMissing(getMappingFile(), resources::DefaultDocumentType, resources::MappingDocumentId);
    writeResourceFileIfMissing(getDictionariesFile(), resources::DefaultDocumentType,
                               resources::DictionariesDocumentId);
}

void wlService::createFacilityDirectories() {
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
