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

// The message as one line of the file. Most messages hold no control
// character and are passed on without a copy.
const std::string& oneLine(const std::string& message, std::string& escaped) {
    if (!platform::hasControlCharacter(message)) return message;
    escaped = platform::escapeControlCharacters(message, platform::Backslash::Kept);
    return escaped;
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

void Log4Cplus::errorWithOutput(const std::string& message, const std::string& output) {
    if (!root_->isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) return;
    std::string escaped;
    root_->forcedLog(log4cplus::ERROR_LOG_LEVEL, oneLine(message, escaped) + '\n' + output, __FILE__, __LINE__);
}

void Log4Cplus::write(int log4cplusLevel, const std::string& message) {
    if (!root_->isEnabledFor(log4cplusLevel)) return;
    std::string escaped;
    const std::string& line = log4cplusLevel == log4cplus::DEBUG_LOG_LEVEL ? message : oneLine(message, escaped);
    root_->forcedLog(log4cplusLevel, line, __FILE__, __LINE__);
}

}  // namespace stdext
