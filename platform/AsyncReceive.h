#pragma once

#include "platform/Socket.h"

#include <cstddef>
#include <cstdint>

// Receives that complete later, on the thread that started them, as Windows
// runs the completion routine of an overlapped receive during an alertable
// wait of its thread.
//
// A thread starts receives with startReceive; they stay pending on that
// thread until its next waitAlertable finds their socket readable, receives
// once and calls the completion there. One thread can so serve many
// connections and its thread message queue together (the queue's wake
// descriptor is the wait's descriptor), with all completions running one
// after another on that thread.
//
// Every function works on the calling thread's own pending receives: start,
// wait and cancel from the same thread. Pending receives are forgotten, their
// completions not run, when the thread ends.
namespace platform {

// The record of one pending receive. The starter owns it and keeps it, and
// the buffer, alive until the completion has run or the receive was cancelled.
struct Overlapped {
    void* context = nullptr;  // free for the starter, e.g. its connection record
    void* owner = nullptr;    // free for the starter, e.g. the object serving the connection
};

// Runs on the starting thread inside waitAlertable. error is 0 on success,
// with bytes the count received (0: the peer closed the connection), else an
// errno value (a socket closed under the receive gives wsa::NotSocket) with
// bytes 0. The completion may start the next receive on the same record.
using ReceiveCompletion = void (*)(int error, std::size_t bytes, Overlapped* overlapped);

// Starts one receive of at most size bytes into buffer (from: the sender's
// address for datagram sockets, else null). It is always pending when this
// returns true; false with the last error set (EINVAL) for a null buffer,
// record or completion, size 0 or an invalid socket.
bool startReceive(Socket socket, void* buffer, std::size_t size, sockaddr_storage* from, Overlapped* overlapped,
                  ReceiveCompletion completion);

// Forgets the calling thread's pending receives on the socket without running
// their completions: call it before freeing a record that has one pending.
void cancelReceives(Socket socket);

// The number of the calling thread's pending receives.
std::size_t pendingReceives();

enum class AlertableResult {
    Completions,  // at least one completion ran (the descriptor may be readable as well)
    Signalled,    // wakeDescriptor is readable
    TimedOut,
    Failed,       // poll failed; last error set
};

// Waits at most timeoutMs (Infinite: no limit) until wakeDescriptor (-1:
// none) is readable or a pending receive of this thread can complete, and
// runs every completion that is ready.
AlertableResult waitAlertable(int wakeDescriptor, std::uint32_t timeoutMs);

}  // namespace platform
