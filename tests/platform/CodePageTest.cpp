#include "platform/CodePage.h"
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Conversion;

struct RoundTrip {
    const char* name;
    unsigned codePage;
    std::string bytes;
    std::wstring wide;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class CodePageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodePageRoundTrip, DecodesAndEncodesKnownBytes) {
    const RoundTrip& c = GetParam();
    auto wide = platform::multiByteToWide(c.codePage, c.bytes, Conversion::Strict);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, c.wide);
    auto bytes = platform::wideToMultiByte(c.codePage, c.wide, Conversion::Strict);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    KnownBytes, CodePageRoundTrip,
    ::testing::Values(
        RoundTrip{"cp1252_mueller", 1252, "\x4D\xFC\x6C\x6C\x65\x72", L"M\u00fcller"},
        RoundTrip{"cp1252_euro", 1252, "\x80", L"\u20ac"},
        RoundTrip{"cp932_kanji", 932, "\x8E\x52\x93\x63", L"\u5c71\u7530"},       // 山田
        RoundTrip{"cp936_kanji", 936, "\xC9\xBD", L"\u5c71"},                     // 山
        RoundTrip{"iso8859_5_cyrillic", 28595, "\xBC\xDE\xE1\xDA\xD2\xD0", L"\u041c\u043e\u0441\u043a\u0432\u0430"},
        RoundTrip{"utf8", 65001, "\xE5\xB1\xB1 \xF0\x9F\x98\x80", L"\u5c71 \U0001F600"},
        RoundTrip{"ascii", 20127, "abc", L"abc"},
        RoundTrip{"embedded_zero", 1252, std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        RoundTrip{"empty", 1252, "", L""}),
    [](const auto& info) { return info.param.name; });

TEST(CodePage, UnknownCodePageFailsWithInvalidParameter) {
    platform::clearLastError();
    EXPECT_FALSE(platform::multiByteToWide(99999, "abc").has_value());
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidParameter);
    EXPECT_EQ(platform::errorText(platform::getLastError()), "The parameter is incorrect.");

    platform::clearLastError();
    EXPECT_FALSE(platform::wideToMultiByte(99999, L"abc").has_value());
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidParameter);
}

TEST(CodePage, LenientDecodingReplacesInvalidBytes) {
    // C3 followed by '(' is not a sequence; E2 82 at the end is cut off.
    auto wide = platform::multiByteToWide(65001, "a\xC3(b\xE2\x82");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, L"a\ufffd(b\ufffd");
}

std::string bytes(std::initializer_list<unsigned char> values) {
    return std::string(values.begin(), values.end());
}

// An invalid code unit of UTF-16 or UTF-32 is one U+FFFD: the units after it
// are read in step again.
TEST(CodePage, LenientDecodingSkipsAWholeInvalidCodeUnit) {
    struct Case {
        unsigned codePage;
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        // A lone high surrogate, a lone low surrogate.
        {1200, bytes({0x00, 0xD8, 'a', 0, 'b', 0}), L"\ufffdab"},
        {1200, bytes({'a', 0, 0x00, 0xDC, 'b', 0, 'c', 0}), L"a\ufffdbc"},
        {1201, bytes({0xDC, 0x00, 0, 'a'}), L"\ufffda"},
        // Cut off by the end.
        {1200, bytes({'a', 0, 'b'}), L"a\ufffd"},
        // Above U+10FFFF, a surrogate.
        {12000, bytes({'a', 0, 0, 0, 0x00, 0x00, 0x11, 0x00, 'b', 0, 0, 0}), L"a\ufffdb"},
        {12001, bytes({0x00, 0x00, 0xD8, 0x00, 0, 0, 0, 'a'}), L"\ufffda"},
    };
    for (const Case& c : cases) {
        auto wide = platform::multiByteToWide(c.codePage, c.bytes);
        ASSERT_TRUE(wide.has_value()) << c.codePage;
        EXPECT_EQ(*wide, c.wide) << c.codePage << " " << c.bytes.size();
    }
}

TEST(CodePage, LenientEncodingReplacesUnexpressibleCharacters) {
    auto bytes = platform::wideToMultiByte(1252, L"a\u5c71b");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "a?b");
}

TEST(CodePage, ValuesThatAreNotCharactersNeverReachTheOutput) {
    // Above U+10FFFF and surrogates: glibc would write the first as bytes no
    // UTF-8 reader accepts.
    const std::wstring text{L'a', static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0xD800), L'b'};
    for (unsigned codePage : {65001u, 1252u, 932u}) {
        auto bytes = platform::wideToMultiByte(codePage, text);
        ASSERT_TRUE(bytes.has_value()) << codePage;
        EXPECT_EQ(*bytes, "a??b") << codePage;
        EXPECT_FALSE(platform::wideToMultiByte(codePage, text, Conversion::Strict).has_value()) << codePage;
    }
}

struct Substitute {
    const char* name;
    unsigned codePage;
    std::wstring wide;
    std::string bytes;
};

void PrintTo(const Substitute& c, std::ostream* os) {
    *os << c.name;
}

