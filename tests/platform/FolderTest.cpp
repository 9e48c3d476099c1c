#include "platform/Folder.h"

#include "platform/LastError.h"
#include "support/FileRightsEnforced.h"
#include "support/FileText.h"
#include "support/FsyncRecorder.h"
#include "support/NoReplaceRefusal.h"
#include "support/StatRefusal.h"
#include "support/TempDir.h"
#include "support/UnlinkRefusal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using Type = platform::FolderEntry::Type;

std::vector<std::string> namesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder with one entry of each kind, and a file and a folder outside it
// that links point to.
class Folder : public testing::Test {
protected:
    Folder() {
        fs::create_directories(dir_ / "outside" / "sub");
        std::ofstream(dir_ / "outside" / "target.txt") << "keep";
        std::ofstream(dir_ / "outside" / "sub" / "inner.txt") << "keep";
        fs::create_directories(dir_ / "f");
        std::ofstream(folder() / "report.txt") << "x";
        fs::create_directories(folder() / "x.d");
        std::ofstream(folder() / "x.d" / "inside.txt") << "x";
        fs::create_symlink(dir_ / "outside" / "target.txt", folder() / "file-link.txt");
        fs::create_symlink(dir_ / "outside" / "sub", folder() / "folder-link.d");
        EXPECT_EQ(::mkfifo((folder() / "pipe.p").c_str(), 0600), 0);
    }

    fs::path folder() const { return dir_ / "f"; }

    TempDir dir_;
};

TEST_F(Folder, ListsEveryEntryWithItsOwnKindAndTime) {
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(f.list(entries));
    std::map<std::string, Type> kinds;
    for (const auto& entry : entries) {
        kinds[entry.name] = entry.type;
        EXPECT_GT(entry.creationTime, before) << entry.name;
    }
    const std::map<std::string, Type> expected = {{"report.txt", Type::File},
                                                  {"x.d", Type::Folder},
                                                  {"file-link.txt", Type::SymbolicLink},
                                                  {"folder-link.d", Type::SymbolicLink},
                                                  {"pipe.p", Type::Other}};
    EXPECT_EQ(kinds, expected);

    // A second listing starts at the beginning again.
    std::vector<platform::FolderEntry> again;
    ASSERT_TRUE(f.list(again));
    EXPECT_EQ(again.size(), entries.size());
}

TEST_F(Folder, DeletesOnlyFilesAndLinksThemselves) {
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    struct Case {
        std::string name;
        bool deleted;
        int error;
    };
    const Case cases[] = {
        {"report.txt", true, 0},     {"file-link.txt", true, 0},  // the link, not its target
        {"folder-link.d", true, 0},                               // the link, not the folder it names
        {"x.d", false, EISDIR},      {"pipe.p", false, EPERM},
        {"gone.txt", false, ENOENT}, {"../outside/target.txt", false, EINVAL},
        {"..", false, EINVAL},       {"", false, EINVAL},
    };
    for (const Case& c : cases) {
        platform::clearLastError();
        EXPECT_EQ(f.deleteFile(c.name), c.deleted) << c.name;
        if (!c.deleted) {
            EXPECT_EQ(platform::getLastError().code, c.error) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "report.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "file-link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "folder-link.d")));
    EXPECT_TRUE(fs::exists(folder() / "x.d" / "inside.txt"));
    EXPECT_TRUE(fs::exists(folder() / "pipe.p"));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "target.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "sub" / "inner.txt"));
}

