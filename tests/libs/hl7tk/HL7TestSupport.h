#pragma once

#include "hl7tk/HL7Message.h"

#include <memory>
#include <string>

namespace hl7_testing {

// A segment with the default separators | ^ ~ \ &.
inline std::unique_ptr<HL7Segment> makeSegment(const std::string& name) {
    return std::make_unique<HL7Segment>(name, '|', '^', '~', '\\', '&');
}

// The message text with CR shown as "<CR>", for readable failures.
inline std::string shown(std::string text) {
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at)) {
        text.replace(at, 1, "<CR>");
    }
    return text;
}

// An ORM^O01 order as a hospital information system sends it.
inline const std::string ormMessage =
    "MSH|^~\\&|HIS|HOSP|KRVNHL7|KRVN|20240105120000||ORM^O01|MSG00001|P|2.3.1\r"
    "PID|1||P12345^^^HOSP^PI||Doe^John^^^Dr.||19700101|M|||Main Street 1^^Springfield^^12345\r"
    "PV1|1|I|WARD1^101^1\r"
    "ORC|NW|ORD1001|||SC\r"
    "OBR|1|ORD1001||CT-HEAD^CT head without contrast^L|||20240105130000\r";

}  // namespace hl7_testing
