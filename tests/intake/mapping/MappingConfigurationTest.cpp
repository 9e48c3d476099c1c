/*
 * Checks how MappingConfiguration reads the mapping and dictionaries files, and what its lookups
 * return and log. The lookups covered are by ID, content identifier, file extension, code page and
 * HL7-style action, plus the free helpers dcmTagLabel and resolveCodePage. Each test writes XML
 * into the workspace from WorkspaceTest and builds a configuration, which reads the files when
 * constructed. It then clears the captured log, so the assertions see only the lines the lookup
 * under test writes. The parameterised suites share one XML document each, and every case reloads
 * it.
 */
#include "intake/mapping/MappingConfiguration.h"

#include "../IntakeTestSupport.h"

#include "config/Settings.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using intake_test::linesAt;
using intake_test::WorkspaceTest;
using Action = MappingConfiguration::Action;
using Strings = std::vector<std::string>;

std::string idOf(const tinyxml2::XMLElement* mapping) {
    const char* id = mapping != nullptr ? mapping->Attribute("ID") : nullptr;
    return id != nullptr ? id : "<none>";
}

// Adds one helper to the workspace fixture, which supplies the file writers and the captured log_.
class MappingConfigurationTest : public WorkspaceTest {
protected:
    // Loads mapping.xml with the given text; the log then starts empty.
    std::unique_ptr<MappingConfiguration> load(const std::string& text) {
        // The configuration reads the file in its constructor, so the file must be written before
        // make_unique runs.
        writeMapping(text);
        auto configuration = std::make_unique<MappingConfiguration>();
        // Clearing after construction drops the load messages, so tests using load() assert only
        // on lines from the call they exercise.
        log_->clear();
        return configuration;
    }
};

// Both files are present here, so both INFO lines appear, dictionaries first.
TEST_F(MappingConfigurationTest, LoadsTheMappingAndTheDictionaries) {
    writeDictionaries(
        R"(<Dictionaries><Dictionary name="Sex"><item source="1" target="M"/></Dictionary></Dictionaries>)");
    // The bytes in front of the root element check that a prefix ahead of the XML does not stop
    // the load.
    writeMapping("\xEF\xBB\xBF<MappingConfiguration><Mapping ID=\"A\"/></MappingConfiguration>");
    const MappingConfiguration configuration;
    EXPECT_TRUE(configuration.isLoaded());
    EXPECT_EQ(linesAt(*log_, "INFO"), (Strings{"Dictionaries loaded", "Mapping loaded"}));
    std::string value = "1";
    // The dictionary is written as "Sex" and queried as "sex", so this lookup only finds it if
    // dictionary names match regardless of case; value is both input and output.
    configuration.getDictionaries().translate("sex", value, value);
    EXPECT_EQ(value, "M");
    EXPECT_EQ(idOf(configuration.findMapping("A")), "A");
}

// No dictionaries file is written here, so each case also logs the missing-dictionaries error
// ahead of the mapping reason.
TEST_F(MappingConfigurationTest, AMissingOrBrokenMappingFileIsNotLoadedAndSaysWhy) {
    const std::string file = getMappingFile().string();
    // A null content means the file is removed and not rewritten; the third case breaks the XML
    // with an unclosed element, and the expected text embeds tinyxml2's own error description.
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "missing mapping file " + file},
        {"", "The mapping file " + file + " is empty"},
        {"<MappingConfiguration>\n<Mapping ID=\"A\">",
         "The mapping file " + file +
             " is not well-formed (line 2): Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) Line number=2: "
             "XMLElement name=Mapping"},
    };
    // The loop reuses one workspace, so each case must reset the file and the log itself.
    for (const auto& [content, reason] : cases) {
        SCOPED_TRACE(content != nullptr ? content : "no file");
        // Removing first keeps a file from the previous case out of the "missing" case; the other
        // cases rewrite it anyway.
        std::filesystem::remove(getMappingFile());
        if (content != nullptr) writeMapping(content);
        log_->clear();

        const MappingConfiguration configuration;
        EXPECT_FALSE(configuration.isLoaded());
        EXPECT_EQ(linesAt(*log_, "ERROR"),
                  (Strings{"Could not load mapping dictionaries file " + getDictionariesFile().string(), reason}));
        EXPECT_FALSE(log_->contains("Mapping loaded"));

        // Nothing of a half-read file is left to read.
        log_->clear();
        // After a failed load, each lookup logs a fault and returns empty; getMappingIdByExtension
        // logs it capitalised, the other two in lower case.
        EXPECT_EQ(configuration.findMapping("A"), nullptr);
        EXPECT_TRUE(configuration.getContentIdentifiers().empty());
        EXPECT_EQ(configuration.getMappingIdByExtension("csv"), "");
        EXPECT_EQ(linesAt(*log_, "ERROR"), (Strings{"mapping configuration fault", "mapping configuration fault",
                                                    "Mapping configuration fault"}));
    }
}

