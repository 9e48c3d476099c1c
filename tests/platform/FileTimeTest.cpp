#include "platform/FileTime.h"

#include "platform/LastError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace {

using testing_support::TempDir;

TEST(FileTime, NewFileWasCreatedJustNow) {
    TempDir dir;
    // File times come from the kernel's coarse clock, which may lag a little.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    std::ofstream(dir / "order.csv") << "x";
    const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
    platform::TimePoint created;
    ASSERT_TRUE(platform::getFileCreationTime(dir / "order.csv", created));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
}

// A file copied in with its old modification time kept is still new: the
// birth time counts where the file system has one.
TEST(FileTime, BirthTimeWinsOverAnOldModificationTime) {
    TempDir dir;
    const auto file = dir / "order.csv";
    std::ofstream(file) << "x";
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    struct statx st{};
    ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st), 0);
    const bool hasBirthTime = (st.stx_mask & STATX_BTIME) != 0;

    platform::TimePoint created;
    ASSERT_TRUE(platform::getFileCreationTime(file, created));
    const platform::TimePoint year2000{std::chrono::seconds(946684800)};
    if (hasBirthTime) {
        EXPECT_GT(created, year2000 + std::chrono::hours(24 * 365));
    } else {
        EXPECT_EQ(created, year2000);
    }
}

TEST(FileTime, MissingFileSetsTheLastError) {
    TempDir dir;
    platform::clearLastError();
    platform::TimePoint created;
    EXPECT_FALSE(platform::getFileCreationTime(dir / "gone.csv", created));
    const platform::LastError error = platform::getLastError();
    EXPECT_EQ(error.domain, platform::ErrorDomain::Posix);
    EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
