/*
 * Tests Config::writeFileAtomically, isAtomicTemporaryName and removeLeftTemporaries on real files
 * in a temporary folder. The writing tests check the bytes, the 0640 mode and that the folder
 * holds nothing but the target afterwards; a refused write must leave the old file untouched and
 * set an error of the form "Failed to save '<path>': <system reason>". The removal tests check
 * that only a regular file with exactly the writer's hidden temporary name is deleted, that a
 * failure per file or for the whole folder is reported with the system's reason, and that the
 * temporary files of configuration.xml go only under its lock. Another test ties the writer's
 * naming to the removal: the name a write really uses must pass isAtomicTemporaryName.
 */
#include "config/AtomicFile.h"

#include "support/FsyncRecorder.h"
#include "support/TempDir.h"
#include "support/UnlinkRefusal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Opened in binary mode and read through istreambuf_iterator, so the embedded NUL of the first
// test comes back byte for byte; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts every entry, hidden ones included, which is how the tests see that no temporary file is
// left beside the target.
std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Only the permission bits (st_mode & 0777); 0 when stat fails, which differs from every mode the
// tests expect.
unsigned mode(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(AtomicFile, WritesANewFileWithMode0640) {
    TempDir dir;
    std::string error;
    // The length 3 keeps the NUL that a plain literal would end at, so the content must survive as
    // three bytes.
    ASSERT_TRUE(Config::writeFileAtomically(dir / "a.xml", std::string("x\0y", 3), error)) << error;
    EXPECT_EQ(readFile(dir / "a.xml"), std::string("x\0y", 3));
    EXPECT_EQ(mode(dir / "a.xml"), 0640u);
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left
}

TEST(AtomicFile, ReplacesAnExistingFile) {
    TempDir dir;
    std::ofstream(dir / "a.xml") << "old content that is longer";
    ::chmod((dir / "a.xml").c_str(), 0600);
    std::string error;
    ASSERT_TRUE(Config::writeFileAtomically(dir / "a.xml", "new", error)) << error;
    EXPECT_EQ(readFile(dir / "a.xml"), "new");
    EXPECT_EQ(mode(dir / "a.xml"), 0640u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, KeepCreatesOnlyAndNeverReplaces) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(Config::writeFileAtomically(dir / "a.xml", "first", error, Config::Existing::Keep)) << error;
    EXPECT_EQ(readFile(dir / "a.xml"), "first");
    EXPECT_EQ(mode(dir / "a.xml"), 0640u);

    // The second Keep write finds a.xml there and fails with the system's "File exists", leaving
    // the first content.
    EXPECT_FALSE(Config::writeFileAtomically(dir / "a.xml", "second", error, Config::Existing::Keep));
    EXPECT_EQ(readFile(dir / "a.xml"), "first");
    EXPECT_EQ(error, "Failed to save '" + (dir / "a.xml").string() + "': File exists");
    EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone
}

TEST(AtomicFile, NeverReplacesAReadOnlyFile) {
    TempDir dir;
    std::ofstream(dir / "a.xml") << "old";
    ::chmod((dir / "a.xml").c_str(), 0444);
    std::string error;
    // A file without write permission is left as it was, and the error carries "Permission
    // denied".
    EXPECT_FALSE(Config::writeFileAtomically(dir / "a.xml", "new", error));
    EXPECT_EQ(readFile(dir / "a.xml"), "old");
    EXPECT_EQ(error, "Failed to save '" + (dir / "a.xml").string() + "': Permission denied");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailsInAMissingFolder) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(Config::writeFileAtomically(dir / "missing" / "a.xml", "new", error));
    // A folder that does not exist is reported with "No such file or directory".
    EXPECT_EQ(error, "Failed to save '" + (dir / "missing" / "a.xml").string() + "': No such file or directory");
}

TEST(AtomicFile, FailsWhenAFolderStandsInThePlaceOfTheFile) {
    TempDir dir;
    fs::create_directory(dir / "a.xml");
    std::string error;
    // A folder standing where the file should go makes the write fail; the folder stays as it is.
    EXPECT_FALSE(Config::writeFileAtomically(dir / "a.xml", "new", error));
    EXPECT_TRUE(fs::is_directory(dir / "a.xml"));
    EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone again
}

// What a cut-off write left beside mapping.xml: only a regular file of the
// hidden name writeFileAtomically gives its temporary file, the program's
// infix and mkstemp's six letters or digits, goes; every other entry stays,
// a site's own hidden files among them.
struct LeftEntry {
    // How the entry under test is made: a regular file, a symbolic link to target.xml, or a
    // folder.
    enum class Kind { File, Link, Folder };

    const char* name;
    const char* entry;
    Kind kind;
    bool temporaryName;  // isAtomicTemporaryName of mapping.xml
    // Whether removeLeftTemporaries should delete the entry; in the cases below it is true only
    // for a File whose temporaryName is true.
    bool removed;
};

