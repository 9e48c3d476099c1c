#pragma once

#include "database/wlDatasource.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The one writer of the MPPS N-CREATE and N-SET requests of the process, on
// one read-write connection, with group commit.
//
// A commit costs several disk flushes, far more than a request's own
// statements; SQLite lets one connection write at a time anyway. So the
// requests that arrive while a group is being written queue up, and the next
// group takes them together: one write transaction, each request's work in a
// savepoint of it (wlDatasource::runTransaction inside another), one commit.
// Requests that arrive while the group's work runs join it before the commit
// (a modality answered by the last group sends its next request meanwhile).
// A request whose work fails undoes only its own statements; the others of
// its group are committed. A begin or commit that fails (the file locked past
// the busy time-out, a disk error) fails every request of the group, and the
// connection is closed and opened again for the next group.
//
// Leader and followers: there is no thread of its own. A request whose
// thread finds no group being written leads the next one: it takes its own
// request and the oldest queued ones (at most maxGroupSize in all), writes
// them (with those that join) and wakes their owners. Leadership then passes
// to a thread whose request is still queued, so a thread leads at most one
// group per request and writes at most maxGroupSize requests in it.
// The work of a request thus runs on whichever thread leads its group while
// its own thread waits; everything the work writes is handed back under the
// writer's mutex, so the owner sees it when run returns. The wait has no time
// limit of its own: a group lasts as long as its transaction, which SQLite's
// busy time-out bounds.
//
// Ownership: shared by the MPPS providers (the provider factory keeps the one
// of the process while any provider holds it). The destructor closes the
// connection; no request may be running then.
class MppsGroupWriter {
public:
    // The work of one request: its look-ups and statements on connection
    // (open, inside the group's transaction; the work's own runTransaction
    // calls become savepoints). Its result decides whether its statements
    // stay. It may throw; the exception reaches the request's own thread.
    using Work = std::function<OFCondition(Database::wlDatasource& connection)>;

    // The most requests one transaction holds.
    static constexpr std::size_t maxGroupSize = 16;

    // datasource: owned, not null, unopened; opened read-write at the first
    // group.
    explicit MppsGroupWriter(std::unique_ptr<Database::wlDatasource> datasource);
    ~MppsGroupWriter();
    MppsGroupWriter(const MppsGroupWriter&) = delete;
    MppsGroupWriter& operator=(const MppsGroupWriter&) = delete;

    // Runs work in the next group and returns once the transaction that held
    // it has ended: Normal when work succeeded and its group committed; work's
    // own condition when it failed (its statements undone); the condition of
    // the open, begin or commit when the group failed (work's statements
    // undone with the whole group; work did not run when the open or begin
    // failed). Any thread; the data source logs its failures.
    OFCondition run(const Work& work);

    // Waits until at least count requests are queued, not yet taken into a
    // group. For tests that build a group.
    void waitUntilQueued(std::size_t count);

private:
    struct Request;

    // Writes the group on the connection and leaves each request's outcome
    // in it; the requests queued by the time the last one's work is done join
    // the group (up to maxGroupSize) before the commit. Runs on the leader's
    // thread, outside the mutex; throws nothing.
    void writeGroup(std::vector<Request*>& group);
    // Moves the oldest queued requests into group, up to maxGroupSize.
    // Under the mutex.
    void takeQueued(std::vector<Request*>& group);

    // Guards queue_ and writing_, and the outcome of every queued request
    // until it is marked done.
    std::mutex mutex_;
    // Signalled when a group ends (its requests done, the writer free).
    std::condition_variable groupEnded_;
    // Signalled when a request is queued.
    std::condition_variable queued_;
    // The requests waiting for a group, oldest first; each lives on its
    // owner's stack until done.
    std::deque<Request*> queue_;
    // A group is being written.
    bool writing_ = false;
    // Used only by the thread that leads the current group (and by the
    // destructor).
    const std::unique_ptr<Database::wlDatasource> datasource_;
};
