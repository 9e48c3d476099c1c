#pragma once

#include "stdext/Logging/Log.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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
// A message is one line of the file whatever it quotes, at every level: its
// control characters (C0 and DEL) are written escaped as "\n", "\r", "\t" or
// "\xNN", so that no quoted file name, received text or SQL can start a line
// without the layout's time stamp. A backslash stays as it is: DICOM values
// such as "\ISO 2022 IR 87" remain readable.
//
// debugWithDump and errorWithOutput write their message so, then each line of
// the dump or output (ended by LF, CR LF or CR) as a line of its own that
// begins with LineMark, its other control characters escaped. Line ends at
// either end add no line, so an empty dump or output adds none. A time stamp
// never begins with a blank, so no marked line passes for one of the log's.
class Log4Cplus final : public Log {
public:
    // The layout used for worklist.log.
    static constexpr const char* DefaultPattern = "%D{%y%m%d:%H%M%S%q} [%5T] %-7p %m%n";
    // The beginning of each line of a dump or output.
    static constexpr const char* LineMark = "  | ";

    Log4Cplus(const std::filesystem::path& file, const std::string& pattern);
    ~Log4Cplus() override;

    LogLevel level() const override;
    void setLevel(LogLevel level) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    void info(const std::string& message) override;
    void debug(const std::string& message) override;
    void debugWithDump(const std::string& message, const std::string& dump) override;
    void errorWithOutput(const std::string& message, const std::string& output) override;

private:
    void write(int log4cplusLevel, const std::string& message);
    void writeWithLines(int log4cplusLevel, const std::string& message, std::string_view lines);

    std::unique_ptr<log4cplus::Logger> root_;
    // The file appender this log added to the root logger.
    std::unique_ptr<log4cplus::helpers::SharedObjectPtr<log4cplus::Appender>> appender_;
};

}  // namespace stdext
