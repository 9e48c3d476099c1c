/*
 * Tests how DicomSettings reads the DICOM element of the configuration and how it makes accession
 * numbers and UIDs. DicomSection parses XML text straight into a DicomSettings with no file, while
 * AccessionNumber writes configuration.xml into the temporary ProgramData, fixes the clock and
 * loads a full Settings, so counter tests can check the file after each draw. Results are judged
 * through the getters and through lines in the in-memory log. The last process test forks two
 * children that each load the same file and draw numbers at once, to show that the counter in the
 * file is never handed out twice.
 */
#include "config/DicomSettings.h"

#include "ConfigTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace config_test;
using Config::StartDateType;

// A DICOM record read from the text of a DICOM element, without a file.
class DicomSection : public ConfigTest {
protected:
    // Each call parses into the same document and replaces settings_, so a reference returned
    // earlier is not valid once read is called again. The element must be named DICOM; a text
    // whose root has another name gives FirstChildElement a null element.
    Config::DicomSettings& read(const std::string& element) {
        EXPECT_EQ(document_.Parse(element.c_str()), tinyxml2::XML_SUCCESS);
        settings_ = std::make_unique<Config::DicomSettings>(document_.FirstChildElement("DICOM"));
        settings_->read();
        return *settings_;
    }

    // Declared before settings_, so it is destroyed after the settings that were built from one of
    // its elements.
    tinyxml2::XMLDocument document_;
    std::unique_ptr<Config::DicomSettings> settings_;
};

// No configuration.xml is written first, so these are the values load() gives on an empty config
// folder.
TEST_F(DicomSection, TheDefaultFileHoldsTheDefaults) {
    auto settings = load();
    const Config::DicomSettings& dicom = *settings->getDicomSettings();
    EXPECT_STREQ(dicom.getAETitle(), "KRVN");
    EXPECT_EQ(dicom.getPort(), 104u);
    EXPECT_EQ(dicom.getMaxPDU(), 16384u);
    EXPECT_EQ(dicom.getDIMSETimeout(), 30u);
    EXPECT_EQ(dicom.getACSETimeout(), 30u);
    EXPECT_EQ(dicom.getMaxConnectionsPerAETitle(), 25);
    EXPECT_EQ(dicom.getMaxAssociations(), 25);
    EXPECT_TRUE(dicom.getCheckRequirementType());
    EXPECT_TRUE(dicom.getCheckValueRepresentation());
    EXPECT_EQ(dicom.getMPPSCommand(), "");
    EXPECT_EQ(dicom.getMPPSOutDir(), getOutgoingDirectory() / "text");
    EXPECT_TRUE(dicom.getDisableGethostbyaddr());
    ASSERT_EQ(dicom.getEntities().size(), 1u);

    const auto entity = dicom.findEntity("REMOTEAE");
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity->name, "Remote Station");
    EXPECT_EQ(entity->characterSet, "ISO_IR 100");
    EXPECT_TRUE(entity->supportWarningStatus);
    EXPECT_FALSE(entity->scheduledProcedureStartDate);
    // findEntity compares AE titles exactly: neither a lowercase title nor one with a trailing
    // blank finds REMOTEAE.
    EXPECT_FALSE(dicom.findEntity("remoteae"));
    EXPECT_FALSE(dicom.findEntity("REMOTEAE "));
}

// Every attribute is set away from its default. maxAssociations is signed, so -1 comes back as -1.
// With no Entities element the entity list stays empty.
TEST_F(DicomSection, AllSettingsAreRead) {
    const Config::DicomSettings& dicom = read(R"(
<DICOM AETitle="WL" port="11112" maxAssociations="-1" maxConnectionsPerAETitle="3" maxPDU="65536"
       MPPSCommand="/usr/bin/true" MPPSOutDir="/mpps" disableGethostbyaddr="false" DIMSETimeout="10"
       ACSETimeout="5" checkRequirementType="0" checkValueRepresentation="false"/>)");
    EXPECT_STREQ(dicom.getAETitle(), "WL");
    EXPECT_EQ(dicom.getPort(), 11112u);
    EXPECT_EQ(dicom.getMaxAssociations(), -1);
    EXPECT_EQ(dicom.getMaxConnectionsPerAETitle(), 3);
    EXPECT_EQ(dicom.getMaxPDU(), 65536u);
    EXPECT_EQ(dicom.getMPPSCommand(), "/usr/bin/true");
    EXPECT_EQ(dicom.getMPPSOutDir(), "/mpps");
    EXPECT_FALSE(dicom.getDisableGethostbyaddr());
    EXPECT_EQ(dicom.getDIMSETimeout(), 10u);
    EXPECT_EQ(dicom.getACSETimeout(), 5u);
    EXPECT_FALSE(dicom.getCheckRequirementType());
    EXPECT_FALSE(dicom.getCheckValueRepresentation());
    EXPECT_TRUE(dicom.getEntities().empty());
}

