#pragma once

#include "database/WorklistJob.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// A workspace with its own configuration.xml: the value checks on or off,
// accession numbers from the counter ("ACC" and nine digits, from 1), so that
// they read no clock. The log is in memory.
class JobTest : public ::testing::Test {
protected:
    JobTest() {
        Database::TimeBasedIdGenerator::processWide().reset();
        useSettings(true);
    }

    void useSettings(bool checkValueRepresentation) {
        std::filesystem::create_directories(getConfigDirectory());
        std::ofstream(getConfigurationFile())
            << "<Corvane version=\"3\"><DICOM checkValueRepresentation=\"" << (checkValueRepresentation ? 1 : 0)
            << "\" accNoSuffixType=\"IncrementedId\" accNoPrefix=\"ACC\" accNoID=\"0\"/></Corvane>";
        Config::Settings* settings = Config::Settings::instance(true);
        EXPECT_TRUE(settings->isLoaded());
        EXPECT_EQ(settings->getDicomSettings()->getCheckValueRepresentation(), checkValueRepresentation);
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
};

}  // namespace database_test
