// How fast the SCP answers a modality's worklist query, and how that grows
// with the worklist.
//
// worklist.db is filled through the job store with N scheduled steps (by
// default N = 1,000, then 10,000, then 100,000; the numbers can be given on
// the command line, e.g. `bench_worklist_find 1000 10000`): realistic names,
// two steps per patient, start dates over 60 days around today, 20 stations.
// For each N the SCP runs on 127.0.0.1 and a requester opens one association
// per query and repeats it, timing each C-FIND from the request to the final
// response:
//   selective        one patient ID (another patient each time);
//   station-today    one station's steps of today;
//   universal        every step (fewer repeats: it answers N responses).
// Each asks the return keys a modality typically asks, the Scheduled Protocol
// Code Sequence included. p50 and p99 are printed per query and N.
//
// Anchor: a C-ECHO round trip on the same association, in the same run (the
// floor of any DIMSE exchange here); the queries' p50 are printed as ratios
// to it. The raw SQLite transaction rate (bench_support) is printed beside
// them for the disk's state in this run.
//
// Targets at N = 100,000: selective under 5 ms at p50, station-today under
// 20 ms at p50.
//
// Options: --repeats R (selective and station-today, default 200),
// --universal-repeats R (default 20 at N <= 10,000, 3 above).

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/WorklistJobStore.h"
#include "database/wlDatasourceSqlite.h"
#include "dicom/wlDicomScp.h"
#include "platform/Thread.h"
#include "server/wlProviderFactory.h"

#include "dicom/WorklistEntries.h"
#include "support/FillJobs.h"
#include "support/RawSqliteRate.h"
#include "support/ScopedProgramData.h"
#include "support/TcpPort.h"
#include "support/TestScu.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpath.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int stations = 20;
constexpr int days = 60;

const char* const surnames[] = {"Müller",    "Schmidt", "Schneider", "Fischer",  "Weber",   "Meyer",   "Wagner",
                                "Becker",    "Schulz",  "Hoffmann",  "Smith",    "Johnson", "Brown",   "García",
                                "Rossi",     "Dubois",  "Novak",     "Kowalski", "Nielsen", "O'Brien", "Jansen",
                                "Lindqvist", "Horvath", "Popescu",   "Costa"};
const char* const givenNames[] = {"Anna",  "Hans", "Maria", "Peter", "Sophie", "Lukas", "Emma",
                                  "Jonas", "Mia",  "Felix", "Lena",  "Paul",   "Clara", "Ben",
                                  "Laura", "Noah", "Julia", "Elias", "Zoë",    "Jürgen"};
const char* const modalities[] = {"CT", "MR", "US", "CR", "MG"};

std::string dateOf(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[9];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::string today() {
    return dateOf(std::time(nullptr));
}

std::string stationOf(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "ST%02d", n % stations + 1);
    return text;
}

std::string patientIdOf(int patient) {
    char text[16];
    std::snprintf(text, sizeof text, "PID%07d", patient);
    return text;
}

// Step n: patient n / 2, station n % 20, a date within 30 days before and 29
// after today, a quarter-hour between 07:00 and 18:00.
dicom_test::WorklistEntry entryOf(int n) {
    dicom_test::WorklistEntry e;
    const int patient = n / 2;
    const std::string number = std::to_string(n);
    e.patientId = patientIdOf(patient);
    const unsigned mix = static_cast<unsigned>(patient) * 2654435761u;
    e.patientName =
        std::string(surnames[mix % std::size(surnames)]) + "^" + givenNames[(mix >> 8) % std::size(givenNames)];
    e.birthDate = "19" + std::to_string(40 + patient % 60) + "0" + std::to_string(1 + patient % 9) + "1" +
                  std::to_string(patient % 10);
    e.sex = patient % 2 == 0 ? "F" : "M";
    e.accessionNumber = "A" + number;
    e.procedureId = "RP" + number;
    e.stepId = "SPS" + number;
    e.stationAETitle = stationOf(n);
    e.stationName = "Room " + e.stationAETitle;
    e.modality = modalities[(n % stations) % std::size(modalities)];
    // Each station's steps, in turn, over the 60 days.
    const int day = (n / stations) % days - days / 2;
    e.startDate = dateOf(std::time(nullptr) + static_cast<std::time_t>(day) * 86400);
    const int quarter = (n * 13) % 44;
    char time[16];
    std::snprintf(time, sizeof time, "%02d%02d00", 7 + quarter / 4, quarter % 4 * 15);
    e.startTime = time;
    e.stepDescription = e.modality + " examination";
    e.admissionId = "V" + number;
    e.protocolCodes = {{"P" + std::to_string(n % 10), "LOCAL"}};
    return e;
}

