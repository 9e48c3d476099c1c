#pragma once

#include "hl7tk/hl7net/HL7SocketHandle.h"
#include "platform/AsyncReceive.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class HL7Message;
class HL7SocketBlock;

// The callbacks of an HL7 socket server. In every call handle is the server's
// listening socket and socket is the connection's descriptor, which stays the
// server's: a callback never closes it.
class IHL7AsyncSocketServerHandler {
public:
    virtual ~IHL7AsyncSocketServerHandler() = default;

    // Listener thread: it begins, before the worker starts; it ends, after
    // the worker has ended and every connection is closed.
    virtual void OnThreadBegin(HL7SocketHandle& handle) = 0;
    virtual void OnThreadExit(HL7SocketHandle& handle) = 0;
    // Worker thread: it begins; it ends, after closing every connection.
    virtual void OnWorkerThreadBegin(HL7SocketHandle& handle) = 0;
    virtual void OnWorkerThreadExit(HL7SocketHandle& handle) = 0;
    // Worker thread: a connection is being served (its first receive is
    // pending); a connection is ending (still open and listed until the call
    // returns, then closed).
    virtual void OnAddConnection(HL7SocketHandle& handle, platform::Socket socket) = 0;
    virtual void OnRemoveConnection(HL7SocketHandle& handle, platform::Socket socket) = 0;
    // Worker thread: count bytes (1 to 8192, valid for the call) arrived on
    // socket from peer.
    virtual void OnDataReceived(HL7SocketHandle& handle, const unsigned char* bytes, unsigned long count,
                                const SockAddrIn& peer, platform::Socket socket) = 0;
    // Listener thread: an accepted connection could not be handed to the
    // worker; the callback closes a valid socket (platform::InvalidSocket:
    // nothing to close).
    virtual void OnConnectionFailure(HL7SocketHandle& handle, platform::Socket socket) = 0;
    // Worker thread: the partner closed the connection or it was lost.
    virtual void OnConnectionDropped(HL7SocketHandle& handle) = 0;
    // Worker thread: receiving failed with error (an errno value); listener
    // thread: the worker thread could not start (error as for the last error).
    virtual void OnConnectionError(HL7SocketHandle& handle, unsigned long error) = 0;
};

// Receives HL7 messages from partners over TCP: accepts connections on one
// port, reassembles the lower-layer blocks (simple or normal form, see
// HL7SocketBlock) arriving on each, parses each block's message and hands it
// to OnMessageReceived, and sends the response back on the same connection in
// the form of the request. A block that does not decode, whose data is no HL7
// message (no MSH header that can be read, or a header alone), or that grows
// beyond MaxBlockSize is answered with a NAK block. A block that holds a
// message the parser refuses (a NUL byte, a second MSH segment, a line that is
// no segment, as a raw line feed inside a field makes: hl7IsRefusal) is not
// handed on: OnMessageRefused answers it, by default with an error
// acknowledgement (MSA-1 "AE"), which an MLLP sender takes as the answer to
// that message, where after a NAK it would send the message again and again.
// Bytes outside a block are dropped, and each run of them is named by one
// ERROR "missing <SB> delimiter in received data  - ignore data (N bytes from
// A:P)" when it ends (at the next SB or the connection's end), whichever
// pieces it came in; line ends and blanks between blocks stay silent (see
// HL7BlockAssembler). Everything is logged through "hl7tk.hl7net".
//
// Threads and ownership:
//   - the owner's thread calls Start, Stop, IsRunning and GetPort;
//   - the listener thread accepts connections and hands each to the worker;
//   - the one worker thread owns every connection: it receives on all of
//     them, reassembles (one buffer per connection), calls OnMessageReceived,
//     sends the replies, and closes each connection exactly once when it ends
//     (the partner closed it, an error, a reply that could not be sent, an
//     oversized block, or Stop). One connection's work never overlaps
//     another's: a slow handler delays every partner.
// Connections stay open as long as the partner keeps them; there is no idle
// time-out. At most maxConnections are served at once: one accepted beyond
// that is closed at once, unread, with a warning naming its address; the
// connections already served are untouched. A reply send is bounded by the send time-out: a partner that does
// not read its replies loses its connection, the others are served on.
//
// Deriving: override OnMessageReceived, and call Stop(platform::Infinite) in
// the derived destructor. The threads call the derived class's functions, so
// it must not be destroyed while they run; destroying a server whose threads
// still run is a programming error, and the base destructor aborts on it.
class HL7SocketServer : public IHL7AsyncSocketServerHandler {
public:
    // The largest block accepted (from its SB on): far above any real order.
    static constexpr std::size_t MaxBlockSize = 4 << 20;
    static constexpr std::size_t ReceiveBufferSize = 8192;
    // After a block of this size or more the worker gives the heap's free
    // memory back to the system.
    static constexpr std::size_t LargeBlockSize = 1 << 20;
    static constexpr std::uint32_t DefaultSendTimeoutMs = 3000;
    static constexpr std::size_t DefaultMaxConnections = 256;

