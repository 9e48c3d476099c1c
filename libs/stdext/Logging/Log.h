#pragma once

#include <memory>
#include <optional>
#include <string>

// The process-wide logging facade.
//
// Every component writes complete, preformatted lines through getLog(). Until
// the service start-up installs the file log, a discarding NoopLog stands in.
// A message may quote any text from outside (a file name, a received field):
// the file log writes the control characters of warning, error and info
// messages escaped, so that each of them stays one line; debug messages (the
// dumps of whole messages and datasets) keep their line breaks.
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

    // An error that quotes what a program run by this one wrote: message, a
    // line break, then output with its own line breaks (the file log escapes
    // message alone). Only for such output, never for text from a peer.
    virtual void errorWithOutput(const std::string& message, const std::string& output) {
        error(message + '\n' + output);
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
    void errorWithOutput(const std::string&, const std::string&) override {}
};

// The installed log; a NoopLog before setLog and after the exit-time
// destruction of the installed log. Never an invalid reference.
Log& getLog();

// Whether the installed log writes debug lines: a caller checks it before
// building a costly text (a dataset dump) that only a debug line would show.
bool debugEnabled();

// Installs a log: the new one is stored first, then the previous one is
// destroyed. A null pointer installs the discarding log.
void setLog(std::unique_ptr<Log> log);

// "Info", "Debug" or "Off" in any mix of cases; the whole text must match.
std::optional<LogLevel> parseLogLevel(const std::string& text);

// "Off", "Info", "Debug", or an empty text for any other value.
std::string logLevelToString(LogLevel level);

}  // namespace stdext
