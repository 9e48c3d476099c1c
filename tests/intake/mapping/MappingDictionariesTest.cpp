/*
 * Tests MappingDictionaries by writing XML text into a temporary directory, building the object
 * from that path and checking its tables, its translate results and the log lines caught by
 * ScopedMemoryLog. One shared document, Tables, drives the parameterised Translate cases. Each
 * case is run twice: once into a separate output string, and once with the value's own string as
 * the output. The remaining tests cover load-time behaviour: skipped items and nameless tables, a
 * missing or truncated file, and a file whose root is not Dictionaries.
 */
#include "intake/mapping/MappingDictionaries.h"

#include "../IntakeTestSupport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using intake_test::linesAt;
using intake_test::writeFile;
using Strings = std::vector<std::string>;

// Each test gets its own temporary directory and in-memory log, so files and log lines never carry
// over between tests.
class MappingDictionariesTest : public testing::Test {
protected:
    // Overwrites the file before constructing, so the object sees only this text;
    // MappingDictionaries is built from the path, not the string.
    MappingDictionaries load(const std::string& text) {
        writeFile(file(), text);
        return MappingDictionaries(file());
    }
    std::filesystem::path file() const { return dir_ / "dictionaries.xml"; }

    // Lives as long as the fixture, so file() stays valid for every load in one test.
    testing_support::TempDir dir_;
    testing_support::ScopedMemoryLog log_;
};

// Every rule of a table in one document. "Tight" has no blank between two
// attributes, as hand-edited files sometimes do.
const char* const Tables = R"(<?xml version="1.0" encoding="UTF-8"?>
<Dictionaries>
  <!-- comments and other elements are passed over -->
  <Dictionary name="GDT Sex" default="O" version="1.0" lastchange="02.09.2013">
    <item source="1" target="M"/>
    <item source="2" target="F"/>
    <note>ignored</note>
  </Dictionary>
  <Dictionary name="Status" default="">
    <item source="B6" target="0003"/>
  </Dictionary>
  <Dictionary name="Plain">
    <item source="m" target="M"/>
    <item source="07" target="first"/>
    <item source="07" target="second"/>
  </Dictionary>
  <Dictionary name="Twice"><item source="k" target="from the first"/><item source="z" target="only first"/></Dictionary>
  <Dictionary name="TWICE"><item source="k" target="from the second"/></Dictionary>
  <Dictionary name="Tight" default="0004"lastchange="06.09.2013"><item source="A &amp; B" target="&lt;x&gt;"/></Dictionary>
</Dictionaries>
)";

// One translate call: the dictionary name as the caller passes it, the input value, the expected
// output and the single expected WARN line.
struct TranslateCase {
    std::string name;
    std::string dictionary;
    std::string value;
    std::string expected;
    std::string warning;  // "" when none
};

// Lets gtest print the case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const TranslateCase& c) {
    return out << c.name;
}

class Translate : public MappingDictionariesTest, public testing::WithParamInterface<TranslateCase> {};

TEST_P(Translate, GivesTheTargetTheDefaultOrTheValueUnchanged) {
    const TranslateCase& c = GetParam();
    const MappingDictionaries dictionaries = load(Tables);
    // Clears the load's lines so only translate's warnings are compared; the check expects either
    // zero lines or exactly one.
    log_->clear();

    std::string out = c.value;
    dictionaries.translate(c.dictionary, c.value, out);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(linesAt(*log_, "WARN"), c.warning.empty() ? Strings{} : Strings{c.warning});

    // In place: the value's own string as out.
    std::string inPlace = c.value;
    // Uses one string as both input and output. The expected value only comes out if the input is
    // read before the output is written.
    dictionaries.translate(c.dictionary, inPlace, inPlace);
    EXPECT_EQ(inPlace, c.expected);
}

// Dictionary names match in any case ("gdt sex"), but values match exactly ("M" is not "m").
// Warnings show the name upper-cased, e.g. 'PLAIN'. A default also covers an empty value. With no
// default, an empty value passes through silently. For a repeated source, or tables whose names
// differ only in case, the later one wins. In that last case the earlier table is dropped whole,
// so "z" from "Twice" is no longer found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Translate,
    testing::Values(
        TranslateCase{"Item", "GDT Sex", "1", "M", ""}, TranslateCase{"NameInAnyCase", "gdt sex", "2", "F", ""},
        TranslateCase{"ValuesAreExact", "Plain", "M", "M", "Found no entry for 'M' in dictionary 'PLAIN'"},
        TranslateCase{"Default", "GDT Sex", "9", "O", ""},
        TranslateCase{"DefaultForAnEmptyValue", "GDT Sex", "", "O", ""},
        TranslateCase{"EmptyDefaultSilently", "Status", "A1", "", ""},
        TranslateCase{"NoEntryNoDefault", "Plain", "x", "x", "Found no entry for 'x' in dictionary 'PLAIN'"},
        TranslateCase{"AnEmptyValueWithoutDefaultSilently", "Plain", "", "", ""},
        TranslateCase{"UnknownDictionary", "Missing Table", "v", "v", "Dictionary not found: Missing Table"},
        TranslateCase{"DuplicateSourceLaterWins", "Plain", "07", "second", ""},
        TranslateCase{"NamesDifferingInCaseLaterTableWins", "twice", "k", "from the second", ""},
        TranslateCase{"TheEarlierTableIsGoneWhole", "Twice", "z", "z", "Found no entry for 'z' in dictionary 'TWICE'"},
        TranslateCase{"AttributesWithoutBlankAndEntities", "Tight", "A & B", "<x>", ""},
        TranslateCase{"DefaultOfTheTightTable", "Tight", "other", "0004", ""}),
    [](const testing::TestParamInfo<TranslateCase>& info) { return info.param.name; });

