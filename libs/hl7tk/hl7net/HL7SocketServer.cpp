#include "hl7tk/hl7net/HL7SocketServer.h"

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7MessageType.h"
#include "hl7tk/HL7Version.h"
#include "hl7tk/hl7net/HL7BlockAssembler.h"
#include "hl7tk/hl7net/HL7NetConditions.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"
#include "platform/LastError.h"
#include "platform/Memory.h"
#include "platform/PollDeadline.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr HL7BlockAssembler::Texts requestTexts{
    "missing <SB> delimiter in received data  - ignore data",
    "additional <SB> delimiter in data received - discard previous data",
    "block is complete",
};

// The thread message that hands an accepted connection to the worker
// (WM_USER + 0x101).
constexpr std::uint32_t ConnectionMessage = 0x501;

// How long the listener rests after an accept failure that repeats at once
// (no descriptors left, no memory) before it tries again.
constexpr std::uint32_t AcceptPauseMs = 100;

// A reply that does not fit into the socket at once is sent in slices of
// this length, so that Stop is noticed while a partner does not read.
constexpr int SendSliceMs = 100;

// An accepted connection on its way to the worker: closed unless the worker
// takes it, so that one left in the queue when the worker ends is not lost.
class AcceptedSocket {
public:
    explicit AcceptedSocket(platform::Socket socket) : socket_(socket) {}
    AcceptedSocket(AcceptedSocket&& other) noexcept : socket_(other.release()) {}
    AcceptedSocket& operator=(AcceptedSocket&&) = delete;
    ~AcceptedSocket() {
        if (socket_ != platform::InvalidSocket) closeSocket(socket_);
    }

    platform::Socket release() { return std::exchange(socket_, platform::InvalidSocket); }

private:
    platform::Socket socket_;
};

// Failures of accept that belong to the one connection that failed (it was
// reset or refused before it was taken): the next accept can succeed at once.
bool failedOnlyThatConnection(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

char nakCode(const OFCondition& status) {
    if (status == HL7EC_ChecksumError) return 'X';
    if (status == HL7EC_BlockSizeError) return 'C';
    return 'G';
}

}  // namespace

