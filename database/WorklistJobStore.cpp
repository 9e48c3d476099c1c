/*
 * Writes worklist jobs into worklist.db and merges patients, each operation inside one datasource
 * transaction. insertJob fills a job's defaults, makes its generated values unique, checks
 * completeness and who holds its accession number, then composes statements and runs them. Each
 * row becomes an update when its natural key finds a stored row, and an insert otherwise.
 * updateJob only updates stored rows, and deleteJob removes one step found by its ID, then the
 * orphans. Every look-up of a stored p_id goes through findKey, which takes the table and key
 * column from naturalKeys, indexed by Table.
 */
#include "database/WorklistJobStore.h"

#include "database/CloseOnExit.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace Database {
namespace {

// The column whose value finds the stored row of a table; produceRowUpdate and findKey index
// naturalKeys by Table to pick it.
struct NaturalKey {
    const char* table;
    const char* column;
    bool logsMissingKey;  // "No way to get primary key" when the job has none
};

// In the order of WorklistJobStore::Table.
constexpr std::array<NaturalKey, 5> naturalKeys = {{
    {"patients", "patient_id", true},
    {"imaging_service_requests", "accession_number", true},
    {"visits", "admission_id", true},
    {"requested_procedures", "procedure_id", false},
    {"scheduled_procedure_steps", "procedure_step_id", false},
}};

// The visit row the statement just before inserted, on this connection. A
// visit without admission ID has no key a sub-select could find it by.
constexpr const char* newVisitReference = "last_insert_rowid()";

// A copy of the row that sets no mandatory column to an empty value.
template <typename Row>
Row withoutEmptyMandatory(Row row) {
    // The row is taken by value, so the caller's row keeps its empty mandatory columns.
    row.removeEmptyMandatoryAttributes();
    return row;
}

// Finds the step by its ID, not by p_id, so a link statement composed before the step's insert has
// run still finds the new row when it runs after it.
std::string stepReference(const std::string& procedureStepId) {
    return "(SELECT p_id FROM scheduled_procedure_steps WHERE procedure_step_id = " + sqlQuote(procedureStepId) + ")";
}

// A missing column and an empty value both give empty text, which callers read as "no key".
std::string valueIn(const Relation& row, const std::string& column) {
    const Attribute* attribute = row.findAttribute(column);
    return attribute != nullptr ? attribute->value : std::string();
}

// The condition whose text reasonOf replaces with the datasource's own error text.
OFCondition queryFailed() { return stdext::makeCondition(DatasourceError::QueryFailed); }
OFCondition statementRefused() { return stdext::makeCondition(JobStoreError::StatementRefused); }

}  // namespace

// settings_ feeds setDefaults and the accession-number draws in insertJob.
WorklistJobStore::WorklistJobStore(wlDatasource* datasource, JobSettings settings)
    : datasource_(datasource), settings_(std::move(settings)) {}

// --- operations -------------------------------------------------------------

