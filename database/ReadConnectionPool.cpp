/*
 * Lends connections made by make to clients and keeps idle ones for reuse. lease takes an idle
 * connection from Shared, or makes a new one, and wraps it in a Lease. The Lease forwards every
 * call and records whether anything failed or wrote. When the Lease is destroyed, it either gives
 * the connection back to Shared or closes it. The pool and every Lease hold Shared through a
 * shared_ptr, so a Lease still reaches the mutex and the idle list after the pool is gone.
 * Connections are closed only after the lock is released.
 */
#include "database/ReadConnectionPool.h"

#include "stdext/Condition.h"

#include <mutex>
#include <utility>
#include <vector>

namespace Database {

// The state that the pool and its leases share under mutex: the idle connections and the file that
// leases now ask for.
struct ReadConnectionPool::Shared {
    struct Idle {
        std::unique_ptr<wlDatasource> connection;
        std::string location;
    };

    explicit Shared(std::size_t capacity) : capacity(capacity) {}

    // Keeps the connection when there is room and it is for the file leases
    // ask for now; else closes it.
    void giveBack(std::unique_ptr<wlDatasource> connection, const std::string& location) {
        {
            const std::lock_guard lock(mutex);
            // A connection for a location other than currentLocation is closed rather than kept,
            // e.g. one leased for a.db and returned after a lease for b.db switched the current
            // file.
            if (idle.size() < capacity && location == currentLocation) {
                idle.push_back({std::move(connection), location});
                return;
            }
        }
        (void)connection->close();
    }

    // An idle connection to location, or null; the idle connections to
    // another file are closed.
    std::unique_ptr<wlDatasource> take(const std::string& location) {
        // Collects the idle connections to the former file, so they are closed after the lock is
        // released.
        std::vector<Idle> stale;
        std::unique_ptr<wlDatasource> found;
        {
            const std::lock_guard lock(mutex);
            // A request for another file makes that file current: every idle connection to the old
            // one is dropped, and giveBack closes those still out when they return.
            if (location != currentLocation) {
                stale.swap(idle);
                currentLocation = location;
            }
            if (!idle.empty()) {
                // The last one is taken, so the most recently returned connection goes out first.
                found = std::move(idle.back().connection);
                idle.pop_back();
            }
        }
        for (Idle& old : stale) (void)old.connection->close();
        return found;
    }

    // Empties the idle list under the lock; the caller closes the connections outside it.
    std::vector<Idle> takeAll() {
        std::vector<Idle> all;
        const std::lock_guard lock(mutex);
        all.swap(idle);
        return all;
    }

    // The most idle connections kept; with 0, every returned connection is closed.
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::vector<Idle> idle;
    // Starts empty, so the first take for a non-empty location switches to it with nothing to
    // drop.
    std::string currentLocation;
};

// One client's use of a kept connection: every operation goes to the
// connection, and whether the connection may be kept afterwards is noted on
// the way.
class ReadConnectionPool::Lease final : public wlDatasource {
public:
    Lease(const std::string& clientName, std::unique_ptr<wlDatasource> connection, std::string location,
          std::shared_ptr<Shared> shared)
        : wlDatasource(clientName),
          connection_(std::move(connection)),
          location_(std::move(location)),
          shared_(std::move(shared)) {
        // A reused connection still carries the name of its previous lease, so it is renamed for
        // this client.
        connection_->setClientName(clientName);
    }

    ~Lease() override {
        // Judged on the final state: an open, read-only connection without error goes back; any
        // failure, write or open transaction closes it.
        if (keepable()) {
            shared_->giveBack(std::move(connection_), location_);
        } else {
            (void)connection_->close();
        }
    }

    OFCondition open(bool readOnly) override {
        if (!readOnly) {
            // Never kept: the next lease must find a read-only connection.
            writer_ = true;
            // A connection kept open read-only is closed, so the open below reopens it read-write;
            // one inside a transaction is left as it is.
            if (connection_->isOpen() && !connection_->inTransaction()) (void)connection_->close();
        }
        const OFCondition opened = note(connection_->open(readOnly));
        // open_ tracks only this client's use, while the connection itself may stay open for the
        // next lease.
        open_ = opened.good();
        return opened;
    }

    bool isOpen() const override { return open_ && connection_->isOpen(); }
    bool inTransaction() const override { return connection_->inTransaction(); }

    // Ends the client's use; the connection stays open for the next lease
    // unless it cannot be kept.
    OFCondition close() override {
        open_ = false;
        // Nothing is closed here; the destructor decides whether the still-open connection goes
        // back to the pool.
        if (keepable()) return EC_Normal;
        return note(connection_->close());
    }

    OFCondition query(const std::string& sql, std::vector<ResultRow>& rows) override {
        // Refused after the client's close, even though the connection may still be open.
        if (!open_) {
            rows.clear();
            return closedFailure();
        }
        return note(connection_->query(sql, rows));
    }

