#pragma once

#include "platform/Thread.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The connections of one association server, from their acceptance to their
// end, each with the thread that serves it (none when the server serves on
// its accept thread), newest first.
//
// The list does three things:
// - it admits associations against the server's limits of simultaneous
//   associations, in all and per calling AE title (admit): only admitted
//   associations count, so connections that are still sending their request
//   take no place of a modality's;
// - it can cut connections short whatever their peers do (cut, cutDue,
//   cutAll): each entry holds a second descriptor of its socket, and a
//   shutdown on it wakes a thread blocked in DCMTK's reads or writes, which
//   then fail at once. The second descriptor also means the descriptor
//   number never names another socket while the list may still use it;
// - it joins the threads that have ended (removeFinished, stopAll).
//
// Threads. The server's accept thread adds, removes and joins entries; the
// association threads use admit, release and cutAfter for their own entry;
// cutAll may come from any thread. One mutex guards the entries' state; no
// call blocks while holding it.
class DcmAssociationThreadList {
public:
    using Clock = std::chrono::steady_clock;

    // What admit found, and whether it admitted.
    struct Admission {
        enum class Verdict { Admitted, TooManyAssociations, TooManyForTitle };
        Verdict verdict;
        std::size_t open;          // admitted associations but the one asking
        std::size_t openForTitle;  // of these, those with the same calling AE title
    };

    DcmAssociationThreadList() = default;
    // Cuts every connection still open and joins every thread.
    ~DcmAssociationThreadList();
    DcmAssociationThreadList(const DcmAssociationThreadList&) = delete;
    DcmAssociationThreadList& operator=(const DcmAssociationThreadList&) = delete;

    // Registers an accepted connection under its association id. The list
    // keeps a duplicate of socket (close-on-exec) until release; the caller
    // keeps socket itself. False (nothing registered) when no duplicate can
    // be made. Accept thread.
    bool add(int assocId, int socket);

    // Hands the entry the thread that serves it (started after add, so that
    // the thread finds its entry). Accept thread.
    void attach(int assocId, std::unique_ptr<platform::Thread> thread);

    // Admits the association when fewer than maxAssociations others are
    // admitted and fewer than maxPerTitle of them have the same calling AE
    // title (byte for byte; at most 255 bytes are kept, null counts as
    // empty). Both maxima are compared as unsigned numbers. An admitted entry
    // counts until release. Association thread.
    Admission admit(int assocId, const char* callingAETitle, int maxAssociations, int maxPerTitle);

    // The association is over: it no longer counts, and its duplicate
    // descriptor is closed (the connection ends once DCMTK has closed its
    // own). Idempotent. Association thread, after the association is dropped.
    void release(int assocId);

    // Cuts the connection once timeout has passed, unless it is released
    // before (see cutDue). For an abort whose peer may never close.
    void cutAfter(int assocId, std::chrono::milliseconds timeout);

    // Cuts the connections whose time set by cutAfter has come. Accept
    // thread, on every pass.
    void cutDue(Clock::time_point now);

    // Cuts every connection not yet released. Any thread.
    void cutAll();

    // Joins and removes the entries whose thread has ended (without a
    // thread: whose connection is released). Accept thread.
    void removeFinished();

    // Waits up to grace for every thread to end, then cuts what is still
    // open, joins every thread and empties the list. The threads must be on
    // their way out (their server is stopping). Accept thread.
    void stopAll(std::chrono::milliseconds grace);

    // The number of entries: admitted, still being received, or ended and not
    // yet removed.
    std::size_t size() const;

    // The number of admitted associations.
    std::size_t countAdmitted() const;

private:
    struct Entry {
        int assocId = 0;
        int socket = -1;  // the duplicate; -1 once released
        std::unique_ptr<platform::Thread> thread;
        bool admitted = false;
        std::string callingAETitle;
        bool cutScheduled = false;
        Clock::time_point cutAt;
    };

    Entry* find(int assocId);
    static void cut(Entry& entry);
    static void closeSocket(Entry& entry);
    std::vector<platform::Thread*> threads();

    mutable std::mutex mutex_;  // guards entries_ and every entry's state
    std::list<Entry> entries_;
};
