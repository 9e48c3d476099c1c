// The central server without its modules running.
#include "server/Halcyra.h"
#include "support/MemoryLog.h"

#include <gtest/gtest.h>

namespace {

TEST(HalcyraTest, StoppingAServerThatNeverStartedSucceedsAtOnce) {
    testing_support::ScopedMemoryLog log;
    Halcyra server;
    EXPECT_TRUE(server.stop(0));
    EXPECT_TRUE(server.stop(0));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    // The request is logged once, the result at every call.
    EXPECT_EQ(lines[0].text, "Stopping worklist server ...");
    EXPECT_EQ(lines[1].text, "Worklist server stopped");
    EXPECT_EQ(lines[2].text, "Worklist server stopped");
    EXPECT_TRUE(server.lastError().good());
}

}  // namespace
