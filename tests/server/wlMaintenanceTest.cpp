/*
 * Tests the periodic worklist maintenance against a configuration file written per test, a
 * worklist database seeded from test data and a clock fixed by ScopedClock. configure writes and
 * loads the settings and clears the log, makeMaintenance builds the object from them, and run does
 * one pass: it computes a cutoff date from the maximum age, deletes aged database rows, cleans the
 * exchange folders and schedules the next run. Results are read back from the database, the file
 * system and the captured log lines. The clock must be set before makeMaintenance wherever the
 * schedule or the start state matters, since both are taken at construction.
 */
#include "server/wlMaintenance.h"

#include "ServerTestSupport.h"

#include "config/ConfigTestSupport.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/RawDatabase.h"
#include "platform/Clock.h"
#include "stdext/StringUtils.h"
#include "support/LocalTime.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace server_test;
namespace fs = std::filesystem;
using testing_support::localTime;

// nextRun counts whole seconds since the epoch, so expected times are reduced to the same unit.
std::int64_t secondsOf(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using config_test::readFile;
using config_test::writeFile;

// What configuration.xml says; the facility's inDir is relative to the
// workspace.
struct TestConfig {
    // Hours between runs; 24 gives the 24 * 3600 seconds expected after a run, and 0 disables
    // maintenance.
    int interval = 24;
    // Days; with 30, a run on 2024-03-01 cuts off at 20240131.
    int maxAge = 30;
    std::string facilityInDir = "exchange/incoming/hl7";
};

class Maintenance : public ServerTest {
protected:
    // Writes configuration.xml and loads it; the log stays at debug level.
    void configure(const TestConfig& config = {}) {
        // $W becomes the workspace, and the other placeholders become the TestConfig values, so
        // every folder below is an absolute path under the workspace.
        std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
  <DICOM AETitle="KRVN" port="104" MPPSOutDir="$W/exchange/outgoing/text"/>
  <HL7 port="2100" facilityName="KRVN" applicationName="KRVNHL7">
    <Facilities>
      <Facility name="RIS" appName="RISAPP" type="FILE" inDir="$W/$FACILITY_IN" outDir="$W/exchange/outgoing/hl7"
                host="127.0.0.1" port="6666" acceptAckType="ALWAYS" applicationAckType="ALWAYS" MPPSNotification="NO"/>
    </Facilities>
  </HL7>
  <Mapping mappingID="" codePage="0"/>
  <General logLevel="Debug" inDir="$W/exchange/incoming/text" maintenanceInterval="$INTERVAL" maxDatasetAge="$AGE"/>
</Corvane>
)";
        replaceAll(text, "$W", getWorkspaceDirectory().string(), true);
        replaceAll(text, "$FACILITY_IN", config.facilityInDir, true);
        replaceAll(text, "$INTERVAL", std::to_string(config.interval), true);
        replaceAll(text, "$AGE", std::to_string(config.maxAge), true);
        writeFile(getConfigurationFile(), text);
        ::chmod(getConfigurationFile().c_str(), 0640);
        // Settings read the file just written from its well-known path; a fresh object each time
        // lets tests call configure again with other values.
        settings_ = std::make_unique<Config::Settings>();
        ASSERT_TRUE(settings_->isLoaded());
        // Debug level is needed because most checks look for DEBUG lines; clearing the log keeps
        // lines from earlier calls, for example in a loop of cases, from satisfying later checks.
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    std::unique_ptr<wlMaintenance> makeMaintenance(wlDatasourceMaker maker = createWorklistDatasource) {
        return std::make_unique<wlMaintenance>(*settings_, std::move(maker));
    }

    // worklist.db with the rows of data/aged-jobs.sql.
    void seedAgedJobs() {
        // The schema must exist before the rows of the SQL file can be inserted.
        createSchema();
        database_test::RawDatabase(getDatabaseFile()).exec(readFile(testing_support::testDataDir() / "aged-jobs.sql"));
    }

    // Returns the first column of each row as text, so counts and ids compare as strings.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        for (const auto& row : database_test::RawDatabase(getDatabaseFile()).rows(sql)) values.push_back(row.at(0));
        return values;
    }

    std::vector<std::string> linesAt(const std::string& level, const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : log_->lines()) {
            // rfind with position 0 can only match at the start, so this keeps lines whose text
            // begins with the prefix and whose level matches exactly.
            if (line.level == level && line.text.rfind(prefix, 0) == 0) found.push_back(line.text);
        }
        return found;
    }

    std::unique_ptr<Config::Settings> settings_;
};

