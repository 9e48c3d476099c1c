// The directory watcher on real folders, with the thread and Qt event loop of
// its own.

#include "intake/files/wlFileWatcher.h"

#include "FileIntakeTestSupport.h"
#include "WatchLimit.h"

#include "stdext/Logging/QtMessageHandler.h"
#include "support/FileRightsEnforced.h"
#include "support/FileText.h"
#include "support/MemoryLog.h"
#include "support/QtApplication.h"
#include "support/StatRefusal.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace file_intake_test;
using testing_support::TempDir;

[[maybe_unused]] const auto* const qtApplication = testing_support::addQtApplication();

class FileWatcher : public testing::Test {
protected:
    testing_support::ScopedMemoryLog log_;
    TempDir dir_;
    HandlerCalls calls_;
    wlFileWatcher watcher_;
};

// Files present at start and files dropped later are each handed over once,
// after the delay, in text mode; hidden names and sub-folders are passed over.
TEST_F(FileWatcher, HandsEachFileOverOnceAfterTheDelay) {
    writeBytes(dir_ / "a.txt", "one\r\ntwo\r\n");
    writeBytes(dir_ / ".a.txt.part", "in progress");
    fs::create_directories(dir_ / "sub");
    writeBytes(dir_ / "sub" / "inner.txt", "inner");
    watcher_.addDirectory(dir_.path(), 300, std::make_unique<RecordingHandler>(calls_));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(calls_.calls()[0].file, dir_ / "a.txt");
    EXPECT_EQ(calls_.calls()[0].content, "one\ntwo\n");

    dropFile(dir_ / "b", "B\r\n");
    writeBytes(dir_ / ".b.part", "");
    ASSERT_TRUE(calls_.waitFor(2));
    watcher_.stop();

    const auto calls = calls_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].file, dir_ / "b");
    EXPECT_EQ(calls[1].content, "B\n");
    EXPECT_TRUE(fs::exists(dir_ / ".a.txt.part"));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "inner.txt"));
    EXPECT_TRUE(calls_.destroyed());
}

// A file that grows during its delay waits for a whole delay without a change:
// the handler never reads it half-way.
TEST_F(FileWatcher, AFileStillBeingWrittenWaitsUntilItIsStable) {
    const fs::path file = dir_ / "growing.txt";
    writeBytes(file, "first\n");
    watcher_.addDirectory(dir_.path(), 1000, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());

    const std::string rearmed = "Message file '" + file.string() + "' is still being written; waiting 1000 ms more";
    std::string written = "first\n";
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!log_->hasLine("DEBUG", rearmed)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        appendBytes(file, "more\n");
        written += "more\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    appendBytes(file, "last\n");
    written += "last\n";

    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();
    ASSERT_EQ(calls_.calls().size(), 1u);
    EXPECT_EQ(calls_.calls()[0].content, written);
}

// stop cancels the timers that still wait: no handler runs, the files stay
// for the next start, and the handlers are destroyed.
TEST_F(FileWatcher, StopWithTimersPendingCallsNoHandler) {
    writeBytes(dir_ / "waiting.txt", "x");
    watcher_.addDirectory(dir_.path(), 600000, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    watcher_.stop();

    EXPECT_TRUE(calls_.calls().empty());
    EXPECT_TRUE(calls_.destroyed());
    EXPECT_TRUE(fs::exists(dir_ / "waiting.txt"));
    EXPECT_FALSE(watcher_.isRunning());
    watcher_.stop();
}

// Two files scheduled at start; whichever is handed over first removes the
// other before its delay ends: that one is reported and never handed over.
TEST_F(FileWatcher, AFileGoneBeforeItsDelayEndsIsReported) {
    writeBytes(dir_ / "one.txt", "1");
    writeBytes(dir_ / "two.txt", "2");
    auto removeBoth = [](const fs::path& file) {
        fs::remove(file.parent_path() / "one.txt");
        fs::remove(file.parent_path() / "two.txt");
    };
    watcher_.addDirectory(dir_.path(), 100, std::make_unique<RecordingHandler>(calls_, removeBoth));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitFor(1));
    const fs::path other = calls_.calls()[0].file == dir_ / "one.txt" ? dir_ / "two.txt" : dir_ / "one.txt";
    EXPECT_TRUE(
        waitForLine(*log_, "ERROR", "Failed to open message file '" + other.string() + "': No such file or directory"));
    watcher_.stop();
    EXPECT_EQ(calls_.calls().size(), 1u);
}