// An entry whose birth time the system will not read (statx refused, as some
// container profiles do) is listed all the same, its modification and change
// times standing in, and named with the reason; only one gone since the
// folder was read (ENOENT) is left out without a word. The other entries are
// listed as always.
TEST_F(Folder, NamesAnEntryItCannotLookAtAndLeavesOutOneGone) {
    struct Case {
        const char* name;
        int error;  // of statx for report.txt
        bool listed;
        std::vector<platform::FolderEntryFailure> failures;
    };
    const Case cases[] = {
        {"RefusedBySeccomp", EPERM, true, {{"report.txt", EPERM}}},
        {"RefusedAccess", EACCES, true, {{"report.txt", EACCES}}},
        {"GoneSinceTheFolderWasRead", ENOENT, false, {}},
    };
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    for (const Case& c : cases) {
        const testing_support::ScopedStatRefusal refusal("report.txt", c.error,
                                                         testing_support::ScopedStatRefusal::Calls::Statx);
        std::vector<platform::FolderEntry> entries;
        std::vector<platform::FolderEntryFailure> failures{{"stale", EIO}};
        ASSERT_TRUE(f.list(entries, &failures)) << c.name;
        EXPECT_GE(refusal.refusals(), 1) << c.name;
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            names.push_back(entry.name);
            if (entry.name != "report.txt") continue;
            EXPECT_EQ(entry.type, platform::FolderEntry::Type::File) << c.name;
            EXPECT_NE(entry.creationTime, platform::TimePoint{}) << c.name;
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected{"file-link.txt", "folder-link.d", "pipe.p", "x.d"};
        if (c.listed) expected.insert(expected.begin() + 3, "report.txt");
        EXPECT_EQ(names, expected) << c.name;
        ASSERT_EQ(failures.size(), c.failures.size()) << c.name;
        for (std::size_t i = 0; i < failures.size(); ++i) {
            EXPECT_EQ(failures[i].name, c.failures[i].name) << c.name;
            EXPECT_EQ(failures[i].error, c.failures[i].error) << c.name;
            EXPECT_FALSE(failures[i].leftOut) << c.name;
        }
    }
}

// A folder that failed to open, or was never opened, does nothing.
TEST_F(Folder, AFolderNotOpenDoesNothing) {
    platform::Folder failed;
    EXPECT_FALSE(failed.openFollowingLinks(dir_ / "missing"));
    EXPECT_EQ(platform::getLastError().code, ENOENT);
    platform::Folder never;
    for (const platform::Folder* closed : {&failed, &never}) {
        EXPECT_FALSE(closed->isOpen());
        std::vector<platform::FolderEntry> entries;
        EXPECT_FALSE(closed->list(entries));
        EXPECT_EQ(platform::getLastError().code, EBADF);
        EXPECT_FALSE(closed->deleteFile("report.txt"));
        EXPECT_FALSE(closed->hasEntry("report.txt"));
        EXPECT_EQ(platform::getLastError().code, EBADF);
    }
    EXPECT_TRUE(fs::exists(folder() / "report.txt"));
}

// An entry is looked for in the open folder itself, of whatever kind it is: a
// link is found as the link, also when it leads nowhere.
TEST_F(Folder, FindsAnEntryOfAnyKind) {
    fs::create_symlink(dir_ / "nowhere", folder() / "dangling");
    platform::Folder f;
    ASSERT_TRUE(f.openFollowingLinks(folder()));
    struct Case {
        std::string name;
        int error;  // 0: found
    };
    const Case cases[] = {
        {"report.txt", 0}, {"x.d", 0},          {"file-link.txt", 0},       {"dangling", 0},
        {"pipe.p", 0},     {"missing", ENOENT}, {"x.d/inside.txt", EINVAL}, {"..", EINVAL},
        {"", EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.hasEntry(c.name), c.error == 0) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(platform::getLastError().code, c.error) << c.name;
        }
    }
}

// A write-only drop box (mode 0333, as a folder of another account may be):
// the program opens it and moves into it without the right to read it; only
// a listing needs that right.
TEST_F(Folder, AFolderThatMayOnlyBeWrittenTakesEntries) {
    const fs::path box = folder() / "box";
    fs::create_directory(box);
    ASSERT_EQ(::chmod(box.c_str(), 0333), 0);
    platform::Folder parent;
    ASSERT_TRUE(parent.openFollowingLinks(folder()));
    {
        const testing_support::ScopedFileRightsEnforced rights;
        platform::Folder byPath;
        EXPECT_TRUE(byPath.openFollowingLinks(box)) << platform::getLastError().code;
        platform::Folder withoutLinks;
        EXPECT_TRUE(withoutLinks.openWithoutLinks(box)) << platform::getLastError().code;
        platform::Folder sub;
        ASSERT_TRUE(sub.openSubfolder(parent, "box")) << platform::getLastError().code;
        EXPECT_TRUE(parent.moveEntry("report.txt", sub, "report.txt"));
        EXPECT_TRUE(sub.createSubfolder("inner.d"));
        EXPECT_TRUE(sub.hasEntry("report.txt"));
        std::vector<platform::FolderEntry> entries;
        EXPECT_FALSE(sub.list(entries));
        EXPECT_EQ(platform::getLastError().code, EACCES);
    }
    ASSERT_EQ(::chmod(box.c_str(), 0700), 0);
    EXPECT_TRUE(fs::is_regular_file(box / "report.txt"));
    EXPECT_TRUE(fs::is_directory(box / "inner.d"));
}

