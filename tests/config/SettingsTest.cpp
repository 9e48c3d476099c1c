/*
 * Tests loading, migrating, saving and printing the whole configuration file through
 * Config::Settings. The ConfigTest fixture supplies the configuration paths, a memory log (log_)
 * and load(), which builds settings from the file on disk. DefaultFile is the exact text expected
 * when no file exists; its $W placeholders are replaced by the workspace path through
 * withWorkspace. A typical test writes a file, sometimes changes its mode, loads it, and then
 * compares the file text, the settings and the log lines. The scenarios cover missing, legacy,
 * unparsable, empty, unreadable and unsavable files, version-2 migration, log levels, General and
 * Mapping values, print order and the shared instance.
 */
#include "config/Settings.h"

#include "ConfigTestSupport.h"

#include "platform/CodePage.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace config_test;
using stdext::LogLevel;

// The written file is compared byte for byte against this text, so its indentation, attribute
// order and trailing newline all matter.
const char* const DefaultFile =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
    <DICOM AETitle="KRVN" port="104" MPPSOutDir="$W/exchange/outgoing/text" accNoSuffixType="Timestamp" accNoPrefix="" accNoID="0">
        <Entities>
            <Entity name="Remote Station" AETitle="REMOTEAE" characterSet="ISO_IR 100" supportWarningStatus="1"/>
        </Entities>
    </DICOM>
    <HL7 port="2100" facilityName="KRVN" applicationName="KRVNHL7" bindAddress="" allowedHosts="" maxConnections="256">
        <Facilities>
            <Facility name="default Name" appName="default AppName" type="TCPIP" inDir="$W/exchange/incoming/hl7" outDir="$W/exchange/outgoing/hl7" host="127.0.0.1" port="6666" acceptAckType="ALWAYS" applicationAckType="ALWAYS" MPPSNotification="NO"/>
        </Facilities>
    </HL7>
    <Mapping mappingID="" codePage="0" maxFileSize="4096" maxMappingTime="60"/>
    <General logLevel="Info" inDir="$W/exchange/incoming/text" maintenanceInterval="24" maxDatasetAge="30"/>
</Corvane>
)";

// print() writes each section, entity and facility as one DEBUG line. Keeping only DEBUG texts, in
// order, lets a whole print() be compared as a list.
std::vector<std::string> debugLines(const testing_support::MemoryLog& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.level == "DEBUG") lines.push_back(line.text);
    }
    return lines;
}

class Settings : public ConfigTest {};

