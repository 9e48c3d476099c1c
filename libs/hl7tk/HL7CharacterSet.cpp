#include "hl7tk/HL7CharacterSet.h"

#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "platform/CodePage.h"

#include <vector>

namespace {

// The single sets of HL7 table 0211 that are known here, by their iconv names.
struct NamedSet {
    std::string_view name;
    const char* charset;
};

constexpr NamedSet singleSets[] = {
    {"ASCII", "ASCII"},         {"ISO IR6", "ASCII"},     {"8859/1", "ISO-8859-1"}, {"8859/2", "ISO-8859-2"},
    {"8859/3", "ISO-8859-3"},   {"8859/4", "ISO-8859-4"}, {"8859/5", "ISO-8859-5"}, {"8859/6", "ISO-8859-6"},
    {"8859/7", "ISO-8859-7"},   {"8859/8", "ISO-8859-8"}, {"8859/9", "ISO-8859-9"}, {"8859/15", "ISO-8859-15"},
    {"UNICODE UTF-8", "UTF-8"},
};

bool isAscii(std::string_view name) {
    return name == "ASCII" || name == "ISO IR6";
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> namesOf(std::string_view field, char repetitionSeparator) {
    std::vector<std::string_view> names;
    for (;;) {
        const std::size_t end = field.find(repetitionSeparator);
        if (const std::string_view name = trimmed(field.substr(0, end)); !name.empty()) names.push_back(name);
        if (end == std::string_view::npos) return names;
        field.remove_prefix(end + 1);
    }
}

// The iconv name of the set the names make, or null when they make none
// known here.
const char* charsetOf(const std::vector<std::string_view>& names) {
    bool japanese = false;
    bool supplementary = false;  // JIS X 0212, which ISO-2022-JP lacks
    for (const std::string_view name : names) {
        if (name == "ISO IR14" || name == "ISO IR87") {
            japanese = true;
        } else if (name == "ISO IR159") {
            japanese = supplementary = true;
        } else if (names.size() > 1 && !isAscii(name)) {
            // ISO 2022 switching is known here between ASCII and the
            // Japanese sets only.
            return nullptr;
        }
    }
    if (japanese) return supplementary ? "ISO-2022-JP-2" : "ISO-2022-JP";
    for (const NamedSet& set : singleSets) {
        if (set.name == names.front()) return set.charset;
    }
    return nullptr;
}

}  // namespace

HL7CharacterSet::HL7CharacterSet(std::string_view field, char repetitionSeparator) : field_(field) {
    const std::vector<std::string_view> names = namesOf(field, repetitionSeparator);
    empty_ = names.empty();
    if (!empty_) charset_ = charsetOf(names);
}

HL7CharacterSet HL7CharacterSet::of(const HL7Message& message) {
    const HL7Segment* header = message.findSegment("MSH", 0);
    return {header != nullptr ? header->getFieldString(18) : std::string(), message.getRepetitionSeparator()};
}

std::optional<std::string> HL7CharacterSet::decode(std::string_view text) const {
    if (charset_ == nullptr) return std::nullopt;
    const std::optional<std::wstring> wide = platform::charsetToWide(charset_, text);
    if (!wide) return std::nullopt;
    return platform::wideToMultiByte(platform::CodePageUtf8, *wide, platform::Conversion::Strict);
}

bool HL7CharacterSet::fits(const HL7Message& message) {
    const HL7CharacterSet set = of(message);
    return !set.isKnown() || set.decode(message.toString()).has_value();
}
