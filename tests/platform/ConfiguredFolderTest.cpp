#include "platform/ConfiguredFolder.h"

#include "support/FileRightsEnforced.h"
#include "support/TempDir.h"
#include "support/UnlinkRefusal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Outcome = platform::ConfiguredFolder::Outcome;
using testing_support::TempDir;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry below folder (links not followed), relative to it.
std::vector<std::string> treeOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A site's exchange folder: the configured path <dir>/site/exchange, which
// the program writes below ("FAC/answers"), and a folder outside that links
// lead to.
struct Case {
    const char* name;
    // What the site has before the folder is recorded (the program's start).
    std::function<void(const TempDir&)> atStart;
    // What someone does while the program runs.
    std::function<void(const TempDir&)> meanwhile;
    Outcome outcome;
    std::string why;                // "{outside}", "{start}" stand for those folders
    std::string folder;             // the one opened or refused, relative to the configured path; "" for it
    std::vector<std::string> made;  // folders made again, relative to the configured path
    std::string written;            // the file's name in the answer folder; "" for none
};

fs::path configured(const TempDir& dir) {
    return dir / "site" / "exchange";
}
fs::path answers(const TempDir& dir) {
    return configured(dir) / "FAC" / "answers";
}

void makeAll(const TempDir& dir) {
    fs::create_directories(answers(dir));
    fs::create_directories(dir / "outside" / "FAC" / "answers");
}

class ConfiguredFolderTest : public testing::TestWithParam<Case> {
protected:
    TempDir dir_;
};

