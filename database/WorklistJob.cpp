/*
 * Places the values of one order into the rows of the worklist tables and fills what the order
 * left out: accession number, UID, both IDs, and step date and time. It then makes the generated
 * values unique against a check the caller supplies and reports missing mandatory columns. Inserts
 * and removals by tag use the attribute dictionary to find the relation and column, then
 * findDataset or getDataset; each natural key also sets or clears the child row's foreign-key
 * reference. setDefaults must run before the two make…Unique methods, which act only on the values
 * it generated and read timeBasedId_. Failures return false and leave text in lastError_.
 */
#include "database/WorklistJob.h"

#include "database/AttributeDictionary.h"
#include "database/DicomValueCheck.h"
#include "database/ForeignKeyReference.h"

#include "stdext/DateTime.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>
#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <list>
#include <set>
#include <utility>
#include <vector>

namespace Database {
namespace {

constexpr const char* noMatchingDataset = "No matching dataset found. The attribute might be unknown.";
constexpr const char* alreadyExists = "Attribute already exist";

constexpr const char* missingAttributesAdvice =
    " empty or missing! Insufficient mapping or mandatory information missing in order request. "
    "The Administration Guide contains details about the information required to create "
    "a new worklist item/job. To solve this issue, open the according mapping (e.g. ORM^O01) "
    "in mapping.xml, find the missing DICOM attributes and either adapt the mapping or set a "
    "default value.";

using Database::NoSequence;

// The tag as DCMTK prints it, "(gggg,eeee)", converted from OFString.
std::string tagText(const DcmTagKey& tag) { return tag.toString().c_str(); }

// What a missing source gives: no value, so the completeness check names it.
std::string drawFrom(const std::function<std::string()>& source) { return source ? source() : std::string(); }

// Appends the DICOM attributes of the dataset's missing columns, as
// "PatientID(0010,0020)"; a column without a DICOM attribute gives nothing.
void appendMissingAttributes(const Dataset& dataset, std::vector<std::string>& entries) {
    std::list<std::string> names;
    dataset.getMissingMandatoryAttributes(names);
    const std::string& relation = dataset.getRelation().name;
    for (const std::string& name : names) {
        DcmTagKey tag;
        DcmTagKey sequence;
        AttributeDictionary::instance().findTag(relation, name, tag, sequence, AttributeDictionary::Worklist);
        // A default DcmTagKey is (FFFF,FFFF), so a group still at 0xFFFF means findTag found no
        // worklist attribute for the column.
        if (tag.getGroup() == 0xFFFF) continue;
        entries.push_back(DcmTag(tag).getTagName() + tagText(tag));
    }
}

}  // namespace

WorklistJob::WorklistJob(std::string id, const JobSettings& settings)
    : id_(std::move(id)), checkValueRepresentation_(settings.checkValueRepresentation) {}

std::string WorklistJob::takeLastError() { return std::exchange(lastError_, {}); }

Dataset* WorklistJob::findDataset(const std::string& relation) {
    if (relation == "patients") return &patient_;
    if (relation == "imaging_service_requests") return &imagingServiceRequest_;
    if (relation == "requested_procedures") return &requestedProcedure_;
    if (relation == "visits") return &visit_;
    if (relation == "scheduled_procedure_steps") return &scheduledProcedureStep_;
    // Columns of a protocol code arrive one after another, so they always go to the code begun
    // last.
    if (relation == "protocol_codes") return protocolCodes_.empty() ? nullptr : &protocolCodes_.back();
    return nullptr;
}

Dataset* WorklistJob::getDataset(const std::string& relation, const std::string& attribute) {
    // The new code is appended before findDataset runs, so the pointer returned is that fresh row.
    // For every other relation this only delegates.
    if (relation == "protocol_codes" && (protocolCodes_.empty() || protocolCodes_.back().hasAttribute(attribute))) {
        protocolCodes_.emplace_back();
    }
    return findDataset(relation);
}

bool WorklistJob::insertAttribute(const DcmTagKey& sequence, const DcmTagKey& tag, std::string value) {
    if (checkValueRepresentation_) {
        const DcmTag dicomTag(tag);
        if (dicomTag.getEVR() == EVR_PN) {
            // find_last_not_of gives npos for an empty value or one made only of '^', and npos + 1
            // wraps to 0, so "^^^" becomes "".
            value.erase(value.find_last_not_of('^') + 1);
        } else if (dicomTag.getEVR() == EVR_TM) {
            std::string normalized = normalizeTimeValue(value);
            // When normalizeTimeValue finds no plain time, the original text is kept, so
            // checkDicomValue judges what the order sent.
            if (!normalized.empty()) value = std::move(normalized);
        }
        const OFCondition check = checkDicomValue(dicomTag, value);
        if (check.bad()) {
            lastError_ = fmt::format("Cannot insert attribute {}: {}", tagText(tag), check.text());
            return false;
        }
    }

    std::string relation;
    std::string attribute;
    AttributeDictionary::instance().findAttribute(tag, sequence, relation, attribute, AttributeDictionary::Worklist);
    // The relation and column found by findAttribute decide the row; a relation other than the six
    // tables gives null and the "No matching dataset" refusal.
    Dataset* dataset = getDataset(relation, attribute);
    const char* refusal = nullptr;
    if (dataset == nullptr) {
        refusal = noMatchingDataset;
    } else if (!dataset->insertAttribute(attribute, value)) {
        refusal = alreadyExists;
    }
    if (refusal != nullptr) {
        lastError_ = fmt::format("Cannot insert attribute {}->{}: {}", tagText(sequence), tagText(tag), refusal);
        return false;
    }

    // A natural key also tells the child row which parent it belongs to.
    const ForeignKeyReference reference(relation, attribute, value);
    if (!reference.found) return true;
    // The by-name form follows no foreign keys, so at most one reference follows each natural key.
    return insertAttribute(reference.relation, reference.attribute, reference.value, ValueKind::SubSelect);
}

// Stores without any value check or VR preparation and adds no foreign-key reference; callers use
// it for references and SQL they composed.
bool WorklistJob::insertAttribute(const std::string& relation, const std::string& attribute,
                                  const std::string& value, ValueKind kind) {
    Dataset* dataset = getDataset(relation, attribute);
    if (dataset == nullptr) {
        lastError_ = noMatchingDataset;
        return false;
    }
    if (!dataset->insertAttribute(attribute, value, kind)) {
        lastError_ = alreadyExists;
        return false;
    }
    return true;
}

void WorklistJob::removeAttribute(const DcmTagKey& sequence, const DcmTagKey& tag) {
    std::string relation;
    std::string attribute;
    AttributeDictionary::instance().findAttribute(tag, sequence, relation, attribute, AttributeDictionary::Worklist);
    // Unlike an insert, a removal never begins a new protocol code.
    Dataset* dataset = findDataset(relation);
    if (dataset == nullptr) return;
    dataset->removeAttribute(attribute);

    // The key and the child's reference to it go together.
    const ForeignKeyReference reference = ForeignKeyReference::childColumnOf(relation, attribute);
    if (!reference.found) return;
    // A child row that does not exist yet, such as no protocol code begun, is skipped.
    if (Dataset* child = findDataset(reference.relation)) child->removeAttribute(reference.attribute);
}

void WorklistJob::setDefaults(const JobSettings& sources) {
    // One reading for the date, the time and both IDs: read apart, a job made
    // at midnight could get the start date of one day and the time of the next.
    const platform::LocalTime now = platform::localNow();
    // Returns true only when it inserted a value, so the …Generated_ flags mark exactly the values
    // this job made. A column that already has a value returns before makeDefault is called, so
    // nothing is drawn for it.
    const auto fill = [this](const Dataset& dataset, const char* column, const DcmTagKey& sequence,
                             const DcmTagKey& tag, const std::function<std::string()>& makeDefault) {
        if (dataset.hasValue(column)) return false;
        std::string value = makeDefault();
        // Drops an empty value together with its foreign-key reference.
        removeAttribute(sequence, tag);
        if (value.empty()) return false;
        return insertAttribute(sequence, tag, std::move(value));
    };

    // The || keeps a flag set by an earlier setDefaults call: on a second call the value is
    // present, fill gives false, and the flag must not be lost.
    accessionNumberGenerated_ = fill(imagingServiceRequest_, "accession_number", NoSequence, DCM_AccessionNumber,
                                     [&sources] { return drawFrom(sources.createAccessionNumber); }) ||
                                accessionNumberGenerated_;
    fill(requestedProcedure_, "study_instance_uid", NoSequence, DCM_StudyInstanceUID,
         [&sources] { return drawFrom(sources.createUID); });

    const bool needsProcedureId = !requestedProcedure_.hasValue("procedure_id");
    const bool needsProcedureStepId = !scheduledProcedureStep_.hasValue("procedure_step_id");
    // The generator is asked only when at least one ID is missing, so an order carrying both uses
    // up no value. The lambdas below dereference timeBasedId_ only when their column is missing,
    // and then it has been drawn here.
    if (needsProcedureId || needsProcedureStepId) {
        timeBasedId_ = TimeBasedIdGenerator::processWide().issue(TimeBasedId::at(now));
    }
    procedureIdGenerated_ = fill(requestedProcedure_, "procedure_id", NoSequence, DCM_RequestedProcedureID,
                                 [this] { return timeBasedId_->procedureId(); }) ||
                            procedureIdGenerated_;

    // Both macro texts are expanded against the same reading as the IDs. At 08:30:15, "@hh@nn@ss"
    // gives "083015", which insertAttribute turns into "083015.000000" while value checks are on.
    const auto expanded = [&now](std::string text) {
        expandDateTimeMacros(text, now);
        return text;
    };
    fill(scheduledProcedureStep_, "start_date", DCM_ScheduledProcedureStepSequence,
         DCM_ScheduledProcedureStepStartDate, [&] { return expanded("@yyyy@mm@dd"); });
    fill(scheduledProcedureStep_, "start_time", DCM_ScheduledProcedureStepSequence,
         DCM_ScheduledProcedureStepStartTime, [&] { return expanded("@hh@nn@ss"); });
    procedureStepIdGenerated_ = fill(scheduledProcedureStep_, "procedure_step_id", DCM_ScheduledProcedureStepSequence,
                                     DCM_ScheduledProcedureStepID,
                                     [this] { return timeBasedId_->procedureStepId(); }) ||
                                procedureStepIdGenerated_;
}

std::string WorklistJob::generatedAccessionNumber() const {
    // Reads the stored column rather than a kept copy, so after makeGeneratedAccessionNumberUnique
    // replaced the number, this gives the new one.
    const Attribute* attribute = imagingServiceRequest_.getRelation().findAttribute("accession_number");
    return accessionNumberGenerated_ && attribute != nullptr ? attribute->value : std::string();
}

std::string WorklistJob::generatedProcedureId() const {
    // The flag is set only by a fill that read timeBasedId_, so the dereference finds a value.
    return procedureIdGenerated_ ? timeBasedId_->procedureId() : std::string();
}

std::string WorklistJob::generatedProcedureStepId() const {
    return procedureStepIdGenerated_ ? timeBasedId_->procedureStepId() : std::string();
}

void WorklistJob::setGeneratedIds(const TimeBasedId& id) {
    timeBasedId_ = id;
    // Only IDs this job generated are rewritten; an ID the order brought stays. Each is removed
    // first because insertAttribute refuses a column that is already present.
    if (procedureIdGenerated_) {
        removeAttribute(NoSequence, DCM_RequestedProcedureID);
        insertAttribute(NoSequence, DCM_RequestedProcedureID, id.procedureId());
    }
    if (procedureStepIdGenerated_) {
        removeAttribute(DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID);
        insertAttribute(DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID, id.procedureStepId());
    }
}

bool WorklistJob::makeGeneratedIdsUnique(const GeneratedIdCheck& check) {
    if (!procedureIdGenerated_ && !procedureStepIdGenerated_) return true;
    for (;;) {
        const std::string procedureId = generatedProcedureId();
        const std::string procedureStepId = generatedProcedureStepId();
        // An ID the order brought is passed as empty text.
        switch (check(procedureId, procedureStepId)) {
            case IdCheck::Free: return true;
            case IdCheck::Failed:
                lastError_ = fmt::format("Cannot check whether the generated IDs ({}, {}) are stored already",
                                         procedureId, procedureStepId);
                return false;
            case IdCheck::InUse: break;
        }
        // Every value the generator hands out lies after the ones before, so
        // the time number only moves forward and the loop ends once it has
        // passed the stored IDs.
        TimeBasedId next = *timeBasedId_;
        // Adding 2 skips the checked value's step number (time number + 1) as well. Example:
        // 83015123 and 83015124 are in use, so the candidate is 83015125, giving IDs ending
        // 83015125 and 83015126. issue moves it further if the generator has handed out later
        // values.
        next.timeNumber += 2;
        setGeneratedIds(TimeBasedIdGenerator::processWide().issue(next));
    }
}

bool WorklistJob::makeGeneratedAccessionNumberUnique(const AccessionNumberCheck& check,
                                                     const std::function<std::string()>& draw) {
    if (!accessionNumberGenerated_) return true;
    // Seeded with the first number, so a draw that gives it back also ends the loop.
    std::set<std::string> drawn{generatedAccessionNumber()};
    for (;;) {
        const std::string accessionNumber = generatedAccessionNumber();
        switch (check(accessionNumber)) {
            case IdCheck::Free:
                return true;
            case IdCheck::Failed:
                lastError_ = fmt::format("Cannot check whether the generated accession number {} is stored already",
                                         accessionNumber);
                return false;
            case IdCheck::InUse:
                break;
        }
        std::string next = drawFrom(draw);
        // insert(...).second is false for a number already drawn in this call.
        if (next.empty() || !drawn.insert(next).second) {
            lastError_ = fmt::format(
                "Cannot draw an accession number that no stored order holds: {} is stored and the next one drawn "
                "is {}",
                accessionNumber, next.empty() ? std::string("empty") : next);
            return false;
        }
        removeAttribute(NoSequence, DCM_AccessionNumber);
        if (!insertAttribute(NoSequence, DCM_AccessionNumber, std::move(next))) {
            // The column was removed just above, so clearing the flag makes
            // generatedAccessionNumber give empty; the refused insert's text stays in lastError_.
            accessionNumberGenerated_ = false;
            return false;
        }
    }
}

bool WorklistJob::isComplete() {
    bool protocolCodesSatisfied = true;
    // Only the first incomplete code decides: with a step description every protocol code is
    // excused; without one the job is incomplete.
    for (const SProtocolCodeDataset& code : protocolCodes_) {
        if (!code.isComplete()) {
            // A described step needs no codes: an incomplete one is then excused.
            protocolCodesSatisfied = scheduledProcedureStep_.hasValue("description");
            break;
        }
    }
    if (patient_.isComplete() && imagingServiceRequest_.isComplete() && requestedProcedure_.isComplete() &&
        visit_.isComplete() && scheduledProcedureStep_.isComplete() && protocolCodesSatisfied) {
        return true;
    }

    std::vector<std::string> entries;
    for (const Dataset* dataset : std::initializer_list<const Dataset*>{
             &patient_, &imagingServiceRequest_, &requestedProcedure_, &visit_, &scheduledProcedureStep_}) {
        appendMissingAttributes(*dataset, entries);
    }
    // Incomplete codes are listed even when the description excused them, which happens only when
    // another row is what made the job incomplete.
    for (const SProtocolCodeDataset& code : protocolCodes_) {
        if (!code.isComplete()) appendMissingAttributes(code, entries);
    }
    // += keeps any text an earlier failed insert left before the list. With no entry, lastError_
    // is left unchanged although the result is false.
    if (!entries.empty()) lastError_ += fmt::format("{}{}", fmt::join(entries, ", "), missingAttributesAdvice);
    return false;
}

std::string normalizeTimeValue(const std::string& value) {
    if (value.empty()) return {};
    std::size_t point = std::string::npos;
    // Validates every character first: digits and at most one point; anything else gives empty.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '.') {
            if (point != std::string::npos) return {};
            point = i;
        } else if (c < '0' || c > '9') {
            return {};
        }
    }

    std::string time = value;
    if (point != std::string::npos) {
        // The point must follow exactly six digits, as in HHMMSS.F, so "." alone or "0830.5" gives
        // empty.
        if (point != 6) return {};
        // Pads the fraction to six digits: "083015.5" has 8 characters and gets 5 zeros, giving
        // "083015.500000".
        if (time.size() < 13) time.append(13 - time.size(), '0');
        return time;
    }
    if (time.size() > 6) return {};
    // Pads the digits to six, so "08" gives "080000", then adds ".000000".
    time.append(6 - time.size(), '0');
    return time + ".000000";
}

}  // namespace Database
