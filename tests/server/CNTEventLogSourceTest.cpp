/*
 * Tests CNTEventLogSource, both its reporting and its registry install and removal of event
 * sources. Reports become tab-separated lines in the file named by CORVANE_EVENTLOG_FILE, with a
 * timestamp, severity, hexadecimal event id, source name, formatted message and the insertion
 * strings. The fixture points PROGRAMDATA and the event file at a fresh temporary directory and
 * fixes the clock, so every line carries one known stamp. Install and Uninstall are checked
 * through the source's subkey under the Application log and its MultiSz Sources list.
 * WriteRegistryStringList and ReadRegistryStringList are covered for well-formed and malformed
 * data.
 */
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "server/CNTEventLogSource.h"
#include "support/FileText.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::RegistryKey;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace registry = platform::registry;
namespace win32 = platform::win32;

// The log key under which Install creates each source's subkey and keeps the Sources list that
// these tests read back.
constexpr const char* ApplicationLog = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr std::uint32_t ReadWrite = registry::KeyRead | registry::KeyWrite;

class EventLogSourceTest : public ::testing::Test {
protected:
    // The value as stored, or "<missing>".
    std::string value(const std::string& key, const std::string& name, std::uint32_t* type = nullptr) {
        // A missing key and a missing value both give "<missing>", and *type is written only when
        // the value was read.
        RegistryKey opened;
        if (RegistryKey::localMachine().openKey(key, registry::KeyRead, opened) != 0) return "<missing>";
        std::uint32_t t = 0;
        std::string data;
        if (opened.queryValue(name, t, data) != 0) return "<missing>";
        if (type) *type = t;
        return data;
    }
    std::string sources() { return value(ApplicationLog, "Sources"); }
    // Writes Sources with a chosen registry type, so tests can plant a list or a value of another
    // form before calling Install or Uninstall.
    void setSources(std::uint32_t type, const std::string& data) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::localMachine().createKey(ApplicationLog, ReadWrite, key), 0);
        ASSERT_EQ(key.setValue("Sources", type, data), 0);
    }

    // Members are initialised in declaration order: root_ must come before programData_ and
    // events_, and events_ before eventFile_, because each later one uses the earlier one's path.
    TempDir root_;
    ScopedEnv programData_{"PROGRAMDATA", root_.path().c_str()};
    std::filesystem::path events_ = root_ / "events.log";
    ScopedEnv eventFile_{"CORVANE_EVENTLOG_FILE", events_.c_str()};
    // The clock always returns the same local time, with its last argument showing as the
    // milliseconds ".007" in each line's stamp.
    platform::ScopedClock clock_{[] { return testing_support::localTime(2025, 1, 31, 23, 59, 58, 7); }};
};

TEST_F(EventLogSourceTest, ReportsWriteTheirTextsAndInsertionStrings) {
    CNTEventLogSource source("Corvane");
    EXPECT_EQ(source.LogName(), "Application");
    EXPECT_TRUE(source.ReportText(platform::eventlog::Information, 0x40000001, "Corvane"));
    EXPECT_TRUE(source.ReportTexts(platform::eventlog::Error, 0xC000000A, "Failed to start service", "last error"));
    // With false the number is written in decimal, "10"; with true as eight hex digits, so 10
    // becomes "0000000A" and 0xDEADBEEF becomes "DEADBEEF", both in the message and in the
    // insertion string.
    EXPECT_TRUE(source.ReportTextAndNumber(platform::eventlog::Error, 0xC000000E, "4", 10, false));
    EXPECT_TRUE(source.ReportTextAndNumber(platform::eventlog::Error, 0xC000000E, "4", 10, true));
    EXPECT_TRUE(source.ReportTextAndNumber(platform::eventlog::Error, 0xC000000E, "1", 0xDEADBEEF, true));
    EXPECT_EQ(readFile(events_),
              "2025-01-31 23:59:58.007\tinformation\t0x40000001\tCorvane\t\"Corvane\" started successfully.\tCorvane\n"
              "2025-01-31 23:59:58.007\terror\t0xC000000A\tCorvane\tFailed to start the service, Error: Failed to "
              "start service.\tFailed to start service\tlast error\n"
              "2025-01-31 23:59:58.007\terror\t0xC000000E\tCorvane\tFailed to wait for service to change to desired "
              "state, Desired State: 4, Error: 10.\t4\t10\n"
              "2025-01-31 23:59:58.007\terror\t0xC000000E\tCorvane\tFailed to wait for service to change to desired "
              "state, Desired State: 4, Error: 0000000A.\t4\t0000000A\n"
              "2025-01-31 23:59:58.007\terror\t0xC000000E\tCorvane\tFailed to wait for service to change to desired "
              "state, Desired State: 1, Error: DEADBEEF.\t1\tDEADBEEF\n");
}

