/*
 * Checks the default plain-text mappings (XML, HL7, CSV, GDT) against one golden order file each,
 * using the evaluator from PlainTextMapping.h in place of the order processor. The
 * DefaultExpressions fixture repeats the processor's steps in order: identify the mapping by its
 * content identifier, split the content into orders, read the trigger, and evaluate the Data rules
 * into values by tag path. The tests check that each fixture is recognised by exactly one mapping
 * and gives one New order. They also pin every non-empty rule value, and probe edited orders, a
 * GDT protocol block and a megabyte XML order.
 */
#include "DefaultDocumentsSupport.h"
#include "PlainTextMapping.h"

#include "intake/mapping/MappingConfiguration.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace resources_test;

// Mapping IDs as findMapping and getContentIdentifiers know them; identify returns one of these,
// so tests compare its result to them directly.
const char* const XmlMapping = "XML mapping version 1.0";
const char* const HL7Mapping = "HL7 ORM O01 mapping version 1.0";
const char* const CsvMapping = "CSV mapping version 1.0";
const char* const GdtMapping = "GDT mapping version 1.0";

// Reads a golden order from the test data directory through readAsText.
std::string fixture(const char* name) {
    return readAsText(testing_support::testDataDir() / name);
}

// Each helper reads its expressions from configuration(), which DefaultDocumentsTest provides, so
// all steps run against the shipped default mapping file.
class DefaultExpressions : public DefaultDocumentsTest {
protected:
    const tinyxml2::XMLElement* mapping(const char* id) const {
        const tinyxml2::XMLElement* found = configuration().findMapping(id);
        // The failure names the missing id, but null is still returned to the caller.
        EXPECT_NE(found, nullptr) << id;
        return found;
    }

    // The mapping whose content identifier matches first, in the order of
    // their IDs, as the processor tries them; "" when none does.
    std::string identify(const std::string& content) const {
        for (const auto& [id, expression] : configuration().getContentIdentifiers()) {
            // A match counts even when the identifier has no capture groups, because regexSearch
            // adds an entry per match whatever its group count.
            if (!regexSearch(content, expression).empty()) return id;
        }
        return "";
    }

    // Gives the orders one content splits into, the same way the processor splits before
    // triggering and evaluating each part.
    std::vector<std::string> orders(const char* id, const std::string& content) const {
        const tinyxml2::XMLElement* dataSets = mapping(id)->FirstChildElement("DataSets");
        // Only the exact attribute text "true" enables splitting; any other value, or no
        // attribute, keeps the content as a single order.
        if (attributeOf(dataSets, "multipledatasets") != "true") return {content};
        // Each captured group of each splitter match becomes one order; an empty DataSets text
        // gives back the whole content.
        return splitParts(content, textOf(dataSets));
    }

    // The trigger text is the first capture group of the first match of the Actions/Trigger
    // expression; getAction then maps that text to an action.
    std::string trigger(const char* id, const std::string& order) const {
        const auto matches =
            regexSearch(order, textOf(mapping(id)->FirstChildElement("Actions")->FirstChildElement("Trigger")));
        // No match, or an expression without groups, gives "", so the caller sees an empty trigger
        // rather than an exception.
        return matches.empty() || matches.front().empty() ? "" : matches.front().front();
    }

    // A fresh evaluator per call; it writes a key for every non-sequence rule it reaches, empty or
    // not, which is why the tests check the total size and the non-empty table separately.
    Values evaluate(const char* id, const std::string& order) const {
        return RuleEvaluator(configuration().getDictionaries(), order).evaluate(mapping(id)->FirstChildElement("Data"));
    }
};

struct FixtureCase {
    const char* file;
    const char* mapping;
};

// Lets gtest print a case by its file name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FixtureCase& c) {
    return out << c.file;
}

class EachFixture : public DefaultExpressions, public testing::WithParamInterface<FixtureCase> {};