// The root is named Mappings instead of MappingConfiguration, so the XML parses and isLoaded is
// true, yet no lookup can find the root.
TEST_F(MappingConfigurationTest, WithoutTheRootEveryLookupReportsAFault) {
    const auto configuration = load(R"(<Mappings><Mapping ID="A"><MappingType>RegexPCRE</MappingType>
<FileExtensions><Extension>csv</Extension></FileExtensions><ContentIdentifier>x</ContentIdentifier></Mapping></Mappings>)");
    EXPECT_TRUE(configuration->isLoaded());

    EXPECT_EQ(configuration->findMapping("A"), nullptr);
    EXPECT_TRUE(configuration->getContentIdentifiers().empty());
    EXPECT_EQ(configuration->getMappingIdByExtension("csv"), "");
    // getCodePage logs the root fault like the others and then a WARN, because to it the mapping
    // is simply not found.
    EXPECT_EQ(configuration->getCodePage("A"), 0u);
    EXPECT_EQ(linesAt(*log_, "ERROR"), (Strings{"mapping configuration fault", "mapping configuration fault",
                                                "Mapping configuration fault", "mapping configuration fault"}));
    EXPECT_EQ(linesAt(*log_, "WARN"), Strings{"Cannot get code page: mapping with id 'A' not found"});
}

// Covers duplicate IDs, IDs that differ only by case, a missing or empty ID, empty text, and
// comments inside the identifier text.
const char* const Identified = R"(<MappingConfiguration>
  <Mapping ID="B"><Format>first B</Format><ContentIdentifier><![CDATA[(?x-sm)B<1>]]></ContentIdentifier></Mapping>
  <Mapping ID="b"><ContentIdentifier>lower b</ContentIdentifier></Mapping>
  <Mapping ID="B"><Format>second B</Format><ContentIdentifier>B2</ContentIdentifier></Mapping>
  <Mapping ID="A"><ContentIdentifier>
  on its own line</ContentIdentifier></Mapping>
  <Mapping><ContentIdentifier>no ID</ContentIdentifier></Mapping>
  <Mapping ID=""><ContentIdentifier>empty ID</ContentIdentifier></Mapping>
  <Mapping ID="C"><ContentIdentifier></ContentIdentifier></Mapping>
  <Mapping ID="D"><ContentIdentifier><!-- skipped -->D<!-- ends the text -->E</ContentIdentifier></Mapping>
  <Mapping ID="E"/>
</MappingConfiguration>)";

// findMapping returns the first Mapping whose ID equals the argument exactly, case included; a
// null ID returns null without logging an error.
TEST_F(MappingConfigurationTest, FindMappingTakesTheFirstOfAnIdExactly) {
    const auto configuration = load(Identified);
    const tinyxml2::XMLElement* b = configuration->findMapping("B");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->FirstChildElement("Format")->GetText(), "first B");
    EXPECT_EQ(idOf(configuration->findMapping("b")), "b");
    EXPECT_EQ(configuration->findMapping("a"), nullptr);
    // An empty ID is a real ID and matches the Mapping written with ID=""; a Mapping with no ID
    // attribute never matches.
    EXPECT_EQ(idOf(configuration->findMapping("")), "");  // the Mapping with ID="" (one without ID never matches)
    EXPECT_EQ(configuration->findMapping(nullptr), nullptr);
    EXPECT_EQ(linesAt(*log_, "ERROR"), Strings{});
}

