#pragma once

#include <string>
#include <vector>

class MappingConfiguration;

namespace Config {
class HL7Facility;
}

// What the HL7 acknowledgement and response builders read besides their
// arguments: the answer codes of mapping.xml and the HL7 settings. The
// program's builders take the process's (fromProcess); a caller holding its
// own mapping configuration (a processor made with one, a test) passes that.
//
// Everything here is only read, and everything pointed to must outlive the
// builders that use it. The configuration and mapping objects of the process
// live until exit.
struct HL7BuilderContext {
    // Never null when handed to a builder.
    const MappingConfiguration* mapping = nullptr;
    // The own names for MSH-3 and MSH-4 when the message answered leaves
    // MSH-5 or MSH-6 empty.
    std::string applicationName = "KRVNHL7";
    std::string facilityName = "KRVN";
    // The configured partners in configuration order (not owned).
    std::vector<const Config::HL7Facility*> facilities;

    // MappingConfiguration::instance() and the HL7 section of
    // Config::Settings::instance().
    static HL7BuilderContext fromProcess();
    // The same HL7 settings with another mapping configuration.
    static HL7BuilderContext fromProcess(const MappingConfiguration& mapping);
};
