/*
 * Exercises the platform threading layer: Event in manual and auto reset, Thread start, naming,
 * stack size, join and exception reporting, and MessageQueue posting, ordering, selective taking,
 * wake descriptor and payload handling. Several tests pair a Thread with an Event so the main
 * thread can observe the worker while it still runs, then release it. A MessageQueue must be
 * opened before any post succeeds. Its get returns false once the quit request is reached, and
 * closing drops messages still queued. Payloads travel as BoxedPayload<T> and are read back
 * through as<T>(), which gives null for any other type.
 */
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using platform::Event;
using platform::MessageQueue;
using platform::Thread;
using platform::ThreadMessage;

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Event event(Event::Reset::Manual);
    // An unsignalled event with a zero timeout returns false at once rather than blocking.
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    // A second zero wait still succeeds, because a manual reset event is not consumed by waiting.
    EXPECT_TRUE(event.wait(0));
    event.reset();
    // After reset, even a timed wait fails.
    EXPECT_FALSE(event.wait(10));
}

TEST(Event, AutoResetIsConsumedByOneWait) {
    // The second argument creates the event already signalled, so the first zero wait succeeds and
    // consumes it.
    Event event(Event::Reset::Auto, true);
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0));
}

TEST(Event, WakesAWaiterOnAnotherThread) {
    Event event(Event::Reset::Auto);
    Thread thread;
    ASSERT_TRUE(thread.start("setter", [&] { event.set(); }));
    // The main thread blocks without a timeout until the worker's set wakes it. The worker holds
    // event by reference, so the thread is joined before event goes out of scope.
    EXPECT_TRUE(event.wait(platform::Infinite));
    thread.join();
}

TEST(Thread, RunsNamedWithItsOwnIdAndIsJoined) {
    Thread thread;
    // A Thread that was never started reports id 0 and counts as finished.
    EXPECT_EQ(thread.id(), 0);
    EXPECT_TRUE(thread.finished());
    std::atomic<pid_t> seen{0};
    // pthread_getname_np needs a 16-byte buffer for a Linux thread name; "worker-name" is 11
    // characters and fits.
    char name[16] = {};
    Event release(Event::Reset::Manual);
    ASSERT_TRUE(thread.start("worker-name", [&] {
        seen = platform::currentThreadId();
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Keeps the worker alive so its id, the timed wait and the refusal of a second start can
        // be checked while it runs.
        release.wait();
    }));
    EXPECT_NE(thread.id(), 0);
    // The worker's id must differ from the id of the thread that started it.
    EXPECT_NE(thread.id(), platform::currentThreadId());
    // waitFor returns false while the worker is still blocked on release.
    EXPECT_FALSE(thread.waitFor(10));
    EXPECT_FALSE(thread.start("second", [] {}));  // one thread per object
    release.set();
    EXPECT_TRUE(thread.waitFor(platform::Infinite));
    // The id the worker read for itself must match the id the Thread object reports from outside.
    EXPECT_EQ(seen.load(), thread.id());
    EXPECT_STREQ(name, "worker-name");
    thread.join();
    thread.join();  // idempotent
    // join resets the id to 0 and frees the object, which lets start succeed again below.
    EXPECT_EQ(thread.id(), 0);
    EXPECT_TRUE(thread.start("again", [] {}));  // reusable after join
}

// Touches bytes of stack below the caller's frame, which a default stack of
// 8 MiB cannot hold.
[[gnu::noinline]] int touchStack(std::size_t bytes) {
    std::vector<char> unused;  // keeps the frame from being merged into the caller
    auto* block = static_cast<volatile char*>(__builtin_alloca(bytes));
    // Writes one byte every 4096 bytes, so 24 MiB takes 6144 writes, each reaching further into
    // memory the stack must really hold.
    for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    // Returns 1: block[0] was written as 1 and unused is empty.
    return block[0] + static_cast<int>(unused.size());
}

TEST(Thread, TakesTheStackSizeItIsGiven) {
    // 64 << 20 is 64 MiB, which leaves room for the 24 MiB that touchStack claims below.
    constexpr std::size_t StackSize = std::size_t{64} << 20;
    Thread thread;
    platform::StackRange range;
    int touched = 0;
    ASSERT_TRUE(thread.start(
        "big-stack",
        [&] {
            // Read inside the worker, so the range describes the new thread's stack rather than
            // the caller's.
            range = platform::currentThreadStack();
            touched = touchStack(std::size_t{24} << 20);
        },
        StackSize));
    thread.join();
    ASSERT_NE(range.low, nullptr);
    // The reported range must span at least the requested 64 MiB.
    EXPECT_GE(static_cast<std::size_t>(range.high - range.low), StackSize);
    EXPECT_EQ(touched, 1);

    // The calling thread's own stack holds the frame of this test.
    const platform::StackRange own = platform::currentThreadStack();
    // This frame lies on the main thread's stack, so currentThreadStack must also describe a
    // thread that Thread did not start.
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    EXPECT_TRUE(own.low < frame && frame < own.high);
}