// The identifier of a modality's query: the return keys a modality typically
// asks, with the matching values given as (tag in the step item or not, tag,
// value). Built from a template made once: DCMTK finds a key's name by
// searching its whole dictionary.
struct MatchingValue {
    bool inStep;
    DcmTagKey tag;
    std::string value;
};

DcmDataset identifier(const std::vector<MatchingValue>& matching) {
    static const DcmDataset keys = [] {
        DcmDataset dataset;
        DcmPathProcessor paths;
        for (const char* key :
             {"SpecificCharacterSet", "PatientName", "PatientID", "PatientBirthDate", "PatientSex", "AccessionNumber",
              "ReferringPhysicianName", "StudyInstanceUID", "RequestedProcedureDescription", "RequestedProcedureID",
              "AdmissionID", "ScheduledProcedureStepSequence[0].Modality",
              "ScheduledProcedureStepSequence[0].ScheduledStationAETitle",
              "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate",
              "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime",
              "ScheduledProcedureStepSequence[0].ScheduledProcedureStepDescription",
              "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID",
              "ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence"}) {
            if (paths.applyPathWithValue(&dataset, key).bad()) throw std::runtime_error(std::string("bad key ") + key);
        }
        return dataset;
    }();
    DcmDataset dataset(keys);
    for (const MatchingValue& match : matching) {
        DcmItem* item = &dataset;
        if (match.inStep && dataset.findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, item, 0).bad()) {
            throw std::runtime_error("no step item");
        }
        if (item->putAndInsertString(match.tag, match.value.c_str()).bad()) throw std::runtime_error("bad value");
    }
    return dataset;
}

struct Figures {
    double p50 = 0;
    double p99 = 0;
    std::size_t responses = 0;  // of the last repeat
};

Figures figuresOf(std::vector<double> times, std::size_t responses) {
    std::sort(times.begin(), times.end());
    const auto at = [&times](double q) {
        const auto index = static_cast<std::size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
        return times[std::min(index, times.size() - 1)];
    };
    return {at(0.50), at(0.99), responses};
}

// One association; the query made by makeQuery(repeat) is run repeats times.
template <typename MakeQuery>
Figures timeQuery(int port, int repeats, MakeQuery makeQuery) {
    testing_support::TestScu scu("BENCH", "KRVN", port, 600);
    scu.propose(1, UID_FINDModalityWorklistInformationModel, {UID_LittleEndianExplicitTransferSyntax});
    if (scu.connect().bad()) throw std::runtime_error("association refused");
    std::vector<double> times;
    std::size_t responses = 0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        DcmDataset query = makeQuery(repeat);
        DIC_US messageId = 0;
        const auto begin = Clock::now();
        if (scu.find(1, query, messageId).bad()) throw std::runtime_error("C-FIND-RQ not sent");
        responses = 0;
        for (;;) {
            testing_support::TestScu::FindResponse response;
            if (scu.receiveFindResponse(response).bad()) throw std::runtime_error("no C-FIND-RSP");
            if (response.status != 0xFF00 && response.status != 0xFF01) {
                if (response.status != 0x0000) throw std::runtime_error("C-FIND failed");
                break;
            }
            ++responses;
        }
        times.push_back(Milliseconds(Clock::now() - begin).count());
    }
    (void)scu.release();
    return figuresOf(times, responses);
}

Figures timeEcho(int port, int repeats) {
    testing_support::TestScu scu("BENCH", "KRVN", port, 60);
    scu.propose(1, UID_VerificationSOPClass);
    if (scu.connect().bad()) throw std::runtime_error("association refused");
    std::vector<double> times;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const auto begin = Clock::now();
        if (scu.echo(1).bad()) throw std::runtime_error("C-ECHO failed");
        times.push_back(Milliseconds(Clock::now() - begin).count());
    }
    (void)scu.release();
    return figuresOf(times, 0);
}