bool WorklistJobStore::insertJob(WorklistJob job, WorklistJob* written) {
    auto& log = stdext::getLog();
    const std::string id = job.getId();
    log.info(fmt::format("<{}> Inserting worklist job...", id));
    // Records whether the datasource was open before, so CloseOnExit closes it on return only when
    // this call opened it; updateJob, deleteJob and mergePatients do the same.
    const bool keptOpen = datasource_->isOpen();
    if (!openForJob(id, "insert")) return false;
    CloseOnExit closer(*datasource_, !keptOpen);

    // Defaults first, so that an order without accession number, UID, IDs or
    // start date and time still passes; they need no database.
    job.setDefaults(settings_);
    // After the transaction, this tells whether the uniqueness loop replaced the drawn number; it
    // is empty when the order brought its own.
    const std::string drawnAccessionNumber = job.generatedAccessionNumber();
    bool incomplete = false;
    // The uniqueness checks, the owner check and the writes all run in this one transaction; a bad
    // condition returned by the lambda becomes result.
    const OFCondition result = datasource_->runTransaction([&] {
        const auto checkIds = [this](const std::string& procedureId, const std::string& procedureStepId) {
            return checkGeneratedIds(procedureId, procedureStepId);
        };
        if (!job.makeGeneratedIdsUnique(checkIds)) {
            // The failed look-up has logged its cause.
            job.takeLastError();
            return queryFailed();
        }
        // Set by the check, so that only a failed look-up becomes QueryFailed; a draw that gives
        // nothing new passes the job's own text as the condition.
        bool lookUpFailed = false;
        const auto checkAccession = [this, &lookUpFailed](const std::string& number) {
            const WorklistJob::IdCheck check = checkAccessionNumber(number);
            lookUpFailed = check == WorklistJob::IdCheck::Failed;
            return check;
        };
        if (!job.makeGeneratedAccessionNumberUnique(checkAccession, settings_.createAccessionNumber)) {
            const std::string reason = job.takeLastError();
            return lookUpFailed ? queryFailed() : stdext::makeCondition(reason);
        }
        if (!job.isComplete()) {
            // Makes the log show the job's list of missing attributes instead of the condition's
            // text.
            incomplete = true;
            return OFCondition(EC_IllegalParameter);
        }
        std::string owner;
        // owner is the patient ID of a stored request with this accession number that belongs to a
        // different patient; it stays empty otherwise.
        const OFCondition ownerLookUp = findOtherOwner(job, owner);
        if (ownerLookUp.bad()) return ownerLookUp;
        if (!owner.empty()) {
            // Written, the order would carry the other patient's request, with
            // its procedures and steps, over to this patient.
            return stdext::makeCondition(fmt::format("the accession number {} belongs to patient {}, not to patient {}",
                                                     getAttributeValue(job.imagingServiceRequest(), "accession_number"),
                                                     owner, getAttributeValue(job.patient(), "patient_id")));
        }
        Statements statements;
        const OFCondition composed = produceInsertStatements(job, statements);
        if (composed.bad()) return composed;
        // The statements run in the order they were composed: parents first, so each sub-select
        // finds its parent.
        return datasource_->runStatements(statements);
    });
    if (result.bad()) {
        log.error(fmt::format("<{}> Cannot insert worklist job: {}", id,
                              incomplete ? job.takeLastError() : reasonOf(result)));
        return false;
    }
    // Differs only when makeGeneratedAccessionNumberUnique drew a replacement because the first
    // number was stored already.
    if (job.generatedAccessionNumber() != drawnAccessionNumber) {
        log.warning(fmt::format("<{}> The generated accession number {} is stored already; the job gets {}", id,
                                drawnAccessionNumber, job.generatedAccessionNumber()));
    }
    log.info(fmt::format("<{}> Worklist job inserted", id));
    // The caller receives the job with its defaults and final IDs, and only on success.
    if (written != nullptr) *written = std::move(job);
    return true;
}

bool WorklistJobStore::updateJob(WorklistJob job) {
    auto& log = stdext::getLog();
    const std::string id = job.getId();
    log.info(fmt::format("<{}> Updating worklist job...", id));
    const bool keptOpen = datasource_->isOpen();
    if (!openForJob(id, "update")) return false;
    CloseOnExit closer(*datasource_, !keptOpen);

    // Read before the update runs, because afterwards the request would already belong to the
    // job's patient.
    std::string previousOwner;
    const OFCondition result = datasource_->runTransaction([&] {
        // A change may give a request to another patient; said once it is done.
        const OFCondition ownerLookUp = findOtherOwner(job, previousOwner);
        if (ownerLookUp.bad()) return ownerLookUp;
        Statements statements;
        const OFCondition composed = produceUpdateStatements(job, statements);
        if (composed.bad()) return composed;
        // No stored row matched: nothing is written, the patient check is skipped, and the update
        // is logged as done.
        if (statements.empty()) {
            log.warning(fmt::format("<{}> Not enough data to update worklist job", id));
            return OFCondition(EC_Normal);
        }
        // The rows of a stored order cannot be given to a patient that is not
        // stored: say so rather than let the database refuse the link.
        const std::string patientId = getAttributeValue(job.patient(), "patient_id");
        if (!patientId.empty()) {
            std::string patientKey;
            const OFCondition patientLookUp = findPatientKey(patientId, patientKey);
            if (patientLookUp.bad()) return patientLookUp;
            // An empty key means no stored patient has this ID.
            if (patientKey.empty())
                return stdext::makeCondition(fmt::format("the patient {} is not stored", patientId));
        }
        return datasource_->runStatements(statements);
    });
    if (result.bad()) {
        log.error(fmt::format("<{}> Cannot update worklist job: {}", id, reasonOf(result)));
        return false;
    }
    if (!previousOwner.empty()) {
        log.warning(fmt::format("<{}> The request with accession number {} moves from patient {} to patient {}", id,
                                getAttributeValue(job.imagingServiceRequest(), "accession_number"), previousOwner,
                                getAttributeValue(job.patient(), "patient_id")));
    }
    log.info(fmt::format("<{}> Worklist job updated", id));
    return true;
}

