#include "platform/FileMove.h"
#include "platform/Folder.h"
#include "platform/LastError.h"

#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A link is looked at itself: its state says nothing of its target.
TEST(GetFileState, ALinkIsNotFollowed) {
    TempDir dir;
    writeBytes(dir / "target", std::string(1000, 'x'));
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(platform::getFileState(dir / "target").size, 1000u);
    EXPECT_EQ(platform::getFileState(dir / "link").size, (dir / "target").string().size());
    EXPECT_TRUE(platform::getFileState(dir / "dangling").exists);
    EXPECT_FALSE(platform::getFileState(dir / "missing").exists);
}

// Another file put under the same name, with the same size and modification
// time, is not the same file.
TEST(GetFileState, AnotherFileUnderTheSameNameDiffers) {
    TempDir dir;
    writeBytes(dir / "order.csv", "same");
    const platform::FileState first = platform::getFileState(dir / "order.csv");
    writeBytes(dir / ".next", "same");
    fs::last_write_time(dir / ".next", fs::last_write_time(dir / "order.csv"));
    fs::rename(dir / ".next", dir / "order.csv");
    const platform::FileState second = platform::getFileState(dir / "order.csv");
    EXPECT_EQ(second.size, first.size);
    EXPECT_EQ(second.modified, first.modified);
    EXPECT_NE(second, first);
}

// Through an open folder the entry of that folder is looked at, whatever its
// path names by now; a name that is no single component, or a folder not
// open, names nothing.
TEST(GetFileState, ThroughAnOpenFolderItsOwnEntry) {
    TempDir dir;
    fs::create_directory(dir / "in");
    writeBytes(dir / "in" / "order.csv", "first");
    platform::Folder folder;
    ASSERT_TRUE(folder.openFollowingLinks(dir / "in"));
    const platform::FileState before = platform::getFileState(dir / "in" / "order.csv");
    EXPECT_EQ(platform::getFileState(folder, "order.csv"), before);

    fs::rename(dir / "in", dir / "away");
    fs::create_directory(dir / "in");
    writeBytes(dir / "in" / "order.csv", "second file");
    EXPECT_EQ(platform::getFileState(folder, "order.csv"), before);
    EXPECT_EQ(platform::getFileState(dir / "in" / "order.csv").size, 11u);

    for (const char* name : {"", ".", "..", "in/order.csv"}) {
        EXPECT_FALSE(platform::getFileState(folder, name).exists) << name;
    }
    EXPECT_FALSE(platform::getFileState(platform::Folder(), "order.csv").exists);
}

}  // namespace
