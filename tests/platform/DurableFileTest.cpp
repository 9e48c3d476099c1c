#include "platform/DurableFile.h"

#include "support/FileText.h"
#include "support/NoReplaceRefusal.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::ExistingFile;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mode & 0777;
}

TEST(WriteFileDurably, LeavesOnlyTheWholeFileUnderItsName) {
    testing_support::TempDir dir;
    const fs::path target = dir / "value.txt";
    const struct {
        const char* name;
        std::string temporary;
        ExistingFile existing;
        std::string text;
    } cases[] = {
        {"a unique temporary name", (dir / ".value-XXXXXX").string(), ExistingFile::Replace, "first"},
        {"an exclusive temporary name replacing", (dir / ".value.tmp").string(), ExistingFile::Replace, "second"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(platform::writeFileDurably(c.temporary, target, c.text, 0640, c.existing), 0) << c.name;
        EXPECT_EQ(testing_support::readFile(target), c.text) << c.name;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"value.txt"}) << c.name;
    }
    // mkstemp's file is its owner's alone until it gets the mode asked for.
    EXPECT_EQ(modeOf(target) & 0740, 0640U);
}

TEST(WriteFileDurably, FailuresLeaveThePathAsItWasAndNoTemporary) {
    testing_support::TempDir dir;
    const fs::path target = dir / "value.txt";
    std::ofstream(target) << "stored";
    std::ofstream(dir / ".busy.tmp") << "someone else's";

    // Keep: an existing file is never replaced.
    EXPECT_EQ(platform::writeFileDurably((dir / ".value-XXXXXX").string(), target, "new", 0640, ExistingFile::Keep),
              EEXIST);
    // An exclusive temporary name that is taken is not written over.
    EXPECT_EQ(platform::writeFileDurably((dir / ".busy.tmp").string(), target, "new", 0640), EEXIST);
    // A folder that is not there.
    EXPECT_EQ(platform::writeFileDurably((dir / "gone" / ".x-XXXXXX").string(), dir / "gone" / "x", "new", 0640),
              ENOENT);

    EXPECT_EQ(testing_support::readFile(target), "stored");
    EXPECT_EQ(testing_support::readFile(dir / ".busy.tmp"), "someone else's");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{".busy.tmp", "value.txt"}));
}

// Where the file system refuses a rename that keeps what exists, a file that
// must not replace one is made all the same, and still never replaces one.
TEST(WriteFileDurably, KeepsAnExistingFileWhereTheFileSystemRefusesNoReplace) {
    testing_support::TempDir dir;
    const fs::path target = dir / "00000000000000000001.hl7";
    const testing_support::ScopedNoReplaceRefusal refusal;
    EXPECT_EQ(platform::writeFileDurably((dir / ".1.tmp").string(), target, "first", 0640, ExistingFile::Keep), 0);
    EXPECT_EQ(platform::writeFileDurably((dir / ".1.tmp").string(), target, "second", 0640, ExistingFile::Keep), EEXIST);
    EXPECT_EQ(refusal.refusals(), 2);
    EXPECT_EQ(testing_support::readFile(target), "first");
    EXPECT_EQ(fs::hard_link_count(target), 1U);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"00000000000000000001.hl7"});
}

}  // namespace
