#include "stdext/Logging/Log4Cplus.h"

#include "platform/ControlCharacters.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/config.hxx>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

namespace stdext {

namespace {
constexpr long maxFileSize = 10485760;
constexpr int maxBackups = 5;

// The message as one line of the file: the one escape of every level. Most
// messages hold no control character and are passed on without a copy.
const std::string& oneLine(const std::string& message, std::string& escaped) {
    if (!platform::hasControlCharacter(message)) return message;
    escaped = platform::escapeControlCharacters(message, platform::Backslash::Kept);
    return escaped;
}

bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// The message, then each line of lines (ended by LF, CR LF or CR) as a line
// of its own that begins with the mark, its other control characters
// escaped. Line ends at either end of lines add no line (a dataset's dump
// begins with one, a program's output ends with one), so an empty text adds
// none.
std::string withMarkedLines(const std::string& message, std::string_view lines) {
    std::string escaped;
    std::string text = oneLine(message, escaped);
    while (!lines.empty() && isLineEnd(lines.front())) lines.remove_prefix(1);
    while (!lines.empty() && isLineEnd(lines.back())) lines.remove_suffix(1);
    while (!lines.empty()) {
        const std::size_t end = lines.find_first_of("\r\n");
        const std::string_view line = lines.substr(0, end);
        text += '\n';
        text += Log4Cplus::LineMark;
        text += platform::escapeControlCharacters(line, platform::Backslash::Kept);
        if (end == std::string_view::npos) break;
        lines.remove_prefix(lines.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1);
    }
    return text;
}
}  // namespace

Log4Cplus::Log4Cplus(const std::filesystem::path& file, const std::string& pattern) {
    log4cplus::initialize();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(
        file.string(), maxFileSize, maxBackups, /*immediateFlush=*/true, /*createDirs=*/true));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(pattern));
    root.addAppender(appender);
    root_ = std::make_unique<log4cplus::Logger>(root);
    appender_ = std::make_unique<log4cplus::SharedAppenderPtr>(appender);
}

Log4Cplus::~Log4Cplus() {
    // The root logger outlives this object: left attached, the file would stay
    // open and take the lines of whatever log is installed next.
    root_->removeAppender(*appender_);
}

LogLevel Log4Cplus::level() const {
    log4cplus::LogLevel level = root_->getLogLevel();
    if (level == log4cplus::TRACE_LOG_LEVEL || level == log4cplus::DEBUG_LOG_LEVEL) return LogLevel::Debug;
    if (level == log4cplus::OFF_LOG_LEVEL) return LogLevel::Off;
    return LogLevel::Info;
}

void Log4Cplus::setLevel(LogLevel level) {
    switch (level) {
    case LogLevel::Off:
        root_->setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return;
    case LogLevel::Debug:
        root_->setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
        return;
    case LogLevel::Info:
        break;
    }
    root_->setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

void Log4Cplus::warning(const std::string& message) { write(log4cplus::WARN_LOG_LEVEL, message); }
void Log4Cplus::error(const std::string& message) { write(log4cplus::ERROR_LOG_LEVEL, message); }
void Log4Cplus::info(const std::string& message) { write(log4cplus::INFO_LOG_LEVEL, message); }
void Log4Cplus::debug(const std::string& message) { write(log4cplus::DEBUG_LOG_LEVEL, message); }

void Log4Cplus::debugWithDump(const std::string& message, const std::string& dump) {
    writeWithLines(log4cplus::DEBUG_LOG_LEVEL, message, dump);
}

void Log4Cplus::errorWithOutput(const std::string& message, const std::string& output) {
    writeWithLines(log4cplus::ERROR_LOG_LEVEL, message, output);
}

void Log4Cplus::write(int log4cplusLevel, const std::string& message) {
    if (!root_->isEnabledFor(log4cplusLevel)) return;
    std::string escaped;
    root_->forcedLog(log4cplusLevel, oneLine(message, escaped), __FILE__, __LINE__);
}

void Log4Cplus::writeWithLines(int log4cplusLevel, const std::string& message, std::string_view lines) {
    if (!root_->isEnabledFor(log4cplusLevel)) return;
    // One event: the appender writes it whole, so no other thread's line
    // comes between the message and its lines.
    root_->forcedLog(log4cplusLevel, withMarkedLines(message, lines), __FILE__, __LINE__);
}

}  // namespace stdext