// The map is keyed by ID and keeps the first identifier per ID, so B maps to "(?x-sm)B<1>" and not
// to "B2". Mappings with no ID, an empty ID, empty text or no ContentIdentifier are left out. The
// text is kept as written, so A keeps its leading newline and indent, and D stops at the comment,
// giving "D" and not "DE".
TEST_F(MappingConfigurationTest, ContentIdentifiersByIdFirstWins) {
    const auto configuration = load(Identified);
    const std::map<std::string, std::string> expected{
        {"A", "\n  on its own line"}, {"B", "(?x-sm)B<1>"}, {"D", "D"}, {"b", "lower b"}};
    EXPECT_EQ(configuration->getContentIdentifiers(), expected);
}

// Mappings appear in the order the search meets them. The first three are passed over for a
// missing type, an unsupported type and a missing FileExtensions list. Lower has a lower-case type
// and an empty Extension between its entries.
const char* const ByExtension = R"(<MappingConfiguration>
  <Mapping ID="NoType"><FileExtensions><Extension>csv</Extension></FileExtensions></Mapping>
  <Mapping ID="Other"><MappingType>Other</MappingType><FileExtensions><Extension>csv</Extension></FileExtensions></Mapping>
  <Mapping ID="NoList"><MappingType>RegexPCRE</MappingType></Mapping>
  <Mapping ID="Lower"><MappingType>regexpcre</MappingType>
    <FileExtensions><Extension>csv</Extension><Extension/><Extension>TXT</Extension></FileExtensions></Mapping>
  <Mapping ID="Second"><MappingType>RegexPCRE</MappingType>
    <FileExtensions><Extension>csv</Extension><Extension>gdt</Extension></FileExtensions></Mapping>
</MappingConfiguration>)";

// One lookup: the extension asked for, the mapping ID expected, and the exact WARN lines expected,
// in order.
struct ExtensionCase {
    std::string extension;
    std::string expected;
    Strings warnings;
};

// Lets gtest print a case by its extension in failure messages.
std::ostream& operator<<(std::ostream& out, const ExtensionCase& c) {
    return out << "'" << c.extension << "'";
}

class MappingIdByExtension : public MappingConfigurationTest, public testing::WithParamInterface<ExtensionCase> {};

// A WARN list that is empty asserts that the search logged no warning at all.
TEST_P(MappingIdByExtension, TheFirstEligibleMappingListingItWins) {
    const ExtensionCase& c = GetParam();
    const auto configuration = load(ByExtension);
    EXPECT_EQ(configuration->getMappingIdByExtension(c.extension.c_str()), c.expected);
    EXPECT_EQ(linesAt(*log_, "WARN"), c.warnings);
}

// Logged only when the search reaches Lower's empty Extension. "csv" matches Lower's first entry
// before that, so it logs nothing.
const Strings EmptyInLower{"Empty extension in mapping: Lower"};

// For "gdt" the search passes NoType, Other and NoList, scans all of Lower's entries (warning at
// the empty one), and then matches Second. An empty query matches Lower's empty entry but still
// warns.
INSTANTIATE_TEST_SUITE_P(Cases, MappingIdByExtension,
                         testing::Values(ExtensionCase{"csv", "Lower", {}},             // lower-case type is eligible
                                         ExtensionCase{"gdt", "Second", EmptyInLower},  // passes Lower's empty entry
                                         ExtensionCase{"TXT", "Lower", EmptyInLower},
                                         ExtensionCase{"CSV", "", EmptyInLower},      // no case folding
                                         ExtensionCase{".csv", "", EmptyInLower},     // no dot handling
                                         ExtensionCase{"", "Lower", EmptyInLower}));  // only an empty Extension

