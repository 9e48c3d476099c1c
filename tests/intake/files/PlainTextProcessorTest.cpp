/*
 * Tests of the plain-text processor's stages: failing files with every line they report, the
 * choice of mapping, content identifiers, splitting into orders, and the action each order takes.
 * Each test writes mapping.xml, and configuration.xml where needed, then calls load(). It then
 * either runs a whole file through run(content, extension) or calls prepare() on a processor to
 * read mappingId() and orders() without mapping. Tables of cases drive most tests, each case named
 * for gtest by its name field.
 */
#include "intake/files/wlPlainTextProcessor.h"

#include "PlainTextTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace intake_test;
using Strings = std::vector<std::string>;

// A mapping whose DataSets does not split.
LineMapping unsplit() {
    // Starts from the default LineMapping and replaces only DataSets, so each file stays one
    // order.
    LineMapping mapping;
    mapping.dataSets = R"(<DataSets multipledatasets="false"></DataSets>)";
    return mapping;
}

struct FailureCase {
    const char* name;
    std::string mappingXml;
    // Passed to configure() as the mappingID attribute; empty means no preset, so the extension or
    // content decides.
    std::string preset;  // mappingID of configuration.xml
    std::string content;
    std::string extension;
    // Compared in full, so a new, missing or reordered log line above debug level fails the case.
    Strings reported;  // every line above debug level, in order
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
    return out << c.name;
}

// Takes a pointer to one of LineMapping's string parts and empties it, so that element is missing
// from the mapping text: &LineMapping::dataSets leads to "Cannot find 'DataSets' node".
LineMapping without(std::string LineMapping::*part) {
    LineMapping mapping;
    mapping.*part = "";
    return mapping;
}

// Built on unsplit() so that only the code page differs from a working mapping.
LineMapping withCodePage(const char* codePage) {
    LineMapping mapping = unsplit();
    mapping.codePage = codePage;
    return mapping;
}

LineMapping withDataSets(const char* dataSets) {
    LineMapping mapping;
    mapping.dataSets = dataSets;
    return mapping;
}

// The single order every other case uses; the conversion failure below quotes it as
// "NEW|PAT-1|Doe^Jane|ACC-1|Chest PA|CR|CR_ROOM_1\n", 47 bytes.
const std::string Order = orderLine("NEW", "PAT-1", "Doe^Jane", "ACC-1");

