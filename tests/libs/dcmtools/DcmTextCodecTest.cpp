#include "dcmtools/DcmTextCodec.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using dcmtools::decodeValue;
using dcmtools::encodePersonName;
using dcmtools::encodeValue;

// The list of an item whose (0008,0005) is value; null: no (0008,0005).
DcmCharacterSetList listFor(const char* value) {
    DcmItem item;
    if (value != nullptr) item.putAndInsertString(DCM_SpecificCharacterSet, value);
    return DcmCharacterSetList(&item);
}

std::string textOf(DcmCharacterSetList& list) { return list.toString(); }

// One value written in the character set of an item: the bytes it becomes,
// the (0008,0005) the list ends with, and whether that took the switch to
// UTF-8. Escape sequences are spelt out: ESC $ B is "\x1b$B", ESC ( B
// "\x1b(B", ESC ( J "\x1b(J", ESC - A "\x1b-A", ESC - L "\x1b-L",
// ESC $ ) C "\x1b$)C", ESC $ ( D "\x1b$(D".
struct Written {
    const char* name;
    const char* characterSet;  // (0008,0005) before; null: absent
    DcmEVR vr;
    std::wstring text;
    std::string bytes;
    const char* characterSetAfter;
    bool switchedToUtf8 = false;
    std::wstring readBack = {};  // empty: text
};

void PrintTo(const Written& c, std::ostream* os) { *os << c.name; }

class WrittenValue : public ::testing::TestWithParam<Written> {};

TEST_P(WrittenValue, EncodesToTheBytesAndReadsBack) {
    const Written& c = GetParam();
    DcmCharacterSetList list = listFor(c.characterSet);
    bool switched = false;
    std::string bytes =
        c.vr == EVR_PN ? encodePersonName(c.text, list, switched) : encodeValue(c.text, c.vr, list, switched);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(textOf(list), c.characterSetAfter);
    EXPECT_EQ(switched, c.switchedToUtf8);

    // Read with the (0008,0005) the item now has, as any later reader does.
    EXPECT_EQ(decodeValue(c.bytes, c.vr, listFor(c.characterSetAfter)), c.readBack.empty() ? c.text : c.readBack);
}

