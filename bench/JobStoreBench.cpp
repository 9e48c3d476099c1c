// How fast the job store writes new orders into worklist.db, and whether it
// stays as fast when the database has grown.
//
// 2,000 complete jobs of 200 patients go into a fresh worklist.db, each through
// WorklistJobStore::insertJob, on one data source held open across the jobs
// as a long-running writer holds it; then the database is filled to 18,000
// jobs (the same statements, many jobs to a transaction, to save time) and the
// next 2,000 are timed again. Beside them: the raw SQLite rate of one
// 8-statement transaction in the program's journal settings. Both rates hang on how fast the disk
// makes a commit durable, which other work on the machine changes from second
// to second, so the anchor is measured in slices between the slices of jobs,
// and each round's jobs are compared with the anchor of the same round.
//
// The files lie in the system's temporary folder ($TMPDIR, else /tmp): point
// TMPDIR at the disk worklist.db is meant to live on.
//
// Targets: jobs per second at least 60% of the raw rate; the time per job at
// 18,000-20,000 stored jobs at most 1.5 times that at 0-2,000.

#include "database/JobSettings.h"
#include "database/WorklistJob.h"
#include "database/WorklistJobStore.h"
#include "database/wlDatasourceSqlite.h"

#include "support/FillJobs.h"
#include "support/RawSqliteRate.h"
#include "support/TempDir.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int jobsPerRound = 2000;
constexpr int filledJobs = 18000;
constexpr int patients = 200;
constexpr int cancels = 200;
// A round is measured in this many slices of jobs, each after a slice of the
// anchor.
constexpr int slices = 10;
constexpr int anchorTransactionsPerSlice = 50;

const DcmTagKey noSequence(0xFFFF, 0xFFFF);

Database::JobSettings jobSettings() {
    Database::JobSettings settings;
    settings.createUID = [] {
        char uid[65] = {};
        dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
        return std::string(uid);
    };
    return settings;
}

// Order n: patient n % 200, its own accession number, procedure and step, a
// visit and two protocol codes; the study instance UID and the start date and
// time are left to the store, as most orders leave them.
Database::WorklistJob makeJob(int n, const Database::JobSettings& settings) {
    const std::string number = std::to_string(n);
    const std::string patient = std::to_string(n % patients);
    Database::WorklistJob job("J" + number, settings);
    const struct {
        DcmTagKey sequence;
        DcmTagKey tag;
        std::string value;
    } values[] = {
        {noSequence, DCM_PatientName, "Doe^Patient" + patient},
        {noSequence, DCM_PatientID, "P" + patient},
        {noSequence, DCM_PatientBirthDate, "19700101"},
        {noSequence, DCM_PatientSex, "F"},
        {noSequence, DCM_AccessionNumber, "A" + number},
        {noSequence, DCM_ReferringPhysicianName, "Smith^Jane"},
        {noSequence, DCM_AdmissionID, "V" + number},
        {noSequence, DCM_InstitutionName, "North Clinic"},
        {noSequence, DCM_CurrentPatientLocation, "Ward 1"},
        {noSequence, DCM_RequestedProcedureID, "RP" + number},
        {noSequence, DCM_RequestedProcedureDescription, "CT head"},
        {DCM_ScheduledProcedureStepSequence, DCM_ScheduledStationAETitle, "CT1"},
        {DCM_ScheduledProcedureStepSequence, DCM_Modality, "CT"},
        {DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepDescription, "CT head plain"},
        {DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepID, "SPS" + number},
        {DCM_ScheduledProcedureStepSequence, DCM_ScheduledProcedureStepLocation, "Room 1"},
        {DCM_ScheduledProtocolCodeSequence, DCM_CodeValue, "C1"},
        {DCM_ScheduledProtocolCodeSequence, DCM_CodingSchemeDesignator, "LOCAL"},
        {DCM_ScheduledProtocolCodeSequence, DCM_CodeMeaning, "Head"},
        {DCM_ScheduledProtocolCodeSequence, DCM_CodeValue, "C2"},
        {DCM_ScheduledProtocolCodeSequence, DCM_CodingSchemeDesignator, "LOCAL"},
        {DCM_ScheduledProtocolCodeSequence, DCM_CodeMeaning, "Plain"},
    };
    for (const auto& value : values) {
        if (!job.insertAttribute(value.sequence, value.tag, value.value)) {
            throw std::runtime_error("job " + number + ": " + job.takeLastError());
        }
    }
    return job;
}

using Seconds = std::chrono::duration<double>;