// An empty source name cannot be registered: the report fails with ErrorInvalidParameter and
// writes no file, and after SetSourceName the next report registers and writes.
TEST_F(EventLogSourceTest, ASourceThatCannotBeRegisteredWritesNothingAndIsTriedAgain) {
    CNTEventLogSource source("");
    EXPECT_FALSE(source.ReportText(platform::eventlog::Information, 0x40000001, "x"));
    EXPECT_EQ(platform::getLastError().code, win32::ErrorInvalidParameter);
    EXPECT_FALSE(std::filesystem::exists(events_));
    source.SetSourceName("Corvane");
    EXPECT_TRUE(source.ReportText(platform::eventlog::Information, 0x40000001, "x"));
    EXPECT_TRUE(std::filesystem::exists(events_));
}

TEST_F(EventLogSourceTest, ReportsFromManyThreadsNeverMix) {
    CNTEventLogSource source("Corvane");
    std::vector<std::thread> threads;
    // 4 threads each writing 50 reports must give exactly 200 lines.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&source, t] {
            for (int i = 0; i < 50; ++i) {
                source.ReportTextAndNumber(platform::eventlog::Information, 0x40000010, "thread " + std::to_string(t),
                                           static_cast<std::uint32_t>(i), false);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(readFile(events_));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Every line must begin with the full expected prefix; writes that interleaved would break
        // a prefix or change the line count.
        EXPECT_EQ(line.rfind("2025-01-31 23:59:58.007\tinformation\t0x40000010\tCorvane\tthread ", 0), 0u) << line;
    }
    EXPECT_EQ(count, 200);
}

