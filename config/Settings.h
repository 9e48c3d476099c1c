#pragma once

#include "config/DicomSettings.h"
#include "config/HL7Settings.h"
#include "config/MappingSettings.h"

#include "stdext/Logging/Log.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLDocument;
}

namespace Config {

// The configuration of the server, read from configuration.xml (format
// version 3):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <Corvane version="3">
//     <DICOM .../>     Config::DicomSettings
//     <HL7 .../>       Config::HL7Settings
//     <Mapping .../>   Config::MappingSettings
//     <General logLevel="Info" inDir=".." maintenanceInterval="24" maxDatasetAge="30"/>
//   </Corvane>
//
// General: logLevel "Off", "Info" or "Debug" (any case), applied to the log;
// inDir the import folder of plain-text order files ("done" and "error"
// below it); maintenanceInterval hours between maintenance runs (0: off);
// maxDatasetAge days after which the maintenance deletes data and files.
// Folders are the paths' native narrow text. An unknown element or attribute
// is ignored.
//
// Loading (the constructor):
// - configuration.xml of the previous installation is taken over when only
//   that one exists;
// - a missing file is written with defaults;
// - a file that does not parse is renamed to
//   "configuration.xml.invalid-<YYYYMMDD_HHMMSSmmm>" (with a warning) and the
//   default file is written in its place;
// - a file that exists but cannot be read is never overwritten: an error is
//   logged, the defaults are used in memory and isLoaded() stays false;
// - a file of format version 2 (or without a version) is migrated and saved.
// isLoaded() is false when the default file cannot be saved either; the
// service then refuses to start. At the end the configured level is applied
// to the program log and to DCMTK's log.
//
// Threads. Every component reaches the configuration through instance().
// The service start makes it before any server thread runs; afterwards the
// object and its sections are only read, from any thread, without locks. The
// one exception is the accession-number counter of the DICOM section, which
// changes accNoID in configuration.xml itself (editSection) under that
// section's accession lock and the file's lock.
class Settings {
public:
    // Sets the defaults and loads configuration.xml as described above; logs
    // "Configuration loaded" at info level when it succeeded. Normally made
    // through instance(); a test may make its own.
    Settings();
    ~Settings();

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The process-wide object, made and loaded on the first call; concurrent
    // first callers wait for that one construction. reload true makes and
    // loads a new object, installs it and deletes the previous one: only while
    // no other thread uses the configuration (no component does it at run
    // time). Never null.
    static Settings* instance(bool reload = false);

    bool isLoaded() const { return loaded_; }
    // General's import folder for plain-text order files.
    const std::filesystem::path& getInDir() const { return inDir_; }
    // The stored values modulo 65536 (every user takes them through these).
    std::uint16_t getMaintenanceInterval() const { return static_cast<std::uint16_t>(maintenanceInterval_); }
    std::uint16_t getMaxDatasetAge() const { return static_cast<std::uint16_t>(maxDatasetAge_); }
    stdext::LogLevel getLogLevel() const { return logLevel_; }

    // The sections, owned by this object; never null after construction.
    DicomSettings* getDicomSettings() const { return dicomSettings_.get(); }
    HL7Settings* getHL7Settings() const { return hl7Settings_.get(); }
    MappingSettings* getMappingSettings() const { return mappingSettings_.get(); }

    // Writes the whole document to configuration.xml, atomically (see
    // writeFileAtomically), under the file's lock (FileLock): true on success.
    // The second form also sets error to a text naming the file and the
    // reason. Logs nothing. Only the start-up saves the whole document; at run
    // time the accession-number counter changes the file with editSection.
    bool save();
    bool save(std::string& error);

    // Changes the first section called name (e.g. "DICOM") of
    // configuration.xml as the file stands now, keeping every edit made to
    // the file since it was loaded: under the file's lock (FileLock, which
    // every process of the program takes to change the file) reads and parses
    // the file afresh, calls edit on the section and, when edit returns true,
    // writes the file back atomically before the lock is released. The loaded
    // document is not touched. Returns true when written. False: error is
    // edit's reason when edit returned false (nothing written); otherwise it
    // names the file and what failed ("Failed to lock ...", "Failed to read
    // ...", "... is not valid XML (...)", "... has no <name> section",
    // "Failed to save ..."). Any thread; logs nothing.
    bool editSection(const char* name, const DicomSettings::ElementEdit& edit, std::string& error);

    // Logs the whole configuration at debug level: General, then the DICOM,
    // HL7 and Mapping sections.
    void print() const;

private:
    void load();
    int getVersion() const;
    void migrate();
    void read();
    void writeDefaults();
    void writeDefaultFile();
    void replaceInvalidFile(const std::filesystem::path& file);
    void applyLogLevel() const;
    // How the DICOM section's counter reaches the file: editSection("DICOM").
    DicomSettings::FileEdit dicomFileEdit();

    bool loaded_ = false;
    std::filesystem::path inDir_;
    std::int32_t maintenanceInterval_ = 24;
    std::int32_t maxDatasetAge_ = 30;
    stdext::LogLevel logLevel_ = stdext::LogLevel::Info;
    // The sections point into the document: it is declared first so that it
    // is destroyed last.
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    std::unique_ptr<DicomSettings> dicomSettings_;
    std::unique_ptr<HL7Settings> hl7Settings_;
    std::unique_ptr<MappingSettings> mappingSettings_;
};

}  // namespace Config