TEST_F(Folder, OpensWithoutLinksOnlyThroughFoldersThatAreNoLinks) {
    fs::create_symlink(folder(), dir_ / "link-to-f");
    struct Case {
        fs::path path;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {folder(), 0},
        {folder().string() + "/", 0},
        {dir_ / "link-to-f", ELOOP},
        {dir_ / "link-to-f" / "x.d", ELOOP},  // a link on the way
        {folder() / "folder-link.d", ELOOP},
        {folder() / "report.txt", ENOTDIR},
        {folder() / "report.txt" / "x", ENOTDIR},
        {dir_ / "missing", ENOENT},
        {folder() / ".." / "f", EINVAL},
        {"f", EINVAL},
    };
    for (const Case& c : cases) {
        platform::Folder f;
        EXPECT_EQ(f.openWithoutLinks(c.path), c.error == 0) << c.path;
        if (c.error != 0) {
            EXPECT_EQ(platform::getLastError().code, c.error) << c.path;
        }
        EXPECT_EQ(f.isOpen(), c.error == 0) << c.path;
    }
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(f.list(entries));
    EXPECT_EQ(entries.size(), 5u);
}

// The folder a configuration names is opened through links; an entry inside
// it is opened as a folder only when it is one itself: links (to a folder, to
// a file, dangling), a file and a FIFO are refused, and nothing is made where
// a dangling link points.
TEST_F(Folder, OpensASubfolderOnlyWhenTheEntryIsAFolderItself) {
    fs::create_symlink(folder(), dir_ / "link-to-f");
    fs::create_symlink(dir_ / "nowhere", folder() / "dangling");
    platform::Folder parent;
    ASSERT_TRUE(parent.openFollowingLinks(dir_ / "link-to-f"));
    struct Case {
        std::string name;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {"x.d", 0},          {"folder-link.d", ELOOP}, {"file-link.txt", ELOOP},
        {"dangling", ELOOP}, {"report.txt", ENOTDIR},  {"pipe.p", ENOTDIR},
        {"missing", ENOENT}, {"..", EINVAL},           {"x.d/..", EINVAL},
        {"", EINVAL},
    };
    for (const Case& c : cases) {
        platform::Folder f;
        EXPECT_EQ(f.openSubfolder(parent, c.name), c.error == 0) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(platform::getLastError().code, c.error) << c.name;
        }
        EXPECT_EQ(f.isOpen(), c.error == 0) << c.name;
    }

    EXPECT_TRUE(parent.createSubfolder("new.d"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder() / "new.d")));
    for (const char* taken : {"new.d", "dangling", "report.txt"}) {
        EXPECT_FALSE(parent.createSubfolder(taken)) << taken;
        EXPECT_EQ(platform::getLastError().code, EEXIST) << taken;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nowhere")));
    platform::Folder file;
    EXPECT_FALSE(file.openFollowingLinks(folder() / "report.txt"));
    EXPECT_EQ(platform::getLastError().code, ENOTDIR);
}

// How the file system under the folders takes a rename that must not replace
// anything: in one step, or, where it refuses that (NFS, FUSE, ZFS before
// 2.2), as a plain rename once the new name is found free.
enum class Renames { NoReplace, NoReplaceRefused };

class FolderMoves : public Folder, public testing::WithParamInterface<Renames> {
protected:
    FolderMoves() {
        if (GetParam() == Renames::NoReplaceRefused) refusal_.emplace();
    }
    // On a file system that refuses it, the moves went the other way.
    void TearDown() override {
        if (refusal_) {
            EXPECT_GT(refusal_->refusals(), 0);
        }
    }

