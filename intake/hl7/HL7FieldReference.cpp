/*
 * Parses references such as "OBR-4.2" and reads the text they name from an HL7 message.
 * readFieldReference takes the three-letter segment name and finds the segment, in the order's
 * ORC/OBR pair or in the message. It passes the text after the fourth character to
 * parseReferenceNumbers, which cuts it at each '-' or '.' with findReferenceDelimiter and reads
 * each piece with readReferenceNumber. The first repetition of the field is then split by those
 * numbers.
 */
#include "intake/hl7/HL7FieldReference.h"

#include "hl7tk/HL7Message.h"
#include "stdext/SplitPart.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

// What remains of text after its first count characters (nothing when it is
// shorter).
std::string_view after(std::string_view text, std::size_t count) {
    // Clamping count keeps substr from throwing past the end, as after(numbers, length + 1) asks
    // when the last number has no delimiter behind it.
    return text.substr(std::min(count, text.size()));
}

}  // namespace

int findReferenceDelimiter(std::string_view text) {
    // npos is the largest size_t, so min picks whichever delimiter exists, and yields npos only
    // when neither does.
    const std::size_t delimiter = std::min(text.find('-'), text.find('.'));
    return static_cast<int>(delimiter == std::string_view::npos ? text.size() : delimiter);
}

unsigned readReferenceNumber(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    constexpr unsigned largest = std::numeric_limits<unsigned>::max();
    unsigned number = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
        const auto digit = static_cast<unsigned>(text[at] - '0');
        // Saturates instead of wrapping: once number exceeds (largest - digit) / 10, number * 10 +
        // digit would pass largest, so largest is kept, and it stays there for every later digit.
        number = number > (largest - digit) / 10 ? largest : number * 10 + digit;
    }
    return negative ? 0 : number;
}

std::optional<HL7FieldReference> parseReferenceNumbers(std::string_view numbers) {
    HL7FieldReference reference;
    auto length = static_cast<std::size_t>(findReferenceDelimiter(numbers));
    if (length == 0) return std::nullopt;
    reference.field = readReferenceNumber(numbers.substr(0, length));
    // length + 1 skips the delimiter: "12-4.5" leaves "4.5", then "5", then an empty text.
    numbers = after(numbers, length + 1);

    length = static_cast<std::size_t>(findReferenceDelimiter(numbers));
    // "5" and "5." both leave an empty rest, so only the field is set.
    if (length == 0) return reference;
    reference.component = readReferenceNumber(numbers.substr(0, length));
    numbers = after(numbers, length + 1);

    length = static_cast<std::size_t>(findReferenceDelimiter(numbers));
    if (length > 0) reference.subcomponent = readReferenceNumber(numbers.substr(0, length));
    return reference;
}

std::optional<std::string> readFieldReference(std::string_view reference, const HL7Message& message,
                                              const HL7OrderSegments* order, HL7ReferenceValue choice) {
    const std::string name(reference.substr(0, 3));
    const HL7Segment* segment = nullptr;
    if (order != nullptr && name == "ORC") {
        segment = order->orc;
    } else if (order != nullptr && name == "OBR") {
        segment = order->obr;
    } else {
        segment = message.findSegment(name.c_str(), 0);
    }
    if (segment == nullptr) return std::nullopt;

    // A reference of only a name, such as "PID", leaves an empty text here, so parsing fails.
    const std::optional<HL7FieldReference> numbers = parseReferenceNumbers(after(reference, 4));
    if (!numbers) return std::nullopt;
    const HL7Field* field = segment->getField(numbers->field);
    if (field == nullptr) return std::nullopt;

    std::string repetition = field->getRepetitionString(1);
    const std::string component = numbers->component > 0 ? splitPart(repetition, numbers->component, '^') : "";
    const std::string subcomponent = numbers->subcomponent > 0 ? splitPart(component, numbers->subcomponent, '&') : "";
    if (choice == HL7ReferenceValue::ByNumbers) {
        if (numbers->subcomponent > 0) return subcomponent;
        if (numbers->component > 0) return component;
        return repetition;
    }
    // ByTexts falls back on emptiness: with ORC-1 "A^^C", "ORC-1.2" gives "A^^C", where ByNumbers
    // gives an empty text.
    if (!subcomponent.empty()) return subcomponent;
    if (!component.empty()) return component;
    return repetition;
}
