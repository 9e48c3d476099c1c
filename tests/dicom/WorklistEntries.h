#pragma once

// Worklist entries written into worklist.db through the job store, as the
// order intake writes them: for the C-FIND tests and the C-FIND benchmark (no
// test framework here).

#include "database/JobSettings.h"
#include "database/WorklistJob.h"
#include "database/WorklistJobStore.h"
#include "database/wlDatasourceSqlite.h"
#include "support/FillJobs.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dicom_test {

// One scheduled procedure step with its patient, request and procedure.
// Values are UTF-8, as the order intake stores them.
struct WorklistEntry {
    std::string patientId = "P1";
    std::string patientName = "Doe^John";
    std::string birthDate = "19700101";
    std::string sex = "M";
    std::string accessionNumber = "A1";
    // The visit's admission ID; nullopt: the order names no visit at all.
    std::optional<std::string> admissionId;
    std::string procedureId = "RP1";
    std::string stepId = "SPS1";
    std::string stationAETitle = "CT1";
    std::string stationName = "CT room 1";
    std::string modality = "CT";
    std::string startDate = "20240115";
    std::string startTime = "083000";
    std::string stepDescription = "CT head plain";
    // Code value and coding scheme designator of each protocol code.
    std::vector<std::pair<std::string, std::string>> protocolCodes;
};

// Settings for test jobs: value checks on, UIDs from DCMTK; every entry names
// its own accession number.
inline Database::JobSettings worklistJobSettings() {
    Database::JobSettings settings;
    settings.createUID = [] {
        char uid[65] = {};
        dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
        return std::string(uid);
    };
    return settings;
}

// The job of an entry; throws std::runtime_error when a value is refused.
inline Database::WorklistJob makeWorklistJob(const WorklistEntry& entry, const Database::JobSettings& settings) {
    const DcmTagKey none(0xFFFF, 0xFFFF);
    const DcmTagKey step = DCM_ScheduledProcedureStepSequence;
    Database::WorklistJob job(entry.stepId, settings);
    const auto put = [&job](const DcmTagKey& sequence, const DcmTagKey& tag, const std::string& value) {
        if (!job.insertAttribute(sequence, tag, value)) throw std::runtime_error(job.takeLastError());
    };
    put(none, DCM_PatientName, entry.patientName);
    put(none, DCM_PatientID, entry.patientId);
    put(none, DCM_PatientBirthDate, entry.birthDate);
    put(none, DCM_PatientSex, entry.sex);
    put(none, DCM_AccessionNumber, entry.accessionNumber);
    put(none, DCM_ReferringPhysicianName, "Smith^Jane");
    if (entry.admissionId) {
        put(none, DCM_AdmissionID, *entry.admissionId);
        put(none, DCM_InstitutionName, "North Clinic");
    }
    put(none, DCM_RequestedProcedureID, entry.procedureId);
    put(none, DCM_RequestedProcedureDescription, "CT head");
    put(none, DCM_StudyInstanceUID, "");
    put(step, DCM_ScheduledStationAETitle, entry.stationAETitle);
    put(step, DCM_ScheduledStationName, entry.stationName);
    put(step, DCM_Modality, entry.modality);
    put(step, DCM_ScheduledProcedureStepStartDate, entry.startDate);
    put(step, DCM_ScheduledProcedureStepStartTime, entry.startTime);
    put(step, DCM_ScheduledProcedureStepDescription, entry.stepDescription);
    put(step, DCM_ScheduledProcedureStepID, entry.stepId);
    for (const auto& [value, designator] : entry.protocolCodes) {
        put(DCM_ScheduledProtocolCodeSequence, DCM_CodeValue, value);
        put(DCM_ScheduledProtocolCodeSequence, DCM_CodingSchemeDesignator, designator);
        put(DCM_ScheduledProtocolCodeSequence, DCM_CodeMeaning, value + " meaning");
    }
    return job;
}

// Creates worklist.db at file when missing.
inline void createWorklist(const std::filesystem::path& file) {
    Database::wlDatasourceSqlite setup("setup", file);
    if (setup.updateDatabaseSchema().bad()) throw std::runtime_error("cannot create " + file.string());
}

// Creates worklist.db at file (when missing) and inserts the entries, each as
// one job through WorklistJobStore::insertJob; throws when one is refused.
inline void writeWorklist(const std::filesystem::path& file, const std::vector<WorklistEntry>& entries) {
    const Database::JobSettings settings = worklistJobSettings();
    createWorklist(file);
    for (const WorklistEntry& entry : entries) {
        Database::wlDatasourceSqlite source("store", file);
        Database::WorklistJobStore store(&source, settings);
        if (!store.insertJob(makeWorklistJob(entry, settings))) {
            throw std::runtime_error("the job store refused step " + entry.stepId);
        }
    }
}

// Creates worklist.db at file (when missing) and adds the entries
// entryOf(0) .. entryOf(count - 1) with the job store's statements, a thousand
// to a transaction: for the tests that need many steps.
inline void writeManyEntries(const std::filesystem::path& file, int count,
                             const std::function<WorklistEntry(int)>& entryOf) {
    const Database::JobSettings settings = worklistJobSettings();
    createWorklist(file);
    testing_support::fillJobs(file, settings, 0, count, [&](int n) { return makeWorklistJob(entryOf(n), settings); });
}

}  // namespace dicom_test
