#pragma once

#include "database/Dataset.h"
#include "database/JobSettings.h"
#include "database/TimeBasedId.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <functional>
#include <list>
#include <optional>
#include <string>

namespace Database {

// One order on its way into worklist.db.
//
// The order processors make a job per order with the order's ID, put every
// value the mapping yields into it as a DICOM attribute (tag and enclosing
// sequence) with insertAttribute, and hand a copy to the job store
// (WorklistJobStore). The job places each value, through the attribute
// dictionary (context Worklist), into the row of its table: one dataset each
// for patients, imaging_service_requests, requested_procedures, visits and
// scheduled_procedure_steps, and a list of protocol_codes rows. Each natural
// key it receives (patient ID, accession number, admission ID, requested
// procedure ID) also gives the child row its foreign-key sub-select
// (ForeignKeyReference).
//
// Before it writes a new job the store has the job fill in its defaults
// (setDefaults), make its generated values unique against the database
// (makeGeneratedIdsUnique, makeGeneratedAccessionNumberUnique) and check its
// completeness (isComplete).
//
// Failures are never thrown or logged here: an operation that fails returns
// false and leaves its text in the last error (replacing it; isComplete
// appends), from where the caller takes it with takeLastError and logs it.
//
// A value type: copying copies every row and the last error. Not locked: one
// thread at a time (the processor that fills it, then the job store on the
// same thread). Of the caller's JobSettings it keeps the value-check switch;
// the sources of accession numbers and UIDs come with setDefaults. It reads
// the attribute dictionary and DCMTK's data dictionary, which are safe to read
// from any thread.
class WorklistJob {
public:
    // What the job store's check says of a generated ID (makeGeneratedIdsUnique).
    enum class IdCheck {
        Free,    // no stored row holds it
        InUse,   // a stored row holds it
        Failed,  // the look-up failed; nothing is known
    };

    // Tells whether worklist.db already holds either ID:
    // requested_procedures.procedure_id = procedureId, or
    // scheduled_procedure_steps.procedure_step_id = procedureStepId. An empty
    // argument is not generated and needs no look-up.
    using GeneratedIdCheck =
        std::function<IdCheck(const std::string& procedureId, const std::string& procedureStepId)>;

    // Tells whether worklist.db already holds an accession number
    // (imaging_service_requests.accession_number).
    using AccessionNumberCheck = std::function<IdCheck(const std::string& accessionNumber)>;

    // A job with the given ID (the prefix of the job store's log lines), no
    // values and an empty last error, which checks values while
    // settings.checkValueRepresentation is on.
    WorklistJob(std::string id, const JobSettings& settings);

    std::string getId() const { return id_; }

    // The last error; afterwards it is empty.
    std::string takeLastError();

    // The row of the table relation: "patients", "imaging_service_requests",
    // "requested_procedures", "visits" or "scheduled_procedure_steps" give
    // their dataset; "protocol_codes" gives the last protocol code, after
    // appending a new, empty one when there is none or the last one already
    // holds a column named attribute (so a repeated code_value begins the
    // next code). Any other name gives null. The pointer stays valid as long
    // as the job. Names are compared exactly.
    Dataset* getDataset(const std::string& relation, const std::string& attribute);

    // Puts the value of DICOM attribute tag inside sequence ((FFFF,FFFF) for
    // none) into the row of its column. An empty value is put like any other.
    // While checkValueRepresentation is on, the value is first prepared and
    // checked by the tag's VR: a PN loses every trailing '^' ("Doe^John^^"
    // becomes "Doe^John"); a TM is written out in full by normalizeTimeValue
    // unless that gives nothing; then checkDicomValue. While it is off, the
    // value is stored exactly as given. Returns true when stored; on false the
    // last error is one of
    //   "Cannot insert attribute (0040,0002): <text of the failed check>"
    //   "Cannot insert attribute (????,????)->(0010,0020): Attribute already exist"
    //   "Cannot insert attribute <sequence>->(gggg,eeee): No matching dataset found. The attribute might be unknown."
    //   or, when the natural key was stored but its foreign-key reference was
    //   refused, the bare reason of the by-name form.
    bool insertAttribute(const DcmTagKey& sequence, const DcmTagKey& tag, std::string value);

    // Puts the value into column attribute of the row of relation (see
    // getDataset). Returns true when stored; on false the last error is "No
    // matching dataset found. The attribute might be unknown." or "Attribute
    // already exist". kind as for Dataset::insertAttribute: SubSelect only for
    // SQL the program composed itself.
    bool insertAttribute(const std::string& relation, const std::string& attribute, const std::string& value,
                         ValueKind kind = ValueKind::Plain);

    // Removes the column of DICOM attribute tag inside sequence from its row,
    // and with a natural key also the child's foreign-key reference to it. A
    // protocol-code column is removed from the last protocol code. A tag
    // whose column is in none of the six tables changes nothing.
    void removeAttribute(const DcmTagKey& sequence, const DcmTagKey& tag);