// A missing file is created from the defaults with mode 0640: the owner may read and write, the
// group may read, and others get nothing. The Mapping timeout reads as 1 even though the default
// file has no timeOut attribute.
TEST_F(Settings, MissingFileIsWrittenWithDefaults) {
    auto settings = load();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(configText(), withWorkspace(DefaultFile));
    EXPECT_TRUE(log_->hasLine("INFO", "Configuration loaded"));

    struct stat st{};
    ASSERT_EQ(::stat(getConfigurationFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_EQ(settings->getInDir(), getIncomingDirectory() / "text");
    EXPECT_EQ(settings->getMaintenanceInterval(), 24);
    EXPECT_EQ(settings->getMaxDatasetAge(), 30);
    EXPECT_EQ(settings->getLogLevel(), LogLevel::Info);
    EXPECT_EQ(log_->level(), LogLevel::Debug);  // reopened by load(); the configuration set Info
    ASSERT_NE(settings->getDicomSettings(), nullptr);
    ASSERT_NE(settings->getHL7Settings(), nullptr);
    ASSERT_NE(settings->getMappingSettings(), nullptr);
    EXPECT_STREQ(settings->getMappingSettings()->getMappingID(), "");
    EXPECT_EQ(settings->getMappingSettings()->getTimeOut(), 1);
    EXPECT_EQ(settings->getMappingSettings()->getMaxFileSize(), 4096u);
    EXPECT_EQ(settings->getMappingSettings()->getMaxMappingTime(), 60u);
}

// The second load reads the file the first one wrote. Unchanged text and no WARN lines show that
// the defaults read back cleanly.
TEST_F(Settings, TheDefaultFileReadsBackToTheSameSettings) {
    load();
    const std::string written = configText();
    auto settings = load();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(configText(), written);  // a version-3 file is not saved again
    EXPECT_EQ(settings->getInDir(), getIncomingDirectory() / "text");
    EXPECT_EQ(settings->getDicomSettings()->getEntities().size(), 1u);
    EXPECT_FALSE(log_->contains("", "WARN"));
}

// The legacy file is moved rather than copied: after loading, it is gone, the new file exists, and
// the legacy value 7 is in effect.
TEST_F(Settings, TheFileOfThePreviousInstallationIsTakenOver) {
    const fs::path legacy = getLegacyConfigDirectory() / "configuration.xml";
    fs::create_directories(legacy.parent_path());
    writeFile(legacy, R"(<Corvane version="3"><General logLevel="Info" maintenanceInterval="7"/></Corvane>)");

    auto settings = load();
    EXPECT_EQ(settings->getMaintenanceInterval(), 7);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(getConfigurationFile()));
}

TEST_F(Settings, AFileThatDoesNotParseIsKeptAsBackupAndReplaced) {
    const std::string broken = "<Corvane version=\"3\">\n<General logLevel=\"Off\">\n</Corvane>\n";
    writeConfig(broken);
    platform::ScopedClock clock([] { return localTime(2026, 3, 5, 9, 7, 2, 45); });

    auto settings = load();
    const fs::path backup = getConfigDirectory() / "configuration.xml.invalid-20260305_090702045";
    EXPECT_EQ(readFile(backup), broken);
    EXPECT_EQ(configText(), withWorkspace(DefaultFile));
    EXPECT_TRUE(settings->isLoaded());
    // tinyxml2's error text names the line.
    EXPECT_TRUE(log_->contains("is not valid XML", "WARN"));
    EXPECT_TRUE(log_->contains("Line number=2", "WARN"));
    EXPECT_TRUE(log_->contains(backup.string(), "WARN"));
}

// An empty file counts as unparsable: it is backed up under an "invalid-" name and replaced by the
// defaults.
TEST_F(Settings, AnEmptyFileIsKeptAsBackupAndReplaced) {
    writeConfig("");
    auto settings = load();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(configText(), withWorkspace(DefaultFile));
    EXPECT_TRUE(log_->contains("configuration.xml.invalid-", "WARN"));
}

// A directory at the file's path makes reading fail. The path is left as a directory, the settings
// stay unloaded, and the ERROR line names the path.
TEST_F(Settings, AFileThatCannotBeReadIsNeverOverwritten) {
    // A folder in its place: unreadable, even for the superuser.
    fs::create_directory(getConfigurationFile());

    auto settings = load();
    EXPECT_FALSE(settings->isLoaded());
    EXPECT_TRUE(fs::is_directory(getConfigurationFile()));
    EXPECT_TRUE(log_->contains("Failed to read the configuration file", "ERROR"));
    EXPECT_TRUE(log_->contains(getConfigurationFile().string(), "ERROR"));
    EXPECT_FALSE(log_->contains("Configuration loaded"));
    // The defaults stand in memory, so no user meets a missing section.
    ASSERT_NE(settings->getDicomSettings(), nullptr);
    EXPECT_STREQ(settings->getDicomSettings()->getAETitle(), "KRVN");
    EXPECT_EQ(settings->getHL7Settings()->getFacilities().size(), 1u);
}

// Without the configuration directory the default file cannot be written, so the settings are not
// marked loaded and no "Configuration loaded" line appears.
TEST_F(Settings, ADefaultFileThatCannotBeSavedLeavesTheSettingsUnloaded) {
    fs::remove_all(getConfigDirectory());
    auto settings = load();
    EXPECT_FALSE(settings->isLoaded());
    EXPECT_TRUE(log_->contains("The default configuration could not be written", "ERROR"));
    EXPECT_TRUE(log_->contains(getConfigurationFile().string(), "ERROR"));
    EXPECT_FALSE(log_->contains("Configuration loaded"));
}

// Mode 0664 grants the group write access and draws a warning. Mode 0640 draws none.
TEST_F(Settings, AFileWritableByOthersIsWarnedAbout) {
    writeConfig(R"(<Corvane version="3"><General logLevel="Info"/></Corvane>)");
    ::chmod(getConfigurationFile().c_str(), 0664);
    load();
    EXPECT_TRUE(log_->contains("is writable by group or others", "WARN"));

    log_->clear();
    ::chmod(getConfigurationFile().c_str(), 0640);
    load();
    EXPECT_FALSE(log_->contains("is writable by group or others"));
}

// This version-2 file carries the elements and attributes that migration drops or rewrites.
TEST_F(Settings, AVersionTwoFileIsMigratedAndSaved) {
    writeConfig(R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane>
    <Version>2</Version>
    <Datasource file="worklist.db"/>
    <DICOM AETitle="OLDAE" writeMPPSChangesToFile="1">
        <Logging level="debug"/>
        <Entities>
            <Entity name="A" AETitle="A1" supportWarningStatus="0"/>
            <Entity name="B" AETitle="B1"/>
        </Entities>
    </DICOM>
    <HL7 port="2200">
        <Logging/>
    </HL7>
    <Mapping timeOut="2500">
        <Logging/>
    </Mapping>
    <General logLevel="Debug" inDir="/orders">
        <Logging/>
    </General>
</Corvane>
)");
    // Migration drops the Version child, Datasource, every Logging child and
    // writeMPPSChangesToFile. It adds version="3" to the root, sets supportWarningStatus to 1 on
    // every entity (even one stored as 0), converts timeOut from 2500 ms to 2 s and lowers the
    // Debug log level to Info.
    auto settings = load();
    EXPECT_EQ(configText(), R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
    <DICOM AETitle="OLDAE">
        <Entities>
            <Entity name="A" AETitle="A1" supportWarningStatus="1"/>
            <Entity name="B" AETitle="B1" supportWarningStatus="1"/>
        </Entities>
    </DICOM>
    <HL7 port="2200"/>
    <Mapping timeOut="2"/>
    <General logLevel="Info" inDir="/orders"/>
</Corvane>
)");
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(settings->getLogLevel(), LogLevel::Info);
    EXPECT_EQ(settings->getMappingSettings()->getTimeOut(), 2);
    // findEntity looks an entity up by its AE title, so "A1" reaches the entity named "A".
    EXPECT_TRUE(settings->getDicomSettings()->findEntity("A1")->supportWarningStatus);
}

// One timeout as stored in version 2 and the text migration must write for it.
struct TimeOutCase {
    const char* name;
    const char* stored;    // version 2: milliseconds
    const char* migrated;  // version 3: seconds
};

void PrintTo(const TimeOutCase& c, std::ostream* os) { *os << c.name; }

class MigratedTimeOut : public ConfigTest, public testing::WithParamInterface<TimeOutCase> {};

// A bare Version child is enough to mark the file as version 2 and trigger migration.
TEST_P(MigratedTimeOut, BecomesSeconds) {
    writeConfig(std::string(R"(<Corvane><Version/><Mapping timeOut=")") + GetParam().stored + R"("/></Corvane>)");
    load();
    EXPECT_NE(configText().find(std::string("<Mapping timeOut=\"") + GetParam().migrated + "\"/>"),
              std::string::npos)
        << configText();
}

// Milliseconds are divided by 1000 and truncated, with at least 1: 0 and 1999 become 1, 2500
// becomes 2. A text without digits is left as it is.
INSTANTIATE_TEST_SUITE_P(All, MigratedTimeOut,
                         testing::Values(TimeOutCase{"Zero", "0", "1"}, TimeOutCase{"HalfSecond", "500", "1"},
                                         TimeOutCase{"OneSecond", "1000", "1"},
                                         TimeOutCase{"JustAboveOneSecond", "1001", "1"},
                                         TimeOutCase{"AlmostTwoSeconds", "1999", "1"},
                                         TimeOutCase{"TwoSeconds", "2000", "2"},
                                         TimeOutCase{"TwoAndAHalf", "2500", "2"},
                                         TimeOutCase{"OneMinute", "60000", "60"},
                                         TimeOutCase{"NoDigits", "soon", "soon"}),
                         [](const testing::TestParamInfo<TimeOutCase>& info) { return std::string(info.param.name); });

// The Version child wins over version="3": the file is migrated, so Version is removed and Debug
// becomes Info.
TEST_F(Settings, AVersionChildMakesAVersionThreeFileAVersionTwoFile) {
    writeConfig(R"(<Corvane version="3"><Version/><General logLevel="Debug"/></Corvane>)");
    load();
    EXPECT_EQ(configText(), "<Corvane version=\"3\">\n    <General logLevel=\"Info\"/>\n</Corvane>\n");
}

// A root with neither a version attribute nor a Version child only gains version="3"; the Debug
// level is kept.
TEST_F(Settings, AFileWithoutVersionGetsVersionThreeAndIsOtherwiseUnchanged) {
    writeConfig(R"(<Corvane><General logLevel="Debug"/></Corvane>)");
    auto settings = load();
    EXPECT_EQ(configText(), "<Corvane version=\"3\">\n    <General logLevel=\"Debug\"/>\n</Corvane>\n");
    EXPECT_EQ(settings->getLogLevel(), LogLevel::Debug);
}

// A read-only file cannot be saved after migration. The file stays unchanged and an ERROR is
// logged, yet the settings still load.
TEST_F(Settings, AMigratedFileThatCannotBeSavedStillLoads) {
    writeConfig(R"(<Corvane><General logLevel="Info"/></Corvane>)");
    ::chmod(getConfigurationFile().c_str(), 0444);
    auto settings = load();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(configText(), R"(<Corvane><General logLevel="Info"/></Corvane>)");
    EXPECT_TRUE(log_->contains("The migrated configuration could not be saved", "ERROR"));
}

// Under another root name no General section is found. The log level text is empty, so the Debug
// level and the default folder are used, and the file is left untouched.
TEST_F(Settings, ARootOfAnotherNameIsNeitherMigratedNorSaved) {
    const std::string text = R"(<Other version="2"><General logLevel="Info" inDir="/x"/></Other>)";
    writeConfig(text);
    auto settings = load();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(configText(), text);
    EXPECT_TRUE(log_->hasLine(
        "WARN", R"(The log level "" is invalid. Using "Debug" instead. Other available values are "Info" and "Off".)"));
    EXPECT_EQ(settings->getLogLevel(), LogLevel::Debug);
    EXPECT_EQ(settings->getInDir(), getIncomingDirectory() / "text");

    // The new root stands first in the document that the next save writes.
    ::chmod(getConfigurationFile().c_str(), 0640);
    // The file was read-only before the chmod above, which is why save() can succeed only now.
    ASSERT_TRUE(settings->save());
    // rfind with start 0 checks only for a prefix: the saved text must begin with the Corvane
    // root.
    EXPECT_EQ(configText().rfind("<Corvane>", 0), 0u) << configText();
}

// One logLevel attribute, the level expected from it, and whether an invalid-level warning must
// appear.
struct LevelCase {
    const char* name;
    const char* attribute;  // nullptr: no logLevel attribute
    LogLevel level;
    bool warned;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ConfiguredLogLevel : public ConfigTest, public testing::WithParamInterface<LevelCase> {};

// Settings is constructed directly instead of through load(), so log_ keeps the level the
// configuration set and can be compared with it.
TEST_P(ConfiguredLogLevel, IsAppliedToTheLog) {
    const LevelCase& c = GetParam();
    writeConfig(std::string(R"(<Corvane version="3"><General )") +
                (c.attribute ? std::string("logLevel=\"") + c.attribute + "\"" : std::string()) + "/></Corvane>");
    Config::Settings settings;
    EXPECT_EQ(settings.getLogLevel(), c.level);
    EXPECT_EQ(log_->level(), c.level);
    const std::string warning = std::string("The log level \"") + (c.attribute ? c.attribute : "") +
                                R"(" is invalid. Using "Debug" instead. Other available values are "Info" and "Off".)";
    EXPECT_EQ(log_->hasLine("WARN", warning), c.warned);
    // At level Off the "Configuration loaded" INFO line is not logged.
    EXPECT_EQ(log_->hasLine("INFO", "Configuration loaded"), c.level != LogLevel::Off);
}

// Level texts match regardless of case. An unknown word, a leading space or a missing attribute
// gives Debug with a warning that quotes the text, or empty text when the attribute is missing.
INSTANTIATE_TEST_SUITE_P(All, ConfiguredLogLevel,
                         testing::Values(LevelCase{"Info", "Info", LogLevel::Info, false},
                                         LevelCase{"LowerCaseDebug", "debug", LogLevel::Debug, false},
                                         LevelCase{"Off", "OFF", LogLevel::Off, false},
                                         LevelCase{"UnknownWord", "Verbose", LogLevel::Debug, true},
                                         LevelCase{"Blank", " Info", LogLevel::Debug, true},
                                         LevelCase{"Missing", nullptr, LogLevel::Debug, true}),
                         [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// A missing inDir and an empty inDir both fall back to the incoming text folder with the same WARN
// line.
TEST_F(Settings, AMissingOrEmptyImportFolderTakesTheDefaultWithAWarning) {
    for (const char* general : {R"(<General logLevel="Info"/>)", R"(<General logLevel="Info" inDir=""/>)"}) {
        log_->clear();
        writeConfig(std::string(R"(<Corvane version="3">)") + general + "</Corvane>");
        auto settings = load();
        EXPECT_EQ(settings->getInDir(), getIncomingDirectory() / "text") << general;
        EXPECT_TRUE(log_->hasLine("WARN", R"(The attribute "inDir" of "General" is missing or empty. Using ")" +
                                              (getIncomingDirectory() / "text").string() + R"(" instead.)"))
            << general;
    }
}

// The values are kept in 16 bits: 65536 becomes 0 and -1 becomes 65535.
TEST_F(Settings, NumbersAreSeenModulo65536) {
    writeConfig(
        R"(<Corvane version="3"><General logLevel="Info" maintenanceInterval="65536" maxDatasetAge="-1"/></Corvane>)");
    auto settings = load();
    EXPECT_EQ(settings->getMaintenanceInterval(), 0);
    EXPECT_EQ(settings->getMaxDatasetAge(), 65535);
}

// "soon" has no digits and keeps the default of 30.
TEST_F(Settings, UnreadableNumbersKeepTheirDefaults) {
    writeConfig(
        R"(<Corvane version="3"><General logLevel="Info" maintenanceInterval="0x10" maxDatasetAge="soon"/></Corvane>)");
    auto settings = load();
    EXPECT_EQ(settings->getMaintenanceInterval(), 0);  // "%d" reads the 0 of "0x10"
    EXPECT_EQ(settings->getMaxDatasetAge(), 30);
}

// print() shows only the mapping ID, the code page and the deferral time. The size and time limits
// are read but not printed.
TEST_F(Settings, MappingSectionIsRead) {
    writeConfig(R"(<Corvane version="3"><Mapping mappingID="XML" codePage="1252" timeOut="5")"
                R"( maxFileSize="64" maxMappingTime="0"/><General logLevel="Info"/></Corvane>)");
    auto settings = load();
    const Config::MappingSettings& mapping = *settings->getMappingSettings();
    EXPECT_STREQ(mapping.getMappingID(), "XML");
    EXPECT_EQ(mapping.getCodePage(), 1252u);
    EXPECT_EQ(mapping.getTimeOut(), 5);
    EXPECT_EQ(mapping.getMaxFileSize(), 64u);
    EXPECT_EQ(mapping.getMaxMappingTime(), 0u);

    log_->clear();
    mapping.print();
    EXPECT_TRUE(log_->hasLine("DEBUG",
                              "Mapping configuration:\n"
                              "    Pre-configured mapping ID: XML\n"
                              "    Pre-configured encoding: 1252\n"
                              "    Processing of order files is deferred by 5s"));
}

// A file written before the limits existed loads with their defaults and is
// left as it is.
TEST_F(Settings, AMappingSectionWithoutTheLimitsTakesTheirDefaults) {
    // The limits take their defaults silently: no log line mentions them, and the file is not
    // rewritten.
    const std::string older =
        R"(<Corvane version="3"><Mapping mappingID="" codePage="0"/><General logLevel="Info"/></Corvane>)";
    writeConfig(older);
    auto settings = load();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_EQ(settings->getMappingSettings()->getMaxFileSize(), 4096u);
    EXPECT_EQ(settings->getMappingSettings()->getMaxMappingTime(), 60u);
    EXPECT_EQ(configText(), older);
    EXPECT_FALSE(log_->contains("max"));
}

TEST_F(Settings, ANegativeMappingTimeOutReadsAsTheLargestUnsignedNumber) {
    writeConfig(R"(<Corvane version="3"><Mapping timeOut="-1"/><General logLevel="Info"/></Corvane>)");
    // "-1" wraps to the largest 32-bit unsigned value.
    EXPECT_EQ(load()->getMappingSettings()->getTimeOut(), 4294967295);
}

// The order is General, DICOM, each entity, HL7, each facility, then Mapping. The code page is
// known only at run time, so the expected text is built from it. An empty bind address prints as
// "every interface", and an empty host list prints as "any host".
TEST_F(Settings, PrintLogsEverySectionInOrder) {
    auto settings = load();
    log_->clear();
    settings->print();
    const std::string code = std::to_string(platform::ansiCodePage());
    const std::vector<std::string> expected = {
        withWorkspace("General configuration parameters:\n"
                      "    " +
                      code +
                      " is the current system code page\n"
                      "    $W is the workspace directory\n"
                      "    $W/exchange/incoming/text is general reading folder\n"
                      "    $W/exchange/incoming/text/done is general done folder\n"
                      "    $W/exchange/incoming/text/error is general error folder\n"
                      "    24 hours is the maintenance interval\n"
                      "    30 days is the max. age of datasets\n"
                      "    Info log level is applied"),
        withWorkspace("DICOM configuration parameters:\n"
                      "    KRVN is the AETitle of Corvane\n"
                      "    104 is the port for DICOM communication\n"
                      "    16384 is the max. PDU\n"
                      "    30s is the DIMSE timeout\n"
                      "    30s is the ACSE timeout\n"
                      "    25 associations are allowed concurrently\n"
                      "    25 connections are allowed concurrently per association\n"
                      "    MPPS command is: \n"
                      "    MPPS output directory is: $W/exchange/outgoing/text\n"
                      "    Getting host name by address is disabled"),
        "Configured DICOM Node:\n"
        "    Name: Remote Station\n"
        "    AETitle: REMOTEAE\n"
        "    Character Set: ISO_IR 100\n"
        "    Supports warnings in C-FIND responses: true\n"
        "    Scheduled Station Name: \n"
        "    Scheduled Station AE Title: \n"
        "    Modality: \n"
        "    Institution Name: \n"
        "    Scheduled Procedure Start Date: None",
        "HL7 server configuration:\n"
        "    2100 is the Worklist HL7 port\n"
        "    KRVNHL7 is the application name of Corvane\n"
        "    KRVN is the facility name of Corvane\n"
        "    3000 milliseconds is the connection timeout for reading and writing from/to the network\n"
        "    | is used to separate message fields\n"
        "    ~ is used to separate repetitions in messages\n"
        "    \\ is used to escape characters\n"
        "    & is used to separate sub-components of a message\n"
        "    every interface is the address the HL7 port listens on\n"
        "    any host may send HL7 messages\n"
        "    at most 256 connections are served at once on the HL7 port",
        withWorkspace("Configured HL7 facility:\n"
                      "    Name: default Name\n"
                      "    AppName: default AppName\n"
                      "    Type: TCPIP\n"
                      "    Reading folder: $W/exchange/incoming/hl7\n"
                      "    Writing to folder: $W/exchange/outgoing/hl7\n"
                      "    Host: 127.0.0.1\n"
                      "    Port: 6666\n"
                      "    Accept AckType: ALWAYS\n"
                      "    Application AckType: ALWAYS\n"
                      "    Notification Type: NO"),
        "Mapping configuration:\n"
        "    Pre-configured mapping ID: \n"
        "    Pre-configured encoding: 0\n"
        "    Processing of order files is deferred by 1s",
    };
    EXPECT_EQ(debugLines(*log_), expected);
}

// A maintenance interval of 0 prints "Automatic maintenance is turned off" instead of an hour
// count. The done and error folders follow from inDir.
TEST_F(Settings, PrintShowsTheMaintenanceTurnedOff) {
    writeConfig(
        R"(<Corvane version="3"><General logLevel="Off" inDir="/orders" maintenanceInterval="0"/></Corvane>)");
    auto settings = load();
    log_->clear();
    settings->print();
    const auto lines = debugLines(*log_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "General configuration parameters:\n"
                             "    " + std::to_string(platform::ansiCodePage()) +
                                 " is the current system code page\n" +
                                 withWorkspace("    $W is the workspace directory\n") +
                                 "    /orders is general reading folder\n"
                                 "    /orders/done is general done folder\n"
                                 "    /orders/error is general error folder\n"
                                 "    Automatic maintenance is turned off\n"
                                 "    Off log level is applied");
}

// instance(true) loads afresh and replaces the shared object, while instance() without an argument
// returns the current one. After the rewrite, the second instance carries the new interval of 5.
TEST_F(Settings, InstanceIsLoadedOnceAndReplacedOnReload) {
    Config::Settings* first = Config::Settings::instance(true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isLoaded());
    EXPECT_EQ(Config::Settings::instance(), first);

    writeConfig(R"(<Corvane version="3"><General logLevel="Info" maintenanceInterval="5"/></Corvane>)");
    Config::Settings* second = Config::Settings::instance(true);
    EXPECT_EQ(second->getMaintenanceInterval(), 5);
    EXPECT_EQ(Config::Settings::instance(), second);
}

}  // namespace