TEST(Thread, AStackSizeTheSystemRefusesFailsTheStart) {
    Thread thread;
    // The system rejects a 1-byte stack, so start returns false and records its last error in the
    // POSIX domain.
    EXPECT_FALSE(thread.start(
        "tiny", [] {}, 1));  // below PTHREAD_STACK_MIN
    EXPECT_EQ(platform::getLastError().domain, platform::ErrorDomain::Posix);
    // The failed start leaves nothing to join, and the object stays free for the next start.
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(thread.start("normal", [] {}));
}

// Filled by the handler, which the thread layer calls with the thread name and the exception text.
// The test expects one entry per throwing thread, in join order.
std::vector<std::string> reported;
void recordException(const std::string& name, const std::string& what) { reported.push_back(name + ": " + what); }

TEST(Thread, AnExceptionEndsOnlyThatThread) {
    // Installed before either thread starts so both exceptions reach recordException, and reset to
    // nullptr afterwards so later tests run without it.
    platform::setThreadExceptionHandler(recordException);
    {
        Thread thread;
        ASSERT_TRUE(thread.start("thrower", [] { throw std::runtime_error("boom"); }));
        thread.join();
        Thread other;
        // An int is not a std::exception, so the handler receives the text "unknown exception"
        // instead of a what() string.
        ASSERT_TRUE(other.start("thrower2", [] { throw 42; }));
        other.join();
    }
    platform::setThreadExceptionHandler(nullptr);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0], "thrower: boom");
    EXPECT_EQ(reported[1], "thrower2: unknown exception");
}

// A small payload type, carried in BoxedPayload and read back with as<Counter>().
struct Counter {
    int value;
};

TEST(MessageQueue, PostFailsBeforeOpenAndAfterClose) {
    MessageQueue queue;
    // Both posting and asking to quit fail until open is called.
    EXPECT_FALSE(queue.post({1, nullptr}));
    EXPECT_FALSE(queue.postQuit());
    queue.open();
    EXPECT_TRUE(queue.post({1, nullptr}));
    queue.close();
    EXPECT_FALSE(queue.post({1, nullptr}));
    ThreadMessage message;
    EXPECT_EQ(queue.tryGet(message), MessageQueue::Next::Empty);  // closing dropped what waited
}

TEST(MessageQueue, TryPostLeavesARefusedMessageWithTheCaller) {
    MessageQueue queue;
    ThreadMessage message{3, std::make_unique<platform::BoxedPayload<Counter>>(Counter{42})};
    // The queue is still closed, so tryPost refuses, and the payload stays in the caller's
    // message.
    EXPECT_FALSE(queue.tryPost(message));
    ASSERT_NE(message.as<Counter>(), nullptr);
    EXPECT_EQ(message.as<Counter>()->value, 42);

    queue.open();
    EXPECT_TRUE(queue.tryPost(message));
    // A successful tryPost moves the payload out and leaves the caller's pointer null.
    EXPECT_EQ(message.payload, nullptr);
    ThreadMessage taken;
    ASSERT_EQ(queue.tryGet(taken), MessageQueue::Next::Message);
    EXPECT_EQ(taken.id, 3u);
    EXPECT_EQ(taken.as<Counter>()->value, 42);
}

TEST(MessageQueue, FirstInFirstOutAndQuitLetsEarlierPostsRun) {
    MessageQueue queue;
    std::vector<int> handled;
    Thread worker;
    Event opened(Event::Reset::Manual);
    // The worker opens the queue itself and then signals opened. The main thread waits for that
    // signal, so every post below comes after open and none fails.
    ASSERT_TRUE(worker.start("queue-worker", [&] {
        queue.open();
        opened.set();
        ThreadMessage message;
        while (queue.get(message)) handled.push_back(message.as<Counter>()->value);
        // Once get returns false on the quit, the worker closes the queue; the final post check
        // relies on this.
        queue.close();
    }));
    opened.wait();
    // Posts 100 messages with payload values 0 to 99 ahead of the quit, so get must deliver every
    // one of them before it reports the quit.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.post({0x400, std::make_unique<platform::BoxedPayload<Counter>>(Counter{i})}));
    }
    ASSERT_TRUE(queue.postQuit());
    // The bounded wait turns a hung worker into a failure instead of a stuck test.
    ASSERT_TRUE(worker.waitFor(5000));
    worker.join();
    // handled is read only after join, when the worker has finished writing it.
    ASSERT_EQ(handled.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(handled[i], i);
    EXPECT_FALSE(queue.post({0x400, nullptr}));  // the worker has ended
}

