/*
 * Reads the current instant through a replaceable test clock and breaks instants down into local
 * calendar fields.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace platform {
namespace {

std::atomic<bool> testClockSet{false};
std::mutex testClockMutex;  // guards testClock
std::function<TimePoint()> testClock;

}  // namespace

TimePoint now() {
    // The atomic flag lets the usual case skip the mutex. The function is checked again under the
    // lock because setClock may have emptied it in the meantime.
    if (testClockSet.load(std::memory_order_acquire)) {
        std::lock_guard lock(testClockMutex);
        if (testClock) return testClock();
    }
    return std::chrono::system_clock::now();
}

LocalTime toLocalTime(TimePoint instant) {
    using namespace std::chrono;
    auto sinceEpoch = instant.time_since_epoch();
    // floor, not truncation, keeps millisecond in 0..999 before the epoch: -0.25 s gives whole
    // seconds -1 and millisecond 750.
    auto wholeSeconds = floor<seconds>(sinceEpoch);
    std::time_t t = static_cast<std::time_t>(wholeSeconds.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    local.millisecond = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count());
    local.dayOfWeek = tm.tm_wday;
    local.dayOfYear = tm.tm_yday;
    return local;
}

LocalTime localNow() { return toLocalTime(now()); }

void setClock(std::function<TimePoint()> clock) {
    std::lock_guard lock(testClockMutex);
    testClock = std::move(clock);
    testClockSet.store(static_cast<bool>(testClock), std::memory_order_release);
}

}  // namespace platform