// 山田^太郎=やまだ^たろう and the rest of PS3.5 H.3.1 in JIS X 0208.
const std::string yamadaKanji = "\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
const std::string yamadaHiragana = "\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WrittenValue,
    ::testing::Values(
        // PS3.5 H.3.1, byte for byte: ASCII, then each kanji and kana
        // component in ESC $ B, returning to ASCII before every delimiter
        // and at the end. やまだ holds ま = 24 5E, whose second byte is "^".
        Written{"annex_h_japanese", "\\ISO 2022 IR 87", EVR_PN,
                L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046",
                "Yamada^Tarou=" + yamadaKanji + "=" + yamadaHiragana, "\\ISO 2022 IR 87"},
        // PS3.5 H.3.2: half-width katakana in G1 of value 1, returning to
        // JIS X 0201 Roman (ESC ( J) rather than ASCII.
        Written{"annex_h_katakana", "ISO 2022 IR 13\\ISO 2022 IR 87", EVR_PN,
                L"\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73=\u5c71\u7530^\u592a\u90ce="
                L"\u3084\u307e\u3060^\u305f\u308d\u3046",
                "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J="
                "\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J",
                "ISO 2022 IR 13\\ISO 2022 IR 87"},
        // PS3.5 I.2: KS X 1001 in G1, designated again in every component;
        // G0 stays ASCII, so nothing returns.
        Written{"annex_i_korean", "\\ISO 2022 IR 149", EVR_PN, L"Hong^Gildong=\u6d2a^\u5409\u6d1e=\ud64d^\uae38\ub3d9",
                "Hong^Gildong=\x1b$)C\xFB\xF3^\x1b$)C\xD1\xCE\xD4\xD7=\x1b$)C\xC8\xAB^\x1b$)C\xB1\xE6\xB5\xBF",
                "\\ISO 2022 IR 149"},
        // PS3.5 J.2 and J.3, with their empty third component group.
        Written{"annex_j_utf8", "ISO_IR 192", EVR_PN, L"Wang^XiaoDong=\u738b^\u5c0f\u6771=",
                "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE6\x9D\xB1=", "ISO_IR 192"},
        Written{"annex_j_gb18030", "GB18030", EVR_PN, L"Wang^XiaoDong=\u738b^\u5c0f\u4e1c=",
                "Wang^XiaoDong=\xCD\xF5^\xD0\xA1\xB6\xAB=", "GB18030"},
        // 純 = 3D 63: the first byte is "=".
        Written{"junko", "\\ISO 2022 IR 87", EVR_PN, L"Junko=\u7d14\u5b50", "Junko=\x1b$B=c;R\x1b(B",
                "\\ISO 2022 IR 87"},
        Written{"yamada_hiragana_text", "\\ISO 2022 IR 87", EVR_LO, L"\u3084\u307e\u3060^\u305f\u308d\u3046",
                yamadaHiragana, "\\ISO 2022 IR 87"},
        // 表 = 49 3D: the second byte is "=".
        Written{"hyo", "\\ISO 2022 IR 87", EVR_LO, L"\u8868", "\x1b$BI=\x1b(B", "\\ISO 2022 IR 87"},
        Written{"korean_name", "\\ISO 2022 IR 149", EVR_LO, L"\ud64d\uae38\ub3d9", "\x1b$)C\xC8\xAB\xB1\xE6\xB5\xBF",
                "\\ISO 2022 IR 149"},
        // 乗 = 81 5C in GB 18030: the second byte is "\".
        Written{"gb18030_jou", "GB18030", EVR_PN, L"Jou^Jou=\u4e57^\u4e57", "Jou^Jou=\x81\x5C^\x81\x5C", "GB18030"},
        Written{"gb18030_jou_values", "GB18030", EVR_LO, L"\u4e57\\\u4e57", "\x81\x5C\\\x81\x5C", "GB18030"},
        Written{"cyrillic", "ISO_IR 144", EVR_PN, L"\u0418\u0432\u0430\u043d\u043e\u0432^\u041f\u0451\u0442\u0440",
                "\xB8\xD2\xD0\xDD\xDE\xD2^\xBF\xF1\xE2\xE0", "ISO_IR 144"},
        Written{"mueller", "ISO_IR 100", EVR_PN, L"M\u00fcller^Hans", "M\xFCller^Hans", "ISO_IR 100"},
        // An absent (0008,0005) takes the first set that fits.
        Written{"absent_gets_latin1", nullptr, EVR_LO, L"M\u00fcller", "M\xFCller", "ISO_IR 100"},
        Written{"absent_gets_katakana", nullptr, EVR_LO, L"\uff94\uff8f\uff80\uff9e", "\xD4\xCF\xC0\xDE", "ISO_IR 13"},
        Written{"absent_ascii_stays_default", nullptr, EVR_PN, L"Smith^John", "Smith^John", ""},
        // A second single-byte set turns the first into its ISO 2022 form.
        Written{"latin1_gets_cyrillic", "ISO_IR 100", EVR_LO, L"\u0418\u0432\u0430\u043d\u043e\u0432",
                "\x1b-L\xB8\xD2\xD0\xDD\xDE\xD2", "ISO 2022 IR 100\\ISO 2022 IR 144"},
        Written{"cyrillic_gets_latin1", "ISO_IR 144", EVR_LO, L"\u0418\u0432\u0430\u043d M\u00fcller",
                "\xB8\xD2\xD0\xDD M\x1b-A\xFC"
                "ller",
                "ISO 2022 IR 144\\ISO 2022 IR 100"},
        // After "\" value 1's sets are in force again: Müller needs no escape.
        Written{"latin1_cyrillic_values", "ISO_IR 100", EVR_LO, L"\u0418\u0432\u0430\u043d\\M\u00fcller",
                "\x1b-L\xB8\xD2\xD0\xDD\\M\xFCller", "ISO 2022 IR 100\\ISO 2022 IR 144"},
        Written{"japanese_gets_latin1", "\\ISO 2022 IR 87", EVR_LO, L"\u5c71\u00e9", "\x1b$B;3\x1b(B\x1b-A\xE9",
                "\\ISO 2022 IR 87\\ISO 2022 IR 100"},
        // ASCII returns to G0 first; G1 still holds Latin-1.
        Written{"latin1_japanese", "ISO 2022 IR 100\\ISO 2022 IR 87", EVR_LO, L"\u5c71\u00e9", "\x1b$B;3\x1b(B\xE9",
                "ISO 2022 IR 100\\ISO 2022 IR 87"},
        Written{"part_yamada_tarou", "\\ISO 2022 IR 87", EVR_PN, L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce",
                "Yamada^Tarou=" + yamadaKanji, "\\ISO 2022 IR 87"},
        // As text "^" is no component delimiter, but ASCII is back before it.
        Written{"kanji_then_ascii", "\\ISO 2022 IR 87", EVR_LO, L"\u5c71\u7530^Tarou", "\x1b$B;3ED\x1b(B^Tarou",
                "\\ISO 2022 IR 87"},
        // Sets change inside one run as well, each with its escape sequence.
        Written{"kanji_ascii_kanji", "\\ISO 2022 IR 87", EVR_LO, L"\u5c71\u7530A\u592a",
                "\x1b$B;3ED\x1b(BA\x1b$BB@\x1b(B", "\\ISO 2022 IR 87"},
        Written{"empty_first_group", "\\ISO 2022 IR 87", EVR_PN, L"=\u5c71\u7530^\u592a\u90ce", "=" + yamadaKanji,
                "\\ISO 2022 IR 87"},
        Written{"lines", "\\ISO 2022 IR 87", EVR_LO, L"\u5c71\u7530\r\n\u592a\u90ce",
                "\x1b$B;3ED\x1b(B\r\n\x1b$BB@O:\x1b(B", "\\ISO 2022 IR 87"},
        Written{"lines_latin1", "ISO 2022 IR 100", EVR_LO, L"Hello\r\nWorld", "Hello\r\nWorld", "ISO 2022 IR 100"},
        // A two-byte set as value 1 leaves ASCII as the initial G0 set.
        Written{"japanese_first", "ISO 2022 IR 87", EVR_LO, L"Yamada\u5c71", "Yamada\x1b$B;3\x1b(B", "ISO 2022 IR 87"},
        Written{"jisx0212", "\\ISO 2022 IR 159", EVR_LO, L"\u4e02", "\x1b$(D0!\x1b(B", "\\ISO 2022 IR 159"},
        // A letter and its combining accent are written as one character.
        Written{"combining_accent", "ISO_IR 100", EVR_LO, L"Cafe\u0301", "Caf\xE9", "ISO_IR 100", false, L"Caf\u00e9"},
        // Where nothing else fits, the item switches to UTF-8.
        Written{"latin1_gets_kanji", "ISO_IR 100", EVR_LO, L"M\u00fcller \u5c71", "M\xC3\xBCller \xE5\xB1\xB1",
                "ISO_IR 192", true},
        Written{"absent_gets_kanji", nullptr, EVR_LO, L"\u5c71\u7530", "\xE5\xB1\xB1\xE7\x94\xB0", "ISO_IR 192", true},
        Written{"japanese_gets_korean", "\\ISO 2022 IR 87", EVR_PN, L"Hong=\u5c71^\ud64d",
                "Hong=\xE5\xB1\xB1^\xED\x99\x8D", "ISO_IR 192", true},
        // The alphabetic group takes any set the list has, with its escape
        // sequences, each component returning to ASCII before "^": 山田^太郎
        // alone is the ideographic group of PS3.5 H.3.1, byte for byte.
        Written{"kanji_first_group", "\\ISO 2022 IR 87", EVR_PN, L"\u5c71\u7530^\u592a\u90ce", yamadaKanji,
                "\\ISO 2022 IR 87"},
        Written{"kanji_and_letters_first_group", "\\ISO 2022 IR 87", EVR_PN, L"\u5c71\u7530^Tarou",
                "\x1b$B;3ED\x1b(B^Tarou", "\\ISO 2022 IR 87"},
        // Διονυσιος: ESC - F designates Greek to G1 in place of Latin-1.
        Written{"greek_first_group", "ISO 2022 IR 100\\ISO 2022 IR 126", EVR_PN,
                L"\u0394\u03b9\u03bf\u03bd\u03c5\u03c3\u03b9\u03bf\u03c2",
                "\x1b-F\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2", "ISO 2022 IR 100\\ISO 2022 IR 126"},
        // Latin-1 is value 1's G1 set: no escape; Cyrillic is designated in
        // each component that uses it.
        Written{"cyrillic_components", "ISO 2022 IR 100\\ISO 2022 IR 144", EVR_PN,
                L"\u0418\u0432\u0430\u043d\u043e\u0432^\u041f\u0451\u0442\u0440^M\u00fcller",
                "\x1b-L\xB8\xD2\xD0\xDD\xDE\xD2^\x1b-L\xBF\xF1\xE2\xE0^M\xFCller",
                "ISO 2022 IR 100\\ISO 2022 IR 144"},
        // Text that no set of the list holds takes UTF-8 rather than a set
        // the reader was not configured for.
        Written{"absent_latin1_first_group", nullptr, EVR_PN, L"M\u00fcller^Hans", "M\xC3\xBCller^Hans", "ISO_IR 192",
                true},
        Written{"japanese_latin1_first_group", "\\ISO 2022 IR 87", EVR_PN, L"M\u00fcller^Hans",
                "M\xC3\xBCller^Hans", "ISO_IR 192", true},
        Written{"greek_first_group_under_latin1", "ISO_IR 100", EVR_PN,
                L"\u0394\u03b9\u03bf\u03bd\u03c5\u03c3\u03b9\u03bf\u03c2",
                "\xCE\x94\xCE\xB9\xCE\xBF\xCE\xBD\xCF\x85\xCF\x83\xCE\xB9\xCE\xBF\xCF\x82", "ISO_IR 192", true},
        // Components share one list: a set that one component adds is there
        // for the next, and each component designates it again.
        Written{"components_share_the_list", "ISO_IR 100", EVR_PN,
                L"M\u00fcller=\u0418\u0432\u0430\u043d^\u041f\u0451\u0442\u0440",
                "M\xFCller=\x1b-L\xB8\xD2\xD0\xDD^\x1b-L\xBF\xF1\xE2\xE0", "ISO 2022 IR 100\\ISO 2022 IR 144"},
        // When the last component needs UTF-8, the earlier ones are written
        // again in UTF-8 too: a name is never half in one character set.
        Written{"last_component_needs_utf8", "ISO_IR 144", EVR_PN, L"Ivan=\u0418\u0432\u0430\u043d^\u5c71",
                "Ivan=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD^\xE5\xB1\xB1", "ISO_IR 192", true},
        // Resets follow the VR: "=" and "^" are text outside person names,
        // and "\\" in LT, ST and UT; so one designation carries on across
        // them. CR, LF, FF and TAB reset in every VR.
        Written{"lt_equals_one_designation", "\\ISO 2022 IR 149", EVR_LT, L"\ud64d=\uae38\ub3d9",
                "\x1b$)C\xC8\xAB=\xB1\xE6\xB5\xBF", "\\ISO 2022 IR 149"},
        Written{"lo_equals_one_designation", "\\ISO 2022 IR 149", EVR_LO, L"\ud64d=\uae38\ub3d9",
                "\x1b$)C\xC8\xAB=\xB1\xE6\xB5\xBF", "\\ISO 2022 IR 149"},
        Written{"sh_caret_one_designation", "\\ISO 2022 IR 149", EVR_SH, L"\ud64d^\uae38", "\x1b$)C\xC8\xAB^\xB1\xE6",
                "\\ISO 2022 IR 149"},
        Written{"lo_values_designate_again", "\\ISO 2022 IR 149", EVR_LO, L"\ud64d\\\uae38",
                "\x1b$)C\xC8\xAB\\\x1b$)C\xB1\xE6", "\\ISO 2022 IR 149"},
        Written{"ut_backslash_is_text", "ISO_IR 100", EVR_UT, L"\u0418\u0432\u0430\u043d\\M\u00fcller",
                "\x1b-L\xB8\xD2\xD0\xDD\\M\x1b-A\xFCller", "ISO 2022 IR 100\\ISO 2022 IR 144"},
        Written{"tab_designates_again", "\\ISO 2022 IR 149", EVR_LT, L"\ud64d\t\uae38",
                "\x1b$)C\xC8\xAB\t\x1b$)C\xB1\xE6", "\\ISO 2022 IR 149"},
        Written{"st_tab_returns_to_ascii", "\\ISO 2022 IR 87", EVR_ST, L"\u5c71\t\u7530",
                "\x1b$B;3\x1b(B\t\x1b$BED\x1b(B", "\\ISO 2022 IR 87"},
        Written{"extra_delimiters_in_last_part", nullptr, EVR_PN, L"a^b^c^d^e^f=g=h=i", "a^b^c^d^e^f=g=h=i", ""},
        Written{"empty_name", "ISO_IR 100", EVR_PN, L"", "", "ISO_IR 100"},
        // UTF-8 can take the place of the default repertoire without a switch.
        Written{"absent_gets_emoji", nullptr, EVR_LO, L"\U0001F600", "\xF0\x9F\x98\x80", "ISO_IR 192"}),
    [](const auto& info) { return info.param.name; });

