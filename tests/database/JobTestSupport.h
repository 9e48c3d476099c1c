#pragma once

#include "database/JobSettings.h"
#include "database/WorklistJob.h"

#include "support/MemoryLog.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace database_test {

using Strings = std::vector<std::string>;

// The sequence of a top-level attribute, and the step's sequence.
inline const DcmTagKey noSequence(0xFFFF, 0xFFFF);
inline const DcmTagKey stepSequence = DCM_ScheduledProcedureStepSequence;

// The value of the first column of that name in the row; "<none>" without one.
inline std::string valueOf(const Database::Dataset& dataset, const std::string& column) {
    const Database::Attribute* attribute = dataset.getRelation().findAttribute(column);
    return attribute == nullptr ? "<none>" : attribute->value;
}

// Every column of the job's rows in order, as "table.column = value", or
// "table.column := value" for a sub-select; protocol codes as
// "protocol_codes[i].column = value".
inline Strings rowsOf(const Database::WorklistJob& job) {
    Strings rows;
    const auto add = [&rows](const Database::Dataset& dataset, const std::string& table) {
        for (const Database::Attribute& attribute : dataset.getRelation()) {
            const char* assign = attribute.kind == Database::ValueKind::SubSelect ? " := " : " = ";
            rows.push_back(table + "." + attribute.name + assign + attribute.value);
        }
    };
    add(job.patient(), "patients");
    add(job.imagingServiceRequest(), "imaging_service_requests");
    add(job.requestedProcedure(), "requested_procedures");
    add(job.visit(), "visits");
    add(job.scheduledProcedureStep(), "scheduled_procedure_steps");
    int index = 0;
    for (const Database::SProtocolCodeDataset& code : job.protocolCodes()) {
        add(code, "protocol_codes[" + std::to_string(index++) + "]");
    }
    return rows;
}

// Job settings of tests: the value checks as given, accession numbers "ACC"
// and nine digits from a counter of their own (from 1, so they read no clock),
// UIDs from DCMTK's generator. Copies share the counter; any thread.
inline Database::JobSettings testJobSettings(bool checkValueRepresentation = true) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    return {checkValueRepresentation,
            [counter] {
                const std::string number = std::to_string(++*counter);
                return "ACC" + std::string(number.size() < 9 ? 9 - number.size() : 0, '0') + number;
            },
            [] {
                char uid[65] = {};
                dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
                return std::string(uid);
            }};
}

// Jobs with the settings of testJobSettings, the time-based IDs started
// afresh and the log in memory at debug level.
class JobTest : public ::testing::Test {
protected:
    JobTest() {
        Database::TimeBasedIdGenerator::processWide().reset();
        log_->setLevel(stdext::LogLevel::Debug);
    }

    // Turns the value checks on or off for the jobs made afterwards.
    void useSettings(bool checkValueRepresentation) { settings_.checkValueRepresentation = checkValueRepresentation; }

    Database::WorklistJob newJob(const std::string& id) const { return Database::WorklistJob(id, settings_); }

    testing_support::ScopedMemoryLog log_;
    Database::JobSettings settings_ = testJobSettings();
};

}  // namespace database_test
