#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Keeps every line one DCMTK logger writes, at every level down to TRACE,
// while in scope, and keeps them away from the root logger's output. The
// logger's level and additivity are put back afterwards.
//
// Lines may arrive from any thread; set the capture up before those threads
// start and let it end after they are joined.
class ScopedOflogCapture {
public:
    struct Line {
        std::string level;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "FATAL"
        std::string text;   // the message, without the logger's name
    };

    explicit ScopedOflogCapture(OFLogger logger)
        : logger_(logger),
          state_(std::make_shared<State>()),
          appender_(new Appender(state_)),
          level_(logger_.getLogLevel()),
          additive_(logger_.getAdditivity()) {
        logger_.addAppender(appender_);
        logger_.setAdditivity(false);
        logger_.setLogLevel(dcmtk::log4cplus::TRACE_LOG_LEVEL);
    }

    ~ScopedOflogCapture() {
        logger_.setLogLevel(level_);
        logger_.setAdditivity(additive_);
        logger_.removeAppender(appender_);
    }

    ScopedOflogCapture(const ScopedOflogCapture&) = delete;
    ScopedOflogCapture& operator=(const ScopedOflogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }

    // True when a line of that level reads exactly text.
    bool hasLine(const std::string& level, const std::string& text) const {
        return count(level, text) > 0;
    }

    // The number of lines of that level ("" for any) that read exactly text
    // ("" for any text).
    std::size_t count(const std::string& level, const std::string& text = "") const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(), [&](const Line& l) {
            return (level.empty() || l.level == level) && (text.empty() || l.text == text);
        }));
    }

    // True when a line of that level ("" for any) contains text.
    bool contains(const std::string& text, const std::string& level = "") const {
        std::lock_guard lock(state_->mutex);
        return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const Line& l) {
            return (level.empty() || l.level == level) && l.text.find(text) != std::string::npos;
        });
    }

    // The number of lines of that level ("" for any) that contain text.
    std::size_t countContaining(const std::string& text, const std::string& level = "") const {
        std::lock_guard lock(state_->mutex);
        return countContaining(*state_, text, level);
    }

    // Waits until at least occurrences lines of that level ("" for any)
    // contain text, at most bound; true when they do.
    bool waitForLines(const std::string& text, const std::string& level, std::size_t occurrences,
                      std::chrono::milliseconds bound) const {
        std::unique_lock lock(state_->mutex);
        return state_->added.wait_for(lock, bound,
                                      [&] { return countContaining(*state_, text, level) >= occurrences; });
    }

    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->lines.clear();
    }

private:
    struct State {
        mutable std::mutex mutex;  // guards lines
        std::condition_variable added;
        std::vector<Line> lines;
    };

    static std::size_t countContaining(const State& state, const std::string& text, const std::string& level) {
        return static_cast<std::size_t>(std::count_if(state.lines.begin(), state.lines.end(), [&](const Line& l) {
            return (level.empty() || l.level == level) && l.text.find(text) != std::string::npos;
        }));
    }

    class Appender final : public dcmtk::log4cplus::Appender {
    public:
        explicit Appender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard lock(state_->mutex);
            state_->lines.push_back(Line{levelName(event.getLogLevel()), event.getMessage().c_str()});
            state_->added.notify_all();
        }

    private:
        static std::string levelName(dcmtk::log4cplus::LogLevel level) {
            using namespace dcmtk::log4cplus;
            if (level >= FATAL_LOG_LEVEL) return "FATAL";
            if (level >= ERROR_LOG_LEVEL) return "ERROR";
            if (level >= WARN_LOG_LEVEL) return "WARN";
            if (level >= INFO_LOG_LEVEL) return "INFO";
            if (level >= DEBUG_LOG_LEVEL) return "DEBUG";
            return "TRACE";
        }

        std::shared_ptr<State> state_;
    };

    OFLogger logger_;
    std::shared_ptr<State> state_;
    dcmtk::log4cplus::SharedAppenderPtr appender_;
    dcmtk::log4cplus::LogLevel level_;
    bool additive_;
};

}  // namespace testing_support
