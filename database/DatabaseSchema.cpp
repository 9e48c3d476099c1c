/*
 * Defines the tables, indexes and planner statistics of the worklist's SQLite database as data,
 * each built once on first request and handed out by const reference from then on. buildSchema
 * turns lists of Column triples into Relation objects through table(); buildIndexes derives index
 * statements from the natural keys, three collation indexes and every column whose constraint
 * holds REFERENCES, reading the finished schema through getDatabaseSchema. buildPlannerStatistics
 * makes statements that seed sqlite_stat1 for three worklist link indexes, whose names must match
 * the names plainIndex gives those foreign-key columns. findTableDefinition searches the built
 * schema by table name.
 */
#include "database/DatabaseSchema.h"

#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

namespace Database {
namespace {

// One column as written in a table definition: SQL type and constraint text, the constraint empty
// when the column has none.
struct Column {
    const char* name;
    const char* type;
    const char* constraint;
};

// Column types as SQLite declares them; Numeric is used only for hl7_msh.date_time_of_message.
constexpr const char* Integer = "INTEGER";
constexpr const char* Text = "TEXT";
constexpr const char* Numeric = "NUMERIC";

// SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY, which is why every p_id using this
// constraint is declared Integer; with it, row ids of deleted rows are not handed out again.
constexpr const char* SurrogateKey = "PRIMARY KEY ASC AUTOINCREMENT";
// Key of the tables identified by a DICOM UID instead of a surrogate number; columns that
// reference such a table are therefore declared Text.
constexpr const char* UidKey = "PRIMARY KEY ASC";
// Each of these references deletes the child row together with its parent wherever SQLite enforces
// foreign keys, and NOT NULL forbids a child without a parent.
constexpr const char* PerformedStepReference =
    "NOT NULL REFERENCES performed_procedure_steps(sop_instance_uid) ON DELETE CASCADE";
constexpr const char* ScheduledStepReference =
    "NOT NULL REFERENCES scheduled_procedure_steps(p_id) ON DELETE CASCADE";
constexpr const char* ProtocolCodeReference = "NOT NULL REFERENCES protocol_codes(p_id) ON DELETE CASCADE";
constexpr const char* PerformedSeriesReference =
    "NOT NULL REFERENCES performed_series(series_instance_uid) ON DELETE CASCADE";

// Builds a Relation whose attributes keep the order of the given columns; the fourth Attribute
// argument is empty for every column built here.
Relation table(const char* name, std::initializer_list<Column> columns) {
    Relation relation(name);
    for (const Column& column : columns) relation.addAttribute(Attribute(column.name, column.type, column.constraint, ""));
    return relation;
}

// The code tables of a performed step share one layout.
Relation performedStepCodeTable(const char* name) {
    return table(name, {{"p_id", Integer, SurrogateKey},
                        {"pps_fk", Text, PerformedStepReference},
                        {"code_value", Text, ""},
                        {"coding_scheme_version", Text, ""},
                        {"coding_scheme_designator", Text, ""},
                        {"code_meaning", Text, ""}});
}

// So do the two tables of referenced instances of a performed series.
Relation referencedInstanceTable(const char* name) {
    return table(name, {{"p_id", Integer, SurrogateKey},
                        {"ps_fk", Text, PerformedSeriesReference},
                        {"sop_class_uid", Text, ""},
                        {"sop_instance_uid", Text, ""}});
}

std::vector<Relation> buildSchema() {
    std::vector<Relation> schema;
    // 22 is the number of push_back calls below, one per table; a wrong figure costs only a
    // reallocation, not correctness.
    schema.reserve(22);
    schema.push_back(table("patients", {{"p_id", Integer, SurrogateKey},
                                        {"patient_id", Text, ""},
                                        {"other_ids", Text, ""},
                                        {"name_dicom", Text, ""},
                                        {"birthdate", Text, ""},
                                        {"sex", Text, ""},
                                        {"weight", Text, ""},
                                        {"confidentiality", Text, ""},
                                        {"ethnicgroup", Text, ""},
                                        {"comment", Text, ""},
                                        {"state", Text, ""},
                                        {"pregnancy_status", Text, ""},
                                        {"medical_alerts", Text, ""},
                                        {"additional_history", Text, ""},
                                        {"allergies", Text, ""},
                                        {"special_needs", Text, ""}}));
    schema.push_back(table("visits", {{"p_id", Integer, SurrogateKey},
                                      {"rp_sop_class_uid", Text, ""},
                                      {"rp_sop_instance_uid", Text, ""},
                                      {"admission_id", Text, ""},
                                      {"institution_name", Text, ""},
                                      {"current_patient_location", Text, ""}}));
    schema.push_back(table("imaging_service_requests",
                           {{"p_id", Integer, SurrogateKey},
                            {"patient_fk", Integer, "NOT NULL REFERENCES patients(p_id) ON DELETE CASCADE"},
                            {"requesting_physician", Text, ""},
                            {"referring_physician", Text, ""},
                            {"comments", Text, ""},
                            {"accession_number", Text, ""},
                            {"requesting_service", Text, ""}}));
    // visit_fk is the one optional link: deleting a visit sets it to NULL and keeps the procedure,
    // unlike the cascading references that delete the child.
    schema.push_back(table(
        "requested_procedures",
        {{"p_id", Integer, SurrogateKey},
         {"imaging_service_request_fk", Integer,
          "NOT NULL REFERENCES imaging_service_requests(p_id) ON DELETE CASCADE"},
         {"visit_fk", Integer, "DEFAULT NULL REFERENCES visits(p_id) ON DELETE SET NULL"},
         {"procedure_id", Text, ""},
         {"comments", Text, ""},
         {"description", Text, ""},
         {"names_of_intended_recipients_of_results", Text, ""},
         {"study_instance_uid", Text, ""},
         {"priority", Text, ""},
         {"patient_transport_arrangements", Text, ""},
         {"rpc_code_value", Text, ""},
         {"rpc_coding_scheme_version", Text, ""},
         {"rpc_coding_scheme_designator", Text, ""},
         {"rpc_code_meaning", Text, ""},
         {"rs_sop_instance_uid", Text, ""},
         {"rs_sop_class_uid", Text, ""}}));
    schema.push_back(table(
        "scheduled_procedure_steps",
        {{"p_id", Integer, SurrogateKey},
         {"requested_procedure_fk", Integer, "NOT NULL REFERENCES requested_procedures(p_id) ON DELETE CASCADE"},
         {"stationaetitle", Text, ""},
         {"stationname", Text, ""},
         {"modality", Text, ""},
         {"performing_physician", Text, ""},
         {"start_date", Text, ""},
         {"start_time", Text, ""},
         {"description", Text, ""},
         {"location", Text, ""},
         {"procedure_step_id", Text, ""}}));
    // Protocol codes have no owner column; the two link tables below attach them to scheduled and
    // to performed steps.
    schema.push_back(table("protocol_codes", {{"p_id", Integer, SurrogateKey},
                                              {"code_value", Text, ""},
                                              {"coding_scheme_version", Text, ""},
                                              {"coding_scheme_designator", Text, ""},
                                              {"code_meaning", Text, ""}}));
    // One row per pair of scheduled step and protocol code, deleted when either side is deleted.
    schema.push_back(table("sps_has_protocol_codes", {{"p_id", Integer, SurrogateKey},
                                                      {"scheduled_procedure_step_fk", Integer, ScheduledStepReference},
                                                      {"protocol_code_fk", Integer, ProtocolCodeReference}}));
    // Links a performed step to the scheduled steps it covers; the performed side is Text because
    // that table is keyed by its UID.
    schema.push_back(table("pps_has_sps", {{"p_id", Integer, SurrogateKey},
                                           {"performed_procedure_step_fk", Text, PerformedStepReference},
                                           {"scheduled_procedure_step_fk", Integer, ScheduledStepReference}}));
    // Keyed by the SOP Instance UID rather than a p_id, so every pps_fk and
    // performed_procedure_step_fk in the tables below is Text.
    schema.push_back(table("performed_procedure_steps", {{"sop_instance_uid", Text, UidKey},
                                                         {"study_instance_uid", Text, ""},
                                                         {"stationaetitle", Text, ""},
                                                         {"stationname", Text, ""},
                                                         {"start_date", Text, ""},
                                                         {"start_time", Text, ""},
                                                         {"procedure_step_id", Text, ""},
                                                         {"end_date", Text, ""},
                                                         {"end_time", Text, ""},
                                                         {"status", Text, ""},
                                                         {"description", Text, ""},
                                                         {"comments", Text, ""},
                                                         {"modality", Text, ""}}));
    schema.push_back(table("pps_has_protocol_codes", {{"p_id", Integer, SurrogateKey},
                                                      {"performed_procedure_step_fk", Text, PerformedStepReference},
                                                      {"protocol_code_fk", Integer, ProtocolCodeReference}}));
    schema.push_back(performedStepCodeTable("pp_reason"));
    schema.push_back(performedStepCodeTable("pp_discontinuation_reason"));
    // Keyed by the series UID; the referenced_nonimage and referenced_image tables point at it
    // through ps_fk, and their rows go when the series goes.
    schema.push_back(table("performed_series", {{"series_instance_uid", Text, UidKey},
                                                {"pps_fk", Text, PerformedStepReference},
                                                {"protocol_name", Text, ""},
                                                {"operators_name", Text, ""},
                                                {"physician_name", Text, ""},
                                                {"series_description", Text, ""}}));
    schema.push_back(table("film_consumption", {{"p_id", Integer, SurrogateKey},
                                                {"pps_fk", Text, PerformedStepReference},
                                                {"number_of_films", Text, ""},
                                                {"medium_type", Text, ""},
                                                {"film_size_id", Text, ""}}));
    schema.push_back(table("radiation_dose", {{"p_id", Integer, SurrogateKey},
                                              {"pps_fk", Text, PerformedStepReference},
                                              {"time_of_flouroscopy", Text, ""},
                                              {"number_of_exposures", Text, ""},
                                              {"distance_source_detector", Text, ""},
                                              {"distance_source_entrance", Text, ""},
                                              {"entrance_dose_dgy", Text, ""},
                                              {"entrance_dose_mgy", Text, ""},
                                              {"exposed_area", Text, ""},
                                              {"area_dose_product", Text, ""},
                                              {"comments", Text, ""}}));
    schema.push_back(performedStepCodeTable("billing_procedure_step"));
    schema.push_back(table("billing_supplies", {{"p_id", Integer, SurrogateKey},
                                                {"pps_fk", Text, PerformedStepReference},
                                                {"bi_code_value", Text, ""},
                                                {"bi_coding_scheme_version", Text, ""},
                                                {"bi_coding_scheme_designator", Text, ""},
                                                {"bi_code_meaning", Text, ""},
                                                {"q_quantity", Text, ""},
                                                {"q_unit_code_value", Text, ""},
                                                {"q_unit_coding_scheme_version", Text, ""},
                                                {"q_unit_coding_scheme_designator", Text, ""},
                                                {"q_unit_code_meaning", Text, ""}}));
    schema.push_back(referencedInstanceTable("referenced_nonimage"));
    schema.push_back(referencedInstanceTable("referenced_image"));
    schema.push_back(table("exposure_dose", {{"p_id", Integer, SurrogateKey},
                                             {"pps_fk", Text, PerformedStepReference},
                                             {"radiation_mode", Text, ""},
                                             {"kvp", Text, ""},
                                             {"tube_current", Text, ""},
                                             {"exposure_time", Text, ""},
                                             {"filter_type", Text, ""},
                                             {"filter_material", Text, ""},
                                             {"comments", Text, ""}}));
    // Ties each row to one imaging service request and to one hl7_msh row; deleting either of them
    // deletes the order row.
    schema.push_back(table(
        "hl7_orders",
        {{"p_id", Integer, SurrogateKey},
         {"isr_fk", Integer, "NOT NULL REFERENCES imaging_service_requests(p_id) ON DELETE CASCADE"},
         {"hl7_msh_fk", Integer, "NOT NULL REFERENCES hl7_msh(p_id) ON DELETE CASCADE"},
         {"message_status", Text, ""},
         {"accept_acknowledgement_status", Text, ""},
         {"application_acknowledgement_status", Text, ""},
         {"order_status", Text, ""}}));
    schema.push_back(table("hl7_msh", {{"p_id", Integer, SurrogateKey},
                                       {"sending_application", Text, ""},
                                       {"sending_facility", Text, ""},
                                       {"date_time_of_message", Numeric, ""},
                                       {"message_type", Text, ""},
                                       {"message_controle_id", Text, ""},
                                       {"message_version_id", Text, ""},
                                       {"accept_acknowledgement", Text, ""},
                                       {"application_acknowledgement", Text, ""}}));
    return schema;
}

// The columns by which rows are looked up from the order's point of view.
struct NaturalKey {
    const char* table;
    const char* columns;  // comma-separated
};

// Each entry yields one plain index in buildIndexes; protocol_codes is keyed by value and
// designator together, so its index covers both columns in that order.
constexpr NaturalKey naturalKeys[] = {
    {"patients", "patient_id"},
    {"imaging_service_requests", "accession_number"},
    {"visits", "admission_id"},
    {"requested_procedures", "procedure_id"},
    {"scheduled_procedure_steps", "procedure_step_id"},
    {"protocol_codes", "code_value, coding_scheme_designator"},
    {"hl7_msh", "message_controle_id"},
};

// The index "idx_<table>_<column>[_<column>...]" on the columns.
DatabaseIndex plainIndex(const std::string& table, const std::string& columns) {
    // Example: ("protocol_codes", "code_value, coding_scheme_designator") gives
    // idx_protocol_codes_code_value_coding_scheme_designator, commas becoming underscores and
    // spaces dropped, while the statement keeps the column list as written.
    std::string name = "idx_" + table + "_";
    for (const char c : columns) {
        if (c == ',') name += '_';
        else if (c != ' ') name += c;
    }
    // IF NOT EXISTS lets the statements run on every start; an index already present under the
    // name is left as it is, even when its definition here differs.
    std::string statement = fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", name, table, columns);
    return {std::move(name), std::move(statement)};
}

// An index whose columns need more than their names (a collation).
DatabaseIndex indexOn(const char* name, const char* table, const char* columns) {
    // The name is given whole because the column list, with its COLLATE clause, would not make a
    // usable name.
    return {name, fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", name, table, columns)};
}

// A modality's worklist query by its station and today's date. The date is
// matched with LIKE '<date>%', which SQLite answers from an index only when
// the index compares as LIKE does (ASCII case ignored); the station's '='
// needs the column as stored.
DatabaseIndex stationDayIndex() {
    return indexOn("idx_scheduled_procedure_steps_stationaetitle_start_date", "scheduled_procedure_steps",
                   "stationaetitle, start_date COLLATE NOCASE");
}

// A modality's worklist query by its own modality and a day or a range of
// days; the day matched with LIKE as above, so the date compares as LIKE does.
DatabaseIndex modalityDayIndex() {
    return indexOn("idx_scheduled_procedure_steps_modality_start_date", "scheduled_procedure_steps",
                   "modality, start_date COLLATE NOCASE");
}

// A query by the first letters of the patient's name ("SMI*" becomes LIKE
// 'SMI%'): the index must compare as LIKE does, ignoring ASCII case, or SQLite
// cannot read the names that start so as one range of it.
DatabaseIndex patientNameIndex() {
    return indexOn("idx_patients_name_dicom", "patients", "name_dicom COLLATE NOCASE");
}

// Seven natural-key indexes, the three collation indexes, then one index per referencing column
// (22 in the schema above), 32 in all and no two with the same name.
std::vector<DatabaseIndex> buildIndexes() {
    std::vector<DatabaseIndex> indexes;
    for (const NaturalKey& key : naturalKeys) indexes.push_back(plainIndex(key.table, key.columns));
    indexes.push_back(stationDayIndex());
    indexes.push_back(modalityDayIndex());
    indexes.push_back(patientNameIndex());
    // Goes through the cached accessor, so building the indexes first also builds the schema.
    for (const Relation& definition : getDatabaseSchema()) {
        for (const Attribute& column : definition) {
            // Every referencing column gets an index so that finding the children of a row, on
            // joins and on cascading deletes, does not scan the whole table; names such as
            // idx_imaging_service_requests_patient_fk are the ones worklistShape uses.
            if (column.constraint.find("REFERENCES") != std::string::npos) {
                indexes.push_back(plainIndex(definition.name, column.name));
            }
        }
    }
    return indexes;
}

// How many rows of a table one key of its link to the table above finds, as
// the planner statistics give it ("<rows of the table> <rows per key>"): a
// patient has a few requests, a request and a procedure one or two of the
// level below.
struct LinkShape {
    const char* table;
    const char* index;
    const char* figures;
};

// Each index here must be the name plainIndex gives that table's foreign-key column. Example:
// "1000000 4" describes a table of a million rows where one patient_fk value finds about four
// rows.
constexpr LinkShape worklistShape[] = {
    {"imaging_service_requests", "idx_imaging_service_requests_patient_fk", "1000000 4"},
    {"requested_procedures", "idx_requested_procedures_imaging_service_request_fk", "1000000 2"},
    {"scheduled_procedure_steps", "idx_scheduled_procedure_steps_requested_procedure_fk", "1000000 2"},
};

std::vector<std::string> buildPlannerStatistics() {
    // Creates the statistics table when missing; analyses nothing.
    std::vector<std::string> statements = {"ANALYZE sqlite_master"};
    // A row is inserted only while sqlite_stat1 has none for that table, so statistics already
    // gathered by a real ANALYZE or seeded on an earlier start stay untouched and repeated runs
    // add no duplicates. Only the constants above are formatted into the SQL.
    for (const LinkShape& link : worklistShape) {
        statements.push_back(fmt::format(
            "INSERT INTO sqlite_stat1 (tbl, idx, stat) SELECT '{0}', '{1}', '{2}' WHERE NOT EXISTS (SELECT 1 FROM "
            "sqlite_stat1 WHERE tbl = '{0}')",
            link.table, link.index, link.figures));
    }
    return statements;
}

}  // namespace

// Built on the first call; C++ makes that initialization thread-safe, and the vector is never
// changed afterwards, so the reference stays valid until process exit.
const std::vector<DatabaseIndex>& getDatabaseIndexes() {
    static const std::vector<DatabaseIndex> indexes = buildIndexes();
    return indexes;
}

// The statements must run in this order: the inserts need the statistics table that the first
// statement creates.
const std::vector<std::string>& getPlannerStatistics() {
    static const std::vector<std::string> statements = buildPlannerStatistics();
    return statements;
}

const std::vector<std::string>& getPlannerStatisticsTables() {
    // The tables whose statistics are seeded, one per worklistShape entry and in the same order.
    static const std::vector<std::string> tables = [] {
        std::vector<std::string> names;
        for (const LinkShape& link : worklistShape) names.emplace_back(link.table);
        return names;
    }();
    return tables;
}

const std::vector<Relation>& getDatabaseSchema() {
    // Built once, thread-safely, on first use; read-only afterwards.
    static const std::vector<Relation> schema = buildSchema();
    return schema;
}

// Linear search of the schema for the first exact name match; the pointer refers into the cached
// vector, so it stays valid. An empty name skips the search; it and an unknown name both log at
// debug level and return null.
const Relation* findTableDefinition(const std::string& tableName) {
    if (!tableName.empty()) {
        for (const Relation& definition : getDatabaseSchema()) {
            if (definition.name == tableName) return &definition;
        }
    }
    stdext::getLog().debug(fmt::format("Table not found ({})", tableName));
    return nullptr;
}

}  // namespace Database
