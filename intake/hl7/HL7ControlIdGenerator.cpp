/*
 * Hands out control IDs "MSG" + year + month + day + HHMMSSmmm, all as unpadded decimal numbers,
 * one per millisecond of local time, under a mutex. Without padding, different times can share a
 * text: 1 Jan 12:00:00.000, 11 Jan 02:00:00.000 and 11 Nov 02:00:00.000 of 2024 all give
 * "MSG202411120000000". So next parses a time's text back into its twins and moves on a
 * millisecond while an earlier twin was handed out. It remembers each time that has a later twin
 * until that twin has passed.
 */
#include "intake/hl7/HL7ControlIdGenerator.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

using namespace std::chrono;

using Millis = local_time<milliseconds>;

Millis toMillis(const platform::LocalTime& time) {
    const local_days date{year{time.year} / month{static_cast<unsigned>(time.month)} /
                          day{static_cast<unsigned>(time.day)}};
    // A leap second (60) carries into the next minute like any other overflow.
    return date + hours{time.hour} + minutes{time.minute} + seconds{time.second} + milliseconds{time.millisecond};
}

// A decimal number without leading zeros ("0" alone is a number); nullopt for
// anything else or more than max digits.
std::optional<std::uint32_t> readNumber(std::string_view digits, std::size_t maxDigits) {
    // Leading zeros are refused because format never writes them, so only texts format could
    // produce are parsed. At most 9 digits keeps the value within uint32.
    if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    std::uint32_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number;
}

// The time of day of a time number HHMMSSmmm; nullopt when it names none.
std::optional<milliseconds> timeOfDay(std::uint32_t number) {
    // Nine digits can spell hour 99 or minute 99, and those are refused; for example, 120000000 is
    // 12:00:00.000.
    const std::uint32_t hour = number / 10000000;
    const std::uint32_t minute = number / 100000 % 100;
    const std::uint32_t second = number / 1000 % 100;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return hours{hour} + minutes{minute} + seconds{second} + milliseconds{number % 1000};
}

}  // namespace

HL7ControlIdGenerator& HL7ControlIdGenerator::processWide() {
    // There is one generator per process, so the IDs of all builders are checked against the same
    // history.
    static HL7ControlIdGenerator generator;
    return generator;
}

std::string HL7ControlIdGenerator::format(const platform::LocalTime& time) {
    return format(toMillis(time));
}

std::string HL7ControlIdGenerator::format(Millis time) {
    const local_days date = floor<days>(time);
    const year_month_day ymd{date};
    const hh_mm_ss<milliseconds> clock{time - date};
    const auto number = static_cast<std::uint32_t>(
        ((clock.hours().count() * 10000 + clock.minutes().count() * 100 + clock.seconds().count()) * 1000) +
        clock.subseconds().count());
    return "MSG" + std::to_string(static_cast<int>(ymd.year())) + std::to_string(static_cast<unsigned>(ymd.month())) +
           std::to_string(static_cast<unsigned>(ymd.day())) + std::to_string(number);
}

std::vector<Millis> HL7ControlIdGenerator::twins(Millis time) {
    const year_month_day own{floor<days>(time)};
    const std::string text = format(time);
    const std::string yearText = std::to_string(static_cast<int>(own.year()));
    // The 3 skips "MSG". The year is taken as written, since twins differ only in how month, day
    // and time split the rest.
    const std::string_view rest = std::string_view(text).substr(3 + yearText.size());

    std::vector<Millis> found;
    for (std::size_t monthDigits = 1; monthDigits <= 2; ++monthDigits) {
        for (std::size_t dayDigits = 1; dayDigits <= 2; ++dayDigits) {
            // At least one digit is left for the time number.
            if (monthDigits + dayDigits >= rest.size()) continue;
            const auto monthNumber = readNumber(rest.substr(0, monthDigits), 2);
            const auto dayNumber = readNumber(rest.substr(monthDigits, dayDigits), 2);
            const auto number = readNumber(rest.substr(monthDigits + dayDigits), 9);
            if (!monthNumber || !dayNumber || !number) continue;
            const year_month_day date{own.year(), month{*monthNumber}, day{*dayNumber}};
            const auto clock = timeOfDay(*number);
            if (!date.ok() || !clock) continue;
            const Millis twin = local_days{date} + *clock;
            if (twin != time) found.push_back(twin);
        }
    }
    return found;
}

bool HL7ControlIdGenerator::wasHandedOut(Millis time) const {
    const auto at = std::lower_bound(remembered_.begin(), remembered_.end(), time,
                                     [](const Remembered& entry, Millis value) { return entry.time < value; });
    // The binary search relies on remembered_ being in ascending time order, which holds because
    // next only hands out increasing times.
    return at != remembered_.end() && at->time == time;
}

void HL7ControlIdGenerator::remember(Millis time, const std::vector<Millis>& twins) {
    const auto latest = std::max_element(twins.begin(), twins.end());
    // A time is kept only while a later twin could still be handed out; an earlier twin is already
    // past and needs no record.
    if (latest != twins.end() && *latest > time) remembered_.push_back({time, *latest});
    // Once a day, and whenever the list has doubled, drop the times whose every
    // twin has passed: they can never be met again.
    const local_days today = floor<days>(time);
    if (today == compactedOn_ && remembered_.size() < compactAt_) return;
    std::erase_if(remembered_, [&](const Remembered& entry) { return entry.lastTwin <= time; });
    compactedOn_ = today;
    // The threshold is at least 1024, else twice what survived, so the cost of compacting stays in
    // step with growth.
    compactAt_ = std::max<std::size_t>(1024, remembered_.size() * 2);
}

std::string HL7ControlIdGenerator::next() {
    const Millis reading = toMillis(platform::localNow());
    std::lock_guard lock(mutex_);
    // A reading that did not pass the last ID (the same millisecond, or the clock set back)
    // continues from last_ + 1 ms, so IDs strictly increase.
    Millis time = last_ && reading <= *last_ ? *last_ + milliseconds{1} : reading;
    std::vector<Millis> sameText;
    for (;;) {
        // Twins share their time's year, so entries of an earlier year can never match again.
        if (!remembered_.empty() &&
            year_month_day{floor<days>(time)}.year() != year_month_day{floor<days>(remembered_.back().time)}.year()) {
            remembered_.clear();
        }
        sameText = twins(time);
        // Only earlier twins can have been handed out, since later times are still to come.
        const bool taken = std::any_of(sameText.begin(), sameText.end(),
                                       [&](Millis twin) { return twin < time && wasHandedOut(twin); });
        if (!taken) break;
        time += milliseconds{1};
    }
    last_ = time;
    remember(time, sameText);
    return format(time);
}

std::size_t HL7ControlIdGenerator::rememberedCount() {
    std::lock_guard lock(mutex_);
    return remembered_.size();
}