TEST_F(EventLogSourceTest, InstallRegistersTheSourceOnce) {
    // The arguments after the source name are the message file, category file, parameter file,
    // supported types and category count.
    ASSERT_TRUE(CNTEventLogSource::Install("Application", "Corvane", "/usr/bin/Halcyra", "", "", 7, 0));
    const std::string sourceKey = std::string(ApplicationLog) + "\\Corvane";
    std::uint32_t type = 0;
    // String values are stored with their terminating NUL, so the 16-character path takes 17
    // bytes.
    EXPECT_EQ(value(sourceKey, "EventMessageFile", &type), std::string("/usr/bin/Halcyra\0", 17));
    EXPECT_EQ(type, registry::Sz);
    // A Dword is stored as 4 little-endian bytes, so 7 reads back as "\x07\0\0\0".
    EXPECT_EQ(value(sourceKey, "TypesSupported", &type), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(type, registry::Dword);
    // An empty category or parameter file and a zero category count write no value at all.
    EXPECT_EQ(value(sourceKey, "CategoryCount"), "<missing>");
    EXPECT_EQ(value(sourceKey, "CategoryMessageFile"), "<missing>");
    EXPECT_EQ(value(sourceKey, "ParameterMessageFile"), "<missing>");
    EXPECT_EQ(sources(), std::string("Corvane\0\0", 9));

    // Again, with other values: rewritten, and still listed once.
    ASSERT_TRUE(CNTEventLogSource::Install("Application", "Corvane", "/opt/Halcyra", "/c", "/p", 5, 2));
    EXPECT_EQ(value(sourceKey, "EventMessageFile"), std::string("/opt/Halcyra\0", 13));
    EXPECT_EQ(value(sourceKey, "TypesSupported"), std::string("\x05\0\0\0", 4));
    EXPECT_EQ(value(sourceKey, "CategoryCount"), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(value(sourceKey, "CategoryMessageFile"), std::string("/c\0", 3));
    EXPECT_EQ(value(sourceKey, "ParameterMessageFile"), std::string("/p\0", 3));
    // Installing a source that is already listed rewrites its values but does not add a second
    // entry.
    EXPECT_EQ(sources(), std::string("Corvane\0\0", 9));

    ASSERT_TRUE(CNTEventLogSource::Install("Application", "Other", "/x", "", "", 7, 0));
    // A new source is appended after the existing entry, and the list keeps its double-NUL end.
    EXPECT_EQ(sources(), std::string("Corvane\0Other\0\0", 15));
}

TEST_F(EventLogSourceTest, InstallWithoutAMessageFileWritesNoValues) {
    // Without a message file Install fails before writing any value or listing the source.
    EXPECT_FALSE(CNTEventLogSource::Install("Application", "Corvane", "", "/c", "/p", 7, 3));
    const std::string sourceKey = std::string(ApplicationLog) + "\\Corvane";
    EXPECT_EQ(value(sourceKey, "TypesSupported"), "<missing>");
    EXPECT_EQ(value(sourceKey, "CategoryCount"), "<missing>");
    EXPECT_EQ(sources(), "<missing>");
}

TEST_F(EventLogSourceTest, ASourcesValueOfAnotherFormIsLeftAlone) {
    setSources(registry::Sz, std::string("Corvane\0", 8));
    // A Sources value of type Sz is neither extended by Install nor edited by Uninstall, and both
    // still succeed.
    EXPECT_TRUE(CNTEventLogSource::Install("Application", "Other", "/x", "", "", 7, 0));
    EXPECT_EQ(sources(), std::string("Corvane\0", 8));
    EXPECT_TRUE(CNTEventLogSource::Uninstall("Application", "Other"));
    EXPECT_EQ(sources(), std::string("Corvane\0", 8));
}

TEST_F(EventLogSourceTest, UninstallRemovesTheKeyAndTheFirstListing) {
    ASSERT_TRUE(CNTEventLogSource::Install("Application", "Corvane", "/x", "", "", 7, 0));
    setSources(registry::MultiSz, std::string("A\0Corvane\0B\0Corvane\0\0", 21));
    // Only the first listing is removed: the 21-byte list loses "Corvane\0", which is 8 bytes, and
    // becomes 13 bytes, while the later duplicate stays.
    EXPECT_TRUE(CNTEventLogSource::Uninstall("Application", "Corvane"));
    EXPECT_EQ(sources(), std::string("A\0B\0Corvane\0\0", 13));
    EXPECT_EQ(value(std::string(ApplicationLog) + "\\Corvane", "TypesSupported"), "<missing>");

    // Gone already: the registry's error.
    EXPECT_FALSE(CNTEventLogSource::Uninstall("Application", "Corvane"));
    // Uninstalling a source whose key is gone fails with the registry's ErrorFileNotFound.
    EXPECT_EQ(platform::getLastError().code, win32::ErrorFileNotFound);

    // Not listed: the key goes, the list stays.
    RegistryKey key;
    ASSERT_EQ(RegistryKey::localMachine().createKey(std::string(ApplicationLog) + "\\Unlisted", ReadWrite, key), 0);
    EXPECT_TRUE(CNTEventLogSource::Uninstall("Application", "Unlisted"));
    EXPECT_EQ(sources(), std::string("A\0B\0Corvane\0\0", 13));

    // A source with subkeys cannot be removed.
    ASSERT_EQ(RegistryKey::localMachine().createKey(std::string(ApplicationLog) + "\\Parent\\Child", ReadWrite, key),
              0);
    // A key with a subkey is not removed, and the error is ErrorAccessDenied.
    EXPECT_FALSE(CNTEventLogSource::Uninstall("Application", "Parent"));
    EXPECT_EQ(platform::getLastError().code, win32::ErrorAccessDenied);
}

TEST_F(EventLogSourceTest, NamesTooLongForTheKeyPathAreRefused) {
    // A 4096-character name makes the key path too long; Install refuses it as a log name and
    // Uninstall as a source name, both with ErrorFilenameExcedRange.
    const std::string longName(4096, 'x');
    EXPECT_FALSE(CNTEventLogSource::Install(longName, "Corvane", "/x", "", "", 7, 0));
    EXPECT_EQ(platform::getLastError().code, win32::ErrorFilenameExcedRange);
    EXPECT_FALSE(CNTEventLogSource::Uninstall("Application", longName));
    EXPECT_EQ(platform::getLastError().code, win32::ErrorFilenameExcedRange);
}

TEST_F(EventLogSourceTest, StringListsAreReadAndWrittenAsMultiSz) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::localMachine().createKey("Software\\Lists", ReadWrite, key), 0);
    struct WriteCase {
        std::vector<std::string> list;
        std::string stored;
        std::vector<std::string> readBack;
    };
    const WriteCase writes[] = {
        {{"a", "bc"}, std::string("a\0bc\0\0", 6), {"a", "bc"}},
        {{}, std::string("\0", 1), {}},
        {{"a", "", "b"}, std::string("a\0\0", 3), {"a"}},  // an empty text ends the list
    };
    for (const auto& w : writes) {
        // Starting from 99 shows that a successful write resets the error to 0.
        std::uint32_t error = 99;
        ASSERT_TRUE(WriteRegistryStringList(key, "L", w.list, error));
        EXPECT_EQ(error, 0u);
        std::uint32_t type = 0;
        std::string data;
        ASSERT_EQ(key.queryValue("L", type, data), 0);
        EXPECT_EQ(data, w.stored);
        // The "stale" entry shows that reading replaces the list rather than appending to it.
        std::vector<std::string> list{"stale"};
        ASSERT_TRUE(ReadRegistryStringList(key, "L", list, error));
        EXPECT_EQ(list, w.readBack);
    }
    struct ReadCase {
        std::uint32_t type;
        std::string data;
        bool ok;
    };
    // Only MultiSz data that is a single NUL or ends in two NULs reads successfully; a missing
    // end, empty data or type Sz each give ErrorInvalidData.
    const ReadCase reads[] = {
        {registry::MultiSz, std::string("\0", 1), true},
        {registry::MultiSz, std::string("a\0", 2), false},  // one NUL at the end of two bytes or more
        {registry::MultiSz, "ab", false},
        {registry::MultiSz, "", false},
        {registry::Sz, std::string("a\0\0", 3), false},
    };
    for (const auto& r : reads) {
        ASSERT_EQ(key.setValue("R", r.type, r.data), 0);
        std::vector<std::string> list{"stale"};
        std::uint32_t error = 0;
        EXPECT_EQ(ReadRegistryStringList(key, "R", list, error), r.ok) << r.data.size();
        EXPECT_EQ(error, r.ok ? 0u : static_cast<std::uint32_t>(win32::ErrorInvalidData));
        // Both a success and a failure leave the list empty here, so a failed read clears stale
        // entries.
        EXPECT_TRUE(list.empty());
    }
    std::vector<std::string> list;
    std::uint32_t error = 0;
    // A value that does not exist fails with ErrorFileNotFound.
    EXPECT_FALSE(ReadRegistryStringList(key, "Missing", list, error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(win32::ErrorFileNotFound));
}

}  // namespace
