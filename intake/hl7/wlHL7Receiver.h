#pragma once

#include "hl7tk/hl7net/HL7SocketServer.h"
#include "intake/hl7/HL7BuilderContext.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HL7Message;
class wlHL7MessageQueue;

namespace Config {
class HL7Facility;
}

// What the HL7 receiver reads besides the messages. Everything pointed to is
// only read and must outlive the receiver.
struct HL7ReceiverSettings {
    // The HL7 port (0: one the system chooses) and the address it listens
    // on ("" for every interface).
    int port = 2100;
    std::string bindAddress;
    // The addresses or host names that may connect; empty for any host.
    std::vector<std::string> allowedHosts;
    // Bounds the send of each acknowledgement, in milliseconds.
    std::uint32_t sendTimeoutMs = HL7SocketServer::DefaultSendTimeoutMs;
    // How many connections are served at once (0: no limit); one beyond is
    // closed at once with a warning naming its address.
    std::size_t maxConnections = HL7SocketServer::DefaultMaxConnections;
    // The acknowledgement builder's context; its facility list (configuration
    // order) is also the one the sender is looked up in.
    HL7BuilderContext answers;

    // The HL7 section of Config::Settings::instance() and the process's
    // mapping configuration.
    static HL7ReceiverSettings fromProcess();
};

// The network side of the HL7 server module: an HL7 socket server on the HL7
// port that takes each order message over to the HL7 message queue and
// answers it with an accept acknowledgement (HL7AckBuilder), or with none
// when the sender's MSH-15 or its facility's acceptAckType asks for none (the
// socket server then sends a block with empty data).
//
// Each message is checked in this order, the first failing check deciding
// the answer (MSA-3 in quotes):
//   1. the sender's facility (checkFacility): none configured -> "error",
//      "invalid configuration, no facilities defined"; no TCPIP facility for
//      it -> "rejected", "no TCPIP facility configured";
//   2. segments at all -> "error", "invalid HL7 message (empty)";
//   3. an MSH segment -> "error", "invalid HL7 message (MSH segment missing)";
//   4. MSH-10 not empty -> "rejected", "message controle ID is invalid (MSH-10)";
//   5. a supported type (wlHL7Server::isSupportedMessageType) -> "rejected",
//      "message type not supported";
//   6. bytes that are valid in the character set MSH-18 names, when it names
//      one known here (HL7CharacterSet::fits) -> "error", "invalid characters
//      for MSH-18";
//   7. a queue -> "error", "failed to handle HL7 message (internal error)";
//   8. the queue stores it (wlHL7MessageQueue::addIncoming): "accept" only
//      then, otherwise "error", "failed to handle HL7 message (internal error)".
// A block the parser refuses (a NUL, a second MSH, a line that is no segment,
// as a raw line feed inside a field makes) is answered "error" with the
// refusal's text, through the same builder, and nothing of it is queued.
//
// Hosts: with allowedHosts set, a connection from any other address is
// closed before anything is read, with a warning naming the address. Names
// in the list are resolved when the receiver starts; one that does not
// resolve admits nobody (warning). With no list, start warns once that orders
// are taken from any host.
//
// Threads: start and stop on the owner's thread (the HL7 server module's);
// the handlers on the socket server's one worker thread, so messages are
// handled one at a time and the selected facility needs no lock.
class wlHL7Receiver : public HL7SocketServer {
public:
    // queue: the module's queue (not owned; may be null, then every message
    // is answered "error"). The first form reads the process's settings.
    explicit wlHL7Receiver(wlHL7MessageQueue* queue);
    wlHL7Receiver(wlHL7MessageQueue* queue, HL7ReceiverSettings settings);
    // Stops the socket server without a limit.
    ~wlHL7Receiver() override;
    wlHL7Receiver(const wlHL7Receiver&) = delete;
    wlHL7Receiver& operator=(const wlHL7Receiver&) = delete;

    // Resolves the allowed hosts and starts the socket server. False with
    // the error "Failed to start network server: <status> (<why>)" when it
    // cannot (the port is in use, the address is not this computer's, ...).
    bool start();

    // Stops the socket server, waiting at most timeoutMs (platform::Infinite:
    // no limit). True when it no longer runs.
    bool stop(std::uint32_t timeoutMs);

    void OnMessageReceived(const HL7Message& request, HL7Message& response, const SockAddrIn& peer) override;
    void OnMessageRefused(const HL7Message& request, const OFCondition& reason, HL7Message& response,
                          const SockAddrIn& peer) override;
    bool AcceptConnection(const SockAddrIn& peer) override;

private:
    // Selects the sender's TCPIP facility; false with the refusal in response.
    bool checkFacility(const HL7Message& request, HL7Message& response);
    void acknowledge(const HL7Message& request, const char* status, const char* text, HL7Message& response) const;

    wlHL7MessageQueue* const queue_;
    const HL7ReceiverSettings settings_;
    // The facility of the latest sender that passed the facility check;
    // null before. Worker thread only.
    const Config::HL7Facility* selected_ = nullptr;
    // The addresses allowedHosts resolved to at start; written by start
    // before the socket server's threads exist, read by its worker.
    std::vector<std::string> allowedAddresses_;
};
