#pragma once

#include "database/Dataset.h"
#include "database/JobSettings.h"
#include "database/WorklistJob.h"
#include "database/wlDatasource.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>
#include <vector>

namespace Database {

// The failure texts of the job store's own conditions (module 0, code 0);
// the data source's failures keep their texts (DatasourceError).
namespace JobStoreError {
// A statement producer refused a row that holds values (its warning says why,
// e.g. a value with a zero byte): the job is not written without that row.
inline constexpr const char* StatementRefused = "cannot produce statement";
}  // namespace JobStoreError

// Writes worklist jobs into worklist.db: the five order tables patients,
// imaging_service_requests, visits, requested_procedures and
// scheduled_procedure_steps, and the links of a step to its protocol codes
// (sps_has_protocol_codes).
//
// Each of the five tables has a natural key, the column that identifies a row
// from the order's point of view: patient_id, accession_number, admission_id,
// procedure_id, procedure_step_id. A job's row whose key is stored is updated,
// any other is inserted; a child row names its parent by a sub-select on the
// parent's key (ForeignKeyReference), resolved when the statement runs.
//
// Every operation runs in one write transaction (wlDatasource::runTransaction):
// the look-ups by natural key, the check of generated values and the
// protocol-code look-ups happen inside it, so two writers (threads, processes)
// can never both find a patient or an ID absent, and a failure leaves the
// database as it was. A look-up that fails fails the operation; it never
// counts as "no row".
//
// An accession number names one patient's request. A new order whose
// accession number is stored for another patient is refused; a change that
// names another patient moves the request (with its procedures and steps) to
// that patient, with a warning.
//
// Results and log lines (the job's ID is "<id>"; data-source failures are
// logged by the data source first, "<client>: ..."):
//   insertJob  true: the job is committed ("<id> Worklist job inserted").
//              false: nothing of it is stored (an accession number drawn
//              for it stays used up); error "<id> Cannot insert
//              worklist job: <reason>", the reason being the job's missing
//              attributes, "the accession number <a> belongs to patient <p>,
//              not to patient <q>", "database access failed", the
//              database's own text for a failed statement ("database or disk
//              is full", "database is locked"; "query failed" when it has
//              none), "cannot produce statement" or why no free accession number
//              could be drawn. A generated accession number that was stored
//              already and drawn again is a warning "<id> The generated
//              accession number <a> is stored already; the job gets <b>".
//   updateJob  true: the stored rows are updated, or none of the job's rows is
//              stored (warning "<id> Not enough data to update worklist job"),
//              then "<id> Worklist job updated"; a request moved to another
//              patient is a warning "<id> The request with accession number
//              <a> moves from patient <p> to patient <q>". false: nothing
//              changed; error "<id> Cannot update worklist job: <reason>".
//   deleteJob  true: the step is deleted with the rows left without a child
//              ("<id> Worklist job deleted"), or no stored step has the job's
//              step ID (warning "<id> Cannot delete worklist job: no dataset
//              found where scheduled procedure step id is <step id>": a repeated
//              cancel is no failure). false: the job names no step (warning
//              "<id> Cannot delete worklist job: No Scheduled Procedure Step ID
//              available"), or nothing changed because the database failed
//              (error "<id> Cannot delete worklist job: <reason>", the
//              reason as for insertJob).
//   mergePatients  true: merged ("Patients merged"). false: nothing changed;
//              the lines "Patient merge failed: ..." say why (warnings; the
//              error "Patient merge failed: database access failed").
//
// Ownership and threads: the store holds the caller's data source, which the
// caller creates (createDatasource), keeps alive while the store is used and
// destroys. Each operation opens it read-write at its start and closes it at
// its end, unless the caller holds it open already: then it stays open, so a
// caller that handles many jobs keeps one connection. The store takes no lock: it runs on its caller's thread, one
// operation at a time per data source; stores on different data sources may
// run on different threads at once. Nothing is thrown on the store's own
// account (allocation failures pass through).
class WorklistJobStore {
public:
    using Statements = std::vector<std::string>;

