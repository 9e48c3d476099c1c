/*
 * Turns one local clock reading into a date and a time number, renders the procedure and step ID
 * texts from them, and keeps one generator per process. Under its mutex, the generator moves each
 * value it hands out past the last one and that value's step number.
 */
#include "database/TimeBasedId.h"

#include "stdext/DateTime.h"

namespace Database {
namespace {

std::string idText(const TimeBasedId& id, std::uint32_t timeNumber) {
    const std::string year = numberToString(id.year);
    // Keeps only the last two digits of the year, so 2024 gives "24"; a year of one or two digits
    // stays as it is.
    return (year.size() > 2 ? year.substr(year.size() - 2) : year) + numberToString(id.month) +
           numberToString(id.day) + numberToString(timeNumber);
}

}  // namespace

TimeBasedId TimeBasedId::at(const platform::LocalTime& time) {
    return {static_cast<std::uint16_t>(time.year), static_cast<std::uint16_t>(time.month),
            static_cast<std::uint16_t>(time.day), static_cast<std::uint32_t>(::timeNumber(time))};
}

std::string TimeBasedId::procedureId() const { return idText(*this, timeNumber); }

std::string TimeBasedId::procedureStepId() const { return idText(*this, timeNumber + 1); }

TimeBasedIdGenerator& TimeBasedIdGenerator::processWide() {
    static TimeBasedIdGenerator generator;
    return generator;
}

TimeBasedId TimeBasedIdGenerator::issue(const TimeBasedId& candidate) {
    std::lock_guard lock(mutex_);
    TimeBasedId id = candidate;
    if (last_) {
        TimeBasedId lastStep = *last_;
        ++lastStep.timeNumber;
        // Example on one date: the last value handed out was 83015123, with step 83015124. A
        // candidate of 83015124 or earlier becomes 83015125, whose step 83015126 is also new.
        if (id <= lastStep) {
            id = *last_;
            id.timeNumber += 2;
        }
    }
    last_ = id;
    return id;
}

void TimeBasedIdGenerator::reset() {
    std::lock_guard lock(mutex_);
    last_.reset();
}

}  // namespace Database
