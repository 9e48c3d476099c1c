/*
 * Checks that a WorklistJobStore, used from four threads that each have their own data source on
 * one test database, stores every inserted job exactly once. Shared patients and protocol codes
 * end up as single rows, every generated identifier stays distinct, and each procedure stays
 * linked to its own job's visit.
 */
#include "database/WorklistJobStore.h"

#include "JobStoreTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using database_test::Order;

class ConcurrentJobStore : public database_test::JobStoreTest {};

// Four order intakes write at once, each on its own connection, orders of the
// same five patients with generated accession numbers and IDs.
TEST_F(ConcurrentJobStore, JobsFromFourConnectionsAllArriveOnce) {
    constexpr int threadCount = 4;
    constexpr int jobsPerThread = 50;
    // 4 threads times 50 jobs gives 200 jobs, the figure that every per-job table and distinct ID
    // count is checked against.
    constexpr int jobCount = threadCount * jobsPerThread;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            auto source = makeSource("writer-" + std::to_string(t));
            Database::WorklistJobStore store(source.get(), settings_);
            for (int n = 0; n < jobsPerThread; ++n) {
                const std::string tag = fmt::format("T{}-{}", t, n);
                Order order;
                // n % 5 gives P0 to P4, so each patient is ordered 40 times across the threads yet
                // must be stored once.
                order.patientId = fmt::format("P{}", n % 5);
                // These are left empty so the store must draw each ID itself; the distinct counts
                // below reach 200 only if no two drawn IDs are the same.
                order.accessionNumber = "";
                order.procedureId = "";
                order.stepId = "";
                // Each visit (without admission ID) and its procedure carry the
                // job's tag, so a procedure linked to another job's visit shows.
                order.institution = tag;
                order.procedureDescription = tag;
                if (!store.insertJob(database_test::makeJob(tag, order))) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(loggedErrors());
    EXPECT_EQ(count("patients"), 5);
    EXPECT_EQ(count("protocol_codes"), 2);
    EXPECT_EQ(count("scheduled_procedure_steps"), jobCount);
    // Each job links two protocol codes, so 400 link rows point at just the two code rows counted
    // above.
    EXPECT_EQ(count("sps_has_protocol_codes"), 2 * jobCount);
    const auto distinct = [this](const char* column, const char* table) {
        return std::stoi(raw_->value(std::string("SELECT count(DISTINCT ") + column + ") FROM " + table));
    };
    EXPECT_EQ(distinct("accession_number", "imaging_service_requests"), jobCount);
    EXPECT_EQ(distinct("procedure_id", "requested_procedures"), jobCount);
    EXPECT_EQ(distinct("procedure_step_id", "scheduled_procedure_steps"), jobCount);
    EXPECT_EQ(std::stoi(raw_->value("SELECT count(*) FROM requested_procedures r JOIN visits v "
                                    "ON r.visit_fk = v.p_id WHERE r.description = v.institution_name")),
              jobCount);
}

}  // namespace
