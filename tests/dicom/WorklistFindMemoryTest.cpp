// The memory a C-FIND request holds follows the request, not the worklist: a
// universal query over thousands of steps holds no more than one over a few
// hundred. Every operator new of this program is counted (this executable has
// nothing else in it), so DCMTK's datasets and the provider's rows are.
// SQLite's own memory is left out: its page cache has a fixed limit. No log
// is installed: a log kept in memory would grow with every statement.

#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"

#include "database/wlDatasourceSqlite.h"

#include "FindRequest.h"
#include "WorklistEntries.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Bytes handed out by operator new and not yet returned, and their highest
// mark since the last reset.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* allocate(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return nullptr;
    const std::size_t live = liveBytes += malloc_usable_size(memory);
    std::size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return memory;
}

void release(void* memory) noexcept {
    if (memory == nullptr) return;
    liveBytes -= malloc_usable_size(memory);
    std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void* operator new[](std::size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}

namespace {

dicom_test::WorklistEntry entryOf(int n) {
    dicom_test::WorklistEntry e;
    const std::string number = std::to_string(n);
    e.stepId = "S" + number;
    e.patientId = "P" + number;
    e.patientName = "Müller^Jürgen" + number;
    e.accessionNumber = "A" + number;
    e.procedureId = "RP" + number;
    e.protocolCodes = {{"C" + std::to_string(n % 5), "LOCAL"}};
    return e;
}

// The most bytes a universal query over a worklist of count steps held
// above what the program held before it, its responses taken one by one as
// the SCP takes them.
std::size_t peakOfUniversalQuery(int count) {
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

    const std::size_t before = liveBytes.load();
    peakBytes = before;
    wlDimseStatus status(DimseStatus::Pending);
    EXPECT_TRUE(provider.startFind(&identifier, status).good());
    int responses = 0;
    while (provider.nextResponse(status) != nullptr) ++responses;
    EXPECT_EQ(status.status, DimseStatus::Success);
    EXPECT_EQ(responses, count);
    return peakBytes.load() - before;
}

TEST(WorklistFindMemory, DoesNotGrowWithTheMatchCount) {
    const std::size_t few = peakOfUniversalQuery(400);
    const std::size_t many = peakOfUniversalQuery(4000);
    EXPECT_GT(few, 0u);
    // The steps' keys are all that grows: 8 bytes per step, in a vector that
    // doubles its capacity.
    EXPECT_LT(many, few + 64 * 1024) << "400 steps: " << few << " bytes, 4000 steps: " << many << " bytes";
}

}  // namespace
