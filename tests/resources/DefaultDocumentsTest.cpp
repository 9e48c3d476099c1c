/*
 * Checks the embedded default mapping and dictionaries documents. They must match the shipped
 * files byte for byte, be UTF-8 with CR LF line ends, load through MappingConfiguration without
 * warnings, and hold the expected mappings, dictionaries, translations, lookups and rule layout.
 * Before each test the DefaultDocumentsTest fixture writes both resources into a fresh config
 * folder and loads them, collecting log lines in memory for linesAt to filter. Most tests walk the
 * loaded XML with tinyxml2 through small helpers: attribute and text fall back for absent data,
 * countRules counts DCMTag rules, and ruleAt follows a path of nested rules. The expected tables
 * follow document order, so reordering a shipped document fails the tests.
 */
#include "DefaultDocumentsSupport.h"

#include "intake/mapping/MappingConfiguration.h"

#include "stdext/Utf8.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace resources_test;
using Strings = std::vector<std::string>;

// Keeps the text of each log line whose level string equals level, in the order logged, so tests
// can compare exact sequences.
Strings linesAt(const testing_support::MemoryLog& log, const std::string& level) {
    Strings texts;
    for (const auto& line : log.lines()) {
        if (line.level == level) texts.push_back(line.text);
    }
    return texts;
}

// Returns absent when the attribute is missing, so a caller can pass a marker such as "-" to tell
// a missing attribute apart from an empty one.
std::string attribute(const tinyxml2::XMLElement* element, const char* name, const char* absent = "") {
    const char* value = element->Attribute(name);
    return value != nullptr ? value : absent;
}

// A null element, or one without text, gives the empty string, so missing optional elements
// compare as "" instead of being dereferenced.
std::string text(const tinyxml2::XMLElement* element) {
    const char* value = element != nullptr ? element->GetText() : nullptr;
    return value != nullptr ? value : "";
}

// With deep set, each rule adds itself plus every DCMTag nested under it at any depth. A top rule
// with two nested rules counts 3 deep and 1 shallow.
int countRules(const tinyxml2::XMLElement* parent, bool deep) {
    int count = 0;
    for (const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag"); rule != nullptr;
         rule = rule->NextSiblingElement("DCMTag")) {
        count += 1 + (deep ? countRules(rule, true) : 0);
    }
    return count;
}

// The rule at a path of "group,element" steps below Data, e.g. "0040,0100>0040,0009".
const tinyxml2::XMLElement* ruleAt(const tinyxml2::XMLElement* mapping, const std::string& path) {
    // For "0040,0100>0040,0009" the first pass takes the step before '>', finds the matching rule
    // under Data, cuts rest to "0040,0009" and descends. The second pass finds no '>' and returns
    // its match.
    const tinyxml2::XMLElement* parent = mapping->FirstChildElement("Data");
    std::string rest = path;
    while (parent != nullptr) {
        // find returns npos when no '>' remains, and substr(0, npos) then keeps all of rest as the
        // final step.
        const std::string step = rest.substr(0, rest.find('>'));
        const tinyxml2::XMLElement* found = nullptr;
        for (const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag"); rule != nullptr && !found;
             rule = rule->NextSiblingElement("DCMTag")) {
            // Takes the first rule whose group and element attributes, joined with a comma, equal
            // the step.
            if (attribute(rule, "group") + "," + attribute(rule, "element") == step) found = rule;
        }
        if (rest.find('>') == std::string::npos) return found;
        rest = rest.substr(rest.find('>') + 1);
        // If a step matched nothing, parent becomes null and the loop ends with nullptr.
        parent = found;
    }
    return nullptr;
}

