#pragma once

#include "database/wlDatasource.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Database {

// A few open connections kept for clients that only read, such as the
// C-FIND requests: a request that finds a connection left open by an earlier
// one skips the opening, the reading of the schema, and finds the pages that
// request read still in the connection's cache. The database itself tells a
// kept connection when another connection has written, so every query sees
// the file as it is.
//
// lease hands out a data source of its own for the client, which holds one
// connection until it is destroyed; no other lease uses that connection
// meanwhile. Opening a lease read-only opens the kept connection (again, when
// its file was replaced); closing it ends nothing but the client's use, and a
// connection without an open statement holds no lock, so writers are never
// kept out by it. When the lease ends, its connection is kept for the next
// lease, unless:
// - anything on it failed (the connection is then closed, never handed out
//   again);
// - it was opened read-write, or a transaction is still open on it;
// - capacity connections are kept already, or the lease was for another
//   database file than the one leases now ask for.
//
// Threads: lease, closeIdle and idleCount may be called from any thread; a
// lease is used by one thread at a time, as any data source. A lease may
// outlive its pool; its connection is then closed when it ends.
class ReadConnectionPool {
public:
    // make: a new, closed data source for a client name; null when none can
    // be made. capacity: how many idle connections are kept at most.
    ReadConnectionPool(std::function<std::unique_ptr<wlDatasource>(const std::string&)> make, std::size_t capacity);
    // Closes the idle connections.
    ~ReadConnectionPool();
    ReadConnectionPool(const ReadConnectionPool&) = delete;
    ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

    // A closed data source for clientName on a kept connection to the file
    // named location, or on a new one from make; its log lines start with
    // "<clientName>: ". Idle connections to another file are closed. Null
    // when make gives none.
    std::unique_ptr<wlDatasource> lease(const std::string& clientName, const std::string& location);

    // Closes the idle connections, as at the server's stop; the leases still
    // out keep theirs until they end.
    void closeIdle();

    // How many connections are kept idle.
    std::size_t idleCount() const;

private:
    struct Shared;
    class Lease;
    std::function<std::unique_ptr<wlDatasource>(const std::string&)> make_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace Database
