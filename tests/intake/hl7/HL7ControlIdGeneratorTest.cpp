#include "intake/hl7/HL7ControlIdGenerator.h"

#include "support/LocalTime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using testing_support::localTime;

struct FormatCase {
    int year, month, day, hour, minute, second, millisecond;
    const char* id;
};

TEST(HL7ControlIdGenerator, TheTextIsYearMonthDayAndTimeNumberWithoutLeadingZeros) {
    const std::vector<FormatCase> cases = {
        {2026, 3, 5, 9, 5, 3, 7, "MSG20263590503007"}, {2026, 3, 5, 9, 7, 2, 45, "MSG20263590702045"},
        {2026, 1, 1, 0, 0, 0, 0, "MSG2026110"},        {2026, 12, 31, 23, 59, 59, 999, "MSG20261231235959999"},
        {2026, 10, 20, 0, 0, 1, 0, "MSG202610201000"},
    };
    for (const FormatCase& c : cases) {
        platform::LocalTime time;
        time.year = c.year;
        time.month = c.month;
        time.day = c.day;
        time.hour = c.hour;
        time.minute = c.minute;
        time.second = c.second;
        time.millisecond = c.millisecond;
        EXPECT_EQ(HL7ControlIdGenerator::format(time), c.id);
    }
}

// Hands out the IDs of a clock that the test moves.
class ControlIdTest : public testing::Test {
protected:
    std::string at(int year, int month, int day, int hour, int minute, int second, int millisecond) {
        now_ = localTime(year, month, day, hour, minute, second, millisecond);
        return generator_.next();
    }

    platform::TimePoint now_;
    platform::ScopedClock clock_{[this] { return now_; }};
    HL7ControlIdGenerator generator_;
};

TEST_F(ControlIdTest, TheSameMillisecondOrAClockGoneBackMovesOnByOneMillisecond) {
    EXPECT_EQ(at(2026, 3, 5, 9, 5, 3, 7), "MSG20263590503007");
    EXPECT_EQ(at(2026, 3, 5, 9, 5, 3, 7), "MSG20263590503008");
    EXPECT_EQ(at(2026, 3, 5, 9, 5, 3, 7), "MSG20263590503009");
    // The clock goes back an hour (daylight saving time ends).
    EXPECT_EQ(at(2026, 3, 5, 8, 5, 3, 500), "MSG20263590503010");
    EXPECT_EQ(at(2026, 3, 5, 9, 5, 4, 0), "MSG20263590504000");
    // Across midnight the date moves with the time.
    EXPECT_EQ(at(2026, 3, 5, 23, 59, 59, 999),
              "MSG20263523595999"
              "9");
    EXPECT_EQ(at(2026, 3, 5, 23, 59, 59, 999), "MSG2026360");
}

// Month, day and time number have no fixed width: different days give the
// same text. Within a run the later one moves on until its text is new.
TEST_F(ControlIdTest, TwoDaysThatGiveTheSameTextDoNotShareAnId) {
    const std::string first = at(2026, 1, 1, 1, 23, 45, 678);
    EXPECT_EQ(first, "MSG20261112345678");
    EXPECT_EQ(HL7ControlIdGenerator::format(platform::toLocalTime(localTime(2026, 1, 11, 0, 23, 45, 678))), first);
    EXPECT_EQ(at(2026, 1, 11, 0, 23, 45, 678), "MSG20261112345679");

    // 12 January and 2 November give the same text at every time of day.
    std::set<std::string> january;
    for (int ms = 0; ms < 50; ++ms) january.insert(at(2026, 1, 12, 10, 30, 0, ms));
    std::set<std::string> november;
    for (int ms = 0; ms < 50; ++ms) november.insert(at(2026, 11, 2, 10, 30, 0, ms));
    EXPECT_EQ(november.size(), 50u);
    for (const std::string& id : november) EXPECT_EQ(january.count(id), 0u) << id;
    // The burst of January is passed over as a whole, then the clock is followed again.
    EXPECT_EQ(*november.begin(), "MSG2026112103000050");
    EXPECT_EQ(at(2026, 11, 2, 10, 31, 0, 0), "MSG2026112103100000");
}

TEST_F(ControlIdTest, WhatCanNoLongerRecurIsForgotten) {
    for (int ms = 0; ms < 10; ++ms) at(2026, 1, 12, 10, 30, 0, ms);  // their twins fall on 2 November
    EXPECT_EQ(generator_.rememberedCount(), 10u);
    at(2026, 2, 1, 10, 30, 0, 0);  // no twin; the twins of January are still ahead
    EXPECT_EQ(generator_.rememberedCount(), 10u);
    at(2026, 11, 3, 10, 30, 0, 0);  // the day after the twins
    EXPECT_EQ(generator_.rememberedCount(), 0u);

    EXPECT_EQ(at(2026, 12, 1, 11, 0, 0, 0), "MSG2026121110000000");  // as 11 December 01:00 will
    EXPECT_EQ(generator_.rememberedCount(), 1u);
    at(2027, 1, 1, 0, 0, 0, 0);  // a new year has texts of its own
    EXPECT_EQ(generator_.rememberedCount(), 0u);
}

TEST(HL7ControlIdGenerator, TenThousandIdsDrawnInATightLoopAreAllDifferent) {
    std::set<std::string> ids;
    for (int i = 0; i < 10000; ++i) ids.insert(HL7ControlIdGenerator::processWide().next());
    EXPECT_EQ(ids.size(), 10000u);
}

}  // namespace