TEST(DefaultDocuments, TheProgramCarriesTheShippedFilesByteForByte) {
    // Climbs three levels from the test data directory to the resources folder that holds the
    // shipped files.
    const fs::path folder = testing_support::testDataDir().parent_path().parent_path().parent_path() / "resources";
    const std::string mapping(mappingResource());
    const std::string dictionaries(dictionariesResource());
    EXPECT_EQ(mapping, readFile(folder / "mapping.xml"));
    EXPECT_EQ(dictionaries, readFile(folder / "dictionaries.xml"));

    // rfind at position 0 only tests for a prefix. The mapping document must open with three
    // prefix bytes, then the XML declaration and CR LF; the dictionaries document opens with the
    // declaration directly.
    EXPECT_EQ(mapping.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
    EXPECT_EQ(dictionaries.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
    for (const std::string* document : {&mapping, &dictionaries}) {
        // Each document must convert as UTF-8 without throwing.
        EXPECT_NO_THROW(stdext::utf8ToWide(*document));
        for (std::size_t i = 0; i < document->size(); ++i) {
            const char c = (*document)[i];
            // Together the two checks allow only CR LF pairs: every LF follows a CR and every CR
            // precedes an LF. ASSERT stops at the first stray byte and reports its offset.
            if (c == '\n') {
                ASSERT_TRUE(i > 0 && (*document)[i - 1] == '\r') << "a line feed without CR at " << i;
            }
            if (c == '\r') {
                ASSERT_TRUE(i + 1 < document->size() && (*document)[i + 1] == '\n') << "a lone CR at " << i;
            }
        }
    }
}

TEST_F(DefaultDocumentsTest, LoadWithoutAWarning) {
    EXPECT_TRUE(configuration().isLoaded());
    EXPECT_TRUE(configuration().getDictionaries().isLoaded());
    // Exactly two info lines are expected, dictionaries before mapping.
    EXPECT_EQ(linesAt(*log_, "INFO"), (Strings{"Dictionaries loaded", "Mapping loaded"}));
    EXPECT_EQ(linesAt(*log_, "WARN"), Strings{});
    EXPECT_EQ(linesAt(*log_, "ERROR"), Strings{});
}

TEST_F(DefaultDocumentsTest, EachDocumentOpensWithItsAuthoringNote) {
    for (const std::string_view document : {mappingResource(), dictionariesResource()}) {
        tinyxml2::XMLDocument parsed;
        ASSERT_EQ(parsed.Parse(document.data(), document.size()), tinyxml2::XML_SUCCESS);
        // The first child is the XML declaration, and the node after it must be a comment
        // containing the phrase checked below.
        const tinyxml2::XMLNode* note = parsed.FirstChild()->NextSibling();  // after the declaration
        ASSERT_NE(note, nullptr);
        ASSERT_NE(note->ToComment(), nullptr);
        EXPECT_NE(std::string(note->Value()).find("Changing it safely"), std::string::npos);
    }
}

struct MappingRow {
    std::string id;
    std::string format;
    std::string mappingType;  // "-" when absent
    Strings extensions;
    bool identifier;
    std::string dataSets;  // multipledatasets, "-" without DataSets
    int topRules;
    int allRules;
    Strings actions;  // the Actions IDs, "-" for one without ID
};

TEST_F(DefaultDocumentsTest, ElevenMappingsInOrderWithTheirRules) {
    const Strings answers{"application acknowledgement", "event acknowledgement", "event notification"};
    const std::vector<MappingRow> expected{
        {"XML mapping version 1.0", "xml", "RegexPCRE", {"xml"}, true, "false", 35, 57, {"-"}},
        {"HL7 ORM O01 mapping version 1.0", "hl7", "RegexPCRE", {"hl7"}, true, "false", 35, 57, {"-"}},
        {"CSV mapping version 1.0", "csv", "RegexPCRE", {"csv"}, true, "false", 35, 57, {"-"}},
        {"GDT mapping version 1.0", "gdt", "RegexPCRE", {"gdt"}, true, "true", 35, 57, {"-"}},
        {"ORM^O01", "HL7", "-", {".hl7", ".txt"}, false, "-", 35, 57, {"event request"}},
        {"OMG^O19", "HL7", "-", {".hl7", ".txt"}, false, "-", 35, 57, {"event request"}},
        {"ADT^A08", "HL7", "-", {".hl7", ".txt"}, false, "-", 19, 19, {}},
        {"ADT^A40", "HL7", "-", {".hl7", ".txt"}, false, "-", 2, 2, {}},
        {"ACK", "HL7", "-", {".hl7"}, false, "-", 0, 0, {"accept acknowledgement"}},
        {"ORR^O02", "HL7", "-", {".hl7"}, false, "-", 34, 51, answers},
        {"ORG^O20", "HL7", "-", {".hl7"}, false, "-", 34, 51, answers},
    };
    std::vector<MappingRow> actual;
    // The root is reached through the parent of the ACK mapping, so ACK must exist. All Mapping
    // children are then read in document order.
    const tinyxml2::XMLElement* root = configuration().findMapping("ACK")->Parent()->ToElement();
    for (const tinyxml2::XMLElement* mapping = root->FirstChildElement("Mapping"); mapping != nullptr;
         mapping = mapping->NextSiblingElement("Mapping")) {
        MappingRow row;
        row.id = attribute(mapping, "ID");
        row.format = text(mapping->FirstChildElement("Format"));
        row.mappingType =
            mapping->FirstChildElement("MappingType") ? text(mapping->FirstChildElement("MappingType")) : "-";
        // Expects every mapping to carry FileExtensions, and reads each child element whatever its
        // name.
        for (const tinyxml2::XMLElement* extension = mapping->FirstChildElement("FileExtensions")->FirstChildElement();
             extension != nullptr; extension = extension->NextSiblingElement()) {
            row.extensions.push_back(text(extension));
        }
        // A mapping counts as identified when its ContentIdentifier holds text. The four format
        // mappings have one; the HL7 message mappings have none.
        row.identifier = !text(mapping->FirstChildElement("ContentIdentifier")).empty();
        const tinyxml2::XMLElement* dataSets = mapping->FirstChildElement("DataSets");
        row.dataSets = dataSets != nullptr ? attribute(dataSets, "multipledatasets") : "-";
        // Data is counted twice, once for top-level rules only and once for all nested rules, e.g.
        // 34 and 51 for ORR^O02.
        row.topRules = countRules(mapping->FirstChildElement("Data"), false);
        row.allRules = countRules(mapping->FirstChildElement("Data"), true);
        for (const tinyxml2::XMLElement* actions = mapping->FirstChildElement("Actions"); actions != nullptr;
             actions = actions->NextSiblingElement("Actions")) {
            // An Actions element without ID records "-", so a row of {"-"} means one unnamed
            // Actions element.
            row.actions.push_back(attribute(actions, "ID", "-"));
        }
        // Each mapping must declare code page 0, and the row id in the message names the one that
        // fails.
        EXPECT_EQ(text(mapping->FirstChildElement("CodePage")), "0") << row.id;
        actual.push_back(row);
    }
    // The size is asserted first so the indexed comparison below stays within both vectors.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Adds the mapping id to each failure reported inside this loop.
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].format, expected[i].format);
        EXPECT_EQ(actual[i].mappingType, expected[i].mappingType);
        EXPECT_EQ(actual[i].extensions, expected[i].extensions);
        EXPECT_EQ(actual[i].identifier, expected[i].identifier);
        EXPECT_EQ(actual[i].dataSets, expected[i].dataSets);
        EXPECT_EQ(actual[i].topRules, expected[i].topRules);
        EXPECT_EQ(actual[i].allRules, expected[i].allRules);
        EXPECT_EQ(actual[i].actions, expected[i].actions);
    }
}