    // Fills every one of these that has no non-empty value, in this order,
    // through insertAttribute (after removing an empty one with its
    // foreign-key reference):
    //   1. accession number (0008,0050): sources.createAccessionNumber
    //   2. study instance UID (0020,000D): sources.createUID
    //   3. requested procedure ID (0040,1001): TimeBasedId::procedureId
    //   4. step start date (0040,0100)/(0040,0002): YYYYMMDD
    //   5. step start time (0040,0100)/(0040,0003): HHMMSS (".000000" added
    //      while checkValueRepresentation is on)
    //   6. step ID (0040,0100)/(0040,0009): TimeBasedId::procedureStepId
    // Date, time and both IDs come from one clock reading; the IDs from
    // TimeBasedIdGenerator::processWide(), so no two jobs of this process get
    // the same. A failed insert leaves its text in the last error; the result
    // is not returned. Nothing is drawn (no accession number, UID or ID) for a
    // value the job already carries. A source that is missing or gives an
    // empty text leaves its value missing (isComplete then says so).
    void setDefaults(const JobSettings& sources);

    // The values setDefaults generated for this job; empty for a value the
    // order carried, or before setDefaults.
    std::string generatedAccessionNumber() const;
    std::string generatedProcedureId() const;
    std::string generatedProcedureStepId() const;

    // For the job store, before it writes a new job: a generated ID is ours
    // alone only if no stored order holds it (the text is ambiguous, and an
    // earlier process may have handed it out). Asks check about the generated
    // IDs and, while it answers InUse, replaces the generated ones by those of
    // the next value of TimeBasedIdGenerator::processWide() (a new procedure
    // ID also gives the step its new reference) and asks again. Returns true when the generated IDs are free
    // (at once when there are none: check is not called); false when a check
    // failed, with the last error set and the IDs left as they were last
    // checked.
    bool makeGeneratedIdsUnique(const GeneratedIdCheck& check);

    // For the job store, before it writes a new job: a generated accession
    // number that a stored order holds (a counter set back, a time stamp of
    // the same time on another day) would make the new order change the
    // stored one. Asks check about the generated number and, while it answers
    // InUse, replaces it by draw() (with the requested procedure's reference
    // to it) and asks again. Returns true when the number is free (at once
    // when the order brought its own: check is not called). Returns false
    // with the last error set when a check failed, or when draw gives an
    // empty text or a number it gave before in this call (a source that does
    // not move on would never end the loop).
    bool makeGeneratedAccessionNumberUnique(const AccessionNumberCheck& check,
                                            const std::function<std::string()>& draw);

    // Whether the job can be written: the patient, the imaging service
    // request, the requested procedure, the visit and the scheduled procedure
    // step are complete (Dataset::isComplete), and every protocol code is
    // complete unless the first incomplete one is excused by a non-empty step
    // description. When false, appends to the last error the DICOM attributes
    // of the missing columns, e.g.
    //   "PatientName(0010,0010), PatientID(0010,0020) empty or missing! Insufficient mapping ..."
    // followed by the advice to adapt mapping.xml (nothing when no missing
    // column has a DICOM attribute).
    bool isComplete();

    // The rows, read-only, for the job store.
    const PatientDataset& patient() const { return patient_; }
    const ImagingServReqDataset& imagingServiceRequest() const { return imagingServiceRequest_; }
    const RequestedProcedureDataset& requestedProcedure() const { return requestedProcedure_; }
    const VisitDataset& visit() const { return visit_; }
    const ScheduledProcedureDataset& scheduledProcedureStep() const { return scheduledProcedureStep_; }
    // In the order in which they were begun.
    const std::list<SProtocolCodeDataset>& protocolCodes() const { return protocolCodes_; }

private:
    // The row of relation without appending a protocol code: the last one
    // for "protocol_codes" (null when there is none).
    Dataset* findDataset(const std::string& relation);
    // Replaces the generated IDs by those of id.
    void setGeneratedIds(const TimeBasedId& id);

    std::string lastError_;
    std::string id_;
    bool checkValueRepresentation_;
    PatientDataset patient_;
    ImagingServReqDataset imagingServiceRequest_;
    RequestedProcedureDataset requestedProcedure_;
    VisitDataset visit_;
    ScheduledProcedureDataset scheduledProcedureStep_;
    std::list<SProtocolCodeDataset> protocolCodes_;
    // The time-based ID setDefaults drew, and which of its two IDs the job uses.
    std::optional<TimeBasedId> timeBasedId_;
    bool accessionNumberGenerated_ = false;
    bool procedureIdGenerated_ = false;
    bool procedureStepIdGenerated_ = false;
};

// The TM value written out in full: six digits, a point and at least six
// fraction digits ("0830" gives "083000.000000", "083015.5" gives
// "083015.500000"; a longer fraction is kept). Empty for an empty value and
// for anything that is not a plain time: a character other than a digit or
// '.', a second '.', a point anywhere but after six digits ("0830.5"), more
// than six digits without a point. Pure.
std::string normalizeTimeValue(const std::string& value);

}  // namespace Database
