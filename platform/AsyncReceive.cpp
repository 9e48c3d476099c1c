/*
 * Emulates completion-routine receives with poll. startReceive only records a receive in the
 * thread-local pending list. waitAlertable polls the wake descriptor together with every pending
 * socket, moves the ready entries into a local batch, receives once for each without blocking and
 * runs its completion. While the batch runs, running points at it, so cancelReceives can disarm
 * entries already taken out of pending as well as those still in it.
 */
#include "platform/AsyncReceive.h"

#include "platform/LastError.h"
#include "platform/PollDeadline.h"

#include <poll.h>

#include <vector>

namespace platform {
namespace {

struct PendingReceive {
    Socket socket;
    void* buffer;
    std::size_t size;
    sockaddr_storage* from;
    Overlapped* overlapped;
    ReceiveCompletion completion;
};

// Owned by its thread alone, so neither needs a lock.
thread_local std::vector<PendingReceive> pending;
// The receives whose completions waitAlertable is running, so that a
// completion that cancels another connection's receive keeps it from running.
thread_local std::vector<PendingReceive>* running = nullptr;

}  // namespace

bool startReceive(Socket socket, void* buffer, std::size_t size, sockaddr_storage* from, Overlapped* overlapped,
                  ReceiveCompletion completion) {
    if (socket == InvalidSocket || buffer == nullptr || size == 0 || overlapped == nullptr || completion == nullptr) {
        setLastErrno(EINVAL);
        return false;
    }
    pending.push_back(PendingReceive{socket, buffer, size, from, overlapped, completion});
    return true;
}

void cancelReceives(Socket socket) {
    std::erase_if(pending, [socket](const PendingReceive& entry) { return entry.socket == socket; });
    if (running == nullptr) return;
    for (auto& entry : *running) {
        if (entry.socket == socket) entry.completion = nullptr;
    }
}

std::size_t pendingReceives() { return pending.size(); }

AlertableResult waitAlertable(int wakeDescriptor, std::uint32_t timeoutMs) {
    const PollDeadline deadline(timeoutMs);
    for (;;) {
        // Slot 0 is the wake descriptor (poll skips a negative one).
        std::vector<pollfd> fds;
        fds.reserve(pending.size() + 1);
        fds.push_back(pollfd{wakeDescriptor, POLLIN, 0});
        for (const auto& entry : pending) fds.push_back(pollfd{entry.socket, POLLIN, 0});

        // The deadline is fixed once before the loop, so a retry after EINTR or after an empty
        // round polls with the time that remainingMs reports then.
        int ready = ::poll(fds.data(), fds.size(), deadline.remainingMs());
        if (ready < 0) {
            if (errno == EINTR) continue;
            setLastErrno(errno);
            return AlertableResult::Failed;
        }
        if (ready == 0) return AlertableResult::TimedOut;

        // Take the ready receives out first: a completion may start new ones.
        std::vector<PendingReceive> due;
        std::vector<PendingReceive> still;
        // fds[i + 1] belongs to pending[i], because pending is not touched between building fds
        // and this split.
        for (std::size_t i = 0; i < pending.size(); ++i) {
            (fds[i + 1].revents != 0 ? due : still).push_back(pending[i]);
        }
        pending.swap(still);

        bool ran = false;
        // The destructor clears running even when a completion throws, so no later cancelReceives
        // writes into the finished batch.
        struct RunningBatch {
            explicit RunningBatch(std::vector<PendingReceive>& batch) { running = &batch; }
            ~RunningBatch() { running = nullptr; }
        } batch(due);
        for (std::size_t i = 0; i < due.size(); ++i) {
            const PendingReceive entry = due[i];
            if (entry.completion == nullptr) continue;  // cancelled by an earlier completion
            // MSG_DONTWAIT keeps a readiness that has gone away, or a wake without data, from
            // blocking the whole thread.
            long n = socketReceive(entry.socket, entry.buffer, entry.size, MSG_DONTWAIT, entry.from);
            int error = 0;
            if (n < 0) {
                error = getLastError().code;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    pending.push_back(entry);  // woken without data: still pending
                    continue;
                }
                if (error == EBADF) error = wsa::NotSocket;
                n = 0;
            }
            ran = true;
            entry.completion(error, static_cast<std::size_t>(n), entry.overlapped);
        }
        // ran stays false when every ready receive was cancelled or found no data. The wait then
        // reports the wake descriptor if it is readable, or else polls again.
        if (ran) return AlertableResult::Completions;
        if (fds[0].revents != 0) return AlertableResult::Signalled;
    }
}

}  // namespace platform
