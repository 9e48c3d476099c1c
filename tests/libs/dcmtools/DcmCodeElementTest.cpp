/*
 * Tests DcmCodeElement, which holds a defined term and an escape sequence. A null text reads back
 * as an empty string, and equality compares both texts. The static canEncode reports whether one
 * term's set can hold a wide string, and throws CCharsetConversionExceptionNoTable for a term it
 * has no table for. The static findForText fills an element with the preferred set for a text and
 * returns whether it found one. The parameterized suites print each case by its name field only.
 */
#include "dcmtools/CharsetConversion/CharsetConversionException.h"
#include "dcmtools/DcmCodeElement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A null term or escape sequence reads back as an empty C string, so an element built from two
// nulls is empty and equals a default-constructed one.
TEST(DcmCodeElement, NullTextsAreEmpty) {
    DcmCodeElement element(nullptr, nullptr);
    EXPECT_STREQ(element.getTerm(), "");
    EXPECT_STREQ(element.getEscapeSequence(), "");
    EXPECT_TRUE(element.isEmpty());
    EXPECT_EQ(element, DcmCodeElement());
}

// Equality needs both the term and the escape sequence to match, and a null escape sequence
// differs from a present one. An element with only an escape sequence is not empty, so isEmpty
// looks at both texts.
TEST(DcmCodeElement, ComparesBothTexts) {
    EXPECT_EQ(DcmCodeElement("ISO_IR 87", "\x1b$B"), DcmCodeElement("ISO_IR 87", "\x1b$B"));
    EXPECT_NE(DcmCodeElement("ISO_IR 87", "\x1b$B"), DcmCodeElement("ISO_IR 87", nullptr));
    EXPECT_NE(DcmCodeElement("ISO_IR 100", nullptr), DcmCodeElement("ISO_IR 101", nullptr));
    EXPECT_FALSE(DcmCodeElement(nullptr, "\x1b(B").isEmpty());
}

// One canEncode case: name labels the generated test, term is the defined term passed as a C
// string, and expected is the answer for text.
struct CanEncode {
    const char* name;
    const char* term;
    std::wstring text;
    bool expected;
};

// gtest finds this overload by argument-dependent lookup, so a failure prints the case name
// instead of a byte dump of the struct.
void PrintTo(const CanEncode& c, std::ostream* os) { *os << c.name; }

class DcmCodeElementCanEncode : public ::testing::TestWithParam<CanEncode> {};

// canEncode is static, so only the term and the text decide the result, with no element state
// involved.
TEST_P(DcmCodeElementCanEncode, TellsWhetherTheSetExpressesTheText) {
    EXPECT_EQ(DcmCodeElement::canEncode(GetParam().term, GetParam().text), GetParam().expected);
}

// Empty text is never encodable, not even under ISO_IR 192. ISO_IR 13 takes half-width katakana
// but not a kanji, and ISO_IR 87 refuses the ASCII letter A. The lambda names each test after its
// name field, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcmCodeElementCanEncode,
    ::testing::Values(CanEncode{"ascii", "ISO_IR 6", L"Smith", true},
                      CanEncode{"ascii_accent", "ISO_IR 6", L"\u00e9", false},
                      CanEncode{"empty_text", "ISO_IR 192", L"", false},
                      CanEncode{"latin1_accent", "ISO_IR 100", L"\u00e9", true},
                      CanEncode{"latin1_euro", "ISO_IR 100", L"\u20ac", false},
                      CanEncode{"katakana_kanji", "ISO_IR 13", L"\u5c71", false},
                      CanEncode{"katakana_halfwidth", "ISO_IR 13", L"\uff71", true},
                      CanEncode{"jisx0208_kanji", "ISO_IR 87", L"\u5c71", true},
                      CanEncode{"jisx0208_ascii", "ISO_IR 87", L"A", false},
                      CanEncode{"utf8_anything", "ISO_IR 192", L"\U0001F600", true}),
    [](const auto& info) { return info.param.name; });

// An unknown term raises instead of returning false, and so does a null term. The ISO 2022
// spelling of Latin-1 counts as unknown here, although ISO_IR 100 is known.
TEST(DcmCodeElement, CanEncodeWithAnUnknownTermRaises) {
    EXPECT_THROW(DcmCodeElement::canEncode("ISO 2022 IR 100", L"a"), CCharsetConversionExceptionNoTable);
    EXPECT_THROW(DcmCodeElement::canEncode(nullptr, L"a"), CCharsetConversionExceptionNoTable);
}

