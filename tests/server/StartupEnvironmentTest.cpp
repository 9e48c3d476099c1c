// The start-up environment of the service (folders, the previous version's
// files, the default documents), its usage text and its stop attempts.
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "platform/Resource.h"
#include "resources/DefaultDocuments.h"
#include "server/wlService.h"
#include "server/wlServiceEnvironment.h"
#include "support/FileText.h"
#include "support/LeftTemporaryLines.h"
#include "support/MemoryLog.h"
#include "support/NoReplaceRefusal.h"
#include "support/ScopedProgramData.h"
#include "support/UnlinkRefusal.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

// The embedded default document as text, the reference every written default is compared with byte
// for byte.
std::string resource(int id) {
    return std::string(platform::findResource(resources::DefaultDocumentType, id));
}

// Binary mode keeps the content free of newline translation; the temporary stream closes, and so
// flushes, at the end of the statement.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Keeps only the permission bits (07777), dropping the file type; a failed stat gives 0, which
// never matches an expected mode.
unsigned mode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every entry of folder, as paths relative to it.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    // Recursive, so nested entries appear as "hl7in/done", and hidden files are listed too;
    // sorting makes comparisons independent of directory order.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own temporary ProgramData, so every well-known path points into a fresh tree,
// and its own in-memory log for checking lines.
class StartupEnvironmentTest : public testing::Test {
protected:
    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
};