// Each mapping passed over logs one DEBUG line naming itself, in document order; Lower's empty
// entry goes to WARN, not DEBUG.
TEST_F(MappingConfigurationTest, MappingIdByExtensionSaysWhyMappingsArePassedOver) {
    const auto configuration = load(ByExtension);
    EXPECT_EQ(configuration->getMappingIdByExtension("gdt"), "Second");
    EXPECT_EQ(linesAt(*log_, "DEBUG"), (Strings{"No mapping type defined in mapping: NoType",
                                                "Unsupported mapping type (Other) defined in mapping: Other",
                                                "No 'FileExtensions' node defined in mapping: NoList"}));
}

// One code page lookup with its expected number and the single log line it should produce, if any.
struct CodePageCase {
    std::string mapping;
    unsigned expected;
    std::string level;  // of the one line logged, "" for none
    std::string line;
};

std::ostream& operator<<(std::ostream& out, const CodePageCase& c) {
    return out << c.mapping;
}

class CodePage : public MappingConfigurationTest, public testing::WithParamInterface<CodePageCase> {};

// Only a plain decimal number, optionally surrounded by whitespace, is accepted. Anything else
// gives 0, and the level of the logged line tells a missing node (DEBUG) from a bad value or an
// unknown mapping (WARN).
TEST_P(CodePage, IsTheMappingsDecimalNumberOrZero) {
    const CodePageCase& c = GetParam();
    const auto configuration = load(R"(<MappingConfiguration>
  <Mapping ID="Latin"><CodePage>1252</CodePage></Mapping>
  <Mapping ID="Blanks"><CodePage> 932
  </CodePage></Mapping>
  <Mapping ID="Zero"><CodePage>0</CodePage></Mapping>
  <Mapping ID="None"/>
  <Mapping ID="Empty"><CodePage/></Mapping>
  <Mapping ID="Name"><CodePage>utf-8</CodePage></Mapping>
  <Mapping ID="Suffix"><CodePage>1252x</CodePage></Mapping>
  <Mapping ID="Negative"><CodePage>-1</CodePage></Mapping>
  <Mapping ID="Huge"><CodePage>4294967296</CodePage></Mapping>
</MappingConfiguration>)");
    EXPECT_EQ(configuration->getCodePage(c.mapping), c.expected);
    // Level and text are compared together, so a right message at the wrong level fails.
    struct Expected {
        std::string level;
        std::string text;
    };
    std::vector<Expected> expected;
    if (!c.level.empty()) expected.push_back({c.level, c.line});
    const auto lines = log_->lines();
    // Stops the test on a count mismatch so the loop never indexes past the shorter vector.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].text, expected[i].text);
    }
}

// "Blanks" shows that surrounding whitespace, including a newline, is accepted. "Zero" returns 0
// silently, unlike the failure cases. "Huge" is one above the largest 32-bit unsigned value and is
// rejected as not a number, not wrapped. "Negative" and "Suffix" are rejected as a whole, not
// partly parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodePage,
    testing::Values(CodePageCase{"Latin", 1252, "", ""}, CodePageCase{"Blanks", 932, "", ""},
                    CodePageCase{"Zero", 0, "", ""},
                    CodePageCase{"Missing", 0, "WARN", "Cannot get code page: mapping with id 'Missing' not found"},
                    CodePageCase{"None", 0, "DEBUG", "Cannot get code page: no code page found in mapping None"},
                    CodePageCase{"Empty", 0, "DEBUG", "Cannot get code page: code page node is empty in mapping Empty"},
                    CodePageCase{"Name", 0, "WARN",
                                 "Cannot get code page: the code page 'utf-8' in mapping Name is not a number"},
                    CodePageCase{"Suffix", 0, "WARN",
                                 "Cannot get code page: the code page '1252x' in mapping Suffix is not a number"},
                    CodePageCase{"Negative", 0, "WARN",
                                 "Cannot get code page: the code page '-1' in mapping Negative is not a number"},
                    CodePageCase{"Huge", 0, "WARN",
                                 "Cannot get code page: the code page '4294967296' in mapping Huge is not a number"}));