class LeftTemporaries : public testing::TestWithParam<LeftEntry> {};

// mapping.xml and target.xml must survive every case; target.xml also shows that removal never
// follows a link to its target.
TEST_P(LeftTemporaries, OnlyARegularFileOfTheWritersTemporaryNameGoes) {
    const LeftEntry& c = GetParam();
    TempDir dir;
    const fs::path file = dir / "mapping.xml";
    std::ofstream(file) << "mapping";
    std::ofstream(dir / "target.xml") << "keep";
    switch (c.kind) {
        case LeftEntry::Kind::File:
            std::ofstream(dir / c.entry) << "<Mapp";
            break;
        case LeftEntry::Kind::Link:
            fs::create_symlink(dir / "target.xml", dir / c.entry);
            break;
        case LeftEntry::Kind::Folder:
            fs::create_directory(dir / c.entry);
            break;
    }
    // The name check alone: it is also true for the link and the folder, which the removal still
    // keeps, so the entry's kind decides apart from the name.
    EXPECT_EQ(Config::isAtomicTemporaryName(c.entry, "mapping.xml"), c.temporaryName);

    const Config::LeftTemporaries left = Config::removeLeftTemporaries(file, Config::TemporariesLock::None);

    EXPECT_EQ(left.removed, c.removed ? std::vector<fs::path>{dir / c.entry} : std::vector<fs::path>{});
    EXPECT_TRUE(left.failed.empty());
    EXPECT_EQ(left.folderFailure, "");
    // symlink_status looks at a link itself, so a link left in place counts as present even though
    // it is never followed.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.entry)), !c.removed);
    EXPECT_EQ(readFile(file), "mapping");
    EXPECT_EQ(readFile(dir / "target.xml"), "keep");
}

using Kind = LeftEntry::Kind;
// The cases run from the writer's exact pattern to near misses: another ending, six characters
// without the infix, five or seven characters, a '-' among the six, no leading dot, another file's
// name, and a link or folder bearing the exact name.
INSTANTIATE_TEST_SUITE_P(
    Names, LeftTemporaries,
    testing::Values(LeftEntry{"TheWritersTemporaryFile", ".mapping.xml.corvane-tmp-Ab3xY9", Kind::File, true, true},
                    LeftEntry{"AnotherEnding", ".mapping.xml.tmp", Kind::File, false, false},
                    // A site's hidden files of six letters or digits after
                    // the file's name: its backup, its original.
                    LeftEntry{"ASitesBackup", ".mapping.xml.backup", Kind::File, false, false},
                    LeftEntry{"ASitesOriginal", ".mapping.xml.orig01", Kind::File, false, false},
                    LeftEntry{"WithoutTheInfix", ".mapping.xml.Ab3xY9", Kind::File, false, false},
                    LeftEntry{"FiveCharacters", ".mapping.xml.corvane-tmp-Ab3xY", Kind::File, false, false},
                    LeftEntry{"SevenCharacters", ".mapping.xml.corvane-tmp-Ab3xY9z", Kind::File, false, false},
                    LeftEntry{"ACharacterMkstempNeverPuts", ".mapping.xml.corvane-tmp-Ab3x-9", Kind::File, false,
                              false},
                    LeftEntry{"NotHidden", "mapping.xml.corvane-tmp-Ab3xY9", Kind::File, false, false},
                    LeftEntry{"AnotherFilesTemporaryFile", ".other.xml.corvane-tmp-Ab3xY9", Kind::File, false, false},
                    LeftEntry{"ALinkOfThatName", ".mapping.xml.corvane-tmp-Ab3xY9", Kind::Link, true, false},
                    LeftEntry{"AFolderOfThatName", ".mapping.xml.corvane-tmp-Ab3xY9", Kind::Folder, true, false}),
    [](const testing::TestParamInfo<LeftEntry>& info) { return std::string(info.param.name); });

