#pragma once

#include <algorithm>
#include <chrono>

// The pause before the next attempt after a failure: the first pause, twice
// the pause after each further failure up to the limit, and the first pause
// again once an attempt succeeded. A plain value, used by one thread at a time.
class RetryBackoff {
public:
    // A first pause below zero counts as zero (no pause, and none ever
    // grows from it); a limit below the first pause as the first pause.
    RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds limit)
        : first_(std::max(first, std::chrono::milliseconds(0))), limit_(std::max(limit, first_)), pause_(first_) {}

    // The pause before the next attempt.
    std::chrono::milliseconds pause() const { return pause_; }

    // An attempt failed: the next pause is twice this one, at most the limit.
    void grow() { pause_ = pause_ > limit_ / 2 ? limit_ : pause_ * 2; }
    // An attempt succeeded: the next failure pauses the first pause again.
    void reset() { pause_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds limit_;
    std::chrono::milliseconds pause_;
};
