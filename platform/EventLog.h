#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The event log (RegisterEventSource, ReportEvent, DeregisterEventSource) on
// syslog.
//
// An event goes to syslog with facility daemon, the source name as identity
// and the priority of its type (error: LOG_ERR, warning: LOG_WARNING, any
// other: LOG_INFO); its text is the English message of the executable's
// message table (platform/MessageTable.h) with the insertion strings put in
// and the final line end removed. When the environment variable
// CORVANE_EVENTLOG_FILE names a file, the event is also appended there as one
// line, so that events can be checked where no syslog runs:
//
//   <local time YYYY-MM-DD HH:MM:SS.mmm> TAB <type> TAB 0x<ID, 8 upper-case
//   hexadecimal digits> TAB <source> TAB <text> [TAB <insertion string>]...
//
// with the type "success", "error", "warning", "information", "audit success"
// or "audit failure", and in every field a backslash, tab, carriage return,
// line feed or other control byte written as "\\", "\t", "\r", "\n" or
// "\xNN". A message missing from the table is written as "Event 0x<ID> of
// <source>" followed by ": " and the insertion strings joined by ", ".
namespace platform {

namespace eventlog {
inline constexpr std::uint16_t Success = 0;
inline constexpr std::uint16_t Error = 1;
inline constexpr std::uint16_t Warning = 2;
inline constexpr std::uint16_t Information = 4;
inline constexpr std::uint16_t AuditSuccess = 8;
inline constexpr std::uint16_t AuditFailure = 16;
}  // namespace eventlog

// One registration of an event source. Not shared between threads: the owner
// serialises its calls.
class EventSource {
public:
    EventSource() = default;
    ~EventSource() { close(); }
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Registers the source. Only the local machine's log exists: a server
    // name other than empty fails with ErrorCallNotImplemented; an empty
    // source name or one holding a control character fails with
    // ErrorInvalidParameter. False sets the last error.
    bool open(const std::string& serverName, const std::string& sourceName);

    // Deregisters the source; nothing when it is not open.
    void close();

    bool isOpen() const { return open_; }

    // Writes one event. Category is kept for the caller's sake and not
    // written. False, with the last error, when the source is not open or the
    // event file cannot be written.
    bool report(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings);

    // The event's text as report writes it to syslog. Any thread.
    static std::string renderText(const std::string& sourceName, std::uint32_t eventId,
                                  const std::vector<std::string>& strings);

private:
    bool open_ = false;
    std::string sourceName_;
};

}  // namespace platform
