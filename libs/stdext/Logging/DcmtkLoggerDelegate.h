#pragma once

#include "stdext/Logging/Log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>

// Forwards DCMTK's log events (and those of the HL7 toolkit, which logs to
// DCMTK's logger "hl7tk.hl7net") into the program log, stdext::getLog().
namespace Common {

// A DCMTK appender that writes each event as "<logger name>: <message>":
//   TRACE           dropped
//   DEBUG           stdext::Log::debug; an event of more than one line (a
//                   dump) through stdext::debugWithOwnHeading, its first line
//                   the debug line, the others marked below it
//   INFO            stdext::Log::info
//   WARN            stdext::Log::warning
//   ERROR, FATAL    stdext::Log::error
//   any other level dropped
// The facade's own level filters what is written.
//
// Made with new and handed to DCMTK as a SharedAppenderPtr, whose reference
// count deletes it. DCMTK calls append from any thread that logs, one event at
// a time under the appender's own lock; append takes no lock of its own (the
// facade serialises its output), so the lock order is always DCMTK's appender
// lock, then the log's.
class DcmtkLoggerDelegate final : public dcmtk::log4cplus::Appender {
public:
    // Marks the appender closed; DCMTK hands a closed appender no events.
    void close() override;

protected:
    void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override;
};

// Makes a new DcmtkLoggerDelegate the only appender of DCMTK's root logger
// (removing DCMTK's default console output) and sets the root level with
// setDcmtkLogLevel(level). Every DCMTK logger inherits from the root. Call at
// start, after the file log is installed and before DCMTK is used.
void attachDcmtkLoggerDelegate(stdext::LogLevel level);

// Sets DCMTK's root level to match the facade's: DEBUG for Debug, else INFO.
// DCMTK then never builds the trace dumps (whole PDUs) and, below Debug, the
// DIMSE dumps that the facade would drop anyway. Call again whenever the
// facade's level changes (after the configuration is loaded), so that DCMTK's
// debug lines appear once the level is Debug.
void setDcmtkLogLevel(stdext::LogLevel level);

}  // namespace Common
