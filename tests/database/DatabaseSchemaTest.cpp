/*
 * Checks the fixed table definitions returned by getDatabaseSchema and looked up by
 * findTableDefinition. It covers their order and count, that repeated calls return the same
 * object, and exact-name lookup that logs a debug line on a miss. It also covers spellings the
 * stored file relies on, layouts shared between tables, and the key and reference rules every
 * table keeps.
 */
#include "database/DatabaseSchema.h"
#include "support/MemoryLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Database::Attribute;
using Database::Relation;

// Gives each column's name, or with withTypes its name, type and constraint joined by spaces, so
// two tables compare equal only when all three match.
std::vector<std::string> columns(const Relation& definition, bool withTypes) {
    std::vector<std::string> result;
    for (const Attribute& attribute : definition) {
        result.push_back(withTypes ? attribute.name + " " + attribute.type + " " + attribute.constraint
                                   : attribute.name);
    }
    return result;
}

TEST(DatabaseSchema, HoldsTheTablesInCreationOrder) {
    const auto& schema = Database::getDatabaseSchema();
    std::vector<std::string> names;
    for (const Relation& definition : schema) names.push_back(definition.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "patients", "visits", "imaging_service_requests", "requested_procedures",
                         "scheduled_procedure_steps", "protocol_codes", "sps_has_protocol_codes", "pps_has_sps",
                         "performed_procedure_steps", "pps_has_protocol_codes", "pp_reason",
                         "pp_discontinuation_reason", "performed_series", "film_consumption", "radiation_dose",
                         "billing_procedure_step", "billing_supplies", "referenced_nonimage", "referenced_image",
                         "exposure_dose", "hl7_orders", "hl7_msh"}));

    // Every call gives the same list; nothing is added.
    EXPECT_EQ(&Database::getDatabaseSchema(), &schema);
    EXPECT_EQ(Database::getDatabaseSchema().size(), 22u);
    for (const Relation& definition : schema) {
        // The schema holds definitions only; no column carries a value.
        for (const Attribute& attribute : definition) EXPECT_TRUE(attribute.value.empty()) << definition.name;
    }
}

TEST(DatabaseSchema, FindsADefinitionByItsExactName) {
    // Captures log lines for the length of the test so the lookup's debug output can be checked.
    testing_support::ScopedMemoryLog log;
    const Relation* patients = Database::findTableDefinition("patients");
    ASSERT_NE(patients, nullptr);
    const auto names = columns(*patients, false);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), "p_id");
    EXPECT_EQ(patients->findAttribute("p_id")->constraint, "PRIMARY KEY ASC AUTOINCREMENT");
    // A second lookup returns the same pointer, not a fresh copy.
    EXPECT_EQ(Database::findTableDefinition("patients"), patients);
    EXPECT_FALSE(log->contains("Table not found"));

    // Upper case, empty, a prefix and a trailing space all miss, so lookup is exact, and each miss
    // logs its own line quoting the name.
    for (const std::string name : {"PATIENTS", "", "patient", "patients "}) {
        // The log is cleared so that each name's check sees only the line its own lookup wrote.
        log->clear();
        EXPECT_EQ(Database::findTableDefinition(name), nullptr) << name;
        EXPECT_TRUE(log->hasLine("DEBUG", "Table not found (" + name + ")")) << name;
    }
}

// The misspelt names are part of the file format.
TEST(DatabaseSchema, KeepsTheFileFormatsSpelling) {
    const Relation* msh = Database::findTableDefinition("hl7_msh");
    ASSERT_NE(msh, nullptr);
    EXPECT_NE(msh->findAttribute("message_controle_id"), nullptr);
    EXPECT_EQ(msh->findAttribute("date_time_of_message")->type, "NUMERIC");
    const Relation* dose = Database::findTableDefinition("radiation_dose");
    ASSERT_NE(dose, nullptr);
    EXPECT_NE(dose->findAttribute("time_of_flouroscopy"), nullptr);
}

TEST(DatabaseSchema, TablesOfOneLayoutHaveTheSameColumns) {
    const std::vector<std::vector<std::string>> groups = {
        {"pp_reason", "pp_discontinuation_reason", "billing_procedure_step"},
        {"referenced_nonimage", "referenced_image"},
    };
    for (const auto& group : groups) {
        const Relation* first = Database::findTableDefinition(group.front());
        ASSERT_NE(first, nullptr);
        for (const std::string& name : group) {
            const Relation* other = Database::findTableDefinition(name);
            ASSERT_NE(other, nullptr) << name;
            // Each table in a group must match the group's first table in names, types and
            // constraints, in order.
            EXPECT_EQ(columns(*other, true), columns(*first, true)) << name;
        }
    }
}

// Only the two UID tables are keyed by text; every reference column ends in
// "_fk" and refers to the key of another table.
TEST(DatabaseSchema, KeysAndReferencesFollowOneRule) {
    for (const Relation& definition : Database::getDatabaseSchema()) {
        // The first column is taken as the table's key.
        const Attribute& key = *definition.begin();
        if (definition.name == "performed_procedure_steps" || definition.name == "performed_series") {
            EXPECT_EQ(key.type + " " + key.constraint, "TEXT PRIMARY KEY ASC") << definition.name;
        } else {
            EXPECT_EQ(key.name + " " + key.type + " " + key.constraint, "p_id INTEGER PRIMARY KEY ASC AUTOINCREMENT")
                << definition.name;
        }
        for (const Attribute& attribute : definition) {
            // The size guard means a column named exactly _fk does not count as a reference.
            const bool reference = attribute.name.size() > 3 && attribute.name.ends_with("_fk");
            // A column ends in _fk exactly when its constraint mentions REFERENCES, so neither can
            // appear without the other.
            EXPECT_EQ(reference, attribute.constraint.find("REFERENCES") != std::string::npos)
                << definition.name << "." << attribute.name;
        }
    }
}

}  // namespace