    // The store on the data source (not null, not owned). Of the settings it
    // uses the sources of accession numbers and UIDs, for the defaults of new
    // jobs (the value-check switch is the jobs' own).
    WorklistJobStore(wlDatasource* datasource, JobSettings settings);

    // Writes a new or re-sent order. The job is a copy: its defaults
    // (WorklistJob::setDefaults from the store's settings: accession number,
    // study instance UID, procedure and step IDs, start date and time) stay in
    // the copy. Inside the transaction, generated IDs that a stored order holds
    // already are advanced until free (WorklistJob::makeGeneratedIdsUnique), a
    // generated accession number that a stored order holds is drawn again
    // until free (WorklistJob::makeGeneratedAccessionNumberUnique), the job is
    // checked for completeness (WorklistJob::isComplete), refused when its
    // accession number is stored for another patient, and its statements
    // composed (produceInsertStatements) and run. A re-sent order of the same
    // patient updates its five rows and gets its protocol-code links replaced,
    // never doubled. When written is given and the job was committed, *written
    // becomes the job as written, defaults and redrawn values included (the
    // caller learns the IDs the order got).
    bool insertJob(WorklistJob job, WorklistJob* written = nullptr);

    // Writes a changed order or a patient update into the rows that are
    // stored; never inserts a row of the five tables (produceUpdateStatements).
    // No defaults, no completeness check.
    bool updateJob(WorklistJob job);

    // Deletes the scheduled procedure step named by the job's step ID (its
    // links and performed-step links go with it through the schema's cascades),
    // then the rows left without a child (wlDatasource::deleteOrphans).
    bool deleteJob(WorklistJob job);

    // Carries out a patient merge. When the new patient is stored, the old
    // patient's service requests (with their procedures and steps) pass to it
    // and the old patient row is deleted; otherwise the old patient row takes
    // the new ID. Refused without change: an empty ID ("Patient merge failed:
    // patient identifier missing"), equal IDs ("Patient merge failed: old and
    // new patient id are identical"), an old patient that is not stored
    // ("Patient merge failed: the patient dataset identified by the old patient
    // id '<id>' does not exist").
    bool mergePatients(const std::string& oldPatientId, const std::string& newPatientId);

    // The composition steps of the operations above, public for tests and
    // diagnostics. They run look-ups on the data source, which must be open;
    // their answers hold only inside a write transaction (runTransaction), where
    // the operations call them. A failed look-up returns its condition (the
    // statements gathered so far are then of no use).

    // The statements of insertJob, in the order of the natural keys: for each
    // of the five tables the UPDATE of the stored row or else the INSERT
    // (nothing for a dataset without values, as the producer's warning says),
    // then the protocol-code links: the delete of the stored step's links, and
    // an insert per protocol code. A visit without admission ID is inserted
    // and its requested procedure refers to that new row (last_insert_rowid());
    // a requested procedure code given by half is left out with its
    // companions. Appends to statements.
    OFCondition produceInsertStatements(const WorklistJob& job, Statements& statements);

    // The statements of updateJob: the UPDATE of every stored row of the five
    // tables; when the job's step is stored, the delete of its links and an
    // insert per protocol code of the job. Appends to statements; nothing for a
    // job none of whose rows is stored.
    OFCondition produceUpdateStatements(const WorklistJob& job, Statements& statements);

    // The UPDATE of the stored row of one table ("UPDATE t SET ... WHERE p_id =
    // 17;"), from a copy of the job's dataset without empty mandatory columns
    // and half-given codes (Dataset::removeEmptyMandatoryAttributes), so a
    // column the job does not carry keeps its value. statement is empty when
    // the job has no key for the table (debug "<id> No way to get primary key"
    // for the first three) or no row holds it (debug "<id> Primary key empty").
    OFCondition producePatientUpdate(const WorklistJob& job, std::string& statement);
    OFCondition produceImagingServiceRequestUpdate(const WorklistJob& job, std::string& statement);
    OFCondition produceVisitUpdate(const WorklistJob& job, std::string& statement);
    OFCondition produceRequestedProcedureUpdate(const WorklistJob& job, std::string& statement);
    OFCondition produceScheduledProcedureStepUpdate(const WorklistJob& job, std::string& statement);