TEST_F(StartupEnvironmentTest, FirstStartCreatesTheFoldersAndWritesTheDefaultDocumentsByteForByte) {
    // The expected 0750 for folders and 0640 for files agree with 0777 and 0666 masked by 027; the
    // umask is restored at once so no later test inherits it.
    const mode_t previous = ::umask(027);
    wlServiceEnvironment::prepareEnvironment();
    ::umask(previous);

    for (const fs::path& folder :
         {getWorkspaceDirectory(), getConfigDirectory(), getDataDirectory(), getLogDirectory()}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(mode(folder), 0750u) << folder;
    }
    EXPECT_EQ(readFile(getMappingFile()), resource(resources::MappingDocumentId));
    EXPECT_EQ(readFile(getDictionariesFile()), resource(resources::DictionariesDocumentId));
    EXPECT_EQ(mode(getMappingFile()), 0640u);
    // Nothing else: no temporary file is left beside them.
    EXPECT_EQ(entries(getConfigDirectory()), (std::vector<std::string>{"dictionaries.xml", "mapping.xml"}));
    // A clean first start writes no log line.
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(StartupEnvironmentTest, ThePreviousVersionsFilesAreMovedAndWinOverTheDefaults) {
    // The previous version's folders are filled before the first start, while the new folders do
    // not exist yet.
    const fs::path legacyConfig = getLegacyConfigDirectory();
    const fs::path legacyData = getLegacyDataDirectory();
    fs::create_directories(legacyConfig);
    fs::create_directories(legacyData);
    writeFile(legacyConfig / "mapping.xml", "old mapping");
    writeFile(legacyConfig / "template.txt", "old template");
    writeFile(legacyData / "worklist.db", "old database");

    wlServiceEnvironment::prepareEnvironment();

    EXPECT_EQ(readFile(getMappingFile()), "old mapping");
    EXPECT_FALSE(fs::exists(legacyConfig / "mapping.xml"));  // moved, not copied
    EXPECT_EQ(readFile(getTemplateFile()), "old template");
    // The database moves from the legacy data folder into the new one just as the config files do.
    EXPECT_EQ(readFile(getDatabaseFile()), "old database");
    // No old dictionaries.xml: the default one.
    EXPECT_EQ(readFile(getDictionariesFile()), resource(resources::DictionariesDocumentId));
}

// A workspace on a file system that refuses a rename that keeps what exists
// (NFS, FUSE file systems such as bindfs or sshfs, ZFS before 2.2), with or
// without hard links (an rclone mount): the first start writes the default
// documents and moves the previous version's files all the same, and leaves
// no temporary file.
class FirstStartWithoutNoReplace : public StartupEnvironmentTest,
                                   public testing::WithParamInterface<testing_support::ScopedNoReplaceRefusal::HardLinks> {
};

TEST_P(FirstStartWithoutNoReplace, PreparesEverything) {
    const fs::path legacyConfig = getLegacyConfigDirectory();
    fs::create_directories(legacyConfig);
    writeFile(legacyConfig / "template.txt", "old template");
    // The refusal is in force only while prepareEnvironment runs, after the legacy file has been
    // written normally.
    const testing_support::ScopedNoReplaceRefusal refusal(GetParam());
    wlServiceEnvironment::prepareEnvironment();

    // Three refused no-replace renames, as many as the files placed in the config folder: two
    // defaults and the moved template.
    EXPECT_EQ(refusal.refusals(), 3);
    EXPECT_EQ(readFile(getMappingFile()), resource(resources::MappingDocumentId));
    EXPECT_EQ(readFile(getDictionariesFile()), resource(resources::DictionariesDocumentId));
    EXPECT_EQ(readFile(getTemplateFile()), "old template");
    EXPECT_FALSE(fs::exists(legacyConfig / "template.txt"));
    EXPECT_EQ(entries(getConfigDirectory()),
              (std::vector<std::string>{"dictionaries.xml", "mapping.xml", "template.txt"}));
    // An empty text with the level "ERROR" asks whether any error line was written.
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// Runs the test once per hard-link behaviour; the lambda gives the instances the readable suffixes
// Taken and Refused.
INSTANTIATE_TEST_SUITE_P(HardLinks, FirstStartWithoutNoReplace,
                         testing::Values(testing_support::ScopedNoReplaceRefusal::HardLinks::Taken,
                                         testing_support::ScopedNoReplaceRefusal::HardLinks::Refused),
                         [](const auto& info) {
                             return info.param == testing_support::ScopedNoReplaceRefusal::HardLinks::Taken
                                        ? std::string("Taken")
                                        : std::string("Refused");
                         });

// A file of the previous version whose new place is taken stays as it is,
// whatever lies there: another file, or another name of the same file (a link
// a site made). Nothing of the previous version's folders is removed.
TEST_F(StartupEnvironmentTest, AFileOfThePreviousVersionWhosePlaceIsTakenStays) {
    const fs::path legacyConfig = getLegacyConfigDirectory();
    fs::create_directories(legacyConfig);
    fs::create_directories(getConfigDirectory());
    writeFile(getMappingFile(), "old mapping");
    // The legacy mapping.xml is a hard link to the new one: the same file under two names, which
    // must still be left alone.
    fs::create_hard_link(getMappingFile(), legacyConfig / "mapping.xml");
    writeFile(legacyConfig / "dictionaries.xml", "someone's other dictionaries");
    writeFile(getDictionariesFile(), "dictionaries");

    wlServiceEnvironment::prepareEnvironment();

    EXPECT_EQ(readFile(legacyConfig / "mapping.xml"), "old mapping");
    EXPECT_EQ(readFile(getMappingFile()), "old mapping");
    EXPECT_EQ(readFile(legacyConfig / "dictionaries.xml"), "someone's other dictionaries");
    EXPECT_EQ(readFile(getDictionariesFile()), "dictionaries");
    // No move line at all, for neither file.
    EXPECT_FALSE(log_->contains("of the previous version to"));
}

// A first start killed while it wrote a default document, or a change of
// the configuration killed while it wrote configuration.xml, left the hidden
// temporary file of that write in the config folder: the next start removes
// each, with its line, and writes the default documents; every other file
// stays.
TEST_F(StartupEnvironmentTest, TheTemporaryFilesOfCutOffConfigurationWritesAreGoneAfterTheNextStart) {
    const fs::path config = getConfigDirectory();
    fs::create_directories(config);
    // Names made of a dot, the document name, ".corvane-tmp-" and six characters: the shape of the
    // start's own temporary files.
    const std::vector<fs::path> left = {config / ".mapping.xml.corvane-tmp-Ab3xY9",
                                        config / ".dictionaries.xml.corvane-tmp-x1Y2z3",
                                        config / ".configuration.xml.corvane-tmp-Qr7sT1"};
    for (const fs::path& file : left) writeFile(file, "<part");
    // A site's own hidden files: another ending, its backup, its original.
    const std::vector<std::string> sites = {".mapping.xml.tmp", ".mapping.xml.backup", ".configuration.xml.orig01"};
    for (const std::string& name : sites) writeFile(config / name, "someone else's");

    wlServiceEnvironment::prepareEnvironment();

    for (const fs::path& file : left) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_TRUE(
            log_->hasLine("INFO", "Removed " + file.string() + ", a temporary file left by a write that was cut off"))
            << file;
    }
    EXPECT_EQ(readFile(getMappingFile()), resource(resources::MappingDocumentId));
    EXPECT_EQ(readFile(getDictionariesFile()), resource(resources::DictionariesDocumentId));
    for (const std::string& name : sites) EXPECT_EQ(readFile(config / name), "someone else's") << name;
    // The expected listing shows configuration.xml.lock in the config folder after the start.
    EXPECT_EQ(entries(config),
              (std::vector<std::string>{".configuration.xml.orig01", ".mapping.xml.backup", ".mapping.xml.tmp",
                                        "configuration.xml.lock", "dictionaries.xml", "mapping.xml"}));
    EXPECT_FALSE(log_->contains("", "WARN"));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// One that cannot be removed (marked immutable) is a warning with the
// system's reason; the others go and the start goes on. The one refused is
// whichever the start meets first, so that others always come after it.
TEST_F(StartupEnvironmentTest, AConfigurationTemporaryFileThatCannotBeRemovedIsAWarning) {
    const fs::path config = getConfigDirectory();
    fs::create_directories(config);
    // Three temporary files of the same document, so whichever is met first is refused and two
    // remain to be removed after it.
    const std::vector<fs::path> files = {config / ".mapping.xml.corvane-tmp-Ab3xY9",
                                         config / ".mapping.xml.corvane-tmp-Qr7sT1",
                                         config / ".mapping.xml.corvane-tmp-zz00ZZ"};
    for (const fs::path& file : files) writeFile(file, "<part");
    fs::path refused;
    {
        const testing_support::ScopedUnlinkRefusal refusal(
            testing_support::ScopedUnlinkRefusal::FirstOf{".mapping.xml."}, EPERM);
        wlServiceEnvironment::prepareEnvironment();
        EXPECT_EQ(refusal.refusals(), 1);
        // refusedName is relative to the config folder; it is joined here and kept for the checks,
        // which run after the refusal is gone.
        refused = config / refusal.refusedName();
    }

    testing_support::expectAllButTheRefusedRemoved(*log_, files, refused);
    // Exactly one warning, for the refused file.
    EXPECT_EQ(log_->countContaining("", "WARN"), 1u);
    EXPECT_EQ(readFile(getMappingFile()), resource(resources::MappingDocumentId));
}

TEST_F(StartupEnvironmentTest, ADatabaseThatCannotBeSettledMovesOnlyTogetherWithWhatLiesBesideIt) {
    const fs::path legacy = getLegacyDataDirectory() / "worklist.db";
    // (Of SQLite's companions only the shared-memory index is left alone by
    // SQLite beside a file that is no database.)
    const fs::path companion = legacy.string() + "-shm";
    // The companion's name at the new place, derived from the new database path just as the legacy
    // one is.
    const fs::path newCompanion = getDatabaseFile().string() + "-shm";
    fs::create_directories(getLegacyDataDirectory());
    writeFile(legacy, "old database");  // no SQLite file: it cannot be opened
    writeFile(companion, "old index");

    // One in the way at the new place: nothing moves.
    fs::create_directories(getDataDirectory());
    // A companion already at the new place blocks the whole move, the database included.
    writeFile(newCompanion, "another index");
    wlServiceEnvironment::prepareEnvironment();
    EXPECT_EQ(readFile(legacy), "old database");
    EXPECT_EQ(readFile(companion), "old index");
    EXPECT_FALSE(fs::exists(getDatabaseFile()));
    EXPECT_TRUE(log_->hasLine("WARN", "The database " + legacy.string() + " of the previous version is not moved: " +
                                          companion.string() + " cannot be moved with it"));

    // With the blocker gone, a second start moves the database and its companion together.
    fs::remove(newCompanion);
    log_->clear();
    wlServiceEnvironment::prepareEnvironment();
    EXPECT_EQ(readFile(getDatabaseFile()), "old database");
    EXPECT_EQ(readFile(newCompanion), "old index");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(companion));
    // The database is first tried where it lies; since it cannot be opened there, the warning is
    // logged and it is moved with its companion anyway.
    EXPECT_TRUE(log_->contains("The database " + legacy.string() +
                                   " of the previous version cannot be opened where "
                                   "it lies: ",
                               "WARN"));
    // One line per file moved, the companion first.
    std::vector<std::string> moves;
    for (const auto& line : log_->lines()) {
        if (line.text.rfind("Moved ", 0) == 0) moves.push_back(line.text);
    }
    // Filters the move lines only; the companion must move before the database.
    EXPECT_EQ(moves, (std::vector<std::string>{
                         "Moved " + companion.string() + " of the previous version to " + newCompanion.string(),
                         "Moved " + legacy.string() + " of the previous version to " + getDatabaseFile().string()}));
}

TEST_F(StartupEnvironmentTest, AnExistingFileIsNeverReplaced) {
    fs::create_directories(getConfigDirectory());
    fs::create_directories(getDataDirectory());
    fs::create_directories(getLegacyDataDirectory());
    // Three kinds of occupant: an empty file, a folder where a file belongs, and a database
    // already at the new place, which also keeps the legacy one where it is.
    writeFile(getMappingFile(), "");  // edited to nothing by its user: still theirs
    fs::create_directory(getDictionariesFile());
    writeFile(getDatabaseFile(), "new database");
    writeFile(getLegacyDataDirectory() / "worklist.db", "old database");

    wlServiceEnvironment::prepareEnvironment();

    EXPECT_EQ(readFile(getMappingFile()), "");
    EXPECT_TRUE(fs::is_directory(getDictionariesFile()));
    EXPECT_EQ(readFile(getDatabaseFile()), "new database");
    EXPECT_EQ(readFile(getLegacyDataDirectory() / "worklist.db"), "old database");
}

TEST_F(StartupEnvironmentTest, ADanglingLinkCountsAsAnExistingFile) {
    fs::create_directories(getConfigDirectory());
    // The link's target does not exist.
    fs::create_symlink(programData_.path() / "nowhere.xml", getMappingFile());

    // The link counts as present: the call neither follows it to create nowhere.xml nor replaces
    // the link.
    writeResourceFileIfMissing(getMappingFile(), resources::DefaultDocumentType, resources::MappingDocumentId);

    EXPECT_FALSE(fs::exists(programData_.path() / "nowhere.xml"));
    EXPECT_TRUE(fs::is_symlink(getMappingFile()));
}

TEST_F(StartupEnvironmentTest, AFailedWriteLeavesNoFileAndIsLogged) {
    fs::create_directories(getConfigDirectory());
    // Files of this process may not grow past 4 KiB: the write of the
    // 100 KiB mapping.xml fails half-way.
    struct sigaction ignore {
    }, previousAction{};
    // Without ignoring SIGXFSZ, passing the size limit would end the test process; ignored, the
    // write fails with EFBIG, reported as "File too large".
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit previousLimit{};
    ::getrlimit(RLIMIT_FSIZE, &previousLimit);
    rlimit small = previousLimit;
    // Only the soft limit is lowered, so the previous limit can be set back.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);

    writeResourceFileIfMissing(getMappingFile(), resources::DefaultDocumentType, resources::MappingDocumentId);

    ::setrlimit(RLIMIT_FSIZE, &previousLimit);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);

    // Even the partly written temporary file is gone: the folder is empty.
    EXPECT_TRUE(entries(getConfigDirectory()).empty());
    EXPECT_TRUE(log_->hasLine("ERROR", "Failed to save '" + getMappingFile().string() + "': File too large"));

    // The next start writes it whole.
    writeResourceFileIfMissing(getMappingFile(), resources::DefaultDocumentType, resources::MappingDocumentId);
    // With the limit restored, the same call writes the whole document.
    EXPECT_EQ(readFile(getMappingFile()), resource(resources::MappingDocumentId));
}

