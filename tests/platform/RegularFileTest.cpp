// Reading files from a folder others can write: only regular files, never
// through a link, never waiting, never past the limit.

#include "platform/Folder.h"
#include "platform/LastError.h"
#include "platform/RegularFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::TextFileRead;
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
    const TextFileRead read = platform::readTextFile(dir / "f", platform::NoSizeLimit, content);
    ASSERT_EQ(read.status, TextFileRead::Status::Read);
    EXPECT_EQ(read.size, GetParam().bytes.size());
    EXPECT_EQ(content, GetParam().text);
}

// Asked for the line ends as written, every byte comes as it is.
TEST_P(ReadTextFile, DeliversTheLineEndsAsWrittenWhenAsked) {
    TempDir dir;
    writeBytes(dir / "f", GetParam().bytes);
    platform::Folder folder;
    ASSERT_TRUE(folder.openFollowingLinks(dir.path()));
    std::string content = "stale";
    const TextFileRead read =
        platform::readTextFile(folder, "f", platform::NoSizeLimit, content, platform::LineEnds::AsWritten);
    ASSERT_EQ(read.status, TextFileRead::Status::Read);
    EXPECT_EQ(content, GetParam().bytes);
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
    EXPECT_EQ(platform::readTextFile(dir / "missing", platform::NoSizeLimit, content).status,
              TextFileRead::Status::Failed);
    EXPECT_EQ(platform::getLastError().domain, platform::ErrorDomain::Posix);
    EXPECT_EQ(platform::getLastError().code, ENOENT);
    EXPECT_TRUE(content.empty());
}

// Through an open folder only a single name of that folder is read: a path,
// "." and ".." fail with EINVAL, a folder not open with EBADF, a missing
// entry with ENOENT.
TEST(ReadTextFileErrors, ThroughAFolderOnlyItsOwnEntries) {
    TempDir dir;
    fs::create_directory(dir / "in");
    writeBytes(dir / "outside.txt", "outside");
    platform::Folder folder;
    ASSERT_TRUE(folder.openFollowingLinks(dir / "in"));
    std::string content;
    for (const char* name : {"", ".", "..", "../outside.txt"}) {
        EXPECT_EQ(platform::readTextFile(folder, name, platform::NoSizeLimit, content).status,
                  TextFileRead::Status::Failed)
            << name;
        EXPECT_EQ(platform::getLastError().code, EINVAL) << name;
    }
    EXPECT_EQ(platform::readTextFile(folder, "missing", platform::NoSizeLimit, content).status,
              TextFileRead::Status::Failed);
    EXPECT_EQ(platform::getLastError().code, ENOENT);
    EXPECT_EQ(platform::readTextFile(platform::Folder(), "outside.txt", platform::NoSizeLimit, content).status,
              TextFileRead::Status::Failed);
    EXPECT_EQ(platform::getLastError().code, EBADF);
}

// What stands under a name decides, never what a link points at. Each case
// would block (a FIFO without writer), read without end (/dev/zero) or read
// outside the folder (a file elsewhere) if it were opened the ordinary way.
struct KindCase {
    const char* name;
    // Makes the entry dir/entry; outside is a readable file beside the folder.
    std::function<void(const fs::path& entry, const fs::path& outside)> make;
    TextFileRead::Status status;
};