    // Appends an INSERT INTO sps_has_protocol_codes for each protocol code of
    // the job, linking the step with that procedure_step_id (a sub-select) to
    // the code's key from wlDatasource::getProtocolCodeId, which stores a code
    // that is new. A code with neither value nor designator is no code and
    // skipped silently; one without either of them is skipped (warned there);
    // a code whose look-up fails fails the whole. Nothing for an empty step
    // ID.
    OFCondition appendProtocolCodeLinks(Statements& statements, const WorklistJob& job,
                                        const std::string& procedureStepId);

    // The p_id of the row with that natural key: empty when no row holds it
    // (an empty key is looked up like any other). A failed look-up returns its
    // condition and an empty key.
    OFCondition findPatientKey(const std::string& patientId, std::string& key);
    OFCondition findScheduledProcedureStepKey(const std::string& procedureStepId, std::string& key);

    // The value of the first column of that name in the dataset's row; empty
    // when there is none. Pure.
    static std::string getAttributeValue(const Dataset& dataset, const std::string& column);

private:
    // The five order tables, in the order in which a job's statements run.
    enum class Table { Patients, ImagingServiceRequests, Visits, RequestedProcedures, ScheduledProcedureSteps };
    // How a merge ended: Refused has said why already.
    enum class MergeOutcome { Merged, Failed, Refused };

    // Opens the data source read-write for the job's operation ("insert",
    // "update", "delete"); when it cannot, logs "<id> Cannot <operation>
    // worklist job: database access failed" and returns false.
    bool openForJob(const std::string& jobId, const char* operation);
    // The reason of a failed operation for its error line: for a statement
    // that failed, the data source's last failure text (the database's own),
    // else the condition's text.
    std::string reasonOf(const OFCondition& result) const;
    // The key look-up of one of the five tables.
    OFCondition findKey(Table table, const std::string& value, std::string& key);
    // The UPDATE of the stored row of the table from row, which the caller has
    // cleared of empty mandatory columns; see producePatientUpdate. When
    // storedKey is given, it receives the p_id of the row the UPDATE names
    // (empty when there is no UPDATE).
    OFCondition produceRowUpdate(Table table, const std::string& jobId, const Relation& row, std::string& statement,
                                 std::string* storedKey = nullptr);
    // Appends the UPDATE of the stored row, or else the INSERT of insertRow
    // (nothing when insertRow holds no column); storedKey as for
    // produceRowUpdate.
    OFCondition appendUpsert(Statements& statements, Table table, const std::string& jobId, const Relation& updateRow,
                             const Relation& insertRow, std::string* storedKey = nullptr);
    // Appends the delete of the links of the stored step stepKey (none when
    // it is empty: the step is new), then appendProtocolCodeLinks.
    OFCondition replaceProtocolCodeLinks(Statements& statements, const WorklistJob& job,
                                         const std::string& procedureStepId, const std::string& stepKey);
    // Whether a stored order holds a generated ID (WorklistJob::GeneratedIdCheck).
    WorklistJob::IdCheck checkGeneratedIds(const std::string& procedureId, const std::string& procedureStepId);
    // Whether a stored request holds the accession number
    // (WorklistJob::AccessionNumberCheck).
    WorklistJob::IdCheck checkAccessionNumber(const std::string& accessionNumber);
    // The patient ID of a stored request with the job's accession number whose
    // patient is not the job's; empty when there is none, or when the job
    // lacks either value.
    OFCondition findOtherOwner(const WorklistJob& job, std::string& patientId);
    // The merge inside its transaction; the warnings of a refusal are logged here.
    OFCondition merge(const std::string& oldPatientId, const std::string& newPatientId, MergeOutcome& outcome);

    wlDatasource* datasource_;
    JobSettings settings_;
};

}  // namespace Database