struct DictionaryRow {
    std::string name;
    bool hasDefault;
    std::string defaultValue;
    std::size_t items;
};

TEST_F(DefaultDocumentsTest, EighteenDictionariesWithTheirDefaultsAndItems) {
    const std::vector<DictionaryRow> expected{
        {"GDT FK 3110 to DICOM (0010,0040)", true, "O", 3},
        {"GDT FK 8510 to DICOM (0010,21C0)", true, "0004", 2},
        {"GDT 3.0 FK 3678 to DICOM (0010,2000)", false, "", 48},
        {"(N)BSNR to DICOM name", false, "", 1},
        {"LANR to DICOM name", false, "", 1},
        {"GDT FK 8402 code to text", false, "", 113},
        {"GDT FK 8402 code to Modality (0008,0060)", true, "OT", 13},
        {"HL7 Table 0001", false, "", 12},
        {"HL7 Table 0005", false, "", 6},
        {"HL7 Table 0005 reverse", false, "", 6},
        {"HL7 Table 0009", false, "", 16},
        {"HL7 Table 0009 reverse", false, "", 16},
        {"HL7 Table 0009.1", true, "0004", 1},
        {"HL7 Table 0009.1 reverse", true, "", 1},
        {"HL7 Table 0124", false, "", 4},
        {"HL7 Table 0124 reverse", false, "", 4},
        {"HL7 Table 0189", false, "", 3},
        {"HL7 Table 0189 reverse", false, "", 3},
    };
    const MappingDictionaries& dictionaries = configuration().getDictionaries();
    // The count rules out extra dictionaries, and find then looks each expected one up by name.
    EXPECT_EQ(dictionaries.size(), expected.size());
    for (const DictionaryRow& row : expected) {
        SCOPED_TRACE(row.name);
        const MappingDictionaries::Dictionary* dictionary = dictionaries.find(row.name);
        ASSERT_NE(dictionary, nullptr);
        EXPECT_EQ(dictionary->hasDefault, row.hasDefault);
        EXPECT_EQ(dictionary->defaultValue, row.defaultValue);
        EXPECT_EQ(dictionary->items.size(), row.items);
    }

    // Each table in the document order: the names as written.
    Strings names;
    tinyxml2::XMLDocument parsed;
    // find works by name, so the document order is checked separately: the raw resource is parsed
    // and each Dictionary's name attribute read in turn.
    ASSERT_EQ(parsed.Parse(dictionariesResource().data(), dictionariesResource().size()), tinyxml2::XML_SUCCESS);
    for (const tinyxml2::XMLElement* dictionary = parsed.RootElement()->FirstChildElement("Dictionary");
         dictionary != nullptr; dictionary = dictionary->NextSiblingElement("Dictionary")) {
        names.push_back(attribute(dictionary, "name"));
    }
    Strings expectedNames;
    for (const DictionaryRow& row : expected) expectedNames.push_back(row.name);
    EXPECT_EQ(names, expectedNames);
}

