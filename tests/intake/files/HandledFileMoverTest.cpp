// Where a handled file goes: its stamped name, and what happens when it
// cannot be moved.

#include "intake/files/HandledFileMover.h"

#include "FileIntakeTestSupport.h"

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "support/FileRightsEnforced.h"
#include "support/FileText.h"
#include "support/LocalTime.h"
#include "support/NoReplaceRefusal.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <utility>

namespace {

// Acts on files with another account's file system identity on the calling
// thread only, for the object's lifetime; a superuser that leaves identity 0
// loses its right to pass over permission bits until it comes back.
class ScopedFileSystemIdentity {
public:
    explicit ScopedFileSystemIdentity(uid_t id) {
        (void)::setfsgid(id);
        (void)::setfsuid(id);
    }
    ~ScopedFileSystemIdentity() {
        (void)::setfsuid(0);
        (void)::setfsgid(0);
    }
    ScopedFileSystemIdentity(const ScopedFileSystemIdentity&) = delete;
    ScopedFileSystemIdentity& operator=(const ScopedFileSystemIdentity&) = delete;
};


using file_intake_test::writeBytes;
namespace fs = std::filesystem;

const std::string Stamp = "20240502_140307250";

std::string times(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

struct NameCase {
    const char* name;
    std::string file;
    std::string stamp;
    std::size_t maxBytes;
    std::string stamped;
};

class StampedName : public testing::TestWithParam<NameCase> {};

TEST_P(StampedName, FitsIntoAFolderEntry) {
    const NameCase& c = GetParam();
    const std::string stamped = HandledFileMover::stampedName(c.file, c.stamp, c.maxBytes);
    EXPECT_EQ(stamped, c.stamped);
    EXPECT_LE(stamped.size(), c.maxBytes);
}

// A stem is cut where a whole character ends: "é" is 2 bytes, "€" 3, "😀" 4.
INSTANTIATE_TEST_SUITE_P(Cases, StampedName,
                         testing::Values(NameCase{"Short", "order.csv", Stamp, 255, "order_" + Stamp + ".csv"},
                                         NameCase{"TwoDots", "a.b.csv", Stamp, 255, "a.b_" + Stamp + ".csv"},
                                         NameCase{"NoExtension", "order", Stamp, 255, "order_" + Stamp},
                                         NameCase{"JustFits", std::string(232, 'o') + ".csv", Stamp, 255,
                                                  std::string(232, 'o') + "_" + Stamp + ".csv"},
                                         NameCase{"Ascii250", std::string(246, 'o') + ".csv", Stamp, 255,
                                                  std::string(232, 'o') + "_" + Stamp + ".csv"},
                                         NameCase{"TwoByteCharacters", times("\xC3\xA9", 123) + ".csv", Stamp, 255,
                                                  times("\xC3\xA9", 116) + "_" + Stamp + ".csv"},
                                         NameCase{"ThreeByteCharacters", times("\xE2\x82\xAC", 82) + ".csv", Stamp, 255,
                                                  times("\xE2\x82\xAC", 77) + "_" + Stamp + ".csv"},
                                         NameCase{"FourByteCharacters", times("\xF0\x9F\x98\x80", 62) + ".gdt", Stamp,
                                                  255, times("\xF0\x9F\x98\x80", 58) + "_" + Stamp + ".gdt"},
                                         NameCase{"NotUtf8IsCutWhereTheLengthSays", std::string(246, '\x80') + ".csv",
                                                  Stamp, 255, std::string(232, '\x80') + "_" + Stamp + ".csv"},
                                         NameCase{"CollisionSuffix", std::string(246, 'o') + ".csv", Stamp + "_12", 255,
                                                  std::string(229, 'o') + "_" + Stamp + "_12.csv"},
                                         NameCase{"ExtensionWithoutRoomIsPartOfTheStem", "x." + std::string(250, 'e'),
                                                  Stamp, 255, "x." + std::string(234, 'e') + "_" + Stamp},
                                         NameCase{"HiddenNameRoom", std::string(246, 'o') + ".csv", Stamp, 254,
                                                  std::string(231, 'o') + "_" + Stamp + ".csv"}),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

class HandledFileMoves : public testing::Test {
protected:
    HandledFileMoves() {
        writeBytes(file_, "NEW|P1\n");
        EXPECT_TRUE(folder_.openFollowingLinks(dir_.path()));
    }

    platform::ScopedClock clock_{[] { return testing_support::localTime(2024, 5, 2, 14, 3, 7, 250); }};
    testing_support::TempDir dir_;
    fs::path file_ = dir_ / "orders.csv";
    platform::Folder folder_;  // the folder of file_, as the watcher holds it
};

// A status folder that cannot take the file (here a file stands in its
// place): the file is renamed to a hidden name in its own folder.
TEST_F(HandledFileMoves, AFileThatCannotBeMovedIsSetAside) {
    writeBytes(dir_ / "done", "not a folder");
    HandledFileMover mover;
    const HandledFileMover::Outcome outcome = mover.move(folder_, file_, "done");
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::SetAside);
    EXPECT_EQ(outcome.error, "Not a directory");
    EXPECT_EQ(outcome.setAside, dir_ / (".orders_" + Stamp + ".csv"));
    EXPECT_EQ(testing_support::readFile(outcome.setAside), "NEW|P1\n");
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(mover.isLeftBehind(folder_, file_));
}

// When no rename works at all, the file stays under its name and is known as
// left behind until it changes.
TEST_F(HandledFileMoves, AFileThatCannotBeRenamedAtAllIsRemembered) {
    HandledFileMover mover(
        [](const platform::Folder&, const std::string&, const platform::Folder&, const std::string&) {
            platform::setLastErrno(EROFS);
            return false;
        });
    const HandledFileMover::Outcome outcome = mover.move(folder_, file_, "error");
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::LeftBehind);
    EXPECT_EQ(outcome.setAside, dir_ / (".orders_" + Stamp + ".csv"));
    EXPECT_EQ(outcome.fateText(), "could not be renamed to '" + outcome.setAside.string() +
                                      "' either - Read-only file system; it stays where it is and is not handled "
                                      "again until it changes or the service starts again");
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_TRUE(mover.isLeftBehind(folder_, file_));

    file_intake_test::appendBytes(file_, "NEW|P2\n");
    EXPECT_FALSE(mover.isLeftBehind(folder_, file_));
}

// A folder the program may not write: its missing status folder cannot be
// made (said apart from the move), and the file cannot be set aside either.
TEST_F(HandledFileMoves, AStatusFolderThatCannotBeMadeIsSaid) {
    HandledFileMover mover;
    HandledFileMover::Outcome outcome;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
    {
        const testing_support::ScopedFileRightsEnforced rights;
        outcome = mover.move(folder_, file_, "done");
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    EXPECT_EQ(outcome.folderError, "Permission denied");
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::LeftBehind);
    EXPECT_EQ(outcome.destination, dir_ / "done" / ("orders_" + Stamp + ".csv"));
    EXPECT_EQ(outcome.setAsideError, "Permission denied");
    EXPECT_FALSE(fs::exists(dir_ / "done"));
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_TRUE(mover.isLeftBehind(folder_, file_));
}

// A file someone else took away in the meantime is gone, not left behind.
TEST_F(HandledFileMoves, AFileTakenAwayMeanwhileIsGone) {
    HandledFileMover mover(
        [this](const platform::Folder&, const std::string&, const platform::Folder&, const std::string&) {
            fs::remove(file_);
            platform::setLastErrno(ENOENT);
            return false;
        });
    const HandledFileMover::Outcome outcome = mover.move(folder_, file_, "done");
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::Gone);
    EXPECT_EQ(outcome.fateText(), "is no longer in its folder");
}