// MPPSOutDir is given so that no warning about it is logged. Booleans take "0" and "false", as the
// previous test shows, but "FALSE" and "no" leave the default true in place.
TEST_F(DicomSection, UnreadableValuesKeepTheirDefaults) {
    const Config::DicomSettings& dicom =
        read(R"(<DICOM port="none" maxPDU="0x100" checkRequirementType="FALSE" disableGethostbyaddr="no" MPPSOutDir="/m"/>)");
    EXPECT_EQ(dicom.getPort(), 104u);
    EXPECT_EQ(dicom.getMaxPDU(), 0u);  // "%u" reads the 0 of "0x100"
    EXPECT_TRUE(dicom.getCheckRequirementType());
    EXPECT_TRUE(dicom.getDisableGethostbyaddr());
}

// Clearing the log on each pass means hasLine can only find the warning from that element's own
// read.
TEST_F(DicomSection, AMissingOrEmptyMPPSFolderTakesTheDefaultWithAWarning) {
    for (const char* element : {"<DICOM/>", R"(<DICOM MPPSOutDir=""/>)"}) {
        log_->clear();
        EXPECT_EQ(read(element).getMPPSOutDir(), getOutgoingDirectory() / "text") << element;
        EXPECT_TRUE(log_->hasLine("WARN", R"(The attribute "MPPSOutDir" of "DICOM" is missing or empty. Using ")" +
                                              (getOutgoingDirectory() / "text").string() + R"(" instead.)"));
    }
}

TEST_F(DicomSection, EntitiesAreReadAndTheFirstOfAnAETitleWins) {
    const Config::DicomSettings& dicom = read(R"(
<DICOM MPPSOutDir="/m"><Entities>
  <Entity name="CT 1" AETitle="CT" characterSet="ISO_IR 192" supportWarningStatus="false"
          scheduledStationName="CTROOM" scheduledStationAETitle="CTAE" modality="CT" institutionName="Clinic"
          scheduledProcedureStartDate="today"/>
  <Entity name="CT 2" AETitle="CT" modality="MR"/>
  <Entity name="ct lower" AETitle="ct"/>
  <Entity name="no title"/>
  <Entity name="no title again" AETitle=""/>
</Entities></DICOM>)");
    // Five Entity elements go in and three are kept. "CT 2" repeats "CT", and "no title again" has
    // the title "", which "no title" already took through its missing attribute.
    ASSERT_EQ(dicom.getEntities().size(), 3u);
    const auto ct = dicom.findEntity("CT");
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->name, "CT 1");
    EXPECT_EQ(ct->characterSet, "ISO_IR 192");
    EXPECT_FALSE(ct->supportWarningStatus);
    EXPECT_EQ(ct->scheduledStationName, "CTROOM");
    EXPECT_EQ(ct->scheduledStationAETitle, "CTAE");
    EXPECT_EQ(ct->modality, "CT");
    EXPECT_EQ(ct->institutionName, "Clinic");
    EXPECT_EQ(ct->scheduledProcedureStartDate, StartDateType::TODAY);
    // AE titles are case-sensitive, so "ct" is its own entity and does not count as a repeat of
    // "CT".
    EXPECT_EQ(dicom.findEntity("ct")->name, "ct lower");
    // An entity with no AETitle attribute is stored under the empty title and can be found by it.
    EXPECT_EQ(dicom.findEntity("")->name, "no title");

    EXPECT_TRUE(log_->hasLine(
        "WARN", R"(The DICOM entity "CT 2" is ignored: an entity with the AE title "CT" is already configured)"));
    EXPECT_TRUE(log_->hasLine(
        "WARN",
        R"(The DICOM entity "no title again" is ignored: an entity with the AE title "" is already configured)"));
}