TEST_P(EachFixture, IsRecognisedSplitIntoOneOrderAndCarriesANewOrder) {
    const std::string content = fixture(GetParam().file);
    const char* id = GetParam().mapping;
    // Counts every mapping whose identifier matches, not just the first.
    int matching = 0;
    for (const auto& [candidate, expression] : configuration().getContentIdentifiers()) {
        if (!regexSearch(content, expression).empty()) ++matching;
    }
    EXPECT_EQ(identify(content), id);
    // Exactly one match means the result of identify does not depend on the order in which
    // identifiers are tried.
    EXPECT_EQ(matching, 1);

    const std::vector<std::string> split = orders(id, content);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split.front(), content);  // a GDT file is one record from its 8000 line on

    // The trigger is read from the single split order, as the processor would read it, and must
    // select the New action.
    EXPECT_EQ(MappingConfiguration::getAction(trigger(id, split.front()), mapping(id)),
              MappingConfiguration::Action::New);
}

INSTANTIATE_TEST_SUITE_P(Golden, EachFixture,
                         testing::Values(FixtureCase{"order.xml", XmlMapping}, FixtureCase{"order.hl7", HL7Mapping},
                                         FixtureCase{"order.csv", CsvMapping}, FixtureCase{"order.gdt", GdtMapping}),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                             // Skips the six characters of "order.", so "order.hl7" names its case
                             // "hl7".
                             return std::string(info.param.file).substr(6);
                         });

TEST_F(DefaultExpressions, AGdtFileIsRecognisedWithItsOwnLineEnds) {
    // Unlike fixture, which goes through readAsText, this passes readFile's content, so the GDT
    // identifier must match the file as stored.
    EXPECT_EQ(identify(readFile(testing_support::testDataDir() / "order.gdt")), GdtMapping);
}

// Every rule of the four plain-text mappings over its golden order. Rules
// that find nothing give "" and are left out of the tables.
TEST_F(DefaultExpressions, XmlRulesGiveTheOrdersValues) {
    // 51 counts every leaf rule the XML mapping reaches, including those that matched nothing and
    // were stored as "".
    const Values values = evaluate(XmlMapping, fixture("order.xml"));
    EXPECT_EQ(values.size(), 51u);
    EXPECT_EQ(nonEmpty(values), (Values{
                                    {"0010,0020", "PAT-0815"},
                                    {"0010,0010", "Doe^Jane^Mary^Dr.^Jr."},
                                    {"0010,0030", "19800412"},
                                    {"0010,0040", "F"},
                                    {"0008,0090", "Smith^Anna^^Prof.^"},
                                    {"0008,0050", "ACC-2024-17"},
                                    {"0040,1001", "ACC-2024-17"},
                                    {"0032,1060", "Chest PA and lateral"},
                                    {"0040,0100>0040,0001", "CR_ROOM_1"},
                                    {"0040,0100>0008,0060", "CR"},
                                    {"0040,0100>0040,0002", "20240503"},
                                    {"0040,0100>0040,0003", "093000"},
                                    {"0040,0100>0040,0007", "Chest PA and lateral"},
                                    {"0040,0100>0040,0009", "ACC-2024-17"},
                                }));
}

TEST_F(DefaultExpressions, CsvRulesGiveTheOrdersValues) {
    const Values values = evaluate(CsvMapping, fixture("order.csv"));
    EXPECT_EQ(values.size(), 51u);
    EXPECT_EQ(nonEmpty(values), (Values{
                                    {"0010,0020", "PAT-0815"},
                                    {"0010,0010", "Doe^Jane"},
                                    {"0010,0030", "19800412"},
                                    {"0010,0040", "F"},
                                    {"0008,0050", "ACC-2024-17"},
                                    {"0040,1001", "ACC-2024-17"},
                                    {"0032,1060", "Chest PA and lateral"},
                                    {"0040,0100>0040,0001", "CR_ROOM_1"},
                                    {"0040,0100>0008,0060", "CR"},
                                    {"0040,0100>0040,0002", "20240503"},
                                    {"0040,0100>0040,0003", "093000"},
                                    {"0040,0100>0040,0007", "Chest PA and lateral"},
                                    {"0040,0100>0040,0009", "ACC-2024-17"},
                                }));
}