bool WorklistJobStore::deleteJob(WorklistJob job) {
    auto& log = stdext::getLog();
    const std::string id = job.getId();
    log.info(fmt::format("<{}> Deleting worklist job...", id));
    const std::string procedureStepId = getAttributeValue(job.scheduledProcedureStep(), "procedure_step_id");
    if (procedureStepId.empty()) {
        // A cancel that names no step has cancelled nothing.
        log.warning(fmt::format("<{}> Cannot delete worklist job: No Scheduled Procedure Step ID available", id));
        return false;
    }
    const bool keptOpen = datasource_->isOpen();
    if (!openForJob(id, "delete")) return false;
    CloseOnExit closer(*datasource_, !keptOpen);

    bool found = false;
    const OFCondition result = datasource_->runTransaction([&] {
        std::string stepKey;
        const OFCondition lookUp = findScheduledProcedureStepKey(procedureStepId, stepKey);
        // A failed look-up ends with its condition; an empty key ends with a good condition and
        // found still false.
        if (lookUp.bad() || stepKey.empty()) return lookUp;
        found = true;
        // The step's protocol-code and performed-step links go with it through
        // the schema's cascades.
        std::vector<ResultRow> rows;
        const OFCondition deleted = datasource_->query(
            datasource_->produceDeleteStatement("scheduled_procedure_steps", "p_id = " + sqlQuote(stepKey)), rows);
        if (deleted.bad()) return deleted;
        // deleteOrphans runs after the step is gone and reports only success or failure, which is
        // mapped to QueryFailed.
        return datasource_->deleteOrphans() ? OFCondition(EC_Normal) : queryFailed();
    });
    if (result.bad()) {
        // The log shows the datasource's last error text when it has one, whichever step failed.
        log.error(fmt::format("<{}> Cannot delete worklist job: {}", id, reasonOf(queryFailed())));
        return false;
    }
    if (!found) {
        // A repeated cancel: what it asks for is done already.
        log.warning(fmt::format(
            "<{}> Cannot delete worklist job: no dataset found where scheduled procedure step id is {}", id,
            procedureStepId));
        return true;
    }
    log.info(fmt::format("<{}> Worklist job deleted", id));
    return true;
}

bool WorklistJobStore::mergePatients(const std::string& oldPatientId, const std::string& newPatientId) {
    auto& log = stdext::getLog();
    log.info("Merging patients...");
    if (oldPatientId.empty() || newPatientId.empty()) {
        log.warning("Patient merge failed: patient identifier missing");
        return false;
    }
    if (oldPatientId == newPatientId) {
        // Moving a patient's requests onto itself and deleting the "old" row
        // would delete the patient with all its orders.
        log.warning("Patient merge failed: old and new patient id are identical");
        return false;
    }
    const bool keptOpen = datasource_->isOpen();
    // Opened directly, because there is no job ID for the log prefix.
    if (datasource_->open(false).bad()) {
        log.error(fmt::format("Patient merge failed: {}", DatasourceError::AccessFailed));
        return false;
    }
    CloseOnExit closer(*datasource_, !keptOpen);

    MergeOutcome outcome = MergeOutcome::Failed;
    const OFCondition result =
        datasource_->runTransaction([&] { return merge(oldPatientId, newPatientId, outcome); });
    // Success needs both a good transaction and Merged: merge also returns a good condition when
    // the old patient is missing (outcome Failed) or both IDs find one row (Refused).
    if (result.good() && outcome == MergeOutcome::Merged) {
        log.info("Patients merged");
        return true;
    }
    // A refusal has already logged its own warning; the troubleshooting hint is for the other
    // failures.
    if (outcome != MergeOutcome::Refused) {
        log.warning("Patient merge failed: Check executed queries for troubleshooting");
    }
    return false;
}

