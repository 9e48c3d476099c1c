#include "platform/FileTime.h"

#include "platform/LastError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>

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
// birth time counts where the file system has one, the change time where not.
TEST(FileTime, AnOldModificationTimeDoesNotMakeAFileOld) {
    TempDir dir;
    const auto file = dir / "order.csv";
    std::ofstream(file) << "x";
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);

    platform::TimePoint created;
    ASSERT_TRUE(platform::getFileCreationTime(file, created));
    const platform::TimePoint year2000{std::chrono::seconds(946684800)};
    EXPECT_GT(created, year2000 + std::chrono::hours(24 * 365));
}

TEST(FileTime, CreationTimeIsTheBirthTimeElseTheLaterOfModificationAndChange) {
    using std::chrono::hours;
    const platform::TimePoint t0{std::chrono::seconds(1700000000)};
    struct Case {
        std::optional<platform::TimePoint> birth;
        platform::TimePoint modification;
        platform::TimePoint change;
        platform::TimePoint expected;
    };
    const Case cases[] = {
        {t0, t0 + hours(5), t0 + hours(9), t0},            // birth recorded: it counts alone
        {t0 + hours(9), t0, t0, t0 + hours(9)},            // even when later than the others
        {std::nullopt, t0, t0 + hours(9), t0 + hours(9)},  // copied in with an old modification time
        {std::nullopt, t0 + hours(9), t0, t0 + hours(9)},  // modification later than change
        {std::nullopt, t0, t0, t0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::creationTime({c.birth, c.modification, c.change}), c.expected);
    }
}

// The entry form reports a symbolic link's own time: it works for a link whose
// target is gone, where following the link fails.
TEST(FileTime, EntryTimeIsTheLinksOwn) {
    TempDir dir;
    ASSERT_EQ(::symlink("/nonexistent/target.csv", (dir / "link.csv").c_str()), 0);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    platform::TimePoint created;
    EXPECT_TRUE(platform::getEntryCreationTime(folder, "link.csv", created));
    EXPECT_GT(created, std::chrono::system_clock::now() - std::chrono::hours(1));
    EXPECT_FALSE(platform::getFileCreationTime(dir / "link.csv", created));
    EXPECT_FALSE(platform::getEntryCreationTime(folder, "gone.csv", created));
    EXPECT_EQ(platform::getLastError().code, ENOENT);
    ::close(folder);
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
