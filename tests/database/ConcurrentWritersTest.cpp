#include "DatasourceFixture.h"
#include "RawDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

// Data sources of different threads meet only in the database file: a writer
// that finds the file locked by another waits for it instead of failing.
namespace {

using database_test::RawDatabase;

class ConcurrentWriters : public database_test::DatasourceFixture {};

// A job that reads before it writes: with a transaction that took no write
// lock at its start, two of these would deadlock and one fail at once.
std::vector<std::string> jobStatements(const std::string& patientId) {
    return {
        "SELECT p_id FROM patients WHERE patient_id = '" + patientId + "';",
        "INSERT INTO patients (patient_id) VALUES ('" + patientId + "');",
        "INSERT INTO imaging_service_requests (patient_fk, accession_number) VALUES "
        "((SELECT p_id FROM patients WHERE patient_id = '" + patientId + "'), '" + patientId + "');",
    };
}

TEST_F(ConcurrentWriters, TwoConnectionsWritingAtOnceBothSucceed) {
    createSchemaFile();
    constexpr int jobsPerWriter = 40;
    std::latch start(2);
    std::atomic<int> failures{0};

    auto writer = [&](const std::string& name) {
        auto source = makeSource(name);
        if (source->open(false).bad()) {
            ++failures;
            start.count_down();
            return;
        }
        start.arrive_and_wait();
        for (int job = 0; job < jobsPerWriter; ++job) {
            if (source->executeTransaction(jobStatements(name + "-" + std::to_string(job))).bad()) ++failures;
        }
        if (source->close().bad()) ++failures;
    };
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    first.join();
    second.join();

    EXPECT_EQ(failures.load(), 0);
    RawDatabase db(path_);
    EXPECT_EQ(db.value("SELECT count(*) FROM patients"), std::to_string(2 * jobsPerWriter));
    EXPECT_EQ(db.value("SELECT count(*) FROM imaging_service_requests"), std::to_string(2 * jobsPerWriter));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

TEST_F(ConcurrentWriters, AWriterWaitsForAnotherConnectionsTransaction) {
    createSchemaFile();
    RawDatabase other(path_);
    other.exec("BEGIN IMMEDIATE; INSERT INTO patients (patient_id) VALUES ('first');");

    std::atomic<bool> finished{false};
    OFCondition result;
    std::thread writer([&] {
        auto source = makeSource("waiting");
        result = source->open(false);
        if (result.good()) result = source->executeTransaction(jobStatements("second"));
        source->close();
        finished = true;
    });

    // The other connection holds its write lock for a second, well inside the
    // busy time-out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(finished.load());
    other.exec("COMMIT;");
    writer.join();

    EXPECT_TRUE(result.good()) << result.text();
    EXPECT_EQ(other.value("SELECT group_concat(patient_id) FROM (SELECT patient_id FROM patients ORDER BY p_id)"),
              "first,second");
}

}  // namespace
