/*
 * Tests the event source, which takes reported events and writes each as one line to the file
 * named by CORVANE_EVENTLOG_FILE. The fixture points that variable into a fresh temporary folder
 * and pins the clock, so every line has the same timestamp and whole lines can be compared
 * exactly. A source must first be opened with an empty host and a nonempty name. Failures are read
 * back through the last-error calls.
 */
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/LastError.h"
#include "support/FileText.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class EventLogTest : public ::testing::Test {
protected:
    TempDir dir_;
    // file_ is built from dir_, and env_ from file_, so these members must stay in this
    // declaration order.
    std::filesystem::path file_ = dir_ / "events.log";
    ScopedEnv env_{"CORVANE_EVENTLOG_FILE", file_.c_str()};
    // The last argument is milliseconds: 45 shows as 09:07:02.045 on every line.
    platform::ScopedClock clock_{[] { return testing_support::localTime(2024, 3, 5, 9, 7, 2, 45); }};
};

TEST_F(EventLogTest, WritesOneExactLinePerEvent) {
    platform::EventSource source;
    ASSERT_TRUE(source.open("", "Corvane"));
    EXPECT_TRUE(source.report(platform::eventlog::Information, 0, 0x40000001, {"Corvane"}));
    EXPECT_TRUE(source.report(platform::eventlog::Error, 0, 0xC000000A,
                              {"Failed to start service", "The DICOM port 104 is in use"}));
    // Tab, CR, LF, backslash and byte 0x01 are escaped in both the shown text and the raw field,
    // so one event never splits its line.
    EXPECT_TRUE(source.report(platform::eventlog::Warning, 0, 0x40000010, {"tab\there\r\nback\\slash\x01"}));
    EXPECT_TRUE(source.report(platform::eventlog::AuditFailure, 0, 0x40000006, {"a", "b"}));
    // Fields are time, level, hex id, source, shown text, then one field per string; 0x40000006
    // has no text of its own and falls back to its id and the strings joined by ", ".
    EXPECT_EQ(readFile(file_),
              "2024-03-05 09:07:02.045\tinformation\t0x40000001\tCorvane\t\"Corvane\" started successfully.\tCorvane\n"
              "2024-03-05 09:07:02.045\terror\t0xC000000A\tCorvane\tFailed to start the service, Error: Failed to "
              "start service.\tFailed to start service\tThe DICOM port 104 is in use\n"
              "2024-03-05 09:07:02.045\twarning\t0x40000010\tCorvane\ttab\\there\\r\\nback\\\\slash\\x01.\t"
              "tab\\there\\r\\nback\\\\slash\\x01\n"
              "2024-03-05 09:07:02.045\taudit failure\t0x40000006\tCorvane\tEvent 0x40000006 of Corvane: a, b\ta\tb\n");
}

TEST_F(EventLogTest, RefusesWhatCannotBeRegistered) {
    platform::EventSource source;
    EXPECT_FALSE(source.open("", ""));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidParameter);
    // A name holding a newline is refused too, since it would break the line format.
    EXPECT_FALSE(source.open("", "Cor\nvane"));
    EXPECT_FALSE(source.open("otherhost", "Corvane"));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorCallNotImplemented);
    EXPECT_FALSE(source.report(platform::eventlog::Error, 0, 0x40000010, {"x"}));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidHandle);
    // No refused call creates the event file.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(EventLogTest, AnEventFileThatCannotBeWrittenFailsTheReport) {
    // This ScopedEnv overrides the fixture's value for this test only, naming a folder that does
    // not exist.
    ScopedEnv env("CORVANE_EVENTLOG_FILE", (dir_ / "missing" / "events.log").c_str());
    platform::EventSource source;
    ASSERT_TRUE(source.open("", "Corvane"));
    EXPECT_FALSE(source.report(platform::eventlog::Information, 0, 0x40000001, {"Corvane"}));
    EXPECT_EQ(platform::getLastWin32Error(), platform::win32::ErrorFileNotFound);
}

// The start-failure text closes its sentence after the reason; a reason that
// is a sentence already keeps its one full stop.
TEST(EventLog, TheShownTextNeverDoublesAFullStop) {
    const std::string head = "Failed to start the service, Error: Failed to start service: ";
    EXPECT_EQ(platform::EventSource::renderText("Corvane", 0xC000000A,
                                                {"Failed to start service: Unknown database version found."}),
              head + "Unknown database version found.");
    EXPECT_EQ(platform::EventSource::renderText("Corvane", 0xC000000A,
                                                {"Failed to start service: The HL7 port 2100 is in use"}),
              head + "The HL7 port 2100 is in use.");
}

TEST(EventLog, WithoutAnEventFileOnlySyslogIsWritten) {
    // nullptr unsets the variable; the report still succeeds with no file named.
    ScopedEnv env("CORVANE_EVENTLOG_FILE", nullptr);
    platform::EventSource source;
    ASSERT_TRUE(source.open("", "Corvane"));
    EXPECT_TRUE(source.report(platform::eventlog::Information, 0, 0x40000003, {"Corvane"}));
    EXPECT_EQ(platform::EventSource::renderText("Corvane", 0x40000003, {"Corvane"}),
              "\"Corvane\" stopped successfully.");
}

}  // namespace
