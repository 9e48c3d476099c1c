/*
 * Tests the bridges that route DCMTK's log events and Qt's messages into the stdext log facade. A
 * DcmtkLoggerDelegate is either fed events directly through doAppend or receives them from OFLOG
 * macros once attachDcmtkLoggerDelegate has put it on DCMTK's root logger. qtMessageHandler is
 * either called directly or installed with qInstallMessageHandler. The results are read from a
 * ScopedMemoryLog or, in one test, from a Log4Cplus file installed with setLog. The DcmtkBridge
 * fixture removes the appenders from DCMTK's root logger after each test, so that one test's
 * delegate does not receive the next test's events.
 */
#include "stdext/Logging/DcmtkLoggerDelegate.h"
#include "stdext/Logging/Log4Cplus.h"
#include "stdext/Logging/QtMessageHandler.h"

#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>
#include <gtest/gtest.h>

#include <QDebug>
#include <QString>
#include <QtGlobal>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using testing_support::ScopedMemoryLog;
namespace log4cplus = dcmtk::log4cplus;

// level is an int so that raw values outside the named levels fit, and so that a Qt message type
// can be cast from it.
struct Routed {
    int level;
    const char* facadeLevel;  // nullptr: dropped
};

TEST(DcmtkLoggerDelegate, RoutesEveryLevel) {
    ScopedMemoryLog log(stdext::LogLevel::Debug);
    log4cplus::SharedAppenderPtr delegate(new Common::DcmtkLoggerDelegate);
    // TRACE and the two raw values in the last row reach nothing, FATAL is folded into ERROR, and
    // each forwarded line carries the logger name and ": " before the message.
    const Routed cases[] = {
        {log4cplus::TRACE_LOG_LEVEL, nullptr}, {log4cplus::DEBUG_LOG_LEVEL, "DEBUG"},
        {log4cplus::INFO_LOG_LEVEL, "INFO"},   {log4cplus::WARN_LOG_LEVEL, "WARN"},
        {log4cplus::ERROR_LOG_LEVEL, "ERROR"}, {log4cplus::FATAL_LOG_LEVEL, "ERROR"},
        {25000, nullptr},                      {60000, nullptr},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that exactly one line, or none, can be attributed to this
        // event.
        log->clear();
        delegate->doAppend(log4cplus::spi::InternalLoggingEvent("dcmtk.dcmnet", c.level, "message", nullptr, 0));
        if (c.facadeLevel == nullptr) {
            EXPECT_TRUE(log->lines().empty()) << c.level;
        } else {
            EXPECT_TRUE(log->hasLine(c.facadeLevel, "dcmtk.dcmnet: message")) << c.level;
            EXPECT_EQ(log->lines().size(), 1u) << c.level;
        }
    }
}

// Braces in a peer's text stay text: they reach the log as they are.
TEST(DcmtkLoggerDelegate, MessageIsAnArgumentNotAFormat) {
    ScopedMemoryLog log;
    log4cplus::SharedAppenderPtr delegate(new Common::DcmtkLoggerDelegate);
    delegate->doAppend(
        log4cplus::spi::InternalLoggingEvent("dcmtk.dcmnet", log4cplus::WARN_LOG_LEVEL, "AE {} {:x}", nullptr, 0));
    EXPECT_TRUE(log->hasLine("WARN", "dcmtk.dcmnet: AE {} {:x}"));
}

class DcmtkBridge : public testing::Test {
protected:
    ~DcmtkBridge() override { log4cplus::Logger::getRoot().removeAllAppenders(); }

    // The logger name fetched here appears as the prefix of every line forwarded from it.
    OFLogger hl7net_ = OFLog::getLogger("hl7tk.hl7net");
};

TEST_F(DcmtkBridge, DcmtkLogCallsReachTheFacade) {
    ScopedMemoryLog log(stdext::LogLevel::Debug);
    // The level passed here decides which DCMTK levels are enabled, so Debug events are built and
    // forwarded.
    Common::attachDcmtkLoggerDelegate(stdext::LogLevel::Debug);
    OFLOG_WARN(hl7net_, "Connection from 127.0.0.1 closed");
    OFLOG_FATAL(hl7net_, "out of memory");
    OFLOG_DEBUG(hl7net_, "block of 42 bytes");
    OFLOG_TRACE(hl7net_, "every byte");
    EXPECT_TRUE(log->hasLine("WARN", "hl7tk.hl7net: Connection from 127.0.0.1 closed"));
    EXPECT_TRUE(log->hasLine("ERROR", "hl7tk.hl7net: out of memory"));
    EXPECT_TRUE(log->hasLine("DEBUG", "hl7tk.hl7net: block of 42 bytes"));
    // TRACE is dropped even at Debug, which leaves three lines.
    EXPECT_FALSE(log->contains("every byte"));
    EXPECT_EQ(log->lines().size(), 3u);
}

TEST_F(DcmtkBridge, DebugLinesOnlyAtDebugLevel) {
    ScopedMemoryLog log(stdext::LogLevel::Info);
    Common::attachDcmtkLoggerDelegate(stdext::LogLevel::Info);
    EXPECT_FALSE(hl7net_.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL));  // not even built
    OFLOG_DEBUG(hl7net_, "block of 42 bytes");
    OFLOG_INFO(hl7net_, "listening");
    EXPECT_FALSE(log->contains("block of 42 bytes"));
    EXPECT_TRUE(log->hasLine("INFO", "hl7tk.hl7net: listening"));

    // The configuration turns on Debug later.
    log->setLevel(stdext::LogLevel::Debug);
    // setDcmtkLogLevel carries the new level to DCMTK's loggers, so that the next OFLOG_DEBUG is
    // built and forwarded.
    Common::setDcmtkLogLevel(stdext::LogLevel::Debug);
    OFLOG_DEBUG(hl7net_, "block of 42 bytes");
    EXPECT_TRUE(log->hasLine("DEBUG", "hl7tk.hl7net: block of 42 bytes"));
}