// One that cannot be removed (marked immutable) stays and comes back with the
// system's reason; the others go all the same. The one refused is whichever
// the removal meets first, so that others always come after it.
TEST(AtomicFile, ATemporaryFileThatCannotBeRemovedIsReportedAndTheOthersGo) {
    TempDir dir;
    std::vector<fs::path> written;
    for (const char* name :
         {".mapping.xml.corvane-tmp-Ab3xY9", ".mapping.xml.corvane-tmp-Qr7sT1", ".mapping.xml.corvane-tmp-zz00ZZ"}) {
        std::ofstream(dir / name) << "<Mapp";
        written.push_back(dir / name);
    }
    Config::LeftTemporaries left;
    fs::path refused;
    {
        // Refuses with EPERM the first unlink of a name starting ".mapping.xml." while in scope;
        // which file that is depends on listing order, so it is read back from refusedName instead
        // of fixed in advance.
        const testing_support::ScopedUnlinkRefusal refusal(
            testing_support::ScopedUnlinkRefusal::FirstOf{".mapping.xml."}, EPERM);
        left = Config::removeLeftTemporaries(dir / "mapping.xml", Config::TemporariesLock::None);
        EXPECT_EQ(refusal.refusals(), 1);
        refused = dir / refusal.refusedName();
    }
    ASSERT_EQ(left.failed.size(), 1u);
    EXPECT_EQ(left.failed[0].file, refused);
    EXPECT_EQ(left.failed[0].reason, "Operation not permitted");
    std::vector<fs::path> others;
    std::copy_if(written.begin(), written.end(), std::back_inserter(others),
                 [&refused](const fs::path& file) { return file != refused; });
    // Sorted because removal follows listing order; others is already ascending, since the three
    // names are written in that order.
    std::sort(left.removed.begin(), left.removed.end());
    EXPECT_EQ(left.removed, others);
    // The only entry left is the refused file; mapping.xml itself was never created here.
    EXPECT_EQ(entries(dir.path()), 1u);
    EXPECT_TRUE(fs::exists(refused));
}

// The temporary file a write really makes is one a later start removes.
TEST(AtomicFile, TheTemporaryFileOfAWriteBearsTheNameThatIsRemoved) {
    TempDir dir;
    std::vector<testing_support::ScopedFsyncRecorder::Sync> syncs;
    {
        // Records the fsync calls under the folder while in scope; the first one is expected to be
        // of a file rather than the folder, and is taken as the write's temporary file.
        const testing_support::ScopedFsyncRecorder recorder(dir.path());
        std::string error;
        ASSERT_TRUE(Config::writeFileAtomically(dir / "mapping.xml", "<Mapping/>", error)) << error;
        syncs = recorder.syncs();
    }
    ASSERT_FALSE(syncs.empty());
    ASSERT_FALSE(syncs.front().folder);
    const std::string temporary = syncs.front().path.filename().string();
    EXPECT_TRUE(temporary.starts_with(".mapping.xml.corvane-tmp-")) << temporary;
    // The name the writer really used must pass isAtomicTemporaryName, so a temporary file left by
    // a cut-off write is one that removeLeftTemporaries would delete.
    EXPECT_TRUE(Config::isAtomicTemporaryName(temporary, "mapping.xml")) << temporary;
}

// A folder that cannot be looked through comes back with the system's
// reason, nothing removed.
TEST(AtomicFile, AFolderThatCannotBeListedIsReported) {
    TempDir dir;
    // A regular file named config stands where the folder belongs, so listing it fails with "Not a
    // directory", reported in folderFailure rather than in failed.
    std::ofstream(dir / "config") << "a file where the folder belongs";
    const Config::LeftTemporaries left =
        Config::removeLeftTemporaries(dir / "config" / "mapping.xml", Config::TemporariesLock::None);
    EXPECT_EQ(left.folderFailure, "Not a directory");
    EXPECT_TRUE(left.removed.empty());
    EXPECT_TRUE(left.failed.empty());
}

// Another process writes configuration.xml under its lock: its temporary
// files go only under that lock, which is taken only when one is there.
TEST(AtomicFile, TheTemporaryFilesOfALockedFileGoOnlyUnderItsLock) {
    TempDir dir;
    const fs::path file = dir / "configuration.xml";
    const fs::path lockFile = dir / "configuration.xml.lock";
    const fs::path left = dir / ".configuration.xml.corvane-tmp-Ab3xY9";

    // With no temporary file present, FileLock takes no lock and so makes no lock file, leaving
    // the folder empty.
    EXPECT_TRUE(Config::removeLeftTemporaries(file, Config::TemporariesLock::FileLock).removed.empty());
    EXPECT_EQ(entries(dir.path()), 0u);  // no lock file made for nothing

    std::ofstream(left) << "<Corv";
    // A lock that cannot be taken: nothing goes.
    fs::create_directory(lockFile);
    const Config::LeftTemporaries unlocked = Config::removeLeftTemporaries(file, Config::TemporariesLock::FileLock);
    EXPECT_TRUE(unlocked.removed.empty());
    ASSERT_EQ(unlocked.failed.size(), 1u);
    EXPECT_EQ(unlocked.failed[0].file, left);
    EXPECT_EQ(unlocked.failed[0].reason, "Failed to lock '" + lockFile.string() + "': Is a directory");
    EXPECT_TRUE(fs::exists(left));

    fs::remove(lockFile);
    // Once the folder is gone the lock is taken: the temporary file goes and a regular lock file
    // remains afterwards.
    const Config::LeftTemporaries locked = Config::removeLeftTemporaries(file, Config::TemporariesLock::FileLock);
    EXPECT_EQ(locked.removed, std::vector<fs::path>{left});
    EXPECT_TRUE(locked.failed.empty());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_regular_file(lockFile));
}

}  // namespace