TEST_F(FileWatcher, AnEmptyFileIsHandedOverAfterAWarning) {
    writeBytes(dir_ / "empty.txt", "");
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();
    EXPECT_EQ(calls_.calls()[0].content, "");
    EXPECT_TRUE(log_->hasLine("WARN", "Empty message file received ('" + (dir_ / "empty.txt").string() + "')."));
}

// What a file is turned into after the listing has seen it as a regular file.
struct SwapCase {
    const char* name;
    // Replaces entry; elsewhere is a folder outside the watched one that holds
    // the readable file "secret.txt".
    std::function<void(const fs::path& entry, const fs::path& elsewhere)> swap;
    FileRefusal::Reason reason;
};

class FileWatcherSwaps : public FileWatcher, public testing::WithParamInterface<SwapCase> {};

// Two files are listed by the first scan; while the first is handled the
// other is swapped for something that must not be read. It is refused
// without being opened or waited on, the next file is handled, and the stop
// returns.
TEST_P(FileWatcherSwaps, AnEntrySwappedInAfterTheListingIsRefusedUnread) {
    TempDir elsewhere;
    writeBytes(elsewhere / "secret.txt", "secret content");
    writeBytes(dir_ / "one.csv", "one");
    writeBytes(dir_ / "two.csv", "two");
    bool swapped = false;  // the watcher thread's only
    fs::path other;
    auto swapTheOther = [&](const fs::path& file) {
        if (std::exchange(swapped, true)) return;
        other = file.parent_path() / (file.filename() == "one.csv" ? "two.csv" : "one.csv");
        fs::remove(other);
        GetParam().swap(other, elsewhere.path());
    };
    watcher_.addDirectory(dir_.path(), 50, std::make_unique<RecordingHandler>(calls_, swapTheOther, 1 << 20));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitForRefusals(1));

    dropFile(dir_ / "next.csv", "next");
    ASSERT_TRUE(calls_.waitFor(2));
    watcher_.stop();

    const auto refusals = calls_.refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].file, other);
    EXPECT_EQ(refusals[0].refusal.reason, GetParam().reason);
    EXPECT_EQ(refusals[0].refusal.requested, 0u);
    const auto calls = calls_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].file, dir_ / "next.csv");
    EXPECT_EQ(calls[1].content, "next");
    EXPECT_FALSE(log_->contains("secret content"));
    EXPECT_EQ(testing_support::readFile(elsewhere / "secret.txt"), "secret content");
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWatcherSwaps,
                         testing::Values(SwapCase{"LinkToAFifo",
                                                  [](const fs::path& entry, const fs::path& elsewhere) {
                                                      ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
                                                      fs::create_symlink(elsewhere / "fifo", entry);
                                                  },
                                                  FileRefusal::Reason::SymbolicLink},
                                         SwapCase{"LinkToDevZero",
                                                  [](const fs::path& entry, const fs::path&) {
                                                      fs::create_symlink("/dev/zero", entry);
                                                  },
                                                  FileRefusal::Reason::SymbolicLink},
                                         SwapCase{"LinkToAFileOutside",
                                                  [](const fs::path& entry, const fs::path& elsewhere) {
                                                      fs::create_symlink(elsewhere / "secret.txt", entry);
                                                  },
                                                  FileRefusal::Reason::SymbolicLink},
                                         SwapCase{"Fifo",
                                                  [](const fs::path& entry, const fs::path&) {
                                                      ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
                                                  },
                                                  FileRefusal::Reason::NotRegularFile}),
                         [](const testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

// Links found by the listing are handed to refuse whatever they point at;
// a FIFO found there is not touched at all.
TEST_F(FileWatcher, ALinkInTheFolderIsRefusedWhateverItPointsAt) {
    TempDir elsewhere;
    fs::create_symlink(elsewhere / "missing", dir_ / "dangling.csv");
    fs::create_symlink(elsewhere.path(), dir_ / "folder.csv");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.csv").c_str(), 0600), 0);
    writeBytes(dir_ / "order.csv", "order");
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitForRefusals(2));
    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();

    std::vector<std::string> refused;
    for (const auto& refusal : calls_.refusals()) {
        EXPECT_EQ(refusal.refusal.reason, FileRefusal::Reason::SymbolicLink);
        refused.push_back(refusal.file.filename().string());
    }
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{"dangling.csv", "folder.csv"}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "refused" / "folder.csv"));
    EXPECT_EQ(calls_.calls().size(), 1u);
    EXPECT_EQ(fs::symlink_status(dir_ / "pipe.csv").type(), fs::file_type::fifo);
}