    OFCondition queryEach(const std::string& sql, const std::function<bool(const ResultRow&)>& visit) override {
        if (!open_) return closedFailure();
        try {
            return note(connection_->queryEach(sql, visit));
        } catch (...) {
            // The statement ended on the way out; what state the reader left
            // is unknown.
            failed_ = true;
            throw;
        }
    }

    OFCondition beginTransaction() override { return note(connection_->beginTransaction()); }
    OFCondition commitTransaction() override { return note(connection_->commitTransaction()); }
    OFCondition rollbackTransaction() override { return note(connection_->rollbackTransaction()); }

    OFCondition updateDatabaseSchema() override {
        writer_ = true;
        return note(connection_->updateDatabaseSchema());
    }

    // Only composes text, so nothing here bears on whether the connection is kept.
    std::string produceInsertStatement(const Relation& record, const std::string& where) override {
        return connection_->produceInsertStatement(record, where);
    }
    std::string produceUpdateStatement(const Relation& record, const std::string& where) override {
        return connection_->produceUpdateStatement(record, where);
    }
    std::string produceDeleteStatement(const std::string& table, const std::string& where) override {
        return connection_->produceDeleteStatement(table, where);
    }
    std::string produceSelectStatement(const Relation& record, const std::string& where) override {
        return connection_->produceSelectStatement(record, where);
    }

    // The look-ups open the connection themselves, read-write for some:
    // a connection that served one is not kept.
    std::string getProtocolCodeId(const Relation& code) override {
        writer_ = true;
        std::string id = connection_->getProtocolCodeId(code);
        mirrorFailure();
        return id;
    }
    std::list<std::string> getScheduledProcedureStepIds(const std::string& procedureStepId,
                                                        const std::string& requestedProcedureId) override {
        writer_ = true;
        std::list<std::string> ids = connection_->getScheduledProcedureStepIds(procedureStepId, requestedProcedureId);
        mirrorFailure();
        return ids;
    }
    bool performedProcedureStepExists(const std::string& sopInstanceUid) override {
        writer_ = true;
        const bool exists = connection_->performedProcedureStepExists(sopInstanceUid);
        mirrorFailure();
        return exists;
    }

private:
    // Every condition must hold: e.g. an open connection after a successful read-only query is
    // kept, but one with an error text or an open transaction is closed.
    bool keepable() const {
        return !failed_ && !writer_ && connection_->lastErrorText().empty() && !connection_->storageFailure() &&
               connection_->isOpen() && !connection_->inTransaction();
    }

    // Takes over the connection's failure, if it had one, and returns result.
    OFCondition note(OFCondition result) {
        // A bad result counts as a failure even when the connection left no error text.
        if (result.bad()) failed_ = true;
        mirrorFailure();
        return result;
    }

    // Copies the connection's error onto the lease, so the client reads it there; a storage
    // failure already noted on the lease is not overwritten.
    void mirrorFailure() {
        if (connection_->lastErrorText().empty()) return;
        failed_ = true;
        noteFailure(connection_->lastErrorText());
        const auto& storage = connection_->storageFailure();
        if (storage && !storageFailure()) noteStorageFailure(storage->code, storage->text);
    }

    OFCondition closedFailure() {
        // Noted on the lease only; failed_ stays unset, as the connection itself did nothing
        // wrong.
        noteFailure(DatasourceError::NotOpen);
        return stdext::makeCondition(DatasourceError::NotOpen);
    }

    std::unique_ptr<wlDatasource> connection_;
    const std::string location_;
    const std::shared_ptr<Shared> shared_;
    bool open_ = false;
    bool failed_ = false;
    // Set by a read-write open, a schema update or a look-up; such a connection is never kept.
    bool writer_ = false;
};

ReadConnectionPool::ReadConnectionPool(std::function<std::unique_ptr<wlDatasource>(const std::string&)> make,
                                       std::size_t capacity)
    : make_(std::move(make)), shared_(std::make_shared<Shared>(capacity)) {}

ReadConnectionPool::~ReadConnectionPool() {
    closeIdle();
}

// take runs before make, so a request for a new file drops the old idle connections even when a
// new connection is then made.
std::unique_ptr<wlDatasource> ReadConnectionPool::lease(const std::string& clientName, const std::string& location) {
    std::unique_ptr<wlDatasource> connection = shared_->take(location);
    // The new connection comes closed; the client's open opens it.
    if (!connection) connection = make_(clientName);
    if (!connection) return nullptr;
    return std::make_unique<Lease>(clientName, std::move(connection), location, shared_);
}

void ReadConnectionPool::closeIdle() {
    for (Shared::Idle& idle : shared_->takeAll()) (void)idle.connection->close();
}

std::size_t ReadConnectionPool::idleCount() const {
    // The same mutex as take and giveBack, so the count is a consistent snapshot.
    const std::lock_guard lock(shared_->mutex);
    return shared_->idle.size();
}

}  // namespace Database
