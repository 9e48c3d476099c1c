#pragma once

#include "platform/Thread.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>

// The association threads of one association server, newest first, so that
// the server can enforce its limits of simultaneous associations (in all and
// per calling AE title).
//
// Only the server's accept thread uses the list: it has no lock. The threads
// never touch it; the list learns that a thread has ended by asking the thread.
class DcmAssociationThreadList {
public:
    DcmAssociationThreadList() = default;
    // Waits for every thread still in the list (see joinAll).
    ~DcmAssociationThreadList();
    DcmAssociationThreadList(const DcmAssociationThreadList&) = delete;
    DcmAssociationThreadList& operator=(const DcmAssociationThreadList&) = delete;

    // Takes over a started thread and the calling AE title of its association
    // (at most 255 bytes are kept; null counts as empty) and puts it at the
    // head.
    void add(std::unique_ptr<platform::Thread> thread, const char* callingAETitle);

    // Joins and removes the entries whose thread has ended; running ones stay.
    void removeFinished();

    // Waits for every thread in the list to end, then empties the list. The
    // threads must be on their way out (their server is stopping).
    void joinAll();

    // The number of entries, ended threads not yet removed included.
    std::size_t count() const { return entries_.size(); }

    // The number of entries whose calling AE title equals callingAETitle byte
    // for byte (case-sensitive); null counts as empty.
    std::size_t countForAETitle(const char* callingAETitle) const;

private:
    struct Entry {
        std::unique_ptr<platform::Thread> thread;
        std::string callingAETitle;
    };

    std::list<Entry> entries_;
};