OFCondition WorklistJobStore::merge(const std::string& oldPatientId, const std::string& newPatientId,
                                    MergeOutcome& outcome) {
    auto& log = stdext::getLog();
    outcome = MergeOutcome::Failed;
    std::string oldKey;
    OFCondition condition = findPatientKey(oldPatientId, oldKey);
    if (condition.bad()) return condition;
    // No stored old patient: there is nothing to merge, so the condition is good and the outcome
    // stays Failed.
    if (oldKey.empty()) {
        log.warning(fmt::format(
            "Patient merge failed: the patient dataset identified by the old patient id '{}' does not exist",
            oldPatientId));
        return EC_Normal;
    }
    std::string newKey;
    condition = findPatientKey(newPatientId, newKey);
    if (condition.bad()) return condition;
    // Both IDs find the same stored row, which is refused like identical IDs.
    if (newKey == oldKey) {
        log.warning("Patient merge failed: old and new patient id are identical");
        outcome = MergeOutcome::Refused;
        return EC_Normal;
    }

    std::vector<ResultRow> rows;
    if (!newKey.empty()) {
        // The requests carry their procedures and steps with them.
        condition = datasource_->query("UPDATE imaging_service_requests SET patient_fk = " + sqlQuote(newKey) +
                                           " WHERE patient_fk = " + sqlQuote(oldKey),
                                       rows);
        if (condition.bad()) return condition;
        condition =
            datasource_->query(datasource_->produceDeleteStatement("patients", "p_id = " + sqlQuote(oldKey)), rows);
    } else {
        // The new ID is not stored: the old row is renamed to it and keeps its p_id, so its
        // requests stay linked to it.
        condition = datasource_->query("UPDATE patients SET patient_id = " + sqlQuote(newPatientId) +
                                           " WHERE patient_id = " + sqlQuote(oldPatientId),
                                       rows);
    }
    // For the move branch only the delete's condition is checked here; the update's was checked
    // above.
    if (condition.good()) outcome = MergeOutcome::Merged;
    return condition;
}

std::string WorklistJobStore::reasonOf(const OFCondition& result) const {
    const std::string text = result.text();
    // QueryFailed carries no detail of its own; the datasource's last error text, when set, says
    // what the database refused.
    if (text == DatasourceError::QueryFailed && !datasource_->lastErrorText().empty()) {
        return datasource_->lastErrorText();
    }
    return text;
}

bool WorklistJobStore::openForJob(const std::string& jobId, const char* operation) {
    if (datasource_->open(false).good()) return true;
    stdext::getLog().error(
        fmt::format("<{}> Cannot {} worklist job: {}", jobId, operation, DatasourceError::AccessFailed));
    return false;
}

// --- composition --------------------------------------------------------------

