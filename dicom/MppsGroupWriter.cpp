#include "dicom/MppsGroupWriter.h"

#include <algorithm>
#include <exception>
#include <utility>

struct MppsGroupWriter::Request {
    explicit Request(const Work& w) : work(w) {}
    const Work& work;
    OFCondition result = EC_Normal;
    std::exception_ptr exception;
    bool done = false;
};

MppsGroupWriter::MppsGroupWriter(std::unique_ptr<Database::wlDatasource> datasource)
    : datasource_(std::move(datasource)) {}

MppsGroupWriter::~MppsGroupWriter() {
    (void)datasource_->close();
}

OFCondition MppsGroupWriter::run(const Work& work) {
    Request request(work);
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    queued_.notify_all();
    groupEnded_.wait(lock, [&] { return request.done || !writing_; });
    if (!request.done) {
        // No group is being written: this thread leads the next one, its own
        // request first, then the oldest that wait.
        writing_ = true;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
        std::vector<Request*> group;
        group.reserve(maxGroupSize);
        group.push_back(&request);
        takeQueued(group);
        lock.unlock();
        writeGroup(group);
        lock.lock();
        for (Request* member : group) member->done = true;
        writing_ = false;
        // Wakes the owners of the group and whoever leads the next one.
        groupEnded_.notify_all();
    }
    lock.unlock();
    if (request.exception) std::rethrow_exception(request.exception);
    return request.result;
}

void MppsGroupWriter::takeQueued(std::vector<Request*>& group) {
    while (group.size() < maxGroupSize && !queue_.empty()) {
        group.push_back(queue_.front());
        queue_.pop_front();
    }
}

void MppsGroupWriter::waitUntilQueued(std::size_t count) {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [&] { return queue_.size() >= count; });
}

void MppsGroupWriter::writeGroup(std::vector<Request*>& group) {
    Database::wlDatasource& connection = *datasource_;
    try {
        // Follows a worklist.db replaced since the last group; opens a closed
        // connection.
        OFCondition outcome = connection.open(false);
        if (outcome.good()) {
            outcome = connection.runTransaction([&] {
                for (std::size_t next = 0;; ++next) {
                    if (next == group.size()) {
                        // Requests that came while the group was written join
                        // it before the commit: the modalities whose
                        // responses the last group sent are back by now.
                        const std::lock_guard lock(mutex_);
                        takeQueued(group);
                        if (next == group.size()) break;
                    }
                    Request* member = group[next];
                    try {
                        member->result = connection.runTransaction([&] { return member->work(connection); });
                    } catch (...) {
                        member->exception = std::current_exception();
                    }
                }
                return OFCondition(EC_Normal);
            });
        }
        if (outcome.bad()) {
            // The group did not commit: every request that had succeeded so
            // far fails with it. The connection may hold a lock or a state
            // nobody knows; the next group starts on a fresh one.
            for (Request* member : group) {
                if (member->result.good()) member->result = outcome;
            }
            (void)connection.close();
        }
    } catch (...) {
        // Only an allocation failure gets here (open, begin, commit); the
        // requests fail with it.
        for (Request* member : group) {
            if (!member->exception) member->exception = std::current_exception();
        }
        (void)connection.close();
    }
}
