// The directory watcher on real folders, with the thread and Qt event loop of
// its own.

#include "intake/wlFileWatcher.h"

#include "FileIntakeTestSupport.h"

#include "support/MemoryLog.h"
#include "support/QtApplication.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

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

// A folder that does not exist is simply not watched; a second start is
// refused while the first runs.
TEST_F(FileWatcher, AMissingFolderIsNotWatched) {
    watcher_.addDirectory(dir_ / "missing", 0, std::make_unique<RecordingHandler>(calls_));
    ASSERT_TRUE(watcher_.start());
    EXPECT_FALSE(watcher_.start());
    EXPECT_TRUE(log_->hasLine("ERROR", "Cannot start the directory watcher: it runs already"));
    watcher_.stop();
    EXPECT_TRUE(calls_.calls().empty());
}

}  // namespace
