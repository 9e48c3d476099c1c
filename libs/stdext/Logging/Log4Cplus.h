#pragma once

#include "stdext/Logging/Log.h"

#include <filesystem>
#include <memory>
#include <string>

namespace log4cplus {
class Appender;
class Logger;
namespace helpers {
template <class T>
class SharedObjectPtr;
}
}  // namespace log4cplus

namespace stdext {

// The log file: log4cplus's root logger with a rolling file appender (10 MiB,
// 5 backups, immediate flush, missing folders created). The file is opened for
// appending. The appender serialises concurrent writes. The destructor takes
// the appender off the root logger again, which closes the file.
//
// A warning, error or info message is one line of the file whatever it
// quotes: its control characters (C0 and DEL) are written escaped as "\n",
// "\r", "\t" or "\xNN", so that no quoted file name or received text can
// start a line without the layout's time stamp. A backslash stays as it is:
// DICOM values such as "\ISO 2022 IR 87" remain readable. Debug messages (the
// dumps of whole messages and datasets) are written as they are, and so is
// the output part of errorWithOutput.
class Log4Cplus final : public Log {
public:
    // The layout used for worklist.log.
    static constexpr const char* DefaultPattern = "%D{%y%m%d:%H%M%S%q} [%5T] %-7p %m%n";

    Log4Cplus(const std::filesystem::path& file, const std::string& pattern);
    ~Log4Cplus() override;

    LogLevel level() const override;
    void setLevel(LogLevel level) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    void info(const std::string& message) override;
    void debug(const std::string& message) override;
    void errorWithOutput(const std::string& message, const std::string& output) override;

private:
    void write(int log4cplusLevel, const std::string& message);

    std::unique_ptr<log4cplus::Logger> root_;
    // The file appender this log added to the root logger.
    std::unique_ptr<log4cplus::helpers::SharedObjectPtr<log4cplus::Appender>> appender_;
};

}  // namespace stdext
