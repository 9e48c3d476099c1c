// The memory a C-FIND request holds follows the request, not the worklist: a
// universal query over thousands of steps holds no more than one over a few
// hundred. Every operator new of this program is counted (HeapCounter.h; this
// executable has nothing else in it), so DCMTK's datasets and the provider's
// rows are.
// SQLite's own memory is left out: its page cache has a fixed limit. No log
// is installed: a log kept in memory would grow with every statement.

#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"

#include "database/wlDatasourceSqlite.h"

#include "FindRequest.h"
#include "WorklistEntries.h"
#include "support/HeapCounter.h"
#include "support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

dicom_test::WorklistEntry entryOf(int n) {
    dicom_test::WorklistEntry e;
    const std::string number = std::to_string(n);
    e.stepId = "S" + number;
    e.patientId = "P" + number;
    e.patientName = "Müller^Jürgen" + number;
    e.accessionNumber = "A" + number;
    e.procedureId = "RP" + number;
    e.protocolCodes = {{fmt::format("C{}", n % 5), "LOCAL"}};
    return e;
}

// The most bytes a universal query over a worklist of count steps held
// above what the program held before it, its responses taken one by one as
// the SCP takes them.
long long peakOfUniversalQuery(int count) {
    testing_support::TempDir dir;
    const auto file = dir / "worklist.db";
    dicom_test::writeManyEntries(file, count, entryOf);

    Config::DicomEntity latin1;
    latin1.AETitle = "REMOTEAE";
    latin1.characterSet = "ISO_IR 100";
    DcmDataset identifier = dicom_test::request(
        {"PatientName", "PatientID", "AccessionNumber", "RequestedProcedureID", "ScheduledProcedureStepSequence"});
    wlProviderDicomFind provider(7, {}, std::make_unique<Database::wlDatasourceSqlite>("7", file));
    provider.setEntity(latin1);

    const long long before = testing_support::heap::inUse();
    testing_support::heap::resetPeak();
    wlDimseStatus status(DimseStatus::Pending);
    EXPECT_TRUE(provider.startFind(&identifier, status).good());
    int responses = 0;
    while (provider.nextResponse(status) != nullptr) ++responses;
    EXPECT_EQ(status.status, DimseStatus::Success);
    EXPECT_EQ(responses, count);
    return testing_support::heap::peak() - before;
}

TEST(WorklistFindMemory, DoesNotGrowWithTheMatchCount) {
    const long long few = peakOfUniversalQuery(400);
    const long long many = peakOfUniversalQuery(4000);
    EXPECT_GT(few, 0);
    // The steps' keys are all that grows: 8 bytes per step, in a vector that
    // doubles its capacity.
    EXPECT_LT(many, few + 64 * 1024) << "400 steps: " << few << " bytes, 4000 steps: " << many << " bytes";
}

}  // namespace