// A file over the handler's limit is refused by its size before a byte is
// read: a sparse gibibyte costs no memory. One at the limit is read.
TEST_F(FileWatcher, AFileOverTheLimitIsRefusedBeforeItIsRead) {
    writeBytes(dir_ / "sparse.csv", "");
    fs::resize_file(dir_ / "sparse.csv", std::uint64_t{1} << 30);
    writeBytes(dir_ / "exact.csv", std::string(1024, 'x'));
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(calls_, nullptr, 1024));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitForRefusals(1));
    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();

    const FileRefusal refusal = calls_.refusals()[0].refusal;
    EXPECT_EQ(calls_.refusals()[0].file, dir_ / "sparse.csv");
    EXPECT_EQ(refusal.reason, FileRefusal::Reason::TooLarge);
    EXPECT_EQ(refusal.size, std::uint64_t{1} << 30);
    EXPECT_EQ(refusal.limit, 1024u);
    EXPECT_EQ(refusal.requested, 0u);
    EXPECT_EQ(calls_.calls()[0].file, dir_ / "exact.csv");
    EXPECT_EQ(calls_.calls()[0].content.size(), 1024u);
}

// When the HL7 folder is also the import folder, the first registration (the
// HL7 handler) takes it.
TEST_F(FileWatcher, TheFirstRegistrationOfAFolderKeepsIt) {
    HandlerCalls second;
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(calls_));
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(second));
    EXPECT_TRUE(second.destroyed());

    writeBytes(dir_ / "order.txt", "o");
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();
    EXPECT_EQ(calls_.calls()[0].file, dir_ / "order.txt");
}

TEST_F(FileWatcher, AHandlerThatThrowsDoesNotEndTheWatcher) {
    auto takeAwayAndThrow = [](const fs::path& file) {
        RecordingHandler::takeAway(file);
        if (file.filename() == "bad.txt") throw std::runtime_error("boom");
    };
    writeBytes(dir_ / "bad.txt", "b");
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(calls_, takeAwayAndThrow));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(waitForLine(*log_, "ERROR", "Unhandled exception in FileParser::parse: boom"));

    dropFile(dir_ / "good.txt", "g");
    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();
    EXPECT_EQ(calls_.calls()[0].file, dir_ / "good.txt");
}

