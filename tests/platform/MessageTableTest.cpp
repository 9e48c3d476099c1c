/*
 * Tests the message-table formatter. insertMessageArguments fills %n placeholders from a list of
 * strings. formatMessageFromTable looks up an event id in a given language, applies the inserts
 * and reports failure through the last-error slot. Every listed id, in each of the five languages,
 * must give text ending in CRLF.
 */
#include "platform/LastError.h"
#include "platform/MessageTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MessageTable, InsertsArgumentsInOnePass) {
    struct Case {
        std::string pattern;
        std::vector<std::string> inserts;
        std::string expected;
    };
    // Placeholders are 1-based and may run past one digit, as in %10. %% gives one percent sign,
    // while a missing index, a trailing percent or %x is copied unchanged.
    const Case cases[] = {
        {"\"%1\" started successfully.\r\n", {"Corvane"}, "\"Corvane\" started successfully.\r\n"},
        {"State: %1, Error: %2.", {"4", "x"}, "State: 4, Error: x."},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"%1 and %1", {"a"}, "a and a"},
        {"%1", {"%2 stays", "no"}, "%2 stays"},  // an insertion string is never scanned
        {"100%% done", {}, "100% done"},
        {"%3 is missing", {"a"}, "%3 is missing"},
        {"%10 of ten", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten of ten"},
        {"trailing %", {}, "trailing %"},
        {"%x stays", {"a"}, "%x stays"},
        // A string that ends a sentence is not given a second full stop.
        {"Error: %1.\r\n", {"found."}, "Error: found.\r\n"},
        {"Error: %1.\r\n", {"found"}, "Error: found.\r\n"},
        {"%1. Next", {"Wait..."}, "Wait... Next"},
        {"%1 and %2.", {"a.", "b"}, "a. and b."},
        {"%1..", {"a."}, "a.."},  // only the one stop that would double
        {"%1%%.", {"a."}, "a.%."},
    };
    // For "%1.." with "a.", one pattern stop is dropped, leaving "a..". In "%1%%." the insert is
    // followed by a percent sign, so nothing is dropped.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::insertMessageArguments(c.pattern, c.inserts), c.expected) << c.pattern;
    }
}

TEST(MessageTable, HoldsTheSixteenEventsInFiveLanguages) {
    const std::uint32_t ids[] = {0x40000001, 0x40000002, 0x40000003, 0x40000004, 0x40000005, 0x40000009,
                                 0x40000010, 0xC0000006, 0xC0000007, 0xC0000008, 0xC000000A, 0xC000000B,
                                 0xC000000C, 0xC000000D, 0xC000000E, 0xC000000F};
    for (const std::uint32_t language : {1033u, 1031u, 1034u, 1041u, 1042u}) {
        for (const std::uint32_t id : ids) {
            std::string text;
            // Two inserts are passed for every id, whatever its pattern uses, so extra inserts
            // must not cause a failure.
            EXPECT_TRUE(platform::formatMessageFromTable(id, language, {"x", "y"}, text)) << language << " " << id;
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << language << " " << id;
        }
    }
}

TEST(MessageTable, FormatsEnglishAndFallsBackFromNeutral) {
    std::string text;
    ASSERT_TRUE(platform::formatMessageFromTable(0xC000000E, platform::LanguageEnglishUs, {"4", "timed out"}, text));
    EXPECT_EQ(text, "Failed to wait for service to change to desired state, Desired State: 4, Error: timed out.\r\n");
    // The neutral language id is expected to give the English text.
    ASSERT_TRUE(platform::formatMessageFromTable(0x40000003, platform::LanguageNeutral, {"Corvane"}, text));
    EXPECT_EQ(text, "\"Corvane\" stopped successfully.\r\n");
    ASSERT_TRUE(platform::formatMessageFromTable(0x40000001, 1031, {"Corvane"}, text));
    EXPECT_EQ(text, "\"Corvane\" wurde erfolgreich gestartet.\r\n");
    ASSERT_TRUE(platform::formatMessageFromTable(0x40000001, 1041, {"Corvane"}, text));
    EXPECT_EQ(text, "「Corvane」が開始されました。\r\n");
}

TEST(MessageTable, AMissingMessageOrLanguageFails) {
    // The text is seeded so the test can see that a failed lookup empties the output. Language
    // 1036 is absent from the table and must also fail.
    std::string text = "old";
    EXPECT_FALSE(platform::formatMessageFromTable(0x40000006, platform::LanguageNeutral, {}, text));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorMrMidNotFound);
    EXPECT_EQ(text, "");
    EXPECT_FALSE(platform::formatMessageFromTable(0x40000001, 1036, {}, text));  // no French
}

}  // namespace