// Where a file written below the configured folder goes: links the site had
// at the start are followed, a link made since is refused, the folders below
// are never followed and are made again when missing, and a taken name gets
// "_1". Nothing ever lands outside.
TEST_P(ConfiguredFolderTest, WritesOnlyWhereTheFolderLedAtTheStart) {
    const Case& c = GetParam();
    makeAll(dir_);
    c.atStart(dir_);
    const platform::ConfiguredFolder folder(configured(dir_));
    const fs::path start = folder.resolvedAtStart();
    c.meanwhile(dir_);
    const std::vector<std::string> outsideBefore = treeOf(dir_ / "outside");

    const platform::ConfiguredFolder::Written written =
        folder.writeNewFile({"FAC", "answers"}, "ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::No);

    EXPECT_EQ(written.opening.outcome, c.outcome) << written.failure();
    std::string why = c.why;
    if (const auto at = why.find("{start}"); at != std::string::npos) why.replace(at, 7, start.string());
    EXPECT_EQ(written.opening.why(), why);
    EXPECT_EQ(written.opening.folder, c.folder.empty() ? configured(dir_) : configured(dir_) / c.folder);
    std::vector<fs::path> made;
    for (const std::string& name : c.made) made.push_back(configured(dir_) / name);
    EXPECT_EQ(written.opening.made, made);
    EXPECT_EQ(treeOf(dir_ / "outside"), outsideBefore);
    if (c.written.empty()) {
        EXPECT_FALSE(written.written());
    } else {
        ASSERT_TRUE(written.written()) << written.failure();
        EXPECT_EQ(written.file, answers(dir_) / c.written);
        EXPECT_EQ(readText(written.file), "MSH|");
        // Written beside its name and renamed: no temporary file stays.
        for (const auto& entry : fs::directory_iterator(written.file.parent_path())) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }
}

const auto nothing = [](const TempDir&) {};

// Moves the site's exchange folder to another disk and links it back.
void movedToAnotherDisk(const TempDir& dir) {
    fs::create_directories(dir / "disk");
    fs::rename(configured(dir), dir / "disk" / "exchange");
    fs::create_symlink(dir / "disk" / "exchange", configured(dir));
}

// Replaces the folder at path by a link to the same place outside.
std::function<void(const TempDir&)> linkedOutside(const std::string& relative) {
    return [relative](const TempDir& dir) {
        fs::remove_all(configured(dir) / relative);
        fs::create_symlink(dir / "outside" / relative, configured(dir) / relative);
    };
}

const Case cases[] = {
    {"PlainFolders", nothing, nothing, Outcome::Opened, "", "FAC/answers", {}, "ACK_1_AA.hl7"},
    {"ALinkTheSiteHadAtTheStartIsFollowed",
     movedToAnotherDisk,
     nothing,
     Outcome::Opened,
     "",
     "FAC/answers",
     {},
     "ACK_1_AA.hl7"},
    {"ALinkOnTheWayTheSiteHadAtTheStartIsFollowed",
     [](const TempDir& dir) {
         fs::rename(dir / "site", dir / "site-on-disk");
         fs::create_symlink(dir / "site-on-disk", dir / "site");
     },
     nothing,
     Outcome::Opened,
     "",
     "FAC/answers",
     {},
     "ACK_1_AA.hl7"},
    {"TheConfiguredFolderLinkedSinceTheStartIsRefused",
     nothing,
     [](const TempDir& dir) {
         fs::remove_all(configured(dir));
         fs::create_symlink(dir / "outside", configured(dir));
     },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    {"AFolderOnTheWayLinkedSinceTheStartIsRefused",
     nothing,
     [](const TempDir& dir) {
         fs::rename(dir / "site", dir / "site-old");
         fs::create_directories(dir / "outside-site");
         fs::create_symlink(dir / "outside", dir / "outside-site" / "exchange");
         fs::create_symlink(dir / "outside-site", dir / "site");
     },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    {"ALinkTheSiteHadAtTheStartReplacedByAnotherIsRefused",
     movedToAnotherDisk,
     [](const TempDir& dir) {
         fs::remove(configured(dir));
         fs::create_symlink(dir / "outside", configured(dir));
     },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    {"TheAnswerFolderLinkedIsRefused",
     nothing,
     linkedOutside("FAC/answers"),
     Outcome::LinkBelow,
     "it is a symbolic link, which is not followed",
     "FAC/answers",
     {},
     ""},
    {"TheFacilityFolderLinkedIsRefused",
     nothing,
     linkedOutside("FAC"),
     Outcome::LinkBelow,
     "it is a symbolic link, which is not followed",
     "FAC",
     {},
     ""},
    // Below the configured folder nothing is the site's: a link is refused
    // whenever it was put there.
    {"ALinkBelowAlreadyThereAtTheStartIsRefused",
     linkedOutside("FAC/answers"),
     nothing,
     Outcome::LinkBelow,
     "it is a symbolic link, which is not followed",
     "FAC/answers",
     {},
     ""},
    {"ADanglingLinkBelowIsRefused",
     nothing,
     [](const TempDir& dir) {
         fs::remove_all(answers(dir));
         fs::create_symlink(dir / "outside" / "nowhere", answers(dir));
     },
     Outcome::LinkBelow,
     "it is a symbolic link, which is not followed",
     "FAC/answers",
     {},
     ""},
    {"AFileInPlaceOfTheAnswerFolderIsRefused",
     nothing,
     [](const TempDir& dir) {
         fs::remove_all(answers(dir));
         std::ofstream(answers(dir)) << "x";
     },
     Outcome::NotAFolder,
     "it is not a folder",
     "FAC/answers",
     {},
     ""},
    {"AMissingAnswerFolderIsMadeAgain",
     nothing,
     [](const TempDir& dir) { fs::remove_all(answers(dir)); },
     Outcome::Opened,
     "",
     "FAC/answers",
     {"FAC/answers"},
     "ACK_1_AA.hl7"},
    {"MissingFacilityAndAnswerFoldersAreMadeAgain",
     nothing,
     [](const TempDir& dir) { fs::remove_all(configured(dir) / "FAC"); },
     Outcome::Opened,
     "",
     "FAC/answers",
     {"FAC", "FAC/answers"},
     "ACK_1_AA.hl7"},
    // The configured folder is the site's: it is not made again.
    {"AMissingConfiguredFolderIsNotMade",
     nothing,
     [](const TempDir& dir) { fs::remove_all(configured(dir)); },
     Outcome::Failed,
     "No such file or directory",
     "",
     {},
     ""},
    // A share mounted after the program's start, or a site's link to it that
    // dangles until then: where the folder is first found is recorded.
    {"AFolderMissingAtTheStartIsRecordedWhereItIsFirstFound",
     [](const TempDir& dir) { fs::remove_all(configured(dir)); },
     [](const TempDir& dir) { fs::create_directories(answers(dir)); },
     Outcome::Opened,
     "",
     "FAC/answers",
     {},
     "ACK_1_AA.hl7"},
    // But not through a link someone put where it was missing, or in place
    // of a folder on its way, before it appeared.
    {"ALinkMadeWhereTheFolderWasMissingAtTheStartIsRefused",
     [](const TempDir& dir) { fs::remove_all(configured(dir)); },
     [](const TempDir& dir) { fs::create_symlink(dir / "outside", configured(dir)); },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    {"ALinkMadeWhereAFolderOnTheWayWasMissingAtTheStartIsRefused",
     [](const TempDir& dir) { fs::remove_all(dir / "site"); },
     [](const TempDir& dir) {
         fs::create_directories(dir / "outside" / "exchange");
         fs::create_symlink(dir / "outside", dir / "site");
     },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    {"AFolderOnTheWayLinkedBeforeTheMissingFolderAppearsIsRefused",
     [](const TempDir& dir) { fs::remove_all(configured(dir)); },
     [](const TempDir& dir) {
         fs::rename(dir / "site", dir / "site-old");
         fs::create_directories(dir / "outside" / "exchange");
         fs::create_symlink(dir / "outside", dir / "site");
     },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    // Behind a site's link that dangles at the start, the folders that appear
    // are followed, a link that appears there is not.
    {"AFolderBehindALinkDanglingAtTheStartIsRecordedOnceItIsThere",
     [](const TempDir& dir) {
         fs::remove_all(dir / "site");
         fs::create_symlink(dir / "share-site", dir / "site");
     },
     [](const TempDir& dir) { fs::create_directories(dir / "share-site" / "exchange"); },
     Outcome::Opened,
     "",
     "FAC/answers",
     {"FAC", "FAC/answers"},
     "ACK_1_AA.hl7"},
    {"ALinkMadeBehindALinkDanglingAtTheStartIsRefused",
     [](const TempDir& dir) {
         fs::remove_all(dir / "site");
         fs::create_symlink(dir / "share-site", dir / "site");
     },
     [](const TempDir& dir) {
         fs::create_directories(dir / "share-site");
         fs::create_symlink(dir / "outside", dir / "share-site" / "exchange");
     },
     Outcome::MovedByLink,
     "its path passes through a symbolic link made since the start, when it led to {start}",
     "",
     {},
     ""},
    {"ALinkDanglingAtTheStartIsFollowedOnceItLeadsToAFolder",
     [](const TempDir& dir) {
         fs::remove_all(configured(dir));
         fs::create_symlink(dir / "share", configured(dir));
     },
     [](const TempDir& dir) { fs::create_directories(dir / "share"); },
     Outcome::Opened,
     "",
     "FAC/answers",
     {"FAC", "FAC/answers"},
     "ACK_1_AA.hl7"},
    {"AFolderStillMissingIsNotOpened",
     [](const TempDir& dir) { fs::remove_all(configured(dir)); },
     nothing,
     Outcome::Failed,
     "No such file or directory",
     "",
     {},
     ""},
    {"ATakenNameGetsASuffix",
     nothing,
     [](const TempDir& dir) {
         std::ofstream(answers(dir) / "ACK_1_AA.hl7") << "first";
         // A dangling link takes a name as well, and is not followed.
         fs::create_symlink(dir / "outside" / "new.hl7", answers(dir) / "ACK_1_AA_1.hl7");
     },
     Outcome::Opened,
     "",
     "FAC/answers",
     {},
     "ACK_1_AA_2.hl7"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfiguredFolderTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ConfiguredFolder, ATemporaryFileLeftBehindStaysAndNoOtherIsLeft) {
    TempDir dir;
    makeAll(dir);
    std::ofstream(answers(dir) / ".ACK_1_AA.hl7.tmp") << "left";
    const platform::ConfiguredFolder folder(configured(dir));
    ASSERT_TRUE(
        folder.writeNewFile({"FAC", "answers"}, "ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::Durable).written());
    EXPECT_EQ(treeOf(answers(dir)), (std::vector<std::string>{".ACK_1_AA.hl7.tmp", "ACK_1_AA.hl7"}));
    EXPECT_EQ(readText(answers(dir) / ".ACK_1_AA.hl7.tmp"), "left");
}

TEST(ConfiguredFolder, TheFileHasTheProgramsMode) {
    TempDir dir;
    makeAll(dir);
    const platform::ConfiguredFolder folder(configured(dir));
    const mode_t previous = ::umask(027);
    const auto written =
        folder.writeNewFile({"FAC", "answers"}, "ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::No);
    ::umask(previous);
    ASSERT_TRUE(written.written());
    struct stat st {};
    ASSERT_EQ(::lstat(written.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
}

// A folder that may not be written: the system's reason, and nothing left.
TEST(ConfiguredFolder, AFileThatCannotBeCreatedLeavesNothing) {
    TempDir dir;
    makeAll(dir);
    const platform::ConfiguredFolder folder(configured(dir));
    fs::permissions(answers(dir), fs::perms::owner_read | fs::perms::owner_exec);
    platform::ConfiguredFolder::Written written;
    {
        const testing_support::ScopedFileRightsEnforced rights;
        written = folder.writeNewFile({"FAC", "answers"}, "ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::No);
    }
    fs::permissions(answers(dir), fs::perms::owner_all);
    EXPECT_TRUE(written.opening.opened());
    EXPECT_FALSE(written.written());
    EXPECT_EQ(written.error, EACCES);
    EXPECT_EQ(written.failure(), "Permission denied");
    EXPECT_EQ(written.file, answers(dir) / "ACK_1_AA.hl7");
    EXPECT_TRUE(treeOf(answers(dir)).empty());
}

// Failures name the folder and why; a refusal is told from a failure.
TEST(ConfiguredFolder, TheTextOfARefusalNamesTheFolder) {
    TempDir dir;
    makeAll(dir);
    const platform::ConfiguredFolder folder(configured(dir));
    fs::remove_all(answers(dir));
    fs::create_symlink(dir / "outside", answers(dir));
    platform::Folder opened;
    const auto opening = folder.open(opened, {"FAC", "answers"});
    EXPECT_FALSE(opened.isOpen());
    EXPECT_TRUE(opening.refused());
    EXPECT_EQ(opening.text(),
              "refused folder " + answers(dir).string() + ": it is a symbolic link, which is not followed");

    fs::remove_all(configured(dir));
    const auto missing = folder.open(opened);
    EXPECT_FALSE(missing.refused());
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(missing.text(), "cannot open folder " + configured(dir).string() + ": No such file or directory");
}

// Once a folder missing at the start is found, it is recorded: a link made
// after that is refused as any link made since the start.
TEST(ConfiguredFolder, AFolderFoundAfterTheStartIsKeptFromThen) {
    TempDir dir;
    makeAll(dir);
    fs::remove_all(configured(dir));
    const platform::ConfiguredFolder folder(configured(dir));
    fs::create_directories(answers(dir));
    ASSERT_TRUE(
        folder.writeNewFile({"FAC", "answers"}, "ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::No).written());
    EXPECT_EQ(folder.resolvedAtStart(), fs::canonical(configured(dir)));

    fs::rename(configured(dir), dir / "old-exchange");
    fs::create_symlink(dir / "outside", configured(dir));
    const auto written =
        folder.writeNewFile({"FAC", "answers"}, "ACK_2_AA", ".hl7", "MSH|", platform::Folder::Sync::No);
    EXPECT_EQ(written.opening.outcome, Outcome::MovedByLink);
    EXPECT_TRUE(treeOf(dir / "outside" / "FAC" / "answers").empty());
}

// A link refused where the folder was missing at the start leaves it
// unrecorded: a real folder put in the link's place later is recorded.
TEST(ConfiguredFolder, AFolderPutInPlaceOfARefusedLinkIsRecorded) {
    TempDir dir;
    makeAll(dir);
    fs::remove_all(configured(dir));
    const platform::ConfiguredFolder folder(configured(dir));
    const fs::path start = folder.resolvedAtStart();
    fs::create_symlink(dir / "outside", configured(dir));

    const auto refused =
        folder.writeNewFile({"FAC", "answers"}, "ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::No);
    EXPECT_EQ(refused.opening.outcome, Outcome::MovedByLink);
    EXPECT_EQ(refused.failure(), "refused folder " + configured(dir).string() +
                                     ": its path passes through a symbolic link made since the start, when it led "
                                     "to " +
                                     start.string());
    EXPECT_TRUE(treeOf(dir / "outside" / "FAC" / "answers").empty());
    EXPECT_EQ(folder.resolvedAtStart(), start);

    fs::remove(configured(dir));
    fs::create_directories(answers(dir));
    const auto written =
        folder.writeNewFile({"FAC", "answers"}, "ACK_2_AA", ".hl7", "MSH|", platform::Folder::Sync::No);
    ASSERT_TRUE(written.written()) << written.failure();
    EXPECT_EQ(written.file, answers(dir) / "ACK_2_AA.hl7");
    EXPECT_EQ(folder.resolvedAtStart(), fs::canonical(configured(dir)));
    EXPECT_TRUE(treeOf(dir / "outside" / "FAC" / "answers").empty());
}

// What a cut-off write leaves goes; the partner's files, and the folders'
// being there, stay as they are; nothing is followed or made.
TEST(ConfiguredFolder, RemovesOnlyTheTemporaryFilesOfItsWrites) {
    TempDir dir;
    makeAll(dir);
    std::ofstream(answers(dir) / ".ACK_1_AA.hl7.tmp") << "MSH|part";
    std::ofstream(answers(dir) / ".ACK_2_AA.hl7.1.tmp") << "";
    std::ofstream(answers(dir) / "ACK_1_AA.hl7") << "MSH|whole";
    std::ofstream(answers(dir) / ".partner.tmp") << "theirs";
    std::ofstream(dir / "outside" / "FAC" / "answers" / ".ACK_3_AA.hl7.tmp") << "outside";
    const platform::ConfiguredFolder folder(configured(dir));

    const auto cleaned = folder.removeLeftTemporaries({"FAC", "answers"}, ".hl7");
    EXPECT_TRUE(cleaned.opening.opened());
    EXPECT_EQ(cleaned.failure(), "");
    std::vector<fs::path> removed = cleaned.removed;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{answers(dir) / ".ACK_1_AA.hl7.tmp", answers(dir) / ".ACK_2_AA.hl7.1.tmp"}));
    EXPECT_EQ(treeOf(answers(dir)), (std::vector<std::string>{".partner.tmp", "ACK_1_AA.hl7"}));

    const auto missing = folder.removeLeftTemporaries({"OTHER", "answers"}, ".hl7");
    EXPECT_TRUE(missing.nothingThere());
    EXPECT_FALSE(fs::exists(configured(dir) / "OTHER"));

    fs::remove_all(answers(dir));
    fs::create_symlink(dir / "outside" / "FAC" / "answers", answers(dir));
    const auto linked = folder.removeLeftTemporaries({"FAC", "answers"}, ".hl7");
    EXPECT_TRUE(linked.opening.refused());
    EXPECT_EQ(linked.failure(), "refused folder " + answers(dir).string() + ": it is a symbolic link, which is not followed");
    EXPECT_TRUE(fs::exists(dir / "outside" / "FAC" / "answers" / ".ACK_3_AA.hl7.tmp"));
}

// A temporary file that cannot be removed (one in use on a share) stays and
// is reported with its name and the system's reason; the others go all the
// same, and the folder itself was cleaned.
TEST(ConfiguredFolder, ATemporaryFileThatCannotBeRemovedIsReportedAndTheOthersGo) {
    TempDir dir;
    makeAll(dir);
    for (const char* name : {".ACK_1_AA.hl7.tmp", ".ACK_2_AA.hl7.tmp", ".ACK_3_AA.hl7.1.tmp"}) {
        std::ofstream(answers(dir) / name) << "MSH|part";
    }
    const platform::ConfiguredFolder folder(configured(dir));

    platform::ConfiguredFolder::Cleaned cleaned;
    {
        const testing_support::ScopedUnlinkRefusal refusal(".ACK_2_AA.hl7.tmp", EBUSY);
        cleaned = folder.removeLeftTemporaries({"FAC", "answers"}, ".hl7");
    }
    EXPECT_TRUE(cleaned.opening.opened());
    EXPECT_EQ(cleaned.failure(), "");
    std::vector<fs::path> removed = cleaned.removed;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed,
              (std::vector<fs::path>{answers(dir) / ".ACK_1_AA.hl7.tmp", answers(dir) / ".ACK_3_AA.hl7.1.tmp"}));
    ASSERT_EQ(cleaned.notRemoved.size(), 1u);
    EXPECT_EQ(cleaned.notRemoved[0].file, answers(dir) / ".ACK_2_AA.hl7.tmp");
    EXPECT_EQ(cleaned.notRemoved[0].why(), "Device or resource busy");
    EXPECT_EQ(treeOf(answers(dir)), std::vector<std::string>{".ACK_2_AA.hl7.tmp"});
}

}  // namespace
