// The durable inbox of accepted HL7 messages, on a real folder.

#include "intake/hl7/HL7Inbox.h"

#include "platform/Thread.h"
#include "support/FileRightsEnforced.h"
#include "support/MemoryLog.h"
#include "support/NoReplaceRefusal.h"
#include "support/TempDir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InboxTest : public testing::Test {
protected:
    // A fresh inbox object on the same folder, as the next start makes it.
    std::vector<HL7Inbox::Entry> reopen() {
        inbox_ = std::make_unique<HL7Inbox>(folder_);
        std::string error;
        const auto entries = inbox_->open(error);
        EXPECT_TRUE(entries) << error;
        return entries ? *entries : std::vector<HL7Inbox::Entry>();
    }

    HL7Inbox::Entry store(const std::string& text) {
        std::string error;
        const auto entry = inbox_->store(text, error);
        EXPECT_TRUE(entry) << error;
        return entry ? *entry : HL7Inbox::Entry{};
    }

    std::string read(const HL7Inbox::Entry& entry) {
        std::string text;
        std::string error;
        EXPECT_TRUE(inbox_->read(entry, text, error)) << error;
        return text;
    }

    testing_support::TempDir dir_;
    const fs::path folder_ = dir_.path() / "data" / "hl7-inbox";
    std::unique_ptr<HL7Inbox> inbox_;
};

TEST_F(InboxTest, StoredMessagesComeBackOldestFirstByteForByte) {
    EXPECT_TRUE(reopen().empty());
    EXPECT_TRUE(fs::is_directory(folder_ / "failed"));
    const std::string binary("MSH|^~\\&|A\rPID|\x01\xff\0end\r", 22);
    const std::vector<std::string> texts = {"MSH|first\rPID|1\r", binary, "MSH|third\r"};
    for (const std::string& text : texts) store(text);
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"00000000000000000001.hl7", "00000000000000000002.hl7",
                                                          "00000000000000000003.hl7", "failed"}));
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "00000000000000000001.hl7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);

    const std::vector<HL7Inbox::Entry> entries = reopen();
    ASSERT_EQ(entries.size(), 3U);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].number, i + 1);
        EXPECT_EQ(entries[i].attempts, 0U);
        EXPECT_EQ(read(entries[i]), texts[i]);
    }
    // The next message follows the stored ones.
    EXPECT_EQ(store("MSH|fourth\r").number, 4U);
}

TEST_F(InboxTest, FileNames) {
    struct Case {
        std::string name;
        bool entry;
        std::uint64_t number;
        unsigned attempts;
        bool grouped = false;
    };
    const Case cases[] = {
        {"00000000000000000001.hl7", true, 1, 0},
        {"00000000000000000042.hl7.1", true, 42, 1},
        {"18446744073709551615.hl7.2", true, 18446744073709551615ULL, 2},
        {"00000000000000000007.hl7.g", true, 7, 0, true},
        {"00000000000000000007.hl7.G", false, 0, 0},
        {"00000000000000000007.hl7.g1", false, 0, 0},
        {"00000000000000000001.hl7.0", false, 0, 0},
        {"00000000000000000001.hl7.01", false, 0, 0},
        {"00000000000000000001.hl7.", false, 0, 0},
        {"00000000000000000001.hl7.x", false, 0, 0},
        {"00000000000000000001.hl7.1x", false, 0, 0},
        {"00000000000000000001.txt", false, 0, 0},
        {"1.hl7", false, 0, 0},
        {"000000000000000000001.hl7", false, 0, 0},
        {"0000000000000000000a.hl7", false, 0, 0},
        {".00000000000000000001.tmp", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        const std::optional<HL7Inbox::Entry> entry = HL7Inbox::parseFileName(c.name);
        ASSERT_EQ(entry.has_value(), c.entry) << c.name;
        if (!entry) continue;
        EXPECT_EQ(entry->number, c.number) << c.name;
        EXPECT_EQ(entry->attempts, c.attempts) << c.name;
        EXPECT_EQ(entry->grouped, c.grouped) << c.name;
        EXPECT_EQ(HL7Inbox::fileName(*entry), c.name);
    }
}

// A store cut off before its rename left a temporary file: it was never
// accepted, and goes. Files of other names stay untouched.
TEST_F(InboxTest, OpenRemovesTornTemporaryFilesOnly) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / ".00000000000000000007.tmp") << "MSH|torn";
    std::ofstream(folder_ / "notes.txt") << "kept";
    std::ofstream(folder_ / ".00000000000000000007.tmp.keep") << "kept";
    EXPECT_TRUE(reopen().empty());
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{".00000000000000000007.tmp.keep", "failed", "notes.txt"}));
    EXPECT_EQ(store("MSH|x\r").number, 1U);
}

