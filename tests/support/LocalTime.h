#pragma once

#include "platform/Clock.h"

#include <chrono>
#include <ctime>

namespace testing_support {

// The instant at which the local clock shows this time, for fixed test clocks
// (platform::ScopedClock).
inline platform::TimePoint localTime(int year, int month, int day, int hour, int minute, int second,
                                     int millisecond) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return platform::TimePoint(std::chrono::seconds(std::mktime(&tm))) + std::chrono::milliseconds(millisecond);
}

}  // namespace testing_support
