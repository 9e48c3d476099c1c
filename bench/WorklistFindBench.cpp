// How fast the SCP answers a modality's worklist query, how that grows with
// the worklist, and how much memory a query holds.
//
// worklist.db is filled through the job store with N scheduled steps (by
// default N = 1,000, then 10,000, then 100,000; the numbers can be given on
// the command line, e.g. `bench_worklist_find 1000 10000`): names
// NAME<patient>^<given name>, two steps per patient, start dates over 60 days
// around today, 20 stations, 5 modalities. For each N the SCP runs on
// 127.0.0.1 and a requester opens one association per query and repeats it,
// timing each C-FIND from the request to the final response:
//   one-patient      one patient ID (another patient each time);
//   station-day      one station's steps of today;
//   name-prefix      PatientName NAME0000005* (11 patients);
//   modality-range   CT steps whose start date lies in a range (today to
//                    today: about 300 steps at N = 100,000);
//   universal        every step (fewer repeats: it answers N responses).
// Each asks the return keys a modality typically asks, the Scheduled Protocol
// Code Sequence included. The requester reads each response's status and
// skips its identifier without decoding it, so that the figures are the
// server's rather than the requester's. p50 and p99 are printed per query and
// N, with the CPU time the server spent per query (this machine runs other
// work beside, which stretches the wall time unevenly; CPU time is steadier).
//
// Anchor: DCMTK's wlmscpfs (from the dcmtk package), in the same run, serving
// one worklist file per step written from the same rows, asked the same
// queries by the same requester (fewer repeats: it reads every file for every
// query); each figure is printed beside its figure, both as ratios, and the
// number of responses of both. A C-ECHO round trip on the same server is
// printed too, the floor of any DIMSE exchange. For the universal query the
// requester's own CPU time is printed (the server cannot answer faster than
// it reads), and the process's peak resident memory during the query beside
// its resident memory just before (the requester runs in the same process and
// holds nothing).
//
// Targets at N = 100,000: one-patient and station-day under 5 ms at p50,
// name-prefix and modality-range under 10 ms at p50, universal at least 4
// times faster than wlmscpfs, and under 64 MB more resident memory than idle.
//
// Options: --repeats R (the selective queries, default 200),
// --universal-repeats R (default 20 at N <= 10,000, 3 above), --peer-repeats
// R (wlmscpfs, default 5 at N <= 10,000, 3 above), --no-peer (skips
// wlmscpfs).

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/WorklistJobStore.h"
#include "database/wlDatasourceSqlite.h"
#include "dicom/wlDicomScp.h"
#include "platform/CodePage.h"
#include "platform/Thread.h"
#include "server/wlProviderFactory.h"
#include "stdext/Utf8.h"

#include "dicom/WorklistEntries.h"
#include "support/ChildProcess.h"
#include "support/FillJobs.h"
#include "support/ScopedProgramData.h"
#include "support/TcpPort.h"
#include "support/TestScu.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpath.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int stations = 20;
constexpr int days = 60;
constexpr const char* ownTitle = "KRVN";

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

// Step n: patient n / 2, station n % 20 (its modality n % 20 % 5), a date
// within 30 days before and 29 after today, a quarter-hour between 07:00 and
// 18:00.
dicom_test::WorklistEntry entryOf(int n) {
    dicom_test::WorklistEntry e;
    const int patient = n / 2;
    const std::string number = std::to_string(n);
    e.patientId = patientIdOf(patient);
    char name[32];
    std::snprintf(name, sizeof name, "NAME%07d^", patient);
    const unsigned mix = static_cast<unsigned>(patient) * 2654435761u;
    e.patientName = name + std::string(givenNames[(mix >> 8) % std::size(givenNames)]);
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
    double serverCpu = 0;       // ms of CPU time the server spent per query, on average
    double requesterCpu = 0;    // the same for the requester
};

