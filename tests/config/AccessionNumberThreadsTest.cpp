/*
 * Calls createAccessionNumber from several threads at once on one loaded DicomSettings and checks
 * that no two calls return the same number, both for a configuration that sets only accNoPrefix
 * and for one with accNoSuffixType="IncrementedId". makeConcurrently has each thread collect its
 * own numbers and merge them into the shared vector under a mutex only when it is done. The
 * counter case also reads the configuration file back, to check that the stored counter matches
 * the count of numbers handed out.
 */
#include "config/DicomSettings.h"

#include "ConfigTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace config_test;

// Numbers made by threads at once, collected.
std::vector<std::string> makeConcurrently(Config::DicomSettings& dicom, int threads, int perThread) {
    std::mutex mutex;  // guards numbers
    std::vector<std::string> numbers;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Captures by reference: dicom, mutex, numbers and perThread outlive every worker because
        // each one is joined before the function returns.
        workers.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < perThread; ++i) mine.push_back(dicom.createAccessionNumber());
            // The lock is taken once per thread, after its numbers are made, so the
            // createAccessionNumber calls themselves run in parallel and only the merge is
            // serialized.
            std::lock_guard lock(mutex);
            numbers.insert(numbers.end(), mine.begin(), mine.end());
        });
    }
    for (auto& worker : workers) worker.join();
    return numbers;
}

class AccessionNumberThreads : public ConfigTest {};

TEST_F(AccessionNumberThreads, TimestampNumbersAreAllDifferent) {
    writeConfig(R"(<Corvane version="3"><DICOM MPPSOutDir="/m" accNoPrefix="AB"/><General logLevel="Info" inDir="/i"/></Corvane>)");
    auto settings = load();
    const auto numbers = makeConcurrently(*settings->getDicomSettings(), 4, 250);
    ASSERT_EQ(numbers.size(), 1000u);
    // 4 threads times 250 calls give 1000 numbers; a set of the same size shows there is no
    // duplicate among them.
    EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), 1000u);
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

TEST_F(AccessionNumberThreads, CounterNumbersAreAllDifferentAndTheFileHoldsTheLast) {
    writeConfig(R"(<Corvane version="3"><DICOM MPPSOutDir="/m" accNoSuffixType="IncrementedId" accNoID="0"/>)"
                R"(<General logLevel="Info" inDir="/i"/></Corvane>)");
    auto settings = load();
    const auto numbers = makeConcurrently(*settings->getDicomSettings(), 4, 25);
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), 100u);
    // A set of strings orders by text, so these are the lowest and highest in that order among the
    // 100 distinct numbers.
    EXPECT_EQ(*distinct.begin(), "1000000001");
    EXPECT_EQ(*distinct.rbegin(), "1000000100");
    // 4 threads times 25 calls: the counter written back to the file must be 100, with no
    // increment lost.
    EXPECT_NE(configText().find(R"(accNoID="100")"), std::string::npos) << configText();
}

}  // namespace
