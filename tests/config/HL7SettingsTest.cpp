/*
 * Tests how the HL7 section of the configuration is read from XML, filled with defaults and
 * logged. The HL7Section fixture parses an element string, after withWorkspace has filled in the
 * workspace path, into its own document. It then builds an HL7Settings on the HL7 element, calls
 * read() and keeps the result, so facility() can reach the first facility afterwards.
 * Parameterized suites cover facility attributes and the range of accepted field separators. Other
 * tests check facility folder names, enumeration texts and parsing, and the DEBUG lines print()
 * writes. The fixture's log_ is shared by all steps of a test, so tests clear it before print() to
 * match only that call's output.
 */
#include "config/HL7Settings.h"

#include "ConfigTestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <ostream>
#include <string>

namespace {

using namespace config_test;
using Config::AckType;
using Config::FacilityType;
using Config::MPPSNotificationType;

// An HL7 record read from the text of an HL7 element.
class HL7Section : public ConfigTest {
protected:
    // Each call parses into the same document_ and replaces settings_, which destroys the previous
    // settings. A reference returned by an earlier call is therefore dead once read() runs again,
    // and loops must take the returned reference afresh each round. A parse failure is only an
    // EXPECT, so the test goes on and reports it per case.
    Config::HL7Settings& read(const std::string& element) {
        EXPECT_EQ(document_.Parse(withWorkspace(element).c_str()), tinyxml2::XML_SUCCESS);
        settings_ = std::make_unique<Config::HL7Settings>(document_.FirstChildElement("HL7"));
        // The getters reflect only what read() stored, so read() must follow construction before
        // anything is queried.
        settings_->read();
        return *settings_;
    }

    // This dereferences the first facility, so it is valid only after read() and while at least
    // one facility exists. The tests assert a size of 1 before they call it.
    const Config::HL7Facility& facility() const { return *settings_->getFacilities().front(); }