// The mapping "event request" of an HL7 order and the answers' sections.
const char* const Actions = R"(<MappingConfiguration>
  <Mapping ID="ORM^O01">
    <Actions ID="event request">
      <Trigger>ORC-1</Trigger>
      <ExpectedValues>
        <Value action="new">NW</Value>
        <Value action="delete">CA</Value>
        <Value action="modify">XO</Value>
        <Value action="delete"></Value>
        <Value action="NEW">UP</Value>
        <Value>NA</Value>
        <Value action="cancel">OC</Value>
        <Value action="">EA</Value>
        <Value action="delete">NW</Value>
      </ExpectedValues>
    </Actions>
    <Actions ID="second"><ExpectedValues><Value action="new">SE</Value></ExpectedValues></Actions>
  </Mapping>
  <Mapping ID="ORR^O02">
    <Actions ID="application acknowledgement">
      <ExpectedValues><Value action="accept">CA</Value><Value action="rejected">CR</Value><Value action="empty"/></ExpectedValues>
    </Actions>
    <Actions><ExpectedValues><Value action="order accepted">no ID</Value></ExpectedValues></Actions>
    <Actions ID="event acknowledgement">
      <Trigger>ORC-1</Trigger>
      <ExpectedValues><Value action="order accepted">OK</Value><Value action="status changed">SC</Value></ExpectedValues>
    </Actions>
    <Actions ID="event acknowledgement"><ExpectedValues><Value action="order accepted">later</Value></ExpectedValues></Actions>
  </Mapping>
  <Mapping ID="NoActions"/>
  <Mapping ID="NoValues"><Actions ID="x"><Trigger>ORC-1</Trigger></Actions></Mapping>
  <Mapping ID="NoValue"><Actions ID="x"><ExpectedValues/></Actions></Mapping>
</MappingConfiguration>)";

// The debug field holds the one DEBUG line expected; the mapping is looked up by ID in the Actions
// document.
struct ActionCase {
    std::string mapping;  // "" for a null mapping
    std::string value;
    Action expected;
    std::string debug;  // the one debug line, "" for none
};

std::ostream& operator<<(std::ostream& out, const ActionCase& c) {
    return out << c.mapping << " '" << c.value << "'";
}

class GetAction : public MappingConfigurationTest, public testing::WithParamInterface<ActionCase> {};

// Only the first Actions element of a mapping is searched; its ID does not matter. Value text is
// compared exactly, and the action attribute is read by toAction.
TEST_P(GetAction, MatchesTheValueExactlyInTheFirstActions) {
    const ActionCase& c = GetParam();
    const auto configuration = load(Actions);
    // A null mapping is passed straight to getAction to reach its "no active mapping definition"
    // branch.
    const tinyxml2::XMLElement* mapping = c.mapping.empty() ? nullptr : configuration->findMapping(c.mapping.c_str());
    EXPECT_EQ(MappingConfiguration::getAction(c.value, mapping), c.expected);
    EXPECT_EQ(linesAt(*log_, "DEBUG"), c.debug.empty() ? Strings{} : Strings{c.debug});
}

