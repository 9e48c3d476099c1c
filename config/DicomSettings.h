#pragma once

#include "config/DicomEntity.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace Config {

// How accession numbers are made.
enum class AccNoSuffixType {
    IncrementedId = 0,  // "IncrementedId": prefix and a counter kept in configuration.xml
    Timestamp = 1,      // "Timestamp": prefix and the local time to the millisecond
};

// The value for "IncrementedId" or "Timestamp" in any case; empty otherwise.
std::optional<AccNoSuffixType> parseAccNoSuffixType(const std::string& text);

// The DICOM section of configuration.xml:
//
//   <DICOM AETitle="KRVN" port="104" maxPDU="16384" DIMSETimeout="30" ACSETimeout="30"
//          maxConnectionsPerAETitle="25" maxAssociations="25" checkRequirementType="1"
//          checkValueRepresentation="1" MPPSCommand="" MPPSOutDir=".." disableGethostbyaddr="1"
//          accNoSuffixType="Timestamp" accNoPrefix="" accNoID="0">
//     <Entities>
//       <Entity name=".." AETitle=".." characterSet=".." supportWarningStatus="1"
//               scheduledStationName=".." scheduledStationAETitle=".." modality=".."
//               institutionName=".." scheduledProcedureStartDate="TODAY"/>
//     </Entities>
//   </DICOM>
//
// It also makes the generated identifiers: accession numbers and UIDs.
//
// Threads. Config::Settings makes, fills and prints the record while it loads,
// before any server thread starts. Afterwards every member is read-only and
// the getters and findEntity may be called from any thread without a lock.
// The one thing that changes at run time is the accession-number counter, the
// accNoID attribute of configuration.xml (and of the element, which follows
// it): createAccessionNumber and nextIncrementedAccessionNumber may be called
// from any thread and serialise themselves on the accession lock, and with
// other processes on the file's lock. createUID may be called from any thread.
class DicomSettings {
public:
    // Changes a DICOM element: returns true to have it written, or false with
    // reason set to have nothing written.
    using ElementEdit = std::function<bool(tinyxml2::XMLElement& element, std::string& reason)>;

    // Applies an edit to the DICOM element of configuration.xml as the file
    // stands now, under the lock that every process takes to change it, and
    // writes the file back when the edit returns true (Settings::editSection).
    // Returns true when written; false with error set to the edit's reason or
    // to what kept the file from being read or written.
    using FileEdit = std::function<bool(const ElementEdit& edit, std::string& error)>;

    // element: the DICOM element of the settings' document (not owned; may be
    // null, then read and writeDefaults do nothing). editFile: how the counter
    // reaches configuration.xml; without it the counter is unusable.
    explicit DicomSettings(tinyxml2::XMLElement* element, FileEdit editFile = {});

    DicomSettings(const DicomSettings&) = delete;
    DicomSettings& operator=(const DicomSettings&) = delete;

    // For a new file: writes AETitle, port, MPPSOutDir, accNoSuffixType,
    // accNoPrefix and accNoID 0, in this order, and one Entities element with
    // the default entity (name "Remote Station", AE title "REMOTEAE",
    // character set "ISO_IR 100"), which is also added to the entities.
    void writeDefaults();

    // Reads the element; a missing or unreadable value keeps its default. A
    // missing or empty MPPSOutDir takes the default folder with a warning. An
    // entity whose AE title is already known is dropped with a warning.
    // accNoID is not read here: the counter is read each time it is used.
    void read();

    // Logs the DICOM summary and one summary per entity at debug level.
    void print() const;

    // A copy of the first entity whose AE title equals aeTitle byte for byte
    // (case-sensitive); empty when none does.
    std::optional<DicomEntity> findEntity(const std::string& aeTitle) const;

    // A new accession number; never empty. IncrementedId takes the next counter
    // value; when the counter cannot be used (see below) it logs the warning
    // "Accession number based on incremented number cannot be created. Using
    // timestamp to create the new accession number" and falls back to the time
    // stamp: the usable prefix followed by hhnnsszzz, or yymmddhhnnsszzz
    // without a usable prefix, with the prefix's date and time macros expanded.
    // A time-stamp number never equals the one handed out before it in this
    // process: when it would, the call waits for the clock's next millisecond.
    std::string createAccessionNumber();

    // The next counter-based number: the usable prefix (1 to 7 bytes; else
    // "1") followed by the counter's new value, zero-padded to 9 digits. The
    // counter is the accNoID of configuration.xml as the file stands now: under
    // the file's lock it is read from the file, counted up and written back
    // with the rest of the file unchanged, before the number is returned. So
    // an edit an administrator made to the file while the server ran is kept,
    // and processes that share the file never hand out one number twice.
    // Empty, with the warning "The accession number counter cannot be used:
    // <value and reason>", when accNoID is missing, unreadable or negative,
    // when the next value would exceed 2147483647, or when the file cannot be
    // read or written (then nothing is written).
    std::string nextIncrementedAccessionNumber();

    // A new DICOM UID (at most 64 characters) below DCMTK's site instance root.
    std::string createUID() const;

    std::string getMPPSCommand() const { return MPPSCommand_; }
    // Never null; valid for the life of the process.
    const char* getAETitle() const { return AETitle_; }
    std::uint32_t getPort() const { return port_; }
    std::uint32_t getMaxPDU() const { return maxPDU_; }
    std::uint32_t getDIMSETimeout() const { return DIMSETimeout_; }
    std::uint32_t getACSETimeout() const { return ACSETimeout_; }
    std::int32_t getMaxConnectionsPerAETitle() const { return maxConnectionsPerAETitle_; }
    std::int32_t getMaxAssociations() const { return maxAssociations_; }
    bool getCheckRequirementType() const { return checkRequirementType_; }
    bool getCheckValueRepresentation() const { return checkValueRepresentation_; }
    const std::filesystem::path& getMPPSOutDir() const { return MPPSOutDir_; }
    bool getDisableGethostbyaddr() const { return disableGethostbyaddr_; }
    const std::vector<DicomEntity>& getEntities() const { return entities_; }

private:
    // accNoPrefix when it has 1 to 7 bytes; empty when it cannot be used.
    std::string usablePrefix() const;
    std::string nextTimestampAccessionNumber();

    const char* AETitle_ = "KRVN";
    const char* accNoPrefix_ = "";
    AccNoSuffixType accNoSuffixType_ = AccNoSuffixType::Timestamp;
    std::uint32_t port_ = 104;
    std::uint32_t maxPDU_ = 16384;
    std::uint32_t DIMSETimeout_ = 30;  // seconds; every DIMSE wait is bounded
    std::uint32_t ACSETimeout_ = 30;   // seconds
    std::int32_t maxConnectionsPerAETitle_ = 25;
    std::int32_t maxAssociations_ = 25;
    bool checkRequirementType_ = true;
    bool checkValueRepresentation_ = true;
    std::string MPPSCommand_;
    std::filesystem::path MPPSOutDir_;
    bool disableGethostbyaddr_ = true;
    // Guards the accNoID attribute of element_, every change of the file made
    // by the counter, and lastTimestampNumber_.
    std::mutex accessionMutex_;
    std::string lastTimestampNumber_;  // the last time-stamp number handed out
    tinyxml2::XMLElement* element_;    // not owned
    FileEdit editFile_;
    std::vector<DicomEntity> entities_;
};

}  // namespace Config
