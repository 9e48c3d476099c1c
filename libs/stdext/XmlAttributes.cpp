/*
 * Reads settings from the attributes of a tinyxml2 element. Each reader looks up the attribute
 * through attribute, which also handles a null element, and writes the field only after its text
 * has been read in full. Numbers go through scanDecimal, whose result parseInt and parseUnsigned
 * narrow to their types, and readNumber joins the look-up and the parse for both. Texts for
 * C-string settings are copied into a store that all threads share and that its mutex guards.
 */
#include "stdext/XmlAttributes.h"

#include <tinyxml2.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

struct Decimal {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// Sign and digits as "%d" and "%u" find them; nullopt without a digit or when
// the digits exceed 32 bits (the C library leaves that case undefined).
std::optional<Decimal> scanDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    Decimal result;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) result.negative = text[i++] == '-';
    const std::size_t firstDigit = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        result.magnitude = result.magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after every digit, so the 64-bit magnitude stays below 2^32 * 10 and never
        // wraps; "4294967296" is rejected.
        if (result.magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (i == firstDigit) return std::nullopt;
    return result;
}

std::optional<int> parseInt(std::string_view text) {
    auto decimal = scanDecimal(text);
    if (!decimal) return std::nullopt;
    // The int64 holds every signed magnitude up to 2^32 - 1, so "-2147483648" fits int, while
    // "2147483648" is rejected below.
    const std::int64_t value = decimal->negative ? -static_cast<std::int64_t>(decimal->magnitude)
                                                 : static_cast<std::int64_t>(decimal->magnitude);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<unsigned> parseUnsigned(std::string_view text) {
    auto decimal = scanDecimal(text);
    if (!decimal) return std::nullopt;
    auto magnitude = static_cast<std::uint32_t>(decimal->magnitude);
    // The unsigned subtraction wraps: "-5" gives 2^32 - 5 = 4294967291.
    return static_cast<unsigned>(decimal->negative ? 0u - magnitude : magnitude);
}

const char* attribute(const tinyxml2::XMLElement* element, const char* name) {
    return element != nullptr ? element->Attribute(name) : nullptr;
}

template <typename Number>
bool readNumber(const tinyxml2::XMLElement* element, const char* name, Number& value,
                std::optional<Number> (*parse)(std::string_view)) {
    const char* text = attribute(element, name);
    if (text == nullptr) return false;
    const std::optional<Number> number = parse(text);
    if (!number) return false;
    value = *number;
    return true;
}

// Keeps the copies that C-text settings point at for the rest of the process.
// Never destroyed, so that no exit-time destructor pulls a text away from a
// setting that is still read.
const char* keepText(const char* text) {
    static std::mutex* const mutex = new std::mutex;  // guards texts
    static std::deque<std::string>* const texts = new std::deque<std::string>;
    std::lock_guard lock(*mutex);
    return texts->emplace_back(text).c_str();  // deque elements never move
}

}  // namespace

void readXmlAttribute(const tinyxml2::XMLElement* element, const char* name, std::string& value) {
    if (const char* text = attribute(element, name)) value = text;
}

void readXmlAttribute(const tinyxml2::XMLElement* element, const char* name, const char*& value) {
    const char* text = attribute(element, name);
    if (text == nullptr) return;
    // Equal text keeps the current pointer, so reading the same value again, or a value equal to
    // the default, adds no copy to the store.
    if (value != nullptr && std::strcmp(value, text) == 0) return;
    value = keepText(text);
}

void readXmlCharAttribute(const tinyxml2::XMLElement* element, const char* name, char& value) {
    const char* text = attribute(element, name);
    if (text == nullptr) return;
    auto code = parseInt(text);
    if (code && *code >= 21 && *code <= 126) value = static_cast<char>(*code);
}

bool readXmlIntAttribute(const tinyxml2::XMLElement* element, const char* name, int& value) {
    return readNumber(element, name, value, parseInt);
}

bool readXmlUnsignedAttribute(const tinyxml2::XMLElement* element, const char* name, unsigned& value) {
    return readNumber(element, name, value, parseUnsigned);
}

bool readXmlBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool& value) {
    const char* text = attribute(element, name);
    if (text == nullptr) return false;
    // The number is tried first, so "2" and " 1" are true and "0" is false. Only text without a
    // leading number falls through to the words, so " true" is unreadable.
    if (auto number = parseInt(text)) {
        value = *number != 0;
        return true;
    }
    const std::string_view word(text);
    if (word != "true" && word != "false") return false;
    value = word == "true";
    return true;
}