TEST_F(DefaultExpressions, GdtRulesGiveTheOrdersValues) {
    const Values values = evaluate(GdtMapping, fixture("order.gdt"));
    // A multisequence with no split parts recurses zero times, so none of its inner rules add a
    // key.
    EXPECT_EQ(values.size(), 47u);  // no 9876 block: no protocol code
    EXPECT_EQ(nonEmpty(values), (Values{
                                    {"0010,0020", "PAT-0815"},
                                    {"0010,1000", "A123456789"},
                                    {"0010,0010", "Doe^Jane^^Dr.^von"},
                                    {"0010,0030", "19800412"},
                                    {"0010,0040", "F"},
                                    {"0010,1030", "72.5"},
                                    {"0010,4000", "Patient asks for an interpreter"},
                                    {"0010,21C0", "0003"},
                                    {"0010,2000", "Blut: Abwehrdefekt"},
                                    {"0010,21B0", "Knee surgery 2019"},
                                    {"0010,2110", "Latex"},
                                    {"0032,1032", "123456700"},  // no practice listed: kept
                                    {"0008,0090", "Smith"},
                                    {"0008,0050", "ACC-2024-17"},
                                    {"0032,1033", "EKG01: ACC-2024-17"},
                                    {"0040,1001", "ACC-2024-17"},
                                    {"0032,1060", "Ruhe-EKG"},
                                    {"0032,1064>0008,0100", "EKG01"},
                                    {"0032,1064>0008,0102", "GDT"},
                                    {"0032,1064>0008,0103", "02.10"},
                                    {"0040,0100>0040,0001", "UNKNOWN"},
                                    {"0040,0100>0008,0060", "ECG"},
                                    {"0040,0100>0040,0002", "20240503"},
                                    {"0040,0100>0040,0003", "093000"},
                                    {"0040,0100>0040,0007", "Resting ECG, 12 leads"},
                                    {"0040,0100>0040,0009", "ACC-2024-17"},
                                }));
}

TEST_F(DefaultExpressions, HL7TextRulesGiveTheOrdersValues) {
    const Values values = evaluate(HL7Mapping, fixture("order.hl7"));
    EXPECT_EQ(values.size(), 51u);
    EXPECT_EQ(nonEmpty(values), (Values{
                                    {"0010,0020", "PAT-0815^^^HOSP"},
                                    {"0010,0010", "Doe^Jane^Mary^Dr.^Jr."},
                                    {"0010,0030", "19800412"},
                                    {"0010,0040", "F"},
                                    {"0040,3001", "VIP"},
                                    {"0010,2160", "Hispanic or Latino"},
                                    {"0038,0500", "Pregnant"},
                                    {"0010,21C0", "0003"},
                                    {"0010,2000", "Latex"},
                                    {"0010,2110", "Latex"},
                                    {"0038,0050", "Pregnant"},
                                    {"0032,1032", "Jones^Bob^^Dr.^"},
                                    {"0008,0090", "Smith^Anna^^Prof.^"},
                                    {"0040,2400", "Handle with care"},
                                    {"0008,0050", "ACC-2024-17"},
                                    {"0032,1033", "Radiology"},
                                    {"0040,1001", "CHEST"},
                                    {"0040,1400", "Handle with care"},
                                    {"0032,1060", "Chest PA and lateral"},
                                    {"0020,000D", "1.2.3.4.5"},
                                    {"0040,1003", "R"},
                                    {"0040,1004", "Patient walks to diagnostic service"},
                                    {"0032,1064>0008,0100", "CP1"},
                                    {"0032,1064>0008,0102", "LN"},
                                    {"0032,1064>0008,0103", "2"},
                                    {"0032,1064>0008,0104", "2"},
                                    {"0040,0100>0040,0001", "CR_ROOM_1"},
                                    {"0040,0100>0040,0010", "Room 1"},
                                    {"0040,0100>0008,0060", "CR"},
                                    {"0040,0100>0040,0006", "1234"},
                                    {"0040,0100>0040,0002", "20240503"},
                                    {"0040,0100>0040,0003", "093000"},
                                    {"0040,0100>0040,0007", "Chest PA and lateral"},
                                    {"0040,0100>0040,0011", "RAD"},
                                    {"0040,0100>0040,0009", "CHEST"},
                                    {"0038,0010", "VISIT-77"},
                                    {"0038,0300", "WARD-3"},
                                    {"0040,0100>0040,0008>0008,0100", "CHEST"},
                                    {"0040,0100>0040,0008>0008,0102", "L"},
                                    {"0040,0100>0040,0008>0008,0104", "Chest"},
                                }));
}