    std::optional<testing_support::ScopedNoReplaceRefusal> refusal_;
};

// An entry moves into another open folder or within its own without ever
// replacing one; a link moves as the link.
TEST_P(FolderMoves, MovesAnEntryWithoutReplacingAnything) {
    platform::Folder from;
    platform::Folder to;
    ASSERT_TRUE(from.openFollowingLinks(folder()));
    ASSERT_TRUE(to.openSubfolder(from, "x.d"));

    EXPECT_FALSE(from.moveEntry("report.txt", to, "inside.txt"));
    EXPECT_EQ(platform::getLastError().code, EEXIST);
    EXPECT_FALSE(from.moveEntry("report.txt", to, "../report.txt"));
    EXPECT_EQ(platform::getLastError().code, EINVAL);
    EXPECT_TRUE(fs::exists(folder() / "report.txt"));

    EXPECT_TRUE(from.moveEntry("report.txt", to, "report.txt"));
    EXPECT_TRUE(from.moveEntry("file-link.txt", to, "link.txt"));
    EXPECT_TRUE(from.moveEntry("pipe.p", from, ".pipe.p"));
    EXPECT_TRUE(fs::is_regular_file(folder() / "x.d" / "report.txt"));
    EXPECT_TRUE(fs::is_symlink(folder() / "x.d" / "link.txt"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder() / ".pipe.p")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "target.txt"));
}