    tinyxml2::XMLDocument document_;
    std::unique_ptr<Config::HL7Settings> settings_;
};

// load() writes and reads the full default file from the shared fixture. Its folders are compared
// against the workspace directories, not fixed paths.
TEST_F(HL7Section, TheDefaultFileHoldsTheDefaultFacilityWithoutNotification) {
    auto settings = load();
    const Config::HL7Settings& hl7 = *settings->getHL7Settings();
    EXPECT_EQ(hl7.getPort(), 2100);
    EXPECT_EQ(hl7.getTimeout(), 3000);
    EXPECT_STREQ(hl7.getFacilityName(), "KRVN");
    EXPECT_STREQ(hl7.getApplicationName(), "KRVNHL7");
    ASSERT_EQ(hl7.getFacilities().size(), 1u);
    const Config::HL7Facility& facility = *hl7.getFacilities().front();
    EXPECT_EQ(facility.getName(), "default Name");
    EXPECT_EQ(facility.getAppName(), "default AppName");
    EXPECT_EQ(facility.getType(), FacilityType::TCPIP);
    EXPECT_EQ(facility.getInDir(), getIncomingDirectory() / "hl7");
    EXPECT_EQ(facility.getOutDir(), getOutgoingDirectory() / "hl7");
    EXPECT_EQ(facility.getHost(), "127.0.0.1");
    EXPECT_EQ(facility.getPort(), 6666u);
    EXPECT_EQ(facility.getAcceptAckType(), AckType::ALWAYS);
    EXPECT_EQ(facility.getApplicationAckType(), AckType::ALWAYS);
    // The default file stores NO here. When no facility is configured at all, the built-in
    // facility notifies with YES instead, as a later test shows.
    EXPECT_EQ(facility.getMPPSNotification(), MPPSNotificationType::NO);
    EXPECT_EQ(hl7.getBindAddress(), "");
    EXPECT_TRUE(hl7.getAllowedHosts().empty());
    EXPECT_EQ(hl7.getMaxConnections(), 256u);
}

// How many connections the HL7 port serves: an older file without the
// attribute keeps the default; 0 is no limit.
TEST_F(HL7Section, MaxConnectionsIsReadAndDefaultsTo256) {
    // Each case pairs an element with the expected limit and the DEBUG text print() must produce
    // for it.
    struct Case {
        const char* element;
        unsigned maxConnections;
        const char* printed;
    };
    // A missing attribute and the non-numeric "many" both keep 256. A value of 0 changes the
    // printed wording from "at most N" to "any number".
    const Case cases[] = {
        {R"(<HL7 port="2100"/>)", 256, "    at most 256 connections are served at once on the HL7 port"},
        {R"(<HL7 maxConnections="16"/>)", 16, "    at most 16 connections are served at once on the HL7 port"},
        {R"(<HL7 maxConnections="0"/>)", 0, "    any number of connections are served at once on the HL7 port"},
        {R"(<HL7 maxConnections="many"/>)", 256, "    at most 256 connections are served at once on the HL7 port"},
    };
    for (const Case& c : cases) {
        const Config::HL7Settings& hl7 = read(c.element);
        EXPECT_EQ(hl7.getMaxConnections(), c.maxConnections) << c.element;
        // The log is cleared so that contains() sees only this case's print() output, not the line
        // from the previous round.
        log_->clear();
        hl7.print();
        EXPECT_TRUE(log_->contains(c.printed, "DEBUG")) << c.element;
    }
}

// The listener's address and the hosts that may connect: an older file
// without them listens everywhere and takes any host.
TEST_F(HL7Section, BindAddressAndAllowedHostsAreReadAndDefaultToEmpty) {
    struct Case {
        const char* element;
        std::string bindAddress;
        std::vector<std::string> allowedHosts;
    };
    // The fourth case shows the parsing rules. The bind address is trimmed. allowedHosts is split
    // at commas, each piece is trimmed and empty pieces are dropped, so five pieces yield three
    // hosts. A list of only blanks and commas yields no host.
    const Case cases[] = {
        {R"(<HL7 port="2100"/>)", "", {}},
        {R"(<HL7 bindAddress="" allowedHosts=""/>)", "", {}},
        {R"(<HL7 bindAddress="127.0.0.1" allowedHosts="10.0.0.7"/>)", "127.0.0.1", {"10.0.0.7"}},
        {R"(<HL7 bindAddress=" 10.1.2.3 " allowedHosts=" ris.example.org , 10.0.0.7,,  ,192.168.1.20 "/>)",
         "10.1.2.3",
         {"ris.example.org", "10.0.0.7", "192.168.1.20"}},
        {R"(<HL7 allowedHosts=" , "/>)", "", {}},
    };
    for (const Case& c : cases) {
        const Config::HL7Settings& hl7 = read(c.element);
        EXPECT_EQ(hl7.getBindAddress(), c.bindAddress) << c.element;
        EXPECT_EQ(hl7.getAllowedHosts(), c.allowedHosts) << c.element;
    }

    // print() joins the allowed hosts with ", " in the order they were read.
    const Config::HL7Settings& hl7 = read(R"(<HL7 bindAddress="10.1.2.3" allowedHosts="ris.example.org,10.0.0.7"/>)");
    log_->clear();
    hl7.print();
    EXPECT_TRUE(
        log_->contains("    10.1.2.3 is the address the HL7 port listens on\n"
                       "    ris.example.org, 10.0.0.7 may send HL7 messages",
                       "DEBUG"));
}

TEST_F(HL7Section, AllSettingsAreRead) {
    // Separators are given as decimal character codes, so 35, 36, 37, 64 and 42 become '#', '$',
    // '%', '@' and '*'. The enumeration texts are written in lower case here to show that they
    // match regardless of case.
    const Config::HL7Settings& hl7 = read(R"(
<HL7 port="2575" timeout="500" facilityName="RIS" applicationName="WL">
  <Separators field="35" component="36" repetition="37" escape="64" subcomponent="42"/>
  <Facilities>
    <Facility name="LIS" appName="LAB" type="FILE" inDir="/in" outDir="/out" host="lis.local" port="7000"
              acceptAckType="error_rejected" applicationAckType="SUCCESS" MPPSNotification="completed_discontinued"/>
  </Facilities>
</HL7>)");
    EXPECT_EQ(hl7.getPort(), 2575);
    EXPECT_EQ(hl7.getTimeout(), 500);
    EXPECT_STREQ(hl7.getFacilityName(), "RIS");
    EXPECT_STREQ(hl7.getApplicationName(), "WL");
    EXPECT_EQ(hl7.getFieldSeparator(), '#');
    EXPECT_EQ(hl7.getComponentSeparator(), '$');
    EXPECT_EQ(hl7.getRepetitionSeparator(), '%');
    EXPECT_EQ(hl7.getEscapeCharacter(), '@');
    EXPECT_EQ(hl7.getSubcomponentSeparator(), '*');
    ASSERT_EQ(hl7.getFacilities().size(), 1u);
    EXPECT_EQ(facility().getName(), "LIS");
    EXPECT_EQ(facility().getAppName(), "LAB");
    EXPECT_EQ(facility().getType(), FacilityType::FILE);
    EXPECT_EQ(facility().getInDir(), "/in");
    EXPECT_EQ(facility().getOutDir(), "/out");
    EXPECT_EQ(facility().getHost(), "lis.local");
    EXPECT_EQ(facility().getPort(), 7000u);
    EXPECT_EQ(facility().getAcceptAckType(), AckType::ERROR_REJECTED);
    EXPECT_EQ(facility().getApplicationAckType(), AckType::SUCCESS);
    EXPECT_EQ(facility().getMPPSNotification(), MPPSNotificationType::COMPLETED_DISCONTINUED);
    // An empty text matches every line, so this asserts that reading a complete section logs no
    // WARN line at all.
    EXPECT_FALSE(log_->contains("", "WARN"));
}

TEST_F(HL7Section, WithoutFacilityTheDefaultOneNotifies) {
    // A missing Facilities element and an empty one are handled alike. Each yields the built-in
    // default facility and exactly one INFO line saying so.
    for (const char* element : {R"(<HL7 port="2100"/>)", R"(<HL7><Facilities/></HL7>)"}) {
        log_->clear();
        const Config::HL7Settings& hl7 = read(element);
        ASSERT_EQ(hl7.getFacilities().size(), 1u) << element;
        EXPECT_EQ(facility().getName(), "default Name");
        EXPECT_EQ(facility().getMPPSNotification(), MPPSNotificationType::YES);
        EXPECT_EQ(log_->lines().size(), 1u);
        EXPECT_TRUE(log_->hasLine("INFO",
                                  "no facility in config.xml defined (Corvane is working with default HL7 facility)"));
    }
}

// Only the first Facility element is kept, and each further one gets its own WARN line naming it.
TEST_F(HL7Section, OnlyTheFirstFacilityIsKeptAndEachFurtherOneIsNamed) {
    const Config::HL7Settings& hl7 = read(R"(
<HL7><Facilities>
  <Facility name="FIRST" appName="A" inDir="/in1" outDir="/out1" host="h"/>
  <Facility name="SECOND" appName="B" inDir="/in2" outDir="/out2" host="h"/>
  <Facility name="THIRD" appName="C" inDir="/in3" outDir="/out3" host="h"/>
</Facilities></HL7>)");
    ASSERT_EQ(hl7.getFacilities().size(), 1u);
    EXPECT_EQ(facility().getName(), "FIRST");
    EXPECT_TRUE(log_->hasLine(
        "WARN", R"(The HL7 facility "SECOND" is ignored: only the first facility of the configuration is used)"));
    EXPECT_TRUE(log_->hasLine(
        "WARN", R"(The HL7 facility "THIRD" is ignored: only the first facility of the configuration is used)"));

    log_->clear();
    hl7.print();
    // print() logs the section and then only the one facility that was kept, hence two lines.
    EXPECT_EQ(log_->lines().size(), 2u);  // the section and one facility
}

// The expected type, port, accept acknowledgement and notification after reading a facility with
// the given extra attributes.
struct FacilityCase {
    const char* name;
    const char* attributes;  // of a Facility that has name, appName, host, inDir and outDir
    FacilityType type;
    std::uint32_t port;
    AckType acceptAckType;
    MPPSNotificationType notification;
};

// Lets gtest show the case name in failure messages instead of the raw bytes of the struct.
void PrintTo(const FacilityCase& c, std::ostream* os) { *os << c.name; }

class FacilityAttributes : public HL7Section, public testing::WithParamInterface<FacilityCase> {};

// The case's attributes are appended after the fixed ones. For example, "LowerCaseFile" yields a
// Facility ending in outDir="/o" type="file"/>.
TEST_P(FacilityAttributes, AreParsedOrDefaulted) {
    const FacilityCase& c = GetParam();
    read(std::string(R"(<HL7><Facilities><Facility name="F" appName="A" host="h" inDir="/i" outDir="/o" )") +
         c.attributes + "/></Facilities></HL7>");
    EXPECT_EQ(facility().getType(), c.type);
    EXPECT_EQ(facility().getPort(), c.port);
    EXPECT_EQ(facility().getAcceptAckType(), c.acceptAckType);
    EXPECT_EQ(facility().getMPPSNotification(), c.notification);
}

// A missing type becomes TCPIP, and type texts match regardless of case; an unknown type also
// falls back to TCPIP. A missing port reads as 0. "-1" wraps to 4294967295, the largest 32-bit
// unsigned value, and "x1", without leading digits, gives 0. A leading space in " NO" makes the
// text unknown, so the notification stays YES. The last argument names each generated test after
// its case.
INSTANTIATE_TEST_SUITE_P(
    All, FacilityAttributes,
    testing::Values(
        FacilityCase{"Nothing", "", FacilityType::TCPIP, 0, AckType::ALWAYS, MPPSNotificationType::YES},
        FacilityCase{"LowerCaseFile", R"(type="file")", FacilityType::FILE, 0, AckType::ALWAYS,
                     MPPSNotificationType::YES},
        FacilityCase{"UnknownType", R"(type="SERIAL")", FacilityType::TCPIP, 0, AckType::ALWAYS,
                     MPPSNotificationType::YES},
        FacilityCase{"NegativePort", R"(port="-1")", FacilityType::TCPIP, 4294967295u, AckType::ALWAYS,
                     MPPSNotificationType::YES},
        FacilityCase{"PortWithoutDigits", R"(port="x1")", FacilityType::TCPIP, 0, AckType::ALWAYS,
                     MPPSNotificationType::YES},
        FacilityCase{"Never", R"(acceptAckType="never" MPPSNotification="No")", FacilityType::TCPIP, 0,
                     AckType::NEVER, MPPSNotificationType::NO},
        FacilityCase{"UnknownTexts", R"(acceptAckType="SOMETIMES" MPPSNotification=" NO")", FacilityType::TCPIP, 0,
                     AckType::ALWAYS, MPPSNotificationType::YES}),
    [](const testing::TestParamInfo<FacilityCase>& info) { return std::string(info.param.name); });

// Missing name, appName and host take the default facility's texts. An empty inDir is treated like
// a missing one, and both folders get a WARN line giving the default path used in their place.
TEST_F(HL7Section, AFacilityWithoutItsTextsTakesThoseOfTheDefaultFacility) {
    read(R"(<HL7><Facilities><Facility inDir="" type="FILE"/></Facilities></HL7>)");
    EXPECT_EQ(facility().getName(), "default Name");
    EXPECT_EQ(facility().getAppName(), "default AppName");
    EXPECT_EQ(facility().getHost(), "127.0.0.1");
    EXPECT_EQ(facility().getInDir(), getIncomingDirectory() / "hl7");
    EXPECT_EQ(facility().getOutDir(), getOutgoingDirectory() / "hl7");
    EXPECT_TRUE(log_->hasLine("WARN", R"(The attribute "inDir" of "Facility" is missing or empty. Using ")" +
                                          (getIncomingDirectory() / "hl7").string() + R"(" instead.)"));
    EXPECT_TRUE(log_->hasLine("WARN", R"(The attribute "outDir" of "Facility" is missing or empty. Using ")" +
                                          (getOutgoingDirectory() / "hl7").string() + R"(" instead.)"));
}

// field is the raw attribute text; expected is the field separator that should result.
struct SeparatorCase {
    const char* name;
    const char* field;
    char expected;
};

void PrintTo(const SeparatorCase& c, std::ostream* os) { *os << c.name; }

class FieldSeparator : public HL7Section, public testing::WithParamInterface<SeparatorCase> {};

// Codes from 21 to 126 inclusive are taken as characters. 20, 127 and the non-numeric "|" fall
// back to '|'. The component separator keeps its default '^', because only the field attribute is
// given.
TEST_P(FieldSeparator, IsTakenOnlyFrom21To126) {
    const Config::HL7Settings& hl7 =
        read(std::string(R"(<HL7><Separators field=")") + GetParam().field + R"("/></HL7>)");
    EXPECT_EQ(hl7.getFieldSeparator(), GetParam().expected);
    EXPECT_EQ(hl7.getComponentSeparator(), '^');
}

INSTANTIATE_TEST_SUITE_P(All, FieldSeparator,
                         testing::Values(SeparatorCase{"NumberSign", "35", '#'}, SeparatorCase{"Lowest", "21", '\x15'},
                                         SeparatorCase{"Highest", "126", '~'}, SeparatorCase{"TooLow", "20", '|'},
                                         SeparatorCase{"TooHigh", "127", '|'},
                                         SeparatorCase{"TheCharacterItself", "|", '|'}),
                         [](const testing::TestParamInfo<SeparatorCase>& info) { return std::string(info.param.name); });

// The constructor takes inDir before outDir. The acknowledgement folders lie under outDir/<folder
// name>, while the done and error folders lie directly under inDir.
TEST_F(HL7Section, AFacilityNamesItsFolders) {
    const Config::HL7Facility facility("LIS", "LAB", FacilityType::FILE, "/d/out-in", "/d/out", "h", 1,
                                       AckType::ALWAYS, AckType::ALWAYS, MPPSNotificationType::YES);
    EXPECT_EQ(facility.getAcceptAckDirectory(), fs::path("/d/out/LIS/accept acknowledgement"));
    EXPECT_EQ(facility.getApplicationAckDirectory(), fs::path("/d/out/LIS/application acknowledgement"));
    EXPECT_EQ(facility.getDoneDirectory(), fs::path("/d/out-in/done"));
    EXPECT_EQ(facility.getErrorDirectory(), fs::path("/d/out-in/error"));
}

// The folder name replaces each '/' with '_'. A whole name of ".", ".." or "" becomes "_", while
// dots inside a longer name stay, as in "LIS..1". For every case, the grandparent of the
// application acknowledgement folder is still outDir.
TEST_F(HL7Section, AFacilityFolderNeverLeavesOutDir) {
    const std::pair<const char*, const char*> cases[] = {
        {"../x", ".._x"}, {"..", "_"}, {".", "_"}, {"", "_"}, {"/etc", "_etc"}, {"a/b", "a_b"}, {"LIS..1", "LIS..1"}};
    for (const auto& [name, folder] : cases) {
        const Config::HL7Facility facility(name, "LAB", FacilityType::FILE, "/d/in", "/d/out", "h", 1,
                                           AckType::ALWAYS, AckType::ALWAYS, MPPSNotificationType::YES);
        EXPECT_EQ(facility.getFolderName(), folder) << name;
        EXPECT_EQ(facility.getAcceptAckDirectory(), fs::path("/d/out") / folder / "accept acknowledgement");
        EXPECT_EQ(facility.getApplicationAckDirectory().parent_path().parent_path(), fs::path("/d/out"));
    }
}

// Only FILE facilities contribute their inDir. A TCPIP facility with the same folders adds
// nothing.
TEST_F(HL7Section, FileFacilityDirectoriesListOnlyFileFacilities) {
    EXPECT_EQ(read(R"(<HL7><Facilities><Facility type="FILE" inDir="/r" outDir="/w"/></Facilities></HL7>)")
                  .getFileFacilityDirectories(),
              std::vector<fs::path>{"/r"});
    EXPECT_TRUE(read(R"(<HL7><Facilities><Facility type="TCPIP" inDir="/r" outDir="/w"/></Facilities></HL7>)")
                    .getFileFacilityDirectories()
                    .empty());
}

// The whole facility is printed as one DEBUG line, with the enumerations in upper case and port
// "-1" shown as 4294967295.
TEST_F(HL7Section, PrintShowsTheFacility) {
    const Config::HL7Settings& hl7 = read(R"(
<HL7><Facilities>
  <Facility name="LIS" appName="LAB" type="FILE" inDir="/in" outDir="/out" host="lis" port="-1"
            acceptAckType="NEVER" applicationAckType="ERROR_REJECTED" MPPSNotification="COMPLETED_DISCONTINUED"/>
</Facilities></HL7>)");
    log_->clear();
    hl7.print();
    EXPECT_TRUE(log_->hasLine("DEBUG", "Configured HL7 facility:\n"
                                       "    Name: LIS\n"
                                       "    AppName: LAB\n"
                                       "    Type: FILE\n"
                                       "    Reading folder: /in\n"
                                       "    Writing to folder: /out\n"
                                       "    Host: lis\n"
                                       "    Port: 4294967295\n"
                                       "    Accept AckType: NEVER\n"
                                       "    Application AckType: ERROR_REJECTED\n"
                                       "    Notification Type: COMPLETED_DISCONTINUED"));
}

// Values outside the enumerations print as empty text. Parsing ignores case but otherwise needs an
// exact match: a trailing space, an extra letter or a partial word gives nullopt.
TEST(HL7Enumerations, TextsAndParsing) {
    EXPECT_EQ(Config::ackTypeToString(AckType::ERROR_REJECTED), "ERROR_REJECTED");
    EXPECT_EQ(Config::ackTypeToString(static_cast<AckType>(4)), "");
    EXPECT_EQ(Config::facilityTypeToString(FacilityType::FILE), "FILE");
    EXPECT_EQ(Config::facilityTypeToString(static_cast<FacilityType>(-1)), "");
    EXPECT_EQ(Config::mppsNotificationTypeToString(MPPSNotificationType::COMPLETED_DISCONTINUED),
              "COMPLETED_DISCONTINUED");
    EXPECT_EQ(Config::mppsNotificationTypeToString(static_cast<MPPSNotificationType>(3)), "");

    EXPECT_EQ(Config::parseAckType("error_rejected"), AckType::ERROR_REJECTED);
    EXPECT_EQ(Config::parseAckType("Success"), AckType::SUCCESS);
    EXPECT_EQ(Config::parseAckType(""), std::nullopt);
    EXPECT_EQ(Config::parseAckType("ALWAYS "), std::nullopt);
    EXPECT_EQ(Config::parseFacilityType("tcpip"), FacilityType::TCPIP);
    EXPECT_EQ(Config::parseFacilityType("FILES"), std::nullopt);
    EXPECT_EQ(Config::parseMPPSNotificationType("yes"), MPPSNotificationType::YES);
    EXPECT_EQ(Config::parseMPPSNotificationType("COMPLETED"), std::nullopt);
}

}  // namespace
