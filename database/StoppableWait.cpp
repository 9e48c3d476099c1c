#include "database/StoppableWait.h"

#include <thread>

namespace Database {

bool StoppableWait::pause(const std::stop_token& stop, std::chrono::milliseconds pause) noexcept {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    std::unique_lock lock(mutex_);
    // The wait hooks itself to the stop with a callback on its own stack,
    // which allocates nothing.
    stopped_.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace Database