TEST_F(StartupEnvironmentTest, AMissingResourceWritesNothing) {
    fs::create_directories(getConfigDirectory());
    // No resource has this id, so no file is created and an error line names it.
    writeResourceFileIfMissing(getMappingFile(), resources::DefaultDocumentType, 999);

    EXPECT_FALSE(fs::exists(getMappingFile()));
    EXPECT_TRUE(log_->hasLine("ERROR", "Failed to write default file '" + getMappingFile().string() +
                                           "': the program holds no resource 256/999"));
}

TEST_F(StartupEnvironmentTest, AFolderInTheWayEndsTheStart) {
    fs::create_directories(getWorkspaceDirectory());
    // A plain file stands where the data folder should be.
    writeFile(getDataDirectory(), "a file where the data folder belongs");

    EXPECT_THROW(
        {
            try {
                wlServiceEnvironment::prepareEnvironment();
            } catch (const std::runtime_error& e) {
                // Catching and rethrowing lets the message be checked while EXPECT_THROW still
                // sees the exception type.
                EXPECT_EQ(std::string(e.what()).rfind("Failed to create directory '" + getDataDirectory().string(), 0),
                          0u)
                    << e.what();
                throw;
            }
        },
        std::runtime_error);
    // The folders are created in order and the start stops at the first failure: config exists,
    // log and the default documents do not.
    EXPECT_TRUE(fs::is_directory(getConfigDirectory()));  // before it
    EXPECT_FALSE(fs::exists(getLogDirectory()));          // after it
    EXPECT_FALSE(fs::exists(getMappingFile()));
}

