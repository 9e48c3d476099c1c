#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Waits without a limit.
inline constexpr std::uint32_t Infinite = 0xFFFFFFFF;

// A Windows-style event: manual reset (stays signalled until reset) or auto
// reset (one successful wait consumes the signal). Any thread may set, reset
// and wait.
class Event {
public:
    enum class Reset { Manual, Auto };

    explicit Event(Reset reset, bool initiallySignalled = false)
        : autoReset_(reset == Reset::Auto), signalled_(initiallySignalled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set() {
        // Notified under the lock: a waiter may destroy the event as soon as
        // its wait returns.
        std::lock_guard lock(mutex_);
        signalled_ = true;
        if (autoReset_) changed_.notify_one();
        else changed_.notify_all();
    }

    void reset() {
        std::lock_guard lock(mutex_);
        signalled_ = false;
    }

    // True when the event was signalled within timeoutMs (Infinite: no limit).
    bool wait(std::uint32_t timeoutMs = Infinite) {
        std::unique_lock lock(mutex_);
        auto signalled = [this] { return signalled_; };
        if (timeoutMs == Infinite) {
            changed_.wait(lock, signalled);
        } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), signalled)) {
            return false;
        }
        if (autoReset_) signalled_ = false;
        return true;
    }

    bool isSet() const {
        std::lock_guard lock(mutex_);
        return signalled_;
    }

private:
    const bool autoReset_;
    mutable std::mutex mutex_;  // guards signalled_
    std::condition_variable changed_;
    bool signalled_;
};

}  // namespace platform