OFCondition WorklistJobStore::produceInsertStatements(const WorklistJob& job, Statements& statements) {
    const std::string id = job.getId();
    // Each row of the job becomes an update of its cleaned copy when its key is stored, so no
    // stored value is set to empty, or otherwise an insert of the job's own row. The patient,
    // request and visit go first, because the procedure and step refer to them.
    OFCondition condition = appendUpsert(statements, Table::Patients, id,
                                         withoutEmptyMandatory(job.patient()).getRelation(),
                                         job.patient().getRelation());
    if (condition.bad()) return condition;
    condition = appendUpsert(statements, Table::ImagingServiceRequests, id,
                             withoutEmptyMandatory(job.imagingServiceRequest()).getRelation(),
                             job.imagingServiceRequest().getRelation());
    if (condition.bad()) return condition;
    condition = appendUpsert(statements, Table::Visits, id, withoutEmptyMandatory(job.visit()).getRelation(),
                             job.visit().getRelation());
    if (condition.bad()) return condition;

    RequestedProcedureDataset procedure = job.requestedProcedure();
    procedure.removeHalfGivenCode();
    if (job.visit().getRelation().hasAttributes() && !job.visit().hasValue("admission_id")) {
        // Without admission ID no stored visit is found, so the statement just
        // before inserted this one. Looked up by an empty admission ID, the
        // visit would be whichever stored visit has none, most likely another
        // patient's.
        procedure.removeAttribute("visit_fk");
        procedure.insertAttribute("visit_fk", newVisitReference, ValueKind::SubSelect);
    }
    condition = appendUpsert(statements, Table::RequestedProcedures, id,
                             withoutEmptyMandatory(procedure).getRelation(), procedure.getRelation());
    if (condition.bad()) return condition;
    // Set only when the step was stored and updated; for a newly inserted step it stays empty, and
    // no old links are deleted.
    std::string stepKey;
    condition = appendUpsert(statements, Table::ScheduledProcedureSteps, id,
                             withoutEmptyMandatory(job.scheduledProcedureStep()).getRelation(),
                             job.scheduledProcedureStep().getRelation(), &stepKey);
    if (condition.bad()) return condition;

    const std::string procedureStepId = getAttributeValue(job.scheduledProcedureStep(), "procedure_step_id");
    // Without a step ID no link can find the step, so the rows are written without protocol-code
    // links; this is logged but does not fail the insert.
    if (procedureStepId.empty()) {
        stdext::getLog().error(fmt::format("<{}> Scheduled Procedure Step ID not provided", id));
        return EC_Normal;
    }
    // A re-sent order brings its codes again: replace the links, never add a
    // second set.
    return replaceProtocolCodeLinks(statements, job, procedureStepId, stepKey);
}

OFCondition WorklistJobStore::produceUpdateStatements(const WorklistJob& job, Statements& statements) {
    using Producer = OFCondition (WorklistJobStore::*)(const WorklistJob&, std::string&);
    // Parents in the same order as for inserts; each producer gives no statement when its key is
    // missing or not stored.
    static constexpr Producer producers[] = {
        &WorklistJobStore::producePatientUpdate, &WorklistJobStore::produceImagingServiceRequestUpdate,
        &WorklistJobStore::produceVisitUpdate, &WorklistJobStore::produceRequestedProcedureUpdate};
    for (const Producer producer : producers) {
        std::string statement;
        const OFCondition condition = (this->*producer)(job, statement);
        if (condition.bad()) return condition;
        if (!statement.empty()) statements.push_back(std::move(statement));
    }
    // The step last, keeping its stored key: only a stored step gets its links
    // replaced.
    std::string statement;
    std::string stepKey;
    const OFCondition condition =
        produceRowUpdate(Table::ScheduledProcedureSteps, job.getId(),
                         withoutEmptyMandatory(job.scheduledProcedureStep()).getRelation(), statement, &stepKey);
    if (condition.bad()) return condition;
    if (!statement.empty()) statements.push_back(std::move(statement));
    // No stored step: it has no stored links to replace, so none are added.
    if (stepKey.empty()) return EC_Normal;
    return replaceProtocolCodeLinks(statements, job,
                                    getAttributeValue(job.scheduledProcedureStep(), "procedure_step_id"), stepKey);
}

OFCondition WorklistJobStore::producePatientUpdate(const WorklistJob& job, std::string& statement) {
    return produceRowUpdate(Table::Patients, job.getId(), withoutEmptyMandatory(job.patient()).getRelation(),
                            statement);
}

OFCondition WorklistJobStore::produceImagingServiceRequestUpdate(const WorklistJob& job, std::string& statement) {
    return produceRowUpdate(Table::ImagingServiceRequests, job.getId(),
                            withoutEmptyMandatory(job.imagingServiceRequest()).getRelation(), statement);
}

OFCondition WorklistJobStore::produceVisitUpdate(const WorklistJob& job, std::string& statement) {
    return produceRowUpdate(Table::Visits, job.getId(), withoutEmptyMandatory(job.visit()).getRelation(), statement);
}

