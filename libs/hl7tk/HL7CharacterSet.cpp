#include "hl7tk/HL7CharacterSet.h"

#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <iterator>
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

// The Japanese sets of HL7 table 0211, one bit each.
enum JapaneseSet : unsigned {
    Roman = 1U,          // ISO IR14, JIS X 0201 roman
    Kanji = 2U,          // ISO IR87, JIS X 0208
    Supplementary = 4U,  // ISO IR159, JIS X 0212
};

unsigned japaneseSetOf(std::string_view name) {
    if (name == "ISO IR14") return Roman;
    if (name == "ISO IR87") return Kanji;
    if (name == "ISO IR159") return Supplementary;
    return 0;
}

// The ISO 2022 escape sequences that the Japanese sets define, with the sets
// that bring each: a text in them starts in ASCII and returns to it. ISO IR87
// reads as ISO-2022-JP (RFC 1468), whose senders also write JIS X 0208 in its
// 1978 edition (ESC $ @) and return from kanji to JIS X 0201 roman.
struct Designation {
    std::string_view escape;
    unsigned sets;
};

constexpr Designation designations[] = {
    {"\x1B(B", Roman | Kanji | Supplementary},  // ASCII
    {"\x1B(J", Roman | Kanji},                  // JIS X 0201 roman
    {"\x1B$B", Kanji},                          // JIS X 0208
    {"\x1B$@", Kanji},                          // JIS C 6226-1978
    {"\x1B$(D", Supplementary},                 // JIS X 0212
};

// Whether every ESC of text starts a designation of one of sets. The
// converters read the other sets of ISO-2022-JP-2 (GB 2312, KS C 5601,
// katakana, ISO 8859-1 and -7) as well, and pass an escape sequence they do
// not know through as ESC and ASCII; no set MSH-18 names holds the character
// ESC itself.
bool designatesOnly(unsigned sets, std::string_view text) {
    constexpr char escape = '\x1B';
    for (std::size_t at = text.find(escape); at != std::string_view::npos; at = text.find(escape, at + 1)) {
        const std::string_view rest = text.substr(at);
        const bool defined = std::any_of(std::begin(designations), std::end(designations), [&](const Designation& d) {
            return (d.sets & sets) != 0 && rest.starts_with(d.escape);
        });
        if (!defined) return false;
    }
    return true;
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
// known here; japanese: the Japanese sets among them.
const char* charsetOf(const std::vector<std::string_view>& names, unsigned& japanese) {
    japanese = 0;
    for (const std::string_view name : names) {
        const unsigned set = japaneseSetOf(name);
        // ISO 2022 switching is known here between ASCII and the Japanese
        // sets only.
        if (set == 0 && names.size() > 1 && !isAscii(name)) return nullptr;
        japanese |= set;
    }
    // ISO-2022-JP lacks JIS X 0212.
    if (japanese != 0) return (japanese & Supplementary) != 0 ? "ISO-2022-JP-2" : "ISO-2022-JP";
    for (const NamedSet& set : singleSets) {
        if (set.name == names.front()) return set.charset;
    }
    return nullptr;
}

}  // namespace

HL7CharacterSet::HL7CharacterSet(std::string_view field, char repetitionSeparator) : field_(field) {
    const std::vector<std::string_view> names = namesOf(field, repetitionSeparator);
    empty_ = names.empty();
    unsigned japanese = 0;
    if (!empty_) charset_ = charsetOf(names, japanese);
    if (charset_ != nullptr) japaneseSets_ = japanese;
}

HL7CharacterSet HL7CharacterSet::of(const HL7Message& message) {
    const HL7Segment* header = message.findSegment("MSH", 0);
    return {header != nullptr ? header->getFieldString(18) : std::string(), message.getRepetitionSeparator()};
}

std::optional<std::string> HL7CharacterSet::decode(std::string_view text) const {
    if (charset_ == nullptr || !designatesOnly(japaneseSets_, text)) return std::nullopt;
    const std::optional<std::wstring> wide = platform::charsetToWide(charset_, text);
    if (!wide) return std::nullopt;
    return platform::wideToMultiByte(platform::CodePageUtf8, *wide, platform::Conversion::Strict);
}

bool HL7CharacterSet::fits(const HL7Message& message) {
    const HL7CharacterSet set = of(message);
    return !set.isKnown() || set.decode(message.toString()).has_value();
}
