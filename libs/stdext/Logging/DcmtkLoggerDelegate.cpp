#include "stdext/Logging/DcmtkLoggerDelegate.h"

#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/loglevel.h>
#include <dcmtk/oflog/spi/logevent.h>
#include <fmt/format.h>

#include <string_view>

namespace Common {

namespace log4cplus = dcmtk::log4cplus;

void DcmtkLoggerDelegate::close() { closed = true; }

void DcmtkLoggerDelegate::append(const log4cplus::spi::InternalLoggingEvent& event) {
    const log4cplus::tstring& logger = event.getLoggerName();
    const log4cplus::tstring& message = event.getMessage();
    // Both are peer-influenced text (an AE title, a received value): arguments,
    // never the format.
    const std::string text = fmt::format("{}: {}", std::string_view(logger.data(), logger.size()),
                                         std::string_view(message.data(), message.size()));
    stdext::Log& log = stdext::getLog();
    switch (event.getLogLevel()) {
    case log4cplus::DEBUG_LOG_LEVEL:
        // DCMTK's debug output of more than one line is a dump (an
        // association's parameters, a DIMSE message, a dataset): its first
        // line is the debug line, the others are marked below it.
        stdext::debugWithOwnHeading(log, text);
        break;
    case log4cplus::INFO_LOG_LEVEL:
        log.info(text);
        break;
    case log4cplus::WARN_LOG_LEVEL:
        log.warning(text);
        break;
    case log4cplus::ERROR_LOG_LEVEL:
    case log4cplus::FATAL_LOG_LEVEL:
        log.error(text);
        break;
    default:  // TRACE and levels DCMTK does not define
        break;
    }
}

void attachDcmtkLoggerDelegate(stdext::LogLevel level) {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    setDcmtkLogLevel(level);
    root.addAppender(log4cplus::SharedAppenderPtr(new DcmtkLoggerDelegate));
}

void setDcmtkLogLevel(stdext::LogLevel level) {
    log4cplus::Logger::getRoot().setLogLevel(level == stdext::LogLevel::Debug ? log4cplus::DEBUG_LOG_LEVEL
                                                                             : log4cplus::INFO_LOG_LEVEL);
}

}  // namespace Common