// The position of the shared lines shows when each check runs. An empty file, an unknown mapping
// and a splitter without a match are reported before "Start parsing". A missing Data node and an
// unknown action are reported after it. Every case ends in "Mapping failed". A preset ID absent
// from mapping.xml is reported only when its code page and its Mapping node are looked up.
std::vector<FailureCase> failureCases() {
    const std::string start = "INFO " + P + " Start parsing order(s)";
    const std::string failed = "ERROR " + P + " Mapping failed";
    const std::string oneOrder = "INFO " + P + " Found 1 order(s) in message file";
    return {
        {"EmptyFile",
         mappingDocument({LineMapping().text()}),
         "",
         "",
         "line",
         {"WARN " + P + " Canceled mapping because message is empty", start, failed}},
        {"NoMappingFound",
         mappingDocument({LineMapping().text()}),
         "",
         "hello\n",
         "txt",
         {"WARN " + P + " Found no mapping ID", "WARN Cannot get code page: mapping with id '' not found",
          "WARN " + P + " Canceled message splitting", start, failed}},
        {"PresetIdNotInMappingXml",
         mappingDocument({LineMapping().text()}),
         "Nope",
         Order,
         "line",
         {"WARN Cannot get code page: mapping with id 'Nope' not found",
          "ERROR " + P + " Cannot find 'Mapping' node with ID 'Nope' in mapping.xml", oneOrder, start, failed}},
        {"MappingWithoutDataSets",
         mappingDocument({without(&LineMapping::dataSets).text()}),
         "",
         Order,
         "line",
         {"ERROR " + P + " Cannot find 'DataSets' node for 'Line' in mapping.xml", oneOrder, start, failed}},
        {"SplitterWithoutMatch",
         mappingDocument({withDataSets(R"(<DataSets multipledatasets="true">(XYZ)</DataSets>)").text()}),
         "",
         Order,
         "line",
         {"WARN " + P + " No valid message found after splitting", start, failed}},
        // A splitter that matches but captures nothing gives no order: the
        // file must not count as done.
        {"SplitterWithoutCaptureGroup",
         mappingDocument({withDataSets(R"(<DataSets multipledatasets="true">NEW</DataSets>)").text()}),
         "",
         Order,
         "line",
         {"INFO " + P + " Found 0 order(s) in message file", "WARN " + P + " No order found in message file", start,
          failed}},
        {"MappingWithoutData",
         mappingDocument({without(&LineMapping::data).text()}),
         "",
         Order,
         "line",
         {oneOrder, start, "ERROR " + P + " Cannot find 'Data' node for 'Line' in mapping.xml", failed}},
        {"IdentifierNotExpected",
         mappingDocument({LineMapping().text()}),
         "",
         orderLine("XO", "P", "N^M", "A"),
         "line",
         {oneOrder, start, "ERROR " + P + " Unknown action request", failed}},
        {"ValueWithEmptyAction",
         mappingDocument({LineMapping().text()}),
         "",
         orderLine("BAD", "P", "N^M", "A"),
         "line",
         {oneOrder, start, "ERROR " + P + " Unknown action request", failed}},
        {"TriggerWithoutMatch",
         mappingDocument({LineMapping().text()}),
         "Line",
         "x|P|N^M|A|D|CR|AE\n",
         "line",
         {oneOrder, start, "WARN " + P + " Found no action with trigger", "ERROR " + P + " Unknown action request",
          failed}},
        {"NoActions",
         mappingDocument({without(&LineMapping::actions).text()}),
         "",
         Order,
         "line",
         {oneOrder, start, "WARN " + P + " No actions defined in current mapping",
          "ERROR " + P + " Unknown action request", failed}},
        // The converter fails: the content becomes empty, the one order finds
        // no identifier.
        {"CodePageConversionFails",
         mappingDocument({withCodePage("99999").text()}),
         "",
         Order,
         "line",
         {"ERROR Cannot convert string \"NEW|PAT-1|Doe^Jane|ACC-1|Chest PA|CR|CR_ROOM_1\\x0a\" (47 bytes) from "
          "encoding 99999: The parameter is incorrect.",
          oneOrder, start, "WARN " + P + " Found no action with trigger", "ERROR " + P + " Unknown action request",
          failed}},
        // The store refuses a new order without a patient's name; its own
        // lines say why.
        {"JobStoreRefuses",
         mappingDocument({LineMapping().text()}),
         "",
         orderLine("NEW", "PAT-1", "", "ACC-1"),
         "line",
         {oneOrder, start, "INFO <Line> Inserting worklist job...",
          "ERROR <Line> Cannot insert worklist job: PatientName(0010,0010) empty or missing! Insufficient mapping or "
          "mandatory information missing in order request. The Administration Guide contains details about the "
          "information required to create a new worklist item/job. To solve this issue, open the according mapping "
          "(e.g. ORM^O01) in mapping.xml, find the missing DICOM attributes and either adapt the mapping or set a "
          "default value.",
          failed}},
    };
}

class PlainTextFailures : public PlainTextTest, public testing::WithParamInterface<FailureCase> {};

