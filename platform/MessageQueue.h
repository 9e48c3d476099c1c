#pragma once

#include "platform/Event.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// What a thread message carries. Ownership travels with the message: a
// payload that is never taken is destroyed with the message.
class MessagePayload {
public:
    virtual ~MessagePayload() = default;
};

// A payload holding one value of type T.
template <typename T>
class BoxedPayload final : public MessagePayload {
public:
    explicit BoxedPayload(T value) : value(std::move(value)) {}
    T value;
};

struct ThreadMessage {
    std::uint32_t id = 0;
    std::unique_ptr<MessagePayload> payload;

    // The payload as a T, or nullptr when it holds something else.
    template <typename T>
    T* as() const {
        auto* boxed = dynamic_cast<BoxedPayload<T>*>(payload.get());
        return boxed ? &boxed->value : nullptr;
    }
};

// A worker thread's first-in first-out message queue, as Windows gives every
// thread one (PostThreadMessage, GetMessage, the quit message).
//
// Posting fails until the worker opens the queue and again once it has closed
// it, so nobody hands work to a thread that is not there. A quit request is
// queued behind everything posted before it: earlier posts still run. The wake
// descriptor is readable while a message or the quit request waits, so a worker
// can poll it together with its sockets.
//
// post and postQuit may be called from any thread; open, get, tryGet, close and
// closeAndTake by the worker only.
class MessageQueue {
public:
    MessageQueue();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // The worker accepts posts from now on (again, after a close).
    void open();

    // Stops accepting posts and destroys what is still waiting.
    void close();

    // Stops accepting posts and hands over the messages still waiting, in
    // their order; a waiting quit request is dropped. Nothing posted before
    // the close is lost, nothing after it is accepted.
    std::vector<ThreadMessage> closeAndTake();

    // Queues a message. False (and the message destroyed) when the queue is not open.
    bool post(ThreadMessage message);

    // Queues a message, moving it out of message only when it was queued. False,
    // the message left with the caller, when the queue is not open: a payload
    // that owns something (a connection) can then be handled by the sender.
    bool tryPost(ThreadMessage& message);

    // Queues the quit request behind earlier posts. False when the queue is not open.
    bool postQuit();

    // Blocks until the next message: true with the message, false when the quit
    // request is next (it is consumed).
    bool get(ThreadMessage& message);

    enum class Next { Message, Quit, Empty };
    // Takes the next entry without blocking.
    Next tryGet(ThreadMessage& message);
    // Takes the next entry without blocking when it is a message with this id;
    // false (nothing taken) when the queue is empty or the next entry is
    // another message or the quit request, so the order is kept.
    bool tryGetIf(std::uint32_t id, ThreadMessage& message);

    // How many messages with this id wait (a snapshot). Any thread.
    std::size_t count(std::uint32_t id) const;

    // Readable (POLLIN) while an entry waits.
    int wakeDescriptor() const { return wakeFd_; }

private:
    struct Entry {
        bool quit = false;
        ThreadMessage message;
    };

    Entry takeFront();  // with mutex_ held and an entry waiting
    void updateWake();  // with mutex_ held

    mutable std::mutex mutex_;  // guards open_, entries_ and the wake descriptor's state
    std::condition_variable available_;
    bool open_ = false;
    std::deque<Entry> entries_;
    int wakeFd_ = -1;
    bool wakeSignalled_ = false;
};

}  // namespace platform