OFCondition WorklistJobStore::produceRequestedProcedureUpdate(const WorklistJob& job, std::string& statement) {
    return produceRowUpdate(Table::RequestedProcedures, job.getId(),
                            withoutEmptyMandatory(job.requestedProcedure()).getRelation(), statement);
}

OFCondition WorklistJobStore::produceScheduledProcedureStepUpdate(const WorklistJob& job, std::string& statement) {
    return produceRowUpdate(Table::ScheduledProcedureSteps, job.getId(),
                            withoutEmptyMandatory(job.scheduledProcedureStep()).getRelation(), statement);
}

OFCondition WorklistJobStore::produceRowUpdate(Table table, const std::string& jobId, const Relation& row,
                                               std::string& statement, std::string* storedKey) {
    // Cleared first, so every early return leaves no statement and no key, which appendUpsert
    // reads as "insert instead".
    statement.clear();
    if (storedKey != nullptr) storedKey->clear();
    const NaturalKey& naturalKey = naturalKeys[static_cast<std::size_t>(table)];
    const std::string keyValue = valueIn(row, naturalKey.column);
    if (keyValue.empty()) {
        // Debug-logged only for the three tables whose flag is set; a missing procedure or step ID
        // is not logged.
        if (naturalKey.logsMissingKey) stdext::getLog().debug(fmt::format("<{}> No way to get primary key", jobId));
        return EC_Normal;
    }
    std::string rowKey;
    const OFCondition condition = findKey(table, keyValue, rowKey);
    if (condition.bad()) return condition;
    if (rowKey.empty()) {
        stdext::getLog().debug(fmt::format("<{}> Primary key empty", jobId));
        return EC_Normal;
    }
    // The key is the stored p_id, an integer.
    statement = datasource_->produceUpdateStatement(row, "p_id = " + rowKey);
    // A stored row with a statement the datasource refuses fails rather than falling back to an
    // insert.
    if (statement.empty()) return statementRefused();
    if (storedKey != nullptr) *storedKey = std::move(rowKey);
    return EC_Normal;
}

OFCondition WorklistJobStore::appendUpsert(Statements& statements, Table table, const std::string& jobId,
                                           const Relation& updateRow, const Relation& insertRow,
                                           std::string* storedKey) {
    std::string statement;
    // storedKey is filled only when an update statement was produced.
    const OFCondition condition = produceRowUpdate(table, jobId, updateRow, statement, storedKey);
    if (condition.bad()) return condition;
    if (statement.empty()) {
        // A row without values gives no statement (the producer warns); a row
        // with values that the producer refuses must not be dropped silently.
        statement = datasource_->produceInsertStatement(insertRow, {});
        if (statement.empty()) return insertRow.hasAttributes() ? statementRefused() : OFCondition(EC_Normal);
    }
    statements.push_back(std::move(statement));
    return EC_Normal;
}

OFCondition WorklistJobStore::replaceProtocolCodeLinks(Statements& statements, const WorklistJob& job,
                                                       const std::string& procedureStepId, const std::string& stepKey) {
    if (!stepKey.empty()) {
        // Deleting the step's old links first means a re-sent order ends with exactly the codes it
        // brings now.
        statements.push_back(datasource_->produceDeleteStatement("sps_has_protocol_codes",
                                                                 "scheduled_procedure_step_fk = " + sqlQuote(stepKey)));
    }
    return appendProtocolCodeLinks(statements, job, procedureStepId);
}