class FacilityDirectoriesTest : public StartupEnvironmentTest {
protected:
    // configuration.xml with one facility of this type, and the process's
    // configuration loaded from it.
    void configure(const std::string& type, const std::string& facilityName = "RIS") {
        fs::create_directories(getConfigDirectory());
        // All folders of the configuration lie under programData_/x, so a test can list or remove
        // them as one tree.
        const fs::path root = programData_.path() / "x";
        writeFile(getConfigurationFile(), R"(<?xml version="1.0" encoding="UTF-8"?><Corvane version="3">)"
                                          R"(<DICOM MPPSOutDir=")" +
                                              (root / "mpps").string() +
                                              R"("/>)"
                                              R"(<HL7><Facilities><Facility name=")" +
                                              facilityName + R"(" type=")" + type + R"(" inDir=")" +
                                              (root / "hl7in").string() + R"(" outDir=")" + (root / "hl7out").string() +
                                              R"("/></Facilities></HL7>)"
                                              R"(<General inDir=")" +
                                              (root / "import").string() + R"("/></Corvane>)");
        // Reads the settings anew from the file just written; the later calls use what was loaded
        // here.
        ASSERT_TRUE(Config::Settings::instance(true)->isLoaded());
    }
};

TEST_F(FacilityDirectoriesTest, EveryFacilityGetsItsSixFoldersWhateverItsType) {
    for (const char* type : {"FILE", "TCPIP"}) {
        SCOPED_TRACE(type);
        // Clears the tree between types, so the second run starts from nothing.
        fs::remove_all(programData_.path() / "x");
        // The slash in "Ward/7" becomes "_" in the folder name instead of making a subfolder.
        configure(type, "Ward/7");

        wlServiceEnvironment::createFacilityDirectories();

        EXPECT_EQ(
            entries(programData_.path() / "x"),
            (std::vector<std::string>{
                "hl7in", "hl7in/done", "hl7in/error", "hl7out", "hl7out/Ward_7", "hl7out/Ward_7/accept acknowledgement",
                "hl7out/Ward_7/application acknowledgement", "import", "import/done", "import/error", "mpps"}));
    }
}

