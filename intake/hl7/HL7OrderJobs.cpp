/*
 * Builds each order's worklist job from the field mapping and writes it through a
 * Database::WorklistJobStore opened on the context's data source and settings, with a new store
 * for each call. A new job is inserted as built. A cancel or change first looks up the stored
 * procedure step IDs the job names (by its step ID, else through the request with its accession
 * number), then deletes or updates a copy of the job for each of those steps. Look-up failures are
 * logged with the message's control ID and type and returned as nullopt, which callers must keep
 * apart from an empty result.
 */
#include "intake/hl7/HL7OrderJobs.h"

#include "database/WorklistJobStore.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>

#include <set>
#include <utility>

namespace {

// An empty string when the job carries no step ID, which changeOrderJob and findOrderSteps take as
// "no step named".
std::string stepIdOf(const Database::WorklistJob& job) {
    return Database::WorklistJobStore::getAttributeValue(job.scheduledProcedureStep(), "procedure_step_id");
}

std::string accessionNumberOf(const Database::WorklistJob& job) {
    return Database::WorklistJobStore::getAttributeValue(job.imagingServiceRequest(), "accession_number");
}

// The job acting on one stored step: a copy with that step ID.
Database::WorklistJob withStep(const Database::WorklistJob& job, const std::string& procedureStepId) {
    Database::WorklistJob copy = job;
    if (stepIdOf(copy) == procedureStepId) return copy;
    // The old step ID is removed before the stored one is inserted, so the copy names only the
    // step being acted on; a job already naming that step is returned unchanged above.
    copy.removeAttribute(DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID);
    copy.insertAttribute(DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID, procedureStepId);
    return copy;
}

}  // namespace

HL7OrderJobs::HL7OrderJobs(HL7OrderContext& context, HL7OrderFieldMapping& fieldMapping)
    : context_(context), fieldMapping_(fieldMapping) {}

bool HL7OrderJobs::storeJob(const HL7Message& message, std::size_t orcPosition, Action action) {
    // When the mapping cannot build a job, no store is opened and the call is false.
    std::optional<Database::WorklistJob> job = fieldMapping_.buildJob(message, orcPosition);
    if (!job) return false;
    switch (action) {
        case Action::New:
            return insertOrderJob(std::move(*job));
        case Action::Delete:
        case Action::Modify:
            return changeOrderJob(*job, action);
        // An unknown order control stores nothing and is answered as false.
        case Action::Unknown:
            break;
    }
    return false;
}

bool HL7OrderJobs::insertOrderJob(Database::WorklistJob job) {
    Database::WorklistJobStore store(&context_.dataSource(), context_.settings());
    return store.insertJob(std::move(job));
}

bool HL7OrderJobs::changeOrderJob(const Database::WorklistJob& job, Action action) {
    Database::WorklistJobStore store(&context_.dataSource(), context_.settings());
    const bool cancel = action == Action::Delete;
    // A patient update names no order: its rows are found by their own keys.
    if (!cancel && stepIdOf(job).empty() && accessionNumberOf(job).empty()) return store.updateJob(job);

    // nullopt means the look-up itself failed and was already logged, so nothing is changed and no
    // warning is added.
    const std::optional<std::vector<std::string>> steps = findOrderSteps(job);
    if (!steps) return false;
    if (steps->empty()) {
        stdext::getLog().warning(
            fmt::format("<{}> INCOMING MESSAGE ({})({}): no stored scheduled procedure step matches the order (step "
                        "ID '{}', accession number '{}')",
                        context_.controlId(), context_.messageType(), cancel ? "cancel" : "update", stepIdOf(job),
                        accessionNumberOf(job)));
        return false;
    }
    bool done = true;
    for (const std::string& step : *steps) {
        const Database::WorklistJob stepJob = withStep(job, step);
        // The call comes before "&& done" so a failure cannot short-circuit the later steps: with
        // three steps where the second fails, all three are tried and the result is false.
        done = (cancel ? store.deleteJob(stepJob) : store.updateJob(stepJob)) && done;
    }
    return done;
}

std::optional<std::vector<std::string>> HL7OrderJobs::findOrderSteps(const Database::WorklistJob& job) {
    const std::string procedureStepId = stepIdOf(job);
    const std::string accession = accessionNumberOf(job);
    std::string sql;
    // The step ID is used first: a job carrying both keys matches only its own step, never the
    // other steps of its request.
    if (!procedureStepId.empty()) {
        sql = "SELECT procedure_step_id FROM scheduled_procedure_steps WHERE procedure_step_id = " +
              sqlQuote(procedureStepId);
    } else if (!accession.empty()) {
        sql =
            "SELECT scheduled_procedure_steps.procedure_step_id "
            "FROM scheduled_procedure_steps, requested_procedures, imaging_service_requests "
            "WHERE scheduled_procedure_steps.requested_procedure_fk = requested_procedures.p_id "
            "AND requested_procedures.imaging_service_request_fk = imaging_service_requests.p_id "
            "AND imaging_service_requests.accession_number = " +
            sqlQuote(accession);
    } else {
        // Neither key: an empty list, which changeOrderJob reports as no match with a warning.
        return std::vector<std::string>();
    }
    std::vector<Database::ResultRow> rows;
    const OFCondition lookUp = context_.readRows(sql, rows);
    if (lookUp.bad()) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): cannot look up the order's steps: {}",
                                           context_.controlId(), context_.messageType(), lookUp.text()));
        return std::nullopt;
    }
    std::vector<std::string> steps;
    // A step ID read more than once is kept once, in the order it was first read.
    std::set<std::string> seen;
    for (const Database::ResultRow& row : rows) {
        if (!row.empty() && seen.insert(row.front().value).second) steps.push_back(row.front().value);
    }
    return steps;
}

std::optional<bool> HL7OrderJobs::isPatientStored(const std::string& patientId) {
    std::vector<Database::ResultRow> rows;
    // Only whether a row exists matters, so one row is enough.
    const OFCondition lookUp =
        context_.readRows("SELECT p_id FROM patients WHERE patient_id = " + sqlQuote(patientId) + " LIMIT 1", rows);
    if (lookUp.bad()) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): cannot look up the patient: {}",
                                           context_.controlId(), context_.messageType(), lookUp.text()));
        return std::nullopt;
    }
    // true or false only after a good look-up; a failed one is the nullopt above.
    return !rows.empty();
}

bool HL7OrderJobs::mergePatients(const std::string& priorId, const std::string& newId) {
    Database::WorklistJobStore store(&context_.dataSource(), context_.settings());
    return store.mergePatients(priorId, newId);
}