OFCondition WorklistJobStore::appendProtocolCodeLinks(Statements& statements, const WorklistJob& job,
                                                      const std::string& procedureStepId) {
    // A link needs the step ID for its sub-select.
    if (procedureStepId.empty()) return EC_Normal;
    const std::string step = stepReference(procedureStepId);
    for (const SProtocolCodeDataset& code : job.protocolCodes()) {
        // A code given by neither column is simply no code (a mapping whose
        // format has none leaves its rules empty): nothing to link or warn of.
        if (!code.hasValue("code_value") && !code.hasValue("coding_scheme_designator")) continue;
        // Gives the stored key of the code, or empty text when there is none.
        const std::string codeKey = datasource_->getProtocolCodeId(code.getRelation());
        if (codeKey.empty()) {
            // A code without value or designator is no code (warned there); a
            // whole code without a key means the look-up or insert failed.
            if (code.isComplete()) return queryFailed();
            continue;
        }
        Relation link("sps_has_protocol_codes");
        // The step is referenced by a sub-select on its ID and the code by the key just found.
        link.addAttribute(Attribute::subSelect("scheduled_procedure_step_fk", step));
        link.addAttribute(Attribute("protocol_code_fk", {}, {}, codeKey));
        std::string statement = datasource_->produceInsertStatement(link, {});
        if (statement.empty()) return statementRefused();
        statements.push_back(std::move(statement));
    }
    return EC_Normal;
}

// --- look-ups -------------------------------------------------------------------

OFCondition WorklistJobStore::findKey(Table table, const std::string& value, std::string& key) {
    const NaturalKey& naturalKey = naturalKeys[static_cast<std::size_t>(table)];
    // Example: Table::Visits with "A123" queries SELECT p_id FROM visits WHERE admission_id = the
    // quoted "A123"; callers read an empty key as no stored row.
    return datasource_->querySingleValue(
        fmt::format("SELECT p_id FROM {} WHERE {} = {}", naturalKey.table, naturalKey.column, sqlQuote(value)), key);
}

OFCondition WorklistJobStore::findPatientKey(const std::string& patientId, std::string& key) {
    return findKey(Table::Patients, patientId, key);
}

OFCondition WorklistJobStore::findScheduledProcedureStepKey(const std::string& procedureStepId, std::string& key) {
    return findKey(Table::ScheduledProcedureSteps, procedureStepId, key);
}

WorklistJob::IdCheck WorklistJobStore::checkGeneratedIds(const std::string& procedureId,
                                                         const std::string& procedureStepId) {
    const std::pair<Table, const std::string*> lookUps[] = {{Table::RequestedProcedures, &procedureId},
                                                             {Table::ScheduledProcedureSteps, &procedureStepId}};
    // The first ID that is found makes the result InUse; a failed first look-up ends before the
    // second one runs.
    for (const auto& [table, value] : lookUps) {
        if (value->empty()) continue;
        std::string key;
        if (findKey(table, *value, key).bad()) return WorklistJob::IdCheck::Failed;
        if (!key.empty()) return WorklistJob::IdCheck::InUse;
    }
    return WorklistJob::IdCheck::Free;
}

WorklistJob::IdCheck WorklistJobStore::checkAccessionNumber(const std::string& accessionNumber) {
    std::string key;
    // Called only for a number setDefaults or a draw produced, which is non-empty there.
    if (findKey(Table::ImagingServiceRequests, accessionNumber, key).bad()) return WorklistJob::IdCheck::Failed;
    return key.empty() ? WorklistJob::IdCheck::Free : WorklistJob::IdCheck::InUse;
}

OFCondition WorklistJobStore::findOtherOwner(const WorklistJob& job, std::string& patientId) {
    patientId.clear();
    const std::string accessionNumber = getAttributeValue(job.imagingServiceRequest(), "accession_number");
    const std::string ownPatientId = getAttributeValue(job.patient(), "patient_id");
    // Without both values no other owner can be found, so the result stays empty.
    if (accessionNumber.empty() || ownPatientId.empty()) return EC_Normal;
    // Matches a stored request with this accession number whose patient ID differs from the job's;
    // LIMIT 1 gives querySingleValue at most one row.
    return datasource_->querySingleValue(
        "SELECT patients.patient_id FROM imaging_service_requests JOIN patients ON "
        "imaging_service_requests.patient_fk = patients.p_id WHERE imaging_service_requests.accession_number = " +
            sqlQuote(accessionNumber) + " AND patients.patient_id <> " + sqlQuote(ownPatientId) + " LIMIT 1",
        patientId);
}

std::string WorklistJobStore::getAttributeValue(const Dataset& dataset, const std::string& column) {
    return valueIn(dataset.getRelation(), column);
}

}  // namespace Database