// An HL7 order file as real senders write PID: a birth date with time and
// zone gives its date, a coded sex its code.
TEST_F(DefaultExpressions, HL7TextTakesTheDateOfATimeStampAndTheCodeOfASex) {
    // Edits the golden order in place rather than keeping a second fixture.
    std::string order = fixture("order.hl7");
    const std::string pid = "||19800412|F|";
    // Asserting the fragment is present keeps the replace below from being handed npos.
    ASSERT_NE(order.find(pid), std::string::npos);
    // The birth date gains a time and a zone, and the sex becomes a coded field with components.
    order.replace(order.find(pid), pid.size(), "||198004120152-0500|F^Female^HL70001|");
    const Values values = evaluate(HL7Mapping, order);
    // Only the date part of the timestamp may reach the value.
    EXPECT_EQ(values.at("0010,0030"), "19800412");
    EXPECT_EQ(values.at("0010,0040"), "F");
}

TEST_F(DefaultExpressions, GdtSexGoesThroughItsDictionary) {
    const std::string order = fixture("order.gdt");
    // The line of the golden GDT order that carries the sex value the rule reads.
    const std::string line =
        "0103110"
        "2\n";
    ASSERT_NE(order.find(line), std::string::npos);
    struct Case {
        std::string replacement;
        std::string sex;
    };
    // The cases are two other codes, and the line removed entirely; the expected sex of each comes
    // out of the mapping's dictionary.
    for (const Case& c : {Case{"0103110"
                               "1\n",
                               "M"},
                          Case{"0103110"
                               "9\n",
                               "O"},
                          Case{"", "O"}}) {
        // A fresh copy per case, so each replacement starts from the unedited order.
        std::string changed = order;
        changed.replace(changed.find(line), line.size(), c.replacement);
        EXPECT_EQ(evaluate(GdtMapping, changed).at("0010,0040"), c.sex) << c.replacement;
    }
}

TEST_F(DefaultExpressions, AGdtProtocolBlockGivesOneProtocolCode) {
    // Appends a protocol block to the end of the golden order, which has none.
    const std::string order = fixture("order.gdt") + "01098761\n0148402EKG02\n";
    const Values values = evaluate(GdtMapping, order);
    // Multisequence parts are numbered from 1 by the evaluator's pre-increment, so the first and
    // only block appears as "#1".
    EXPECT_EQ(values.at("0040,0100>0040,0008#1>0008,0100"), "EKG02");
    EXPECT_EQ(values.at("0040,0100>0040,0008#1>0008,0102"), "GDT");
    // No second key shows that the block split into exactly one part.
    EXPECT_EQ(values.count("0040,0100>0040,0008#2>0008,0100"), 0u);
}

// The engine needs stack for every repetition of a capturing group: the
// expressions must stay on a flat stack over a large order.
TEST_F(DefaultExpressions, AMegabyteXmlOrderIsReadLikeASmallOne) {
    const std::string small = fixture("order.xml");
    std::string notes = "  <notes>\n";
    // Repeats the line until the notes reach one mebibyte (1024 * 1024 bytes), so the block adds
    // well over a megabyte to the order.
    while (notes.size() < 1024 * 1024)
        notes += "    <line>Patient history, medication and remarks of the referring ward</line>\n";
    notes += "  </notes>\n";
    std::string large = small;
    // Puts the notes before the study element, inside the region the XML rules search.
    large.insert(large.find("  <study>"), notes);
    ASSERT_GT(large.size(), 1024u * 1024u);

    EXPECT_EQ(identify(large), XmlMapping);
    EXPECT_EQ(orders(XmlMapping, large).size(), 1u);
    EXPECT_EQ(trigger(XmlMapping, large), "New Study");
    // Equal results show the notes change no value and every expression still finds the same text.
    EXPECT_EQ(evaluate(XmlMapping, large), evaluate(XmlMapping, small));
    // The other mappings' identifiers are tried on it too, before the XML one.
    for (const auto& [id, expression] : configuration().getContentIdentifiers()) {
        // regexSearch lets compile and match errors escape, so a throw here fails the case for
        // that identifier.
        EXPECT_NO_THROW(regexSearch(large, expression)) << id;
    }
}

}  // namespace
