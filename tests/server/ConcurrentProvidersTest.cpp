/*
 * Checks the process-wide provider factory from several threads at once. Eight threads each fetch
 * the singleton, and every pointer must match. Eight threads then each create ten test providers,
 * checking that each one names its own association and writes one row through its own datasource.
 * The threads record failures, which are checked only after every thread has joined.
 */
#include "server/wlProviderFactory.h"

#include "ServerTestSupport.h"

#include "database/RawDatabase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace server_test;

class ConcurrentProviders : public ServerTest {};

TEST_F(ConcurrentProviders, TheProcessWideFactoryIsOneObject) {
    std::vector<wlProviderFactory*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &wlProviderFactory::instance(); });
    for (auto& thread : threads) thread.join();
    // The set drops duplicate pointers, so a size of 1 means all eight threads got the same
    // object.
    EXPECT_EQ(std::set<wlProviderFactory*>(seen.begin(), seen.end()).size(), 1u);
}

// Requests on several threads at once each get a connection of their own,
// named after their association, and write through it side by side.
TEST_F(ConcurrentProviders, RequestsOnManyThreadsGetConnectionsOfTheirOwn) {
    TestFactory factory;
    ASSERT_TRUE(factory.updateDatabaseSchema().good());

    constexpr unsigned threadCount = 8;
    constexpr unsigned requestsPerThread = 10;
    // Each thread has its own failure list, so the threads share no container.
    std::vector<std::vector<std::string>> failures(threadCount);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned r = 0; r < requestsPerThread; ++r) {
                // The association number is unique per request because r stays below 100. For
                // example, thread 3 and request 7 give 307.
                const unsigned association = t * 100 + r;
                auto provider = factory.createTestProvider(association);
                if (!provider || provider->datasource->clientName() != std::to_string(association)) {
                    failures[t].push_back("wrong provider for " + std::to_string(association));
                    continue;
                }
                Database::wlDatasource& source = *provider->datasource;
                const std::string insert =
                    "INSERT INTO patients (patient_id) VALUES ('" + std::to_string(association) + "');";
                if (source.open(false).bad() || source.executeTransaction({insert}).bad()) {
                    failures[t].push_back("write failed for " + std::to_string(association));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // GoogleTest builds the message only when the check fails, so front() always has an element to
    // read.
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
    // There are 8 × 10 unique associations, so the count of distinct patient IDs must be 80.
    EXPECT_EQ(database_test::RawDatabase(getDatabaseFile()).value("SELECT COUNT(DISTINCT patient_id) FROM patients"),
              std::to_string(threadCount * requestsPerThread));
}

}  // namespace