// Inserts jobs first..last-1, each through insertJob on one data source held
// open; the seconds taken, without the making of the jobs (the order intake's
// work).
double insertJobs(const std::filesystem::path& file, const Database::JobSettings& settings, int first, int last) {
    std::vector<Database::WorklistJob> jobs;
    jobs.reserve(static_cast<std::size_t>(last - first));
    for (int n = first; n < last; ++n) jobs.push_back(makeJob(n, settings));
    const auto begin = std::chrono::steady_clock::now();
    Database::wlDatasourceSqlite source("bench", file);
    if (source.open(false).bad()) throw std::runtime_error("cannot open worklist.db");
    for (Database::WorklistJob& job : jobs) {
        Database::WorklistJobStore store(&source, settings);
        if (!store.insertJob(std::move(job))) throw std::runtime_error("a job failed");
    }
    return Seconds(std::chrono::steady_clock::now() - begin).count();
}

// Cancels the jobs first..last-1; the seconds taken.
double cancelJobs(const std::filesystem::path& file, const Database::JobSettings& settings, int first, int last) {
    const auto begin = std::chrono::steady_clock::now();
    for (int n = first; n < last; ++n) {
        Database::wlDatasourceSqlite source("bench", file);
        Database::WorklistJobStore store(&source, settings);
        if (!store.deleteJob(makeJob(n, settings))) throw std::runtime_error("cancel " + std::to_string(n) + " failed");
    }
    return Seconds(std::chrono::steady_clock::now() - begin).count();
}

struct Round {
    double jobsPerSecond = 0;
    double msPerJob = 0;
    double anchorTransactionsPerSecond = 0;
};

// Inserts jobs first..first+jobsPerRound-1 in slices, each after a slice of
// the anchor.
Round measureRound(const std::filesystem::path& folder, const std::filesystem::path& file,
                   const Database::JobSettings& settings, int first) {
    double jobSeconds = 0;
    double anchorSeconds = 0;
    const int perSlice = jobsPerRound / slices;
    for (int slice = 0; slice < slices; ++slice) {
        anchorSeconds += anchorTransactionsPerSlice /
                         bench_support::rawSqliteTransactionsPerSecond(folder, anchorTransactionsPerSlice);
        jobSeconds += insertJobs(file, settings, first + slice * perSlice, first + (slice + 1) * perSlice);
    }
    Round round;
    round.jobsPerSecond = jobsPerRound / jobSeconds;
    round.msPerJob = 1000.0 * jobSeconds / jobsPerRound;
    round.anchorTransactionsPerSecond = slices * anchorTransactionsPerSlice / anchorSeconds;
    return round;
}

}  // namespace

int main() {
    try {
        testing_support::TempDir folder;
        const std::filesystem::path file = folder / "worklist.db";
        const Database::JobSettings settings = jobSettings();
        {
            Database::wlDatasourceSqlite setup("bench", file);
            if (setup.updateDatabaseSchema().bad()) throw std::runtime_error("cannot create worklist.db");
        }

        const Round first = measureRound(folder.path(), file, settings, 0);
        testing_support::fillJobs(file, settings, jobsPerRound, filledJobs,
                                  [&settings](int n) { return makeJob(n, settings); });
        const Round last = measureRound(folder.path(), file, settings, filledJobs);
        const double cancelSeconds = cancelJobs(file, settings, filledJobs, filledJobs + cancels);

        const double rateRatio = first.jobsPerSecond / first.anchorTransactionsPerSecond;
        const double growth = last.msPerJob / first.msPerJob;
        std::printf(
            "jobs 0-%d:         %.0f jobs/s, %.3f ms per job; raw SQLite anchor %.0f transactions/s "
            "(8 INSERTs each)\n",
            jobsPerRound, first.jobsPerSecond, first.msPerJob, first.anchorTransactionsPerSecond);
        std::printf("jobs %d-%d: %.0f jobs/s, %.3f ms per job; raw SQLite anchor %.0f transactions/s\n", filledJobs,
                    filledJobs + jobsPerRound, last.jobsPerSecond, last.msPerJob, last.anchorTransactionsPerSecond);
        std::printf("jobs per second / anchor at 0:   %.2f (target >= 0.60): %s\n", rateRatio,
                    rateRatio >= 0.6 ? "met" : "MISSED");
        std::printf("time per job at %d / at 0: %.2f (target <= 1.50): %s\n", filledJobs, growth,
                    growth <= 1.5 ? "met" : "MISSED");
        std::printf("cancel at %d jobs: %.3f ms per job\n", filledJobs + jobsPerRound,
                    1000.0 * cancelSeconds / cancels);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_job_store: %s\n", e.what());
        return 1;
    }
}