// NW appears twice in ORM^O01, and the earlier "new" wins over the later "delete". Values with no
// text, no action attribute, or a word other than new, delete or modify give Unknown without
// logging. Only a missing mapping, Actions, ExpectedValues or Value logs a DEBUG line.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetAction,
    testing::Values(ActionCase{"ORM^O01", "NW", Action::New, ""},  // the first NW wins
                    ActionCase{"ORM^O01", "CA", Action::Delete, ""}, ActionCase{"ORM^O01", "XO", Action::Modify, ""},
                    ActionCase{"ORM^O01", "nw", Action::Unknown, ""},  // values are exact
                    ActionCase{"ORM^O01", "UP", Action::New, ""},      // action words in any case
                    ActionCase{"ORM^O01", "", Action::Unknown, ""},    // a Value without text never matches
                    ActionCase{"ORM^O01", "NA", Action::Unknown, ""},  // no action attribute
                    ActionCase{"ORM^O01", "OC", Action::Unknown, ""},  // another word
                    ActionCase{"ORM^O01", "EA", Action::Unknown, ""},  // an empty word
                    ActionCase{"ORM^O01", "SE", Action::Unknown, ""},  // only the first Actions counts
                    ActionCase{"ORR^O02", "CA", Action::Unknown, ""},  // whatever its ID: "accept" is no action
                    ActionCase{"", "NW", Action::Unknown, "no active mapping definition"},
                    ActionCase{"NoActions", "NW", Action::Unknown, "found no actions in mapping"},
                    ActionCase{"NoValues", "NW", Action::Unknown, "found no action values in mapping"},
                    ActionCase{"NoValue", "NW", Action::Unknown, "found no action value in mapping"}));

// Maps an action word back to its value within the Actions element of the given ID.
struct ActionValueCase {
    std::string mapping;  // "" for a null mapping
    std::string actionText;
    std::string actionsId;
    std::string expected;
    std::string debug;  // the one debug line, "" for none
};

std::ostream& operator<<(std::ostream& out, const ActionValueCase& c) {
    return out << c.mapping << " '" << c.actionText << "' in '" << c.actionsId << "'";
}

class GetActionValue : public MappingConfigurationTest, public testing::WithParamInterface<ActionValueCase> {};

// The Actions element is chosen by exact ID and the Value by exact action word, and the result is
// that Value's text. A match with no text gives "", the same as no match.
TEST_P(GetActionValue, MatchesTheWordExactlyInTheActionsOfThatId) {
    const ActionValueCase& c = GetParam();
    const auto configuration = load(Actions);
    const tinyxml2::XMLElement* mapping = c.mapping.empty() ? nullptr : configuration->findMapping(c.mapping.c_str());
    EXPECT_EQ(MappingConfiguration::getActionValue(c.actionText.c_str(), mapping, c.actionsId), c.expected);
    EXPECT_EQ(linesAt(*log_, "DEBUG"), c.debug.empty() ? Strings{} : Strings{c.debug});
}

// ORR^O02 has two Actions with the "event acknowledgement" ID, and the first one answers with
// "OK". An ID in another case, or an empty ID, finds no Actions and logs "found no action values".
// The ID-less Actions cannot be reached. The NW case shows that the value text is never searched,
// only the action attribute.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetActionValue,
    testing::Values(
        ActionValueCase{"ORR^O02", "rejected", "application acknowledgement", "CR", ""},
        ActionValueCase{"ORR^O02", "order accepted", "event acknowledgement", "OK", ""},  // the first of that ID
        ActionValueCase{"ORR^O02", "status changed", "event acknowledgement", "SC", ""},
        ActionValueCase{"ORR^O02", "Rejected", "application acknowledgement", "", ""},  // words are exact
        ActionValueCase{"ORR^O02", "empty", "application acknowledgement", "", ""},     // a Value without text
        ActionValueCase{"ORR^O02", "unknown", "application acknowledgement", "", ""},
        ActionValueCase{"ORR^O02", "rejected", "Application Acknowledgement", "", "found no action values in mapping"},
        ActionValueCase{"ORR^O02", "order accepted", "", "",
                        "found no action values in mapping"},       // no ID never matches
        ActionValueCase{"ORM^O01", "NW", "event request", "", ""},  // looks at the action word, not the value
        ActionValueCase{"ORM^O01", "new", "event request", "NW", ""},
        ActionValueCase{"", "accept", "application acknowledgement", "", "no active mapping definition"},
        ActionValueCase{"NoActions", "accept", "x", "", "found no actions in mapping"},
        ActionValueCase{"NoValues", "accept", "x", "", "found no action values in mapping"},
        ActionValueCase{"NoValue", "accept", "x", "", "found no action value in mapping"}));

