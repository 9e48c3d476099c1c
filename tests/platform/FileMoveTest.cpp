#include "platform/FileMove.h"
#include "platform/LastError.h"

#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

struct TextModeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

class ReadTextFile : public testing::TestWithParam<TextModeCase> {};

TEST_P(ReadTextFile, DeliversCrLfAsLf) {
    TempDir dir;
    writeBytes(dir / "f", GetParam().bytes);
    std::string content = "stale";
    ASSERT_TRUE(platform::readTextFile(dir / "f", content));
    EXPECT_EQ(content, GetParam().text);
}

// 65536 bytes is the read chunk: a pair split across two chunks is still one
// line end.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTextFile,
                         testing::Values(TextModeCase{"Empty", "", ""}, TextModeCase{"CrLf", "a\r\nb\r\n", "a\nb\n"},
                                         TextModeCase{"LoneCrStays", "a\rb\r", "a\rb\r"},
                                         TextModeCase{"CrCrLf", "a\r\r\nb", "a\r\nb"},
                                         TextModeCase{"LfCr", "a\n\rb", "a\n\rb"},
                                         TextModeCase{"NulIsData", std::string("a\0\r\n", 4), std::string("a\0\n", 3)},
                                         TextModeCase{"PairAcrossChunks", std::string(65535, 'x') + "\r\ny",
                                                      std::string(65535, 'x') + "\ny"}),
                         [](const testing::TestParamInfo<TextModeCase>& info) { return info.param.name; });

TEST(ReadTextFileErrors, AMissingFileSetsTheLastError) {
    TempDir dir;
    std::string content = "stale";
    EXPECT_FALSE(platform::readTextFile(dir / "missing", content));
    EXPECT_EQ(platform::getLastError().domain, platform::ErrorDomain::Posix);
    EXPECT_EQ(platform::getLastError().code, ENOENT);
    EXPECT_TRUE(content.empty());
}

TEST(MoveFileNoReplace, MovesAndNeverReplaces) {
    TempDir dir;
    writeBytes(dir / "a", "A");
    writeBytes(dir / "b", "B");
    EXPECT_FALSE(platform::moveFileNoReplace(dir / "a", dir / "b"));
    EXPECT_EQ(platform::getLastError().code, EEXIST);
    EXPECT_EQ(testing_support::readFile(dir / "b"), "B");

    EXPECT_TRUE(platform::moveFileNoReplace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(testing_support::readFile(dir / "c"), "A");

    EXPECT_FALSE(platform::moveFileNoReplace(dir / "a", dir / "d"));
    EXPECT_EQ(platform::getLastError().code, ENOENT);
}

TEST(WriteNewFile, CreatesExclusively) {
    TempDir dir;
    EXPECT_TRUE(platform::writeNewFile(dir / "ack", std::string("MSH|x\rMSA|AA\r\0", 15)));
    EXPECT_EQ(testing_support::readFile(dir / "ack"), std::string("MSH|x\rMSA|AA\r\0", 15));
    EXPECT_FALSE(platform::writeNewFile(dir / "ack", "other"));
    EXPECT_EQ(platform::getLastError().code, EEXIST);
    EXPECT_EQ(testing_support::readFile(dir / "ack"), std::string("MSH|x\rMSA|AA\r\0", 15));
    EXPECT_FALSE(platform::writeNewFile(dir / "missing" / "ack", "x"));
    EXPECT_EQ(platform::getLastError().code, ENOENT);
}

TEST(WriteNewFile, AUniqueNameAddsANumber) {
    TempDir dir;
    fs::path written;
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_TRUE(platform::writeNewFileUnique(dir.path(), "ACK_1_AA", ".hl7", text, written));
    }
    EXPECT_EQ(written, dir / "ACK_1_AA_2.hl7");
    EXPECT_EQ(testing_support::readFile(dir / "ACK_1_AA.hl7"), "first");
    EXPECT_EQ(testing_support::readFile(dir / "ACK_1_AA_1.hl7"), "second");
    EXPECT_EQ(testing_support::readFile(dir / "ACK_1_AA_2.hl7"), "third");
    EXPECT_FALSE(platform::writeNewFileUnique(dir / "missing", "x", ".hl7", "x", written));
    EXPECT_EQ(written, dir / "missing" / "x.hl7");
    EXPECT_EQ(platform::getLastError().code, ENOENT);
}

TEST(CreateFolder, OneLevelOnly) {
    TempDir dir;
    EXPECT_TRUE(platform::createFolder(dir / "done"));
    EXPECT_TRUE(fs::is_directory(dir / "done"));
    EXPECT_FALSE(platform::createFolder(dir / "done"));
    EXPECT_EQ(platform::getLastError().code, EEXIST);
    EXPECT_FALSE(platform::createFolder(dir / "x" / "y"));
    EXPECT_EQ(platform::getLastError().code, ENOENT);
}

}  // namespace
