#pragma once

#include "database/WorklistJob.h"
#include "database/WorklistJobStore.h"
#include "database/wlDatasourceSqlite.h"

#include "JobTestSupport.h"
#include "RawDatabase.h"

#include "support/TempDir.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace database_test {

// One order as the order intake hands it over: every value a mapping rule
// yields, empty for a rule the message leaves empty. An empty procedure or
// step ID, accession number or study instance UID is filled in by the store.
struct Order {
    std::string patientId = "P1";
    std::string patientName = "Doe^John";
    std::string birthDate = "19700101";
    std::string accessionNumber = "A1";
    // The visit; nullopt: the mapping has no rule for it.
    std::optional<std::string> admissionId = std::string();
    std::optional<std::string> institution = std::string("North Clinic");
    std::optional<std::string> location = std::string("Ward 1");
    std::string procedureId = "RP1";
    std::string procedureDescription = "CT head";
    std::string stepId = "SPS1";
    std::string stepDescription = "CT head plain";
    std::string stepLocation = "Room 1";
    std::vector<std::pair<std::string, std::string>> protocolCodes = {{"C1", "LOCAL"}, {"C2", "LOCAL"}};
};

// The job of the order, filled tag by tag as the order intake fills it, with
// the value checks on.
inline Database::WorklistJob makeJob(const std::string& id, const Order& order) {
    Database::WorklistJob job(id, Database::JobSettings{});
    const auto put = [&job](const DcmTagKey& sequence, const DcmTagKey& tag, const std::string& value) {
        EXPECT_TRUE(job.insertAttribute(sequence, tag, value)) << job.takeLastError();
    };
    put(noSequence, DCM_PatientName, order.patientName);
    put(noSequence, DCM_PatientID, order.patientId);
    put(noSequence, DCM_PatientComments, "");
    put(noSequence, DCM_PatientBirthDate, order.birthDate);
    put(noSequence, DCM_AccessionNumber, order.accessionNumber);
    put(noSequence, DCM_ReferringPhysicianName, "");
    if (order.admissionId) put(noSequence, DCM_AdmissionID, *order.admissionId);
    if (order.institution) put(noSequence, DCM_InstitutionName, *order.institution);
    if (order.location) put(noSequence, DCM_CurrentPatientLocation, *order.location);
    put(noSequence, DCM_RequestedProcedureID, order.procedureId);
    put(noSequence, DCM_RequestedProcedureDescription, order.procedureDescription);
    put(noSequence, DCM_StudyInstanceUID, "");
    put(stepSequence, DCM_ScheduledStationAETitle, "CT1");
    put(stepSequence, DCM_Modality, "CT");
    put(stepSequence, DCM_ScheduledProcedureStepStartDate, "20240305");
    put(stepSequence, DCM_ScheduledProcedureStepStartTime, "0830");
    put(stepSequence, DCM_ScheduledProcedureStepDescription, order.stepDescription);
    put(stepSequence, DCM_ScheduledProcedureStepID, order.stepId);
    put(stepSequence, DCM_ScheduledProcedureStepLocation, order.stepLocation);
    for (const auto& [value, designator] : order.protocolCodes) {
        put(DCM_ScheduledProtocolCodeSequence, DCM_CodeValue, value);
        put(DCM_ScheduledProtocolCodeSequence, DCM_CodingSchemeDesignator, designator);
        put(DCM_ScheduledProtocolCodeSequence, DCM_CodeMeaning, value + " meaning");
    }
    return job;
}

// A worklist.db with the whole schema in a fresh folder, the store's data
// source on it with the job settings of JobTest, and a raw connection for
// seeding and checking.
class JobStoreTest : public JobTest {
protected:
    JobStoreTest() {
        Database::wlDatasourceSqlite setup("setup", path_);
        EXPECT_TRUE(setup.updateDatabaseSchema().good());
        raw_ = std::make_unique<RawDatabase>(path_);
        log_->clear();
    }

    std::unique_ptr<Database::wlDatasourceSqlite> makeSource(const std::string& client = "store",
                                                             Database::SqliteBusyPolicy busy = {}) const {
        return std::make_unique<Database::wlDatasourceSqlite>(client, path_, busy);
    }

    bool insert(const std::string& id, const Order& order) { return store_.insertJob(makeJob(id, order)); }

    int count(const std::string& table) { return std::stoi(raw_->value("SELECT count(*) FROM " + table)); }

    // The row count of each order table and of the links and codes, in a
    // fixed order, to show that an operation changed nothing.
    std::vector<int> counts() {
        std::vector<int> all;
        for (const char* table : {"patients", "imaging_service_requests", "visits", "requested_procedures",
                                  "scheduled_procedure_steps", "sps_has_protocol_codes", "protocol_codes"}) {
            all.push_back(count(table));
        }
        return all;
    }

    // The writes the data sources ran, in order, read from their "Prepare
    // query" debug lines: "INSERT patients", "UPDATE visits", "DELETE
    // sps_has_protocol_codes".
    Strings writes() const {
        Strings found;
        const std::string marker = "Prepare query: ";
        for (const auto& line : log_->lines()) {
            const std::size_t at = line.text.find(marker);
            if (at == std::string::npos) continue;
            std::istringstream sql(line.text.substr(at + marker.size()));
            std::string verb;
            std::string word;
            std::string table;
            sql >> verb;
            if (verb == "UPDATE") {
                sql >> table;
            } else if (verb == "INSERT" || verb == "DELETE") {
                sql >> word >> table;
            } else {
                continue;
            }
            found.push_back(verb + " " + table);
        }
        return found;
    }

    // Whether any line was logged at error level.
    bool loggedErrors() const {
        const auto lines = log_->lines();
        return std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line.level == "ERROR"; });
    }

    testing_support::TempDir dir_;
    const std::filesystem::path path_ = dir_ / "worklist.db";
    std::unique_ptr<Database::wlDatasourceSqlite> source_ = makeSource();
    Database::WorklistJobStore store_{source_.get(), settings_};
    std::unique_ptr<RawDatabase> raw_;
};

}  // namespace database_test