struct HL7SocketServer::Connection {
    explicit Connection(platform::Socket socket) { handle.Attach(socket); }
    ~Connection() { handle.Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    HL7SocketHandle handle;  // the connection's descriptor, closed with the record
    SockAddrIn peer;         // the partner, read when the connection is added
    platform::Overlapped overlapped;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(ReceiveBufferSize);
    HL7BlockAssembler assembler{requestTexts, MaxBlockSize};
    bool ending = false;  // end it after the current receive: its stream can no longer be trusted
};

HL7SocketServer::HL7SocketServer(int port, std::uint32_t sendTimeoutMs, std::string localAddress, bool tolerantDecoding,
                                 std::size_t maxConnections)
    : port_(port),
      sendTimeoutMs_(sendTimeoutMs),
      localAddress_(std::move(localAddress)),
      tolerantDecoding_(tolerantDecoding),
      maxConnections_(maxConnections) {}

HL7SocketServer::~HL7SocketServer() {
    if (listenerThread_.joinable()) {
        // The threads would go on calling into the derived class, which is
        // already gone: nothing sound is left to do.
        HL7NET_ERROR("HL7 socket server destroyed while running - the derived class must stop it first");
        std::abort();
    }
    listening_.Close();
}

OFCondition HL7SocketServer::Start() {
    const std::string port = std::to_string(port_);
    const char* local = localAddress_.empty() ? nullptr : localAddress_.c_str();
    bool started = false;
    // The handle refuses a second socket: a server that runs (or whose Stop
    // timed out) keeps its listening socket.
    if (listening_.CreateServerSocket(local, port.c_str(), AF_INET, SOCK_STREAM, 0)) {
        SockAddrIn bound;
        if (listening_.GetSockName(bound)) boundPort_ = bound.port();
        stopping_ = false;
        stopRequested_.reset();
        workerReady_.reset();
        started = listenerThread_.start("hl7-listener", [this] { listenerLoop(); });
        if (!started) {
            const platform::LastError cause = platform::getLastError();
            listening_.Close();
            boundPort_ = 0;
            platform::restoreLastError(cause);
        }
    }
    if (!started) {
        const platform::LastError cause = platform::getLastError();
        HL7NET_ERROR("failed to start server on port {} ({})", port_, socketErrorText(cause));
        platform::restoreLastError(cause);  // for the caller's own report
        return HL7EC_SocketError;
    }
    return EC_Normal;
}

void HL7SocketServer::Stop(std::uint32_t timeoutMs) {
    if (!listenerThread_.joinable()) return;
    stopping_ = true;
    stopRequested_.set();
    // Wakes the accept; the listener then ends the worker. The descriptor
    // stays valid until the listener is joined.
    listening_.Shutdown();
    if (!listenerThread_.waitFor(timeoutMs)) return;
    listenerThread_.join();
    listening_.Close();
    boundPort_ = 0;
}

bool HL7SocketServer::IsRunning() const {
    return listenerThread_.joinable() && !listenerThread_.finished();
}

int HL7SocketServer::GetPort() const {
    const int bound = boundPort_;
    return bound != 0 ? bound : port_;
}

void HL7SocketServer::listenerLoop() {
    bool workerStarted = false;
    try {
        OnThreadBegin(listening_);
        workerStarted = workerThread_.start("hl7-worker", [this] { workerLoop(); });
        if (workerStarted) {
            workerReady_.wait();  // its queue takes connections from now on
        } else {
            OnConnectionError(listening_, static_cast<unsigned long>(platform::getLastError().code));
        }
        for (platform::Socket socket = nextConnection(); socket != platform::InvalidSocket; socket = nextConnection()) {
            platform::ThreadMessage message{
                ConnectionMessage, std::make_unique<platform::BoxedPayload<AcceptedSocket>>(AcceptedSocket(socket))};
            if (!workerQueue_.tryPost(message)) {
                OnConnectionFailure(listening_, message.as<AcceptedSocket>()->release());
            }
        }
    } catch (const std::exception& e) {
        HL7NET_ERROR("HL7 listener thread failed ({})", e.what());
    } catch (...) {
        HL7NET_ERROR("HL7 listener thread failed (unknown exception)");
    }
    // The worker must be gone before this thread ends: its owner joins only
    // this one.
    if (workerStarted) {
        workerQueue_.postQuit();
        workerThread_.join();
    }
    OnThreadExit(listening_);
}

platform::Socket HL7SocketServer::nextConnection() {
    int failing = 0;  // the error of the failures in a row, logged once
    while (!stopping_) {
        const platform::Socket socket = acceptConnection(listening_.GetSocket());
        if (stopping_) {
            if (socket != platform::InvalidSocket) closeSocket(socket);
            break;
        }
        if (socket != platform::InvalidSocket) return socket;
        const platform::LastError error = platform::getLastError();
        if (failedOnlyThatConnection(error.code)) continue;
        if (error.code != failing) {
            HL7NET_ERROR("failed to accept connection ({})", socketErrorText(error));
            failing = error.code;
        }
        // Such a failure (no descriptor or memory left) repeats until
        // something changes: rest instead of spinning, but wake for Stop.
        stopRequested_.wait(AcceptPauseMs);
    }
    return platform::InvalidSocket;
}

void HL7SocketServer::workerLoop() {
    workerQueue_.open();
    workerReady_.set();
    try {
        OnWorkerThreadBegin(listening_);
        for (bool quit = false; !quit;) {
            // Receives complete inside this wait, one after another, on this thread.
            if (platform::waitAlertable(workerQueue_.wakeDescriptor(), platform::Infinite) ==
                platform::AlertableResult::Failed) {
                OnConnectionError(listening_, static_cast<unsigned long>(platform::getLastError().code));
                break;
            }
            platform::ThreadMessage message;
            for (auto next = workerQueue_.tryGet(message); next != platform::MessageQueue::Next::Empty;
                 next = workerQueue_.tryGet(message)) {
                if (next == platform::MessageQueue::Next::Quit) {
                    quit = true;
                    break;
                }
                auto* accepted = message.id == ConnectionMessage ? message.as<AcceptedSocket>() : nullptr;
                if (accepted != nullptr) addConnection(accepted->release());
            }
        }
    } catch (const std::exception& e) {
        HL7NET_ERROR("HL7 worker thread failed ({})", e.what());
    } catch (...) {
        HL7NET_ERROR("HL7 worker thread failed (unknown exception)");
    }
    endAllConnections();
    workerQueue_.close();  // connections still queued are closed with their messages
    OnWorkerThreadExit(listening_);
}

void HL7SocketServer::addConnection(platform::Socket socket) {
    auto record = std::make_unique<Connection>(socket);
    Connection& connection = *record;
    // A partner that has reset the connection already leaves the address zero;
    // its first receive then ends it.
    connection.handle.GetPeerName(connection.peer);
    connection.assembler.setPeer(fmt::format("{}:{}", socketAddressText(connection.peer), connection.peer.port()));
    // Idle connections cost a descriptor each: past the limit they would
    // take the ones the database, the inbox and the DICOM port need.
    if (maxConnections_ != 0 && connections_.size() >= maxConnections_) {
        HL7NET_WARN("connection from {} refused: the limit of {} connections is reached",
                    socketAddressText(connection.peer), maxConnections_);
        return;  // the record closes it
    }
    if (!acceptsConnection(connection.peer)) return;
    connection.overlapped.context = &connection;
    connection.overlapped.owner = this;
    // A listed descriptor is open, so accept cannot give its number again.
    if (!connections_.try_emplace(socket, std::move(record)).second) return;
    if (!startReceive(connection)) {
        endConnection(socket);
        return;
    }
    OnAddConnection(listening_, socket);
}

bool HL7SocketServer::acceptsConnection(const SockAddrIn& peer) {
    try {
        return AcceptConnection(peer);
    } catch (const std::exception& e) {
        HL7NET_ERROR("failed to check connection from {} ({})", socketAddressText(peer), e.what());
    } catch (...) {
        HL7NET_ERROR("failed to check connection from {} (unknown exception)", socketAddressText(peer));
    }
    return false;
}

bool HL7SocketServer::AcceptConnection(const SockAddrIn&) {
    return true;
}

bool HL7SocketServer::startReceive(Connection& connection) {
    return connection.handle.ReceiveAsync(connection.buffer.data(), connection.buffer.size(), nullptr,
                                          &connection.overlapped, &HL7SocketServer::receiveCompleted) != -1;
}

void HL7SocketServer::receiveCompleted(int error, std::size_t bytes, platform::Overlapped* overlapped) {
    if (overlapped == nullptr || overlapped->owner == nullptr || overlapped->context == nullptr) return;
    static_cast<HL7SocketServer*>(overlapped->owner)
        ->onReceived(*static_cast<Connection*>(overlapped->context), error, bytes);
}

void HL7SocketServer::onReceived(Connection& connection, int error, std::size_t bytes) {
    const platform::Socket socket = connection.handle.GetSocket();
    if (error == 0 && bytes > 0) {
        try {
            OnDataReceived(listening_, connection.buffer.data(), static_cast<unsigned long>(bytes), connection.peer,
                           socket);
        } catch (const std::exception& e) {
            // The other partners are served on; what this one sent is not
            // acknowledged, so it will send it again.
            HL7NET_ERROR("failed to handle received data ({})", e.what());
            connection.ending = true;
        } catch (...) {
            HL7NET_ERROR("failed to handle received data (unknown exception)");
            connection.ending = true;
        }
        if (!connection.ending && startReceive(connection)) return;
    } else if (error == 0 || isConnectionLoss(error, SOCK_STREAM)) {
        OnConnectionDropped(listening_);
    } else {
        OnConnectionError(listening_, static_cast<unsigned long>(error));
    }
    connection.assembler.connectionEnded();
    OnRemoveConnection(listening_, socket);
    endConnection(socket);
}

void HL7SocketServer::endConnection(platform::Socket socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    platform::cancelReceives(socket);
    connections_.erase(found);  // closes the descriptor
}

void HL7SocketServer::endAllConnections() {
    for (const auto& [socket, connection] : connections_) {
        platform::cancelReceives(socket);
        connection->assembler.connectionEnded();
    }
    connections_.clear();
}

HL7SocketServer::Connection* HL7SocketServer::findConnection(platform::Socket socket) {
    const auto found = connections_.find(socket);
    return found == connections_.end() ? nullptr : found->second.get();
}

void HL7SocketServer::OnDataReceived(HL7SocketHandle&, const unsigned char* bytes, unsigned long count,
                                     const SockAddrIn& peer, platform::Socket socket) {
    HL7NET_DEBUG("received data from {}:{}", socketAddressText(peer), peer.port());
    HL7NET_TRACE("received {} byte: \n{}", count, hl7PrintableDump(bytes, count));

    Connection* connection = findConnection(socket);
    if (connection == nullptr) return;
    HL7BlockAssembler& assembler = connection->assembler;
    const auto result = assembler.add(std::string_view(reinterpret_cast<const char*>(bytes), count));
    bool large = result == HL7BlockAssembler::Result::Overflow;
    // Every block in the order it came: TCP may deliver several at once.
    for (std::string block = assembler.take(); !block.empty(); block = assembler.take()) {
        // Stopping: a message left unanswered is sent again by its partner;
        // one taken over but not acknowledged would be taken twice.
        if (connection->ending || stopping_) break;
        large = large || block.size() >= LargeBlockSize;
        answerBlock(*connection, block);
    }
    if (result == HL7BlockAssembler::Result::Overflow && !connection->ending) {
        const OFCondition tooLarge(HL7EC_BlockSizeError);
        HL7NET_ERROR("invalid data block received ({})", tooLarge.text());
        answerNak(socket, nakCode(tooLarge), assembler.overflowWasSimple());
        // The rest of that block is still on its way: nothing sensible can
        // follow on this connection.
        connection->ending = true;
    }
    // The memory one message of megabytes took is not kept for the next.
    if (large) platform::releaseFreeMemory();
}

void HL7SocketServer::answerBlock(Connection& connection, const std::string& content) {
    const platform::Socket socket = connection.handle.GetSocket();
    HL7SocketBlock block;
    const HL7SocketBlock::Decoding decoded = block.decode(content, tolerantDecoding_);
    logBlockNotes(decoded.notes);
    if (decoded.status.bad()) {
        HL7NET_ERROR("invalid data block received ({})", decoded.status.text());
        answerNak(socket, nakCode(decoded.status), block.isSimpleEncoding());
        return;
    }
    HL7Message request(HL7_VERSION_2_3_1);
    const OFCondition parsed = request.parse(block.getData());
    HL7Message response(HL7_VERSION_2_3_1);
    if (parsed.good()) {
        OnMessageReceived(request, response, connection.peer);
    } else {
        HL7NET_ERROR("failed to decode HL7 message ({})", parsed.text());
        if (!hl7IsRefusal(parsed)) {
            answerNak(socket, 'G', block.isSimpleEncoding());
            return;
        }
        OnMessageRefused(request, parsed, response, connection.peer);
    }
    answerWith(socket, response, block.isSimpleEncoding());
}

void HL7SocketServer::OnMessageRefused(const HL7Message& request, const OFCondition& reason, HL7Message& response,
                                       const SockAddrIn&) {
    const HL7Segment* header = request.findSegment("MSH", 0);
    const auto field = [&](unsigned index) { return header ? header->getFieldString(index) : std::string(); };
    std::string event;
    if (header && header->getField(9) && header->getField(9)->getRepetition(1)) {
        event = header->getField(9)->getRepetition(1)->getComponentString(2);
    }
    char controlId[32];
    std::snprintf(controlId, sizeof controlId, "%s%04u", HL7Message::getCurrentDateTime().c_str(), refusals_++ % 10000);

    auto msh = std::make_unique<HL7Segment>("MSH", response.getFieldSeparator(), response.getComponentSeparator(),
                                            response.getRepetitionSeparator(), response.getEscapeCharacter(),
                                            response.getSubcomponentSeparator());
    msh->setFieldValue(3, field(5));
    msh->setFieldValue(4, field(6));
    msh->setFieldValue(5, field(3));
    msh->setFieldValue(6, field(4));
    msh->setFieldValue(7, HL7Message::getCurrentDateTime());
    msh->setFieldValue(9, event.empty() ? "ACK" : "ACK^" + event);
    msh->setFieldValue(10, controlId);
    msh->setFieldValue(11, header ? field(11) : "P");
    msh->setFieldValue(12, header ? field(12) : "2.3.1");
    auto msa = std::make_unique<HL7Segment>("MSA", response.getFieldSeparator(), response.getComponentSeparator(),
                                            response.getRepetitionSeparator(), response.getEscapeCharacter(),
                                            response.getSubcomponentSeparator());
    msa->setFieldValue(1, "AE");
    msa->setFieldValue(2, field(10));
    // As one subcomponent: the text is ours, not split at separators.
    msa->setFieldValue(3, "");
    msa->getField(3)->getRepetition(1)->getComponent(1)->setSubcomponentValue(1, reason.text());
    response.clear();
    response.addSegment(std::move(msh));
    response.addSegment(std::move(msa));
    response.setMessageTypeCode(HL7_ACK);
}

void HL7SocketServer::answerWith(platform::Socket socket, const HL7Message& response, bool simpleEncoding) {
    // The reply has the form of the request, and always the protocol id "23".
    HL7SocketBlock reply(HL7SocketBlock::DataBlock, HL7SocketBlock::DefaultProtocolID, response.toString(),
                         simpleEncoding);
    sendData(socket, reply);
}

void HL7SocketServer::answerNak(platform::Socket socket, char code, bool simpleEncoding) {
    HL7SocketBlock nak(HL7SocketBlock::NakBlock, HL7SocketBlock::DefaultProtocolID, std::string_view(&code, 1),
                       simpleEncoding);
    sendData(socket, nak);
}

void HL7SocketServer::sendData(platform::Socket socket, HL7SocketBlock& block) {
    // Encoding fails on the status of building the block as well.
    const std::string encoded = block.getEncoded();
    if (encoded.empty()) {
        HL7NET_ERROR("failed to encode LLP response block ({})", block.getStatus().text());
        return;
    }
    HL7NET_DEBUG("send LLP response block ({} bytes)", encoded.size());
    HL7NET_TRACE("block data: {}", hl7PrintableDump(encoded));

    Connection* connection = findConnection(socket);
    if (connection == nullptr) {
        HL7NET_ERROR("failed to send response (connection lost)");
        return;
    }
    switch (sendAll(connection->handle, encoded)) {
        case SendResult::Sent:
            return;
        case SendResult::Failed:
            HL7NET_ERROR("failed to send response ({})", lastSocketErrorText());
            break;
        case SendResult::Stopped:
            HL7NET_ERROR("failed to send response (server stopping)");
            break;
    }
    // Part of a block may have gone out; the partner could not tell where
    // the next one begins.
    connection->ending = true;
}

HL7SocketServer::SendResult HL7SocketServer::sendAll(HL7SocketHandle& handle, const std::string& encoded) {
    const platform::PollDeadline deadline(sendTimeoutMs_);
    std::size_t sent = 0;
    for (;;) {
        const int left = deadline.remainingMs();  // -1: no limit
        const int slice = left < 0 ? SendSliceMs : std::min(left, SendSliceMs);
        const int n =
            handle.Send(encoded.data() + sent, encoded.size() - sent, nullptr, static_cast<std::uint32_t>(slice));
        if (n < 0) return SendResult::Failed;
        sent += static_cast<std::size_t>(n);
        if (sent == encoded.size()) return SendResult::Sent;
        // The partner is not reading (fast enough).
        if (stopping_) return SendResult::Stopped;
        if (deadline.remainingMs() == 0) {
            platform::setLastErrno(platform::wsa::TimedOut);
            return SendResult::Failed;
        }
    }
}

void HL7SocketServer::OnThreadBegin(HL7SocketHandle&) {
    HL7NET_INFO("server listen on port {}", GetPort());
}

void HL7SocketServer::OnThreadExit(HL7SocketHandle&) {
    HL7NET_INFO("server stopped");
}

void HL7SocketServer::OnWorkerThreadBegin(HL7SocketHandle&) {}

void HL7SocketServer::OnWorkerThreadExit(HL7SocketHandle&) {}

void HL7SocketServer::OnAddConnection(HL7SocketHandle&, platform::Socket socket) {
    const Connection* connection = findConnection(socket);
    HL7NET_INFO("connection established with {}", connection ? socketAddressText(connection->peer) : "");
}

void HL7SocketServer::OnRemoveConnection(HL7SocketHandle&, platform::Socket socket) {
    const Connection* connection = findConnection(socket);
    HL7NET_INFO("connection finished with {}", connection ? socketAddressText(connection->peer) : "");
}

void HL7SocketServer::OnConnectionFailure(HL7SocketHandle&, platform::Socket socket) {
    if (socket == platform::InvalidSocket) {
        HL7NET_ERROR("connection failed (invalid socket)");
        return;
    }
    SockAddrIn peer;
    platform::socketPeerName(socket, peer.storage);
    closeSocket(socket);
    HL7NET_WARN("connection to {} ended unexpectedly", socketAddressText(peer));
}

void HL7SocketServer::OnConnectionDropped(HL7SocketHandle&) {
    HL7NET_TRACE("connection to client dropped");
}

void HL7SocketServer::OnConnectionError(HL7SocketHandle&, unsigned long error) {
    const platform::LastError code{platform::ErrorDomain::Posix, static_cast<int>(error)};
    HL7NET_ERROR("communication error ({})", socketErrorText(code));
}
