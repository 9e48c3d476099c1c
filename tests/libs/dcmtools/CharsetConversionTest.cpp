#include "dcmtools/CharsetConversion/CharsetConversion.h"

#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One text in one character set. Byte fixtures follow DICOM PS3.5 Annexes H,
// I and J and the PS3.3 examples of the single-byte sets where they have one.
struct Encoded {
    const char* name;
    const char* term;
    std::wstring text;
    std::string bytes;
};

void PrintTo(const Encoded& c, std::ostream* os) { *os << c.name; }

std::string convertFrom(const char* term, const std::wstring& text) {
    CCharsetConversion conversion;
    conversion.selectTable(term);
    return conversion.fromUnicode(text);
}

std::wstring convertTo(const char* term, const std::string& bytes) {
    CCharsetConversion conversion;
    conversion.selectTable(term);
    return conversion.toUnicode(bytes);
}

class CharsetRoundTrip : public ::testing::TestWithParam<Encoded> {};

TEST_P(CharsetRoundTrip, WritesAndReadsTheBytes) {
    const Encoded& c = GetParam();
    EXPECT_EQ(convertFrom(c.term, c.text), c.bytes);
    EXPECT_EQ(convertTo(c.term, c.bytes), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    KnownBytes, CharsetRoundTrip,
    ::testing::Values(
        Encoded{"ascii", "ISO_IR 6", L"Smith^John", "Smith^John"},
        Encoded{"latin1_e_acute", "ISO_IR 100", L"\u00e9", "\xE9"},
        Encoded{"latin1_mueller", "ISO_IR 100", L"M\u00fcller", "M\xFCller"},
        Encoded{"latin2_lodz", "ISO_IR 101", L"\u0141\u00f3d\u017a", "\xA3\xF3" "d\xBC"},
        Encoded{"latin3_c_circumflex", "ISO_IR 109", L"\u0109", "\xE6"},
        Encoded{"latin4_a_macron", "ISO_IR 110", L"\u0101", "\xE0"},
        // PS3.3 C.12.1.1.2 example "Люкceмбypг" (with Latin c, e, y and p).
        Encoded{"cyrillic", "ISO_IR 144", L"\u041b\u044e\u043a\u0063\u0065\u043c\u0431\u0079\u0070\u0433",
                "\xBB\xEE\xDA" "ce\xDC\xD1" "yp\xD3"},
        Encoded{"arabic", "ISO_IR 127", L"\u0642\u0628\u0627\u0646\u064a", "\xE2\xC8\xC7\xE6\xEA"},
        Encoded{"greek", "ISO_IR 126", L"\u0394\u03b9\u03bf\u03bd\u03c5\u03c3\u03b9\u03bf\u03c2",
                "\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2"},
        Encoded{"hebrew", "ISO_IR 138", L"\u05e9\u05e8\u05d5\u05df", "\xF9\xF8\xE5\xEF"},
        Encoded{"latin5_g_breve", "ISO_IR 148", L"\u011f\u00e3", "\xF0\xE3"},
        // PS3.5 H.3.2: ﾔﾏﾀﾞ^ﾀﾛｳ in JIS X 0201 katakana.
        Encoded{"jis_katakana", "ISO_IR 13", L"\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73",
                "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3"},
        Encoded{"jis_roman", "ISO_IR 14", L"Yamada", "Yamada"}, Encoded{"thai", "ISO_IR 166", L"\u0e01", "\xA1"},
        // ISO-IR 166 is a 96-character set: A0 is the no-break space.
        Encoded{"thai_no_break_space", "ISO_IR 166", L"\u00a0\u0e3f", "\xA0\xDF"},
        // PS3.5 H.3.1: 山田^太郎 and やまだ in JIS X 0208 (after ESC $ B).
        Encoded{"jisx0208_kanji", "ISO_IR 87", L"\u5c71\u7530\u592a\u90ce", "\x3B\x33\x45\x44\x42\x40\x4F\x3A"},
        Encoded{"jisx0208_hiragana", "ISO_IR 87", L"\u3084\u307e\u3060", "\x24\x64\x24\x5E\x24\x40"},
        Encoded{"jisx0208_first_kanji", "ISO_IR 87", L"\u4e9c", "\x30\x21"},
        Encoded{"jisx0208_fullwidth_tilde", "ISO_IR 87", L"\uff5e", "\x21\x41"},
        Encoded{"jisx0208_io", "ISO_IR 87", L"\u0401\u0451", "\x27\x27\x27\x57"},
        Encoded{"jisx0208_box_drawing", "ISO_IR 87", L"\u2500", "\x28\x21"},
        Encoded{"jisx0212_kanji", "ISO_IR 159", L"\u4e02", "\x30\x21"},
        Encoded{"jisx0212_tilde", "ISO_IR 159", L"\uff5e\u00a6", "\x22\x37\x22\x43"},
        // PS3.5 I.2: 洪^吉洞=홍^길동 in KS X 1001 (after ESC $ ) C).
        Encoded{"korean", "ISO_IR 149", L"\u6d2a^\u5409\u6d1e=\ud64d^\uae38\ub3d9",
                "\xFB\xF3^\xD1\xCE\xD4\xD7=\xC8\xAB^\xB1\xE6\xB5\xBF"},
        // PS3.5 J.2: Wang^XiaoDong=王^小東 in UTF-8.
        Encoded{"utf8", "ISO_IR 192", L"Wang^XiaoDong=\u738b^\u5c0f\u6771",
                "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE6\x9D\xB1"},
        Encoded{"utf8_outside_bmp", "ISO_IR 192", L"\U0001F600", "\xF0\x9F\x98\x80"},
        // UTF-8 keeps a decomposed accent as it is: no composition.
        Encoded{"utf8_decomposed", "ISO_IR 192", L"e\u0301", "e\xCC\x81"},
        // PS3.5 J.3: Wang^XiaoDong=王^小东 in GB 18030.
        Encoded{"gb18030", "GB18030", L"Wang^XiaoDong=\u738b^\u5c0f\u4e1c",
                "Wang^XiaoDong=\xCD\xF5^\xD0\xA1\xB6\xAB"},
        Encoded{"gb18030_outside_bmp", "GB18030", L"\U0001F600", "\x94\x39\xFC\x36"}),
    [](const auto& info) { return info.param.name; });

class CharsetCannotWrite : public ::testing::TestWithParam<Encoded> {};

// A text the set cannot express gives no bytes at all, never a replacement.
TEST_P(CharsetCannotWrite, GivesAnEmptyResult) {
    const Encoded& c = GetParam();
    EXPECT_EQ(convertFrom(c.term, c.text), "");
}

INSTANTIATE_TEST_SUITE_P(
    Unexpressible, CharsetCannotWrite,
    ::testing::Values(
        Encoded{"ascii_e_acute", "ISO_IR 6", L"Caf\u00e9", ""},
        Encoded{"latin1_euro", "ISO_IR 100", L"100 \u20ac", ""},
        Encoded{"latin1_no_best_fit", "ISO_IR 100", L"\u0141", ""},
        Encoded{"latin1_uncomposable_mark", "ISO_IR 100", L"q\u0301", ""},
        Encoded{"cyrillic_latin1", "ISO_IR 144", L"\u00e9", ""},
        Encoded{"katakana_kanji", "ISO_IR 13", L"\u5c71", ""},
        Encoded{"katakana_fullwidth", "ISO_IR 13", L"\u30a2", ""},
        Encoded{"roman_katakana", "ISO_IR 14", L"\uff71", ""},
        Encoded{"roman_yen", "ISO_IR 14", L"\u00a5", ""},
        Encoded{"roman_negative_wchar", "ISO_IR 14", std::wstring(1, static_cast<wchar_t>(-191)), ""},
        Encoded{"katakana_negative_wchar", "ISO_IR 13", std::wstring(1, static_cast<wchar_t>(-1)), ""},
        Encoded{"jisx0208_ascii", "ISO_IR 87", L"A", ""},
        Encoded{"jisx0208_backslash", "ISO_IR 87", L"\\", ""},
        Encoded{"jisx0208_kanji_and_ascii", "ISO_IR 87", L"\u5c71A", ""},
        Encoded{"jisx0208_halfwidth_katakana", "ISO_IR 87", L"\uff71", ""},
        Encoded{"jisx0212_ascii", "ISO_IR 159", L"A", ""},
        Encoded{"jisx0212_jisx0208_kanji", "ISO_IR 159", L"\u5c71", ""},
        Encoded{"jisx0212_halfwidth_katakana", "ISO_IR 159", L"\uff71", ""},
        Encoded{"korean_kana", "ISO_IR 149", L"\uff71", ""}, Encoded{"thai_latin1", "ISO_IR 166", L"\u00e9", ""},
        // Windows' Thai code page has these on C1 bytes; TIS 620 has none.
        Encoded{"thai_en_dash", "ISO_IR 166", L"CT Thorax \u2013 Abdomen", ""},
        Encoded{"thai_euro", "ISO_IR 166", L"\u20ac", ""}, Encoded{"thai_ellipsis", "ISO_IR 166", L"\u2026", ""},
        // The Greek set of 1987 has no euro sign (ISO 8859-7:2003 added it).
        Encoded{"greek_euro", "ISO_IR 126", L"\u20ac", ""}, Encoded{"greek_drachma", "ISO_IR 126", L"\u20af", ""},
        // Nor has the Korean set of 1987 (KS X 1001:1998 added it).
        Encoded{"korean_euro", "ISO_IR 149", L"\u20ac", ""},
        // C1 control characters are no characters of these sets.
        Encoded{"latin1_c1_control", "ISO_IR 100", L"a\u0085b", ""},
        Encoded{"cyrillic_c1_control", "ISO_IR 144", L"\u009f", ""}),
    [](const auto& info) { return info.param.name; });

// Writing composes a letter and the combining mark after it first, as a
// modality's keyboard or an HL7 sender may hand them over decomposed.
TEST(CharsetConversion, ComposesCombiningMarksBeforeWriting) {
    EXPECT_EQ(convertFrom("ISO_IR 100", L"e\u0301"), "\xE9");
    EXPECT_EQ(convertFrom("ISO_IR 100", L"Jose\u0301 Mu\u0308ller"), "Jos\xE9 M\xFCller");
    EXPECT_EQ(convertFrom("ISO_IR 101", L"Z\u030c"), "\xAE");            // Ž
    EXPECT_EQ(convertFrom("ISO_IR 87", L"\u304b\u3099"), "\x24\x2C");   // か + voiced mark = が
    EXPECT_EQ(convertFrom("ISO_IR 100", L"A\u030a"), "\xC5");           // Å
    // A character standing alone is not replaced by its canonical twin:
    // ANGSTROM SIGN is a JIS X 0208 cell, and ISO 8859-1 does not have it.
    EXPECT_EQ(convertFrom("ISO_IR 87", L"\u212b"), "\x22\x72");
    EXPECT_EQ(convertFrom("ISO_IR 100", L"\u212b"), "");
}

TEST(CharsetConversion, JisKatakanaReadsTwoByteShiftJisLeniently) {
    EXPECT_EQ(convertTo("ISO_IR 13", "\x8E\x52"), L"\u5c71");
}

struct Decoded {
    const char* name;
    std::string bytes;
    std::wstring text;
};

void PrintTo(const Decoded& c, std::ostream* os) { *os << c.name; }

class JisX0208Reading : public ::testing::TestWithParam<Decoded> {};

// The ISO_IR 87 reader takes any bytes: pairs form 16-bit codes.
TEST_P(JisX0208Reading, DecodesEveryCode) {
    EXPECT_EQ(convertTo("ISO_IR 87", GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, JisX0208Reading,
    ::testing::Values(
        Decoded{"first_kanji", "\x30\x21", L"\u4e9c"},
        Decoded{"hiragana_a", "\x24\x22", L"\u3042"},
        Decoded{"lone_ascii_byte", "\x41", L"A"},
        Decoded{"pair_then_lone_byte", "\x30\x21\x41", L"\u4e9cA"},
        Decoded{"reverse_solidus_cell", "\x21\x40", L"\\"},
        Decoded{"row_9_is_empty", "\x29\x21", L"\ufffd"},
        Decoded{"empty_cell_of_row_2", "\x22\x2F", L"\ufffd"},
        Decoded{"row_85_is_empty", "\x75\x21", L"\ufffd"},
        Decoded{"past_the_last_kanji", "\x74\x27", L"\ufffd"},
        Decoded{"delete_code", std::string("\x00\x7F", 2), L"\ufffd"},
        Decoded{"cp437_upper_half", std::string("\x00\x82", 2), L"\u00e9"},
        Decoded{"cp437_ff_is_nul", std::string("\x00\xFF", 2), std::wstring(1, L'\0')},
        Decoded{"eight_bit_pair", "\xB0\xA1", L"\ufffd"}),
    [](const auto& info) { return info.param.name; });

struct Rejected {
    const char* name;
    const char* term;
    std::string bytes;
};

void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }

class CharsetCannotRead : public ::testing::TestWithParam<Rejected> {};

TEST_P(CharsetCannotRead, RaisesNoTableWithTheSystemError) {
    const Rejected& c = GetParam();
    try {
        convertTo(c.term, c.bytes);
        FAIL() << "no exception";
    } catch (const CCharsetConversionExceptionNoTable& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot convert to Unicode (84: Invalid or incomplete multibyte or wide character)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    InvalidBytes, CharsetCannotRead,
    ::testing::Values(
        Rejected{"ascii_high_byte", "ISO_IR 6", "ab\x80"},
        Rejected{"thai_unassigned", "ISO_IR 166", "\xDB"},
        Rejected{"shift_jis_invalid_lead", "ISO_IR 13", "\xFD"},
        Rejected{"roman_high_byte", "ISO_IR 14", "A\xB1"},
        Rejected{"korean_invalid_pair", "ISO_IR 149", "\xFF\xFF"},
        Rejected{"jisx0212_odd_length", "ISO_IR 159", "\x30\x21\x30"},
        Rejected{"jisx0212_control_byte", "ISO_IR 159", "\x30\x0A"},
        Rejected{"jisx0212_eight_bit", "ISO_IR 159", "\xB0\xA1"},
        Rejected{"jisx0212_empty_cell", "ISO_IR 159", "\x22\x21"}),
    [](const auto& info) { return info.param.name; });

TEST(CharsetConversion, Utf8AndGb18030ReadBadBytesAsReplacementCharacters) {
    EXPECT_EQ(convertTo("ISO_IR 192", "a\xC3(b"), L"a\ufffd(b");
    EXPECT_EQ(convertTo("GB18030", "a\xFF" "b"), L"a\ufffdb");
}

const char* const singleByteSets[] = {"ISO_IR 6",   "ISO_IR 100", "ISO_IR 101", "ISO_IR 109", "ISO_IR 110",
                                      "ISO_IR 144", "ISO_IR 127", "ISO_IR 126", "ISO_IR 138", "ISO_IR 148",
                                      "ISO_IR 13",  "ISO_IR 14",  "ISO_IR 166"};

bool isC1(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F;
}

// Bytes that are read but never written: what later editions of the Greek
// standard added to ISO-IR 126 (the euro and drachma signs, ypogegrammeni).
bool isLaterAddition(const std::string& term, int value) {
    return term == "ISO_IR 126" && (value == 0xA4 || value == 0xA5 || value == 0xAA);
}

// Every byte a single-byte set defines as a character reads back to the same
// byte; the C1 control bytes are read but never written.
TEST(CharsetConversion, SingleByteSetsRoundTripEveryDefinedByte) {
    for (const char* term : singleByteSets) {
        CCharsetConversion conversion;
        conversion.selectTable(term);
        int defined = 0;
        for (int value = 0; value < 256; ++value) {
            std::string byte(1, static_cast<char>(value));
            std::wstring text;
            try {
                text = conversion.toUnicode(byte);
            } catch (const CCharsetConversionExceptionNoTable&) {
                continue;
            }
            ++defined;
            ASSERT_EQ(text.size(), 1u) << term << " byte " << value;
            const bool readOnly = isC1(static_cast<unsigned char>(value)) || isLaterAddition(term, value);
            EXPECT_EQ(conversion.fromUnicode(text), readOnly ? "" : byte) << term << " byte " << value;
        }
        EXPECT_GE(defined, 128) << term;
    }
}

// Every character that any of these sets, or the Windows code pages built on
// them, puts on a byte; and the C1 control characters.
std::vector<wchar_t> singleByteRepertoires() {
    std::set<wchar_t> characters;
    for (wchar_t c = 0x80; c <= 0x9F; ++c) characters.insert(c);
    for (unsigned codePage : {20127u, 28591u, 28592u, 28593u, 28594u, 28595u, 28596u, 28597u, 28598u, 28599u, 28601u,
                              874u,   1250u,  1251u,  1252u,  1253u,  1254u,  1255u,  1256u,  1257u,  1258u}) {
        for (int value = 0; value < 256; ++value) {
            auto text = platform::multiByteToWide(codePage, std::string(1, static_cast<char>(value)));
            if (text) characters.insert(text->begin(), text->end());
        }
    }
    for (wchar_t c = 0xFF61; c <= 0xFF9F; ++c) characters.insert(c);  // JIS X 0201 katakana
    return {characters.begin(), characters.end()};
}

class SingleByteSet : public ::testing::TestWithParam<const char*> {};

// ISO 2022 leaves 0x80 to 0x9F to the C1 controls: conformant readers
// refuse those bytes in text, so no character may be written there.
TEST_P(SingleByteSet, WritesNoC1Byte) {
    CCharsetConversion conversion;
    conversion.selectTable(GetParam());
    static const std::vector<wchar_t> candidates = singleByteRepertoires();
    int written = 0;
    for (wchar_t c : candidates) {
        const std::string bytes = conversion.fromUnicode(std::wstring(1, c));
        if (bytes.empty()) continue;
        ++written;
        for (char b : bytes) EXPECT_FALSE(isC1(static_cast<unsigned char>(b))) << std::hex << "U+" << int(c);
    }
    EXPECT_GE(written, 95);  // at least the printable ASCII characters
}

INSTANTIATE_TEST_SUITE_P(Iso2022, SingleByteSet, ::testing::ValuesIn(singleByteSets), [](const auto& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    return name;
});

TEST(CharsetConversion, SelectsTheCodePageOfTheTerm) {
    CCharsetConversion conversion;
    EXPECT_EQ(conversion.getSelectedTerm(), "");
    EXPECT_EQ(conversion.getCodePage(), 0u);
    conversion.selectTable("ISO_IR 100");
    EXPECT_EQ(conversion.getSelectedTerm(), "ISO_IR 100");
    EXPECT_EQ(conversion.getCodePage(), 28591u);
    conversion.selectTable("ISO_IR 87");
    EXPECT_EQ(conversion.getSelectedTerm(), "ISO_IR 87");
    EXPECT_EQ(conversion.getCodePage(), 0u);
    conversion.selectTable("GB18030");
    EXPECT_EQ(conversion.getCodePage(), 54936u);
    conversion.selectTable("ISO_IR 166");
    EXPECT_EQ(conversion.getCodePage(), 28601u);  // ISO 8859-11
}

TEST(CharsetConversion, UnknownTermRaisesAndLeavesNoTermSelected) {
    for (const char* term : {"iso_ir 100", "ISO 2022 IR 100", "ISO_IR 999", ""}) {
        CCharsetConversion conversion;
        conversion.selectTable("ISO_IR 100");
        try {
            conversion.selectTable(term);
            FAIL() << "no exception for '" << term << "'";
        } catch (const CCharsetConversionExceptionNoTable& e) {
            EXPECT_STREQ(e.what(), "The requested ISO table doesn't exist");
        }
        EXPECT_EQ(conversion.getSelectedTerm(), "");
        EXPECT_EQ(conversion.getCodePage(), 0u);
        // Nothing selected: nothing can be written, and reading says why.
        EXPECT_EQ(conversion.fromUnicode(L"abc"), "");
        EXPECT_THROW(conversion.toUnicode("abc"), CCharsetConversionExceptionNoTable);
    }
}

TEST(CharsetConversion, ExceptionsAreRuntimeErrors) {
    CCharsetConversion conversion;
    EXPECT_THROW(conversion.selectTable("nope"), CCharsetConversionException);
    EXPECT_THROW(conversion.selectTable("nope"), std::runtime_error);
}

TEST(CharsetConversion, EmptyInputGivesEmptyResult) {
    for (const char* term : {"ISO_IR 6", "ISO_IR 87", "ISO_IR 159", "ISO_IR 192"}) {
        CCharsetConversion conversion;
        conversion.selectTable(term);
        EXPECT_EQ(conversion.fromUnicode(L""), "") << term;
        EXPECT_EQ(conversion.toUnicode(""), L"") << term;
    }
    CCharsetConversion nothingSelected;
    EXPECT_EQ(nothingSelected.toUnicode(""), L"");
}

TEST(CharsetConversion, EmbeddedNulIsData) {
    EXPECT_EQ(convertFrom("ISO_IR 100", std::wstring(L"a\0\u00e9", 3)), std::string("a\0\xE9", 3));
    EXPECT_EQ(convertTo("ISO_IR 100", std::string("a\0\xE9", 3)), std::wstring(L"a\0\u00e9", 3));
}

// Converters share only constant tables; each thread makes its own.
TEST(CharsetConversion, ThreadsConvertAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                CCharsetConversion conversion;
                conversion.selectTable(t % 2 == 0 ? "ISO_IR 87" : "ISO_IR 100");
                std::wstring text = t % 2 == 0 ? L"\u5c71\u7530" : L"M\u00fcller";
                if (conversion.toUnicode(conversion.fromUnicode(text)) != text) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
