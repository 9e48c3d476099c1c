#pragma once

#include "platform/Event.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace platform {

// The end of a wait of timeoutMs (Infinite: none), as poll's time-out for the
// time that is left: a wait resumed after a signal keeps its end.
class PollDeadline {
public:
    explicit PollDeadline(std::uint32_t timeoutMs)
        : infinite_(timeoutMs == Infinite),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : timeoutMs)) {}

    // Milliseconds left (0 once passed), -1 without an end.
    int remainingMs() const {
        if (infinite_) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }

private:
    bool infinite_;
    std::chrono::steady_clock::time_point end_;
};

}  // namespace platform