TEST_F(InboxTest, EachBeginningOfTheHandlingIsCounted) {
    reopen();
    HL7Inbox::Entry entry = store("MSH|x\r");
    std::string error;
    ASSERT_TRUE(inbox_->beginAttempt(entry, error)) << error;
    EXPECT_EQ(entry.attempts, 1U);
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"00000000000000000001.hl7.1", "failed"}));

    std::vector<HL7Inbox::Entry> entries = reopen();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].attempts, 1U);
    ASSERT_TRUE(inbox_->beginAttempt(entries[0], error)) << error;
    entries = reopen();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].attempts, 2U);
    EXPECT_EQ(read(entries[0]), "MSH|x\r");

    ASSERT_TRUE(inbox_->remove(entries[0], error)) << error;
    EXPECT_TRUE(reopen().empty());
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"failed"}));
}

// A handling begun in a group is marked, not counted; a handling begun
// alone counts, also after a mark; a handling that ended without a result
// (the database could not store it) takes its count back.
TEST_F(InboxTest, AGroupMarkCountsNothingAndAnAttemptCanBeWithdrawn) {
    reopen();
    HL7Inbox::Entry entry = store("MSH|x\r");
    std::string error;
    ASSERT_TRUE(inbox_->markGrouped(entry, error)) << error;
    ASSERT_TRUE(inbox_->markGrouped(entry, error)) << error;
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"00000000000000000001.hl7.g", "failed"}));
    std::vector<HL7Inbox::Entry> entries = reopen();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].grouped);
    EXPECT_EQ(entries[0].attempts, 0U);

    ASSERT_TRUE(inbox_->beginAttempt(entries[0], error)) << error;
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"00000000000000000001.hl7.1", "failed"}));
    // Counted once: a group mark no longer changes it.
    ASSERT_TRUE(inbox_->markGrouped(entries[0], error)) << error;
    ASSERT_TRUE(inbox_->beginAttempt(entries[0], error)) << error;
    ASSERT_TRUE(inbox_->withdrawAttempt(entries[0], error)) << error;
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"00000000000000000001.hl7.1", "failed"}));
    ASSERT_TRUE(inbox_->withdrawAttempt(entries[0], error)) << error;
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"00000000000000000001.hl7", "failed"}));
    EXPECT_EQ(read(entries[0]), "MSH|x\r");
}

// The folder sync makes a stored message's name survive a power loss: when
// it fails, the store fails and leaves no file, so the sender is not told
// "accepted" for a message that may vanish.
TEST_F(InboxTest, AFailedFolderSyncFailsTheStoreAndLeavesNoFile) {
    reopen();
    HL7Inbox failing(folder_, [](const fs::path&) { return EIO; });
    std::string error;
    EXPECT_FALSE(failing.store("MSH|x\r", error));
    EXPECT_EQ(error, "Cannot store '" + (folder_ / "00000000000000000001.hl7").string() + "': Input/output error");
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"failed"}));
}

// A given-up message keeps its number: later messages never take it, and a
// name taken in failed/ gets a suffix.
TEST_F(InboxTest, GivenUpMessagesKeepTheirNumbers) {
    reopen();
    const HL7Inbox::Entry first = store("MSH|first\r");
    const HL7Inbox::Entry second = store("MSH|second\r");
    std::string error;
    const auto moved = inbox_->moveToFailed(first, error);
    ASSERT_TRUE(moved) << error;
    EXPECT_EQ(*moved, folder_ / "failed" / "00000000000000000001.hl7");
    ASSERT_TRUE(inbox_->remove(second, error)) << error;

    // Number 2 left the inbox handled: no file has it any more.
    EXPECT_TRUE(reopen().empty());
    const HL7Inbox::Entry third = store("MSH|third\r");
    EXPECT_EQ(third.number, 2U);

    std::ofstream(folder_ / "failed" / "00000000000000000002.hl7") << "an earlier one";
    std::ofstream(folder_ / "failed" / "00000000000000000002_1.hl7") << "and another";
    const auto again = inbox_->moveToFailed(third, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, folder_ / "failed" / "00000000000000000002_2.hl7");
    EXPECT_EQ(fileText(*again), "MSH|third\r");
    EXPECT_TRUE(reopen().empty());
    EXPECT_EQ(store("MSH|fourth\r").number, 3U);
}