struct TranslationCase {
    std::string dictionary;
    std::string value;
    std::string expected;
};

TEST_F(DefaultDocumentsTest, TranslateAsTheOrdersNeed) {
    // Some values have no item and take the dictionary's default. "HL7 Table 0009.1" holds one
    // item, so "B6" maps to "0003" while "A1" falls to the default "0004". Its reverse maps "0003"
    // back to "B6" and gives "" for "0004" because its default is empty.
    const std::vector<TranslationCase> cases{
        {"GDT FK 3110 to DICOM (0010,0040)", "1", "M"},
        {"GDT FK 3110 to DICOM (0010,0040)", "9", "O"},
        {"GDT FK 3110 to DICOM (0010,0040)", "0", "O"},
        {"GDT FK 8510 to DICOM (0010,21C0)", "1", "0003"},
        {"GDT 3.0 FK 3678 to DICOM (0010,2000)", "00", "Allergien: Medikamente"},
        {"GDT 3.0 FK 3678 to DICOM (0010,2000)", "07", "Blut: Abwehrdefekt"},
        {"GDT FK 8402 code to text", "ALLE01", "Anamneseerfassung allergologisch"},
        {"GDT FK 8402 code to text", "XRAY01", "R\xC3\xB6ntgenbild"},
        {"GDT FK 8402 code to Modality (0008,0060)", "EKG03", "ECG"},
        {"GDT FK 8402 code to Modality (0008,0060)", "ALLE01", "OT"},
        {"HL7 Table 0001", "f", "F"},
        {"HL7 Table 0001", "U", "O"},
        {"HL7 Table 0009", "B6", "Pregnant"},
        {"HL7 Table 0009 reverse", "Pregnant", "B6"},
        {"HL7 Table 0009.1", "B6", "0003"},
        {"HL7 Table 0009.1", "A1", "0004"},
        {"HL7 Table 0009.1 reverse", "0003", "B6"},
        {"HL7 Table 0009.1 reverse", "0004", ""},
        {"HL7 Table 0124", "WALK", "Patient walks to diagnostic service"},
        {"HL7 Table 0189 reverse", "Unknown", "U"},
    };
    for (const TranslationCase& c : cases) {
        std::string value = c.value;
        // translate reads from and writes to the same string, so value holds the result
        // afterwards.
        configuration().getDictionaries().translate(c.dictionary, value, value);
        EXPECT_EQ(value, c.expected) << c.dictionary << ": " << c.value;
    }
    // None of these lookups, including those that fell back to defaults, may log a warning.
    EXPECT_EQ(linesAt(*log_, "WARN"), Strings{});
}

