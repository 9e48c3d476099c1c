/*
 * Tests the helpers in StringUtils: compare with a case sensitivity, toUpper limited to ASCII,
 * trim with a predicate, excerpt for showing raw bytes in messages, and replaceAll.
 */
#include "stdext/StringUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct CompareCase {
    std::string a;
    std::string b;
    CaseSensitivity sensitivity;
    int sign;
};

TEST(StringUtils, Compare) {
    const CompareCase cases[] = {
        {"Debug", "DEBUG", CaseSensitivity::Insensitive, 0},
        {"Debug", "DEBUG", CaseSensitivity::Sensitive, 1},
        {"m\xC3\xBCller", "M\xC3\x9CLLER", CaseSensitivity::Insensitive, 1},  // only a-z fold
        {"ab", "abc", CaseSensitivity::Sensitive, -1},
        {"AB", "abc", CaseSensitivity::Insensitive, -1},
        {"", "", CaseSensitivity::Sensitive, 0},
    };
    for (const auto& c : cases) {
        int result = stdext::compare(c.a, c.b, c.sensitivity);
        // Only the sign of compare's result is checked; (result > 0) - (result < 0) turns it into
        // -1, 0 or 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(StringUtils, CompareRejectsUnknownSensitivity) {
    try {
        // The cast makes a value outside the enum, and the exception's message names its number.
        stdext::compare("a", "b", static_cast<CaseSensitivity>(2));
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unable to compare strings given unknown CaseSensitivity of 2");
    }
}

TEST(StringUtils, ToUpperChangesOnlyAsciiLetters) {
    EXPECT_EQ(stdext::toUpper("abz AZ 09 {}"), "ABZ AZ 09 {}");
    // Bytes above 0x7F are left as they are.
    EXPECT_EQ(stdext::toUpper("\xC3\xA4\xFF\x80"), "\xC3\xA4\xFF\x80");
}

TEST(StringUtils, Trim) {
    auto blank = [](char c) { return c == ' '; };
    struct Case {
        std::string in;
        std::string out;
    };
    // Only characters the predicate accepts are trimmed, so the tab after the leading space stays.
    const Case cases[] = {{"  a b  ", "a b"}, {"    ", ""}, {"", ""}, {"x", "x"}, {" \tx", "\tx"}};
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(stdext::trim(text, blank), c.out);
        EXPECT_EQ(text, c.out);
    }
    std::string unchanged = "  a  ";
    // An empty predicate trims nothing.
    EXPECT_EQ(stdext::trim(unchanged, {}), "  a  ");
}

TEST(StringUtils, ExcerptIsShortAndPrintable) {
    // excerpt puts the text in quotes, shows the backslash and control bytes as \x with lower-case
    // hex, and ends with the byte count: "MSH|^~\\&|\r" is 10 bytes long.
    EXPECT_EQ(stdext::excerpt("MSH|^~\\&|\r"), "\"MSH|^~\\x5c&|\\x0d\" (10 bytes)");
    std::string longText(1000, 'x');
    // With a limit of 8, only the first eight bytes are shown, followed by "...", while the count
    // stays the full 1000.
    std::string shown = stdext::excerpt(longText, 8);
    EXPECT_EQ(shown, "\"xxxxxxxx...\" (1000 bytes)");
    EXPECT_EQ(stdext::excerpt(std::string("\0\xFC", 2)), "\"\\x00\\xfc\" (2 bytes)");
}

TEST(StringUtils, ReplaceAll) {
    struct Case {
        std::string text;
        std::string from;
        std::string to;
        bool all;
        std::string result;
    };
    // Scanning goes on after the inserted text, matches do not overlap ("aaa" gives "ba"), false
    // replaces only the first match, and an empty search text changes nothing.
    const Case cases[] = {
        {"abab", "ab", "abab", true, "abababab"},  // inserted text is not searched again
        {"a-b-c", "-", "+", false, "a+b-c"},
        {"a-b-c", "-", "+", true, "a+b+c"},
        {"a-b-c", "-", "", true, "abc"},
        {"aaa", "aa", "b", true, "ba"},
        {"", "a", "b", true, ""},
        {"abc", "", "x", true, "abc"},
        {"abc", "x", "y", true, "abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        replaceAll(text, c.from, c.to, c.all);
        EXPECT_EQ(text, c.result) << c.text << ": " << c.from << " -> " << c.to;
    }
}

}  // namespace
