/*
 * Loads the XML configuration file into a tinyxml2 document owned by a process-wide Settings. It
 * migrates documents older than CurrentVersion, reads the General section itself and hands the
 * HL7, DICOM and Mapping elements to their records. It writes a default file when none exists and
 * keeps an unparsable file as a backup. instance builds the object lazily under a mutex and
 * publishes it through an atomic pointer; a reload builds a new object and replaces the old one.
 * save writes the in-memory document under a file lock. editSection re-reads the file from disk,
 * edits one section and writes it back; it is handed to DicomSettings as its FileEdit.
 */
#include "config/Settings.h"

#include "config/AtomicFile.h"
#include "config/FileLock.h"
#include "config/FolderAttribute.h"
#include "config/WellKnownPaths.h"

#include "stdext/DateTime.h"
#include "stdext/Logging/DcmtkLoggerDelegate.h"
#include "stdext/XmlAttributes.h"

#include "platform/CodePage.h"
#include "platform/LastError.h"
#include "platform/NoReplaceRename.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

namespace Config {

namespace fs = std::filesystem;

namespace {

// Value of the root's version attribute. A document below it is migrated on load, and a new file
// is stamped with it.
constexpr int CurrentVersion = 3;

// Every document, whether parsed on load, re-parsed in editSection or built from defaults, uses
// the same parse options.
std::unique_ptr<tinyxml2::XMLDocument> newDocument() {
    return std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
}

// Default general reading folder; it is also the inDir written into a new file.
fs::path defaultInDir() { return getIncomingDirectory() / "text"; }

std::string errnoText(int code) {
    return platform::errorText({platform::ErrorDomain::Posix, code});
}

// The whole file into content. Returns 0, or the errno of the failure
// (ENOENT: there is no file).
int readWholeFile(const fs::path& path, std::string& content) {
    // O_CLOEXEC keeps the descriptor from being inherited by child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int code = 0;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported as a failure.
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
        if (got == 0) break;
        // content is appended to, never cleared, so callers pass an empty string.
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return code;
}

// The file may hold the MPPS command, which the service runs.
void warnIfWritableByOthers(const fs::path& path) {
    struct stat st{};
    // A failed stat stays silent. Mode 0664 warns because of S_IWGRP; 0644 does not.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    stdext::getLog().warning(fmt::format(
        "The configuration file '{}' is writable by group or others, although it holds a command that the service "
        "runs",
        path.string()));
}

tinyxml2::XMLElement* sectionOf(tinyxml2::XMLElement* root, const char* name) {
    return root != nullptr ? root->FirstChildElement(name) : nullptr;
}

// Writes the document to the file atomically; the caller holds the file's lock.
bool writeDocument(const tinyxml2::XMLDocument& document, const fs::path& file, std::string& error) {
    // With no FILE the printer collects the text in memory; false selects the non-compact,
    // indented form.
    tinyxml2::XMLPrinter printer(nullptr, false);
    document.Print(&printer);
    // CStrSize counts the terminator.
    const std::string_view text(printer.CStr(), static_cast<std::size_t>(printer.CStrSize()) - 1);
    return writeFileAtomically(file, text, error);
}

// A null parent is allowed so that sectionOf's result for a missing section can be passed
// directly. Only the first child of that name is removed.
void deleteFirstChild(tinyxml2::XMLElement* parent, const char* name) {
    if (parent == nullptr) return;
    if (tinyxml2::XMLElement* child = parent->FirstChildElement(name)) parent->DeleteChild(child);
}

}  // namespace

// inDir_ is set before load because writeDefaults writes it into a new file. "Configuration
// loaded" is logged only when the file was read or the default file was saved.
Settings::Settings() : inDir_(defaultInDir()) {
    load();
    if (loaded_) stdext::getLog().info("Configuration loaded");
}

Settings::~Settings() = default;

