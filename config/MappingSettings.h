#pragma once

#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}

namespace Config {

// The Mapping section of configuration.xml:
//
//   <Mapping mappingID="" codePage="0" timeOut="1"/>
//
// mappingID   the mapping of mapping.xml used for every plain-text order file;
//             empty: none preset
// codePage    Windows code page of incoming order texts when their mapping
//             names none; 0: none configured
// timeOut     seconds between a file's appearance in a watched folder and its
//             processing (not written into a new file)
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

    // Writes mappingID and codePage, in this order, into the element.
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

private:
    const char* mappingID_ = "";
    std::uint32_t codePage_ = 0;
    std::int64_t timeOut_ = 1;
    tinyxml2::XMLElement* element_;  // not owned
};

}  // namespace Config