double milliseconds(const timespec& time) {
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

double cpuOf(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return milliseconds(time);
}

// The CPU time the server has used so far, in ms: for the server in this
// process everything but the requester's thread (the other threads wait), for
// wlmscpfs what the kernel counts for its process.
using ServerCpu = std::function<double()>;

ServerCpu thisProcessButThisThread() {
    return [] { return cpuOf(CLOCK_PROCESS_CPUTIME_ID) - cpuOf(CLOCK_THREAD_CPUTIME_ID); };
}

ServerCpu processCpu(pid_t pid) {
    return [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's closing parenthesis: state is 3,
        // utime 14 and stime 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14) ticks += std::atof(field.c_str());
        }
        return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
}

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
Figures timeQuery(int port, const ServerCpu& serverCpu, int repeats, MakeQuery makeQuery) {
    testing_support::TestScu scu("BENCH", ownTitle, port, 600);
    scu.propose(1, UID_FINDModalityWorklistInformationModel, {UID_LittleEndianExplicitTransferSyntax});
    if (scu.connect().bad()) throw std::runtime_error("association refused");
    std::vector<double> times;
    std::size_t responses = 0;
    const double cpuBefore = serverCpu();
    const double requesterBefore = cpuOf(CLOCK_THREAD_CPUTIME_ID);
    for (int repeat = 0; repeat < repeats; ++repeat) {
        DcmDataset query = makeQuery(repeat);
        DIC_US messageId = 0;
        const auto begin = Clock::now();
        if (scu.find(1, query, messageId).bad()) throw std::runtime_error("C-FIND-RQ not sent");
        responses = 0;
        for (;;) {
            DIC_US status = 0;
            if (scu.receiveFindStatus(status).bad()) throw std::runtime_error("no C-FIND-RSP");
            if (status != 0xFF00 && status != 0xFF01) {
                if (status != 0x0000) throw std::runtime_error("C-FIND failed");
                break;
            }
            ++responses;
        }
        times.push_back(Milliseconds(Clock::now() - begin).count());
    }
    Figures figures = figuresOf(times, responses);
    figures.serverCpu = (serverCpu() - cpuBefore) / repeats;
    figures.requesterCpu = (cpuOf(CLOCK_THREAD_CPUTIME_ID) - requesterBefore) / repeats;
    (void)scu.release();
    return figures;
}

Figures timeEcho(int port, int repeats) {
    testing_support::TestScu scu("BENCH", ownTitle, port, 60);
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
  <DICOM AETitle=")" << ownTitle << R"(" port=")"
                                          << port << R"(" ACSETimeout="30" DIMSETimeout="600">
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

// The anchor: DCMTK's file-based worklist server on a folder of its own, one
// file per step, written from the rows of worklist.db.
class Wlmscpfs {
public:
    explicit Wlmscpfs(const std::filesystem::path& folder) : folder_(folder / ownTitle) {
        std::filesystem::create_directories(folder_);
        // wlmscpfs serves a called AE title's folder only when it holds this file.
        std::ofstream(folder_ / "lockfile").close();
        process_.emplace("/usr/bin/wlmscpfs", std::vector<std::string>{"-q", "-s", "-dfr", "-csk", "-dfp",
                                                                       folder.string(), std::to_string(port_)});
        if (!testing_support::waitUntilListening(port_)) throw std::runtime_error("wlmscpfs is not listening");
    }
    ~Wlmscpfs() {
        ::kill(process_->pid(), SIGTERM);
        (void)process_->wait();
    }
    Wlmscpfs(const Wlmscpfs&) = delete;
    Wlmscpfs& operator=(const Wlmscpfs&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }

    // Writes a file for every step of worklist.db after the last one written,
    // with the values the server answers from, in ISO 8859-1 like the server
    // answers this entity.
    void writeFiles(const std::filesystem::path& database) {
        Database::wlDatasourceSqlite source("peer", database);
        if (source.open(true).bad()) throw std::runtime_error("cannot read worklist.db");
        const std::string sql =
            "SELECT scheduled_procedure_steps.p_id, patients.name_dicom, patients.patient_id, patients.birthdate, "
            "patients.sex, imaging_service_requests.accession_number, imaging_service_requests.referring_physician, "
            "requested_procedures.study_instance_uid, requested_procedures.description, "
            "requested_procedures.procedure_id, visits.admission_id, scheduled_procedure_steps.modality, "
            "scheduled_procedure_steps.stationaetitle, scheduled_procedure_steps.start_date, "
            "scheduled_procedure_steps.start_time, scheduled_procedure_steps.description, "
            "scheduled_procedure_steps.procedure_step_id, protocol_codes.code_value, "
            "protocol_codes.coding_scheme_designator, protocol_codes.code_meaning FROM patients, "
            "imaging_service_requests, requested_procedures LEFT OUTER JOIN visits ON "
            "requested_procedures.visit_fk = visits.p_id, scheduled_procedure_steps, sps_has_protocol_codes, "
            "protocol_codes WHERE imaging_service_requests.patient_fk = patients.p_id AND "
            "requested_procedures.imaging_service_request_fk = imaging_service_requests.p_id AND "
            "scheduled_procedure_steps.requested_procedure_fk = requested_procedures.p_id AND "
            "sps_has_protocol_codes.scheduled_procedure_step_fk = scheduled_procedure_steps.p_id AND "
            "protocol_codes.p_id = sps_has_protocol_codes.protocol_code_fk AND scheduled_procedure_steps.p_id > " +
            std::to_string(lastStep_) + " ORDER BY scheduled_procedure_steps.p_id";
        const OFCondition read = source.queryEach(sql, [this](const Database::ResultRow& row) {
            writeFile(row);
            return true;
        });
        if (read.bad()) throw std::runtime_error(std::string("cannot read the steps: ") + read.text());
    }

private:
    void writeFile(const Database::ResultRow& row) {
        const auto value = [&row](std::size_t column) {
            const std::string latin1 =
                platform::wideToMultiByte(28591, stdext::utf8ToWide(row.at(column).value)).value_or("");
            return latin1;
        };
        DcmFileFormat file;
        DcmDataset& dataset = *file.getDataset();
        const auto put = [](DcmItem& item, const DcmTagKey& tag, const std::string& text) {
            if (item.putAndInsertString(tag, text.c_str()).bad()) throw std::runtime_error("cannot write a value");
        };
        put(dataset, DCM_SpecificCharacterSet, "ISO_IR 100");
        put(dataset, DCM_PatientName, value(1));
        put(dataset, DCM_PatientID, value(2));
        put(dataset, DCM_PatientBirthDate, value(3));
        put(dataset, DCM_PatientSex, value(4));
        put(dataset, DCM_AccessionNumber, value(5));
        put(dataset, DCM_ReferringPhysicianName, value(6));
        put(dataset, DCM_StudyInstanceUID, value(7));
        put(dataset, DCM_RequestedProcedureDescription, value(8));
        put(dataset, DCM_RequestedProcedureID, value(9));
        put(dataset, DCM_AdmissionID, value(10));
        DcmItem* step = nullptr;
        if (dataset.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).bad()) {
            throw std::runtime_error("cannot write a step");
        }
        put(*step, DCM_Modality, value(11));
        put(*step, DCM_ScheduledStationAETitle, value(12));
        put(*step, DCM_ScheduledProcedureStepStartDate, value(13));
        put(*step, DCM_ScheduledProcedureStepStartTime, value(14));
        put(*step, DCM_ScheduledProcedureStepDescription, value(15));
        put(*step, DCM_ScheduledProcedureStepID, value(16));
        DcmItem* code = nullptr;
        if (step->findOrCreateSequenceItem(DCM_ScheduledProtocolCodeSequence, code, 0).bad()) {
            throw std::runtime_error("cannot write a code");
        }
        put(*code, DCM_CodeValue, value(17));
        put(*code, DCM_CodingSchemeDesignator, value(18));
        put(*code, DCM_CodeMeaning, value(19));
        lastStep_ = std::stol(row.at(0).value);
        const auto path = folder_ / (std::to_string(lastStep_) + ".wl");
        if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) throw std::runtime_error("cannot save a file");
    }

    std::filesystem::path folder_;
    int port_ = testing_support::freeTcpPort();
    long lastStep_ = 0;
    std::optional<testing_support::ChildProcess> process_;
};