Settings* Settings::instance(bool reload) {
    // The holder deletes the object at process exit; current is the lock-free
    // way in for the many readers once it is made.
    static std::mutex mutex;  // guards holder and every construction
    static std::unique_ptr<Settings> holder;
    static std::atomic<Settings*> current{nullptr};

    // Fast path: once an object is published, non-reload callers return it without taking the
    // mutex.
    if (!reload) {
        if (Settings* settings = current.load(std::memory_order_acquire)) return settings;
    }
    std::lock_guard lock(mutex);
    // Checked again under the lock, since another thread may have built the object while this one
    // waited.
    if (!reload) {
        if (Settings* settings = current.load(std::memory_order_acquire)) return settings;
    }
    // A constructor that throws installs nothing: the next call tries again.
    auto fresh = std::make_unique<Settings>();
    Settings* settings = fresh.get();
    // The holder takes ownership first. The pointer is then published with release, so a reader
    // that acquires it sees a fully built object.
    holder.swap(fresh);
    current.store(settings, std::memory_order_release);
    return settings;  // fresh, now the previous object, is deleted here
}

void Settings::load() {
    // A fresh document on each load, so nothing from a previous parse remains.
    document_ = newDocument();
    const fs::path file = getConfigurationFile();
    // Runs before the read below, so whatever it leaves at file is what gets read.
    moveLegacyFile(getLegacyConfigDirectory() / file.filename(), file);

    std::string content;
    const int readError = readWholeFile(file, content);
    // ENOENT alone means there is no file. A default file is written, and loaded_ follows whether
    // that save worked.
    if (readError == ENOENT) {
        writeDefaultFile();
    } else if (readError != 0) {
        // Whatever keeps us from reading it, the file may hold a configuration
        // that nobody wants to lose: never write over it.
        stdext::getLog().error(fmt::format("Failed to read the configuration file '{}': {}. The file is left as it is",
                                           file.string(), errnoText(readError)));
        // The defaults are held in memory only, and loaded_ stays false, so the constructor does
        // not log "Configuration loaded".
        writeDefaults();
    } else {
        warnIfWritableByOthers(file);
        if (document_->Parse(content.data(), content.size()) == tinyxml2::XML_SUCCESS) {
            // getVersion also returns -1 for a missing root or version attribute, so such
            // documents go through migrate as well.
            if (getVersion() < CurrentVersion) migrate();
            read();
        } else {
            replaceInvalidFile(file);
        }
    }
    // Applied on every path. When the file was not read, this is the default logLevel_.
    applyLogLevel();
}

void Settings::replaceInvalidFile(const fs::path& file) {
    // Copied now, because writeDefaultFile replaces document_, which owns the error text.
    const std::string parseError = document_->ErrorStr();
    // The backup name is the full file name followed by ".invalid-" and a timestamp.
    const fs::path backup = file.string() + ".invalid-" + getFileNameTimestamp();
    // The user's file stays as a backup; without one it is not replaced.
    if (const int error = platform::renameWithoutReplacing(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str());
        error != 0) {
        stdext::getLog().error(fmt::format(
            "The configuration file '{}' is not valid XML ({}) and could not be renamed to '{}': {}. The file is "
            "left as it is",
            file.string(), parseError, backup.string(), errnoText(error)));
        // Only in-memory defaults; loaded_ stays false.
        writeDefaults();
        return;
    }
    stdext::getLog().warning(fmt::format(
        "The configuration file '{}' is not valid XML ({}). It was renamed to '{}' and a default configuration is "
        "written",
        file.string(), parseError, backup.string()));
    writeDefaultFile();
}

// Sets the same level for the program's log and for DCMTK's loggers.
void Settings::applyLogLevel() const {
    stdext::getLog().setLevel(logLevel_);
    Common::setDcmtkLogLevel(logLevel_);
}

// Returns 2 for a Version child element, whatever the attribute says. Otherwise it returns the
// version attribute, or -1 when there is no Corvane root or no readable attribute.
int Settings::getVersion() const {
    const tinyxml2::XMLElement* root = document_->FirstChildElement("Corvane");
    if (root == nullptr) return -1;
    if (root->FirstChildElement("Version") != nullptr) return 2;
    int version = -1;
    readXmlIntAttribute(root, "version", version);
    return version;
}

