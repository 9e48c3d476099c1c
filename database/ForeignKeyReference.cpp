/*
 * Turns a parent's natural key into a reference from a child row. A parent "relation.column" is
 * looked up in a fixed table of four entries, which gives the child's foreign-key column and a
 * sub-select that finds the parent's p_id by that key. Only these four keys are known; any other
 * pair leaves the reference unfound.
 */
#include "database/ForeignKeyReference.h"

#include "stdext/SqlQuote.h"

#include <string_view>

namespace Database {
namespace {

struct NaturalKey {
    std::string_view key;  // "<relation>.<column>" of the parent
    const char* childRelation;
    const char* childAttribute;
    const char* subSelect;  // followed by the key as a quoted literal and ")"
};

// For example, patients.patient_id "P1" gives imaging_service_requests.patient_fk with the value
// "(SELECT p_id FROM patients WHERE patient_id = " followed by sqlQuote("P1") and ")".
constexpr NaturalKey naturalKeys[] = {
    {"patients.patient_id", "imaging_service_requests", "patient_fk", "(SELECT p_id FROM patients WHERE patient_id = "},
    {"imaging_service_requests.accession_number", "requested_procedures", "imaging_service_request_fk",
     "(SELECT p_id FROM imaging_service_requests WHERE accession_number = "},
    {"visits.admission_id", "requested_procedures", "visit_fk", "(SELECT p_id FROM visits WHERE admission_id = "},
    {"requested_procedures.procedure_id", "scheduled_procedure_steps", "requested_procedure_fk",
     "(SELECT p_id FROM requested_procedures WHERE procedure_id = "},
};

// The joined string is compared exactly against each entry.
const NaturalKey* findNaturalKey(const std::string& relation, const std::string& attribute) {
    const std::string key = relation + "." + attribute;
    for (const NaturalKey& naturalKey : naturalKeys) {
        if (naturalKey.key == key) return &naturalKey;
    }
    return nullptr;
}

}  // namespace

ForeignKeyReference::ForeignKeyReference(const std::string& relation, const std::string& attribute,
                                         const std::string& value) {
    // For an empty value or an unknown key, the constructor returns before setting found,
    // relation, attribute or value.
    if (value.empty()) return;
    const NaturalKey* naturalKey = findNaturalKey(relation, attribute);
    if (naturalKey == nullptr) return;
    found = true;
    this->relation = naturalKey->childRelation;
    this->attribute = naturalKey->childAttribute;
    this->value = naturalKey->subSelect + sqlQuote(value) + ")";
}

// Runs the same lookup as the constructor but needs no value and builds no sub-select, so value
// stays as default-constructed.
ForeignKeyReference ForeignKeyReference::childColumnOf(const std::string& relation, const std::string& attribute) {
    ForeignKeyReference reference;
    if (const NaturalKey* naturalKey = findNaturalKey(relation, attribute)) {
        reference.found = true;
        reference.relation = naturalKey->childRelation;
        reference.attribute = naturalKey->childAttribute;
    }
    return reference;
}

}  // namespace Database
