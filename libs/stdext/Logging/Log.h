#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The process-wide logging facade.
//
// Every component writes complete, preformatted lines through getLog(). Until
// the service start-up installs the file log, a discarding NoopLog stands in.
// A message may quote any text from outside (a file name, a received field,
// SQL): the file log writes its control characters escaped at every level, so
// that each message stays one line. Only the two calls made for them,
// debugWithDump and errorWithOutput, show a whole text with its own lines
// below the message, each of them marked.
// The write operations may be called from any thread; setLog is called once,
// before the server threads start.
namespace stdext {

enum class LogLevel { Off = 0, Info = 1, Debug = 2 };

class Log {
public:
    virtual ~Log() = default;
    virtual LogLevel level() const = 0;
    virtual void setLevel(LogLevel level) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void debug(const std::string& message) = 0;

    // The defaults of the two calls below join message and text with a line
    // break, for logs that keep lines in memory.

    // A debug line that shows a whole text with its own lines: the dump of a
    // received or sent message, of a dataset or of a DIMSE command. message is
    // the line itself; each line of dump follows below it, marked so that
    // none can pass for a line of its own (the file log's mark, escaped
    // control characters); an empty dump adds no line. Callers build costly
    // dumps only when debugEnabled().
    virtual void debugWithDump(const std::string& message, const std::string& dump) {
        debug(dump.empty() ? message : message + '\n' + dump);
    }

    // An error that quotes what a program run by this one wrote: message,
    // then the lines of output below it, marked as those of a dump; an empty
    // output adds no line.
    virtual void errorWithOutput(const std::string& message, const std::string& output) {
        error(output.empty() ? message : message + '\n' + output);
    }
};

// Discards everything; its level is always Off.
class NoopLog final : public Log {
public:
    LogLevel level() const override { return LogLevel::Off; }
    void setLevel(LogLevel) override {}
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
    void info(const std::string&) override {}
    void debug(const std::string&) override {}
    void debugWithDump(const std::string&, const std::string&) override {}
    void errorWithOutput(const std::string&, const std::string&) override {}
};

// The installed log; a NoopLog before setLog and after the exit-time
// destruction of the installed log. Never an invalid reference.
Log& getLog();

// Whether the installed log writes debug lines: a caller checks it before
// building a costly text (a dataset dump) that only a debug line would show.
bool debugEnabled();

// A text that carries its own heading (a DIMSE dump, a debug event of DCMTK's
// of more than one line) as a debug line: its first line as the message, the
// others as the dump of debugWithDump.
void debugWithOwnHeading(Log& log, std::string_view text);

// Installs a log: the new one is stored first, then the previous one is
// destroyed. A null pointer installs the discarding log.
void setLog(std::unique_ptr<Log> log);

// "Info", "Debug" or "Off" in any mix of cases; the whole text must match.
std::optional<LogLevel> parseLogLevel(const std::string& text);

// "Off", "Info", "Debug", or an empty text for any other value.
std::string logLevelToString(LogLevel level);

}  // namespace stdext