// A status folder that may only be written (mode 0333, a drop box of another
// account) takes the file: nothing of the move needs the right to read it.
TEST_F(HandledFileMoves, AStatusFolderThatMayOnlyBeWrittenTakesTheFile) {
    const fs::path done = dir_ / "done";
    fs::create_directory(done);
    ASSERT_EQ(::chmod(done.c_str(), 0333), 0);
    HandledFileMover mover;
    HandledFileMover::Outcome outcome;
    {
        const testing_support::ScopedFileRightsEnforced rights;
        outcome = mover.move(folder_, file_, "done");
    }
    ASSERT_EQ(::chmod(done.c_str(), 0700), 0);
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::Moved) << outcome.error;
    EXPECT_EQ(outcome.destination, done / ("orders_" + Stamp + ".csv"));
    EXPECT_EQ(testing_support::readFile(outcome.destination), "NEW|P1\n");
    EXPECT_FALSE(fs::exists(file_));
}

// After a failed move the file is looked for in the folder the move was tried
// in, not by its path: when the path names another folder by then (renamed
// away and made again), a file of the same name there is a new one, neither
// set aside nor remembered as left behind.
TEST_F(HandledFileMoves, AFileTakenAwayFromAFolderReplacedMeanwhileIsGone) {
    const fs::path folder = dir_ / "in";
    const fs::path file = folder / "orders.csv";
    fs::create_directory(folder);
    writeBytes(file, "first");
    platform::Folder held;
    ASSERT_TRUE(held.openFollowingLinks(folder));
    bool replaced = false;
    HandledFileMover mover([&](const platform::Folder& from, const std::string& name, const platform::Folder& to,
                               const std::string& newName) {
        if (std::exchange(replaced, true)) return from.moveEntry(name, to, newName);
        fs::remove(file);
        fs::rename(folder, dir_ / "away");
        fs::create_directory(folder);
        writeBytes(file, "second");
        platform::setLastErrno(ENOENT);
        return false;
    });
    const HandledFileMover::Outcome outcome = mover.move(held, file, "done");
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::Gone);
    EXPECT_FALSE(mover.isLeftBehind(held, file));
    EXPECT_EQ(testing_support::readFile(file), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A file whose folder was renamed away, and another made under its path with
// a file of the same name, while it was handled: it goes into the status
// folder of the folder it was found in, and the new folder is not touched.
TEST_F(HandledFileMoves, AFileOfAFolderRenamedAwayGoesIntoThatFoldersStatusFolder) {
    const fs::path folder = dir_ / "in";
    const fs::path file = folder / "orders.csv";
    fs::create_directory(folder);
    writeBytes(file, "first");
    platform::Folder held;
    ASSERT_TRUE(held.openFollowingLinks(folder));
    fs::rename(folder, dir_ / "away");
    fs::create_directory(folder);
    writeBytes(file, "second");

    HandledFileMover mover;
    const HandledFileMover::Outcome outcome = mover.move(held, file, "done");
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::Moved) << outcome.error;
    EXPECT_EQ(testing_support::readFile(dir_ / "away" / "done" / ("orders_" + Stamp + ".csv")), "first");
    EXPECT_FALSE(fs::exists(dir_ / "away" / "orders.csv"));
    EXPECT_EQ(testing_support::readFile(file), "second");
    EXPECT_FALSE(fs::exists(folder / "done"));
}

