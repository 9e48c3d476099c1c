// The start-up environment of the service: folders, the previous version's
// files and the default documents.
#include "config/AtomicFile.h"
#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "resources/DefaultDocuments.h"
#include "server/wlService.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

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

void wlService::prepareEnvironment() {
    createDirectories(getWorkspaceDirectory());
    createDirectories(getConfigDirectory());
    createDirectories(getDataDirectory());
    createDirectories(getLogDirectory());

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
    createDirectories(settings.getDicomSettings()->getMPPSOutDir());
    for (const auto& facility : settings.getHL7Settings()->getFacilities()) {
        createDirectories(facility->getInDir());
        createDirectories(facility->getDoneDirectory());
        createDirectories(facility->getErrorDirectory());
        createDirectories(facility->getOutDir());
        createDirectories(facility->getAcceptAckDirectory());
        createDirectories(facility->getApplicationAckDirectory());
    }
    createDirectories(settings.getInDir());
    createDirectories(settings.getInDir() / "done");
    createDirectories(settings.getInDir() / "error");
}
