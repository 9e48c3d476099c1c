#pragma once

#include "platform/Event.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The kernel thread id of the calling thread (what the log's thread column shows).
pid_t currentThreadId();

// The address range of the calling thread's stack: [low, high). The stack
// grows down from high; a frame below low is an overflow. For the main thread
// the range the stack may grow to (its resource limit). Null pointers when the
// system cannot tell.
struct StackRange {
    const char* low = nullptr;
    const char* high = nullptr;
};
StackRange currentThreadStack();

// Called with the thread's name and the exception's text when a thread body
// ends with an exception. The default writes one line to standard error. Set it
// once at start, before threads run.
using ThreadExceptionHandler = void (*)(const std::string& threadName, const std::string& what);
void setThreadExceptionHandler(ThreadExceptionHandler handler);

// A named thread with a timed wait for its end, as Windows threads offer it.
//
// The body runs once; an exception that escapes it goes to the thread exception
// handler and ends only this thread, never the process. There is no forced
// termination: the owner makes the body return (a stop flag, a quit message)
// and then joins. The destructor joins a thread that is still joinable.
// start, waitFor and join are called by the owner's thread only.
class Thread {
public:
    Thread() = default;
    ~Thread() { join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the body on a new thread named name (at most 15 bytes are shown by
    // the system), with a stack of stackSize bytes (0: the system's default).
    // A large stack is only reserved address space: its pages are used as the
    // body touches them. False when a thread is already held or cannot be
    // created (the last error says why). When it returns true, id() is valid.
    bool start(std::string name, std::function<void()> body, std::size_t stackSize = 0);

    // The kernel thread id, 0 before start and after join.
    pid_t id() const { return id_.load(std::memory_order_acquire); }

    // True when a thread was started and not yet joined.
    bool joinable() const { return joinable_; }

    // True when the body has returned (or no thread is held).
    bool finished() const { return !joinable_ || ended_.isSet(); }

    // Waits up to timeoutMs (Infinite: no limit) for the body to return.
    bool waitFor(std::uint32_t timeoutMs);

    // Waits for the body without a limit and releases the thread. Idempotent.
    void join();

private:
    struct Start;
    static void* run(void* start);

    pthread_t thread_{};
    bool joinable_ = false;  // only the owner's thread reads and writes it
    std::atomic<pid_t> id_{0};
    Event ended_{Event::Reset::Manual};
};

}  // namespace platform