// Where the file system refuses a rename that keeps what exists (NFS, FUSE,
// ZFS before 2.2), a message is stored and given up all the same, never
// replacing a file.
TEST_F(InboxTest, StoresAndGivesUpWhereTheFileSystemRefusesNoReplace) {
    reopen();
    const testing_support::ScopedNoReplaceRefusal refusal;
    const HL7Inbox::Entry first = store("MSH|first\r");
    std::ofstream(folder_ / "failed" / "00000000000000000001.hl7") << "an earlier one";
    std::string error;
    const auto moved = inbox_->moveToFailed(first, error);
    ASSERT_TRUE(moved) << error;
    EXPECT_EQ(*moved, folder_ / "failed" / "00000000000000000001_1.hl7");
    EXPECT_EQ(fileText(*moved), "MSH|first\r");
    EXPECT_EQ(fileText(folder_ / "failed" / "00000000000000000001.hl7"), "an earlier one");
    EXPECT_GE(refusal.refusals(), 3);
    EXPECT_TRUE(reopen().empty());
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"failed"});
}

// A temporary file that cannot be removed is named and passed over; the
// messages beside it are given, and a second name of a message's file (a
// link a site made elsewhere) takes nothing from the inbox.
TEST_F(InboxTest, ATemporaryThatCannotBeRemovedIsNamedAndTheMessagesAreGiven) {
    reopen();
    const HL7Inbox::Entry kept = store("MSH|kept\r");
    fs::create_hard_link(inbox_->pathOf(kept), folder_ / "failed" / "00000000000000000001.hl7");
    std::ofstream(folder_ / ".00000000000000000007.tmp") << "MSH|torn";
    const testing_support::ScopedMemoryLog log;
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    std::vector<HL7Inbox::Entry> entries;
    {
        const testing_support::ScopedFileRightsEnforced rights;
        entries = reopen();
    }
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(read(entries[0]), "MSH|kept\r");
    EXPECT_EQ(log->countContaining("Cannot remove '" + (folder_ / ".00000000000000000007.tmp").string() +
                                       "', left by a store that was cut off: Permission denied",
                                   "WARN"),
              1U);
    EXPECT_TRUE(fs::exists(folder_ / ".00000000000000000007.tmp"));
}

TEST_F(InboxTest, FailuresNameTheFileAndLeaveNothingBehind) {
    reopen();
    fs::remove_all(folder_);
    std::string error;
    EXPECT_FALSE(inbox_->store("MSH|x\r", error));
    EXPECT_EQ(error.rfind("Cannot store '" + folder_.string() + "/", 0), 0U) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    std::string text;
    EXPECT_FALSE(inbox_->read(HL7Inbox::Entry{9, 0}, text, error));
    EXPECT_EQ(error,
              "Cannot read '" + (folder_ / "00000000000000000009.hl7").string() + "': No such file or directory");

    // A file where the folder belongs.
    fs::create_directories(folder_.parent_path());
    std::ofstream(folder_) << "not a folder";
    HL7Inbox blocked(folder_);
    EXPECT_FALSE(blocked.open(error));
    EXPECT_NE(error.find(folder_.string()), std::string::npos) << error;
}

// Stores from many threads at once: each gets a number and a file of its own.
TEST_F(InboxTest, ConcurrentStoresNeverShareANumber) {
    reopen();
    constexpr int Threads = 8;
    constexpr int PerThread = 40;
    std::vector<std::vector<HL7Inbox::Entry>> stored(Threads);
    {
        std::vector<std::unique_ptr<platform::Thread>> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.push_back(std::make_unique<platform::Thread>());
            threads.back()->start("test-store", [this, t, &stored] {
                for (int i = 0; i < PerThread; ++i) {
                    std::string error;
                    if (auto entry =
                            inbox_->store("MSH|" + std::to_string(t) + "-" + std::to_string(i) + "\r", error)) {
                        stored[t].push_back(*entry);
                    }
                }
            });
        }
    }
    std::set<std::uint64_t> numbers;
    for (int t = 0; t < Threads; ++t) {
        ASSERT_EQ(stored[t].size(), static_cast<std::size_t>(PerThread));
        for (int i = 0; i < PerThread; ++i) {
            numbers.insert(stored[t][i].number);
            EXPECT_EQ(read(stored[t][i]), "MSH|" + std::to_string(t) + "-" + std::to_string(i) + "\r");
        }
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(Threads * PerThread));
    EXPECT_EQ(reopen().size(), static_cast<std::size_t>(Threads * PerThread));
}

}  // namespace