// While the first of two waiting files is handled, their folder is renamed
// away and made again. The other file is not handed over from the
// renamed-away folder, nor reported missing: it stays there. The path is
// watched again, with a warning and an info line, and a file dropped into the
// new folder is handed over.
TEST_F(FileWatcher, AFileWaitingInAFolderReplacedStaysInTheOldOne) {
    const fs::path folder = dir_ / "in";
    const fs::path away = dir_ / "away";
    fs::create_directory(folder);
    writeBytes(folder / "one.txt", "1");
    writeBytes(folder / "two.txt", "2");
    fs::path other;  // the watcher thread's until its handler has returned
    auto replaceTheFolder = [&](const fs::path& file) {
        if (!other.empty()) return;
        other = away / (file.filename() == "one.txt" ? "two.txt" : "one.txt");
        RecordingHandler::takeAway(file);
        fs::rename(folder, away);
        fs::create_directory(folder);
    };
    watcher_.addDirectory(folder, 100, std::make_unique<RecordingHandler>(calls_, replaceTheFolder));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(calls_.waitFor(1));
    const std::string again = "Watching " + folder.string() + " again";
    ASSERT_TRUE(waitForLine(*log_, "INFO", again));
    dropFile(folder / "three.txt", "3");
    ASSERT_TRUE(calls_.waitFor(2));
    watcher_.stop();

    const auto calls = calls_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].file, folder / "three.txt");
    EXPECT_EQ(testing_support::readFile(other), other.filename() == "one.txt" ? "1" : "2");
    EXPECT_FALSE(log_->contains("Failed to open message file"));
    EXPECT_EQ(log_->countContaining("The watched folder " + folder.string() +
                                        " is gone or replaced; files dropped there wait until it is a folder again",
                                    "WARN"),
              1u);
    EXPECT_EQ(log_->countContaining(again), 1u);
}

// A folder that does not exist at the start is watched once it is made; it
// was never watched before, so not "again".
TEST_F(FileWatcher, AFolderMadeAfterTheStartIsWatched) {
    const fs::path folder = dir_ / "later";
    watcher_.addDirectory(folder, 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    fs::create_directory(folder);
    dropFile(folder / "order.txt", "o");
    ASSERT_TRUE(calls_.waitFor(1));
    watcher_.stop();

    EXPECT_EQ(calls_.calls()[0].file, folder / "order.txt");
    EXPECT_TRUE(log_->hasLine("INFO", "Watching " + folder.string()));
    EXPECT_FALSE(log_->contains("again"));
    EXPECT_FALSE(log_->contains("is gone or replaced"));
}

// A folder missing at the start does not fail it, and nothing is said of it
// until it is made; a second start is refused while the first runs.
TEST_F(FileWatcher, ASecondStartIsRefusedWhileTheFirstRuns) {
    watcher_.addDirectory(dir_ / "missing", 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    EXPECT_FALSE(watcher_.start());
    EXPECT_TRUE(log_->hasLine("ERROR", "Cannot start the directory watcher: it runs already"));
    watcher_.stop();
    EXPECT_TRUE(calls_.calls().empty());
    EXPECT_EQ(log_->lines().size(), 1u);
}

// A folder the system will not watch (its limit of watches reached) is
// served all the same: one warning names it and the reason, the folder is
// looked at about once a second, and a file dropped after the start is
// handed over. Once the system takes the watch, an info line says so; the
// folder was never watched before, so not "again".
TEST_F(FileWatcher, AFolderTheSystemWillNotWatchIsScannedUntilItIs) {
    // Qt's own lines go into the log, as in the program.
    struct QtLines {
        QtLines() : previous(qInstallMessageHandler(qtMessageHandler)) {}
        ~QtLines() { qInstallMessageHandler(previous); }
        QtMessageHandler previous;
    } qtLines;
    const fs::path folder = dir_ / "in";
    fs::create_directory(folder);
    ScopedWatchLimit limit(folder);
    watcher_.addDirectory(folder, 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    const std::string warning = "The folder " + folder.string() +
                                " cannot be watched: No space left on device (the system's limit of inotify watches, "
                                "fs.inotify.max_user_watches, is reached); files dropped there are looked for about "
                                "once a second until it can be";
    EXPECT_TRUE(log_->hasLine("WARN", warning));

    dropFile(folder / "one.txt", "1");
    ASSERT_TRUE(calls_.waitFor(1));
    // The watch is asked for again at the next checks, without a line.
    const int refusals = limit.refusals();
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (limit.refusals() < refusals + 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log_->lines().size(), 1u);

    limit.lift();
    ASSERT_TRUE(waitForLine(*log_, "INFO", "Watching " + folder.string()));
    dropFile(folder / "two.txt", "2");
    ASSERT_TRUE(calls_.waitFor(2));
    watcher_.stop();

    const auto calls = calls_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].file, folder / "one.txt");
    EXPECT_EQ(calls[1].file, folder / "two.txt");
    EXPECT_EQ(log_->countContaining("", "WARN"), 1u);
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0u);
    EXPECT_FALSE(log_->contains("again"));
}

