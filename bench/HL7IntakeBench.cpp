// How fast HL7 orders travel from a sender into worklist.db through the HL7
// server module: the receiver (acknowledged once in the durable inbox), the
// queue's worker and the order processor.
//
// A sender on one MLLP connection sends 2,000 new orders (ORM^O01, each its
// own patient and accession number, no application response wanted) and
// waits for each acknowledgement before it sends the next. It prints the
// accepted orders per second, the time until the last job is in worklist.db
// (and the orders per second that makes), and beside them the raw SQLite
// rate of one 8-statement transaction in the program's journal settings,
// measured in the same run on the same disk (before and after the orders,
// the mean of both), with the ratio. Then 2,000 more that ask for their
// application response (MSH-16 AL): each response is kept in the outbox,
// sent to a partner on 127.0.0.1 that acknowledges it, and removed from the
// outbox; the same figures, and the time until the partner has the last
// response. An argument gives another number of orders per pass.
//
// The workspace lies in the system's temporary folder ($TMPDIR, else /tmp):
// point TMPDIR at the disk worklist.db is meant for; every figure hangs on
// how fast it makes a write durable.
//
// Target: orders stored per second at least 40% of the raw rate.

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "intake/hl7/wlHL7Server.h"
#include "intake/mapping/MappingConfiguration.h"
#include "server/wlProviderFactory.h"
#include "stdext/Logging/Log.h"

#include "support/MllpListener.h"
#include "support/MllpPartner.h"
#include "support/RawSqliteRate.h"
#include "support/ShippedDocuments.h"
#include "support/TempDir.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int defaultOrders = 2000;
constexpr int patienceMs = 60000;

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Order n: patient P<n>, accession number A<n>, one CT step; its
// application response wanted (MSH-16 AL) or not (NE).
std::string orderText(int n, bool response = false) {
    const std::string id = std::to_string(n);
    return "MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ORM^O01|C" + id + "|P|2.3.1|||AL|" + (response ? "AL" : "NE") +
           "\r" + "PID|1||P" + id + "^^^HOSP||DOE^JOHN" + id + "||19700101|M\r" +
           "PV1|1|O|WARD1|||||1234^SMITH^ANNA|||||||||||V" + id + "\r" + "ORC|NW|A" + id +
           "|||||^^^20240305083000|||||0815^HOUSE^GREGORY||||||CT1^Station 1^^CT\r" + "OBR|1|A" + id +
           "||CT1^CT head^LOCAL\r";
}

// Counts the stored steps on one read-only connection, kept open while the
// benchmark waits: a connection opened for every look reads the whole schema
// each time and holds its read lock that much longer, which the writer it
// watches then has to wait for.
class StepCounter {
public:
    explicit StepCounter(const fs::path& database) {
        // The schema is read while the writer may hold its lock: waited for.
        if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, "SELECT count(*) FROM scheduled_procedure_steps", -1, &count_, nullptr) !=
                SQLITE_OK) {
            const std::string error = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("worklist.db cannot be read: " + error);
        }
    }
    ~StepCounter() {
        sqlite3_finalize(count_);
        sqlite3_close(db_);
    }
    StepCounter(const StepCounter&) = delete;
    StepCounter& operator=(const StepCounter&) = delete;

    // -1 when the count cannot be read.
    int count() {
        const int steps = sqlite3_step(count_) == SQLITE_ROW ? sqlite3_column_int(count_, 0) : -1;
        sqlite3_reset(count_);
        return steps;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
};

// What one pass measured.
struct Pass {
    std::chrono::duration<double> accepting{};
    std::chrono::duration<double> storing{};
    std::chrono::duration<double> answering{};  // zero without responses
};

// Sends orders first..first+count-1, each acknowledged before the next, and
// waits until their jobs are in worklist.db (and, with responses, until the
// partner has the last response).
Pass runPass(bench_support::MllpPartner& sender, testing_support::MllpListener& partner, StepCounter& steps, int first,
             int count, bool responses) {
    Pass pass;
    const auto begin = Clock::now();
    for (int n = first; n < first + count; ++n) {
        const std::string answer =
            sender.exchange(bench_support::MllpPartner::frame(orderText(n, responses)), patienceMs);
        if (answer.find("MSA|AA|C" + std::to_string(n) + "|") == std::string::npos) {
            throw std::runtime_error("order " + std::to_string(n) + " not accepted: " + answer);
        }
    }
    pass.accepting = Clock::now() - begin;
    while (steps.count() < first + count - 1) {
        if (Clock::now() - begin > std::chrono::minutes(30)) throw std::runtime_error("orders not stored");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pass.storing = Clock::now() - begin;
    if (responses) {
        if (partner.waitForMessages(static_cast<std::size_t>(count)).size() < static_cast<std::size_t>(count)) {
            throw std::runtime_error("responses not sent");
        }
        pass.answering = Clock::now() - begin;
    }
    return pass;
}

void printPass(const char* title, int orders, const Pass& pass, double raw) {
    const double accepted = orders / pass.accepting.count();
    const double stored = orders / pass.storing.count();
    std::printf("%s\n", title);
    std::printf("  accepted (AA):                 %8.1f orders/s  (%.2f s)\n", accepted, pass.accepting.count());
    std::printf("  last job in worklist.db after: %8.2f s  = %8.1f orders/s\n", pass.storing.count(), stored);
    if (pass.answering.count() > 0) {
        std::printf("  last response at the partner:  %8.2f s  = %8.1f orders/s\n", pass.answering.count(),
                    orders / pass.answering.count());
    }
    std::printf("  stored orders / raw rate: %.2f (target >= 0.40); accepted / raw rate: %.2f\n", stored / raw,
                accepted / raw);
}

}  // namespace