void Settings::migrate() {
    const int version = getVersion();
    tinyxml2::XMLElement* root = document_->FirstChildElement("Corvane");
    if (root == nullptr) return;

    if (version == 2) {
        root->SetAttribute("version", CurrentVersion);
        deleteFirstChild(root, "Version");
        if (tinyxml2::XMLElement* general = sectionOf(root, "General")) general->SetAttribute("logLevel", "Info");
        deleteFirstChild(root, "Datasource");
        // Removes Logging from each of these sections that exists. A missing section gives
        // sectionOf null, which deleteFirstChild ignores.
        for (const char* section : {"DICOM", "HL7", "Mapping", "General"}) {
            deleteFirstChild(sectionOf(root, section), "Logging");
        }
        if (tinyxml2::XMLElement* mapping = sectionOf(root, "Mapping")) {
            // Version 2 counted the delay in milliseconds.
            unsigned timeOut = 0;
            if (readXmlUnsignedAttribute(mapping, "timeOut", timeOut)) {
                // Converts milliseconds to seconds with a floor of 1: 800 and 1000 both give 1,
                // and 2500 gives 2 after integer division.
                mapping->SetAttribute("timeOut", timeOut <= 1000 ? 1u : timeOut / 1000);
            }
        }
        if (tinyxml2::XMLElement* dicom = sectionOf(root, "DICOM")) {
            dicom->DeleteAttribute("writeMPPSChangesToFile");
            if (tinyxml2::XMLElement* entities = dicom->FirstChildElement("Entities")) {
                for (tinyxml2::XMLElement* entity = entities->FirstChildElement("Entity"); entity != nullptr;
                     entity = entity->NextSiblingElement("Entity")) {
                    // Every Entity under Entities gets supportWarningStatus 1.
                    entity->SetAttribute("supportWarningStatus", 1);
                }
            }
        }
    }

    // Stamped for any older version, e.g. -1 or 1, whose content is otherwise left as it is.
    root->SetAttribute("version", CurrentVersion);
    // The migrated settings hold in memory either way; the next start tries
    // again.
    std::string error;
    if (!save(error)) stdext::getLog().error(fmt::format("The migrated configuration could not be saved: {}", error));
}

// Missing root and sections are created first, so each record gets a non-null element and general
// can be dereferenced for readFolderAttribute.
void Settings::read() {
    tinyxml2::XMLElement* root = document_->FirstChildElement("Corvane");
    if (root == nullptr) {
        root = document_->NewElement("Corvane");
        document_->InsertFirstChild(root);
    }
    for (const char* section : {"General", "DICOM", "HL7", "Mapping"}) {
        if (root->FirstChildElement(section) == nullptr) root->InsertNewChildElement(section);
    }
    tinyxml2::XMLElement* general = root->FirstChildElement("General");

    std::string levelText;
    readXmlAttribute(general, "logLevel", levelText);
    if (auto level = stdext::parseLogLevel(levelText)) {
        logLevel_ = *level;
    } else {
        stdext::getLog().warning(fmt::format(
            R"(The log level "{}" is invalid. Using "Debug" instead. Other available values are "Info" and "Off".)",
            levelText));
        // An invalid level is replaced by Debug and logged as a warning.
        logLevel_ = stdext::LogLevel::Debug;
    }

    // Each record keeps a pointer to its element in document_, so document_ must outlive it.
    hl7Settings_ = std::make_unique<HL7Settings>(root->FirstChildElement("HL7"));
    hl7Settings_->read();
    dicomSettings_ = std::make_unique<DicomSettings>(root->FirstChildElement("DICOM"), dicomFileEdit());
    dicomSettings_->read();
    mappingSettings_ = std::make_unique<MappingSettings>(root->FirstChildElement("Mapping"));
    mappingSettings_->read();

    inDir_ = readFolderAttribute(*general, "inDir", defaultInDir());
    readXmlIntAttribute(general, "maintenanceInterval", maintenanceInterval_);
    readXmlIntAttribute(general, "maxDatasetAge", maxDatasetAge_);
    // Reached only on the read path. writeDefaultFile sets loaded_ from its save instead.
    loaded_ = true;
}

