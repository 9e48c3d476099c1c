// How many MPPS N-CREATE/N-SET pairs per second the server stores while
// several modalities report at once, and how long a modality waits.
//
// The DICOM SCP runs on 127.0.0.1 with the real MPPS provider on a worklist.db
// that holds 1,000 scheduled steps. 4 modalities (MPPS requesters written on
// DCMTK's DcmSCU), each on its own association, report 250 steps each: an
// N-CREATE "IN PROGRESS" linked to the step, then an N-SET "COMPLETED" with
// one series. Each pair is two write transactions. Beside them: the raw
// SQLite rate of one 8-statement transaction in the program's journal
// settings, in the same folder. Both hang on how fast the disk makes a commit
// durable, which other work on the machine changes from second to second, so
// the run is cut into ten slices, each an anchor slice followed by a slice of
// pairs (every modality 25), and the pairs are compared with the anchor's
// time over the same slices.
//
// The files lie in the system's temporary folder ($TMPDIR, else /tmp): point
// TMPDIR at the disk worklist.db is meant to live on.
//
// Targets: pairs per second at least 40% of the raw rate; no failed request.

#include "dicom/wlDicomScp.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "server/wlProviderFactory.h"

#include "dicom/MppsDatasets.h"
#include "support/MppsScu.h"
#include "support/RawSqliteRate.h"
#include "support/ScopedProgramData.h"
#include "support/TcpPort.h"

#include <dcmtk/oflog/oflog.h>

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int modalities = 4;
constexpr int stepsPerModality = 250;
constexpr int steps = modalities * stepsPerModality;
constexpr int slices = 10;
constexpr int anchorTransactionsPerSlice = 50;

using Clock = std::chrono::steady_clock;

class BenchFactory : public wlProviderFactory {
public:
    BenchFactory() : wlProviderFactory(createWorklistDatasource) {}
};

// The SCP with its MPPS providers from the benchmark's factory.
class BenchScp : public wlDicomScp {
public:
    explicit BenchScp(BenchFactory& factory) : factory_(factory) {}

protected:
    std::unique_ptr<wlProviderDicomMPPS> CreateMppsProvider(int assocId) override {
        return factory_.createMppsProvider(static_cast<unsigned int>(assocId));
    }

private:
    BenchFactory& factory_;
};

void writeConfiguration(int port) {
    std::filesystem::create_directories(getConfigDirectory());
    std::filesystem::create_directories(getDataDirectory());
    std::ofstream(getConfigurationFile())
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Corvane version=\"3\">\n  <DICOM AETitle=\"KRVN\" port=\""
        << port
        << "\" maxAssociations=\"16\" ACSETimeout=\"30\" DIMSETimeout=\"30\">"
           "<Entities><Entity name=\"Modality\" AETitle=\"MODALITY\" characterSet=\"ISO_IR 100\"/></Entities>"
           "</DICOM>\n  <General logLevel=\"Warning\"/>\n</Corvane>\n";
    ::chmod(getConfigurationFile().c_str(), 0640);
    if (!Config::Settings::instance(true)->isLoaded()) throw std::runtime_error("configuration not loaded");
}

