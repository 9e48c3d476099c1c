/*
 * Exercises HL7Message::readFile and writeFile against real files in a per-fixture temporary
 * directory. It covers a round trip, each read failure condition, refused content, a permission
 * denial, byte-exact line handling and write failures. The fixture's write helper puts raw bytes
 * on disk in binary mode and returns the path. Its read helper returns the whole file unchanged,
 * so tests can compare exact bytes, carriage returns included.
 */
#include "HL7TestSupport.h"

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Message.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

class HL7MessageFile : public testing::Test {
protected:
    // Binary mode keeps \r and \n bytes exactly as given; the temporary ofstream is flushed and
    // closed at the end of the statement, before the path is returned.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads to end of file in binary mode; a path that cannot be opened yields an empty
        // string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing_support::TempDir dir_;
};

TEST_F(HL7MessageFile, WrittenMessageReadsBack) {
    HL7Message original;
    ASSERT_TRUE(original.parse(hl7_testing::ormMessage).good());
    const std::string path = (dir_ / "order.hl7").string();
    ASSERT_TRUE(original.writeFile(path.c_str()).good());
    // The file holds exactly the encoded message, byte for byte.
    EXPECT_EQ(read(path), original.toString());

    HL7Message loaded;
    ASSERT_TRUE(loaded.readFile(path.c_str()).good());
    EXPECT_EQ(loaded.getMessageTypeCode(), HL7_ORM_O01);
    EXPECT_EQ(loaded.getControlID(), "MSG00001");
    // The order message's five segments all survive the round trip.
    EXPECT_EQ(loaded.getSegments().size(), 5u);

    // Writing again empties the file first.
    HL7Message small;
    small.addSegment(hl7_testing::makeSegment("MSH"));
    ASSERT_TRUE(small.writeFile(path.c_str()).good());
    // The bare header encodes as MSH, its encoding characters, one | and a single \r; any leftover
    // bytes from the longer order message would show up here.
    EXPECT_EQ(read(path), "MSH|^~\\&|\r");
}

TEST_F(HL7MessageFile, ReadFailures) {
    HL7Message message;
    // A null path is refused with the generic EC_IllegalParameter rather than an hl7tk condition.
    EXPECT_EQ(message.readFile(nullptr), EC_IllegalParameter);
    EXPECT_EQ(message.readFile((dir_ / "missing.hl7").c_str()), HL7EC_FileNotFound);
    // A directory exists but cannot be read as a file, giving FailedToReadFile rather than
    // FileNotFound.
    EXPECT_EQ(message.readFile(dir_.path().c_str()), HL7EC_FailedToReadFile);
    // One header line with a CRLF ending is a single segment, too few to parse; an empty file
    // gives the same condition.
    EXPECT_EQ(message.readFile(write("one.hl7", "MSH|^~\\&|A\r\n").c_str()), HL7EC_NotEnoughSegments);
    EXPECT_EQ(message.readFile(write("empty.hl7", "").c_str()), HL7EC_NotEnoughSegments);
    // Unlike parse, nothing is cut before the header.
    EXPECT_EQ(message.readFile(write("framed.hl7", "\x0BMSH|^~\\&|A\rPID|1\r").c_str()),
              HL7EC_MessageFormatNotSupported);
    // The header ends before its encoding characters are complete, so the header format is
    // refused.
    EXPECT_EQ(message.readFile(write("short.hl7", "MSH|^~\rPID|1\r").c_str()), HL7EC_MessageHeaderFormatError);
    // PID#1 uses # where the header set | as field separator.
    EXPECT_EQ(message.readFile(write("bad.hl7", "MSH|^~\\&|A\rPID#1\r").c_str()), HL7EC_BadFieldSeparator);
    // After the last failure the message still holds one segment, the header read before the bad
    // line.
    EXPECT_EQ(message.getSegments().size(), 1u);
}

// A file is refused as a received text is: a NUL byte, or two messages.
TEST_F(HL7MessageFile, RefusedContentKeepsOnlyTheHeader) {
    HL7Message withNul;
    // The explicit length 30 keeps the embedded NUL and the bytes after it; without it the literal
    // would stop after x.
    EXPECT_EQ(withNul.readFile(write("nul.hl7", std::string("MSH|^~\\&|A|||||||C1\rPID|1|x\0y\r", 30)).c_str()),
              HL7EC_InvalidMessage);
    // The header is kept and readable even though the message as a whole is refused.
    ASSERT_EQ(withNul.getSegments().size(), 1u);
    EXPECT_EQ(withNul.getControlID(), "C1");

    HL7Message twoMessages;
    EXPECT_EQ(twoMessages.readFile(write("two.hl7", "MSH|^~\\&|A|||||||C1\rPID|1\rMSH|^~\\&|A|||||||C2\r").c_str()),
              HL7EC_MoreThanOneHeader);
    ASSERT_EQ(twoMessages.getSegments().size(), 1u);
    EXPECT_EQ(twoMessages.getControlID(), "C1");
}

TEST_F(HL7MessageFile, UnreadableFileIsAccessDenied) {
    // Root bypasses file permissions, so the denial cannot be produced there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string path = write("locked.hl7", hl7_testing::ormMessage);
    // perms::none clears every permission bit, so opening the file for reading is refused.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    HL7Message message;
    EXPECT_EQ(message.readFile(path.c_str()), HL7EC_FileAccessDenied);
}

TEST_F(HL7MessageFile, LinesKeepEveryByteAndShortLinesAreSkipped) {
    // Lines end in CR, LF or CRLF; the empty line and the line holding only \x1C are skipped,
    // leaving three segments.
    const std::string path = write("bytes.hl7", "MSH|^~\\&|APP\r\n\r\nPID|1||\xFF\xFE^x\n\x1C\r\nPV1|1\r\n");
    HL7Message message;
    ASSERT_TRUE(message.readFile(path.c_str()).good());
    ASSERT_EQ(message.getSegments().size(), 3u);
    // The high bytes are kept unchanged, and the field string is the whole field text, component
    // separator included.
    EXPECT_EQ(message.findSegment("PID", 0)->getFieldString(3), "\xFF\xFE^x");
    EXPECT_NE(message.findSegment("PV1", 0), nullptr);
}

TEST_F(HL7MessageFile, WriteFailures) {
    HL7Message message;
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage).good());
    // A null path gives EC_IllegalParameter, as it does for readFile.
    EXPECT_EQ(message.writeFile(nullptr), EC_IllegalParameter);
    // A path inside a folder that does not exist cannot be opened for writing.
    EXPECT_EQ(message.writeFile((dir_ / "no such folder" / "x.hl7").c_str()), HL7EC_FileAccessFailed);
    // The full device accepts the open and fails when the data is flushed.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(message.writeFile("/dev/full"), HL7EC_FailedToReadFile);
    }
}

}  // namespace