TEST_F(DefaultDocumentsTest, TheLookupsFindTheirMappings) {
    Strings identified;
    // The four format mappings come back in name order, not in document order.
    for (const auto& [id, expression] : configuration().getContentIdentifiers()) identified.push_back(id);
    EXPECT_EQ(identified, (Strings{"CSV mapping version 1.0", "GDT mapping version 1.0",
                                   "HL7 ORM O01 mapping version 1.0", "XML mapping version 1.0"}));
    EXPECT_EQ(configuration().getMappingIdByExtension("xml"), "XML mapping version 1.0");
    EXPECT_EQ(configuration().getMappingIdByExtension("hl7"), "HL7 ORM O01 mapping version 1.0");
    EXPECT_EQ(configuration().getMappingIdByExtension("csv"), "CSV mapping version 1.0");
    EXPECT_EQ(configuration().getMappingIdByExtension("gdt"), "GDT mapping version 1.0");
    EXPECT_EQ(configuration().getMappingIdByExtension("txt"), "");  // the HL7 mappings have no MappingType
    // Every mapping must report code page 0.
    EXPECT_EQ(configuration().getCodePage("ORM^O01"), 0u);

    // getActionValue looks up word in the Actions element with the given ID inside the named
    // mapping.
    const auto value = [&](const char* mapping, const char* word, const char* actions) {
        return MappingConfiguration::getActionValue(word, configuration().findMapping(mapping), actions);
    };
    EXPECT_EQ(value("ACK", "accept", "accept acknowledgement"), "AA");
    EXPECT_EQ(value("ACK", "rejected", "accept acknowledgement"), "AR");
    EXPECT_EQ(value("ACK", "error", "accept acknowledgement"), "AE");
    for (const char* answer : {"ORR^O02", "ORG^O20"}) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(value(answer, "accept", "application acknowledgement"), "CA");
        EXPECT_EQ(value(answer, "error", "application acknowledgement"), "CE");
        EXPECT_EQ(value(answer, "order accepted", "event acknowledgement"), "OK");
        EXPECT_EQ(value(answer, "canceled as requested", "event acknowledgement"), "CR");
        EXPECT_EQ(value(answer, "unable to change", "event acknowledgement"), "UX");
        EXPECT_EQ(value(answer, "status changed", "event acknowledgement"), "SC");
        EXPECT_EQ(value(answer, "DISCONTINUED", "event notification"), "DC");
    }

    using Action = MappingConfiguration::Action;
    // The two HL7 order mappings and the HL7 format mapping must give the same action for each
    // order control code.
    for (const char* order : {"ORM^O01", "OMG^O19", "HL7 ORM O01 mapping version 1.0"}) {
        const tinyxml2::XMLElement* mapping = configuration().findMapping(order);
        EXPECT_EQ(MappingConfiguration::getAction("NW", mapping), Action::New) << order;
        EXPECT_EQ(MappingConfiguration::getAction("CA", mapping), Action::Delete) << order;
        EXPECT_EQ(MappingConfiguration::getAction("XO", mapping), Action::Modify) << order;
    }
    const tinyxml2::XMLElement* gdt = configuration().findMapping("GDT mapping version 1.0");
    // On the GDT mapping "6310" is New and "6301" is Unknown. An empty code on the CSV mapping is
    // Unknown as well.
    EXPECT_EQ(MappingConfiguration::getAction("6310", gdt), Action::New);
    EXPECT_EQ(MappingConfiguration::getAction("6301", gdt), Action::Unknown);
    EXPECT_EQ(MappingConfiguration::getAction("", configuration().findMapping("CSV mapping version 1.0")),
              Action::Unknown);
}