TEST(MessageQueue, WakeDescriptorIsReadableWhileSomethingWaits) {
    MessageQueue queue;
    queue.open();
    // Polls for POLLIN with a zero timeout, so each poll reports readiness at once without
    // blocking.
    pollfd fd{queue.wakeDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    queue.post({7, nullptr});
    queue.post({8, nullptr});
    // Two posts make the descriptor readable. It stays readable after the first tryGet while
    // message 8 still waits, and turns unreadable once the queue is empty.
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
    ThreadMessage message;
    ASSERT_EQ(queue.tryGet(message), MessageQueue::Next::Message);
    EXPECT_EQ(message.id, 7u);
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
    ASSERT_EQ(queue.tryGet(message), MessageQueue::Next::Message);
    EXPECT_EQ(message.id, 8u);
    fd.revents = 0;
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    queue.postQuit();
    // A pending quit request also makes the descriptor readable, and tryGet reports it as Quit.
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
    EXPECT_EQ(queue.tryGet(message), MessageQueue::Next::Quit);
}

// A worker may take a run of one kind of message without passing over
// anything else: the order stays as posted.
TEST(MessageQueue, TakesTheNextMessageOnlyWhenItHasTheId) {
    MessageQueue queue;
    queue.open();
    ThreadMessage message;
    // tryGetIf takes the front message only when its id matches, and never looks past the front.
    EXPECT_FALSE(queue.tryGetIf(7, message));  // empty
    queue.post({7, nullptr});
    queue.post({7, nullptr});
    queue.post({8, nullptr});
    queue.post({7, nullptr});
    queue.postQuit();
    // The front holds 7 then 7, so both are taken. After that, 8 at the front blocks any further 7
    // until tryGet removes it.
    EXPECT_TRUE(queue.tryGetIf(7, message));
    EXPECT_TRUE(queue.tryGetIf(7, message));
    EXPECT_FALSE(queue.tryGetIf(7, message));  // 8 is next and stays
    ASSERT_EQ(queue.tryGet(message), MessageQueue::Next::Message);
    EXPECT_EQ(message.id, 8u);
    EXPECT_TRUE(queue.tryGetIf(7, message));
    EXPECT_FALSE(queue.tryGetIf(7, message));  // the quit request stays
    EXPECT_EQ(queue.tryGet(message), MessageQueue::Next::Quit);
}

TEST(MessageQueue, PayloadTypeIsChecked) {
    // The payload is boxed as std::string, so asking for Counter yields null and only the matching
    // type gives access.
    ThreadMessage message{1, std::make_unique<platform::BoxedPayload<std::string>>("text")};
    EXPECT_EQ(message.as<Counter>(), nullptr);
    ASSERT_NE(message.as<std::string>(), nullptr);
    EXPECT_EQ(*message.as<std::string>(), "text");
}

TEST(MessageQueue, ManyProducers) {
    MessageQueue queue;
    queue.open();
    // Four producers each post 1000 messages onto one opened queue, 4000 in total.
    std::vector<Thread> producers(4);
    for (auto& producer : producers) {
        ASSERT_TRUE(producer.start("producer", [&] {
            for (int i = 0; i < 1000; ++i) queue.post({1, nullptr});
        }));
    }
    int received = 0;
    ThreadMessage message;
    // Only gets that return true are counted. No quit is posted, so each true get is one
    // producer's message.
    while (received < 4000) {
        if (queue.get(message)) ++received;
    }
    // After the joins every post has completed and all 4000 have been taken, so the queue must be
    // empty.
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(queue.tryGet(message), MessageQueue::Next::Empty);
}

}  // namespace

namespace {

// A payload whose destructor posts, as one that hands work on may do.
class PostingPayload final : public platform::MessagePayload {
public:
    explicit PostingPayload(MessageQueue& queue) : queue_(queue) {}
    // Posts a message with id 99 while being destroyed, so the queue must accept a post made from
    // a payload's destructor.
    ~PostingPayload() override { queue_.post({99, nullptr}); }

private:
    MessageQueue& queue_;
};

TEST(MessageQueue, APayloadDestroyedByTheNextGetMayPost) {
    MessageQueue queue;
    queue.open();
    queue.post({1, std::make_unique<PostingPayload>(queue)});
    queue.post({2, nullptr});
    ThreadMessage message;
    ASSERT_TRUE(queue.get(message));
    EXPECT_EQ(message.id, 1u);
    // Reusing message makes this get release the first payload. The test expects the post from
    // that payload's destructor to succeed during the get.
    ASSERT_TRUE(queue.get(message));  // destroys the first payload, which posts
    EXPECT_EQ(message.id, 2u);
    // 99 comes third because it was posted during the second get, after 2 was already queued.
    ASSERT_EQ(queue.tryGet(message), MessageQueue::Next::Message);
    EXPECT_EQ(message.id, 99u);
}

}  // namespace
