#include "platform/Thread.h"

#include "platform/LastError.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>

namespace platform {
namespace {

void defaultExceptionHandler(const std::string& threadName, const std::string& what) {
    std::fprintf(stderr, "Exception in thread %s: %s\n", threadName.c_str(), what.c_str());
}

std::atomic<ThreadExceptionHandler> exceptionHandler{defaultExceptionHandler};

}  // namespace

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void setThreadExceptionHandler(ThreadExceptionHandler handler) {
    exceptionHandler.store(handler ? handler : defaultExceptionHandler);
}

bool Thread::start(std::string name, std::function<void()> body) {
    if (thread_.joinable()) {
        setLastError(win32::ErrorInvalidHandle);
        return false;
    }
    ended_.reset();
    Event started(Event::Reset::Manual);
    try {
        thread_ = std::thread([this, &started, name, body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            id_.store(currentThreadId(), std::memory_order_release);
            started.set();
            try {
                body();
            } catch (const std::exception& e) {
                exceptionHandler.load()(name, e.what());
            } catch (...) {
                exceptionHandler.load()(name, "unknown exception");
            }
            ended_.set();
        });
    } catch (const std::system_error& e) {
        setLastErrno(e.code().value());
        return false;
    }
    started.wait();
    return true;
}

bool Thread::waitFor(std::uint32_t timeoutMs) {
    if (!thread_.joinable()) return true;
    return ended_.wait(timeoutMs);
}

void Thread::join() {
    if (thread_.joinable()) thread_.join();
    id_.store(0, std::memory_order_release);
}

}  // namespace platform
