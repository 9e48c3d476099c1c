#pragma once

#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}

namespace Config {

// The Mapping section of configuration.xml:
//
//   <Mapping mappingID="" codePage="0" maxFileSize="4096" maxMappingTime="60" timeOut="1"/>
//
// mappingID       the mapping of mapping.xml used for every plain-text order
//                 file; empty: none preset
// codePage        Windows code page of incoming order texts when their mapping
//                 names none; 0: none configured
// maxFileSize     KiB; a plain-text order file larger than this is refused
//                 before any expression of mapping.xml runs on it; 0: no limit
// maxMappingTime  seconds one plain-text order file may take to be mapped and
//                 stored; past it the file is given up; 0: no limit
// timeOut         seconds between a file's appearance in a watched folder and
//                 its processing (not written into a new file)
//
// A file written before maxFileSize and maxMappingTime existed lacks them and
// gets their defaults.
//
// Made, filled and printed by Config::Settings while it loads; read-only
// afterwards, so the getters may be called from any thread without a lock.
class MappingSettings {
public:
    // element: the Mapping element of the settings' document (not owned; may
    // be null, then read and writeDefaults do nothing). Sets the defaults.
    explicit MappingSettings(tinyxml2::XMLElement* element);

    MappingSettings(const MappingSettings&) = delete;
    MappingSettings& operator=(const MappingSettings&) = delete;

    // Writes mappingID, codePage, maxFileSize and maxMappingTime, in this
    // order, into the element.
    void writeDefaults();

    // Reads the element; a missing or unreadable value keeps its default. A
    // timeOut of -1 reads as 4294967295, as "%u" reads it.
    void read();

    // Logs the Mapping summary at debug level.
    void print() const;

    // Never null: points at a constant empty text or at a copy kept for the
    // life of the process.
    const char* getMappingID() const { return mappingID_; }
    std::uint32_t getCodePage() const { return codePage_; }
    std::int64_t getTimeOut() const { return timeOut_; }
    // In KiB; 0: no limit.
    std::uint32_t getMaxFileSize() const { return maxFileSize_; }
    // In seconds; 0: no limit.
    std::uint32_t getMaxMappingTime() const { return maxMappingTime_; }

private:
    const char* mappingID_ = "";
    std::uint32_t codePage_ = 0;
    std::int64_t timeOut_ = 1;
    std::uint32_t maxFileSize_ = 4096;
    std::uint32_t maxMappingTime_ = 60;
    tinyxml2::XMLElement* element_;  // not owned
};

}  // namespace Config
