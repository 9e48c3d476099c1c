/*
 * Checks stdext's UTF-8 conversions: valid forms must decode to the expected wide text and encode
 * back to the same bytes, malformed input must throw std::range_error with the text "bad
 * conversion", and wide values that are not characters must encode as U+FFFD.
 */
#include "stdext/Utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Decode {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

// Prints only the case name, so failure messages show no raw bytes.
void PrintTo(const Decode& c, std::ostream* os) { *os << c.name; }

class Utf8Decode : public ::testing::TestWithParam<Decode> {};

// Checking both directions on every case ties the encoder to the decoder, including for the empty
// text and for a zero inside the text.
TEST_P(Utf8Decode, DecodesAndEncodesBack) {
    EXPECT_EQ(stdext::utf8ToWide(GetParam().utf8), GetParam().wide);
    EXPECT_EQ(stdext::wideToUtf8(GetParam().wide), GetParam().utf8);
}

// The name field becomes the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    ValidForms, Utf8Decode,
    ::testing::Values(Decode{"empty", "", L""},
                      Decode{"one_byte", "A", L"A"},
                      Decode{"two_bytes", "\xC3\xA4", L"\u00e4"},
                      Decode{"three_bytes", "\xE2\x82\xAC", L"\u20ac"},
                      Decode{"four_bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
                      Decode{"highest", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
                      Decode{"bom_is_a_character", "\xEF\xBB\xBFx", L"\ufeffx"},
                      Decode{"embedded_zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

struct Invalid {
    const char* name;
    std::string utf8;
};

void PrintTo(const Invalid& c, std::ostream* os) { *os << c.name; }

class Utf8Invalid : public ::testing::TestWithParam<Invalid> {};

// Only std::range_error is caught; any other exception type escapes the block and googletest
// reports it as a failure.
TEST_P(Utf8Invalid, ThrowsBadConversion) {
    try {
        stdext::utf8ToWide(GetParam().utf8);
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
}

INSTANTIATE_TEST_SUITE_P(
    InvalidForms, Utf8Invalid,
    ::testing::Values(Invalid{"lone_continuation", "\x80"},
                      Invalid{"bad_follower", "\xC3\x41"},
                      Invalid{"truncated_three", "ab\xE2\x82"},
                      Invalid{"truncated_four", "\xF0\x9F\x98"},
                      Invalid{"overlong_zero", "\xC0\x80"},
                      Invalid{"overlong_slash", "\xE0\x80\xAF"},
                      Invalid{"overlong_four", "\xF0\x80\x80\x80"},
                      Invalid{"above_10ffff", "\xF4\x90\x80\x80"},
                      Invalid{"five_bytes", "\xF8\x88\x80\x80\x80"},
                      Invalid{"six_bytes", "\xFC\x84\x80\x80\x80\x80"},
                      Invalid{"surrogate", "\xED\xA0\xBD"},
                      Invalid{"byte_ff", "\xFF"}),
    [](const auto& info) { return info.param.name; });

// Each half of a UTF-16 pair is encoded on its own, so the pair gives two EF BF BD sequences; the
// second case needs a wchar_t wide enough to hold 0x110000.
TEST(Utf8Encode, SurrogatesAndOutOfRangeBecomeReplacementCharacter) {
    std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(stdext::wideToUtf8(pair), "\xEF\xBF\xBD\xEF\xBF\xBD");
    std::wstring tooHigh{static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(stdext::wideToUtf8(tooHigh), "\xEF\xBF\xBD");
}

}  // namespace
