#include "intake/hl7/HL7ControlIdGenerator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The acknowledgements of the receiver, the responses of the queue and the
// order status messages of DICOM associations draw IDs at the same time.
TEST(HL7ControlIdGeneratorThreads, ConcurrentCallersNeverShareAnId) {
    constexpr std::size_t threadCount = 8;
    constexpr std::size_t perThread = 2000;
    std::vector<std::vector<std::string>> drawn(threadCount);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&drawn, t] {
            for (std::size_t i = 0; i < perThread; ++i) drawn[t].push_back(HL7ControlIdGenerator::processWide().next());
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<std::string> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), threadCount * perThread);
}

}  // namespace