// A character set of several values is kept whole; one that names a term
// DICOM does not define, or sets that cannot go together, is said once, here.
TEST_F(DicomSection, AnUnknownCharacterSetIsWarnedOfWithTheEntity) {
    const Config::DicomSettings& dicom = read(R"(
<DICOM MPPSOutDir="/m"><Entities>
  <Entity name="JIS" AETitle="JISAE" characterSet="\ISO 2022 IR 87"/>
  <Entity name="Greek" AETitle="GRAE" characterSet="ISO 2022 IR 100\ISO 2022 IR 126"/>
  <Entity name="Typo" AETitle="TYPOAE" characterSet="ISO 2022 IR 100\ISO 2022 IR 999"/>
  <Entity name="Two sets" AETitle="TWOAE" characterSet="ISO_IR 100\ISO_IR 144"/>
  <Entity name="None" AETitle="NONEAE" characterSet=""/>
</Entities></DICOM>)");
    // Entities whose character set draws a warning are still kept, with the text exactly as
    // written.
    ASSERT_EQ(dicom.getEntities().size(), 5u);
    EXPECT_EQ(dicom.findEntity("JISAE")->characterSet, "\\ISO 2022 IR 87");
    EXPECT_EQ(dicom.findEntity("GRAE")->characterSet, "ISO 2022 IR 100\\ISO 2022 IR 126");
    EXPECT_EQ(dicom.findEntity("TYPOAE")->characterSet, "ISO 2022 IR 100\\ISO 2022 IR 999");

    EXPECT_TRUE(log_->hasLine("WARN",
                              R"(The character set "ISO 2022 IR 100\ISO 2022 IR 999" of the DICOM entity "Typo" )"
                              R"((TYPOAE) is not known or not a valid combination: its worklist responses keep the )"
                              "character set of each request"));
    EXPECT_TRUE(log_->contains(R"("ISO_IR 100\ISO_IR 144" of the DICOM entity "Two sets" (TWOAE))", "WARN"));
    // Exactly two warnings: the leading backslash, the pair of ISO 2022 sets and the empty set all
    // pass without one. Each of the two is logged once, while reading.
    EXPECT_EQ(log_->countContaining("The character set", "WARN"), 2u);
}

TEST_F(DicomSection, WithoutEntitiesNothingIsFound) {
    EXPECT_FALSE(read(R"(<DICOM MPPSOutDir="/m"/>)").findEntity("REMOTEAE"));
}

// One value of scheduledProcedureStartDate. set is whether the entity should end up with a date
// type, and shown is the text print writes for it.
struct StartDateCase {
    const char* name;
    const char* attribute;  // nullptr: none
    bool set;
    const char* shown;
};

// Lets gtest print a case by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const StartDateCase& c, std::ostream* os) { *os << c.name; }

class ScheduledStartDate : public DicomSection, public testing::WithParamInterface<StartDateCase> {};

TEST_P(ScheduledStartDate, IsSetOnlyByToday) {
    const StartDateCase& c = GetParam();
    // A null attribute leaves the attribute out entirely, which is a different case from an empty
    // value.
    const std::string attribute =
        c.attribute ? std::string(R"( scheduledProcedureStartDate=")") + c.attribute + "\"" : std::string();
    const Config::DicomSettings& dicom =
        read(R"(<DICOM MPPSOutDir="/m"><Entities><Entity AETitle="A")" + attribute + "/></Entities></DICOM>");
    EXPECT_EQ(dicom.findEntity("A")->scheduledProcedureStartDate.has_value(), c.set);
    log_->clear();
    // print writes its lines at DEBUG level. The log is cleared first so that contains sees only
    // print's output.
    dicom.print();
    EXPECT_TRUE(log_->contains(std::string("\n    Scheduled Procedure Start Date: ") + c.shown, "DEBUG"));
}

// The name generator turns each case's name into the test's name, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, ScheduledStartDate,
                         testing::Values(StartDateCase{"Today", "TODAY", true, "TODAY"},
                                         StartDateCase{"LowerCase", "today", true, "TODAY"},
                                         StartDateCase{"OtherWord", "TOMORROW", false, "None"},
                                         StartDateCase{"Empty", "", false, "None"},
                                         StartDateCase{"Missing", nullptr, false, "None"}),
                         [](const testing::TestParamInfo<StartDateCase>& info) { return std::string(info.param.name); });