// Six Dictionary elements give 5 tables, because "Twice" and "TWICE" collapse into one. "GDT Sex"
// holds 2 items because the <note> child is passed over.
TEST_F(MappingDictionariesTest, LoadsEveryTableAndSaysSo) {
    const MappingDictionaries dictionaries = load(Tables);
    EXPECT_TRUE(dictionaries.isLoaded());
    EXPECT_EQ(dictionaries.size(), 5u);
    const MappingDictionaries::Dictionary* sex = dictionaries.find("GDT SEX");
    ASSERT_NE(sex, nullptr);
    EXPECT_EQ(sex->items.size(), 2u);
    EXPECT_TRUE(sex->hasDefault);
    EXPECT_EQ(sex->defaultValue, "O");
    ASSERT_NE(dictionaries.find("Plain"), nullptr);
    EXPECT_FALSE(dictionaries.find("Plain")->hasDefault);
    EXPECT_EQ(linesAt(*log_, "INFO"), Strings{"Dictionaries loaded"});
    EXPECT_EQ(linesAt(*log_, "WARN"), Strings{});
    EXPECT_EQ(linesAt(*log_, "ERROR"), Strings{});
}

// Both the table with no name and the one with an empty name are dropped, each with its own
// warning. Of Broken's five items only "ok" survives. A missing attribute quotes the item's XML,
// while an empty one names both values. The warnings come in document order.
TEST_F(MappingDictionariesTest, SkipsBrokenItemsAndNamelessTablesWithAWarning) {
    const MappingDictionaries dictionaries = load(R"(<Dictionaries>
  <Dictionary default="x"><item source="a" target="b"/></Dictionary>
  <Dictionary name=""><item source="a" target="b"/></Dictionary>
  <Dictionary name="Broken">
    <item source="07"/>
    <item target="x"/>
    <item source="" target="x"/>
    <item source="y" target=""/>
    <item source="ok" target="fine"/>
  </Dictionary>
</Dictionaries>)");
    EXPECT_TRUE(dictionaries.isLoaded());
    EXPECT_EQ(dictionaries.size(), 1u);
    ASSERT_NE(dictionaries.find("Broken"), nullptr);
    EXPECT_EQ(dictionaries.find("Broken")->items.size(), 1u);
    EXPECT_EQ(
        linesAt(*log_, "WARN"),
        (Strings{"Dictionary without a 'name' attribute found.", "Dictionary without a 'name' attribute found.",
                 R"(The attribute "source" or "target" is missing in dictionary "Broken" in item: <item source="07"/>)",
                 R"(The attribute "source" or "target" is missing in dictionary "Broken" in item: <item target="x"/>)",
                 "Invalid dictionary item. The attributes source and target must not be empty (source: , target: x)",
                 "Invalid dictionary item. The attributes source and target must not be empty (source: y, target: )"}));
    EXPECT_EQ(linesAt(*log_, "INFO"), Strings{"Dictionaries loaded"});
}

TEST_F(MappingDictionariesTest, AMissingOrBrokenFileLeavesNoTables) {
    // nullptr stands for "no file". Removing the file first matters because the previous iteration
    // wrote one.
    for (const char* content : {static_cast<const char*>(nullptr), "<Dictionaries><Dictionary name=\"A\">"}) {
        SCOPED_TRACE(content != nullptr ? content : "no file");
        std::filesystem::remove(file());
        if (content != nullptr) writeFile(file(), content);
        log_->clear();

        // Either failure yields no tables, an ERROR naming the path and a "Canceled" WARN. Later
        // translate calls still work and leave the value unchanged.
        const MappingDictionaries dictionaries(file());
        EXPECT_FALSE(dictionaries.isLoaded());
        EXPECT_EQ(dictionaries.size(), 0u);
        EXPECT_EQ(linesAt(*log_, "ERROR"), Strings{"Could not load mapping dictionaries file " + file().string()});
        EXPECT_EQ(linesAt(*log_, "WARN"), Strings{"Canceled loading dictionaries"});
        EXPECT_EQ(linesAt(*log_, "INFO"), Strings{});

        std::string value = "M";
        dictionaries.translate("HL7 Table 0001", value, value);
        EXPECT_EQ(value, "M");
        EXPECT_TRUE(log_->hasLine("WARN", "Dictionary not found: HL7 Table 0001"));
    }
}

// A well-formed file whose root is a Dictionary is still refused: its tables are not read.
TEST_F(MappingDictionariesTest, AFileWithoutTheRootHasNoTables) {
    const MappingDictionaries dictionaries = load(R"(<Dictionary name="A"><item source="a" target="b"/></Dictionary>)");
    EXPECT_FALSE(dictionaries.isLoaded());
    EXPECT_EQ(dictionaries.size(), 0u);
    EXPECT_EQ(linesAt(*log_, "ERROR"), Strings{"Syntax error in dictionaries.xml. Root node not found."});
    EXPECT_EQ(linesAt(*log_, "INFO"), Strings{});
}

}  // namespace
