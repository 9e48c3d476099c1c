#pragma once

#include "config/HL7Facility.h"

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace Config {

// The HL7 section of configuration.xml:
//
//   <HL7 port="2100" timeout="3000" facilityName="KRVN" applicationName="KRVNHL7"
//        bindAddress="" allowedHosts="" maxConnections="256">
//     <Separators field="124" component="94" repetition="126" escape="92" subcomponent="38"/>
//     <Facilities>
//       <Facility name=".." appName=".." type="TCPIP|FILE" inDir=".." outDir=".." host=".."
//                 port="6666" acceptAckType=".." applicationAckType=".." MPPSNotification=".."/>
//     </Facilities>
//   </HL7>
//
// Separators are decimal character codes from 21 to 126. bindAddress is the
// address the HL7 port listens on (empty: every interface); allowedHosts a
// comma-separated list of addresses or host names that may connect to it
// (empty: any host). A file without them reads as empty. maxConnections is
// how many connections the HL7 port serves at once (0: no limit); a file
// without it reads as 256. After loading the
// record holds exactly one facility: the first Facility element of the file,
// or the default facility when the file has none.
//
// Made, filled and printed by Config::Settings while it loads; afterwards
// neither the record nor its facilities change, so every getter may be called
// from any thread without a lock.
class HL7Settings {
public:
    using FacilityList = std::list<std::unique_ptr<HL7Facility>>;

    // element: the HL7 element of the settings' document (not owned; may be
    // null, then read and writeDefaults do nothing). Sets the defaults; no
    // facility yet.
    explicit HL7Settings(tinyxml2::XMLElement* element);

    HL7Settings(const HL7Settings&) = delete;
    HL7Settings& operator=(const HL7Settings&) = delete;

    // For a new file: adds the default facility (MPPSNotification NO) and
    // writes port, facilityName, applicationName, bindAddress and
    // allowedHosts (both empty), maxConnections and the Facilities element
    // with that facility. timeout and Separators are not written.
    void writeDefaults();

    // Reads the element and its first facility; without a facility in the
    // file, logs so at info level and uses the default facility
    // (MPPSNotification YES). Each further Facility element is dropped with a
    // warning; a missing or empty inDir or outDir takes the default folder
    // with a warning.
    void read();

    // Logs the HL7 summary and one summary per facility at debug level.
    void print() const;

    std::int32_t getPort() const { return port_; }
    // Network time-out for reading and writing, in milliseconds.
    std::int32_t getTimeout() const { return timeout_; }
    // Never null; valid for the life of the process.
    const char* getFacilityName() const { return facilityName_; }
    const char* getApplicationName() const { return applicationName_; }
    char getFieldSeparator() const { return fieldSeparator_; }
    char getComponentSeparator() const { return componentSeparator_; }
    char getRepetitionSeparator() const { return repetitionSeparator_; }
    char getEscapeCharacter() const { return escapeCharacter_; }
    char getSubcomponentSeparator() const { return subcomponentSeparator_; }
    // The address the HL7 port listens on; empty for every interface.
    const std::string& getBindAddress() const { return bindAddress_; }
    // The hosts that may connect to the HL7 port, each trimmed of blanks,
    // empty entries dropped; empty for any host.
    const std::vector<std::string>& getAllowedHosts() const { return allowedHosts_; }
    // How many connections the HL7 port serves at once; 0 for no limit.
    unsigned getMaxConnections() const { return maxConnections_; }

    // The facilities, owned by the record.
    const FacilityList& getFacilities() const { return facilities_; }

    // The inDir of every FILE facility, in list order; empty when there is none.
    std::vector<std::filesystem::path> getFileFacilityDirectories() const;

private:
    std::int32_t port_ = 2100;
    std::int32_t timeout_ = 3000;
    const char* facilityName_ = "KRVN";
    const char* applicationName_ = "KRVNHL7";
    char fieldSeparator_ = '|';
    char componentSeparator_ = '^';
    char repetitionSeparator_ = '~';
    char escapeCharacter_ = '\\';
    char subcomponentSeparator_ = '&';
    std::string bindAddress_;
    std::vector<std::string> allowedHosts_;
    unsigned maxConnections_ = 256;
    tinyxml2::XMLElement* element_;  // not owned
    FacilityList facilities_;
};

}  // namespace Config