using Strings = std::vector<std::string>;

TEST_F(Maintenance, CutoffDateIsTodayMinusTheMaximumAge) {
    struct Case {
        int year, month, day, maxAge;
        std::string expected;
    };
    // 2024-03-01 minus 30 days passes the 29 days of February 2024 and lands on 01-31; minus 1 day
    // gives 02-29 in 2024 but 02-28 in 2023. 65535 days would reach back to the 1840s, yet the
    // expected result is held at 19000101.
    const Case cases[] = {
        {2024, 3, 1, 30, "20240131"},  // through a leap February
        {2024, 3, 1, 1, "20240229"},     {2023, 3, 1, 1, "20230228"},
        {2024, 1, 15, 30, "20231216"},    // into the year before
        {2024, 3, 1, 65535, "19000101"},  // before 1970: selects nothing
    };
    for (const Case& c : cases) {
        TestConfig config;
        config.maxAge = c.maxAge;
        configure(config);
        // The time is fixed at 00:30, just after midnight, so the date in use is the given day.
        platform::ScopedClock clock([&] { return localTime(c.year, c.month, c.day, 0, 30, 0, 0); });
        EXPECT_EQ(makeMaintenance()->getCutoffDate(), c.expected) << c.year << "-" << c.month << "-" << c.day;
    }
    // Each part is padded with zeros to four, two and two digits.
    EXPECT_EQ(wlMaintenance::formatDate(7, 3, 5), "00070305");
}