// Bytes written elsewhere, and what they read as.
struct Read {
    const char* name;
    const char* characterSet;
    std::string bytes;
    std::wstring text;
    DcmEVR vr = EVR_PN;
};

void PrintTo(const Read& c, std::ostream* os) { *os << c.name; }

class ReadValue : public ::testing::TestWithParam<Read> {};

TEST_P(ReadValue, DecodesTheBytes) {
    const Read& c = GetParam();
    EXPECT_EQ(decodeValue(c.bytes, c.vr, listFor(c.characterSet)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadValue,
    ::testing::Values(
        // A writer that stays in JIS X 0208 up to the delimiter: the lone "^"
        // is still a delimiter.
        Read{"no_return_before_delimiter", "\\ISO 2022 IR 87", "\x1b$B;3ED^\x1b$BB@O:",
             L"\u5c71\u7530^\u592a\u90ce"},
        Read{"no_return_at_end", "\\ISO 2022 IR 87", "\x1b$B$^", L"\u307e"},
        // The value names a set that (0008,0005) lacks.
        Read{"missing_japanese", "ISO 2022 IR 100", "\x1b$B;3\x1b(B\xE9", L"\u5c71\u00e9"},
        Read{"missing_japanese_single_byte", "ISO_IR 100", "M\xFC\x1b$B;3\x1b(B", L"M\u00fc\u5c71"},
        Read{"missing_latin1", nullptr, "\x1b-A\xE9", L"\u00e9"},
        Read{"missing_ascii", "ISO 2022 IR 13\\ISO 2022 IR 87", "\x1b$B;3\x1b(BA", L"\u5c71A"},
        // Two-byte Shift-JIS in ISO_IR 13 text: 表 = 95 5C.
        Read{"shift_jis", "ISO_IR 13", "\x95\x5C^\xB1", L"\u8868^\uff71"},
        Read{"shift_jis_code_extensions", "ISO 2022 IR 13\\ISO 2022 IR 87", "\x95\x5C^\xB1", L"\u8868^\uff71"},
        Read{"utf8_multiple_values", "ISO_IR 192", "\xE5\xB1\xB1\\\xE7\x94\xB0", L"\u5c71\\\u7530"},
        Read{"escape_in_utf8", "ISO_IR 192", "a\x1b$Bb", L"a\x1b$Bb"}, Read{"empty", "\\ISO 2022 IR 87", "", L""},
        // Writers that designate once for a whole text value.
        Read{"lt_equals_one_designation", "\\ISO 2022 IR 149", "\x1b$)C\xC8\xAB=\xB1\xE6\xB5\xBF",
             L"\ud64d=\uae38\ub3d9", EVR_LT},
        Read{"lo_equals_one_designation", "\\ISO 2022 IR 149", "\x1b$)C\xC8\xAB=\xB1\xE6\xB5\xBF",
             L"\ud64d=\uae38\ub3d9", EVR_LO},
        Read{"ut_backslash_one_designation", "\\ISO 2022 IR 149", "\x1b$)C\xC8\xAB\\\xB1\xE6", L"\ud64d\\\uae38",
             EVR_UT},
        Read{"st_latin1_after_cyrillic_backslash", "ISO 2022 IR 100\\ISO 2022 IR 144", "\x1b-L\xB8\\\x1b-A\xFC",
             L"\u0418\\\u00fc", EVR_ST}),
    [](const auto& info) { return info.param.name; });

struct Broken {
    const char* name;
    const char* characterSet;
    std::string bytes;
    const char* message;
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class BrokenValue : public ::testing::TestWithParam<Broken> {};

// A value that cannot be read is a failure, never an empty or partial text.
TEST_P(BrokenValue, FailsWithItsMessage) {
    const Broken& c = GetParam();
    try {
        std::wstring text = decodeValue(c.bytes, EVR_LO, listFor(c.characterSet));
        ADD_FAILURE() << "read as " << text.size() << " characters";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

constexpr const char* escapeAtEnd = "Invalid escape character (string end reached)";
constexpr const char* unknownEscape =
    "Encountered invalid escape character (invalid escape specific character set information)";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, BrokenValue,
    ::testing::Values(Broken{"lone_escape", "ISO 2022 IR 100", "ab\x1b", escapeAtEnd},
                      Broken{"escape_and_one_byte", "ISO 2022 IR 100", "ab\x1b(", escapeAtEnd},
                      Broken{"unknown_escape", "ISO 2022 IR 100", "ab\x1b(Zcd", unknownEscape},
                      Broken{"unknown_escape_at_end", "ISO 2022 IR 100", "ab\x1b(Z", unknownEscape},
                      // In a multi-valued VR "\\" ends the designation: a
                      // second value must designate its set again.
                      Broken{"lo_second_value_not_designated", "\\ISO 2022 IR 149", "\x1b$)C\xC8\xAB\\\xB1\xE6",
                             "Cannot convert to Unicode (84: Invalid or incomplete multibyte or wide character)\n"},
                      Broken{"latin1_without_character_set", nullptr, "Caf\xE9",
                             "Cannot convert to Unicode (84: Invalid or incomplete multibyte or wide character)\n"}),
    [](const auto& info) { return info.param.name; });

// Turns the repair of missing character sets off for one test.
class RepairOff {
public:
    RepairOff() { dcmtools::setRepairMissingCharacterSets(false); }
    ~RepairOff() { dcmtools::setRepairMissingCharacterSets(true); }
    RepairOff(const RepairOff&) = delete;
    RepairOff& operator=(const RepairOff&) = delete;
};

TEST(DcmTextCodec, WithoutRepairAnEscapeOutsideTheCharacterSetFails) {
    EXPECT_TRUE(dcmtools::repairsMissingCharacterSets());
    RepairOff off;
    EXPECT_THROW(decodeValue("\x1b$B;3", EVR_LO, listFor("ISO 2022 IR 100")), std::runtime_error);
    EXPECT_EQ(decodeValue("\x1b$B;3", EVR_LO, listFor("\\ISO 2022 IR 87")), L"\u5c71");
    EXPECT_EQ(decodeValue("Yamada\x1b$B;3\x1b(B", EVR_LO, listFor("ISO 2022 IR 87")), L"Yamada\u5c71");
}

TEST(DcmTextCodec, RepairLeavesTheCallersListAlone) {
    DcmCharacterSetList list = listFor("ISO 2022 IR 100");
    EXPECT_EQ(decodeValue("\x1b$B;3", EVR_LO, list), L"\u5c71");
    EXPECT_EQ(textOf(list), "ISO 2022 IR 100");
}

}  // namespace