// One findForText case: the text, and the term and escape sequence expected in the filled element.
// A null escape sequence stands for a set that is used without one.
struct FindForText {
    const char* name;
    std::wstring text;
    const char* term;
    const char* escapeSequence;
};

void PrintTo(const FindForText& c, std::ostream* os) { *os << c.name; }

class DcmCodeElementFindForText : public ::testing::TestWithParam<FindForText> {};

// ASSERT ends the case when nothing is found, so the comparison never runs against an element that
// was left unfilled.
TEST_P(DcmCodeElementFindForText, PicksThePreferredSet) {
    DcmCodeElement found;
    ASSERT_TRUE(DcmCodeElement::findForText(GetParam().text, found));
    EXPECT_EQ(found, DcmCodeElement(GetParam().term, GetParam().escapeSequence));
}

// Single-byte sets first, in the order of their ISO-IR numbers in DICOM's
// table, then the multi-byte sets, UTF-8 last but one.
INSTANTIATE_TEST_SUITE_P(Cases, DcmCodeElementFindForText,
                         ::testing::Values(FindForText{"ascii", L"Smith^John", "ISO_IR 6", nullptr},
                                           FindForText{"backslash", L"a\\b", "ISO_IR 6", nullptr},
                                           FindForText{"e_acute", L"\u00e9", "ISO_IR 100", nullptr},
                                           FindForText{"cent_sign_in_latin1", L"\u00a2", "ISO_IR 100", nullptr},
                                           FindForText{"polish", L"\u0141\u00f3d\u017a", "ISO_IR 101", nullptr},
                                           FindForText{"g_breve", L"\u011f", "ISO_IR 109", nullptr},
                                           FindForText{"cyrillic", L"\u041b\u044e\u043a", "ISO_IR 144", nullptr},
                                           FindForText{"arabic", L"\u0642", "ISO_IR 127", nullptr},
                                           FindForText{"greek", L"\u0394", "ISO_IR 126", nullptr},
                                           FindForText{"hebrew", L"\u05e9", "ISO_IR 138", nullptr},
                                           FindForText{"turkish", L"\u011f\u00e3", "ISO_IR 148", nullptr},
                                           FindForText{"halfwidth_katakana", L"\uff71", "ISO_IR 13", nullptr},
                                           FindForText{"thai", L"\u0e01", "ISO_IR 166", nullptr},
                                           // Typographic punctuation that no ISO 8859 set or TIS 620
                                           // holds: only Windows code pages have it (on C1 bytes).
                                           FindForText{"en_dash", L"\u2013", "ISO_IR 192", nullptr},
                                           FindForText{"em_dash", L"\u2014", "ISO_IR 192", nullptr},
                                           FindForText{"bullet", L"\u2022", "ISO_IR 192", nullptr},
                                           FindForText{"euro", L"\u20ac", "ISO_IR 192", nullptr},
                                           // The Greek set of 1987 has the single curly quotes.
                                           FindForText{"left_single_quote", L"\u2018", "ISO_IR 126", nullptr},
                                           FindForText{"kanji", L"\u5c71\u7530", "ISO_IR 87", "\x1b$B"},
                                           FindForText{"jisx0212_kanji", L"\u4e02", "ISO_IR 159", "\x1b$(D"},
                                           FindForText{"hangul", L"\ud64d", "ISO_IR 149", "\x1b$)C"},
                                           FindForText{"kanji_and_halfwidth_katakana", L"\u5c71\uff71", "ISO_IR 192",
                                                       nullptr},
                                           FindForText{"emoji", L"\U0001F600", "ISO_IR 192", nullptr}),
                         [](const auto& info) { return info.param.name; });

// The element starts with ISO_IR 100 in it. On empty text findForText returns false and clears it,
// so a caller cannot read a stale set after the failure.
TEST(DcmCodeElement, FindForTextOfTheEmptyTextFindsNothing) {
    DcmCodeElement found("ISO_IR 100", nullptr);
    EXPECT_FALSE(DcmCodeElement::findForText(L"", found));
    EXPECT_TRUE(found.isEmpty());
}

}  // namespace