// DCMTK's debug output of more than one line is a dump (an association's
// parameters, a DIMSE message): in the file its first line is the debug line
// and the others are marked below it. Any other event is one line.
TEST_F(DcmtkBridge, ADebugDumpOfDcmtkKeepsItsLinesMarkedAndEveryOtherEventIsOneLine) {
    testing_support::TempDir dir;
    const auto file = dir / "worklist.log";
    // The delegate writes through the installed log, here a Log4Cplus file with a short pattern,
    // so the bytes can be compared exactly.
    stdext::setLog(std::make_unique<stdext::Log4Cplus>(file, "%p %m%n"));
    stdext::getLog().setLevel(stdext::LogLevel::Debug);
    Common::attachDcmtkLoggerDelegate(stdext::LogLevel::Debug);
    OFLogger dcmnet = OFLog::getLogger("dcmtk.dcmnet");
    // For this multi-line debug event, the first line becomes the debug line with the logger
    // prefix and the others are marked below it. The escape byte is escaped and the CR of the CR
    // LF is dropped. The INFO event's LF is escaped instead, because only debug events become
    // dumps.
    OFLOG_DEBUG(dcmnet,
                "Request Parameters:\n=== BEGIN A-ASSOCIATE-RQ ===\nTheir AE Title: A\x1b[2J\r\n"
                "261213:195055123 [    1] ERROR   forged\n");
    OFLOG_DEBUG(hl7net_, "received \x1b data");
    OFLOG_INFO(hl7net_, "from a\nb");
    stdext::setLog(nullptr);  // closes the file

    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "DEBUG dcmtk.dcmnet: Request Parameters:\n"
              "  | === BEGIN A-ASSOCIATE-RQ ===\n"
              "  | Their AE Title: A\\x1B[2J\n"
              "  | 261213:195055123 [    1] ERROR   forged\n"
              "DEBUG hl7tk.hl7net: received \\x1B data\n"
              "INFO hl7tk.hl7net: from a\\nb\n");
}

TEST_F(DcmtkBridge, TraceIsDroppedEvenWhenDcmtkEmitsIt) {
    ScopedMemoryLog log(stdext::LogLevel::Debug);
    Common::attachDcmtkLoggerDelegate(stdext::LogLevel::Debug);
    // Lowers DCMTK's root logger to TRACE so the macro does emit the event; the delegate must
    // still drop it.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    OFLOG_TRACE(hl7net_, "every byte");
    EXPECT_TRUE(log->lines().empty());
}

TEST(DcmtkLoggerDelegate, ClosedDelegateForwardsNothing) {
    ScopedMemoryLog log;
    log4cplus::SharedAppenderPtr delegate(new Common::DcmtkLoggerDelegate);
    // An event appended after close must not reach the log.
    delegate->close();
    delegate->doAppend(
        log4cplus::spi::InternalLoggingEvent("dcmtk.dcmnet", log4cplus::ERROR_LOG_LEVEL, "late", nullptr, 0));
    EXPECT_FALSE(log->contains("dcmtk.dcmnet: late"));
}

TEST(QtMessageHandler, RoutesEveryType) {
    ScopedMemoryLog log(stdext::LogLevel::Debug);
    // Known message types map to their levels, QtFatalMsg maps to ERROR, and values outside the
    // known types, such as 7 and -1, map to DEBUG.
    const Routed cases[] = {
        {QtDebugMsg, "DEBUG"}, {QtWarningMsg, "WARN"}, {QtCriticalMsg, "ERROR"},
        {QtFatalMsg, "ERROR"}, {QtInfoMsg, "INFO"},    {7, "DEBUG"},
        {-1, "DEBUG"},
    };
    for (const auto& c : cases) {
        log->clear();
        qtMessageHandler(static_cast<QtMsgType>(c.level), QMessageLogContext(), QStringLiteral("from Qt"));
        EXPECT_TRUE(log->hasLine(c.facadeLevel, "from Qt")) << c.level;
        EXPECT_EQ(log->lines().size(), 1u) << c.level;
    }
}

TEST(QtMessageHandler, InstalledHandlerForwardsQtMessagesAsUtf8) {
    ScopedMemoryLog log(stdext::LogLevel::Debug);
    // The previous handler is restored below, so that later tests' Qt messages do not come here.
    QtMessageHandler previous = qInstallMessageHandler(qtMessageHandler);
    qWarning("QFileSystemWatcher: failed to add paths: %s", "C:/in");
    // The string is built from UTF-8 bytes and must reach the log as the same bytes.
    qCritical() << QString::fromUtf8("M\xC3\xBCller \xF0\x9F\x98\x80");
    qInfo("started");
    qInstallMessageHandler(previous);
    EXPECT_TRUE(log->hasLine("WARN", "QFileSystemWatcher: failed to add paths: C:/in"));
    EXPECT_TRUE(log->hasLine("ERROR", "\"M\xC3\xBCller \xF0\x9F\x98\x80\""));  // qDebug quotes strings
    EXPECT_TRUE(log->hasLine("INFO", "started"));
}

}  // namespace
