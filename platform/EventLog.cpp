/*
 * Sends a registered source's events to syslog and, when an environment variable names a file,
 * appends each event to that file as one tab-separated line. open checks and keeps the source
 * name, and close clears it. report renders the text with renderText, using the message table or
 * else a fallback built from the ID and the insertion strings. It then hands the text to syslog
 * under a process-wide lock, and last appends the line. The object holds only a flag and the name,
 * so a report on a closed source fails with ErrorInvalidHandle before anything is written.
 */
#include "platform/EventLog.h"

#include "platform/Clock.h"
#include "platform/ControlCharacters.h"
#include "platform/LastError.h"
#include "platform/MessageTable.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// syslog keeps one identity per process: a report sets it, writes and closes
// under this lock, so two sources never mix their identities.
std::mutex syslogMutex;

// A value outside the six constants, such as the combination Error|Warning (3), falls to the
// default and is written as "unknown".
const char* typeName(std::uint16_t type) {
    switch (type) {
        case eventlog::Success:
            return "success";
        case eventlog::Error:
            return "error";
        case eventlog::Warning:
            return "warning";
        case eventlog::Information:
            return "information";
        case eventlog::AuditSuccess:
            return "audit success";
        case eventlog::AuditFailure:
            return "audit failure";
        default:
            return "unknown";
    }
}

// Audit failure counts as an error for syslog; success, information, audit success and any unknown
// value all go out as LOG_INFO.
int syslogPriority(std::uint16_t type) {
    switch (type) {
        case eventlog::Error:
        case eventlog::AuditFailure:
            return LOG_ERR;
        case eventlog::Warning:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

// The event file is tab-separated: a backslash is escaped too, so that a
// field reads back exactly.
std::string escapeField(const std::string& text) {
    return escapeControlCharacters(text, Backslash::Escaped);
}

std::string eventFileLine(std::uint16_t type, std::uint32_t eventId, const std::string& source, const std::string& text,
                          const std::vector<std::string>& strings) {
    // The time is taken when the line is built, after syslog already got the event.
    const LocalTime t = localNow();
    char prefix[96];
    // With a four-digit year the fixed fields need at most 49 characters ("audit failure" being
    // the longest type), so 96 bytes leave room; event ID 31 prints as 0x0000001F.
    std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03d\t%s\t0x%08X\t", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond, typeName(type), eventId);
    std::string line = prefix;
    line += escapeField(source);
    line += '\t';
    line += escapeField(text);
    for (const auto& s : strings) {
        line += '\t';
        line += escapeField(s);
    }
    line += '\n';
    return line;
}

// Appends the line with one write, so lines of concurrent writers never mix.
bool appendToEventFile(const char* path, const std::string& line) {
    // The file is opened again for each event, so a file moved away or removed meanwhile is
    // created anew, with mode 0640 less the umask.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        setLastErrno(errno);
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int writeError = errno;
    ::close(fd);
    // A short write sets no errno, so ENOSPC stands in: 120 of 150 bytes written fails with
    // ENOSPC, and those 120 bytes stay in the file.
    if (written != static_cast<ssize_t>(line.size())) {
        setLastErrno(written < 0 ? writeError : ENOSPC);
        return false;
    }
    return true;
}

}  // namespace

bool EventSource::open(const std::string& serverName, const std::string& sourceName) {
    // Closing first means a failed open leaves the object closed rather than still holding an
    // earlier source.
    close();
    if (!serverName.empty()) {
        setLastError(win32::ErrorCallNotImplemented);
        return false;
    }
    // The name becomes the syslog identity and a field of the event file, so a control byte in it
    // is refused here.
    if (sourceName.empty() || hasControlCharacter(sourceName)) {
        setLastError(win32::ErrorInvalidParameter);
        return false;
    }
    sourceName_ = sourceName;
    open_ = true;
    return true;
}

void EventSource::close() {
    open_ = false;
    sourceName_.clear();
}

std::string EventSource::renderText(const std::string& sourceName, std::uint32_t eventId,
                                    const std::vector<std::string>& strings) {
    std::string text;
    // On success a trailing line end is stripped, so "Started\r\n" becomes "Started".
    if (formatMessageFromTable(eventId, LanguageEnglishUs, strings, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    char head[32];
    // For ID 0x10, source "Intake" and strings {"a", "b"} the text is "Event 0x00000010 of Intake:
    // a, b"; the head needs 21 of the 32 bytes.
    std::snprintf(head, sizeof head, "Event 0x%08X of ", eventId);
    text = head + sourceName;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        text += i == 0 ? ": " : ", ";
        text += strings[i];
    }
    return text;
}

bool EventSource::report(std::uint16_t type, std::uint16_t /*category*/, std::uint32_t eventId,
                         const std::vector<std::string>& strings) {
    if (!open_) {
        setLastError(win32::ErrorInvalidHandle);
        return false;
    }
    const std::string text = renderText(sourceName_, eventId, strings);
    {
        // openlog, syslog and closelog run as one unit, so another thread's report cannot swap the
        // identity in between.
        std::lock_guard lock(syslogMutex);
        ::openlog(sourceName_.c_str(), LOG_PID, LOG_DAEMON);
        ::syslog(LOG_DAEMON | syslogPriority(type), "%s", text.c_str());
        ::closelog();
    }
    const char* eventFile = std::getenv("CORVANE_EVENTLOG_FILE");
    // An unset or empty variable means syslog only, and report succeeds.
    if (eventFile == nullptr || *eventFile == '\0') return true;
    // The file line holds the rendered text and also each insertion string as its own field; a
    // failed append fails report although syslog already has the event.
    return appendToEventFile(eventFile, eventFileLine(type, eventId, sourceName_, text, strings));
}

}  // namespace platform
