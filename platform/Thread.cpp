/*
 * Wraps pthreads in a Thread whose start passes a name and body to the new thread through a Start
 * record on the caller's stack. The caller waits on the record's started event until the new
 * thread has moved them out and published its kernel id. The new thread then runs the body and
 * sends any escaping exception to a process-wide handler held in an atomic function pointer. It
 * then sets ended_, which waitFor and finished observe, and join reaps the pthread and clears the
 * id. The file also gives the calling thread's kernel id and stack bounds.
 */
#include "platform/Thread.h"

#include "platform/LastError.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace platform {
namespace {

void defaultExceptionHandler(const std::string& threadName, const std::string& what) {
    std::fprintf(stderr, "Exception in thread %s: %s\n", threadName.c_str(), what.c_str());
}

// Atomic so a handler set at start is read safely by threads that end later. It never holds null.
std::atomic<ThreadExceptionHandler> exceptionHandler{defaultExceptionHandler};

// Owns a pthread attribute object for the length of a call.
class ThreadAttributes {
public:
    ThreadAttributes() : result_(::pthread_attr_init(&attributes_)) {}
    ~ThreadAttributes() {
        // Destroyed only when init succeeded.
        if (result_ == 0) ::pthread_attr_destroy(&attributes_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    int initResult() const { return result_; }
    pthread_attr_t* get() { return &attributes_; }

private:
    pthread_attr_t attributes_{};
    int result_;
};

}  // namespace

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

StackRange currentThreadStack() {
    pthread_attr_t attributes;
    // pthread_getattr_np fills attributes that describe the running thread, and they must be
    // destroyed after use.
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return {};
    void* low = nullptr;
    std::size_t size = 0;
    const int result = ::pthread_attr_getstack(&attributes, &low, &size);
    ::pthread_attr_destroy(&attributes);
    if (result != 0 || low == nullptr) return {};
    const char* begin = static_cast<const char*>(low);
    // low is the lowest address, so high is low + size; low 0x7000 with size 0x1000 gives high
    // 0x8000.
    return {begin, begin + size};
}

void setThreadExceptionHandler(ThreadExceptionHandler handler) {
    // A null handler restores the default.
    exceptionHandler.store(handler ? handler : defaultExceptionHandler);
}

// What the new thread needs; it lives on the starting thread's stack, which
// waits until the new thread has taken its copies.
struct Thread::Start {
    Thread* owner;
    std::string name;
    std::function<void()> body;
    Event started{Event::Reset::Manual};
};

void* Thread::run(void* start) {
    auto* request = static_cast<Start*>(start);
    Thread* owner = request->owner;
    const std::string name = std::move(request->name);
    const std::function<void()> body = std::move(request->body);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // Stored before started.set(), so start's caller can read a valid id once it returns.
    owner->id_.store(currentThreadId(), std::memory_order_release);
    request->started.set();  // from here on the request is gone
    try {
        body();
    } catch (const std::exception& e) {
        exceptionHandler.load()(name, e.what());
    } catch (...) {
        exceptionHandler.load()(name, "unknown exception");
    }
    // Set after the handler too, so a thread that threw is still seen as finished.
    owner->ended_.set();
    return nullptr;
}

bool Thread::start(std::string name, std::function<void()> body, std::size_t stackSize) {
    // A finished but unjoined thread still blocks a second start until join.
    if (joinable_) {
        setLastError(win32::ErrorInvalidHandle);
        return false;
    }
    // Reset before the thread is created, so waitFor never sees the end of an earlier run.
    ended_.reset();
    ThreadAttributes attributes;
    if (attributes.initResult() != 0) {
        setLastErrno(attributes.initResult());
        return false;
    }
    if (stackSize != 0) {
        if (const int result = ::pthread_attr_setstacksize(attributes.get(), stackSize); result != 0) {
            setLastErrno(result);
            return false;
        }
    }
    Start request{this, std::move(name), std::move(body)};
    if (const int result = ::pthread_create(&thread_, attributes.get(), &Thread::run, &request); result != 0) {
        setLastErrno(result);
        return false;
    }
    joinable_ = true;
    // request lives in this frame, so returning before run has taken its copies would leave run
    // reading freed memory.
    request.started.wait();
    return true;
}

bool Thread::waitFor(std::uint32_t timeoutMs) {
    if (!joinable_) return true;
    return ended_.wait(timeoutMs);
}

void Thread::join() {
    if (joinable_) {
        ::pthread_join(thread_, nullptr);
        joinable_ = false;
    }
    // The id is cleared even when no thread was held.
    id_.store(0, std::memory_order_release);
}

}  // namespace platform
