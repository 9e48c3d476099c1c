#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace Database {

// The pauses of a data source's waits for another connection's lock, which a
// stop ends at once. Made once with its owner and reused for every pause:
// a pause runs inside SQLite's busy handler too, where nothing may be
// allocated or thrown (no exception may unwind through SQLite).
//
// Threads: one thread pauses at a time (the owner's); the stop may be
// requested from any thread.
class StoppableWait {
public:
    // Sleeps for pause, or until stop is requested; false when it is (also
    // when it was before the call). A token without a stop source just sleeps.
    bool pause(const std::stop_token& stop, std::chrono::milliseconds pause) noexcept;

private:
    std::mutex mutex_;  // guards nothing: the wait needs one
    std::condition_variable_any stopped_;
};

}  // namespace Database
