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

// One index of worklist.db: its name as sqlite_master holds it, and the
// "CREATE INDEX IF NOT EXISTS ..." statement that makes it.
struct DatabaseIndex {
    std::string name;
    std::string statement;
};

// The indexes of worklist.db: one on every foreign-key column (so a join, a cascade or an orphan
// check finds a row's children without reading the whole child table) and one
// on every natural key the program looks rows up by (patients.patient_id,
// imaging_service_requests.accession_number, visits.admission_id,
// requested_procedures.procedure_id,
// scheduled_procedure_steps.procedure_step_id, protocol_codes by code value
// and coding scheme designator, hl7_msh.message_controle_id), and those of the
// worklist query: by station and start date, by modality and start date, and
// by the first letters of the patient's name (ignoring ASCII case, as LIKE
// does). They are not part of the schema version: the schema update adds them
// to every version-1 file, and a program that does not know them reads and
// writes the file as before. Built on the first call like getDatabaseSchema;
// any thread.
const std::vector<DatabaseIndex>& getDatabaseIndexes();

// The statements that tell SQLite's query planner the shape of a worklist
// where the file has no statistics of its own: how many requests a patient
// has, procedures a request and steps a procedure (a few). Without them the
// planner takes every link to find ten rows per key and reads every step
// rather than start from the few patients whose name begins with a pattern.
// They fill sqlite_stat1 (SQLite's own table, created by "ANALYZE
// sqlite_master" without analysing anything) only for a table that has no row
// there, so statistics written by ANALYZE stay as they are. Run by the schema
// update with the indexes; any thread.
const std::vector<std::string>& getPlannerStatistics();

// The tables those statements describe: a file whose sqlite_stat1 has a row
// for each of them gains nothing from the statements. Any thread.
const std::vector<std::string>& getPlannerStatisticsTables();

// The definition of the table whose name equals the given one exactly, or null;
// a miss (also for an empty name) writes the debug line "Table not found (<name>)".
// The pointer stays valid for the whole process. Any thread.
const Relation* findTableDefinition(const std::string& tableName);

}  // namespace Database
