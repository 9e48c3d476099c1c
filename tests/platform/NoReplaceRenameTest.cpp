#include "platform/NoReplaceRename.h"

#include "support/FileText.h"
#include "support/NoReplaceRefusal.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedNoReplaceRefusal;

// What the file system takes.
enum class Takes { NoReplace, HardLinksOnly, Neither };
enum class Entry { File, Link, Folder, Missing };

struct Case {
    const char* name;
    Takes takes;
    Entry entry;
    bool nameTaken;  // "new" exists already, holding "theirs"
    int result;
};

// A file system that refuses the one-step rename moves by a hard link: the
// same outcome, nothing replaced; only what cannot be linked (a folder, or
// anything where links are refused too) stays where it is.
const Case cases[] = {
    {"AFileMoves", Takes::NoReplace, Entry::File, false, 0},
    {"AFileMovesByALink", Takes::HardLinksOnly, Entry::File, false, 0},
    {"ATakenNameStays", Takes::NoReplace, Entry::File, true, EEXIST},
    {"ATakenNameStaysWhereALinkMoves", Takes::HardLinksOnly, Entry::File, true, EEXIST},
    {"ALinkMovesAsALink", Takes::HardLinksOnly, Entry::Link, false, 0},
    {"AFolderMoves", Takes::NoReplace, Entry::Folder, false, 0},
    {"AFolderCannotMoveByALink", Takes::HardLinksOnly, Entry::Folder, false, EPERM},
    {"NothingMovesWhereLinksAreRefusedToo", Takes::Neither, Entry::File, false, EPERM},
    {"AMissingEntry", Takes::HardLinksOnly, Entry::Missing, false, ENOENT},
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
    if (c.nameTaken) std::ofstream(moved) << "theirs";

    std::optional<ScopedNoReplaceRefusal> refusal;
    if (c.takes == Takes::HardLinksOnly) refusal.emplace(ScopedNoReplaceRefusal::HardLinks::Taken);
    if (c.takes == Takes::Neither) refusal.emplace(ScopedNoReplaceRefusal::HardLinks::Refused);
    EXPECT_EQ(platform::renameWithoutReplacing(AT_FDCWD, old.c_str(), AT_FDCWD, moved.c_str()), c.result);
    if (refusal) {
        EXPECT_EQ(refusal->refusals(), 1);
    }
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
        EXPECT_EQ(fs::exists(newStatus), c.nameTaken);
        if (c.entry == Entry::File) {
            EXPECT_EQ(testing_support::readFile(old), "ours");
        }
        if (c.nameTaken) {
            EXPECT_EQ(testing_support::readFile(moved), "theirs");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameWithoutReplacing, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