// Every case must make run() return false, report exactly its lines and leave
// scheduled_procedure_steps empty, the refusing job store included.
TEST_P(PlainTextFailures, FailWithTheirTexts) {
    const FailureCase& c = GetParam();
    writeMapping(c.mappingXml);
    // The attribute is written even when the preset is empty, as mappingID="".
    configure("mappingID=\"" + c.preset + "\"");
    load();
    EXPECT_FALSE(run(c.content, c.extension));
    EXPECT_EQ(reported(), c.reported);
    EXPECT_TRUE(rows("SELECT * FROM scheduled_procedure_steps").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PlainTextFailures, testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The mapping is chosen by the preset ID, else the extension, else the
// content, in that order of precedence.
struct ChoiceCase {
    const char* name;
    std::string preset;
    std::string extension;
    std::string content;
    // The ID mappingId() gives after prepare(); empty when nothing chose a mapping.
    std::string chosen;
};

std::ostream& operator<<(std::ostream& out, const ChoiceCase& c) {
    return out << c.name;
}

class PlainTextMappingChoice : public PlainTextTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(PlainTextMappingChoice, FollowsThePrecedence) {
    // "B" stands first and lists "line"; "A" and "B" both recognise the content.
    LineMapping b;
    // "B" is written first in the document and "A" second, so document order and ID order
    // disagree.
    b.id = "B";
    LineMapping a;
    a.id = "A";
    const std::string document = mappingDocument({b.text(), a.text()});
    writeMapping(document);
    configure("mappingID=\"" + GetParam().preset + "\"");
    load();
    auto made = processor();
    // prepare() chooses the mapping and splits the content; nothing is mapped or stored.
    made->prepare(GetParam().content, GetParam().extension);
    EXPECT_EQ(made->mappingId(), GetParam().chosen);
}

// Traces: preset "A" beats B's extension. Preset "Nope" is taken unchecked. With no preset, "line"
// picks B, the first mapping listing it. "LINE" matches no extension, and of the two content
// identifiers that match, A's smaller ID wins although B stands first. "txt" with "hello" chooses
// nothing.
INSTANTIATE_TEST_SUITE_P(Table, PlainTextMappingChoice,
                         testing::Values(ChoiceCase{"PresetWinsOverTheExtension", "A", "line", Order, "A"},
                                         ChoiceCase{"ThePresetIsNotChecked", "Nope", "line", Order, "Nope"},
                                         ChoiceCase{"TheFirstMappingListingTheExtension", "", "line", Order, "B"},
                                         // Extensions compare byte for byte: the content decides.
                                         ChoiceCase{"ExtensionsAreCaseSensitive", "", "LINE", Order, "A"},
                                         ChoiceCase{"TheSmallerIdOfTwoMatchingContentIdentifiers", "", "", Order, "A"},
                                         ChoiceCase{"NothingMatches", "", "txt", "hello", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The content identifiers see the file's own bytes, before the conversion;
// a faulty one is reported and the next is tried.
TEST_F(PlainTextTest, ContentIdentifiersRunOnTheUnconvertedBytes) {
    LineMapping faulty;
    // The IDs sort as 1, 2, 3, so the identifiers are tried in that order and "1 faulty" comes
    // first.
    faulty.id = "1 faulty";
    LineMapping latin;
    latin.id = "2 latin";
    latin.codePage = "28591";
    LineMapping utf8;
    utf8.id = "3 utf8";
    std::string document = mappingDocument({faulty.text(), latin.text(), utf8.text()});
    const std::string identifier = R"(<ContentIdentifier>^(NEW|DEL|MOD)\|</ContentIdentifier>)";
    // Finds the mapping's ID attribute, then the first default identifier after it, and replaces
    // that one, so each mapping gets its own identifier.
    const auto replaceIdentifier = [&](const std::string& id, const std::string& replacement) {
        const std::size_t mapping = document.find("ID=\"" + id + "\"");
        document.replace(document.find(identifier, mapping), identifier.size(), replacement);
    };
    // "(" does not compile: it is reported as a failed expression and the next mapping's
    // identifier is tried.
    replaceIdentifier("1 faulty", "<ContentIdentifier>(</ContentIdentifier>");
    replaceIdentifier("2 latin", "<ContentIdentifier>M\xC3\xBCller</ContentIdentifier>");
    replaceIdentifier("3 utf8", "<ContentIdentifier>M\xC3\xBCller</ContentIdentifier>");
    writeMapping(document);
    load();

    // In ISO 8859-1 the u umlaut is one byte: the UTF-8 identifiers do not match it.
    auto made = processor();
    // The u umlaut is the single byte 0xFC here, so neither identifier written in UTF-8 matches.
    // No mapping is chosen, the code page lookup for '' fails and splitting is canceled.
    made->prepare("NEW|P1|M\xFCller^Hans|A1|X|CR|AE\n", "txt");
    EXPECT_EQ(made->mappingId(), "");
    EXPECT_EQ(reported(), (Strings{"ERROR " + P + " Regular expression failed: (", "WARN " + P + " Found no mapping ID",
                                   "WARN Cannot get code page: mapping with id '' not found",
                                   "WARN " + P + " Canceled message splitting"}));

    log_->clear();
    made = processor();
    // With the UTF-8 bytes both remaining identifiers match, and "2 latin" wins by its smaller ID
    // even though its code page converts only later.
    made->prepare("NEW|P1|M\xC3\xBCller^Hans|A1|X|CR|AE\n", "txt");
    EXPECT_EQ(made->mappingId(), "2 latin");
    EXPECT_TRUE(log_->hasLine("DEBUG", P + " * ID: \"2 latin\" -- (M\xC3\xBCller)"));
    EXPECT_TRUE(log_->hasLine("DEBUG", P + " Found mapping ID by file content: 2 latin"));
}

struct SplitCase {
    const char* name;
    std::string dataSets;
    std::string content;
    // Each capture group of each match becomes one order, in match order.
    Strings orders;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
    return out << c.name;
}

class PlainTextSplitting : public PlainTextTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(PlainTextSplitting, CutsTheFileIntoOrders) {
    LineMapping mapping;
    mapping.dataSets = GetParam().dataSets;
    writeMapping(mappingDocument({mapping.text()}));
    load();
    auto made = processor();
    // The extension "line" picks the single mapping, so only DataSets varies between cases.
    made->prepare(GetParam().content, "line");
    EXPECT_EQ(made->orders(), GetParam().orders);
}

// Traces: "([^\n]+)" over "a\nb\nc\n" gives a, b, c. "(\w)(\d)" over "a1 b2" gives a, 1, b, 2.
// Only the exact value "true" splits; "TRUE", a missing attribute or an empty splitter leave the
// whole content as one order.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainTextSplitting,
    testing::Values(
        SplitCase{"OneGroupThreeMatches",
                  R"(<DataSets multipledatasets="true">([^\n]+)</DataSets>)",
                  "a\nb\nc\n",
                  {"a", "b", "c"}},
        SplitCase{"TwoGroupsTwoMatches",
                  R"(<DataSets multipledatasets="true">(\w)(\d)</DataSets>)",
                  "a1 b2",
                  {"a", "1", "b", "2"}},
        SplitCase{"TrueInCapitalsSplitsNothing",
                  R"(<DataSets multipledatasets="TRUE">([^\n]+)</DataSets>)",
                  "a\nb\n",
                  {"a\nb\n"}},
        SplitCase{"NoAttributeSplitsNothing", R"(<DataSets>([^\n]+)</DataSets>)", "a\nb\n", {"a\nb\n"}},
        SplitCase{"AnEmptySplitterSplitsNothing", R"(<DataSets multipledatasets="true"/>)", "a\nb\n", {"a\nb\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Orders are stored in file order; new, cancel and change reach the job
// store, and the first failing order ends the file with the orders before it
// stored.
TEST_F(PlainTextTest, EachOrderTakesItsActionAndTheFirstFailureEndsTheFile) {
    writeMapping(mappingDocument({LineMapping().text()}));
    load();
    // Sorted by step ID so that the comparisons do not depend on insertion order.
    const auto steps = [] {
        return rows("SELECT procedure_step_id, description FROM scheduled_procedure_steps ORDER BY 1");
    };

    EXPECT_TRUE(run(orderLine("NEW", "P1", "Doe^Jane", "A1") + orderLine("NEW", "P2", "Roe^Rick", "A2") +
                        orderLine("NEW", "P3", "Poe^Edgar", "A3"),
                    "line"));
    EXPECT_TRUE(log_->hasLine("INFO", P + " Found 3 order(s) in message file"));
    EXPECT_EQ(steps(), (std::vector<Strings>{{"A1", "Chest PA"}, {"A2", "Chest PA"}, {"A3", "Chest PA"}}));

    // DEL removes A2's step and MOD rewrites A3's description to "Knee".
    EXPECT_TRUE(run("DEL|P2|Roe^Rick|A2|Chest PA|CR|CR_ROOM_1\nMOD|P3|Poe^Edgar|A3|Knee|CR|CR_ROOM_1\n", "line"));
    EXPECT_EQ(steps(), (std::vector<Strings>{{"A1", "Chest PA"}, {"A3", "Knee"}}));

    log_->clear();
    // A4 is stored before "BAD" fails; A6 comes after the failure and is never mapped, yet run()
    // returns false for the whole file.
    EXPECT_FALSE(run(orderLine("NEW", "P4", "Doe^John", "A4") + orderLine("BAD", "P5", "Doe^Jim", "A5") +
                         orderLine("NEW", "P6", "Doe^Joe", "A6"),
                     "line"));
    EXPECT_EQ(steps(), (std::vector<Strings>{{"A1", "Chest PA"}, {"A3", "Knee"}, {"A4", "Chest PA"}}));
    const auto lines = log_->lines();
    // Counts the orders whose parsing started: two, A4 and the failing one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.text.rfind(P + " Parsing\n", 0) == 0; }),
              2);  // the third order is not looked at
    EXPECT_EQ(reported().back(), "ERROR " + P + " Mapping failed");
}

}  // namespace