// Only the exact words new, delete and modify are recognised, in any letter case; a trailing space
// or a longer word gives Unknown.
TEST(ToAction, ReadsTheThreeWordsInAnyCase) {
    const std::vector<std::pair<std::string, Action>> cases{
        {"new", Action::New},        {"NEW", Action::New},       {"Delete", Action::Delete},
        {"modify", Action::Modify},  {"MoDiFy", Action::Modify}, {"", Action::Unknown},
        {"cancel", Action::Unknown}, {"new ", Action::Unknown},  {"newer", Action::Unknown}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(MappingConfiguration::toAction(text), expected) << text;
}

// Each missing attribute is shown as four question marks, while an attribute present but empty
// stays empty. A null rule shows both parts as missing.
TEST(DcmTagLabel, ShowsTheAttributesAsWritten) {
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<Data>
  <DCMTag group="0010" element="0020"/>
  <DCMTag element="0020"/>
  <DCMTag group="10"/>
  <DCMTag/>
  <DCMTag group="" element="21c0"/>
</Data>)"),
              tinyxml2::XML_SUCCESS);
    Strings labels;
    for (const tinyxml2::XMLElement* rule = document.RootElement()->FirstChildElement("DCMTag"); rule != nullptr;
         rule = rule->NextSiblingElement("DCMTag")) {
        labels.push_back(dcmTagLabel(rule));
    }
    // Each question mark is escaped as \? so that no two of them followed by a parenthesis can be
    // read as a trigraph.
    EXPECT_EQ(labels, (Strings{"(0010,0020)", "(\?\?\?\?,0020)", "(10,\?\?\?\?)", "(\?\?\?\?,\?\?\?\?)", "(,21c0)"}));
    EXPECT_EQ(dcmTagLabel(nullptr), "(\?\?\?\?,\?\?\?\?)");
}

// The code page falls back from the mapping to the configuration to the system.
TEST_F(MappingConfigurationTest, ResolveCodePageInItsThreeOutcomes) {
    // Own has a non-zero code page of its own, and Zero defers to the configuration because its
    // code page is 0.
    writeMapping(R"(<MappingConfiguration>
  <Mapping ID="Own"><CodePage>1252</CodePage></Mapping>
  <Mapping ID="Zero"><CodePage>0</CodePage></Mapping>
</MappingConfiguration>)");
    // Rewrites the general configuration with the given code page and rebuilds the settings
    // singleton, so the next resolveCodePage call sees the new value.
    const auto configure = [](unsigned codePage) {
        intake_test::writeFile(getConfigurationFile(), "<Corvane version=\"3\"><Mapping mappingID=\"\" codePage=\"" +
                                                           std::to_string(codePage) + "\"/></Corvane>");
        Config::Settings::instance(true);
    };
    configure(850);
    // Loading the configuration sets the log level from that file, so Debug is restored here;
    // otherwise the DEBUG lines checked below would not be captured.
    log_->setLevel(stdext::LogLevel::Debug);  // the configuration set its own level
    // The singleton reads the mapping file written above; the lookups below depend on that load
    // having succeeded.
    ASSERT_TRUE(MappingConfiguration::instance().isLoaded());

    log_->clear();
    EXPECT_EQ(resolveCodePage("Own"), 1252u);
    EXPECT_EQ(linesAt(*log_, "DEBUG"), Strings{"Found code page 1252 in mapping file."});

    log_->clear();
    // The mapping's 0 counts as no code page, so the configuration's 850 is used.
    EXPECT_EQ(resolveCodePage("Zero"), 850u);
    EXPECT_EQ(linesAt(*log_, "DEBUG"), Strings{"Found code page 850 in general configuration."});

    // With 0 in both places, resolveCodePage returns 0 and logs that the system code page is to be
    // used.
    configure(0);
    log_->setLevel(stdext::LogLevel::Debug);
    log_->clear();
    EXPECT_EQ(resolveCodePage("Zero"), 0u);
    EXPECT_EQ(linesAt(*log_, "DEBUG"), Strings{"No special code page found. Use current system code page."});
}

}  // namespace