// Both parsers ignore case and give nullopt for words they do not know, including the empty
// string.
TEST(DicomEnumerations, TextsAndParsing) {
    EXPECT_EQ(Config::parseAccNoSuffixType("incrementedid"), Config::AccNoSuffixType::IncrementedId);
    EXPECT_EQ(Config::parseAccNoSuffixType("TIMESTAMP"), Config::AccNoSuffixType::Timestamp);
    EXPECT_EQ(Config::parseAccNoSuffixType("Counter"), std::nullopt);
    EXPECT_EQ(Config::parseStartDateType("Today"), StartDateType::TODAY);
    EXPECT_EQ(Config::parseStartDateType(""), std::nullopt);
    EXPECT_EQ(Config::startDateTypeToString(StartDateType::TODAY), "TODAY");
    // A value that is not TODAY has no text and comes back empty.
    EXPECT_EQ(Config::startDateTypeToString(static_cast<StartDateType>(1)), "");
}

struct AETitleTextCase {
    const char* name;
    // A string_view, so the "Nul" case keeps the zero inside it. A plain char pointer would end
    // the title at "A".
    std::string_view title;
    bool allowed;
};

void PrintTo(const AETitleTextCase& c, std::ostream* os) {
    *os << c.name;
}

class AETitleText : public testing::TestWithParam<AETitleTextCase> {};

// What no AE title may hold: control characters and the backslash. Its length
// and blanks are looked at by the server, which knows what it needs of them.
TEST_P(AETitleText, ExcludesControlCharactersAndTheBackslash) {
    // The empty title is allowed. Whatever the server needs about length or blanks is judged
    // somewhere other than this function.
    EXPECT_EQ(Config::isAETitleText(GetParam().title), GetParam().allowed);
}

using namespace std::string_view_literals;

// The Nul case uses the sv literal so that the view is three bytes long, "A", zero, "B", and the
// zero reaches isAETitleText.
INSTANTIATE_TEST_SUITE_P(
    All, AETitleText,
    testing::Values(AETitleTextCase{"Plain", "KRVN", true}, AETitleTextCase{"Punctuation", "CR_ROOM-1.2/A", true},
                    AETitleTextCase{"InnerBlank", "CT ROOM 1", true}, AETitleTextCase{"Empty", "", true},
                    AETitleTextCase{"Tab", "\t", false}, AETitleTextCase{"LineFeed", "A\nB", false},
                    AETitleTextCase{"CarriageReturn", "AB\r", false}, AETitleTextCase{"Escape", "A\x1B", false},
                    AETitleTextCase{"Nul", "A\0B"sv, false}, AETitleTextCase{"Delete", "A\x7F", false},
                    AETitleTextCase{"Backslash", "A\\B", false}, AETitleTextCase{"TrailingBackslash", "CT\\", false}),
    [](const testing::TestParamInfo<AETitleTextCase>& info) { return std::string(info.param.name); });

// Accession numbers from a configuration file, at 2026-03-05 09:07:02.045.
class AccessionNumber : public ConfigTest {
protected:
    // Replaces the time source for the fixture's whole life, so every timestamp number in these
    // tests comes from this fixed reading.
    platform::ScopedClock clock_{[] { return localTime(2026, 3, 5, 9, 7, 2, 45); }};

    // configuration.xml with these DICOM attributes, loaded.
    std::unique_ptr<Config::Settings> loadDicom(const std::string& attributes) {
        // Overwrites the whole file on each call and loads a fresh Settings. Calling it twice in
        // one test gives two independent Settings that share one file.
        writeConfig(R"(<Corvane version="3"><DICOM MPPSOutDir="/m" )" + attributes +
                    R"(/><General logLevel="Info" inDir="/i"/></Corvane>)");
        return load();
    }

    // Logged after the warning that gives the reason, whenever the counter cannot be used and the
    // timestamp is used in its place.
    static constexpr const char* FallbackWarning =
        "Accession number based on incremented number cannot be created. Using timestamp to create the new "
        "accession number";
};

