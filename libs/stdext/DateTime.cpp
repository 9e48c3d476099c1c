/*
 * Reads the local time from platform::localNow and turns it into 16-bit fields, a packed time
 * number, a file-name timestamp and text with @-macros replaced, and moves dates back by whole
 * days through std::chrono. Functions that need several fields read the clock once, so all fields
 * come from the same instant.
 */
#include "stdext/DateTime.h"

#include "stdext/StringUtils.h"

#include <chrono>
#include <cstdlib>

namespace {

// The cast keeps the value modulo 65536.
std::uint16_t u16(int value) { return static_cast<std::uint16_t>(value); }

// Fills with '0' only up to width; a wider number stays whole, e.g. padded(7, 2) is "07" and
// padded(123, 2) is "123".
std::string padded(int value, int width) { return formatPaddedNumber(u16(value), '0', width); }

std::string unpadded(int value) { return numberToString(u16(value)); }

}  // namespace

std::uint16_t getCurrentYear() { return u16(platform::localNow().year); }
std::uint16_t getCurrentMonth() { return u16(platform::localNow().month); }
std::uint16_t getCurrentDay() { return u16(platform::localNow().day); }

// Any pointer may be null to skip that field.
void getCurrentTime(std::uint16_t* hour, std::uint16_t* minute, std::uint16_t* second,
                    std::uint16_t* millisecond) {
    const platform::LocalTime now = platform::localNow();
    if (hour != nullptr) *hour = u16(now.hour);
    if (minute != nullptr) *minute = u16(now.minute);
    if (second != nullptr) *second = u16(now.second);
    if (millisecond != nullptr) *millisecond = u16(now.millisecond);
}

int getCurrentTimeNumber() { return timeNumber(platform::localNow()); }

int timeNumber(const platform::LocalTime& time) {
    // Packs the time as HHMMSSmmm, e.g. 13:05:09.042 gives ((13*100+5)*100+9)*1000+42 = 130509042.
    return ((time.hour * 100 + time.minute) * 100 + time.second) * 1000 + time.millisecond;
}

std::string getFileNameTimestamp() {
    const platform::LocalTime now = platform::localNow();
    // Gives YYYYMMDD_HHMMSSmmm, 18 characters for a four-digit year.
    return padded(now.year, 4) + padded(now.month, 2) + padded(now.day, 2) + "_" + padded(now.hour, 2) +
           padded(now.minute, 2) + padded(now.second, 2) + padded(now.millisecond, 3);
}

platform::LocalTime fileTimeToLocalSystemTime(platform::TimePoint fileTime) {
    return platform::toLocalTime(fileTime);
}

// Turns year and month into a month count, takes the first day of that month and adds day-1-days
// days, so a day of 0 or beyond the month's end rolls over. A result outside the bounds below
// leaves the fallback result.
void subtractDays(std::uint16_t& year, std::uint16_t& month, std::uint16_t& day, int days) {
    using namespace std::chrono;
    // Carry an out-of-range month into the year first, as mktime does.
    const long long months = static_cast<long long>(year) * 12 + (static_cast<long long>(month) - 1);
    // Floor division keeps monthOfYear in 1..12 for a negative count too; month 0 of year 10 gives
    // months 119, wholeYears 9, monthOfYear 12: December of year 9.
    const long long wholeYears = months >= 0 ? months / 12 : (months - 11) / 12;
    const auto monthOfYear = static_cast<unsigned>(months - wholeYears * 12 + 1);

    const sys_days earliest = 1970y / January / 1;
    const sys_days latest = std::chrono::year(3000) / December / 31;
    year_month_day result = 1900y / January / 1;
    // chrono's years end at 32767; a date beyond them cannot be represented.
    // The range is checked on the day count, before a far date is broken down.
    if (wholeYears <= static_cast<int>(std::chrono::year::max())) {
        const sys_days first = std::chrono::year(static_cast<int>(wholeYears)) / std::chrono::month(monthOfYear) / 1;
        // E.g. day 1 with days 1 lands on the last day of the previous month.
        const sys_days moved = first + std::chrono::days(static_cast<long long>(day) - 1 - days);
        if (moved >= earliest && moved <= latest) result = year_month_day(moved);
    }
    year = u16(static_cast<int>(result.year()));
    month = u16(static_cast<int>(static_cast<unsigned>(result.month())));
    day = u16(static_cast<int>(static_cast<unsigned>(result.day())));
}

std::string numberToString(std::uint16_t number) { return std::to_string(number); }
std::string numberToString(std::uint32_t number) { return std::to_string(number); }

std::string formatPaddedNumber(std::uint16_t number, char fill, int width) {
    std::string digits = std::to_string(number);
    // Pads only when the number has fewer digits than width.
    if (width > static_cast<int>(digits.size())) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), fill);
    return digits;
}

void expandDateTimeMacros(std::string& text) {
    // Empty text returns without reading the clock.
    if (text.empty()) return;
    // One reading for all macros: read in pieces, a text expanded at the turn
    // of a year could combine the old year with the new day.
    expandDateTimeMacros(text, platform::localNow());
}

void expandDateTimeMacros(std::string& text, const platform::LocalTime& now) {
    const std::string yearText = unpadded(now.year);
    // Longer macros go first: "@yyyy" before "@yy", "@mm" before "@m", and so on, else the shorter
    // one would eat the start of the longer.
    replaceAll(text, "@yyyy", yearText, true);
    // For a year without four digits "@yy" stays in the text, since no later replacement matches
    // it.
    if (yearText.size() == 4) replaceAll(text, "@yy", yearText.substr(2), true);
    replaceAll(text, "@mm", padded(now.month, 2), true);
    replaceAll(text, "@m", unpadded(now.month), true);
    replaceAll(text, "@dd", padded(now.day, 2), true);
    replaceAll(text, "@d", unpadded(now.day), true);
    replaceAll(text, "@hh", padded(now.hour, 2), true);
    replaceAll(text, "@h", unpadded(now.hour), true);
    replaceAll(text, "@nn", padded(now.minute, 2), true);
    replaceAll(text, "@n", unpadded(now.minute), true);
    replaceAll(text, "@ss", padded(now.second, 2), true);
    replaceAll(text, "@s", unpadded(now.second), true);
    replaceAll(text, "@zzz", padded(now.millisecond, 3), true);
    replaceAll(text, "@z", unpadded(now.millisecond), true);
}
