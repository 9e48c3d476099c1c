/*
 * Builds wlProviderDicomMPPS instances that share one MppsGroupWriter on a temporary worklist.db.
 * It fills DIMSE N-CREATE and N-SET requests the way the SCP does and returns what the provider
 * left in the condition, the status object and the response. A separate raw connection seeds rows
 * and reads them back, through rows and dump, to check the outcome.
 */
#pragma once

// The MPPS provider's tests on a real worklist.db in a temporary folder: the
// fixture with its seeded steps, the writer the providers share, and the
// calls of N-CREATE and N-SET as the SCP makes them.

#include "dicom/MppsGroupWriter.h"
#include "dicom/wlProviderDicomMPPS.h"

#include "dicom/DimseStatus.h"

#include "MppsDatasets.h"

#include "database/RawDatabase.h"
#include "database/wlDatasourceSqlite.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dicom_test {

using Rows = std::vector<std::vector<std::string>>;

// The default Affected or Requested SOP Instance UID of the requests built here.
inline constexpr const char* uid = "1.2.826.0.1.3680043.2.1143.10";

// Keeps the wlDimseStatus and the response status apart, so a test can check each one.
struct Outcome {
    OFCondition condition;
    std::uint16_t status;          // left in the wlDimseStatus
    std::uint16_t responseStatus;  // written into the response
    std::string responseUid;       // N-CREATE: the response's Affected SOP Instance UID
};

class MppsProviderTest : public testing::Test {
protected:
    MppsProviderTest() {
        // The schema is created through its own "setup" datasource before the raw connection seeds
        // rows. Clearing the log afterwards keeps schema messages out of the tests' checks.
        EXPECT_TRUE(Database::wlDatasourceSqlite("setup", path_).updateDatabaseSchema().good());
        // A patient with two requested procedures: RP1 with the steps SPS1
        // and SPS2, RP2 with SPS10 (key 10) and SPS3 (key 3).
        db().exec(
            "INSERT INTO patients (p_id, patient_id, name_dicom) VALUES (1, 'P1', 'Doe^Jane');"
            "INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'A1');"
            "INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id) VALUES (1, 1, 'RP1');"
            "INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id) VALUES (2, 1, 'RP2');"
            "INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id) "
            "VALUES (1, 1, 'SPS1'), (2, 1, 'SPS2'), (10, 2, 'SPS10'), (3, 2, 'SPS3');");
        log_->clear();
    }

    // Opened on first use; the constructor's seeding is that first use.
    database_test::RawDatabase& db() {
        if (!raw_) raw_ = std::make_unique<database_test::RawDatabase>(path_);
        return *raw_;
    }

    // The UID generator returns generatedUid_ when it is called, so a test can change it before a
    // request.
    std::unique_ptr<wlProviderDicomMPPS> provider(wlProviderChecks checks = {}) {
        return std::make_unique<wlProviderDicomMPPS>(
            1, checks, [this] { return generatedUid_; }, writer_);
    }

    // requestUid null: the request has no Affected SOP Instance UID.
    Outcome create(DcmDataset dataset, const char* requestUid = uid, wlProviderChecks checks = {}) {
        return create(*provider(checks), std::move(dataset), requestUid);
    }

    // The same on a given provider (the one of an association).
    static Outcome create(wlProviderDicomMPPS& provider, DcmDataset dataset, const char* requestUid = uid) {
        // The request is zero-initialised, so any field not set here stays empty.
        T_DIMSE_N_CreateRQ request{};
        std::strcpy(request.AffectedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass);
        // Only with a UID is the option flag set; otherwise the request carries no Affected SOP
        // Instance UID.
        if (requestUid != nullptr) {
            std::strcpy(request.AffectedSOPInstanceUID, requestUid);
            request.opts = O_NCREATE_AFFECTEDSOPINSTANCEUID;
        }
        request.DataSetType = DIMSE_DATASET_PRESENT;
        T_DIMSE_N_CreateRSP response{};
        // Preset to failure so that a response the provider never writes does not read as success.
        response.DimseStatus = DimseStatus::ProcessingFailure;
        wlDimseStatus status(DimseStatus::Success);
        const OFCondition cond = provider.processNCreate(request, &dataset, response, status);
        return {cond, status.status, response.DimseStatus, response.AffectedSOPInstanceUID};
    }

    Outcome set(DcmDataset dataset, const std::string& requestUid = uid, wlProviderChecks checks = {}) {
        return set(*provider(checks), std::move(dataset), requestUid);
    }

    static Outcome set(wlProviderDicomMPPS& provider, DcmDataset dataset, const std::string& requestUid = uid) {
        T_DIMSE_N_SetRQ request{};
        std::strcpy(request.RequestedSOPClassUID, UID_ModalityPerformedProcedureStepSOPClass);
        // Copies at most 64 characters, the longest a UID may be; the zero-initialised request
        // keeps a terminator after them.
        std::strncpy(request.RequestedSOPInstanceUID, requestUid.c_str(), 64);
        request.DataSetType = DIMSE_DATASET_PRESENT;
        T_DIMSE_N_SetRSP response{};
        response.DimseStatus = DimseStatus::ProcessingFailure;
        wlDimseStatus status(DimseStatus::Success);
        const OFCondition cond = provider.processNSet(request, &dataset, response, status);
        // An N-SET response carries no instance UID, so responseUid stays empty.
        return {cond, status.status, response.DimseStatus, {}};
    }

    void createStored() {
        const Outcome created = create(nCreateDataset());
        ASSERT_TRUE(created.condition.good()) << created.condition.text();
    }

    // Every row of every table, table by table.
    std::vector<std::string> dump() {
        std::vector<std::string> lines;
        // Every table in sqlite_master, with rows in rowid order, so two dumps taken before and
        // after a request compare equal only if nothing changed.
        for (const auto& table : db().rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
            for (const auto& row : db().rows("SELECT * FROM " + table[0] + " ORDER BY rowid")) {
                std::string line = table[0] + ":";
                for (const auto& value : row) line += " " + value;
                lines.push_back(line);
            }
        }
        return lines;
    }

    Rows rows(const std::string& sql) { return db().rows(sql); }

    // The ERROR lines joined one per line, for a failing assertion's message.
    std::string errorLines() const {
        std::string text;
        for (const auto& line : log_->lines()) {
            if (line.level == "ERROR") text += line.text + "\n";
        }
        return text;
    }

    // Declared before path_ and writer_, whose initialisers read it. Moving it below them would
    // build the path from an unconstructed folder.
    testing_support::TempDir dir_;
    testing_support::ScopedMemoryLog log_;
    const std::filesystem::path path_ = dir_ / "worklist.db";
    std::unique_ptr<database_test::RawDatabase> raw_;
    std::string generatedUid_ = "1.2.826.0.1.3680043.2.1143.99";
    // The writer opens its own "MPPS" connection to the same file, separate from raw_; a test may
    // replace it before the first request.
    std::shared_ptr<MppsGroupWriter> writer_ =
        std::make_shared<MppsGroupWriter>(std::make_unique<Database::wlDatasourceSqlite>("MPPS", path_));
};

}  // namespace dicom_test
