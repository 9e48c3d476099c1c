#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <string>

// Local dates and times for identifiers, file names and defaults, and the date
// and time macros of templates.
//
// Every reading goes through platform::now(), so tests fix "now" with
// platform::ScopedClock. All values are local wall-clock time, never UTC.
// A function that returns several parts of the time takes them from one
// reading. The functions keep no state: any thread.

// The year (four digits), the month (1 to 12) and the day of the month of the
// local date. Each call reads the clock anew: a caller that needs a whole date
// takes platform::localNow() once instead.
std::uint16_t getCurrentYear();
std::uint16_t getCurrentMonth();
std::uint16_t getCurrentDay();

// Fills every non-null pointer with its part of one reading of the local time:
// hour 0 to 23, minute, second, millisecond 0 to 999.
void getCurrentTime(std::uint16_t* hour, std::uint16_t* minute, std::uint16_t* second,
                    std::uint16_t* millisecond);

// The local time of day as the decimal number HHMMSSmmm, from 0 to 235959999:
// 09:07:02.045 gives 90702045.
int getCurrentTimeNumber();

// The same number for a time already read, e.g. from platform::localNow().
int timeNumber(const platform::LocalTime& time);

// The local date and time as "YYYYMMDD_HHMMSSmmm", every part zero-padded:
// 2026-03-05 09:07:02.045 gives "20260305_090702045".
std::string getFileNameTimestamp();

// The instant as local calendar time (the stand-in of a Windows file time
// turned into a local SYSTEMTIME). A file's time comes from
// platform::getFileCreationTime.
platform::LocalTime fileTimeToLocalSystemTime(platform::TimePoint fileTime);

// Moves the date year-month-day back by days calendar days (forward when days
// is negative). A month or day outside its range carries over into the next
// larger field, as C's mktime normalises (month 13 is January of the next
// year, day 0 the last day of the month before). A result before 1970-01-01
// or after 3000-12-31 becomes 1900-01-01, which selects no data where it
// serves as a cut-off. Pure calendar arithmetic: neither the time of day nor a
// daylight-saving change can move the result.
void subtractDays(std::uint16_t& year, std::uint16_t& month, std::uint16_t& day, int days);

// Decimal digits without padding, sign or grouping: 7 gives "7". An int needs
// a cast to one of the two types (the time number is never negative).
std::string numberToString(std::uint16_t number);
std::string numberToString(std::uint32_t number);

// The decimal digits right-aligned in width characters, filled on the left
// with fill; a number with more digits than width is written whole:
// (7, '0', 3) gives "007", (2026, '0', 2) gives "2026".
std::string formatPaddedNumber(std::uint16_t number, char fill, int width);

// Replaces the date and time macros in text by the local date and time of one
// clock reading, longer forms before shorter ones (so "@mm" is never "@m" and
// "m"). Macros are case-sensitive; anything else after "@" stays as it is.
//   "@yyyy" year            "@yy" its last two digits
//   "@mm"   month, 2 digits "@m"  month
//   "@dd"   day, 2 digits   "@d"  day
//   "@hh"   hour, 2 digits  "@h"  hour (0 to 23)
//   "@nn"   minute, 2 digits "@n" minute
//   "@ss"   second, 2 digits "@s" second
//   "@zzz"  millisecond, 3 digits "@z" millisecond
// At 2026-03-05 09:07:02.045, "@yy@mm@dd@hh@nn@ss@zzz" gives "260305090702045".
void expandDateTimeMacros(std::string& text);

// The same with a time already read, for a caller that makes several values
// from one reading.
void expandDateTimeMacros(std::string& text, const platform::LocalTime& now);
