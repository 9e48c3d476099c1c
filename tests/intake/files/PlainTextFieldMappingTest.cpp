/*
 * Table-driven tests of how a mapping's Data rules turn an order's text into attribute values. For
 * each FieldCase, the case's rules are wrapped in a single non-splitting LineMapping, written to
 * mapping.xml and loaded. "MOD|" plus the order is then run as a "line" file. The processor's log
 * is the only output read: its DEBUG result lines become "(gggg,eeee)=value" entries and its ERROR
 * lines become errors, both in log order. The fixture writes a "Sex" dictionary before each case.
 */
#include "intake/files/wlPlainTextProcessor.h"

#include "PlainTextTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace intake_test;
using Strings = std::vector<std::string>;

// One rule set evaluated over one order. Every rule's result is read from its
// "Result" line ("(gggg,eeee)=value", in the order of evaluation); errors are
// the error lines without the prefix.
struct FieldCase {
    // Used both as the gtest parameter name and by operator<<, so it must stay a valid test name
    // (letters, digits, underscores) and unique in the table.
    const char* name;
    std::string data;   // the children of the Data element
    // The rules see the whole run text, "MOD|" included: a sub-node matching "(MOD)" finds it in
    // every multisequence part.
    std::string order;  // after "MOD|"
    // One entry per evaluated rule in evaluation order; a rule inside a multisequence appears once
    // per part.
    Strings results;
    Strings errors = {};
};

// Lets gtest print a failing parameter by its case name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const FieldCase& c) {
    return out << c.name;
}

// Builds ten sub-nodes in letter order, each capturing one letter a to j as a whole word, so
// sub-node n fills $n: for 'c' it is a RegularExpression with format "$1" and pattern \b(c)\b.
std::string tenSubnodes() {
    std::string subnodes;
    for (char letter = 'a'; letter <= 'j'; ++letter) {
        subnodes += R"(<RegularExpression format="$1">\b()";
        subnodes += letter;
        subnodes += R"()\b</RegularExpression>)";
    }
    return subnodes;
}