void Settings::writeDefaults() {
    // The records point into the document they were made from.
    mappingSettings_.reset();
    hl7Settings_.reset();
    dicomSettings_.reset();
    document_ = newDocument();

    tinyxml2::XMLElement* root = document_->NewElement("Corvane");
    root->SetAttribute("version", CurrentVersion);
    document_->InsertFirstChild(root);
    // Inserted as the first child after the root, so the declaration precedes the root.
    document_->InsertFirstChild(document_->NewDeclaration());
    // New files list the sections in this order: DICOM, HL7, Mapping, General.
    tinyxml2::XMLElement* dicom = root->InsertNewChildElement("DICOM");
    tinyxml2::XMLElement* hl7 = root->InsertNewChildElement("HL7");
    tinyxml2::XMLElement* mapping = root->InsertNewChildElement("Mapping");
    tinyxml2::XMLElement* general = root->InsertNewChildElement("General");

    hl7Settings_ = std::make_unique<HL7Settings>(hl7);
    hl7Settings_->writeDefaults();
    dicomSettings_ = std::make_unique<DicomSettings>(dicom, dicomFileEdit());
    dicomSettings_->writeDefaults();
    mappingSettings_ = std::make_unique<MappingSettings>(mapping);
    mappingSettings_->writeDefaults();

    // Writes the current member values, which are the in-class defaults and defaultInDir when
    // called from load.
    general->SetAttribute("logLevel", stdext::logLevelToString(logLevel_).c_str());
    general->SetAttribute("inDir", inDir_.c_str());
    general->SetAttribute("maintenanceInterval", maintenanceInterval_);
    general->SetAttribute("maxDatasetAge", maxDatasetAge_);
}

void Settings::writeDefaultFile() {
    writeDefaults();
    std::string error;
    // loaded_ is true only when the default file was actually saved.
    loaded_ = save(error);
    if (!loaded_) stdext::getLog().error(fmt::format("The default configuration could not be written: {}", error));
}

// For callers that do not need the error text.
bool Settings::save() {
    std::string ignored;
    return save(ignored);
}

bool Settings::save(std::string& error) {
    const fs::path file = getConfigurationFile();
    // The lock lives until return, so it covers the whole write.
    const FileLock lock(file);
    if (!lock.locked()) {
        error = lock.error();
        return false;
    }
    return writeDocument(*document_, file, error);
}

// Works on the file's current content, not on document_. Changes made to the file since load are
// kept, and the in-memory document is not changed.
bool Settings::editSection(const char* name, const DicomSettings::ElementEdit& edit, std::string& error) {
    const fs::path file = getConfigurationFile();
    const FileLock lock(file);
    if (!lock.locked()) {
        error = lock.error();
        return false;
    }
    std::string content;
    if (const int readError = readWholeFile(file, content); readError != 0) {
        error = fmt::format("Failed to read '{}': {}", file.string(), errnoText(readError));
        return false;
    }
    const auto document = newDocument();
    if (document->Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) {
        error = fmt::format("'{}' is not valid XML ({})", file.string(), document->ErrorStr());
        return false;
    }
    tinyxml2::XMLElement* section = sectionOf(document->FirstChildElement("Corvane"), name);
    if (section == nullptr) {
        error = fmt::format("'{}' has no {} section", file.string(), name);
        return false;
    }
    // When edit fails, nothing is written and the file stays as it is.
    if (!edit(*section, error)) return false;
    return writeDocument(*document, file, error);
}

// The returned function captures this, so it may be called only while this Settings exists.
DicomSettings::FileEdit Settings::dicomFileEdit() {
    return [this](const DicomSettings::ElementEdit& edit, std::string& error) {
        return editSection("DICOM", edit, error);
    };
}

void Settings::print() const {
    // A maintenanceInterval of 0 prints only that maintenance is off; otherwise both interval and
    // dataset age are printed.
    const std::string maintenance =
        getMaintenanceInterval() == 0
            ? std::string("Automatic maintenance is turned off")
            : fmt::format("{} hours is the maintenance interval\n    {} days is the max. age of datasets",
                          getMaintenanceInterval(), getMaxDatasetAge());
    stdext::debugWithOwnHeading(stdext::getLog(), fmt::format(
        "General configuration parameters:\n"
        "    {} is the current system code page\n"
        "    {} is the workspace directory\n"
        "    {} is general reading folder\n"
        "    {} is general done folder\n"
        "    {} is general error folder\n"
        "    {}\n"
        "    {} log level is applied",
        platform::ansiCodePage(), getWorkspaceDirectory().string(), inDir_.string(), (inDir_ / "done").string(),
        (inDir_ / "error").string(), maintenance, stdext::logLevelToString(logLevel_)));
    // Every load path ends in read or writeDefaults, so all three records are non-null here.
    dicomSettings_->print();
    hl7Settings_->print();
    mappingSettings_->print();
}

}  // namespace Config