    // Nothing is opened. port: the TCP port (0: one the system chooses, see
    // GetPort). sendTimeoutMs bounds each reply's send (platform::Infinite:
    // no limit). localAddress: the address to listen on, "" for every IPv4
    // address of this computer. tolerantDecoding: received blocks are
    // decoded tolerantly (see HL7SocketBlock::decode), or strictly.
    // maxConnections: how many connections are served at once (0: no limit).
    explicit HL7SocketServer(int port, std::uint32_t sendTimeoutMs = DefaultSendTimeoutMs,
                             std::string localAddress = {}, bool tolerantDecoding = true,
                             std::size_t maxConnections = DefaultMaxConnections);
    // Aborts when the threads still run (see Deriving); closes what is left.
    ~HL7SocketServer() override;
    HL7SocketServer(const HL7SocketServer&) = delete;
    HL7SocketServer& operator=(const HL7SocketServer&) = delete;

    // Opens the listening socket (IPv4, the system's largest backlog) and
    // starts the listener thread, which starts the worker. EC_Normal, or
    // HL7EC_SocketError with the ERROR "failed to start server on port P
    // (reason)" when the port cannot be bound, the thread cannot start, or
    // the server runs already (also after a Stop that timed out); the last
    // error then says why.
    virtual OFCondition Start();

    // Wakes the listener and the worker, waits at most timeoutMs for them to
    // end (the worker closes every connection, without OnRemoveConnection),
    // then closes the listening socket. A handler being called is waited
    // for; a reply that does not fit into the socket at once is given up, and
    // blocks received but not yet handled are left unanswered (their
    // partners send them again). When the time-out passes first the server
    // keeps running (IsRunning stays true) and a later Stop waits again:
    // threads are never ended forcibly. Idempotent; nothing when not started.
    virtual void Stop(std::uint32_t timeoutMs);

    // True while the listener thread runs: from a successful Start until a
    // Stop has seen it end.
    virtual bool IsRunning() const;

    // The port listened on: the bound port while the listening socket is
    // open (the system's choice for port 0), else the port given.
    int GetPort() const;

    // Called on the worker thread for every block whose data parsed as an
    // HL7 message. response is a new, empty message (version code 2.3.1);
    // whatever it holds when the call returns is sent, an empty response as
    // a block with empty data. peer is the partner's address. An exception
    // ends that connection without a reply (logged).
    virtual void OnMessageReceived(const HL7Message& request, HL7Message& response, const SockAddrIn& peer) = 0;

    // Called on the worker thread, instead of OnMessageReceived, for a block
    // whose data the parser refused (hl7IsRefusal(reason)); request holds
    // only its header, or nothing when that could not be read. Whatever
    // response holds when the call returns is sent, as for OnMessageReceived.
    // The server's own answer is an acknowledgement with the default
    // separators: MSH-3 to MSH-6 from the request's MSH-5, MSH-6, MSH-3 and
    // MSH-4, MSH-7 the time, MSH-9 "ACK" with the request's trigger event,
    // MSH-10 a new control id, MSH-11 and MSH-12 from the request; MSA-1
    // "AE", MSA-2 the request's MSH-10, MSA-3 reason's text (for example
    // "invalid HL7 message (more than one MSH segment)" or "bad field
    // separator").
    virtual void OnMessageRefused(const HL7Message& request, const OFCondition& reason, HL7Message& response,
                                  const SockAddrIn& peer);

    // Called on the worker thread for each new connection within the limit,
    // before anything is read from it: false closes it at once, unread and unanswered (no
    // OnAddConnection or OnRemoveConnection follows); the callee logs why.
    // peer is the partner's address (zero when the partner has reset the
    // connection already). An exception counts as false (logged). The
    // server's own answer is true.
    virtual bool AcceptConnection(const SockAddrIn& peer);

