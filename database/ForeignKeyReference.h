#pragma once

#include <string>

namespace Database {

// Whether a column is the natural key of a parent table, and if so which child
// column refers to that parent and with what. A child row cannot name its
// parent's p_id, which may not exist yet; it carries a sub-select on the
// parent's natural key instead, which the database resolves when the child's
// statement runs, after the parent's, in the same transaction.
//
// The four natural keys (matched on "<relation>.<column>" exactly):
//   patients.patient_id                        -> imaging_service_requests.patient_fk
//   imaging_service_requests.accession_number  -> requested_procedures.imaging_service_request_fk
//   visits.admission_id                        -> requested_procedures.visit_fk
//   requested_procedures.procedure_id          -> scheduled_procedure_steps.requested_procedure_fk
// e.g. (visits, admission_id, V1) gives requested_procedures, visit_fk and
// "(SELECT p_id FROM visits WHERE admission_id = 'V1')". The key is written as
// a quoted literal (quotes doubled), so the sub-select is SQL the program made
// itself: put value into the child's dataset as ValueKind::SubSelect, and the
// statement producers write it bare into the INTEGER foreign-key column.
//
// An empty key value is not found: an empty key identifies no parent (a
// sub-select on it would link the child to whichever parent happens to have an
// empty key). To learn only which child column a key feeds, e.g. to remove
// the reference together with the key, use childColumnOf.
//
// A plain record, filled by its constructor and then only read; pure, any
// thread.
struct ForeignKeyReference {
    // Fills the fields for the column relation.attribute holding value.
    ForeignKeyReference(const std::string& relation, const std::string& attribute, const std::string& value);

    // The child table and its foreign-key column fed by the natural key
    // relation.attribute, whatever its value; found is false when the column
    // is no natural key. value stays empty (found true or not).
    static ForeignKeyReference childColumnOf(const std::string& relation, const std::string& attribute);

    bool found = false;     // the three texts below are filled
    std::string relation;   // the child table, e.g. "requested_procedures"; empty when not found
    std::string attribute;  // the child's foreign-key column, e.g. "visit_fk"; empty when not found
    std::string value;      // the sub-select that finds the parent's p_id; empty when not found

private:
    ForeignKeyReference() = default;
};

}  // namespace Database
