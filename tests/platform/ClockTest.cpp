/*
 * Checks the platform clock helpers with TZ set to Europe/Berlin: toLocalTime splits an instant
 * into local fields, and a ScopedClock makes now() and localNow() return its callback's value
 * until it goes out of scope.
 */
#include "platform/Clock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace std::chrono;

class ClockTest : public ::testing::Test {
protected:
    // tzset makes the C library read TZ again after the change.
    ClockTest() : tz_("TZ", "Europe/Berlin") { tzset(); }
    ~ClockTest() override { tzset(); }
    testing_support::ScopedEnv tz_;
};

TEST_F(ClockTest, BreaksAnInstantDownInLocalTime) {
    // 2026-03-05 09:07:02.045 in Berlin (UTC+1 in winter).
    platform::TimePoint instant = sys_days{2026y / March / 5} + 8h + 7min + 2s + 45ms;
    platform::LocalTime t = platform::toLocalTime(instant);
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 9);
    EXPECT_EQ(t.minute, 7);
    EXPECT_EQ(t.second, 2);
    EXPECT_EQ(t.millisecond, 45);
    EXPECT_EQ(t.dayOfWeek, 4);  // Thursday
    // Counted from zero: 31 + 28 + 5 - 1 = 63.
    EXPECT_EQ(t.dayOfYear, 63);
}

TEST_F(ClockTest, TestClockReplacesAndRestoresNow) {
    platform::TimePoint fixed = sys_days{2024y / March / 5} + 7h + 30min + 15s + 123ms;
    {
        // The callback reads fixed by reference, so advancing fixed also moves what now() returns.
        platform::ScopedClock clock([&] { return fixed; });
        EXPECT_EQ(platform::now(), fixed);
        EXPECT_EQ(platform::localNow().hour, 8);
        fixed += 1s;
        EXPECT_EQ(platform::localNow().second, 16);
    }
    EXPECT_GT(platform::now(), sys_days{2025y / January / 1});
}

}  // namespace