TEST_F(FacilityDirectoriesTest, AFolderThatCannotBeCreatedStopsTheRest) {
    configure("FILE");
    fs::create_directories(programData_.path() / "x" / "hl7in");
    writeFile(programData_.path() / "x" / "hl7in" / "error", "a file");

    // The file at hl7in/error stops the creation: hl7in/done was made before it, while hl7out and
    // import, which come after, are never reached.
    EXPECT_THROW(wlServiceEnvironment::createFacilityDirectories(), std::runtime_error);

    EXPECT_TRUE(fs::is_directory(programData_.path() / "x" / "hl7in" / "done"));
    EXPECT_FALSE(fs::exists(programData_.path() / "x" / "hl7out"));
    EXPECT_FALSE(fs::exists(programData_.path() / "x" / "import"));
}

TEST(ServiceHelpTest, TheUsageTextIsExact) {
    // Compared as a whole, blank lines and tab indents included.
    EXPECT_EQ(wlService::helpText("corvane"),
              "\n\n"
              "*******************************\n"
              "Veltmark\n\n"
              "Corvane 3.0.0.2\n"
              "*******************************\n"
              "\n\n"
              "Usage: corvane [option]\n\n"
              "Options:\n\n"
              "-help, -?\n\t\tDisplays this help.\n"
              "-install\n\t\tInstalls the service.\n"
              "-uninstall\n\t\tUninstalls the service.\n"
              "-console\n\t\tRun as console application (debug mode)\n"
              "\n");
}

