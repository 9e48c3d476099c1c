#pragma once

#include "database/WorklistJob.h"
#include "intake/hl7/HL7OrderContext.h"
#include "intake/hl7/HL7OrderFieldMapping.h"
#include "intake/mapping/MappingConfiguration.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class HL7Message;

// The worklist jobs of the orders of one HL7 message: each order's job,
// built by the field mapping, inserted into worklist.db, or the stored steps
// it names changed or deleted (Database::WorklistJobStore on the message's
// connection).
//
// Threads: the thread of the message's processor only.
class HL7OrderJobs {
public:
    using Action = MappingConfiguration::Action;

    // context and fieldMapping must outlive the object.
    HL7OrderJobs(HL7OrderContext& context, HL7OrderFieldMapping& fieldMapping);

    // Builds the job and runs the job store operation of action. false when
    // buildJob gives nothing; otherwise:
    //   New: insertJob (HL7OrderHandling::newOrder runs it in one transaction
    //     with the order's bookkeeping).
    //   Delete: deleteJob on each matching stored step: the job's step, or,
    //     when the job carries no step ID, every step of the imaging service
    //     request with the job's accession number. No match: false, with a
    //     warning (a cancel that cancels nothing is no success).
    //   Modify: updateJob, for the job's step or the steps of the request as
    //     for Delete (no match: false); a job with neither step ID nor
    //     accession number (a patient update) is updated as it is.
    bool storeJob(const HL7Message& message, std::size_t orcPosition, Action action);

    // A cancel (Delete) or change (Modify) of the stored steps the job names,
    // as storeJob does it. Each step is changed even after one failed; false
    // when any failed.
    bool changeOrderJob(const Database::WorklistJob& job, Action action);

    // Whether a patient with that ID is stored; nullopt when the look-up
    // failed (logged).
    std::optional<bool> isPatientStored(const std::string& patientId);

    // Merges the patient with the prior ID into the one with the new ID.
    bool mergePatients(const std::string& priorId, const std::string& newId);

private:
    bool insertOrderJob(Database::WorklistJob job);
    // The procedure step IDs of the stored steps the job names: its own step,
    // or when it carries no step ID, the steps of the request with its
    // accession number. nullopt when the look-up failed (logged).
    std::optional<std::vector<std::string>> findOrderSteps(const Database::WorklistJob& job);

    HL7OrderContext& context_;
    HL7OrderFieldMapping& fieldMapping_;
};