class CodePageSubstitute : public ::testing::TestWithParam<Substitute> {};

// The '?' for a character the code page cannot take is written as the code
// page writes '?': in its own code units, and in ISO 2022 after the shift back
// to ASCII, so that a reader never takes it for half of another character.
TEST_P(CodePageSubstitute, IsWrittenInTheTargetEncoding) {
    const Substitute& c = GetParam();
    auto bytes = platform::wideToMultiByte(c.codePage, c.wide);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes);
}

const wchar_t LoneSurrogate = static_cast<wchar_t>(0xD800);

INSTANTIATE_TEST_SUITE_P(
    Lenient, CodePageSubstitute,
    ::testing::Values(Substitute{"utf16le_surrogate", 1200, {L'a', LoneSurrogate, L'b'}, std::string("a\0?\0b\0", 6)},
                      Substitute{"utf16be_surrogate", 1201, {L'a', LoneSurrogate}, std::string("\0a\0?", 4)},
                      Substitute{"utf32le_surrogate", 12000, {L'a', LoneSurrogate}, std::string("a\0\0\0?\0\0\0", 8)},
                      // 山ä山: ESC $ B switches to JIS X 0208, ESC ( B back to ASCII.
                      Substitute{"iso2022jp_unexpressible", 50220, L"\u5c71\u00e4\u5c71",
                                 "\x1B$B;3\x1B(B?\x1B$B;3\x1B(B"},
                      Substitute{"iso2022jp_surrogate", 50220, {L'\u5c71', LoneSurrogate}, "\x1B$B;3\x1B(B?"}),
    [](const auto& info) { return info.param.name; });

TEST(CodePage, StrictConversionFailsOnBadInput) {
    platform::clearLastError();
    EXPECT_FALSE(platform::wideToMultiByte(1252, L"a\u5c71b", Conversion::Strict).has_value());
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorNoUnicodeTranslation);
    EXPECT_FALSE(platform::multiByteToWide(65001, "a\xC3(", Conversion::Strict).has_value());
}

// A set known by its iconv name, read strictly: ISO-2022-JP-2 takes JIS X 0212
// (ESC $ ( D), which no code page here has, and refuses an 8-bit byte.
TEST(CodePage, ACharacterSetIsFoundByItsName) {
    auto wide = platform::charsetToWide("ISO-2022-JP-2", "a\x1B$(D0!\x1B(B\x1B$B;3\x1B(Bb");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, L"a\u4e02\u5c71b");

    platform::clearLastError();
    const std::string eightBit = {'a', '\xE9', 'b'};  // é as its one Latin-1 byte
    EXPECT_FALSE(platform::charsetToWide("ISO-2022-JP-2", eightBit).has_value());
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorNoUnicodeTranslation);

    platform::clearLastError();
    EXPECT_FALSE(platform::charsetToWide("NO-SUCH-SET", "abc").has_value());
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidParameter);
}

TEST(CodePage, ZeroAndThreeMeanTheAnsiCodePage) {
    EXPECT_EQ(platform::ansiCodePage(), 1252u);  // the test runs without CORVANE_ANSI_CODEPAGE
    EXPECT_STREQ(platform::codePageName(0), "CP1252");
    EXPECT_STREQ(platform::codePageName(3), "CP1252");
    auto wide = platform::multiByteToWide(0, "\xE4");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, L"\u00e4");
}

TEST(CodePage, StatefulEncodingEndsInInitialState) {
    auto bytes = platform::wideToMultiByte(50220, L"\u5c71");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "\x1B$B;3\x1B(B");
}

// A thread keeps its converters from one call to the next: a conversion that
// broke off inside a shift of a stateful encoding must not leave the next one
// reading or writing in that shift.
TEST(CodePage, EachConversionStartsInTheInitialState) {
    // 山 switches to JIS X 0208; ISO-2022-JP has no euro sign.
    EXPECT_FALSE(platform::wideToMultiByte(50220, L"\u5c71\u20ac", Conversion::Strict).has_value());
    EXPECT_EQ(platform::wideToMultiByte(50220, L"AB"), std::optional<std::string>("AB"));
    // A text that ends after the switch to JIS X 0208, then one in ASCII.
    EXPECT_EQ(platform::multiByteToWide(50220, "\x1B$B;3"), std::optional<std::wstring>(L"\u5c71"));
    EXPECT_EQ(platform::multiByteToWide(50220, "AB"), std::optional<std::wstring>(L"AB"));
}

// Every thread converts with converters of its own.
TEST(CodePage, ThreadsConvertAtTheSameTime) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                if (platform::wideToMultiByte(50220, L"\u5c71") != std::optional<std::string>("\x1B$B;3\x1B(B") ||
                    platform::multiByteToWide(1252, "\xFC") != std::optional<std::wstring>(L"\u00fc")) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CodePage, LargeInputConvertsWhole) {
    std::string input(100000, '\xE4');
    auto wide = platform::multiByteToWide(1252, input);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->size(), input.size());
    auto back = platform::wideToMultiByte(1252, *wide);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, input);
}

}  // namespace