// The stop attempts: (checkpoint, wait hint) of every report, and the
// time-out of every attempt.
struct StopRun {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    std::vector<std::uint32_t> attempts;
    bool stopped = false;
};

// The stop callback fails for the first failingAttempts calls and succeeds after them; every
// time-out passed and every (checkpoint, hint) report is recorded.
StopRun runStop(std::uint32_t checkPoint, std::size_t failingAttempts) {
    StopRun run;
    run.stopped = wlService::stopInAttempts(
        [&run, failingAttempts](std::uint32_t timeoutMs) {
            run.attempts.push_back(timeoutMs);
            // For example, with failingAttempts 2, calls 1 and 2 return false and call 3 returns
            // true.
            return run.attempts.size() > failingAttempts;
        },
        [&run](std::uint32_t cp, std::uint32_t hint) { run.reports.emplace_back(cp, hint); }, checkPoint);
    return run;
}

TEST(ServiceStopTest, AServerThatStopsAtOnceGetsOneReport) {
    const StopRun run = runStop(2, 0);
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(run.attempts, std::vector<std::uint32_t>{3000});
    // One attempt of 3000 ms and a single report of the starting checkpoint with a 30000 ms hint.
    EXPECT_EQ(run.reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 30000}}));
}

TEST(ServiceStopTest, EachFailedAttemptRaisesTheCheckpoint) {
    const StopRun run = runStop(2, 2);
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(run.attempts.size(), 3u);
    // After the first report each failed attempt is followed by a report of the next checkpoint
    // with KeepValue as its hint.
    EXPECT_EQ(run.reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                               {2, 30000}, {3, CNTService::KeepValue}, {4, CNTService::KeepValue}}));
}

TEST(ServiceStopTest, TheAttemptsEndWhenTheCheckpointPasses200) {
    // Two stop requests: the counter stands at 4.
    for (const auto& [start, attempts] : {std::pair<std::uint32_t, std::size_t>{2, 199}, {4, 197}}) {
        // Traced from start 2: attempt n follows the report of checkpoint n+1, so attempt 199
        // follows 200, fails, and the report of 201 ends the run; from 4, attempt 197 follows 200.
        const StopRun run = runStop(start, 1000);
        EXPECT_FALSE(run.stopped);
        EXPECT_EQ(run.attempts.size(), attempts);
        EXPECT_EQ(run.reports.back().first, 201u);
    }
}

}  // namespace
