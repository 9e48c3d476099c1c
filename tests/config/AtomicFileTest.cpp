#include "config/AtomicFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

unsigned mode(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(AtomicFile, WritesANewFileWithMode0640) {
    TempDir dir;
    std::string error;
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
    EXPECT_FALSE(Config::writeFileAtomically(dir / "a.xml", "new", error));
    EXPECT_EQ(readFile(dir / "a.xml"), "old");
    EXPECT_EQ(error, "Failed to save '" + (dir / "a.xml").string() + "': Permission denied");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailsInAMissingFolder) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(Config::writeFileAtomically(dir / "missing" / "a.xml", "new", error));
    EXPECT_EQ(error, "Failed to save '" + (dir / "missing" / "a.xml").string() + "': No such file or directory");
}

TEST(AtomicFile, FailsWhenAFolderStandsInThePlaceOfTheFile) {
    TempDir dir;
    fs::create_directory(dir / "a.xml");
    std::string error;
    EXPECT_FALSE(Config::writeFileAtomically(dir / "a.xml", "new", error));
    EXPECT_TRUE(fs::is_directory(dir / "a.xml"));
    EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone again
}

}  // namespace
