/*
 * Checks Database::Attribute and Database::Relation as a plain container of columns, with no
 * database involved. A relation keeps its attributes in the order they were added, duplicate names
 * included. findAttribute returns the first exact match, removeAttribute drops every exact match,
 * and clearing keeps the relation's name. The helpers column and namesAndValues turn a relation
 * into name=value strings, so a whole relation is compared in one check.
 */
#include "database/Relation.h"
#include "database/ResultRow.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using Database::Attribute;
using Database::Relation;

// Type and constraint stay empty, because only name and value matter here. The constructor's order
// of name, type, constraint and value is the one the first test pins down.
Attribute column(const std::string& name, const std::string& value = "") { return Attribute(name, "", "", value); }

// Walks the relation through its begin/end iteration, so the list keeps the relation's own order.
// A column named a with an empty value shows as "a=".
std::vector<std::string> namesAndValues(const Relation& relation) {
    std::vector<std::string> result;
    for (const Attribute& attribute : relation) result.push_back(attribute.name + "=" + attribute.value);
    return result;
}

TEST(Attribute, TakesItsFieldsInOrder) {
    const Attribute attribute("p_id", "INTEGER", "PRIMARY KEY ASC AUTOINCREMENT", "7");
    EXPECT_EQ(attribute.name, "p_id");
    EXPECT_EQ(attribute.type, "INTEGER");
    EXPECT_EQ(attribute.constraint, "PRIMARY KEY ASC AUTOINCREMENT");
    EXPECT_EQ(attribute.value, "7");
}

TEST(Relation, KeepsInsertionOrderAndDuplicates) {
    Relation relation("patients");
    relation.addAttribute(column("patient_id", "1"));
    relation.addAttribute(column("name_dicom", "DOE^JOHN"));
    relation.addAttribute(column("patient_id", "2"));

    EXPECT_EQ(namesAndValues(relation),
              (std::vector<std::string>{"patient_id=1", "name_dicom=DOE^JOHN", "patient_id=2"}));
    // With two patient_id attributes, the one found is the first added, whose value is 1.
    ASSERT_NE(relation.findAttribute("patient_id"), nullptr);
    EXPECT_EQ(relation.findAttribute("patient_id")->value, "1");

    // Both patient_id attributes go, not only the first, which leaves name_dicom alone.
    relation.removeAttribute("patient_id");
    EXPECT_EQ(namesAndValues(relation), (std::vector<std::string>{"name_dicom=DOE^JOHN"}));
}

TEST(Relation, ComparesNamesExactly) {
    Relation relation("patients");
    relation.addAttribute(column("patient_id"));
    relation.addAttribute(column(""));

    // Case, surrounding blanks and a prefix all miss. An empty name also misses, even though a
    // nameless attribute exists.
    for (const std::string name : {"PATIENT_ID", "patient_id ", " patient_id", "patient", ""}) {
        EXPECT_EQ(relation.findAttribute(name), nullptr) << '"' << name << '"';
    }
    // Names that differ only in case or by a trailing blank remove nothing.
    relation.removeAttribute("Patient_Id");
    relation.removeAttribute("patient_id ");
    EXPECT_EQ(namesAndValues(relation), (std::vector<std::string>{"patient_id=", "="}));

    // An empty name finds nothing but removes the attributes without a name.
    relation.removeAttribute("");
    EXPECT_EQ(namesAndValues(relation), (std::vector<std::string>{"patient_id="}));
}

// Removing from an empty relation is allowed and leaves it empty.
TEST(Relation, RemovingAnAbsentNameChangesNothing) {
    Relation empty("visits");
    empty.removeAttribute("admission_id");
    EXPECT_FALSE(empty.hasAttributes());

    Relation relation("visits");
    relation.addAttribute(column("admission_id", "A1"));
    relation.removeAttribute("institution_name");
    EXPECT_EQ(namesAndValues(relation), (std::vector<std::string>{"admission_id=A1"}));
}

TEST(Relation, ClearingKeepsTheName) {
    Relation relation("performed_series");
    relation.addAttribute(column("series_instance_uid", "1.2.3"));
    relation.clearAttributes();

    EXPECT_EQ(relation.name, "performed_series");
    EXPECT_FALSE(relation.hasAttributes());
    // An empty relation's begin equals its end, so a loop over it runs zero times.
    EXPECT_EQ(relation.begin(), relation.end());
}

TEST(Relation, ACopyIsIndependent) {
    Relation original("patients");
    original.addAttribute(column("patient_id", "1"));

    // The copy has storage of its own. Adding to it, writing through its found pointer and
    // clearing it all leave the original untouched.
    Relation copy = original;
    copy.addAttribute(column("sex", "F"));
    copy.findAttribute("patient_id")->value = "2";
    EXPECT_EQ(namesAndValues(original), (std::vector<std::string>{"patient_id=1"}));

    copy.clearAttributes();
    EXPECT_TRUE(original.hasAttributes());
}

// Callers keep the pointer of a found attribute while they add and remove
// others; it must not move.
TEST(Relation, AFoundAttributeStaysInPlace) {
    Relation relation("patients");
    relation.addAttribute(column("first"));
    relation.addAttribute(column("patient_id", "4711"));
    Attribute* found = relation.findAttribute("patient_id");
    ASSERT_NE(found, nullptr);

    // A hundred additions and two removals, one before the found attribute and one among those
    // added after it, must neither move it nor alter its value.
    for (int i = 0; i < 100; ++i) relation.addAttribute(column("filler" + std::to_string(i)));
    relation.removeAttribute("first");
    relation.removeAttribute("filler50");

    EXPECT_EQ(relation.findAttribute("patient_id"), found);
    EXPECT_EQ(found->value, "4711");
}

// The three-argument constructor takes value, table and column in that order.
TEST(ResultColumn, TakesValueTableAndColumnInOrder) {
    const Database::ResultColumn result("MR", "scheduled_procedure_steps", "modality");
    EXPECT_EQ(result.value, "MR");
    EXPECT_EQ(result.table, "scheduled_procedure_steps");
    EXPECT_EQ(result.column, "modality");
}

}  // namespace
