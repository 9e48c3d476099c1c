#include "platform/NoReplaceRename.h"

#include "platform/Folder.h"
#include "platform/LastError.h"
#include "support/FileText.h"
#include "support/NamedInodes.h"
#include "support/NoReplaceRefusal.h"
#include "support/StatRefusal.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedNamedInodes;
using testing_support::ScopedNoReplaceRefusal;
using testing_support::ScopedStatRefusal;

std::vector<std::string> namesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the file system takes. RenameOnlyNewNameUnreadable: the new name
// cannot be examined either (EIO), as on a network file system whose server
// fails.
enum class Takes { NoReplace, RenameOnly, RenameOnlyWithoutHardLinks, RenameOnlyNewNameUnreadable };
enum class Entry { File, Link, Folder, Missing };

struct Case {
    const char* name;
    Takes takes;
    Entry entry;
    bool nameTaken;  // "new" exists already, holding "theirs"
    int result;
};

// A file system that refuses the one-step rename gets a plain one once the
// name is found free: the same outcome, nothing replaced, whatever is moved,
// and no hard link needed.
const Case cases[] = {
    {"AFileMoves", Takes::NoReplace, Entry::File, false, 0},
    {"AFileMovesWithoutTheFlag", Takes::RenameOnly, Entry::File, false, 0},
    {"ATakenNameStays", Takes::NoReplace, Entry::File, true, EEXIST},
    {"ATakenNameStaysWithoutTheFlag", Takes::RenameOnly, Entry::File, true, EEXIST},
    {"ALinkMovesAsALink", Takes::RenameOnly, Entry::Link, false, 0},
    {"ALinkAtTheNameIsTakenWithoutTheFlag", Takes::RenameOnly, Entry::File, true, EEXIST},
    {"AFolderMoves", Takes::NoReplace, Entry::Folder, false, 0},
    {"AFolderMovesWithoutTheFlag", Takes::RenameOnly, Entry::Folder, false, 0},
    {"HardLinksAreNotNeeded", Takes::RenameOnlyWithoutHardLinks, Entry::File, false, 0},
    {"AMissingEntry", Takes::RenameOnly, Entry::Missing, false, ENOENT},
    // A name that cannot be checked is not free: nothing moves, and the
    // check's error comes back.
    {"ANewNameThatCannotBeCheckedMovesNothing", Takes::RenameOnlyNewNameUnreadable, Entry::File, false, EIO},
};

class RenameWithoutReplacing : public testing::TestWithParam<Case> {};

