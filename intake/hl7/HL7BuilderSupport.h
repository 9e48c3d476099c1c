#pragma once

#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"

#include <memory>
#include <string>

// Small pieces shared by the HL7 acknowledgement and response builders.
namespace hl7builder {

// A new segment without fields (but MSH's placeholders) carrying the
// separators of the message it is meant for.
inline std::unique_ptr<HL7Segment> newSegment(const HL7Message& message, const std::string& name) {
    return std::make_unique<HL7Segment>(name, message.getFieldSeparator(), message.getComponentSeparator(),
                                        message.getRepetitionSeparator(), message.getEscapeCharacter(),
                                        message.getSubcomponentSeparator());
}

// The text of a field of a segment that may be missing ("" then).
inline std::string fieldText(const HL7Segment* segment, unsigned index) {
    return segment != nullptr ? segment->getFieldString(index) : std::string();
}

// The first MSH segment of a message, or null.
inline const HL7Segment* header(const HL7Message& message) {
    return message.findSegment("MSH", 0);
}

}  // namespace hl7builder
