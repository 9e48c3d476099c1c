// MSH-18 and the reading of a message's bytes in the set it names, with the
// bytes annotated and cross-checked against iconv(1).

#include "hl7tk/HL7CharacterSet.h"
#include "hl7tk/HL7Message.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct CharsetCase {
    const char* name;
    std::string field;  // MSH-18 as written
    bool empty;
    bool known;
    std::string bytes;                   // read in the named set
    std::optional<std::string> decoded;  // UTF-8; nullopt: not valid in it
};

void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.name;
}

class CharacterSet : public testing::TestWithParam<CharsetCase> {};

TEST_P(CharacterSet, NamesItsSetAndReadsTheBytes) {
    const CharsetCase& c = GetParam();
    const HL7CharacterSet set(c.field, '~');
    EXPECT_EQ(set.isEmpty(), c.empty);
    EXPECT_EQ(set.isKnown(), c.known);
    EXPECT_EQ(set.field(), c.field);
    EXPECT_EQ(set.decode(c.bytes), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharacterSet,
    testing::Values(CharsetCase{"Empty", "", true, false, "abc", std::nullopt},
                    CharsetCase{"OnlyEmptyRepetitions", "~ ~", true, false, "abc", std::nullopt},
                    // "Müller": U+00FC as C3 BC.
                    CharsetCase{"Utf8", "UNICODE UTF-8", false, true, "M\xC3\xBCller", "M\xC3\xBCller"},
                    CharsetCase{"Utf8BlanksAround", " UNICODE UTF-8 ", false, true, "M\xC3\xBCller", "M\xC3\xBCller"},
                    // FC alone is Latin-1's ü, no UTF-8 sequence.
                    CharsetCase{"Latin1BytesAreNoUtf8", "UNICODE UTF-8", false, true, "M\xFCller", std::nullopt},
                    // An overlong '/' (C0 AF) and a surrogate (ED A0 80) are no UTF-8.
                    CharsetCase{"OverlongUtf8", "UNICODE UTF-8", false, true, "a\xC0\xAF", std::nullopt},
                    CharsetCase{"SurrogateInUtf8", "UNICODE UTF-8", false, true, "a\xED\xA0\x80", std::nullopt},
                    CharsetCase{"Latin1", "8859/1", false, true, "M\xFCller^Ren\xE9", "M\xC3\xBCller^Ren\xC3\xA9"},
                    // A4 is the euro sign in 8859/15 (E2 82 AC), the currency sign in 8859/1.
                    CharsetCase{"Latin9", "8859/15", false, true, "\xA4", "\xE2\x82\xAC"},
                    // E8 is Cyrillic small sha (U+0448, D1 88) in 8859/5.
                    CharsetCase{"Cyrillic", "8859/5", false, true, "\xE8", "\xD1\x88"},
                    // A5 has no character in 8859/3.
                    CharsetCase{"UnassignedIn8859_3", "8859/3", false, true, "\xA5", std::nullopt},
                    CharsetCase{"Ascii", "ASCII", false, true, "DOE^JOHN", "DOE^JOHN"},
                    CharsetCase{"IsoIr6IsAscii", "ISO IR6", false, true, "DOE", "DOE"},
                    CharsetCase{"EightBitsAreNoAscii", "ASCII", false, true, "Ren\xE9", std::nullopt},
                    // ESC $ B, JIS X 0208 3B33 4544 (山田), ESC ( B back to ASCII.
                    CharsetCase{"IsoIr87", "~ISO IR87", false, true, "\x1B$B;3ED\x1B(B^Tarou",
                                "\xE5\xB1\xB1\xE7\x94\xB0^Tarou"},
                    CharsetCase{"IsoIr87AfterAscii", "ISO IR6~ISO IR87", false, true, "\x1B$B;3\x1B(B", "\xE5\xB1\xB1"},
                    // ESC ( J: JIS X 0201 roman, whose 5C is the yen sign (C2 A5).
                    CharsetCase{"IsoIr14", "ISO IR14", false, true, "\x1B(J\\\x1B(B", "\xC2\xA5"},
                    // ESC $ ( D, JIS X 0212 3021 (丂, E4 B8 82).
                    CharsetCase{"IsoIr159", "~ISO IR87~ISO IR159", false, true, "\x1B$(D0!\x1B(B", "\xE4\xB8\x82"},
                    // Shift-JIS bytes of 山 are no ISO 2022.
                    CharsetCase{"EightBitsAreNoIso2022", "~ISO IR87", false, true, "\x8E\x52", std::nullopt},
                    CharsetCase{"NameInOtherCase", "unicode utf-8", false, false, "abc", std::nullopt},
                    CharsetCase{"NotInTheTable", "UTF-8", false, false, "abc", std::nullopt},
                    CharsetCase{"UnicodeWithoutEncoding", "UNICODE", false, false, "abc", std::nullopt},
                    CharsetCase{"MixOfLatin1AndJapanese", "8859/1~ISO IR87", false, false, "abc", std::nullopt}),
    [](const testing::TestParamInfo<CharsetCase>& info) { return info.param.name; });

struct EscapeCase {
    const char* name;
    std::string field;  // MSH-18 as written
    std::string bytes;  // PID-5 as sent: no HL7 delimiter, no backslash
    bool valid;         // the bytes are valid in the named set
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class EscapeSequence : public testing::TestWithParam<EscapeCase> {};

// An escape sequence is valid only where it designates a set that MSH-18
// names (or ASCII, where the text starts and returns); every other ESC, of
// another set, broken or bare, makes the text invalid, and so the message
// that carries it.
TEST_P(EscapeSequence, IsValidOnlyWhereTheNamedSetsDefineIt) {
    const EscapeCase& c = GetParam();
    const HL7CharacterSet set(c.field, '~');
    ASSERT_TRUE(set.isKnown());
    EXPECT_EQ(set.decode(c.bytes).has_value(), c.valid);

    HL7Message message;
    ASSERT_TRUE(message
                    .parse("MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A08|M1|P|2.5||||||" + c.field +
                           "\rPID|1||P1||" + c.bytes + "\r")
                    .good());
    EXPECT_EQ(HL7CharacterSet::fits(message), c.valid);
}

// The designations: ESC ( B ASCII, ESC ( J JIS X 0201 roman, ESC ( I JIS X
// 0201 katakana, ESC $ @ JIS C 6226-1978 and ESC $ B JIS X 0208, ESC $ ( D
// JIS X 0212, ESC $ A GB 2312, ESC $ ( C KS C 5601, ESC . A ISO 8859-1 into
// G2 with ESC N its single shift. 3021 (0!) is the first character of each
// two-byte set.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeSequence,
    testing::Values(EscapeCase{"KanjiUnderIsoIr87", "~ISO IR87", "\x1B$B;3ED\x1B(B", true},
                    EscapeCase{"OldKanjiUnderIsoIr87", "~ISO IR87", "\x1B$@;3ED\x1B(B", true},
                    EscapeCase{"RomanUnderIsoIr87", "~ISO IR87", "\x1B$B;3\x1B(JTarou", true},
                    EscapeCase{"SupplementaryUnderIsoIr87", "~ISO IR87", "\x1B$(D0!\x1B(B", false},
                    EscapeCase{"ChineseUnderIsoIr87", "~ISO IR87", "\x1B$A0!\x1B(B", false},
                    EscapeCase{"KatakanaUnderIsoIr87", "~ISO IR87", "\x1B(I1\x1B(B", false},
                    EscapeCase{"RomanUnderIsoIr14", "ISO IR14", "\x1B(JTarou\x1B(B", true},
                    EscapeCase{"KatakanaUnderIsoIr14", "ISO IR14", "\x1B(I1\x1B(B", false},
                    EscapeCase{"SupplementaryUnderIsoIr14", "ISO IR14", "\x1B$(D0!\x1B(B", false},
                    EscapeCase{"KanjiUnderIsoIr14", "ISO IR14", "\x1B$B;3\x1B(B", false},
                    EscapeCase{"SupplementaryUnderIsoIr159", "ISO IR159", "\x1B$(D0!\x1B(B", true},
                    EscapeCase{"KanjiAndSupplementary", "ISO IR6~ISO IR87~ISO IR159", "\x1B$B;3\x1B$(D0!\x1B(B", true},
                    EscapeCase{"KoreanUnderIsoIr159", "~ISO IR87~ISO IR159", "\x1B$(C0!\x1B(B", false},
                    EscapeCase{"ChineseUnderIsoIr159", "~ISO IR87~ISO IR159", "\x1B$A0!\x1B(B", false},
                    EscapeCase{"Latin1UnderIsoIr159", "~ISO IR87~ISO IR159", "\x1B.A\x1BNi", false},
                    EscapeCase{"KatakanaUnderIsoIr159", "~ISO IR87~ISO IR159", "\x1B(I1\x1B(B", false},
                    EscapeCase{"KanjiUnderIsoIr159Alone", "ISO IR159", "\x1B$B;3\x1B(B", false},
                    // ESC followed by what is no designation, or by too little.
                    EscapeCase{"NoDesignation", "~ISO IR87", "Doe\x1BZJohn", false},
                    EscapeCase{"BrokenDesignation", "~ISO IR87", "Doe\x1B$(", false},
                    EscapeCase{"EscapeAtTheEnd", "~ISO IR87", "Doe\x1B", false},
                    // A bare ESC where no set has escape sequences.
                    EscapeCase{"EscapeInAscii", "ASCII", "Doe\x1B(BJohn", false},
                    EscapeCase{"EscapeInLatin1", "8859/1", "M\xFCller\x1B", false},
                    EscapeCase{"EscapeInUtf8", "UNICODE UTF-8", "M\xC3\xBCller\x1B-A", false}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// MSH-18 of a message, split at the message's own repetition separator; a
// message fits when its set is not known or its bytes are valid in it.
TEST(CharacterSetOfAMessage, IsReadFromMsh18) {
    HL7Message japanese;
    ASSERT_TRUE(japanese
                    .parse("MSH|^#\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A08|M1|P|2.5||||||#ISO IR87\r"
                           "PID|1||P1||\x1B$B;3ED\x1B(B^Tarou\r")
                    .good());
    const HL7CharacterSet set = HL7CharacterSet::of(japanese);
    EXPECT_TRUE(set.isKnown());
    EXPECT_EQ(set.field(), "#ISO IR87");
    EXPECT_TRUE(HL7CharacterSet::fits(japanese));

    HL7Message latin1InUtf8;
    ASSERT_TRUE(latin1InUtf8
                    .parse("MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A08|M2|P|2.5||||||UNICODE UTF-8\r"
                           "PID|1||P1||M\xFCller\r")
                    .good());
    EXPECT_FALSE(HL7CharacterSet::fits(latin1InUtf8));

    HL7Message unnamed;
    ASSERT_TRUE(
        unnamed.parse("MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A08|M3|P|2.3.1\rPID|1||P1||M\xFCller\r").good());
    EXPECT_TRUE(HL7CharacterSet::of(unnamed).isEmpty());
    EXPECT_TRUE(HL7CharacterSet::fits(unnamed));
    EXPECT_TRUE(HL7CharacterSet::of(HL7Message()).isEmpty());
}

}  // namespace