    // Worker thread: encodes the block and sends it on socket, one of the
    // server's connections, within the send time-out. A block that was not
    // sent completely (failure, time-out, Stop) is logged and ends the
    // connection, whose stream then holds part of a block.
    virtual void sendData(platform::Socket socket, HL7SocketBlock& block);

    // IHL7AsyncSocketServerHandler, as the server implements it:
    //   OnThreadBegin: INFO "server listen on port P";
    //   OnThreadExit: INFO "server stopped";
    //   OnWorkerThreadBegin, OnWorkerThreadExit: nothing;
    //   OnAddConnection: INFO "connection established with A";
    //   OnRemoveConnection: INFO "connection finished with A";
    //   OnDataReceived: reassembles and answers the blocks (class comment);
    //   OnConnectionFailure: WARN "connection to A ended unexpectedly" and
    //     closes it, or ERROR "connection failed (invalid socket)";
    //   OnConnectionDropped: TRACE "connection to client dropped";
    //   OnConnectionError: ERROR "communication error (reason)".
    // A is the partner's address without port. A derived class that
    // overrides OnDataReceived calls the base to keep the answering.
    void OnThreadBegin(HL7SocketHandle& handle) override;
    void OnThreadExit(HL7SocketHandle& handle) override;
    void OnWorkerThreadBegin(HL7SocketHandle& handle) override;
    void OnWorkerThreadExit(HL7SocketHandle& handle) override;
    void OnAddConnection(HL7SocketHandle& handle, platform::Socket socket) override;
    void OnRemoveConnection(HL7SocketHandle& handle, platform::Socket socket) override;
    void OnDataReceived(HL7SocketHandle& handle, const unsigned char* bytes, unsigned long count,
                        const SockAddrIn& peer, platform::Socket socket) override;
    void OnConnectionFailure(HL7SocketHandle& handle, platform::Socket socket) override;
    void OnConnectionDropped(HL7SocketHandle& handle) override;
    void OnConnectionError(HL7SocketHandle& handle, unsigned long error) override;

private:
    struct Connection;

    void listenerLoop();
    // Waits for the next connection; InvalidSocket when stopping.
    platform::Socket nextConnection();
    void workerLoop();
    void addConnection(platform::Socket socket);
    // AcceptConnection, an exception counting as a refusal.
    bool acceptsConnection(const SockAddrIn& peer);
    bool startReceive(Connection& connection);
    static void receiveCompleted(int error, std::size_t bytes, platform::Overlapped* overlapped);
    void onReceived(Connection& connection, int error, std::size_t bytes);
    // Removes the connection's record and closes its descriptor, in one step.
    void endConnection(platform::Socket socket);
    void endAllConnections();
    Connection* findConnection(platform::Socket socket);

    // Decodes, parses and answers one complete block received on connection.
    void answerBlock(Connection& connection, const std::string& content);
    // Sends response as a data block in the given form.
    void answerWith(platform::Socket socket, const HL7Message& response, bool simpleEncoding);
    // Sends a NAK block with code in the given form.
    void answerNak(platform::Socket socket, char code, bool simpleEncoding);
    enum class SendResult { Sent, Failed, Stopped };
    // Sends all of encoded within the send time-out. Failed (last error set)
    // or Stopped when it was not sent completely.
    SendResult sendAll(HL7SocketHandle& handle, const std::string& encoded);

    const int port_;
    const std::uint32_t sendTimeoutMs_;
    const std::string localAddress_;
    const bool tolerantDecoding_;
    const std::size_t maxConnections_;

    HL7SocketHandle listening_;
    std::atomic<int> boundPort_{0};
    std::atomic<bool> stopping_{false};
    platform::Event stopRequested_{platform::Event::Reset::Manual};
    platform::Thread listenerThread_;  // the owner's thread starts and joins it

    platform::Thread workerThread_;  // the listener starts and joins it
    platform::Event workerReady_{platform::Event::Reset::Manual};
    platform::MessageQueue workerQueue_;  // accepted connections, listener to worker

    // The worker thread's alone: no lock. Records stay at their address (the
    // pending receive refers to them) until endConnection.
    std::map<platform::Socket, std::unique_ptr<Connection>> connections_;
    unsigned refusals_ = 0;  // numbers the control ids of refusals
};
