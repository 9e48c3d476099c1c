#pragma once

#include <optional>
#include <string>
#include <string_view>

class HL7Message;
class HL7Segment;

// A field reference of mapping.xml names one value of an HL7 message:
//
//   PID-5        field 5 of the first PID segment (its first repetition)
//   OBR-4.2      component 2 of field 4
//   ORC-18-1     '-' and '.' both separate the numbers
//   ZDS-1.2.3    subcomponent 3 of component 2
//   PV1-03       leading zeros are allowed
//
// The segment name is the first three characters; the fourth, whatever it
// is, only separates. The numbers are decimal and 1-based. There is no
// repetition number: only the first repetition of a field is ever read.
// Components are split at '^' and subcomponents at '&', whatever separators
// the message declares (its own component separator joins the components of
// a repetition, so in a message that declares another one the whole
// repetition is the first component). Values are raw HL7 text: escape
// sequences stay as they are.
//
// Pure functions on the caller's message: one thread at a time per message,
// as for the message itself.

// The numbers of a reference after its segment name and separator.
struct HL7FieldReference {
    unsigned field = 0;         // required; 0 never names a field
    unsigned component = 0;     // 0: none given
    unsigned subcomponent = 0;  // 0: none given (only read after a component)
};

// The position of the first '-' or '.' in text, whichever comes first; the
// length of text when it holds neither (0 for an empty text).
//   "3.1" -> 1, "12-4.5" -> 2, "18" -> 2, "" -> 0, ".5" -> 0
int findReferenceDelimiter(std::string_view text);

// A number of a reference: leading blanks and one sign are skipped, digits
// are read up to the first other character; 0 when there are none. Negative
// values give 0, values beyond the unsigned range the largest one (which
// names no field).
unsigned readReferenceNumber(std::string_view text);

// The numbers of numbers, the text after the segment name and its separator
// ("5.1" of "PID-5.1"). nullopt when there is no field number part (an empty
// text, or a delimiter right at the start); characters after the
// subcomponent number are ignored.
std::optional<HL7FieldReference> parseReferenceNumbers(std::string_view numbers);

// Which text a reference with component and subcomponent numbers yields.
enum class HL7ReferenceValue {
    // The job mapping: a non-zero subcomponent number gives the subcomponent
    // text, else a non-zero component number the component text, else the
    // whole first repetition ("ORC-1.2" with an empty second component is
    // empty).
    ByNumbers,
    // The trigger and the merge identifiers: a non-empty subcomponent text,
    // else a non-empty component text, else the whole first repetition
    // ("ORC-1.2" with an empty second component is the whole of ORC-1).
    ByTexts,
};

// The ORC segment of the order being handled and the segment right after it,
// which stands for its OBR (null when the ORC is the last segment).
struct HL7OrderSegments {
    const HL7Segment* orc = nullptr;
    const HL7Segment* obr = nullptr;
};

// The value that reference names in message. "ORC" and "OBR" name the
// segments of order when it is given; every other name, and every name when
// order is null, names the first segment of the message with exactly that
// name. nullopt when the reference fails: no such segment, no field number,
// or no field at that number (0, or beyond the segment's last field). An
// empty field inside the segment, and a component or subcomponent beyond
// what the field holds, give an empty text, not a failure.
std::optional<std::string> readFieldReference(std::string_view reference, const HL7Message& message,
                                              const HL7OrderSegments* order, HL7ReferenceValue choice);