// One patient, request and requested procedure RP<n> with step SPS<n> for
// every step a modality reports, written in one transaction.
void seedWorklist() {
    sqlite3* db = nullptr;
    if (sqlite3_open(getDatabaseFile().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open worklist.db");
    std::string sql = "BEGIN;";
    for (int n = 1; n <= steps; ++n) {
        const std::string id = std::to_string(n);
        sql += "INSERT INTO patients (p_id, patient_id, name_dicom) VALUES (" + id + ", 'P" + id + "', 'Doe^" + id +
               "');INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (" + id + ", " +
               id + ", 'A" + id +
               "');INSERT INTO requested_procedures (p_id, imaging_service_request_fk, "
               "procedure_id) VALUES (" +
               id + ", " + id + ", 'RP" + id +
               "');INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, procedure_step_id, "
               "modality) VALUES (" +
               id + ", " + id + ", 'SPS" + id + "', 'CT');";
    }
    sql += "COMMIT;";
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (result != SQLITE_OK) throw std::runtime_error("cannot seed worklist.db");
}

struct ModalityResult {
    std::vector<double> pairMs;
    std::vector<double> requestMs;
    int failed = 0;
    std::string firstFailure;
};

// A modality's association and what it measured.
class Modality {
public:
    Modality(int number, int port) : number_(number), scu_("MODALITY", "KRVN", port, 60) {
        if (scu_.connect().bad()) throw std::runtime_error("a modality gets no association");
    }

    // Reports the steps first to first + count - 1 of this modality.
    void report(int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const int n = number_ * stepsPerModality + i + 1;
            const std::string uid = "1.2.826.0.1.3680043.2.1143.7." + std::to_string(n);
            DcmDataset create = dicom_test::nCreateDataset("SPS" + std::to_string(n), "RP" + std::to_string(n));
            DcmDataset complete = dicom_test::nSetCompletedDataset(uid + ".1", uid + ".1.1");
            const auto begin = Clock::now();
            const auto created = scu_.nCreate(uid, create);
            const auto between = Clock::now();
            check("N-CREATE", created);
            const auto set = scu_.nSet(uid, complete);
            const auto end = Clock::now();
            check("N-SET", set);
            requestMs.push_back(std::chrono::duration<double, std::milli>(between - begin).count());
            requestMs.push_back(std::chrono::duration<double, std::milli>(end - between).count());
            pairMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
    }

    std::vector<double> pairMs;
    std::vector<double> requestMs;
    int failed = 0;
    std::string firstFailure;

private:
    void check(const char* what, const testing_support::MppsScu::Response& response) {
        if (response.condition.good() && response.status == 0) return;
        ++failed;
        if (firstFailure.empty()) {
            firstFailure =
                std::string(what) + ": " + response.condition.text() + ", status " + std::to_string(response.status);
        }
    }

    int number_;
    testing_support::MppsScu scu_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main() {
    try {
        testing_support::ScopedProgramData programData;
        const int port = testing_support::freeTcpPort();
        writeConfiguration(port);
        BenchFactory factory;
        if (factory.updateDatabaseSchema().bad()) throw std::runtime_error("schema update failed");
        seedWorklist();

        // DCMTK's own debug lines would measure the terminal (loading the
        // configuration hands DCMTK's log to the program's, which is quiet
        // here but lets debug lines through).
        OFLog::configure(OFLogger::WARN_LOG_LEVEL);

        BenchScp scp(factory);
        scp.SetBindAddress("127.0.0.1");
        std::thread server([&scp] { scp.Run(); });
        if (!testing_support::waitUntilListening(static_cast<std::uint16_t>(port))) {
            throw std::runtime_error("the SCP does not listen");
        }

        std::vector<std::unique_ptr<Modality>> group;
        for (int m = 0; m < modalities; ++m) group.push_back(std::make_unique<Modality>(m, port));
        double pairSeconds = 0;
        double anchorSeconds = 0;
        for (int slice = 0; slice < slices; ++slice) {
            anchorSeconds += anchorTransactionsPerSlice / bench_support::rawSqliteTransactionsPerSecond(
                                                              programData.path(), anchorTransactionsPerSlice);
            const int perSlice = stepsPerModality / slices;
            const auto begin = Clock::now();
            std::vector<std::thread> clients;
            for (auto& modality : group) {
                clients.emplace_back([&modality, slice, perSlice] { modality->report(slice * perSlice, perSlice); });
            }
            for (auto& client : clients) client.join();
            pairSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        }
        const double anchor = slices * anchorTransactionsPerSlice / anchorSeconds;
        std::vector<double> pairs;
        std::vector<double> requests;
        int failed = 0;
        std::string firstFailure;
        for (const auto& modality : group) {
            pairs.insert(pairs.end(), modality->pairMs.begin(), modality->pairMs.end());
            requests.insert(requests.end(), modality->requestMs.begin(), modality->requestMs.end());
            failed += modality->failed;
            if (firstFailure.empty()) firstFailure = modality->firstFailure;
        }
        group.clear();
        scp.Stop(10000);
        server.join();

        const double pairsPerSecond = steps / pairSeconds;
        const double ratio = pairsPerSecond / anchor;

        std::printf("MPPS N-CREATE + N-SET COMPLETED, %d modalities x %d steps, worklist.db in %s\n", modalities,
                    stepsPerModality, programData.path().parent_path().c_str());
        std::printf("  pairs:         %8.1f pairs/s (%d pairs in %.1f s)\n", pairsPerSecond, steps, pairSeconds);
        std::printf("  pair latency:  p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms\n", percentile(pairs, 0.5),
                    percentile(pairs, 0.99), percentile(pairs, 1.0));
        std::printf("  request:       p50 %7.1f ms, p99 %7.1f ms\n", percentile(requests, 0.5),
                    percentile(requests, 0.99));
        std::printf("  anchor:        %8.1f transactions/s of 8 INSERTs (raw SQLite, in the same slices)\n", anchor);
        std::printf("  ratio:         %8.2f of the anchor (target >= 0.40): %s\n", ratio,
                    ratio >= 0.40 ? "met" : "NOT met");
        std::printf("  failed:        %8d requests (target 0)%s%s\n", failed,
                    firstFailure.empty() ? "" : ", first: ", firstFailure.c_str());
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mpps: %s\n", e.what());
        return 2;
    }
}
