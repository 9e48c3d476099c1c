#pragma once

#include "stdext/Logging/Log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A stdext::Log that keeps every line in memory, for assertions on log texts.
class MemoryLog final : public stdext::Log {
public:
    struct Line {
        std::string level;  // "WARN", "ERROR", "INFO" or "DEBUG"
        std::string text;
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
        return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
            return line.level == level && line.text == text;
        });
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
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    void add(const char* level, const std::string& text, stdext::LogLevel needed) {
        std::lock_guard lock(mutex_);
        if (static_cast<int>(level_) < static_cast<int>(needed)) return;
        lines_.push_back({level, text});
        added_.notify_all();
    }

    mutable std::mutex mutex_;  // guards level_ and lines_
    mutable std::condition_variable added_;
    stdext::LogLevel level_;
    std::vector<Line> lines_;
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
