/*
 * Checks the date and time helpers with local time set to Berlin's. ScopedClock swaps the clock
 * for a lambda while it lives, so each test fixes the instant it sees. Covered here: current date
 * parts, the time number, the file name stamp, @-macro expansion from a single reading,
 * subtractDays with its normalising and range limits, conversion of a UTC instant to local
 * calendar time, and number padding.
 */
#include "stdext/DateTime.h"

#include "platform/Clock.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

namespace {

using platform::ScopedClock;
using platform::TimePoint;
using testing_support::localTime;
using testing_support::ScopedEnv;

// Local time is Berlin's, so that local time and UTC differ and both
// daylight-saving changes are at hand.
class DateTime : public testing::Test {
protected:
    // tz_ is set before the body runs, so tzset here makes the C library read the Berlin zone.
    DateTime() { ::tzset(); }
    ~DateTime() override {
        // TZ must be restored before tzset re-reads it, or later tests would keep Berlin's zone.
        tz_.reset();
        ::tzset();
    }

    // The unique_ptr lets the destructor end the override before calling tzset.
    std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", "Europe/Berlin");
};

// This falls in winter time (UTC+1), with every field below 10 except the milliseconds, so zero
// padding shows.
TimePoint example() { return localTime(2026, 3, 5, 9, 7, 2, 45); }
TimePoint lastMillisecondOf2026() { return localTime(2026, 12, 31, 23, 59, 59, 999); }

TEST_F(DateTime, CurrentDateAndTimeComeFromTheLocalClock) {
    ScopedClock clock([] { return example(); });
    EXPECT_EQ(getCurrentYear(), 2026);
    EXPECT_EQ(getCurrentMonth(), 3);
    EXPECT_EQ(getCurrentDay(), 5);
    std::uint16_t hour = 0, minute = 0, second = 0, millisecond = 0;
    getCurrentTime(&hour, &minute, &second, &millisecond);
    EXPECT_EQ(hour, 9);  // 08:07 UTC
    EXPECT_EQ(minute, 7);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(millisecond, 45);
    std::uint16_t onlyMinute = 0;
    // Null pointers skip their parts, so only the minute is written.
    getCurrentTime(nullptr, &onlyMinute, nullptr, nullptr);
    EXPECT_EQ(onlyMinute, 7);
}

TEST_F(DateTime, TimeNumberAndFileNameTimestamp) {
    struct Case {
        TimePoint instant;
        int number;
        const char* stamp;
    };
    // The time number is hhmmss followed by three millisecond digits, read as an int. For
    // 09:07:02.045 that is 090702045, which is 90702045, and midnight gives 0. The stamp is
    // yyyymmdd_ then the same nine digits, padded.
    const Case cases[] = {
        {example(), 90702045, "20260305_090702045"},
        {lastMillisecondOf2026(), 235959999, "20261231_235959999"},
        {localTime(2027, 1, 1, 0, 0, 0, 0), 0, "20270101_000000000"},
        {localTime(2026, 7, 14, 12, 0, 5, 7), 120005007, "20260714_120005007"},  // summer time
    };
    for (const auto& c : cases) {
        // Each iteration's clock ends with that iteration.
        ScopedClock clock([&] { return c.instant; });
        EXPECT_EQ(getCurrentTimeNumber(), c.number);
        EXPECT_EQ(getFileNameTimestamp(), c.stamp);
    }
}

struct MacroCase {
    const char* text;
    const char* atExample;       // at 2026-03-05 09:07:02.045
    const char* atLastOf2026;    // at 2026-12-31 23:59:59.999
};

void PrintTo(const MacroCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DateTimeMacros : public DateTime, public testing::WithParamInterface<MacroCase> {};

TEST_P(DateTimeMacros, ExpandAtAFixedInstant) {
    // Each text is expanded at both instants. The first shows the difference between padded and
    // unpadded forms, the second shows two- and three-digit values.
    for (auto [instant, expected] : {std::pair{example(), GetParam().atExample},
                                     std::pair{lastMillisecondOf2026(), GetParam().atLastOf2026}}) {
        // The init-capture copies the instant into the lambda.
        ScopedClock clock([instant = instant] { return instant; });
        std::string text = GetParam().text;
        expandDateTimeMacros(text);
        EXPECT_EQ(text, expected);
    }
}

// @yyyy and @yy are the year, @m the month, @d the day, @h the hour, @n the minute, @s the second
// and @z the millisecond. A doubled letter zero-pads to two digits and @zzz to three. The longest
// form matches first, so leftover letters remain. Uppercase letters and unknown forms stay
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeMacros,
    testing::Values(
        MacroCase{"@yyyy", "2026", "2026"}, MacroCase{"@yy", "26", "26"},
        MacroCase{"@mm", "03", "12"}, MacroCase{"@m", "3", "12"},
        MacroCase{"@dd", "05", "31"}, MacroCase{"@d", "5", "31"},
        MacroCase{"@hh", "09", "23"}, MacroCase{"@h", "9", "23"},
        MacroCase{"@nn", "07", "59"}, MacroCase{"@n", "7", "59"},
        MacroCase{"@ss", "02", "59"}, MacroCase{"@s", "2", "59"},
        MacroCase{"@zzz", "045", "999"}, MacroCase{"@z", "45", "999"},
        MacroCase{"@yy@mm@dd@hh@nn@ss@zzz", "260305090702045", "261231235959999"},
        MacroCase{"@hh@nn@ss@zzz", "090702045", "235959999"},
        MacroCase{"@yyyy@mm@dd", "20260305", "20261231"},
        MacroCase{"@hh@nn@ss", "090702", "235959"},
        MacroCase{"@yyyyy", "2026y", "2026y"},   // longest form first, the rest stays
        MacroCase{"@yyy", "26y", "26y"},
        MacroCase{"@mmm", "03m", "12m"},
        MacroCase{"@dd.@dd", "05.05", "31.31"},  // every occurrence
        MacroCase{"ACC-@yy-@z", "ACC-26-45", "ACC-26-999"},
        MacroCase{"", "", ""},
        MacroCase{"no macro", "no macro", "no macro"},
        MacroCase{"@YYYY@MM@x@", "@YYYY@MM@x@", "@YYYY@MM@x@"}));

TEST_F(DateTime, MacrosTakeOneClockReadingForTheWholeText) {
    // A clock that moves on by a millisecond at every reading: read in pieces,
    // the date would be 2026's and the time 2027's.
    int readings = 0;
    // Each reading moves the clock on by one millisecond. Expanding with more than one reading
    // would mix 2026's date with 2027's time, and readings must end at exactly 1.
    ScopedClock clock([&] { return lastMillisecondOf2026() + std::chrono::milliseconds(readings++); });
    std::string text = "@yyyy@mm@dd@hh@nn@ss@zzz";
    expandDateTimeMacros(text);
    EXPECT_EQ(text, "20261231235959999");
    EXPECT_EQ(readings, 1);
}

TEST_F(DateTime, MacrosOfATimeAlreadyReadLeaveTheClockAlone) {
    int readings = 0;
    ScopedClock clock([&] {
        ++readings;
        return example();
    });
    // With a time passed in, expansion and timeNumber must use it and never read the clock.
    const platform::LocalTime time = platform::toLocalTime(lastMillisecondOf2026());
    std::string text = "@yyyy@mm@dd@hh@nn@ss@zzz";
    expandDateTimeMacros(text, time);
    EXPECT_EQ(text, "20261231235959999");
    EXPECT_EQ(timeNumber(time), 235959999);
    EXPECT_EQ(readings, 0);
}

struct SubtractCase {
    const char* name;
    TimePoint now;  // the clock while subtracting: the time of day must not matter
    int year, month, day, days;
    int expectedYear, expectedMonth, expectedDay;
};

TEST_F(DateTime, SubtractDays) {
    // Month 13 and day 0 are normalised into the next year and the month before. A result outside
    // 1970-01-01 to 3000-12-31 comes back as 1900-01-01, as do the INT_MAX and INT_MIN day counts.
    // The daylight-saving cases set the clock near a change, where an hour's offset could land on
    // the wrong day.
    const SubtractCase cases[] = {
        {"one day back over February", example(), 2026, 3, 1, 1, 2026, 2, 28},
        {"leap year", example(), 2024, 3, 1, 1, 2024, 2, 29},
        {"zero days", example(), 2026, 3, 1, 0, 2026, 3, 1},
        {"negative moves forward", example(), 2026, 12, 31, -1, 2027, 1, 1},
        {"over the year", example(), 2026, 1, 5, 30, 2025, 12, 6},
        // Just after the spring change, while summer time applies: the day
        // before lies in winter time.
        {"spring change", localTime(2026, 3, 30, 0, 30, 0, 0), 2026, 3, 30, 1, 2026, 3, 29},
        {"over spring change", localTime(2026, 3, 29, 3, 30, 0, 0), 2026, 3, 29, 1, 2026, 3, 28},
        // Just before midnight in winter time: two days back lies in summer time.
        {"autumn change", localTime(2026, 10, 26, 23, 30, 0, 0), 2026, 10, 26, 2, 2026, 10, 24},
        {"over autumn change", localTime(2026, 10, 25, 2, 30, 0, 0), 2026, 10, 25, 1, 2026, 10, 24},
        {"30 days back at midnight", localTime(2026, 4, 1, 0, 0, 0, 0), 2026, 4, 1, 30, 2026, 3, 2},
        {"month 13 carries over", example(), 2025, 13, 1, 0, 2026, 1, 1},
        {"day 0 is the last of the month before", example(), 2026, 3, 0, 0, 2026, 2, 28},
        {"earliest date", example(), 1970, 1, 1, 0, 1970, 1, 1},
        {"before 1970", example(), 1970, 1, 1, 1, 1900, 1, 1},
        {"far before 1970", example(), 2026, 3, 5, 30000, 1900, 1, 1},
        {"latest date", example(), 3000, 12, 30, -1, 3000, 12, 31},
        {"after 3000", example(), 3000, 12, 31, -1, 1900, 1, 1},
        {"year beyond the calendar", example(), 65535, 12, 31, 0, 1900, 1, 1},
        {"largest number of days", example(), 2026, 3, 5, INT_MAX, 1900, 1, 1},
        {"smallest number of days", example(), 2026, 3, 5, INT_MIN, 1900, 1, 1},
    };
    for (const auto& c : cases) {
        // Failures name the case.
        SCOPED_TRACE(c.name);
        ScopedClock clock([&] { return c.now; });
        // subtractDays works on std::uint16_t references; 65535 is the largest year they hold.
        auto year = static_cast<std::uint16_t>(c.year);
        auto month = static_cast<std::uint16_t>(c.month);
        auto day = static_cast<std::uint16_t>(c.day);
        subtractDays(year, month, day, c.days);
        EXPECT_EQ(year, c.expectedYear);
        EXPECT_EQ(month, c.expectedMonth);
        EXPECT_EQ(day, c.expectedDay);
    }
}

TEST_F(DateTime, FileTimeIsLocalCalendarTime) {
    // 22:30 UTC on 30 June is already 1 July in Berlin's summer time.
    using namespace std::chrono;
    // sys_days plus the durations gives a UTC instant. Berlin's summer offset of two hours moves
    // 22:30:05.007 to 00:30:05.007 on 1 July.
    const platform::LocalTime t = fileTimeToLocalSystemTime(sys_days(2026y / June / 30) + 22h + 30min + 5s + 7ms);
    EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond),
              std::make_tuple(2026, 7, 1, 0, 30, 5, 7));
}

// numberToString gives plain decimals. formatPaddedNumber fills on the left up to width, never
// cuts a longer number, and leaves a width of 0 or below without effect.
TEST(NumberFormatting, DigitsAndPadding) {
    EXPECT_EQ(numberToString(std::uint16_t{7}), "7");
    EXPECT_EQ(numberToString(std::uint16_t{0}), "0");
    EXPECT_EQ(numberToString(std::uint16_t{65535}), "65535");
    EXPECT_EQ(numberToString(std::uint32_t{235959999}), "235959999");
    EXPECT_EQ(numberToString(std::uint32_t{4294967295u}), "4294967295");
    struct Case {
        std::uint16_t number;
        char fill;
        int width;
        const char* text;
    };
    const Case cases[] = {{7, '0', 3, "007"}, {2026, '0', 2, "2026"}, {2026, '0', 4, "2026"},
                          {5, ' ', 2, " 5"},  {0, '0', 0, "0"},       {12, '0', -1, "12"}};
    for (const auto& c : cases) {
        // The number and width are streamed in so a failure shows which case broke.
        EXPECT_EQ(formatPaddedNumber(c.number, c.fill, c.width), c.text) << c.number << " width " << c.width;
    }
}

}  // namespace
