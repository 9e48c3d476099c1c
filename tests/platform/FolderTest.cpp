#include "platform/Folder.h"

#include "platform/LastError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using Type = platform::FolderEntry::Type;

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
    ASSERT_TRUE(f.open(folder()));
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
    ASSERT_TRUE(f.open(folder()));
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

TEST_F(Folder, OpensOnlyAFolderThatIsNoLink) {
    fs::create_symlink(folder(), dir_ / "link-to-f");
    struct Case {
        fs::path path;
        int error;
    };
    const Case cases[] = {
        {dir_ / "missing", ENOENT},
        {folder() / "report.txt", ENOTDIR},
        {dir_ / "link-to-f", ENOTDIR},
    };
    for (const Case& c : cases) {
        platform::Folder f;
        EXPECT_FALSE(f.open(c.path)) << c.path;
        EXPECT_EQ(platform::getLastError().code, c.error) << c.path;
        EXPECT_FALSE(f.isOpen());
    }
    platform::Folder closed;
    std::vector<platform::FolderEntry> entries;
    EXPECT_FALSE(closed.list(entries));
    EXPECT_FALSE(closed.deleteFile("report.txt"));
    EXPECT_TRUE(fs::exists(folder() / "report.txt"));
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

// An entry moves into another open folder or within its own without ever
// replacing one; a link moves as the link.
TEST_F(Folder, MovesAnEntryWithoutReplacingAnything) {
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

}  // namespace
