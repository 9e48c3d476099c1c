#pragma once

#include "database/Relation.h"

#include <string>
#include <vector>

namespace Database {

// The version of the schema below, kept in the database's user_version.
inline constexpr int currentSchemaVersion = 1;

// The definitions of the 22 tables of worklist.db, in creation order: each
// relation's name is the table name, its attributes the columns in table order
// with name, type and constraint (value empty). Table and column names are part
// of the file format, misspellings included (hl7_msh.message_controle_id,
// radiation_dose.time_of_flouroscopy).
//
// The list is built on the first call and never changes afterwards; every call
// returns the same list, which lives until the process exits. Safe on any
// thread (the first call may come from any thread, too).
const std::vector<Relation>& getDatabaseSchema();

// The definition of the table whose name equals the given one exactly, or null;
// a miss (also for an empty name) writes the debug line "Table not found (<name>)".
// The pointer stays valid for the whole process. Any thread.
const Relation* findTableDefinition(const std::string& tableName);

}  // namespace Database
