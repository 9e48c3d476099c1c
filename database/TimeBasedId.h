#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Database {

// The identifiers a worklist job gets when the order brings none: the
// Requested Procedure ID and the Scheduled Procedure Step ID, made from one
// reading of the local clock.
//
// The text is, without separators, the last two digits of the year, the month
// and the day without leading zero, and the time number HHMMSSmmm without
// leading zero (see timeNumber in stdext/DateTime.h). On 5 March 2024 at
// 08:30:15.123 the procedure ID is "243583015123" and the step ID, which takes
// the time number plus 1, "243583015124".
//
// The text alone is ambiguous (1 January 18:30:15.123 and 11 January
// 08:30:15.123 both give "2411183015123"), so uniqueness cannot rest on it:
// TimeBasedIdGenerator hands out each value once per process, and the job
// store checks a generated value against the stored ones before it writes a
// new job (see WorklistJob::makeGeneratedIdsUnique).
struct TimeBasedId {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint32_t timeNumber = 0;  // HHMMSSmmm; may pass 235959999 when advanced

    // The value of a clock reading.
    static TimeBasedId at(const platform::LocalTime& time);

    // "243583015123" for the example above.
    std::string procedureId() const;
    // The same with the time number plus 1: "243583015124".
    std::string procedureStepId() const;

    // Ordered by date, then time number.
    auto operator<=>(const TimeBasedId&) const = default;
};

// Hands out time-based IDs, each once: a value is never handed out again, and
// neither is its step number (time number + 1), so two jobs made in the same
// millisecond, or after the clock went back (daylight saving time ends, the
// clock is corrected), still get different procedure and step IDs.
//
// Thread-safe: issue may be called from any thread at once.
class TimeBasedIdGenerator {
public:
    TimeBasedIdGenerator() = default;
    TimeBasedIdGenerator(const TimeBasedIdGenerator&) = delete;
    TimeBasedIdGenerator& operator=(const TimeBasedIdGenerator&) = delete;

    // The generator of the process, used by WorklistJob.
    static TimeBasedIdGenerator& processWide();

    // The candidate when it lies after every value handed out before (and
    // their step numbers); otherwise the date of the latest value handed out
    // with its time number plus 2. Returns the value it hands out.
    TimeBasedId issue(const TimeBasedId& candidate);

    // Forgets every value handed out. Only for tests, so that a test that
    // expects the IDs of a fixed clock does not depend on what ran before it.
    void reset();

private:
    // Guards last_.
    std::mutex mutex_;
    // The latest value handed out; its step number, time number + 1, is
    // handed out with it.
    std::optional<TimeBasedId> last_;
};

}  // namespace Database