TEST_F(AccessionNumber, TheCounterCountsUpAndIsSavedAtOnce) {
    auto settings = loadDicom(R"(accNoSuffixType="IncrementedId" accNoID="41")");
    Config::DicomSettings& dicom = *settings->getDicomSettings();
    // With no prefix a counted number is "1" followed by the counter padded to nine digits:
    // accNoID 41 counts up to 42, giving "1000000042". The new value is written to the file before
    // the number is returned.
    EXPECT_EQ(dicom.createAccessionNumber(), "1000000042");
    EXPECT_NE(configText().find(R"(accNoID="42")"), std::string::npos) << configText();
    EXPECT_EQ(dicom.createAccessionNumber(), "1000000043");
    EXPECT_NE(configText().find(R"(accNoID="43")"), std::string::npos);
    // An empty text matches every WARN line, so this checks that no warning at all was logged.
    EXPECT_FALSE(log_->contains("", "WARN"));
}

struct PrefixCase {
    const char* name;
    const char* prefix;
    const char* counted;  // accNoID 41, IncrementedId
    const char* stamped;  // Timestamp at 2026-03-05 09:07:02.045
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class AccessionPrefix : public AccessionNumber, public testing::WithParamInterface<PrefixCase> {};

// Loads the file twice, once for each suffix type, with the same prefix and counter.
TEST_P(AccessionPrefix, IsUsedWithOneToSevenBytes) {
    const PrefixCase& c = GetParam();
    const std::string prefix = std::string(R"(accNoPrefix=")") + c.prefix + R"(" accNoID="41")";
    EXPECT_EQ(loadDicom(prefix + R"( accNoSuffixType="IncrementedId")")->getDicomSettings()->createAccessionNumber(),
              c.counted);
    EXPECT_EQ(loadDicom(prefix + R"( accNoSuffixType="Timestamp")")->getDicomSettings()->createAccessionNumber(),
              c.stamped);
}

// A prefix of one to seven bytes takes the place of the leading "1" before the nine counter
// digits, and in front of a timestamp it drops the stamp's first six digits. Eight bytes is too
// long, so the numbers look as if there were no prefix. "@yyyy" stays literal in the counted
// number but is expanded in the timestamp.
INSTANTIATE_TEST_SUITE_P(
    All, AccessionPrefix,
    testing::Values(PrefixCase{"None", "", "1000000042", "260305090702045"},
                    PrefixCase{"TwoLetters", "AB", "AB000000042", "AB090702045"},
                    PrefixCase{"SevenLetters", "ABCDEFG", "ABCDEFG000000042", "ABCDEFG090702045"},
                    PrefixCase{"EightLetters", "ABCDEFGH", "1000000042", "260305090702045"},
                    PrefixCase{"DateMacro", "@yyyy", "@yyyy000000042", "2026090702045"}),
    [](const testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

TEST_F(AccessionNumber, TheSuffixTypeIsMatchedInAnyCase) {
    EXPECT_EQ(loadDicom(R"(accNoSuffixType="incrementedid" accNoID="41")")->getDicomSettings()->createAccessionNumber(),
              "1000000042");
    // An unknown suffix type quietly gives the timestamp, with no warning, unlike an unusable
    // counter.
    EXPECT_EQ(loadDicom(R"(accNoSuffixType="Counter" accNoID="41")")->getDicomSettings()->createAccessionNumber(),
              "260305090702045");
    EXPECT_FALSE(log_->contains("", "WARN"));
}

// The nine-digit padding is a minimum: 1234567890 counts up to 1234567891 and is written in full
// after the "1".
TEST_F(AccessionNumber, MoreCounterDigitsAreWrittenWhole) {
    EXPECT_EQ(loadDicom(R"(accNoSuffixType="IncrementedId" accNoID="1234567890")")
                  ->getDicomSettings()
                  ->createAccessionNumber(),
              "11234567891");
}

// reason is the tail of the warning, the text after "The accession number counter cannot be used:
// ".
struct UnusableCounterCase {
    const char* name;
    const char* accNoID;  // nullptr: no attribute
    const char* reason;   // the end of the warning that says why
};

void PrintTo(const UnusableCounterCase& c, std::ostream* os) { *os << c.name; }

class UnusableCounter : public AccessionNumber, public testing::WithParamInterface<UnusableCounterCase> {};

TEST_P(UnusableCounter, FallsBackToTheTimestampAndWritesNothing) {
    const char* id = GetParam().accNoID;
    auto settings = loadDicom(std::string(R"(accNoSuffixType="IncrementedId")") +
                              (id ? std::string(R"( accNoID=")") + id + "\"" : std::string()));
    // The file text from before the draw, to show that a counter that cannot be used leaves the
    // file untouched.
    const std::string before = configText();
    Config::DicomSettings& dicom = *settings->getDicomSettings();
    // An empty string from nextIncrementedAccessionNumber is how it says no counted number is
    // available.
    EXPECT_EQ(dicom.nextIncrementedAccessionNumber(), "");
    EXPECT_EQ(dicom.createAccessionNumber(), "260305090702045");
    EXPECT_TRUE(
        log_->hasLine("WARN", std::string("The accession number counter cannot be used: ") + GetParam().reason));
    EXPECT_TRUE(log_->hasLine("WARN", FallbackWarning));
    EXPECT_EQ(configText(), before);
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// 2147483647 is refused because it is the largest number the counter can hold, so the next value
// would not fit. One more than that cannot be read as a number at all.
INSTANTIATE_TEST_SUITE_P(
    All, UnusableCounter,
    testing::Values(UnusableCounterCase{"Missing", nullptr, "there is no accNoID"},
                    UnusableCounterCase{"Negative", "-3", R"(accNoID "-3" is negative)"},
                    UnusableCounterCase{"NoNumber", "next", R"(accNoID "next" cannot be read as a number)"},
                    UnusableCounterCase{"Empty", "", R"(accNoID "" cannot be read as a number)"},
                    UnusableCounterCase{"TrailingLetters", "12abc", R"(accNoID "12abc" cannot be read as a number)"},
                    UnusableCounterCase{"AtTheLargestNumber", "2147483647",
                                        R"(accNoID "2147483647" is the largest number the counter can hold)"},
                    UnusableCounterCase{"BeyondTheLargestNumber", "2147483648",
                                        R"(accNoID "2147483648" cannot be read as a number)"}),
    [](const testing::TestParamInfo<UnusableCounterCase>& info) { return std::string(info.param.name); });

TEST_F(AccessionNumber, ACounterThatCannotBeSavedIsNeverHandedOut) {
    // The leading blank in " 41" is accepted as 41, since the draw after write access comes back
    // gives 42.
    auto settings = loadDicom(R"(accNoSuffixType="IncrementedId" accNoID=" 41")");
    const std::string before = configText();
    ::chmod(getConfigurationFile().c_str(), 0444);
    Config::DicomSettings& dicom = *settings->getDicomSettings();

    // The file is read-only, so saving 42 is refused; the timestamp is used and the file keeps its
    // text.
    EXPECT_EQ(dicom.createAccessionNumber(), "260305090702045");
    EXPECT_EQ(configText(), before);
    EXPECT_TRUE(log_->hasLine("WARN",
                              "The accession number counter cannot be used: accNoID 42 could not be saved: "
                              "Failed to save '" +
                                  getConfigurationFile().string() + "': Permission denied"));
    EXPECT_TRUE(log_->hasLine("WARN", FallbackWarning));

    // The counter went back to its old text: once the file can be written,
    // the number that could not be saved is the next one.
    ::chmod(getConfigurationFile().c_str(), 0640);
    // This is 42 and not 43, because the counter was not advanced by the save that was refused.
    EXPECT_EQ(dicom.createAccessionNumber(), "1000000042");
}

// The counter lives in the file: what an administrator changes there while
// the server runs is kept, the counter included.
TEST_F(AccessionNumber, EditsOfTheFileMadeAfterLoadingSurviveTheCounter) {
    // The file is rewritten after loading, with a comment, another maxAssociations and an entity.
    // The draw must keep all of them.
    auto settings = loadDicom(R"(accNoSuffixType="IncrementedId" accNoID="41")");
    Config::DicomSettings& dicom = *settings->getDicomSettings();
    writeConfig(R"(<Corvane version="3"><!-- edited --><DICOM MPPSOutDir="/m" accNoSuffixType="IncrementedId" )"
                R"(accNoID="41" maxAssociations="7"><Entities><Entity name="CT" AETitle="CT1"/></Entities></DICOM>)"
                R"(<General logLevel="Info" inDir="/i"/></Corvane>)");

    // The counter is read from the file at draw time, which is why the rewritten file's 41 gives
    // 42.
    EXPECT_EQ(dicom.createAccessionNumber(), "1000000042");
    // The saved file is laid out again with four-space indents and a final newline, while the
    // comment and every other value stay.
    EXPECT_EQ(configText(), R"(<Corvane version="3">
    <!-- edited -->
    <DICOM MPPSOutDir="/m" accNoSuffixType="IncrementedId" accNoID="42" maxAssociations="7">
        <Entities>
            <Entity name="CT" AETitle="CT1"/>
        </Entities>
    </DICOM>
    <General logLevel="Info" inDir="/i"/>
</Corvane>
)");

    // A counter set forward by hand goes on from there.
    std::string text = configText();
    // Twelve is the length of accNoID="42", so exactly that attribute is swapped for the new
    // value.
    writeConfig(text.replace(text.find(R"(accNoID="42")"), 12, R"(accNoID="500")"));
    // The counter set to 500 by hand comes back from the file, so the next number is 501.
    EXPECT_EQ(dicom.createAccessionNumber(), "1000000501");
    EXPECT_NE(configText().find(R"(accNoID="501")"), std::string::npos) << configText();
    EXPECT_FALSE(log_->contains("", "WARN"));
}

struct UnreadableFileCase {
    const char* name;
    const char* content;  // nullptr: no file
    const char* reason;   // "$F" stands for the file
};

void PrintTo(const UnreadableFileCase& c, std::ostream* os) {
    *os << c.name;
}

class CounterFileUnusable : public AccessionNumber, public testing::WithParamInterface<UnreadableFileCase> {};

// The file is deleted or replaced after loading, so the draw finds it missing, not valid XML, or
// without a DICOM section.
TEST_P(CounterFileUnusable, FallsBackToTheTimestampAndSaysWhy) {
    auto settings = loadDicom(R"(accNoSuffixType="IncrementedId" accNoID="41")");
    const UnreadableFileCase& c = GetParam();
    if (c.content == nullptr) {
        fs::remove(getConfigurationFile());
    } else {
        writeConfig(c.content);
    }
    EXPECT_EQ(settings->getDicomSettings()->createAccessionNumber(), "260305090702045");
    std::string reason = c.reason;
    replaceAll(reason, "$F", getConfigurationFile().string(), true);
    // contains and not hasLine, because the "NotXml" reason ends with "(" and the parser's detail
    // follows it.
    EXPECT_TRUE(log_->contains("The accession number counter cannot be used: " + reason, "WARN"));
    EXPECT_TRUE(log_->hasLine("WARN", FallbackWarning));
    if (c.content != nullptr) {
        // A file that could not be used is left exactly as written.
        EXPECT_EQ(configText(), c.content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, CounterFileUnusable,
    testing::Values(UnreadableFileCase{"NoFile", nullptr, "Failed to read '$F': No such file or directory"},
                    UnreadableFileCase{"NotXml", "<Corvane", "'$F' is not valid XML ("},
                    UnreadableFileCase{"NoDicomSection", R"(<Corvane version="3"><General/></Corvane>)",
                                       "'$F' has no DICOM section"}),
    [](const testing::TestParamInfo<UnreadableFileCase>& info) { return std::string(info.param.name); });

// Draws numbers in a child process with a Settings of its own, once start
// closes; writes them to out, one a line, and ends the child.
void drawInChild(int start, int out, int count) {
    // Loads the file before waiting, so both children hold a Settings before either draws.
    Config::Settings settings;
    char byte;
    // read returns only when the parent closes the last write end of start, giving end of file. It
    // is retried when a signal interrupts it.
    while (::read(start, &byte, 1) < 0 && errno == EINTR) {
    }
    std::string numbers;
    for (int i = 0; i < count; ++i) numbers += settings.getDicomSettings()->createAccessionNumber() + "\n";
    // _exit ends the child right here, so it never returns into the parent's fork loop and runs
    // none of the test's teardown.
    const bool written = ::write(out, numbers.data(), numbers.size()) == static_cast<ssize_t>(numbers.size());
    ::_exit(written ? 0 : 1);
}

// Two processes each draw 300 counted numbers from one file starting at accNoID 0, so every value
// from 1 to 600 must appear exactly once.
TEST_F(AccessionNumber, TwoProcessesOnOneFileNeverDrawTheSameNumber) {
    writeConfig(R"(<Corvane version="3"><DICOM MPPSOutDir="/m" accNoSuffixType="IncrementedId" accNoID="0"/>)"
                R"(<General logLevel="Info" inDir="/i"/></Corvane>)");
    constexpr int perProcess = 300;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::pair<pid_t, int>> children;  // process, its numbers' pipe
    for (int i = 0; i < 2; ++i) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child closes the start write end so that the parent's close alone ends its wait. It
        // also closes the read end of its own pipe.
        if (pid == 0) {
            ::close(start[1]);
            ::close(out[0]);
            drawInChild(start[0], out[1], perProcess);
        }
        ::close(out[1]);
        // The parent closed its copy of the write end just before this, so reading this pipe
        // reaches end of file once the child exits.
        children.emplace_back(pid, out[0]);
    }
    // Both children have loaded the file; closing the pipe starts them at once.
    ::close(start[0]);
    ::close(start[1]);

    std::vector<std::string> numbers;
    for (const auto& [pid, out] : children) {
        std::string text;
        char buffer[4096];
        ssize_t got;
        // A read of 0 is end of file. A negative result is retried only for EINTR, and any other
        // error stops the reading.
        while ((got = ::read(out, buffer, sizeof buffer)) != 0) {
            if (got > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR)
                break;
        }
        ::close(out);
        int status = 0;
        // Waiting reaps the child; the status shows whether it wrote all its numbers.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Each line ending in a newline is one number; text after the last newline would be
        // dropped.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            numbers.push_back(text.substr(at, end - at));
        }
    }
    ASSERT_EQ(numbers.size(), 2u * perProcess);
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), 2u * perProcess);
    // All numbers have the same ten characters, so the set's text order matches numeric order: the
    // lowest is counter 1 and the highest is counter 600.
    EXPECT_EQ(*distinct.begin(), "1000000001");
    EXPECT_EQ(*distinct.rbegin(), "1000000600");
    // The file ends at 600, the count of all draws from both processes.
    EXPECT_NE(configText().find(R"(accNoID="600")"), std::string::npos) << configText();
}

// A DicomSettings built only from an element, with no Settings behind it, has nowhere to save a
// counter.
TEST_F(AccessionNumber, ARecordWithoutSaveHasNoCounter) {
    tinyxml2::XMLDocument document;
    document.Parse(R"(<DICOM accNoSuffixType="IncrementedId" accNoID="41"/>)");
    Config::DicomSettings dicom(document.FirstChildElement());
    dicom.read();
    // No counted number is given, and the element's accNoID keeps its value.
    EXPECT_EQ(dicom.nextIncrementedAccessionNumber(), "");
    EXPECT_STREQ(document.FirstChildElement()->Attribute("accNoID"), "41");
}

TEST_F(AccessionNumber, TimestampsRepeatNeverEvenWithinOneMillisecond) {
    // A clock that moves 100 microseconds per reading: ten readings share a
    // millisecond.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto start = localTime(2026, 3, 5, 9, 7, 2, 0);
    // The shared_ptr keeps the counter alive inside the clock's copy of the lambda. Each reading
    // advances it by one tick.
    platform::ScopedClock clock([ticks, start] { return start + std::chrono::microseconds(100 * (*ticks)++); });
    auto settings = loadDicom(R"(accNoPrefix="AB")");
    Config::DicomSettings& dicom = *settings->getDicomSettings();

    std::string previous;
    for (int i = 0; i < 20; ++i) {
        const std::string number = dicom.createAccessionNumber();
        // The first number is compared with the empty string, which any number beats. After that,
        // each number must be strictly greater than the one before, so no two repeat even though
        // ten clock readings share a millisecond.
        EXPECT_GT(number, previous);
        previous = number;
    }
}

// A plain TEST with no fixture, so it sets up its own temporary ProgramData.
TEST(UID, IsValidAndBelowTheSiteInstanceRoot) {
    testing_support::ScopedProgramData programData;
    Config::DicomSettings dicom(nullptr);
    // Dot-separated decimal parts, each either 0 or a number with no leading zero.
    const std::regex valid("(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))*");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uid = dicom.createUID();
        EXPECT_LE(uid.size(), 64u) << uid;
        EXPECT_TRUE(std::regex_match(uid, valid)) << uid;
        // rfind starting at position 0 can only match at the start, so this checks that the UID
        // begins with the root and a dot.
        EXPECT_EQ(uid.rfind(SITE_INSTANCE_UID_ROOT ".", 0), 0u) << uid;
        // insert reports false for a UID already seen, so all 100 UIDs must be different.
        EXPECT_TRUE(seen.insert(uid).second) << uid;
    }
}

}  // namespace
