#pragma once

#include "stdext/Logging/Log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A stdext::Log that keeps every line in memory, for assertions on log texts.
// A line written with a dump (debugWithDump, errorWithOutput) keeps its
// message and its dump apart, so that a test can tell it from a plain line
// that happens to hold the same text.
class MemoryLog final : public stdext::Log {
public:
    struct Line {
        std::string level;  // "WARN", "ERROR", "INFO" or "DEBUG"
        // The line as a log that keeps lines in memory shows it: the message,
        // and below it, after a line break, a dump that is not empty.
        std::string text;
        std::string message;              // the message alone
        std::optional<std::string> dump;  // the dump, also an empty one; none for a plain line
    };

    explicit MemoryLog(stdext::LogLevel level = stdext::LogLevel::Debug) : level_(level) {}

    stdext::LogLevel level() const override {
        std::lock_guard lock(mutex_);
        return level_;
    }
    void setLevel(stdext::LogLevel level) override {
        std::lock_guard lock(mutex_);
        level_ = level;
    }
    void warning(const std::string& m) override { add("WARN", m, stdext::LogLevel::Info); }
    void error(const std::string& m) override { add("ERROR", m, stdext::LogLevel::Info); }
    void info(const std::string& m) override { add("INFO", m, stdext::LogLevel::Info); }
    void debug(const std::string& m) override { add("DEBUG", m, stdext::LogLevel::Debug); }
    void debugWithDump(const std::string& m, const std::string& dump) override {
        add("DEBUG", m, stdext::LogLevel::Debug, dump);
    }
    void errorWithOutput(const std::string& m, const std::string& output) override {
        add("ERROR", m, stdext::LogLevel::Info, output);
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // True when some line of that level ("" for any) holds the text.
    bool contains(const std::string& text, const std::string& level = "") const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
            return (level.empty() || line.level == level) && line.text.find(text) != std::string::npos;
        });
    }
    // How many lines of that level ("" for any) hold the text.
    std::size_t countContaining(const std::string& text, const std::string& level = "") const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
            return (level.empty() || line.level == level) && line.text.find(text) != std::string::npos;
        }));
    }
    bool hasLine(const std::string& level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& line) { return line.level == level && line.text == text; });
    }
    // Waits up to timeoutMs for a line of that level reading text; true when
    // there is one.
    bool waitForLine(const std::string& level, const std::string& text, int timeoutMs) const {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const Line& line) { return line.level == level && line.text == text; });
        });
    }
    // The dumps of the lines of that level whose message is message and
    // that were written with a dump, in order; a plain line holding the same
    // text has none.
    std::vector<std::string> dumpsOf(const std::string& level, const std::string& message) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> dumps;
        for (const Line& line : lines_) {
            if (line.level == level && line.message == message && line.dump) dumps.push_back(*line.dump);
        }
        return dumps;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Holds the first thread that logs a line holding text, once the line is
    // kept, until a line holding one of releasers is logged (by another
    // thread; a releaser logged before the held line lets it pass): a thread
    // kept at a known point while the test lets another one run on.
    void holdAt(std::string text, std::vector<std::string> releasers) {
        std::lock_guard lock(mutex_);
        hold_ = Hold{std::move(text), std::move(releasers)};
    }
    // Waits up to timeoutMs until a thread is held at the line of holdAt (or
    // has passed it); true then.
    bool waitUntilHeld(int timeoutMs) const {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hold_ && hold_->reached; });
    }

private:
    struct Hold {
        std::string text;
        std::vector<std::string> releasers;
        bool reached = false;
        bool released = false;
    };

    void add(const char* level, const std::string& message, stdext::LogLevel needed,
             std::optional<std::string> dump = std::nullopt) {
        std::unique_lock lock(mutex_);
        if (static_cast<int>(level_) < static_cast<int>(needed)) return;
        std::string text = dump && !dump->empty() ? message + '\n' + *dump : message;
        const bool held = hold_ && !hold_->reached && text.find(hold_->text) != std::string::npos;
        if (hold_ && std::any_of(hold_->releasers.begin(), hold_->releasers.end(), [&](const std::string& releaser) {
                return text.find(releaser) != std::string::npos;
            })) {
            hold_->released = true;
        }
        lines_.push_back({level, std::move(text), message, std::move(dump)});
        if (held) hold_->reached = true;
        added_.notify_all();
        // The wait lets the other threads log, and be seen, meanwhile.
        if (held) added_.wait(lock, [&] { return hold_->released; });
    }

    mutable std::mutex mutex_;  // guards level_, lines_ and hold_
    mutable std::condition_variable added_;
    stdext::LogLevel level_;
    std::vector<Line> lines_;
    std::optional<Hold> hold_;
};

// Installs a MemoryLog for its lifetime and a discarding log after.
class ScopedMemoryLog {
public:
    explicit ScopedMemoryLog(stdext::LogLevel level = stdext::LogLevel::Debug) {
        auto log = std::make_unique<MemoryLog>(level);
        log_ = log.get();
        stdext::setLog(std::move(log));
    }
    ~ScopedMemoryLog() { stdext::setLog(nullptr); }
    ScopedMemoryLog(const ScopedMemoryLog&) = delete;
    ScopedMemoryLog& operator=(const ScopedMemoryLog&) = delete;

    MemoryLog& operator*() const { return *log_; }
    MemoryLog* operator->() const { return log_; }

private:
    MemoryLog* log_;
};

}  // namespace testing_support