void makeSocket(const fs::path& entry) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(entry.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, entry.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

class WhatIsRead : public testing::TestWithParam<KindCase> {};

TEST_P(WhatIsRead, OnlyARegularFileUnderItsOwnName) {
    TempDir dir;
    TempDir elsewhere;
    const fs::path outside = elsewhere / "secret.txt";
    writeBytes(outside, "secret content");
    fs::create_directory(dir / "in");
    const fs::path entry = dir / "in" / "order.csv";
    GetParam().make(entry, outside);

    // By its path, and as the entry of its open folder.
    platform::Folder folder;
    ASSERT_TRUE(folder.openFollowingLinks(dir / "in"));
    for (const bool throughFolder : {false, true}) {
        std::string content = "stale";
        const TextFileRead read = throughFolder ? platform::readTextFile(folder, "order.csv", 1 << 20, content)
                                                : platform::readTextFile(entry, 1 << 20, content);
        EXPECT_EQ(read.status, GetParam().status) << throughFolder;
        if (read.status == TextFileRead::Status::Read) {
            EXPECT_EQ(content, "NEW|1\n");
            EXPECT_LE(read.requested, (1u << 20) + 1);
        } else {
            EXPECT_EQ(read.requested, 0u);
            EXPECT_TRUE(content.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WhatIsRead,
    testing::Values(
        KindCase{"RegularFile", [](const fs::path& entry, const fs::path&) { writeBytes(entry, "NEW|1\n"); },
                 TextFileRead::Status::Read},
        KindCase{"LinkToAReadableFile",
                 [](const fs::path& entry, const fs::path& outside) { fs::create_symlink(outside, entry); },
                 TextFileRead::Status::SymbolicLink},
        KindCase{"LinkToAFifo",
                 [](const fs::path& entry, const fs::path& outside) {
                     const fs::path fifo = outside.parent_path() / "fifo";
                     ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                     fs::create_symlink(fifo, entry);
                 },
                 TextFileRead::Status::SymbolicLink},
        KindCase{"LinkToDevZero",
                 [](const fs::path& entry, const fs::path&) { fs::create_symlink("/dev/zero", entry); },
                 TextFileRead::Status::SymbolicLink},
        KindCase{"DanglingLink", [](const fs::path& entry, const fs::path&) { fs::create_symlink("missing", entry); },
                 TextFileRead::Status::SymbolicLink},
        KindCase{"Fifo", [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); },
                 TextFileRead::Status::NotRegular},
        KindCase{"Socket", [](const fs::path& entry, const fs::path&) { makeSocket(entry); },
                 TextFileRead::Status::NotRegular},
        KindCase{"Folder", [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); },
                 TextFileRead::Status::NotRegular}),
    [](const testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// A device is refused on the descriptor, after its open has not waited.
TEST(WhatIsReadDevices, ADeviceIsNotRead) {
    std::string content;
    const TextFileRead read = platform::readTextFile("/dev/zero", platform::NoSizeLimit, content);
    EXPECT_EQ(read.status, TextFileRead::Status::NotRegular);
    EXPECT_EQ(read.requested, 0u);
    EXPECT_TRUE(content.empty());
}

// A file whose size is over the limit is refused before any read: a sparse
// gibibyte costs nothing. One at the limit is read whole, with one byte more
// asked to see its end.
TEST(ReadTextFileLimit, TheSizeIsCheckedBeforeReading) {
    TempDir dir;
    const fs::path sparse = dir / "sparse.csv";
    writeBytes(sparse, "");
    fs::resize_file(sparse, std::uint64_t{1} << 30);
    std::string content;
    TextFileRead read = platform::readTextFile(sparse, 4096, content);
    EXPECT_EQ(read.status, TextFileRead::Status::TooLarge);
    EXPECT_EQ(read.size, std::uint64_t{1} << 30);
    EXPECT_EQ(read.requested, 0u);
    EXPECT_TRUE(content.empty());

    writeBytes(dir / "exact.csv", std::string(4096, 'x'));
    read = platform::readTextFile(dir / "exact.csv", 4096, content);
    EXPECT_EQ(read.status, TextFileRead::Status::Read);
    EXPECT_EQ(content.size(), 4096u);
    EXPECT_EQ(read.requested, 4097u);

    writeBytes(dir / "over.csv", std::string(4097, 'x'));
    EXPECT_EQ(platform::readTextFile(dir / "over.csv", 4096, content).status, TextFileRead::Status::TooLarge);
}

// A file whose size says less than it holds (as one that grows while it is
// read): the kernel's status file of this process says 0 bytes and holds far
// more. The reader stops once it has one byte more than the limit.
TEST(ReadTextFileLimit, AFileThatGrowsPastTheLimitIsCutOffThere) {
    platform::RegularFile file;
    ASSERT_EQ(file.open("/proc/self/status"), platform::RegularFile::Status::Opened);
    ASSERT_EQ(file.size(), 0u);
    std::string content;
    EXPECT_EQ(file.readAll(100, content), platform::RegularFile::ReadStatus::TooLarge);
    EXPECT_EQ(file.requested(), 101u);
    EXPECT_TRUE(content.empty());

    std::string whole;
    const TextFileRead read = platform::readTextFile("/proc/self/status", 100, whole);
    EXPECT_EQ(read.status, TextFileRead::Status::TooLarge);
    EXPECT_EQ(read.size, 101u);
    EXPECT_EQ(read.requested, 101u);
}

}  // namespace
