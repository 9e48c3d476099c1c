/*
 * Tracks each accepted connection of a server in a list under one mutex: a duplicate of its
 * socket, the thread serving it, whether it is admitted under which calling AE title, and an
 * optional time to cut it. The accept thread adds an entry and then attaches its thread; the
 * association thread admits, releases and schedules cuts on its own entry; on each pass the accept
 * thread cuts what is due and joins and removes ended threads. A cut only shuts the duplicate
 * down, so the serving thread's descriptor stays valid; the duplicate is closed only at release,
 * removal or stop.
 */
#include "dcmtools/network/DcmAssociationThreadList.h"

#include "platform/Socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace {

// An AE title has at most 16 characters; the list keeps a generous bound so a
// hostile title cannot make an entry large.
constexpr std::size_t maxKeptTitleLength = 255;

// Null becomes the empty title, so callers without a title count together; titles sharing their
// first 255 bytes count as one title.
std::string titleOf(const char* callingAETitle) {
    if (callingAETitle == nullptr) return {};
    std::string title(callingAETitle);
    if (title.size() > maxKeptTitleLength) title.resize(maxKeptTitleLength);
    return title;
}

// A passed deadline clamps to 0 and a far one to the largest int32 milliseconds: 1500 ms ahead
// gives 1500, 20 ms behind gives 0.
std::uint32_t remainingMs(DcmAssociationThreadList::Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DcmAssociationThreadList::Clock::now());
    return static_cast<std::uint32_t>(std::clamp<long long>(left.count(), 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

DcmAssociationThreadList::~DcmAssociationThreadList() {
    stopAll(std::chrono::milliseconds(0));
}

bool DcmAssociationThreadList::add(int assocId, int socket) {
    // Takes the lowest free descriptor and sets close-on-exec in the same call.
    const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return false;
    std::lock_guard lock(mutex_);
    Entry entry;
    entry.assocId = assocId;
    entry.socket = duplicate;
    // Pushed to the front, so the list stays newest first.
    entries_.push_front(std::move(entry));
    return true;
}

void DcmAssociationThreadList::attach(int assocId, std::unique_ptr<platform::Thread> thread) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = find(assocId)) entry->thread = std::move(thread);
}

DcmAssociationThreadList::Admission DcmAssociationThreadList::admit(int assocId, const char* callingAETitle,
                                                                    int maxAssociations, int maxPerTitle) {
    const std::string title = titleOf(callingAETitle);
    std::lock_guard lock(mutex_);
    // The asking entry itself is skipped, so a repeated admit does not count itself. With
    // maxAssociations 4, three others admitted give open 3 and admission; a fourth gives
    // TooManyAssociations. The total is checked before the per-title count, and an unknown id is
    // reported admitted without any entry being marked.
    Admission admission{Admission::Verdict::Admitted, 0, 0};
    for (const Entry& entry : entries_) {
        if (!entry.admitted || entry.assocId == assocId) continue;
        ++admission.open;
        if (entry.callingAETitle == title) ++admission.openForTitle;
    }
    if (admission.open >= static_cast<unsigned>(maxAssociations)) {
        admission.verdict = Admission::Verdict::TooManyAssociations;
    } else if (admission.openForTitle >= static_cast<unsigned>(maxPerTitle)) {
        admission.verdict = Admission::Verdict::TooManyForTitle;
    } else if (Entry* entry = find(assocId)) {
        entry->admitted = true;
        entry->callingAETitle = title;
    }
    return admission;
}

void DcmAssociationThreadList::release(int assocId) {
    std::lock_guard lock(mutex_);
    Entry* entry = find(assocId);
    if (entry == nullptr) return;
    entry->admitted = false;
    // Clearing the schedule keeps a later cutDue from acting; the socket set to -1 makes a
    // repeated release do nothing.
    entry->cutScheduled = false;
    closeSocket(*entry);
}

void DcmAssociationThreadList::cutAfter(int assocId, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = find(assocId)) {
        entry->cutScheduled = true;
        entry->cutAt = Clock::now() + timeout;
    }
}

void DcmAssociationThreadList::cutDue(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (entry.cutScheduled && entry.cutAt <= now) {
            // Cleared first so each scheduled cut fires only once.
            entry.cutScheduled = false;
            cut(entry);
        }
    }
}

void DcmAssociationThreadList::cutAll() {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) cut(entry);
}

void DcmAssociationThreadList::removeFinished() {
    std::list<Entry> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            // A thread that has ended is done with its connection even if
            // it never released it.
            if (it->thread ? it->thread->finished() : it->socket < 0) {
                closeSocket(*it);
                // Splicing moves the node without invalidating next, and the entry's thread is
                // joined outside the lock.
                finished.splice(finished.end(), entries_, it);
            }
            it = next;
        }
    }
    // Joined without the lock: a thread on its way out may still need it.
    for (Entry& entry : finished) {
        if (entry.thread) entry.thread->join();
    }
}

void DcmAssociationThreadList::stopAll(std::chrono::milliseconds grace) {
    const Clock::time_point deadline = Clock::now() + grace;
    // Only the accept thread adds and removes entries, so the threads stay
    // while it waits for them here.
    for (platform::Thread* thread : threads()) thread->waitFor(remainingMs(deadline));
    // Cut after the grace so threads still blocked in reads or writes fail, and only then joined.
    cutAll();
    for (platform::Thread* thread : threads()) thread->join();
    std::lock_guard lock(mutex_);
    // Duplicates are closed only after every thread has been joined.
    for (Entry& entry : entries_) closeSocket(entry);
    entries_.clear();
}

std::size_t DcmAssociationThreadList::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t DcmAssociationThreadList::countAdmitted() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.admitted; }));
}

DcmAssociationThreadList::Entry* DcmAssociationThreadList::find(int assocId) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [assocId](const Entry& e) { return e.assocId == assocId; });
    return it == entries_.end() ? nullptr : &*it;
}

void DcmAssociationThreadList::cut(Entry& entry) {
    // The thread's own descriptor stays valid; it sees end of stream or an
    // error on its next (or current) read or write and ends.
    if (entry.socket >= 0) platform::socketShutdown(entry.socket);
}

void DcmAssociationThreadList::closeSocket(Entry& entry) {
    if (entry.socket < 0) return;
    platform::socketClose(entry.socket);
    entry.socket = -1;
}

std::vector<platform::Thread*> DcmAssociationThreadList::threads() {
    std::lock_guard lock(mutex_);
    std::vector<platform::Thread*> result;
    for (Entry& entry : entries_) {
        if (entry.thread) result.push_back(entry.thread.get());
    }
    return result;
}