// Several traces the table fixes. "$3$2$1" over "123" gives "321". Every match is formatted and
// joined: "x7y and x8y." gives "[7][8]". A group that took no part is empty: "(Z)?" gives "-123".
// A rule without expression or sub-nodes keeps its format text literally ("$1"). A pattern that
// fails to compile ("(\d+") is logged and falls back to the default. So does "$2" against a
// pattern with one group: it is logged the same way and yields an empty value.
std::vector<FieldCase> fieldCases() {
    return {
        {"FormatReordersGroups",
         R"(<DCMTag group="0010" element="0020" format="$3$2$1">(\d)(\d)(\d)</DCMTag>)",
         "123",
         {"(0010,0020)=321"}},
        {"EveryMatchIsFormattedAndJoined",
         R"(<DCMTag group="0010" element="0020" format="[$1]">x(\d)y</DCMTag>)",
         "x7y and x8y.",
         {"(0010,0020)=[7][8]"}},
        {"NoMatchTakesTheDefault",
         R"(<DCMTag group="0010" element="0020" format="$1" default="D">(QQQ)</DCMTag>)",
         "abc",
         {"(0010,0020)=D"}},
        {"AGroupThatTakesNoPartIsEmpty",
         R"(<DCMTag group="0010" element="0020" format="$1-$2">(Z)?(\d{3})</DCMTag>)",
         "123",
         {"(0010,0020)=-123"}},
        {"AnEmptyOrMissingFormatYieldsNothing",
         R"(<DCMTag group="0010" element="0020" format="" default="E">(\d+)</DCMTag>
            <DCMTag group="0010" element="1000" default="F">(\d+)</DCMTag>)",
         "123",
         {"(0010,0020)=E", "(0010,1000)=F"}},
        {"WhitespaceIsRemovedFromTheExpression",
         "<DCMTag group=\"0010\" element=\"0020\" format=\"$&amp;\">\n   1\t2 3\r\n</DCMTag>"
         R"(<DCMTag group="0010" element="1000" format="$1">(1\s2)</DCMTag>)",
         "123 1 2",
         {"(0010,0020)=123", "(0010,1000)=1 2"}},
        {"EmptyPlaceholdersStillMakeAValue",
         R"(<DCMTag group="0010" element="0010" format="$1^$2^$3^$4^$5" default="Nobody">
              <RegularExpression format="$1">(Q)</RegularExpression><RegularExpression format="$1">(Q)</RegularExpression>
              <RegularExpression format="$1">(Q)</RegularExpression><RegularExpression format="$1">(Q)</RegularExpression>
              <RegularExpression format="$1">(Q)</RegularExpression>
            </DCMTag>)",
         "abc",
         {"(0010,0010)=^^^^"}},
        {"ARuleWithoutExpressionOrSubnodes",
         R"(<DCMTag group="0010" element="0020" format="$1"/>
            <DCMTag group="0010" element="1000" format="" default="G"/>
            <DCMTag group="0010" element="2000" default="H"/>)",
         "abc",
         {"(0010,0020)=$1", "(0010,1000)=G", "(0010,2000)=H"}},
        {"SubnodesWithoutATemplateContributeNothing",
         R"(<DCMTag group="0010" element="0020"><RegularExpression format="$1">(abc)</RegularExpression></DCMTag>)",
         "abc",
         {"(0010,0020)="}},
        // Sub-node 1 replaces "$1" also inside "$10", before sub-node 10 is
        // looked at.
        {"TheFirstPlaceholderIsReplacedInsideTheTenth",
         R"(<DCMTag group="0010" element="0020" format="$1-$10-$2">)" + tenSubnodes() + "</DCMTag>",
         "a b c d e f g h i j",
         {"(0010,0020)=a-a0-b"}},
        {"AValueHoldingALaterPlaceholderIsReplacedAgain",
         R"(<DCMTag group="0010" element="0020" format="$1|$2">
              <RegularExpression format="$$2">(abc)</RegularExpression>
              <RegularExpression format="$1">(xyz)</RegularExpression>
            </DCMTag>)",
         "abc xyz",
         {"(0010,0020)=xyz|xyz"}},
        {"NamedSubnodesFillTheirNames",
         R"(<DCMTag group="0010" element="0030" format="\g&lt;year&gt;\g&lt;month&gt;\g&lt;day&gt;">
              <RegularExpression name="day" format="$1">(\d\d)\.\d\d\.\d{4}</RegularExpression>
              <RegularExpression name="month" format="$1">\d\d\.(\d\d)\.\d{4}</RegularExpression>
              <RegularExpression name="year" format="$1">\d\d\.\d\d\.(\d{4})</RegularExpression>
            </DCMTag>)",
         "born 12.04.1980",
         {"(0010,0030)=19800412"}},
        {"ANamedGroupOfTheExpression",
         R"(<DCMTag group="0010" element="0030" format="\g&lt;y&gt;$2\g&lt;d&gt;">(?P&lt;d&gt;\d\d)(\d\d)(?P&lt;y&gt;\d{4})</DCMTag>)",
         "12041980",
         {"(0010,0030)=19800412"}},
        {"DictionariesTranslateOnlyWhenNamed",
         R"(<DCMTag group="0010" element="0040" format="$1" dictionary="Sex">(1)</DCMTag>
            <DCMTag group="0010" element="1000" format="$1" dictionary="">(1)</DCMTag>
            <DCMTag group="0010" element="2000" format="$1" dictionary="Sex">(9)</DCMTag>)",
         "1 9",
         {"(0010,0040)=M", "(0010,1000)=1", "(0010,2000)=O"}},
        // "TRUE" is no sequence: the rule is a value rule whose own tag gets
        // what its default yields; its children are not mapped.
        {"SequenceInCapitalsIsAValueRule",
         R"(<DCMTag group="0008" element="1120" sequence="TRUE" default="X">
              <DCMTag group="0038" element="0010" format="$1">(abc)</DCMTag>
            </DCMTag>)",
         "abc",
         {"(0008,1120)=X"},
         {"Cannot insert attribute (0008,1120): VR not implemented"}},
        {"MultisequenceWithAnEmptySplitterMapsOnceOverTheWholeText",
         R"(<DCMTag group="0040" element="0100" sequence="true">
              <DCMTag group="0040" element="0008" sequence="true" multisequence="true"><SequenceSets/>
                <DCMTag group="0008" element="0100" format="$1">#(\w+)</DCMTag>
              </DCMTag>
            </DCMTag>)",
         "#A #B",
         {"(0008,0100)=AB"}},
        {"MultisequenceWithoutMatchMapsNothing",
         R"(<DCMTag group="0040" element="0100" sequence="true">
              <DCMTag group="0040" element="0008" sequence="true" multisequence="true">
                <SequenceSets>(QQQ)</SequenceSets>
                <DCMTag group="0008" element="0100" format="$1">#(\w+)</DCMTag>
              </DCMTag>
            </DCMTag>)",
         "#A #B",
         {}},
        // Each part maps its own text; a sub-node searches the whole order,
        // so it gives every part the same value.
        {"MultisequenceMapsEachPart",
         R"(<DCMTag group="0040" element="0100" sequence="true">
              <DCMTag group="0040" element="0008" sequence="true" multisequence="true">
                <SequenceSets>(#\w+;\w+)</SequenceSets>
                <DCMTag group="0008" element="0100" format="$1">#(\w+)</DCMTag>
                <DCMTag group="0008" element="0102" format="$1">;(\w+)</DCMTag>
                <DCMTag group="0008" element="0104" format="$1"><RegularExpression format="$1">(MOD)</RegularExpression></DCMTag>
              </DCMTag>
            </DCMTag>)",
         "#A;X #B;Y",
         {"(0008,0100)=A", "(0008,0102)=X", "(0008,0104)=MOD", "(0008,0100)=B", "(0008,0102)=Y", "(0008,0104)=MOD"}},
        {"ARefusedValueIsLoggedAndTheMappingGoesOn",
         R"(<DCMTag group="0010" element="0030" format="$1">([a-z]+)</DCMTag>
            <DCMTag group="0010" element="0020" format="$1">(\d+)</DCMTag>)",
         "notadate 42",
         {"(0010,0030)=notadate", "(0010,0020)=42"},
         {"Cannot insert attribute (0010,0030): Value Representation violated (Value: notadate)"}},
        {"AFailingExpressionCountsAsNoMatch",
         R"(<DCMTag group="0010" element="0020" format="$1" default="none">(\d+</DCMTag>
            <DCMTag group="0010" element="1000" format="$2">(\d+)</DCMTag>)",
         "42",
         {"(0010,0020)=none", "(0010,1000)="},
         {"Regular expression failed: (\\d+", "Regular expression failed: (\\d+)"}},
    };
}

