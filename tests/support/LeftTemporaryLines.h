#pragma once

#include "support/MemoryLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace testing_support {

// What a start's removal of left temporary files shows when it could not
// remove refused (marked immutable): the warning with the system's reason for
// that one, which stays, and the info line for each of the others, which are
// gone.
inline void expectAllButTheRefusedRemoved(const MemoryLog& log, const std::vector<std::filesystem::path>& files,
                                          const std::filesystem::path& refused) {
    for (const std::filesystem::path& file : files) {
        if (file == refused) {
            EXPECT_TRUE(log.hasLine("WARN", "Could not remove " + file.string() +
                                                ", a temporary file left by a write that was cut off: Operation "
                                                "not permitted"));
            EXPECT_TRUE(std::filesystem::exists(file));
        } else {
            EXPECT_TRUE(
                log.hasLine("INFO", "Removed " + file.string() + ", a temporary file left by a write that was cut off"))
                << file;
            EXPECT_FALSE(std::filesystem::exists(file)) << file;
        }
    }
    EXPECT_EQ(log.countContaining("Could not remove", "WARN"), 1u);
}

}  // namespace testing_support
