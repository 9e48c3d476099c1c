#pragma once

#include "platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The control IDs (MSH-10) of the messages this system builds: "MSG" followed
// by the local year, month, day and time of day HHMMSSmmm, each in decimal
// without leading zeros or separators:
//   5 March 2026 09:05:03.007  -> "MSG20263590503007"
//   1 January 2026 00:00:00.000 -> "MSG2026110"
//
// Partners store and compare these IDs (MSA-2 of their answers names one), so
// the generator hands out each text at most once per process:
// - a time at or before the last one handed out (the same millisecond, or the
//   clock went back) is moved to one millisecond after it;
// - the text alone is ambiguous within a year, since month, day and time
//   number have no fixed width: 1 January 01:23:45.678 and 11 January
//   00:23:45.678 both give "MSG20261112345678", and so do 12 January and
//   2 November at the same time of day. A time whose text an earlier time of
//   this run already gave is moved on by one millisecond until it is free.
// The generator remembers only the times it handed out whose text a later time
// of the same year can give again, and forgets each within a day after that
// later time has passed; a new year forgets them all (the year has a fixed
// width).
//
// Thread-safe: next() may be called from any number of threads at once.
class HL7ControlIdGenerator {
public:
    HL7ControlIdGenerator() = default;
    HL7ControlIdGenerator(const HL7ControlIdGenerator&) = delete;
    HL7ControlIdGenerator& operator=(const HL7ControlIdGenerator&) = delete;

    // The generator of the process, shared by every builder of HL7 messages,
    // so that an acknowledgement and a response never share an ID.
    static HL7ControlIdGenerator& processWide();

    // A control ID never handed out before by this generator, from one reading
    // of platform::now() (moved forward as described above).
    std::string next();

    // The text of a local time, without any uniqueness: "MSG" year month day
    // HHMMSSmmm.
    static std::string format(const platform::LocalTime& time);

    // The number of times remembered for ambiguous texts (for tests).
    std::size_t rememberedCount();

private:
    using Millis = std::chrono::local_time<std::chrono::milliseconds>;

    // A time handed out whose text a later time of its year also gives.
    struct Remembered {
        Millis time;
        Millis lastTwin;  // the latest such later time
    };

    static std::string format(Millis time);
    // The other times of the same year whose text equals the text of time.
    static std::vector<Millis> twins(Millis time);
    bool wasHandedOut(Millis time) const;
    void remember(Millis time, const std::vector<Millis>& twins);

    // Guards every member below.
    std::mutex mutex_;
    // The latest time handed out.
    std::optional<Millis> last_;
    // Ordered by time (times are handed out in ascending order).
    std::vector<Remembered> remembered_;
    // remembered_ is compacted on a new day and when it grows past compactAt_.
    std::chrono::local_days compactedOn_;
    std::size_t compactAt_ = 1024;
};