// The "Sex" dictionary maps 1 to M and 2 to F; any other source takes the default O, so "9"
// becomes "O" while an empty dictionary name leaves "1" as it is.
class PlainTextFieldMapping : public PlainTextTest, public testing::WithParamInterface<FieldCase> {
protected:
    PlainTextFieldMapping() {
        // Written in the constructor, before the test body writes the mapping and loads.
        writeDictionaries(R"(<Dictionaries><Dictionary name="Sex" default="O">
            <item source="1" target="M"/><item source="2" target="F"/></Dictionary></Dictionaries>)");
    }
};

TEST_P(PlainTextFieldMapping, EvaluatesTheRules) {
    const FieldCase& c = GetParam();
    // The default LineMapping keeps its actions but gets a DataSets that does not split, so the
    // whole text is one order, and its Data holds only the case's rules.
    LineMapping mapping;
    mapping.dataSets = R"(<DataSets multipledatasets="false"/>)";
    mapping.data = "<Data>" + c.data + "</Data>";
    // The mapping must be on disk before load(), which the processor used by run() is made from.
    writeMapping(mappingDocument({mapping.text()}));
    load();

    // A change of nothing stored: the job store only says there is not
    // enough data, and the file counts as done.
    EXPECT_TRUE(run("MOD|" + c.order, "line"));

    // The DEBUG result line ends in the value wrapped in single quotes after this mark.
    const std::string resultMark = " Result: '";
    Strings results;
    Strings errors;
    for (const auto& line : log_->lines()) {
        // Only lines that begin with P and a space count; the prefix and the space are cut off so
        // the texts compare without them.
        if (line.text.rfind(P + " ", 0) != 0) continue;
        const std::string text = line.text.substr(P.size() + 1);
        // Every ERROR line is collected, whether or not it also carries the result mark.
        if (line.level == "ERROR") errors.push_back(text);
        const std::size_t mark = text.find(resultMark);
        // A line "(0010,0020) Result: '321'" becomes "(0010,0020)=321": the text before the mark,
        // "=", then what lies between the mark and the closing quote, whose length is size minus
        // mark minus the mark's size minus one.
        if (line.level == "DEBUG" && mark != std::string::npos && text.back() == '\'') {
            results.push_back(text.substr(0, mark) + "=" +
                              text.substr(mark + resultMark.size(), text.size() - mark - resultMark.size() - 1));
        }
    }
    // Compared as ordered vectors, so a rule evaluated in the wrong order fails even with the
    // right values.
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(errors, c.errors);
}

// The name generator uses each case's name, so the table's names must be unique.
INSTANTIATE_TEST_SUITE_P(Table, PlainTextFieldMapping, testing::ValuesIn(fieldCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
