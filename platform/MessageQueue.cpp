/*
 * Implements the worker queue as a mutex-guarded deque of entries, each either a message or a quit
 * marker, with a condition variable for blocking readers and an eventfd for pollers. Every change
 * to the deque under the lock is followed by updateWake, so the eventfd stays readable while
 * entries wait. open_ gates only posting: get, tryGet and tryGetIf take whatever is queued
 * regardless of it.
 */
#include "platform/MessageQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace platform {

// Non-blocking, so updateWake's read and write never stall while the mutex is held; failure
// throws, so no queue exists without a wake descriptor.
MessageQueue::MessageQueue() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MessageQueue::~MessageQueue() {
    // close runs first because its updateWake still reads the eventfd, which is closed only
    // afterwards.
    close();
    ::close(wakeFd_);
}

void MessageQueue::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

void MessageQueue::close() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        // The swap moves the entries into dropped, which is destroyed on return, after the lock is
        // released.
        dropped.swap(entries_);
        updateWake();
    }
    // Payloads are destroyed outside the lock: their destructors may post.
}

std::vector<ThreadMessage> MessageQueue::closeAndTake() {
    std::deque<Entry> waiting;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        waiting.swap(entries_);
        updateWake();
    }
    std::vector<ThreadMessage> messages;
    messages.reserve(waiting.size());
    for (Entry& entry : waiting) {
        // Quit markers are skipped; messages keep their queued order.
        if (!entry.quit) messages.push_back(std::move(entry.message));
    }
    return messages;
}

bool MessageQueue::post(ThreadMessage message) { return tryPost(message); }

// The message is moved only after the open check, so on false the caller still owns it; post's
// by-value copy is destroyed on return instead.
bool MessageQueue::tryPost(ThreadMessage& message) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    entries_.push_back(Entry{false, std::move(message)});
    updateWake();
    available_.notify_one();
    return true;
}

bool MessageQueue::postQuit() {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    entries_.push_back(Entry{true, {}});
    updateWake();
    available_.notify_one();
    return true;
}

bool MessageQueue::get(ThreadMessage& message) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups; it does not look at open_, so a closed, empty queue
    // keeps the caller waiting.
    available_.wait(lock, [this] { return !entries_.empty(); });
    Entry entry = takeFront();
    lock.unlock();
    // The message's previous payload is destroyed outside the lock: its
    // destructor may post.
    if (entry.quit) return false;
    message = std::move(entry.message);
    return true;
}

MessageQueue::Next MessageQueue::tryGet(ThreadMessage& message) {
    std::unique_lock lock(mutex_);
    if (entries_.empty()) return Next::Empty;
    Entry entry = takeFront();
    lock.unlock();
    if (entry.quit) return Next::Quit;
    message = std::move(entry.message);
    return Next::Message;
}

bool MessageQueue::tryGetIf(std::uint32_t id, ThreadMessage& message) {
    std::unique_lock lock(mutex_);
    // The empty check runs first, so front() is only read when an entry exists.
    if (entries_.empty() || entries_.front().quit || entries_.front().message.id != id) return false;
    Entry entry = takeFront();
    lock.unlock();
    message = std::move(entry.message);
    return true;
}

std::size_t MessageQueue::count(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [id](const Entry& entry) { return !entry.quit && entry.message.id == id; }));
}

MessageQueue::Entry MessageQueue::takeFront() {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    updateWake();
    return entry;
}

void MessageQueue::updateWake() {
    // The eventfd mirrors "something waits": one count while entries exist.
    if (!entries_.empty() && !wakeSignalled_) {
        std::uint64_t one = 1;
        // wakeSignalled_ is set only after a full write, so a failed write is tried again on the
        // next update.
        if (::write(wakeFd_, &one, sizeof one) == sizeof one) wakeSignalled_ = true;
    } else if (entries_.empty() && wakeSignalled_) {
        std::uint64_t value;
        // Reading an eventfd resets its counter to 0, which makes the descriptor unreadable again.
        if (::read(wakeFd_, &value, sizeof value) == sizeof value) wakeSignalled_ = false;
    }
}

}  // namespace platform