int main(int argc, char** argv) {
    // A smaller number as the argument, for a quick look.
    const int orders = argc > 1 ? std::max(1, std::atoi(argv[1])) : defaultOrders;
    try {
        testing_support::TempDir root;
        ::setenv("PROGRAMDATA", root.path().c_str(), 1);
        resolveProgramDataPath();
        createDirectories(getConfigDirectory());
        createDirectories(getDataDirectory());
        testing_support::writeShippedDocuments();
        // One partner, the RIS on 127.0.0.1 that takes the responses; info
        // level, as a site runs, so no debug text is built. No file log is
        // installed: the lines go to the discarding log, and the figures are
        // the intake's own, not those of writing worklist.log.
        testing_support::MllpListener partner(true, patienceMs * 30);
        const fs::path exchange = getWorkspaceDirectory() / "exchange";
        writeFile(getConfigurationFile(),
                  R"(<?xml version="1.0" encoding="UTF-8"?><Corvane version="3"><HL7><Facilities>)"
                  R"(<Facility name="RIS" appName="RISAPP" type="TCPIP" inDir=")" +
                      (exchange / "in").string() + R"(" outDir=")" + (exchange / "out").string() +
                      R"(" host="127.0.0.1" port=")" + std::to_string(partner.port()) +
                      R"(" acceptAckType="ALWAYS" applicationAckType="ALWAYS" MPPSNotification="NO"/>)"
                      R"(</Facilities></HL7><General logLevel="Info"/></Corvane>)");
        if (!Config::Settings::instance()->isLoaded() || !MappingConfiguration::instance().isLoaded()) {
            throw std::runtime_error("the configuration does not load");
        }
        stdext::getLog().setLevel(stdext::LogLevel::Info);
        if (wlProviderFactory::instance().updateDatabaseSchema().bad()) {
            throw std::runtime_error("worklist.db cannot be made");
        }

        // The disk's pace changes with other work on the machine: the anchor is
        // measured before and after the orders, and their mean is the anchor.
        const double rawBefore = bench_support::rawSqliteTransactionsPerSecond(getDataDirectory(), 250);

        HL7ReceiverSettings receiver = HL7ReceiverSettings::fromProcess();
        receiver.port = 0;
        receiver.bindAddress = "127.0.0.1";
        wlHL7Server module(wlProviderFactory::instance(), getDataDirectory() / "hl7-inbox",
                           HL7DeliverySettings::fromProcess(), receiver);
        if (!module.init() || !module.waitForThreadStartup() || module.receiver() == nullptr ||
            !module.receiver()->IsRunning()) {
            throw std::runtime_error("the HL7 server module does not start");
        }

        bench_support::MllpPartner sender(module.receiver()->GetPort());
        StepCounter steps(getDatabaseFile());
        const Pass silent = runPass(sender, partner, steps, 1, orders, false);
        const Pass answered = runPass(sender, partner, steps, orders + 1, orders, true);
        module.stop(platform::Infinite);

        const double rawAfter = bench_support::rawSqliteTransactionsPerSecond(getDataDirectory(), 250);
        const double raw = (rawBefore + rawAfter) / 2;
        std::printf("HL7 intake, %d new orders per pass over one MLLP connection, each acknowledged before the next\n",
                    orders);
        std::printf("  anchor, raw SQLite 8-statement transactions: %8.1f /s (before %.1f, after %.1f)\n", raw,
                    rawBefore, rawAfter);
        printPass("no application response wanted:", orders, silent, raw);
        printPass("each answered (kept in the outbox, sent to a partner on 127.0.0.1, removed):", orders, answered,
                  raw);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_hl7_intake: %s\n", e.what());
        return 1;
    }
}