void writeConfiguration(int port) {
    std::filesystem::create_directories(getConfigDirectory());
    std::ofstream(getConfigurationFile()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
  <DICOM AETitle="KRVN" port=")" << port << R"(" ACSETimeout="30" DIMSETimeout="600">
    <Entities><Entity name="Bench" AETitle="BENCH" characterSet="ISO_IR 100"/></Entities>
  </DICOM>
  <General logLevel="Off"/>
</Corvane>
)";
    std::filesystem::permissions(getConfigurationFile(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
    if (!Config::Settings::instance(true)->isLoaded()) throw std::runtime_error("configuration not loaded");
}

void print(const char* name, int n, const Figures& f, double anchor) {
    std::printf("N=%-7d %-14s p50 %9.3f ms  p99 %9.3f ms  (%zu responses)  p50/anchor %8.1f\n", n, name, f.p50, f.p99,
                f.responses, f.p50 / anchor);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<int> sizes;
        int repeats = 200;
        int universalRepeats = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument == "--repeats" && i + 1 < argc) {
                repeats = std::atoi(argv[++i]);
            } else if (argument == "--universal-repeats" && i + 1 < argc) {
                universalRepeats = std::atoi(argv[++i]);
            } else {
                sizes.push_back(std::atoi(argument.c_str()));
            }
        }
        if (sizes.empty()) sizes = {1000, 10000, 100000};
        std::sort(sizes.begin(), sizes.end());
        if (repeats < 1 || sizes.front() < 2) throw std::invalid_argument("usage: bench_worklist_find [N...]");

        testing_support::ScopedProgramData programData;
        const int port = testing_support::freeTcpPort();
        writeConfiguration(port);
        std::filesystem::create_directories(getDataDirectory());
        const std::filesystem::path file = getDatabaseFile();
        if (wlProviderFactory::instance().updateDatabaseSchema().bad()) {
            throw std::runtime_error("cannot create worklist.db");
        }

        wlDicomScp scp;
        scp.SetBindAddress("127.0.0.1");
        platform::Thread server;
        if (!server.start("bench-scp", [&scp] { scp.Run(); })) throw std::runtime_error("SCP thread");
        if (!testing_support::waitUntilListening(static_cast<std::uint16_t>(port))) {
            throw std::runtime_error("SCP not listening");
        }

        const std::string day = today();
        const Database::JobSettings settings = dicom_test::worklistJobSettings();
        int filled = 0;
        for (const int n : sizes) {
            const auto fillBegin = Clock::now();
            testing_support::fillJobs(file, settings, filled, n, [&settings](int step) {
                return dicom_test::makeWorklistJob(entryOf(step), settings);
            });
            filled = n;
            std::printf("N=%-7d filled in %.1f s\n", n,
                        std::chrono::duration<double>(Clock::now() - fillBegin).count());
            const double anchorRate = bench_support::rawSqliteTransactionsPerSecond(programData.path(), 50);
            const Figures echo = timeEcho(port, repeats);
            std::printf("N=%-7d anchor: C-ECHO p50 %.3f ms, p99 %.3f ms; raw SQLite %.0f transactions/s\n", n, echo.p50,
                        echo.p99, anchorRate);

            const int patients = n / 2;
            const Figures selective = timeQuery(port, repeats, [&](int repeat) {
                const int patient = static_cast<int>((static_cast<unsigned>(repeat) * 2654435761u) % patients);
                return identifier({{false, DCM_PatientID, patientIdOf(patient)}});
            });
            print("selective", n, selective, echo.p50);
            const Figures stationToday = timeQuery(port, repeats, [&](int repeat) {
                return identifier({{true, DCM_ScheduledStationAETitle, stationOf(repeat)},
                                   {true, DCM_ScheduledProcedureStepStartDate, day}});
            });
            print("station-today", n, stationToday, echo.p50);
            const int universal = universalRepeats > 0 ? universalRepeats : (n <= 10000 ? 20 : 3);
            const Figures all = timeQuery(port, universal, [&](int) { return identifier({}); });
            print("universal", n, all, echo.p50);
            if (n == 100000) {
                std::printf(
                    "targets at N=100000: selective p50 %.3f ms (< 5 ms): %s; station-today p50 %.3f ms "
                    "(< 20 ms): %s\n",
                    selective.p50, selective.p50 < 5 ? "met" : "MISSED", stationToday.p50,
                    stationToday.p50 < 20 ? "met" : "MISSED");
            }
            std::fflush(stdout);
        }
        if (!scp.Stop(10000)) std::fprintf(stderr, "bench_worklist_find: the SCP did not stop\n");
        server.join();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_worklist_find: %s\n", e.what());
        return 1;
    }
}