// The resident memory of this process now and its peak since the last
// resetPeakMemory, in MB; 0 when /proc does not tell.
double residentMemory(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    }
    return 0;
}

bool resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return clear.good();
}

void print(const char* name, int n, const Figures& f, const std::optional<Figures>& peer) {
    std::printf("N=%-7d %-15s p50 %9.3f ms  p99 %9.3f ms  cpu %9.3f ms  (%zu responses)", n, name, f.p50, f.p99,
                f.serverCpu, f.responses);
    if (peer) {
        std::printf("  | wlmscpfs p50 %10.3f ms  cpu %10.3f ms  (%zu responses)  wlmscpfs/ours p50 %7.1f  cpu %7.1f%s",
                    peer->p50, peer->serverCpu, peer->responses, peer->p50 / f.p50, peer->serverCpu / f.serverCpu,
                    peer->responses == f.responses ? "" : "  RESPONSE COUNTS DIFFER");
    }
    std::printf("\n");
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        setenv("TCP_NODELAY", "1", 0);
        std::vector<int> sizes;
        int repeats = 200;
        int universalRepeats = 0;
        int peerRepeats = 0;
        bool withPeer = true;
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument == "--repeats" && i + 1 < argc) {
                repeats = std::atoi(argv[++i]);
            } else if (argument == "--universal-repeats" && i + 1 < argc) {
                universalRepeats = std::atoi(argv[++i]);
            } else if (argument == "--peer-repeats" && i + 1 < argc) {
                peerRepeats = std::atoi(argv[++i]);
            } else if (argument == "--no-peer") {
                withPeer = false;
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

        wlDicomScp scp(wlProviderFactory::instance());
        scp.SetBindAddress("127.0.0.1");
        platform::Thread server;
        if (!server.start("bench-scp", [&scp] { scp.Run(); })) throw std::runtime_error("SCP thread");
        if (!testing_support::waitUntilListening(static_cast<std::uint16_t>(port))) {
            throw std::runtime_error("SCP not listening");
        }
        std::optional<Wlmscpfs> peer;
        if (withPeer) peer.emplace(programData.path() / "wlmscpfs");
        const ServerCpu ownCpu = thisProcessButThisThread();
        const ServerCpu peerCpu = peer ? processCpu(peer->pid()) : ServerCpu([] { return 0.0; });

        const std::string day = today();
        const Database::JobSettings settings = dicom_test::worklistJobSettings();
        int filled = 0;
        for (const int n : sizes) {
            const auto fillBegin = Clock::now();
            testing_support::fillJobs(file, settings, filled, n, [&settings](int step) {
                return dicom_test::makeWorklistJob(entryOf(step), settings);
            });
            filled = n;
            if (peer) peer->writeFiles(file);
            std::printf("N=%-7d filled in %.1f s\n", n,
                        std::chrono::duration<double>(Clock::now() - fillBegin).count());
            const Figures echo = timeEcho(port, repeats);
            std::printf("N=%-7d C-ECHO p50 %.3f ms, p99 %.3f ms\n", n, echo.p50, echo.p99);

            const int patients = n / 2;
            const int peerTimes = peerRepeats > 0 ? peerRepeats : (n <= 10000 ? 5 : 3);
            // Each query is timed on the server, then on wlmscpfs.
            const auto both = [&](const char* name, int times, auto makeQuery) {
                const Figures ours = timeQuery(port, ownCpu, times, makeQuery);
                std::optional<Figures> theirs;
                if (peer) theirs = timeQuery(peer->port(), peerCpu, std::min(times, peerTimes), makeQuery);
                print(name, n, ours, theirs);
                std::fflush(stdout);
                return std::make_pair(ours, theirs);
            };
            const auto onePatient = both("one-patient", repeats, [&](int repeat) {
                const int patient = static_cast<int>((static_cast<unsigned>(repeat) * 2654435761u) % patients);
                return identifier({{false, DCM_PatientID, patientIdOf(patient)}});
            });
            const auto stationDay = both("station-day", repeats, [&](int repeat) {
                return identifier({{true, DCM_ScheduledStationAETitle, stationOf(repeat)},
                                   {true, DCM_ScheduledProcedureStepStartDate, day}});
            });
            const auto namePrefix = both("name-prefix", repeats, [&](int) {
                return identifier({{false, DCM_PatientName, "NAME0000005*"}});
            });
            const auto modalityRange = both("modality-range", repeats, [&](int) {
                return identifier(
                    {{true, DCM_Modality, "CT"}, {true, DCM_ScheduledProcedureStepStartDate, day + "-" + day}});
            });

            const int universalTimes = universalRepeats > 0 ? universalRepeats : (n <= 10000 ? 20 : 3);
            const double idle = residentMemory("VmRSS:");
            const bool peakReset = resetPeakMemory();
            const Figures all = timeQuery(port, ownCpu, universalTimes, [&](int) { return identifier({}); });
            const double peak = residentMemory(peakReset ? "VmHWM:" : "VmRSS:");
            std::optional<Figures> allPeer;
            if (peer) {
                allPeer = timeQuery(peer->port(), peerCpu, std::min(universalTimes, peerTimes),
                                    [&](int) { return identifier({}); });
            }
            print("universal", n, all, allPeer);
            // Each response costs the requester a read too: the wall time
            // cannot fall below its CPU time.
            std::printf("N=%-7d universal: requester cpu %.3f ms with the server, %.3f ms with wlmscpfs\n", n,
                        all.requesterCpu, allPeer ? allPeer->requesterCpu : 0.0);
            std::printf("N=%-7d universal: resident memory %.1f MB during the query%s, %.1f MB before (+%.1f MB)\n", n,
                        peak, peakReset ? " (peak)" : " (after, no peak available)", idle, peak - idle);
            if (n == 100000) {
                const double wallRatio = allPeer ? allPeer->p50 / all.p50 : 0.0;
                const double cpuRatio = allPeer ? allPeer->serverCpu / all.serverCpu : 0.0;
                std::printf(
                    "targets at N=100000: one-patient p50 %.3f ms (< 5 ms): %s; station-day p50 %.3f ms (< 5 ms): "
                    "%s; name-prefix p50 %.3f ms (< 10 ms): %s; modality-range p50 %.3f ms (< 10 ms): %s; "
                    "universal %.1fx wlmscpfs at p50, %.1fx in CPU time (>= 4x): %s; memory +%.1f MB (< 64 MB): %s\n",
                    onePatient.first.p50, verdict(onePatient.first.p50 < 5), stationDay.first.p50,
                    verdict(stationDay.first.p50 < 5), namePrefix.first.p50, verdict(namePrefix.first.p50 < 10),
                    modalityRange.first.p50, verdict(modalityRange.first.p50 < 10), wallRatio, cpuRatio,
                    verdict(wallRatio >= 4), peak - idle, verdict(peak - idle < 64));
            }
            std::fflush(stdout);
        }
        peer.reset();
        if (!scp.Stop(10000)) std::fprintf(stderr, "bench_worklist_find: the SCP did not stop\n");
        server.join();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_worklist_find: %s\n", e.what());
        return 1;
    }
}
