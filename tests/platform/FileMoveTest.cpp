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

}  // namespace
