#pragma once

#include <cstdint>
#include <string>

// The version code of MSH-12 (version id). Stored with the message; every
// message this system builds starts with HL7_VERSION_2_3_1.
enum HL7Version : std::int32_t {
    HL7_UNKNOWN_VERSION = -1,
    HL7_VERSION_2_0 = 0,
    HL7_VERSION_2_1 = 1,
    HL7_VERSION_2_2 = 2,
    HL7_VERSION_2_3 = 3,
    HL7_VERSION_2_3_1 = 4,
    HL7_VERSION_2_4 = 5,
    HL7_VERSION_2_5 = 6,
    HL7_VERSION_2_5_1 = 7,
    HL7_VERSION_2_6 = 8,
    HL7_VERSION_2_7 = 9,
    HL7_VERSION_2_7_1 = 10,
    HL7_VERSION_3_0 = 11,
};

// The code of an MSH-12 text: "2.0", "2.1", "2.2", "2.3", "2.3.1", "2.4",
// "2.5", "2.5.1", "2.6", "2.7", "2.7.1" or "3.0", compared as whole texts
// (case-sensitive, untrimmed, so "2.5.1^DEU" or "2.5 " match nothing);
// anything else gives HL7_UNKNOWN_VERSION. Stateless; any thread.
int hl7VersionFromString(const std::string& text);