// A folder that cannot be listed (mode 0333, with the watcher's thread held
// to the permission bits as a service account is): one warning names it and
// the reason however often it changes, and once it can be listed again its
// files are handed over, each once. Only after a listing has worked is it
// warned of again.
TEST_F(FileWatcher, AFolderThatCannotBeListedIsWarnedOfOnceAndServedOnceItCanBe) {
    const fs::path folder = dir_ / "in";
    fs::create_directory(folder);
    const testing_support::ScopedFileRightsEnforced rights;
    watcher_.addDirectory(folder, 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    const std::string warning = "The folder " + folder.string() +
                                " cannot be listed: Permission denied; files dropped there wait until it can be";

    std::size_t round = 0;
    for (const std::string name : {"one.txt", "two.txt"}) {
        ++round;
        fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
        dropFile(folder / name, name);
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (log_->countContaining(warning, "WARN") < round) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        dropFile(folder / ("also-" + name), "also-" + name);
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_TRUE(calls_.waitFor(2 * round)) << name;
    }
    watcher_.stop();

    std::vector<std::string> handed;
    for (const auto& call : calls_.calls()) {
        handed.push_back(call.file.filename().string());
        EXPECT_EQ(call.content, call.file.filename().string());
    }
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, (std::vector<std::string>{"also-one.txt", "also-two.txt", "one.txt", "two.txt"}));
    EXPECT_EQ(log_->lines().size(), 2u);
}

// An entry the system will not look at (statx refused, as some container
// profiles refuse it) is not passed over without a word: one warning names
// the folder, the entry and the reason, and the entry is handed over once it
// can be looked at. One gone since the folder was read is passed over
// without a line.
TEST_F(FileWatcher, AnEntryThatCannotBeLookedAtIsWarnedOfOnce) {
    watcher_.addDirectory(dir_.path(), 0, std::make_unique<RecordingHandler>(calls_));
    const std::string warning = "The folder " + dir_.path().string() +
                                " holds an entry that cannot be looked at (refused.txt: Operation not permitted); "
                                "an entry whose kind cannot be learnt waits until it can be";
    {
        // statx refused, as some container profiles do: the file is handed
        // over all the same, with one warning for the folder.
        const testing_support::ScopedStatRefusal refusal("refused.txt", EPERM,
                                                         testing_support::ScopedStatRefusal::Calls::Statx);
        ASSERT_TRUE(watcher_.start());
        dropFile(dir_ / "refused.txt", "refused");
        ASSERT_TRUE(waitForLine(*log_, "WARN", warning));
        ASSERT_TRUE(calls_.waitFor(1));
        dropFile(dir_ / "good.txt", "good");
        ASSERT_TRUE(calls_.waitFor(2));
    }
    {
        const testing_support::ScopedStatRefusal gone("gone.txt", ENOENT,
                                                      testing_support::ScopedStatRefusal::Calls::Statx);
        dropFile(dir_ / "gone.txt", "gone");
        dropFile(dir_ / "next.txt", "next");
        ASSERT_TRUE(calls_.waitFor(3));
        EXPECT_GE(gone.refusals(), 1);
    }
    watcher_.stop();

    const auto calls = calls_.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].file, dir_ / "refused.txt");
    EXPECT_EQ(calls[0].content, "refused");
    EXPECT_EQ(calls[1].file, dir_ / "good.txt");
    EXPECT_EQ(calls[2].file, dir_ / "next.txt");
    EXPECT_TRUE(fs::exists(dir_ / "gone.txt"));
    EXPECT_EQ(log_->lines().size(), 1u);
}