TEST_F(Maintenance, MaximumAgeZeroDeletesNothing) {
    TestConfig config;
    config.maxAge = 0;
    configure(config);
    seedAgedJobs();
    const auto start = localTime(2024, 3, 1, 10, 0, 0, 0);
    platform::ScopedClock clock([&] { return start; });
    auto maintenance = makeMaintenance();
    maintenance->run();

    // With a maximum age of 0 no cutoff date is made, so the database keeps all 7 scheduled and 2
    // performed steps; the run still schedules the next one 24 hours after its start.
    EXPECT_TRUE(log_->hasLine("WARN", "The maximum age of a dataset must not be 0"));
    EXPECT_TRUE(log_->hasLine("WARN", "Cutoff date empty"));
    EXPECT_TRUE(log_->hasLine("WARN", "Failed to delete aged data"));
    EXPECT_FALSE(log_->contains("Deleting aged"));
    EXPECT_EQ(column("SELECT COUNT(*) FROM scheduled_procedure_steps"), Strings{"7"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM performed_procedure_steps"), Strings{"2"});
    EXPECT_EQ(maintenance->nextRun(), secondsOf(start) + 24 * 3600);
}

TEST_F(Maintenance, RunsAtTheIntervalAfterTheEndOfTheLastRun) {
    TestConfig config;
    config.interval = 2;
    configure(config);
    createSchema();
    auto now = localTime(2024, 3, 1, 10, 0, 0, 0);
    platform::ScopedClock clock([&] { return now; });
    const auto created = now;
    auto maintenance = makeMaintenance();
    EXPECT_TRUE(maintenance->isEnabled());
    // The first run is planned one interval after construction, here 10:00 + 2 h.
    EXPECT_EQ(maintenance->nextRun(), secondsOf(created) + 2 * 3600);

    now = created + std::chrono::hours(2);
    // At exactly the planned second the run is not yet due; one second later it is.
    EXPECT_FALSE(maintenance->isDue());  // due only once the time has passed
    now += std::chrono::seconds(1);
    EXPECT_TRUE(maintenance->isDue());

    now += std::chrono::minutes(5);
    maintenance->run();
    EXPECT_TRUE(log_->hasLine("INFO", "Start maintenance"));
    EXPECT_TRUE(log_->hasLine("INFO", "Maintenance successful"));
    // The clock does not move during the run, so now is also its end, and the next run follows two
    // hours after it rather than after the planned time.
    const std::int64_t next = secondsOf(now) + 2 * 3600;
    EXPECT_EQ(maintenance->nextRun(), next);
    EXPECT_TRUE(log_->hasLine("DEBUG", "Next maintenance scheduled for " + std::to_string(next)));
    // Each run's data source is named after the run.
    EXPECT_TRUE(log_->hasLine("DEBUG", "Create SQLITE data source for ID #1"));
    EXPECT_FALSE(maintenance->isDue());

    TestConfig off;
    off.interval = 0;
    configure(off);
    EXPECT_FALSE(makeMaintenance()->isEnabled());
}

TEST_F(Maintenance, WithoutDataSourceTheRunIsDueAgainAtOnce) {
    configure();
    auto now = localTime(2024, 3, 1, 10, 0, 0, 0);
    platform::ScopedClock clock([&] { return now; });
    // The maker gets a name and returns no data source, which the run treats as a failure.
    auto maintenance = makeMaintenance([](const std::string&) { return nullptr; });
    const std::int64_t scheduled = maintenance->nextRun();
    now += std::chrono::hours(25);
    ASSERT_TRUE(maintenance->isDue());
    maintenance->run();
    EXPECT_TRUE(log_->hasLine("WARN", "Invalid database handle"));
    // Unlike a failed deletion, a missing data source leaves the schedule untouched, so the run
    // stays due at once.
    EXPECT_EQ(maintenance->nextRun(), scheduled);
    EXPECT_TRUE(maintenance->isDue());
}

TEST_F(Maintenance, DeletesAgedJobsAndPerformedStepsAndWhatHangsOnThem) {
    configure();
    seedAgedJobs();
    platform::ScopedClock clock([] { return localTime(2024, 3, 1, 10, 0, 0, 0); });
    makeMaintenance()->run();
    // The default maximum age of 30 days from 2024-03-01 gives 20240131.
    EXPECT_TRUE(log_->hasLine("DEBUG", "Cutoff date for maintenance is 20240131"));
    EXPECT_TRUE(log_->hasLine("INFO", "Maintenance successful"));

    // The lists below are the rows expected to survive the run.
    EXPECT_EQ(column("SELECT p_id FROM scheduled_procedure_steps ORDER BY p_id"), (Strings{"3", "5", "7"}));
    EXPECT_EQ(column("SELECT p_id FROM requested_procedures ORDER BY p_id"), (Strings{"3", "5", "7"}));
    EXPECT_EQ(column("SELECT p_id FROM imaging_service_requests ORDER BY p_id"), (Strings{"2", "4", "6"}));
    EXPECT_EQ(column("SELECT p_id FROM visits ORDER BY p_id"), (Strings{"2"}));
    EXPECT_EQ(column("SELECT p_id FROM patients ORDER BY p_id"), (Strings{"2", "4", "5"}));
    EXPECT_EQ(column("SELECT p_id FROM sps_has_protocol_codes"), (Strings{"2"}));
    EXPECT_EQ(column("SELECT p_id FROM protocol_codes"), (Strings{"1"}));
    EXPECT_EQ(column("SELECT p_id FROM hl7_orders"), Strings{});
    EXPECT_EQ(column("SELECT p_id FROM hl7_msh"), (Strings{"1"}));

    EXPECT_EQ(column("SELECT sop_instance_uid FROM performed_procedure_steps"), (Strings{"1.2.3.2"}));
    EXPECT_EQ(column("SELECT series_instance_uid FROM performed_series"), (Strings{"1.2.3.2.1"}));
    EXPECT_EQ(column("SELECT p_id FROM referenced_image"), (Strings{"2"}));
    EXPECT_EQ(column("SELECT p_id FROM radiation_dose"), (Strings{"2"}));
    EXPECT_EQ(column("SELECT p_id FROM pps_has_sps"), (Strings{"3"}));
}

// The worklist statements stop at the first failure; the performed steps and
// the files are still cleaned, and the run reports the failure.
TEST_F(Maintenance, AFailedWorklistStatementStopsOnlyTheWorklistPart) {
    configure();
    seedAgedJobs();
    database_test::RawDatabase(getDatabaseFile())
        .exec("CREATE TRIGGER keep_visits BEFORE DELETE ON visits BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    platform::ScopedClock clock([] { return localTime(2024, 3, 1, 10, 0, 0, 0); });
    makeMaintenance()->run();

    // Scheduled steps and imaging service requests are already trimmed, which shows their
    // statements ran before the one on visits.
    EXPECT_EQ(column("SELECT p_id FROM scheduled_procedure_steps ORDER BY p_id"), (Strings{"3", "5", "7"}));
    EXPECT_EQ(column("SELECT p_id FROM imaging_service_requests ORDER BY p_id"), (Strings{"2", "4", "6"}));
    EXPECT_EQ(column("SELECT p_id FROM visits ORDER BY p_id"), (Strings{"1", "2", "3"}));
    // The patients statement after the failed one never ran.
    EXPECT_EQ(column("SELECT p_id FROM patients ORDER BY p_id"), (Strings{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(column("SELECT sop_instance_uid FROM performed_procedure_steps"), (Strings{"1.2.3.2"}));
    EXPECT_TRUE(log_->hasLine("WARN", "Query could not be executed"));
    EXPECT_TRUE(log_->hasLine("WARN", "Failed to delete aged data"));
    // All nine folders are still visited after the database failure.
    EXPECT_EQ(linesAt("DEBUG", "Deleting aged files from ").size(), 9u);
}

TEST_F(Maintenance, CleansTheExchangeFoldersInOrder) {
    configure();
    createSchema();
    platform::ScopedClock clock([] { return localTime(2024, 3, 1, 10, 0, 0, 0); });
    makeMaintenance()->run();
    const fs::path w = getWorkspaceDirectory();
    const fs::path in = w / "exchange/incoming/hl7";
    const fs::path out = w / "exchange/outgoing/hl7";
    // The order follows the configuration: MPPSOutDir, then only done and error of the general
    // inDir, then the facility's inDir with its done and error, its outDir, and two
    // acknowledgement folders under the facility name RIS.
    const Strings expected = {
        "Deleting aged files from " + (w / "exchange/outgoing/text").string(),
        "Deleting aged files from " + (w / "exchange/incoming/text/done").string(),
        "Deleting aged files from " + (w / "exchange/incoming/text/error").string(),
        "Deleting aged files from " + in.string(),
        "Deleting aged files from " + (in / "done").string(),
        "Deleting aged files from " + (in / "error").string(),
        "Deleting aged files from " + out.string(),
        "Deleting aged files from " + (out / "RIS/accept acknowledgement").string(),
        "Deleting aged files from " + (out / "RIS/application acknowledgement").string(),
    };
    EXPECT_EQ(linesAt("DEBUG", "Deleting aged files from "), expected);
    // None of the folders exists: each is skipped and counts as done.
    EXPECT_EQ(linesAt("DEBUG", "No files found. We skip this part of the maintenance.").size(), 9u);
    EXPECT_TRUE(log_->hasLine("INFO", "Maintenance successful"));
}

// The files of a folder, created now, seen from 29 and from 31 days later.
TEST_F(Maintenance, DeletesAgedFilesAndLinksButNoFoldersAndNoNamesWithoutFullStop) {
    configure();
    createSchema();
    const fs::path out = getWorkspaceDirectory() / "exchange/outgoing/text";
    const fs::path outside = programData_.path() / "outside";
    // before lies 2 s before the files are made and after just after, so the 29-day run counts
    // from the earliest possible creation and the 31-day run from the latest.
    const platform::LocalTime before =
        platform::toLocalTime(std::chrono::system_clock::now() - std::chrono::seconds(2));
    fs::create_directories(out / "x.d");
    fs::create_directories(out / "done");
    fs::create_directories(outside);
    writeFile(out / "report.txt", "x");
    writeFile(out / "report", "x");
    writeFile(out / "x.d" / "inner.txt", "x");
    writeFile(out / "done" / "old.txt", "x");
    writeFile(outside / "target.txt", "keep");
    fs::create_symlink(outside / "target.txt", out / "link.txt");
    const platform::LocalTime after = platform::localNow();

    // 29 days on, nothing is old enough.
    {
        platform::ScopedClock clock([&] { return localTime(before.year, before.month, before.day + 29, 12, 0, 0, 0); });
        makeMaintenance()->run();
        EXPECT_TRUE(linesAt("DEBUG", "This aged file gets deleted: ").empty());
        EXPECT_TRUE(fs::exists(out / "report.txt"));
        EXPECT_TRUE(fs::is_symlink(out / "link.txt"));
    }
    log_->clear();

    // 31 days on.
    platform::ScopedClock clock([&] { return localTime(after.year, after.month, after.day + 31, 12, 0, 0, 0); });
    makeMaintenance()->run();
    // symlink_status looks at the link itself, so this shows that the link was removed while its
    // target stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "report.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link.txt")));
    EXPECT_EQ(readFile(outside / "target.txt"), "keep");
    // A name without a full stop is kept, as are folders and the files inside subfolders; x.d has
    // a full stop, so it is tried and fails as a directory.
    EXPECT_TRUE(fs::exists(out / "report"));
    EXPECT_TRUE(fs::exists(out / "x.d" / "inner.txt"));
    EXPECT_TRUE(fs::exists(out / "done" / "old.txt"));
    EXPECT_TRUE(log_->hasLine("WARN", "Cannot delete aged file: Is a directory"));
    const auto deleted = linesAt("DEBUG", "This aged file gets deleted: ");
    // Each logged deletion carries the file's creation date on a second line.
    EXPECT_EQ(deleted.size(), 3u);  // report.txt, link.txt and the attempt on x.d
    for (const auto& line : deleted) EXPECT_NE(line.find("\n CreationDate: "), std::string::npos) << line;
    // A file that cannot be deleted is logged and left; the folder counts as done.
    EXPECT_TRUE(log_->hasLine("INFO", "Maintenance successful"));
}

// A link on the way to a facility folder, 31 days after its file was made:
// only a link the site had set up before the maintenance began is followed.
TEST_F(Maintenance, NeverDeletesThroughALinkToAFolderButOneThatWasThereAtTheStart) {
    const fs::path w = getWorkspaceDirectory();
    const fs::path in = w / "exchange/incoming/hl7";
    const fs::path outside = programData_.path() / "outside";
    struct Case {
        const char* name;
        std::function<void()> beforeStart;
        std::function<void()> afterStart;  // may be empty
        fs::path file;                     // the aged file
        bool deleted;
        std::string refused;  // the warning's folder and reason, or empty
    };
    const Case cases[] = {
        {"the error folder is a link",
         [&] {
             fs::create_directories(in);
             fs::create_directories(outside);
             fs::create_directory_symlink(outside, in / "error");
         },
         {},
         outside / "old.txt",
         false,
         (in / "error").string() + " (resolved: " + outside.string() + "): it is a symbolic link"},
        {"a folder on the way is replaced by a link after the start",
         [&] {
             fs::create_directories(in / "error");
             fs::create_directories(outside / "error");
         },
         [&] {
             fs::remove_all(in);
             fs::create_directory_symlink(outside, in);
         },
         outside / "error" / "old.txt", false,
         (in / "error").string() + " (resolved: " + (outside / "error").string() +
             "): its path passes through a symbolic link made since the start, when it led to " +
             (in / "error").string()},
        {"a folder on the way was a link before the start",
         [&] {
             fs::create_directories(outside / "hl7" / "error");
             fs::create_directories(w / "exchange");
             fs::create_directory_symlink(outside, w / "exchange/incoming");
         },
         {},
         outside / "hl7" / "error" / "old.txt",
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders and the log are reset for each case, so no case sees the links of the one
        // before.
        fs::remove_all(w / "exchange");
        fs::remove_all(outside);
        configure();
        createSchema();
        c.beforeStart();
        auto maintenance = makeMaintenance();
        if (c.afterStart) c.afterStart();
        writeFile(c.file, "keep");
        const platform::LocalTime made = platform::localNow();
        platform::ScopedClock clock([&] { return localTime(made.year, made.month, made.day + 31, 12, 0, 0, 0); });

        maintenance->run();
        EXPECT_EQ(fs::exists(c.file), !c.deleted);
        if (c.refused.empty()) {
            EXPECT_FALSE(log_->contains("Refusing", "WARN"));
            EXPECT_TRUE(log_->hasLine("INFO", "Maintenance successful"));
        } else {
            EXPECT_TRUE(log_->hasLine("WARN", "Refusing to delete aged files from " + c.refused));
            EXPECT_TRUE(log_->hasLine("WARN", "Failed to delete aged data"));
        }
    }
}

TEST_F(Maintenance, AMissingFolderIsSkipped) {
    configure();
    auto maintenance = makeMaintenance();
    // A folder that does not exist counts as done and returns true.
    EXPECT_TRUE(maintenance->deleteAgedFiles("20240131", getWorkspaceDirectory() / "nowhere"));
    EXPECT_TRUE(log_->hasLine("DEBUG", "No files found. We skip this part of the maintenance."));

    // An empty cutoff date or an empty folder returns false with a warning naming both values.
    EXPECT_FALSE(maintenance->deleteAgedFiles("", getWorkspaceDirectory()));
    EXPECT_TRUE(log_->hasLine(
        "WARN", "Cannot delete aged files. (directory: " + getWorkspaceDirectory().string() + " cutoff date: )"));
    EXPECT_FALSE(maintenance->deleteAgedFiles("20240131", ""));
    EXPECT_TRUE(log_->hasLine("WARN", "Cannot delete aged files. (directory:  cutoff date: 20240131)"));
}

// Folders that hold the program's own files are refused however they are
// written. The cutoff lies far in the past, so that nothing could be deleted
// even if a refusal failed.
TEST_F(Maintenance, RefusesTheRootTheWorkspaceAndFoldersThatHoldItsOwnFiles) {
    configure();
    createSchema();
    const fs::path w = getWorkspaceDirectory();
    fs::create_directories(w / "exchange");
    // The link leads to the data folder under another name, so refusals must resolve links rather
    // than only compare the written paths.
    fs::create_directory_symlink(getDataDirectory(), w / "exchange" / "data-link");
    const fs::path refused[] = {
        "/",
        programData_.path(),  // above the workspace
        w,
        w.string() + "/",
        getConfigDirectory(),
        getDataDirectory(),
        getLogDirectory(),  // even before it exists
        w / "exchange" / ".." / "data",
        w / "exchange" / "data-link",
    };
    auto maintenance = makeMaintenance();
    for (const fs::path& folder : refused) {
        log_->clear();
        // With a cutoff in year 1, nothing could be deleted even if a check let a folder through.
        EXPECT_FALSE(maintenance->deleteAgedFiles("00010101", folder)) << folder;
        EXPECT_TRUE(log_->contains("Refusing to delete aged files from " + folder.string() + " ", "WARN")) << folder;
        // A refusal comes before the existence check, so the log folder is refused even though it
        // is missing.
        EXPECT_FALSE(log_->contains("No files found")) << folder;
    }
}

TEST_F(Maintenance, AFacilityFolderConfiguredAsTheDataFolderIsRefused) {
    TestConfig config;
    // The facility's inDir becomes $W/data, the data folder holding the database.
    config.facilityInDir = "data";
    configure(config);
    createSchema();
    // 31 days ahead, every file in the folder would count as aged if the folder were not refused.
    auto now = std::chrono::system_clock::now() + std::chrono::hours(24 * 31);
    platform::ScopedClock clock([&] { return now; });
    makeMaintenance()->run();
    EXPECT_TRUE(fs::exists(getDatabaseFile()));
    EXPECT_TRUE(log_->contains("Refusing to delete aged files from " + getDataDirectory().string(), "WARN"));
    EXPECT_TRUE(log_->hasLine("WARN", "Failed to delete aged data"));
    EXPECT_TRUE(linesAt("DEBUG", "This aged file gets deleted: ").empty());
}

}  // namespace
