#include "stdext/Logging/Log.h"

#include "stdext/StringUtils.h"

#include <atomic>

namespace stdext {
namespace {

// Stands in whenever no log is installed. Never destroyed, so a thread that
// still logs during process exit always finds a valid object.
NoopLog& fallbackLog() {
    static NoopLog* const log = new NoopLog;
    return *log;
}

constinit std::atomic<Log*> installedLog{nullptr};

// Destroys the installed log at process exit. It is constructed during static
// initialisation, before any of the program's singletons (function-local
// statics made in main), so it is destroyed after all of them.
struct LogSlotGuard {
    ~LogSlotGuard() {
        Log* previous = installedLog.exchange(&fallbackLog(), std::memory_order_acq_rel);
        if (previous != &fallbackLog()) delete previous;
    }
};
const LogSlotGuard slotGuard;

}  // namespace

Log& getLog() {
    Log* log = installedLog.load(std::memory_order_acquire);
    if (log != nullptr) return *log;
    Log* expected = nullptr;
    installedLog.compare_exchange_strong(expected, &fallbackLog(), std::memory_order_acq_rel);
    return *installedLog.load(std::memory_order_acquire);
}

void setLog(std::unique_ptr<Log> log) {
    Log* next = log ? log.release() : &fallbackLog();
    Log* previous = installedLog.exchange(next, std::memory_order_acq_rel);
    if (previous != nullptr && previous != &fallbackLog()) delete previous;
}

bool debugEnabled() { return getLog().level() == LogLevel::Debug; }

void debugWithOwnHeading(Log& log, std::string_view text) {
    if (log.level() != LogLevel::Debug) return;
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        log.debug(std::string(text));
        return;
    }
    const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    log.debugWithDump(std::string(text.substr(0, end)), std::string(text.substr(next)));
}

std::optional<LogLevel> parseLogLevel(const std::string& text) {
    if (compare(text, "Info", CaseSensitivity::Insensitive) == 0) return LogLevel::Info;
    if (compare(text, "Debug", CaseSensitivity::Insensitive) == 0) return LogLevel::Debug;
    if (compare(text, "Off", CaseSensitivity::Insensitive) == 0) return LogLevel::Off;
    return std::nullopt;
}

std::string logLevelToString(LogLevel level) {
    switch (level) {
    case LogLevel::Off:
        return "Off";
    case LogLevel::Info:
        return "Info";
    case LogLevel::Debug:
        return "Debug";
    }
    return {};
}

}  // namespace stdext
