#pragma once

#include "intake/files/FileParser.h"

#include "platform/Folder.h"
#include "support/MemoryLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace file_intake_test {

namespace fs = std::filesystem;

// How long a test waits for something the code signals before it fails.
inline constexpr std::chrono::seconds Patience{60};

inline void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

inline void appendBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// Puts a whole file into a watched folder at once, as senders should: written
// under a hidden name, then renamed.
inline void dropFile(const fs::path& file, const std::string& bytes) {
    const fs::path hidden = file.parent_path() / ("." + file.filename().native());
    writeBytes(hidden, bytes);
    fs::rename(hidden, file);
}

// Hands file over to handler as the watcher does, through its folder opened
// by its path.
inline void handOver(FileParser& handler, const fs::path& file, const std::string& content) {
    platform::Folder folder;
    ASSERT_TRUE(folder.openFollowingLinks(file.parent_path())) << file;
    handler.parse(folder, file, content);
}

// Refuses file at handler as the watcher does, through its folder opened by
// its path.
inline void refuseAt(FileParser& handler, const fs::path& file, const FileRefusal& refusal) {
    platform::Folder folder;
    ASSERT_TRUE(folder.openFollowingLinks(file.parent_path())) << file;
    handler.refuse(folder, file, refusal);
}

// Waits until the log holds the line (level and whole text).
inline bool waitForLine(const testing_support::MemoryLog& log, const std::string& level, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!log.hasLine(level, text)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a RecordingHandler saw; outlives the handler, which the watcher owns.
struct HandlerCalls {
    struct Call {
        fs::path file;
        std::string content;
    };

    struct Refusal {
        fs::path file;
        FileRefusal refusal;
    };

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }
    std::vector<Refusal> refusals() const {
        std::lock_guard lock(mutex);
        return refusals_;
    }
    bool destroyed() const {
        std::lock_guard lock(mutex);
        return destroyed_;
    }
    // Waits until count calls have been recorded.
    bool waitFor(std::size_t count) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Patience, [&] { return calls_.size() >= count; });
    }
    // Waits until count refusals have been recorded.
    bool waitForRefusals(std::size_t count) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Patience, [&] { return refusals_.size() >= count; });
    }

    void add(Call call) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(call));
        changed.notify_all();
    }
    void add(Refusal refusal) {
        std::lock_guard lock(mutex);
        refusals_.push_back(std::move(refusal));
        changed.notify_all();
    }
    void setDestroyed() {
        std::lock_guard lock(mutex);
        destroyed_ = true;
    }

    mutable std::mutex mutex;  // guards calls_, refusals_ and destroyed_
    mutable std::condition_variable changed;
    std::vector<Call> calls_;
    std::vector<Refusal> refusals_;
    bool destroyed_ = false;
};

// Records every file handed over or refused, after running the test's action
// and doing what a real handler does with it: moving it out of the folder,
// into its sub-folder "taken", a refused one into "refused".
class RecordingHandler : public FileParser {
public:
    using Action = std::function<void(const fs::path& file)>;

    static void takeAway(const fs::path& file) { moveInto(file, "taken"); }

    explicit RecordingHandler(HandlerCalls& calls, Action action = {}, std::uint64_t maxFileSize = 0)
        : calls_(calls), action_(std::move(action)), maxFileSize_(maxFileSize) {}
    ~RecordingHandler() override { calls_.setDestroyed(); }

    std::uint64_t maxFileSize() const noexcept override { return maxFileSize_; }

    void parse(const platform::Folder&, const fs::path& file, const std::string& content) override {
        if (action_) action_(file);
        moveInto(file, "taken");
        calls_.add(HandlerCalls::Call{file, content});
    }

    void refuse(const platform::Folder&, const fs::path& file, const FileRefusal& refusal) override {
        if (action_) action_(file);
        moveInto(file, "refused");
        calls_.add(HandlerCalls::Refusal{file, refusal});
    }

private:
    static void moveInto(const fs::path& file, const char* folder) {
        std::error_code ignored;  // an action may have taken it already
        fs::create_directories(file.parent_path() / folder, ignored);
        fs::rename(file, file.parent_path() / folder / file.filename(), ignored);
    }

    HandlerCalls& calls_;
    Action action_;
    std::uint64_t maxFileSize_;
};

}  // namespace file_intake_test