// The service's account moves a partner's file by the right it has on the
// folder alone: with fs.protected_hardlinks=1 it may not link a file of
// another account it cannot write, on a file system that refuses a rename
// that keeps what exists as on any other. The move runs with the account's
// file system identity on this thread only (setfsuid), which also drops the
// superuser's right to pass over permission bits.
TEST_F(HandledFileMoves, AnotherAccountsFileIsMovedOnceByTheFoldersRightAlone) {
    constexpr uid_t Service = 1000;
    constexpr uid_t Partner = 1001;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
    if (testing_support::readFile("/proc/sys/fs/protected_hardlinks") != "1\n") {
        GTEST_SKIP() << "fs.protected_hardlinks is not 1 here";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.path().c_str(), Service, Service), 0);
    ASSERT_EQ(::chown(file_.c_str(), Partner, Partner), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);

    HandledFileMover mover;
    HandledFileMover::Outcome outcome;
    {
        const testing_support::ScopedNoReplaceRefusal refusal;
        const ScopedFileSystemIdentity service(Service);
        outcome = mover.move(folder_, file_, "done");
    }
    EXPECT_EQ(outcome.result, HandledFileMover::Outcome::Result::Moved) << outcome.error << " " << outcome.setAsideError;
    EXPECT_EQ(outcome.destination, dir_ / "done" / ("orders_" + Stamp + ".csv"));
    EXPECT_EQ(testing_support::readFile(outcome.destination), "NEW|P1\n");
    EXPECT_EQ(fs::hard_link_count(outcome.destination), 1U);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(mover.isLeftBehind(folder_, file_));
}

}  // namespace