TEST_F(DefaultDocumentsTest, HL7OrdersFindTheJobTheyCancelOrChange) {
    for (const char* order : {"ORM^O01", "OMG^O19"}) {
        SCOPED_TRACE(order);
        const tinyxml2::XMLElement* mapping = configuration().findMapping(order);
        // All three identifier rules, one of them nested under 0040,0100, must list the same
        // alternatives in the same order.
        for (const char* identifier : {"0008,0050", "0040,1001", "0040,0100>0040,0009"}) {
            EXPECT_EQ(text(ruleAt(mapping, identifier)), "OBR-2.1|ORC-2.1|ORC-3.1") << identifier;
        }
        // Both start rules, nested under 0040,0100, read the same time stamp alternatives.
        for (const char* start : {"0040,0100>0040,0002", "0040,0100>0040,0003"}) {
            EXPECT_EQ(text(ruleAt(mapping, start)), "ORC-7.4|OBR-27.4|OBR-6") << start;
        }
    }
    // ADT^A08 translates 0010,21C0 through the dictionary whose single forward item maps B6 to
    // 0003.
    EXPECT_EQ(attribute(ruleAt(configuration().findMapping("ADT^A08"), "0010,21C0"), "dictionary"), "HL7 Table 0009.1");
}

// A value is added to what its HL7 field already holds, so two rules that
// name one position would write it twice. Only the start date and time share
// theirs on purpose: date and time together make the time stamp.
TEST_F(DefaultDocumentsTest, AnswersWriteEachPositionFromOneRule) {
    for (const char* answer : {"ORR^O02", "ORG^O20"}) {
        SCOPED_TRACE(answer);
        // Counts how many rules name each HL7 reference, over every rule at any depth.
        std::map<std::string, int> writers;
        std::vector<const tinyxml2::XMLElement*> parents{
            configuration().findMapping(answer)->FirstChildElement("Data")};
        // An explicit stack visits nested rules: each rule is pushed so that its own DCMTag
        // children are read later.
        while (!parents.empty()) {
            const tinyxml2::XMLElement* parent = parents.back();
            parents.pop_back();
            for (const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag"); rule != nullptr;
                 rule = rule->NextSiblingElement("DCMTag")) {
                parents.push_back(rule);
                std::string references = text(rule);
                // Splits a rule's text at '|', so "ORC-7.4|OBR-27.4|OBR-6" counts ORC-7.4,
                // OBR-27.4 and OBR-6 once each. When no '|' remains, at is npos and the loop ends
                // after the last piece.
                for (std::size_t at = 0; !references.empty();
                     references = at == std::string::npos ? "" : references.substr(at + 1)) {
                    at = references.find('|');
                    ++writers[references.substr(0, at)];
                }
            }
        }
        for (const auto& [reference, count] : writers) {
            // The three time stamp references must be written by exactly two rules, and every
            // other reference by exactly one.
            const bool timeStamp = reference == "ORC-7.4" || reference == "OBR-27.4" || reference == "OBR-6";
            EXPECT_EQ(count, timeStamp ? 2 : 1) << reference;
        }
        // The rule for 0008,0080 must read ORC-17 and nothing else.
        EXPECT_EQ(text(ruleAt(configuration().findMapping(answer), "0008,0080")), "ORC-17");
    }
}

// A capturing group repeated over a run of text costs the engine stack for
// every character; the intake expressions use the non-capturing form.
TEST_F(DefaultDocumentsTest, NoExpressionCapturesEachCharacterOfARun) {
    int expressions = 0;
    int runs = 0;
    // Starts at the mapping document's root and visits every element below it, whatever its name.
    std::vector<const tinyxml2::XMLElement*> elements{configuration().findMapping("ACK")->Parent()->ToElement()};
    while (!elements.empty()) {
        const tinyxml2::XMLElement* element = elements.back();
        elements.pop_back();
        for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement()) {
            elements.push_back(child);
        }
        const std::string expression = text(element);
        // An element's text counts as an expression only when it starts with "(?x-sm)" or contains
        // "8000"; any other text is skipped.
        if (expression.rfind("(?x-sm)", 0) != 0 && expression.find("8000") == std::string::npos) continue;
        ++expressions;
        // In these C++ literals "\\n" is a backslash followed by n, so the searches find the
        // capturing alternations as they are written in the XML.
        EXPECT_EQ(expression.find("(.|\\n)"), std::string::npos) << expression;
        EXPECT_EQ(expression.find("(.|\\r"), std::string::npos) << expression;
        // Runs already in the non-capturing form are counted separately.
        if (expression.find("(?:.|\\n)*") != std::string::npos) ++runs;
    }
    // The lower bounds stop the test from passing on a walk that found nothing.
    EXPECT_GT(expressions, 100);
    EXPECT_GT(runs, 20);
}

}  // namespace
