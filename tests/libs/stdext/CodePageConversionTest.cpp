/*
 * Checks conversions between code page text, UTF-8 and wide strings. A successful conversion logs
 * a DEBUG line naming its direction. An unknown code page gives an empty result and an ERROR line.
 * Invalid UTF-8 throws std::range_error, and a character the code page lacks becomes '?'.
 * ScopedMemoryLog captures log lines while it is in scope.
 */
#include "stdext/CodePageConversion.h"

#include "support/MemoryLog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using testing_support::ScopedMemoryLog;

TEST(CodePageConversion, ConvertsToAndFromUtf8WithDebugLines) {
    ScopedMemoryLog log;
    EXPECT_EQ(codePageToUtf8(1252, "\xE4"), "\xC3\xA4");
    EXPECT_EQ(utf8ToCodePage(1252, "M\xC3\xBCller"), "\x4D\xFC\x6C\x6C\x65\x72");
    EXPECT_TRUE(log->hasLine("DEBUG", "Convert from code page 1252 to UTF-8"));
    EXPECT_TRUE(log->hasLine("DEBUG", "Convert from UTF-8 to code page 1252"));
}

TEST(CodePageConversion, UnknownCodePageLogsAndGivesEmpty) {
    ScopedMemoryLog log;
    EXPECT_EQ(codePageToUtf8(99999, "abc"), "");
    EXPECT_TRUE(log->hasLine(
        "ERROR", "Cannot convert string \"abc\" (3 bytes) from encoding 99999: The parameter is incorrect."));
    EXPECT_EQ(wideToCodePage(99999, L"abc"), "");
    EXPECT_TRUE(log->hasLine("ERROR", "Cannot convert wide string to encoding 99999: The parameter is incorrect."));
}

TEST(CodePageConversion, ErrorLineShowsOnlyTheStartOfTheInput) {
    ScopedMemoryLog log;
    // The prefix is 21 bytes, so the whole input is 521 bytes. The line must report that full size
    // yet stay under 200 characters.
    std::string order = "PID|||12345||Doe^John" + std::string(500, 'x');
    codePageToWide(99999, order);
    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].text.size(), 200u);
    EXPECT_NE(lines[0].text.find("(521 bytes)"), std::string::npos);
}

TEST(CodePageConversion, EmbeddedZeroIsData) {
    // The explicit length keeps the zero byte, which must come back as a wide zero at the same
    // place.
    EXPECT_EQ(codePageToWide(1252, std::string("a\0\xE4", 3)), std::wstring(L"a\0\u00e4", 3));
}

TEST(CodePageConversion, EmptyTextGivesEmptyWithoutError) {
    ScopedMemoryLog log;
    // Empty input is not a failure, so no "Cannot" line may appear.
    EXPECT_EQ(codePageToWide(1252, ""), L"");
    EXPECT_FALSE(log->contains("Cannot", "ERROR"));
}

TEST(CodePageConversion, InvalidUtf8ReachesTheCaller) {
    // \xC3 starts a two-byte sequence, and '(' cannot continue it.
    EXPECT_THROW(utf8ToCodePage(1252, "\xC3("), std::range_error);
}

TEST(CodePageConversion, UnexpressibleCharacterBecomesQuestionMark) {
    // The three bytes after 'a' form one character, and it is replaced by a single '?'.
    EXPECT_EQ(utf8ToCodePage(1252, "a\xE5\xB1\xB1"), "a?");
}

}  // namespace