TEST_P(RenameWithoutReplacing, MovesTheEntryOrLeavesBothNamesAsTheyWere) {
    const Case& c = GetParam();
    testing_support::TempDir dir;
    const fs::path old = dir / "old";
    const fs::path moved = dir / "new";
    switch (c.entry) {
        case Entry::File:
            std::ofstream(old) << "ours";
            break;
        case Entry::Link:
            std::ofstream(dir / "target") << "target";
            fs::create_symlink(dir / "target", old);
            break;
        case Entry::Folder:
            fs::create_directory(old);
            break;
        case Entry::Missing:
            break;
    }
    if (c.nameTaken) {
        if (std::string(c.name).find("Link") != std::string::npos) {
            // A dangling link holds the name as much as a file does.
            fs::create_symlink(dir / "nowhere", moved);
        } else {
            std::ofstream(moved) << "theirs";
        }
    }

    std::optional<ScopedNoReplaceRefusal> refusal;
    std::optional<ScopedStatRefusal> unreadable;
    if (c.takes == Takes::RenameOnly) refusal.emplace(ScopedNoReplaceRefusal::HardLinks::Taken);
    if (c.takes == Takes::RenameOnlyWithoutHardLinks) refusal.emplace(ScopedNoReplaceRefusal::HardLinks::Refused);
    if (c.takes == Takes::RenameOnlyNewNameUnreadable) {
        refusal.emplace(ScopedNoReplaceRefusal::HardLinks::Taken);
        unreadable.emplace(moved.string(), EIO, ScopedStatRefusal::Calls::Every);
    }
    EXPECT_EQ(platform::renameWithoutReplacing(AT_FDCWD, old.c_str(), AT_FDCWD, moved.c_str()), c.result);
    if (refusal) {
        EXPECT_EQ(refusal->refusals(), 1);
    }
    if (unreadable) {
        EXPECT_EQ(unreadable->refusals(), 1);
    }
    unreadable.reset();
    refusal.reset();

    const fs::file_status oldStatus = fs::symlink_status(old);
    const fs::file_status newStatus = fs::symlink_status(moved);
    if (c.result == 0) {
        EXPECT_FALSE(fs::exists(oldStatus));
        if (c.entry == Entry::File) {
            EXPECT_EQ(testing_support::readFile(moved), "ours");
            EXPECT_EQ(fs::hard_link_count(moved), 1U);
        }
        if (c.entry == Entry::Link) {
            EXPECT_EQ(fs::read_symlink(moved), dir / "target");
        }
        if (c.entry == Entry::Folder) {
            EXPECT_TRUE(fs::is_directory(newStatus));
        }
    } else {
        EXPECT_EQ(fs::exists(oldStatus), c.entry != Entry::Missing);
        EXPECT_EQ(fs::symlink_status(moved).type() != fs::file_type::not_found, c.nameTaken);
        if (c.entry == Entry::File) {
            EXPECT_EQ(testing_support::readFile(old), "ours");
        }
        if (c.nameTaken && fs::is_regular_file(newStatus)) {
            EXPECT_EQ(testing_support::readFile(moved), "theirs");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameWithoutReplacing, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The file systems the folders may lie on, as the moves and writes meet them.
enum class FileSystem {
    Plain,             // takes RENAME_NOREPLACE
    NoReplaceRefused,  // refuses it (EINVAL): NFS, bindfs
    Renameat2Missing,  // ENOSYS
    NamedByName,       // refuses it, and numbers each name on its own: sshfs, mergerfs
};

const char* nameOf(FileSystem fileSystem) {
    switch (fileSystem) {
        case FileSystem::Plain:
            return "Plain";
        case FileSystem::NoReplaceRefused:
            return "NoReplaceRefused";
        case FileSystem::Renameat2Missing:
            return "Renameat2Missing";
        case FileSystem::NamedByName:
            return "NumberedByName";
    }
    return "";
}

// A drop folder with its "done" sub-folder, and an answer folder, under the
// file system of the row; a file dropped as a partner drops it.
class MovesAndWrites : public testing::TestWithParam<FileSystem> {
protected:
    MovesAndWrites() {
        fs::create_directories(drop() / "done");
        fs::create_directories(answers());
        std::ofstream(drop() / "p1.csv") << "order";
        EXPECT_TRUE(dropFolder_.openWithoutLinks(drop()));
        EXPECT_TRUE(done_.openSubfolder(dropFolder_, "done"));
        EXPECT_TRUE(answerFolder_.openWithoutLinks(answers()));
    }

    fs::path drop() const { return dir_ / "drop"; }
    fs::path answers() const { return dir_ / "answers"; }

    // The row's file system, with what the test adds to it.
    void mount(ScopedNoReplaceRefusal::Options options = {}) {
        switch (GetParam()) {
            case FileSystem::Plain:
                options.refusal = 0;
                break;
            case FileSystem::NoReplaceRefused:
                options.refusal = EINVAL;
                break;
            case FileSystem::Renameat2Missing:
                options.refusal = ENOSYS;
                break;
            case FileSystem::NamedByName:
                options.refusal = EINVAL;
                namedInodes_.emplace(dir_.path());
                break;
        }
        refusal_.emplace(std::move(options));
    }

    // Nothing is left under a second or hidden name anywhere.
    void expectNoHiddenName() const {
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }

    testing_support::TempDir dir_;
    platform::Folder dropFolder_;
    platform::Folder done_;
    platform::Folder answerFolder_;
    std::optional<ScopedNamedInodes> namedInodes_;
    std::optional<ScopedNoReplaceRefusal> refusal_;
};

TEST_P(MovesAndWrites, ADroppedFileLeavesItsFolderAndLiesInDoneOnce) {
    mount();
    ASSERT_TRUE(dropFolder_.moveEntry("p1.csv", done_, "p1_20261214.csv"));
    EXPECT_EQ(namesOf(drop()), std::vector<std::string>{"done"});
    EXPECT_EQ(namesOf(drop() / "done"), std::vector<std::string>{"p1_20261214.csv"});
    EXPECT_EQ(testing_support::readFile(drop() / "done" / "p1_20261214.csv"), "order");
    expectNoHiddenName();
}

// A taken name is never replaced: a move tries the next one, a write gets the
// next number.
TEST_P(MovesAndWrites, ATakenNameIsKeptAndTheNextOneIsTaken) {
    std::ofstream(drop() / "done" / "p1_20261214.csv") << "earlier";
    std::ofstream(answers() / "ACK_1_AA.hl7") << "theirs";
    mount();
    EXPECT_FALSE(dropFolder_.moveEntry("p1.csv", done_, "p1_20261214.csv"));
    EXPECT_EQ(platform::getLastError().code, EEXIST);
    ASSERT_TRUE(dropFolder_.moveEntry("p1.csv", done_, "p1_20261214_1.csv"));
    std::string name;
    ASSERT_TRUE(answerFolder_.writeNewFile("ACK_1_AA", ".hl7", "ours", platform::Folder::Sync::Durable, name));
    EXPECT_EQ(name, "ACK_1_AA_1.hl7");

    EXPECT_EQ(namesOf(drop()), std::vector<std::string>{"done"});
    EXPECT_EQ(testing_support::readFile(drop() / "done" / "p1_20261214.csv"), "earlier");
    EXPECT_EQ(testing_support::readFile(drop() / "done" / "p1_20261214_1.csv"), "order");
    EXPECT_EQ(testing_support::readFile(answers() / "ACK_1_AA.hl7"), "theirs");
    EXPECT_EQ(testing_support::readFile(answers() / "ACK_1_AA_1.hl7"), "ours");
    expectNoHiddenName();
}

// Neither a move nor a write needs a hard link (refused to an account for a
// file of another, or missing on the file system).
TEST_P(MovesAndWrites, HardLinksRefusedMoveAndWriteAllTheSame) {
    ScopedNoReplaceRefusal::Options options;
    options.links = ScopedNoReplaceRefusal::HardLinks::Refused;
    mount(std::move(options));
    ASSERT_TRUE(dropFolder_.moveEntry("p1.csv", done_, "p1_20261214.csv"));
    std::string name;
    ASSERT_TRUE(answerFolder_.writeNewFile("ACK_1_AA", ".hl7", "ours", platform::Folder::Sync::No, name));
    EXPECT_EQ(namesOf(drop()), std::vector<std::string>{"done"});
    EXPECT_EQ(namesOf(answers()), std::vector<std::string>{"ACK_1_AA.hl7"});
    expectNoHiddenName();
}

// A partner that takes each answer the moment it appears: the write is whole
// and reported written once, so it is never written again.
TEST_P(MovesAndWrites, AnAnswerCollectedTheMomentItAppearsIsWrittenOnce) {
    std::mutex mutex;
    std::vector<std::string> collected;
    ScopedNoReplaceRefusal::Options options;
    options.appeared = [&](int folder, const char* name) {
        if (name[0] == '.') return;
        std::lock_guard lock(mutex);
        collected.push_back(testing_support::readFile(fs::path("/proc/self/fd") / std::to_string(folder) / name));
        EXPECT_EQ(::unlinkat(folder, name, 0), 0);
    };
    mount(std::move(options));
    std::string name;
    EXPECT_TRUE(answerFolder_.writeNewFile("ACK_1_AA", ".hl7", "ours", platform::Folder::Sync::Durable, name));
    EXPECT_EQ(name, "ACK_1_AA.hl7");
    refusal_.reset();
    EXPECT_EQ(collected, std::vector<std::string>{"ours"});
    EXPECT_TRUE(namesOf(answers()).empty());
}

// Two threads of the program writing answers of one name at once: both are
// kept, under two names.
TEST_P(MovesAndWrites, TwoAnswersOfOneNameWrittenAtOnceAreBothKept) {
    ScopedNoReplaceRefusal::Options options;
    options.pairRenames = true;
    mount(std::move(options));
    std::string names[2];
    bool written[2] = {false, false};
    std::thread second([&] {
        written[1] = answerFolder_.writeNewFile("ACK_1_AA", ".hl7", "second", platform::Folder::Sync::No, names[1]);
    });
    written[0] = answerFolder_.writeNewFile("ACK_1_AA", ".hl7", "first", platform::Folder::Sync::No, names[0]);
    second.join();
    refusal_.reset();

    EXPECT_TRUE(written[0]);
    EXPECT_TRUE(written[1]);
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(namesOf(answers()), (std::vector<std::string>{"ACK_1_AA.hl7", "ACK_1_AA_1.hl7"}));
    EXPECT_EQ(testing_support::readFile(answers() / names[0]), "first");
    EXPECT_EQ(testing_support::readFile(answers() / names[1]), "second");
}

// A rename the folder refuses moves nothing: the file keeps its old name, a
// write leaves nothing, and the reason comes back.
TEST_P(MovesAndWrites, ARefusedRenameLeavesEveryNameAsItWas) {
    ScopedNoReplaceRefusal::Options options;
    options.renameError = EACCES;
    mount(std::move(options));
    EXPECT_FALSE(dropFolder_.moveEntry("p1.csv", done_, "p1_20261214.csv"));
    EXPECT_EQ(platform::getLastError().code, EACCES);
    std::string name;
    EXPECT_FALSE(answerFolder_.writeNewFile("ACK_1_AA", ".hl7", "ours", platform::Folder::Sync::No, name));
    EXPECT_EQ(platform::getLastError().code, EACCES);
    refusal_.reset();
    EXPECT_EQ(namesOf(drop()), (std::vector<std::string>{"done", "p1.csv"}));
    EXPECT_TRUE(namesOf(drop() / "done").empty());
    EXPECT_TRUE(namesOf(answers()).empty());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MovesAndWrites,
                         testing::Values(FileSystem::Plain, FileSystem::NoReplaceRefused, FileSystem::Renameat2Missing,
                                         FileSystem::NamedByName),
                         [](const testing::TestParamInfo<FileSystem>& info) { return nameOf(info.param); });

}  // namespace