// A new file never replaces an entry, whatever it is (a link at the name is
// not followed), and keeps every byte; a taken name gets a number.
TEST_P(FolderMoves, WritesANewFileUnderAFreeNameWithEveryByte) {
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    const std::string ack("MSH|x\rMSA|AA\r\0", 15);
    std::string name;
    ASSERT_TRUE(f.writeNewFile("ACK_1_AA", ".hl7", ack, platform::Folder::Sync::No, name));
    EXPECT_EQ(name, "ACK_1_AA.hl7");
    fs::create_symlink(dir_ / "outside" / "target.txt", folder() / "ACK_1_AA_1.hl7");
    for (const char* text : {"second", "third"}) {
        ASSERT_TRUE(f.writeNewFile("ACK_1_AA", ".hl7", text, platform::Folder::Sync::Durable, name));
    }
    EXPECT_EQ(name, "ACK_1_AA_3.hl7");
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(folder() / "ACK_1_AA.hl7"), ack);
    EXPECT_EQ(read(folder() / "ACK_1_AA_2.hl7"), "second");
    EXPECT_EQ(read(folder() / "ACK_1_AA_3.hl7"), "third");
    EXPECT_EQ(read(dir_ / "outside" / "target.txt"), "keep");
    EXPECT_FALSE(f.writeNewFile("../x", ".hl7", "x", platform::Folder::Sync::No, name));
    EXPECT_EQ(platform::getLastError().code, EINVAL);
    for (const auto& entry : fs::directory_iterator(folder())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

// A durable write syncs the file under its temporary name, before the
// rename, and the folder once the file has its name there; one that need not
// be durable syncs neither.
TEST_P(FolderMoves, ADurableWriteSyncsTheFileBeforeItsRenameAndTheFolderAfterIt) {
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    std::string name;
    using Sync = testing_support::ScopedFsyncRecorder::Sync;
    {
        const testing_support::ScopedFsyncRecorder recorder(folder());
        ASSERT_TRUE(f.writeNewFile("ACK_1_AA", ".hl7", "MSH|", platform::Folder::Sync::No, name));
        EXPECT_TRUE(recorder.syncs().empty());
    }
    const testing_support::ScopedFsyncRecorder recorder(folder());
    ASSERT_TRUE(f.writeNewFile("ACK_2_AA", ".hl7", "MSH|", platform::Folder::Sync::Durable, name));
    const std::vector<Sync> syncs = recorder.syncs();
    ASSERT_EQ(syncs.size(), 2U);
    EXPECT_EQ(syncs[0].path, fs::canonical(folder()) / ".ACK_2_AA.hl7.tmp");
    EXPECT_FALSE(syncs[0].folder);
    EXPECT_EQ(syncs[1].path, fs::canonical(folder()));
    EXPECT_TRUE(syncs[1].folder);
    EXPECT_NE(std::find(syncs[1].names.begin(), syncs[1].names.end(), "ACK_2_AA.hl7"), syncs[1].names.end());
    EXPECT_EQ(std::find(syncs[1].names.begin(), syncs[1].names.end(), ".ACK_2_AA.hl7.tmp"), syncs[1].names.end());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FolderMoves, testing::Values(Renames::NoReplace, Renames::NoReplaceRefused),
                         [](const testing::TestParamInfo<Renames>& info) {
                             return info.param == Renames::NoReplace ? std::string("NoReplace")
                                                                     : std::string("NoReplaceRefused");
                         });

// The names a cut-off write leaves are told from every other name, and only
// those of regular files go.
TEST_F(Folder, RemovesTheTemporaryFilesOfItsNewFilesAndNothingElse) {
    const struct {
        const char* name;
        bool temporary;
    } names[] = {
        {".ACK_1_AA.hl7.tmp", true},   {".ACK_1_AA.hl7.3.tmp", true}, {".x.hl7.tmp", true},
        {".hl7.tmp", false},           {"..hl7.tmp", false},          {"ACK_1_AA.hl7.tmp", false},
        {".ACK_1_AA.hl7", false},      {".ACK_1_AA.json.tmp", false}, {".ACK_1_AA.hl7.x.tmp", false},
        {".ACK_1_AA.hl7.tmp.1", false}, {".ACK.hl7.3a.tmp", false},    {"partner.txt", false},
    };
    for (const auto& n : names) {
        EXPECT_EQ(platform::Folder::isTemporaryName(n.name, ".hl7"), n.temporary) << n.name;
        std::ofstream(folder() / n.name) << "part";
    }
    // Such a name on something that is no file is not the writer's.
    fs::create_symlink(dir_ / "outside" / "target.txt", folder() / ".link.hl7.tmp");
    fs::create_directory(folder() / ".folder.hl7.tmp");

    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    std::vector<std::string> removed;
    std::vector<platform::FolderRemovalFailure> failures;
    ASSERT_TRUE(f.removeLeftTemporaries(".hl7", removed, failures));
    EXPECT_TRUE(failures.empty());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{".ACK_1_AA.hl7.3.tmp", ".ACK_1_AA.hl7.tmp", ".x.hl7.tmp"}));
    for (const auto& n : names) EXPECT_EQ(fs::exists(folder() / n.name), !n.temporary) << n.name;
    EXPECT_TRUE(fs::is_symlink(folder() / ".link.hl7.tmp"));
    EXPECT_TRUE(fs::is_directory(folder() / ".folder.hl7.tmp"));
    EXPECT_EQ(testing_support::readFile(dir_ / "outside" / "target.txt"), "keep");
}

// A temporary file that cannot be removed (one marked immutable) stops none
// of the others; it stays, and comes back with its name and the reason.
TEST_F(Folder, ATemporaryFileThatCannotBeRemovedLeavesTheOthersRemoved) {
    const std::vector<std::string> temporaries = {".a.hl7.tmp", ".b.hl7.tmp", ".c.hl7.1.tmp", ".d.hl7.tmp"};
    for (const std::string& name : temporaries) std::ofstream(folder() / name) << "part";
    platform::Folder f;
    ASSERT_TRUE(f.openWithoutLinks(folder()));
    std::vector<std::string> removed;
    std::vector<platform::FolderRemovalFailure> failures;
    {
        const testing_support::ScopedUnlinkRefusal refusal(".b.hl7.tmp", EPERM);
        ASSERT_TRUE(f.removeLeftTemporaries(".hl7", removed, failures));
        EXPECT_EQ(refusal.refusals(), 1);
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{".a.hl7.tmp", ".c.hl7.1.tmp", ".d.hl7.tmp"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].name, ".b.hl7.tmp");
    EXPECT_EQ(failures[0].error, EPERM);
    EXPECT_EQ(namesOf(folder()), (std::vector<std::string>{".b.hl7.tmp", "file-link.txt", "folder-link.d", "pipe.p",
                                                           "report.txt", "x.d"}));
}

}  // namespace
