#pragma once

#include <chrono>
#include <functional>

// The local clock, read through one seam so that tests can fix "now".
//
// A composite value (a date with its time, an identifier) is made from one
// reading: callers take a TimePoint once and break it down with toLocalTime.
namespace platform {

using TimePoint = std::chrono::system_clock::time_point;

// Local calendar time of one instant, with milliseconds.
struct LocalTime {
    int year = 0;
    int month = 0;         // 1..12
    int day = 0;           // 1..31
    int hour = 0;          // 0..23
    int minute = 0;        // 0..59
    int second = 0;        // 0..60
    int millisecond = 0;   // 0..999
    int dayOfWeek = 0;     // 0 = Sunday
    int dayOfYear = 0;     // 0..365
};

// The current instant: the system clock, or the test clock while one is set.
TimePoint now();

// Breaks an instant down in the local time zone (localtime_r).
LocalTime toLocalTime(TimePoint instant);

// toLocalTime(now()).
LocalTime localNow();

// Replaces the clock for tests; an empty function restores the system clock.
// Safe to call while other threads read the clock.
void setClock(std::function<TimePoint()> clock);

// Sets the test clock for its lifetime and restores the system clock after.
class ScopedClock {
public:
    explicit ScopedClock(std::function<TimePoint()> clock) { setClock(std::move(clock)); }
    ~ScopedClock() { setClock({}); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