// The ticket of a waiting file: its folder is replaced by one that holds a
// file of the same name. The new file waits a whole delay of its own from
// the moment its folder is watched ("Watching ... again", which comes after
// the replacement); the timer of the old folder's file, which ends sooner,
// hands nothing over.
TEST_F(FileWatcher, AFileOfTheSameNameInAFolderReplacedWaitsItsOwnDelay) {
    constexpr std::chrono::milliseconds Delay{1500};
    const fs::path folder = dir_ / "in";
    const fs::path other = dir_ / "other";
    const fs::path pace = dir_ / "pace";
    for (const fs::path& made : {folder, other, pace}) fs::create_directory(made);
    writeBytes(folder / "order.txt", "old");
    writeBytes(other / "order.txt", "new");
    writeBytes(pace / "pace.txt", "pace");
    // When each file was handed over: the watcher thread's until it is joined.
    std::vector<std::chrono::steady_clock::time_point> handedOver;
    auto clock = [&](const fs::path&) { handedOver.push_back(std::chrono::steady_clock::now()); };
    watcher_.addDirectory(folder, Delay.count(), std::make_unique<RecordingHandler>(calls_, clock));
    HandlerCalls paced;
    watcher_.addDirectory(pace, Delay.count() / 3, std::make_unique<RecordingHandler>(paced));
    ASSERT_TRUE(watcher_.start());
    // A third of the old file's delay is gone: its timer ends well before
    // one of a file found now.
    ASSERT_TRUE(paced.waitFor(1));

    const auto replaced = std::chrono::steady_clock::now();
    ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    // A change in the old folder, still watched, has the watcher look at the
    // path at once.
    writeBytes(other / ".touch", "");
    ASSERT_TRUE(waitForLine(*log_, "INFO", "Watching " + folder.string() + " again"));
    std::size_t index = 0;
    for (;; ++index) {
        ASSERT_TRUE(calls_.waitFor(index + 1));
        if (calls_.calls()[index].content == "new") break;
    }
    watcher_.stop();

    EXPECT_GE(handedOver[index] - replaced, Delay);
    EXPECT_EQ(calls_.calls()[index].file, folder / "order.txt");
}

// A folder replaced while its file waits, noticed first when that file's
// delay ends: the file stays in the old folder, and the file of the same name
// in the folder the path names now is handed over once, with its own content,
// after a delay of its own. The replacement gives the watched folder no
// event, and it is made by the handler of another folder's file due well
// before the waiting one and before the first check of the paths.
TEST_F(FileWatcher, AFileOfTheSameNameInAFolderReplacedWhileOneWaitsIsHandedOverOnce) {
    const fs::path folder = dir_ / "in";
    const fs::path other = dir_ / "other";
    const fs::path pace = dir_ / "pace";
    for (const fs::path& made : {folder, other, pace}) fs::create_directory(made);
    writeBytes(folder / "order.txt", "old");
    writeBytes(other / "order.txt", "new");
    writeBytes(pace / "pace.txt", "pace");
    auto exchange = [&](const fs::path&) {
        ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    };
    watcher_.addDirectory(folder, 500, std::make_unique<RecordingHandler>(calls_));
    HandlerCalls paced;
    watcher_.addDirectory(pace, 0, std::make_unique<RecordingHandler>(paced, exchange));
    ASSERT_TRUE(watcher_.start());
    ASSERT_TRUE(paced.waitFor(1));
    ASSERT_TRUE(calls_.waitFor(1));
    ASSERT_TRUE(waitForLine(*log_, "INFO", "Watching " + folder.string() + " again"));
    watcher_.stop();

    const auto calls = calls_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, folder / "order.txt");
    EXPECT_EQ(calls[0].content, "new");
    EXPECT_EQ(testing_support::readFile(other / "order.txt"), "old");
    EXPECT_FALSE(log_->contains("Failed to open message file"));
    EXPECT_EQ(log_->countContaining("is gone or replaced", "WARN"), 1u);
}

}  // namespace
