/*
 * Keeps one table row as a Relation and builds each table's mandatory-column rules from four
 * helpers. A column is set when hasValue finds it with a non-empty value. Each subclass states its
 * rule three times: isComplete tests it, removeEmptyMandatoryAttributes strips what breaks it
 * through removeAttribute, and getMissingMandatoryAttributes appends the names that would satisfy
 * it. When changing a rule, change all three together so they agree.
 */
#include "database/Dataset.h"

#include <utility>

namespace Database {

Dataset::Dataset(std::string relationName) : relation_(std::move(relationName)) {}

// Checking for the name first keeps every column name unique in the row. Only name and value go to
// the constructor; the two other fields stay empty, and kind is assigned afterwards.
bool Dataset::insertAttribute(const std::string& name, const std::string& value, ValueKind kind) {
    if (hasAttribute(name)) return false;
    Attribute attribute(name, {}, {}, value);
    attribute.kind = kind;
    relation_.addAttribute(attribute);
    return true;
}

void Dataset::removeAttribute(const std::string& name) { relation_.removeAttribute(name); }

bool Dataset::hasAttribute(const std::string& name) const { return relation_.findAttribute(name) != nullptr; }

// A column that is present but empty counts as unset. Every rule below relies on this meaning of
// "set".
bool Dataset::hasValue(const std::string& name) const {
    const Attribute* attribute = relation_.findAttribute(name);
    return attribute != nullptr && !attribute->value.empty();
}

// Safe to call whether or not the column is present, since removing an absent name does nothing.
void Dataset::removeIfUnset(const char* name) {
    if (!hasValue(name)) removeAttribute(name);
}

// With code_value "CT1" and no designator, both are removed and so are the companions, even when
// those hold values. With both set, nothing is touched. With neither set, any empty columns of the
// pair are removed, and the companions go too.
void Dataset::removeUnlessBothSet(const char* first, const char* second,
                                  std::initializer_list<const char*> companions) {
    if (hasValue(first) && hasValue(second)) return;
    removeAttribute(first);
    removeAttribute(second);
    for (const char* name : companions) removeAttribute(name);
}

void Dataset::listIfUnset(std::list<std::string>& names, const char* name) const {
    if (!hasValue(name)) names.emplace_back(name);
}

// Appends nothing when both or neither are set. With only first set, it appends the name of
// second.
void Dataset::listMissingHalf(std::list<std::string>& names, const char* first, const char* second) const {
    const bool firstSet = hasValue(first);
    const bool secondSet = hasValue(second);
    if (firstSet && !secondSet) names.emplace_back(second);
    if (!firstSet && secondSet) names.emplace_back(first);
}

// patients

PatientDataset::PatientDataset() : Dataset("patients") {}

bool PatientDataset::isComplete() const { return hasValue("name_dicom") && hasValue("patient_id"); }

void PatientDataset::removeEmptyMandatoryAttributes() {
    removeIfUnset("name_dicom");
    removeIfUnset("patient_id");
}

void PatientDataset::getMissingMandatoryAttributes(std::list<std::string>& names) const {
    listIfUnset(names, "name_dicom");
    listIfUnset(names, "patient_id");
}

// imaging_service_requests

ImagingServReqDataset::ImagingServReqDataset() : Dataset("imaging_service_requests") {}

bool ImagingServReqDataset::isComplete() const { return hasValue("accession_number"); }

void ImagingServReqDataset::removeEmptyMandatoryAttributes() { removeIfUnset("accession_number"); }

void ImagingServReqDataset::getMissingMandatoryAttributes(std::list<std::string>& names) const {
    listIfUnset(names, "accession_number");
}

// requested_procedures

RequestedProcedureDataset::RequestedProcedureDataset() : Dataset("requested_procedures") {}

// For example, an empty description with rpc_code_value "X" and rpc_coding_scheme_designator "99"
// still counts as described. The rs pair is compared with ==, so leaving both unset also passes.
bool RequestedProcedureDataset::isComplete() const {
    const bool described =
        hasValue("description") || (hasValue("rpc_code_value") && hasValue("rpc_coding_scheme_designator"));
    return hasValue("procedure_id") && hasValue("study_instance_uid") && described &&
           hasValue("rs_sop_class_uid") == hasValue("rs_sop_instance_uid");
}

// Runs in this order: rs pair, description, code pair, procedure_id, study_instance_uid. A
// half-given code is dropped even when description is set, and a whole code is kept when
// description is empty.
void RequestedProcedureDataset::removeEmptyMandatoryAttributes() {
    removeUnlessBothSet("rs_sop_class_uid", "rs_sop_instance_uid");
    removeIfUnset("description");
    removeUnlessBothSet("rpc_code_value", "rpc_coding_scheme_designator",
                        {"rpc_code_meaning", "rpc_coding_scheme_version"});
    removeIfUnset("procedure_id");
    removeIfUnset("study_instance_uid");
}

// The early return when neither code column is set keeps rpc_code_meaning and
// rpc_coding_scheme_version in place. removeUnlessBothSet alone would remove them.
void RequestedProcedureDataset::removeHalfGivenCode() {
    if (hasValue("rpc_code_value") == hasValue("rpc_coding_scheme_designator")) return;
    removeUnlessBothSet("rpc_code_value", "rpc_coding_scheme_designator",
                        {"rpc_code_meaning", "rpc_coding_scheme_version"});
}

void RequestedProcedureDataset::getMissingMandatoryAttributes(std::list<std::string>& names) const {
    listIfUnset(names, "procedure_id");
    listIfUnset(names, "study_instance_uid");
    if (!hasValue("description")) {
        // A code given in part names its missing half; no code at all asks for
        // the description, which is the simpler way to describe the procedure.
        listMissingHalf(names, "rpc_code_value", "rpc_coding_scheme_designator");
        if (!hasValue("rpc_code_value") && !hasValue("rpc_coding_scheme_designator")) names.emplace_back("description");
    }
    // The rs pair is checked apart from description, so a half-given pair is always reported.
    listMissingHalf(names, "rs_sop_class_uid", "rs_sop_instance_uid");
}

// visits

VisitDataset::VisitDataset() : Dataset("visits") {}

// A visit that gives no rp reference at all is complete.
bool VisitDataset::isComplete() const { return hasValue("rp_sop_class_uid") == hasValue("rp_sop_instance_uid"); }

void VisitDataset::removeEmptyMandatoryAttributes() { removeUnlessBothSet("rp_sop_class_uid", "rp_sop_instance_uid"); }

void VisitDataset::getMissingMandatoryAttributes(std::list<std::string>& names) const {
    listMissingHalf(names, "rp_sop_class_uid", "rp_sop_instance_uid");
}

// scheduled_procedure_steps

namespace {
// This one order drives the check, the removal and the listing, so missing names are appended in
// this sequence.
constexpr const char* scheduledStepMandatory[] = {"stationaetitle", "start_date",  "start_time",
                                                  "modality",       "description", "procedure_step_id"};
}  // namespace

ScheduledProcedureDataset::ScheduledProcedureDataset() : Dataset("scheduled_procedure_steps") {}

bool ScheduledProcedureDataset::isComplete() const {
    for (const char* name : scheduledStepMandatory) {
        if (!hasValue(name)) return false;
    }
    return true;
}

void ScheduledProcedureDataset::removeEmptyMandatoryAttributes() {
    for (const char* name : scheduledStepMandatory) removeIfUnset(name);
}

void ScheduledProcedureDataset::getMissingMandatoryAttributes(std::list<std::string>& names) const {
    for (const char* name : scheduledStepMandatory) listIfUnset(names, name);
}

// protocol_codes

SProtocolCodeDataset::SProtocolCodeDataset() : Dataset("protocol_codes") {}

bool SProtocolCodeDataset::isComplete() const { return hasValue("code_value") && hasValue("coding_scheme_designator"); }

void SProtocolCodeDataset::removeEmptyMandatoryAttributes() {
    // A half-given code loses coding_scheme_version and code_meaning too, so a partial code never
    // reaches the row.
    removeUnlessBothSet("code_value", "coding_scheme_designator", {"coding_scheme_version", "code_meaning"});
}

void SProtocolCodeDataset::getMissingMandatoryAttributes(std::list<std::string>& names) const {
    // A code given by neither column is simply no code: nothing is missing.
    listMissingHalf(names, "code_value", "coding_scheme_designator");
}

}  // namespace Database
