/*
 * Receives HL7 messages over TCP, admits only peers whose address is on a list built at start, and
 * answers each message with an acknowledgement made by HL7AckBuilder. start turns allowedHosts
 * into allowedAddresses_ before the socket server runs, and AcceptConnection compares each peer's
 * address text with that list. OnMessageReceived first has checkFacility pick the sender's
 * facility into selected_, then runs its checks in a fixed order and hands a message that passes
 * them all to the queue. acknowledge passes selected_ to the builder, and OnMessageRefused answers
 * blocks the parser refused through the same path.
 */
#include "intake/hl7/wlHL7Receiver.h"

#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "hl7tk/HL7CharacterSet.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7SocketHandle.h"
#include "intake/hl7/HL7AckBuilder.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "intake/hl7/wlHL7Server.h"
#include "platform/LastError.h"
#include "platform/Socket.h"
#include "stdext/Logging/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace {

// Each text below goes to HL7AckBuilder as the acknowledgement text and is repeated in the log
// line of the same refusal.
constexpr const char* NoFacilities = "invalid configuration, no facilities defined";
constexpr const char* NoTcpFacility = "no TCPIP facility configured";
constexpr const char* EmptyMessage = "invalid HL7 message (empty)";
constexpr const char* NoHeader = "invalid HL7 message (MSH segment missing)";
constexpr const char* NoControlId = "message controle ID is invalid (MSH-10)";
constexpr const char* UnsupportedType = "message type not supported";
constexpr const char* InternalError = "failed to handle HL7 message (internal error)";
constexpr const char* InvalidCharacters = "invalid characters for MSH-18";

// The literal form of an IPv4 or IPv6 address as inet_ntop writes it, or
// nothing when text is no address literal.
std::string addressLiteral(const std::string& text) {
    // inet_pton followed by inet_ntop rewrites an address in one canonical spelling, so
    // "0:0:0:0:0:0:0:1" and "::1" both become "::1"; a host name such as "localhost" parses as
    // neither family and gives an empty string.
    in_addr v4{};
    in6_addr v6{};
    // INET6_ADDRSTRLEN is large enough for both the IPv4 and the IPv6 text form.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    return {};
}

}  // namespace

// Reads the process-wide HL7 configuration once; the receiver keeps the copy, so later changes to
// the configuration do not reach a receiver that already exists.
HL7ReceiverSettings HL7ReceiverSettings::fromProcess() {
    const Config::HL7Settings& hl7 = *Config::Settings::instance()->getHL7Settings();
    HL7ReceiverSettings settings;
    settings.port = hl7.getPort();
    settings.bindAddress = hl7.getBindAddress();
    settings.allowedHosts = hl7.getAllowedHosts();
    settings.maxConnections = hl7.getMaxConnections();
    // A timeout of 0 or below keeps the default sendTimeoutMs, so -1 in the configuration does not
    // turn into a huge unsigned value.
    if (hl7.getTimeout() > 0) settings.sendTimeoutMs = static_cast<std::uint32_t>(hl7.getTimeout());
    settings.answers = HL7BuilderContext::fromProcess();
    return settings;
}

// Delegates, so both constructors share one path into the socket server.
wlHL7Receiver::wlHL7Receiver(wlHL7MessageQueue* queue) : wlHL7Receiver(queue, HL7ReceiverSettings::fromProcess()) {}

// The base class is initialised before settings_, so the base constructor reads port, timeout,
// bind address and connection limit while settings is still whole, before it is moved into
// settings_.
wlHL7Receiver::wlHL7Receiver(wlHL7MessageQueue* queue, HL7ReceiverSettings settings)
    : HL7SocketServer(settings.port, settings.sendTimeoutMs, settings.bindAddress, /*tolerantDecoding=*/true,
                      settings.maxConnections),
      queue_(queue),
      settings_(std::move(settings)) {}

// The wait has no limit, so a handler still running on the worker thread ends before queue_ and
// settings_, which it uses, are destroyed.
wlHL7Receiver::~wlHL7Receiver() {
    Stop(platform::Infinite);
}

bool wlHL7Receiver::start() {
    stdext::Log& log = stdext::getLog();
    // Cleared first, so a second start does not add the same addresses again.
    allowedAddresses_.clear();
    // An empty list admits every peer in AcceptConnection; the warning makes that visible once per
    // start.
    if (settings_.allowedHosts.empty()) {
        log.warning(
            "HL7 orders are accepted from any host that reaches the HL7 port: allowedHosts in configuration.xml is "
            "empty");
    }
    for (const std::string& host : settings_.allowedHosts) {
        // Address literals are stored in their canonical form without a lookup.
        if (const std::string literal = addressLiteral(host); !literal.empty()) {
            allowedAddresses_.push_back(literal);
            continue;
        }
        std::vector<std::string> addresses;
        // The lookup asks for AF_INET addresses; every address the name gives is added.
        if (!platform::resolveAllAddresses(host, AF_INET, addresses)) {
            log.warning(fmt::format("The allowed HL7 host '{}' cannot be resolved ({}); no connection is taken from it",
                                    host, platform::errorText(platform::getLastError())));
            // A name that does not resolve adds nothing, so if it is the only entry the list stays
            // empty while allowedHosts is not, and every peer is refused.
            continue;
        }
        allowedAddresses_.insert(allowedAddresses_.end(), addresses.begin(), addresses.end());
    }

    // The socket server starts only after allowedAddresses_ is complete, so its worker never reads
    // a list that is still growing.
    const OFCondition status = Start();
    if (status.bad()) {
        // The system error is read at once, before any other call such as logging can overwrite
        // it.
        const std::string why = platform::errorText(platform::getLastError());
        log.error(fmt::format("Failed to start network server: {} (port {}{}: {})", status.text(), settings_.port,
                              settings_.bindAddress.empty() ? "" : " on " + settings_.bindAddress, why));
        return false;
    }
    return true;
}

// Returns false when timeoutMs ran out while the socket server still runs.
bool wlHL7Receiver::stop(std::uint32_t timeoutMs) {
    Stop(timeoutMs);
    return !IsRunning();
}

bool wlHL7Receiver::AcceptConnection(const SockAddrIn& peer) {
    // The configured list decides open or closed, not the resolved one: with names that all failed
    // to resolve, the list is non-empty and nobody is admitted.
    if (settings_.allowedHosts.empty()) return true;
    const std::string address = socketAddressText(peer);
    // A peer whose address cannot be turned into text is refused, and the exact string comparison
    // depends on the canonical form addressLiteral produced.
    if (!address.empty() &&
        std::find(allowedAddresses_.begin(), allowedAddresses_.end(), address) != allowedAddresses_.end()) {
        return true;
    }
    stdext::getLog().warning(fmt::format(
        "HL7 connection from {} refused: the host is not among the allowed hosts (allowedHosts in configuration.xml)",
        address.empty() ? "an unknown address" : address));
    return false;
}

void wlHL7Receiver::OnMessageReceived(const HL7Message& request, HL7Message& response, const SockAddrIn& peer) {
    stdext::Log& log = stdext::getLog();
    // Read before any check, so every log line, including those about a bad header, carries the
    // same prefix.
    const std::string controlId = request.getControlID();
    // The facility check runs before the message is validated, so a sender without a TCPIP
    // facility gets that refusal even for an empty message; on false, response is already filled.
    if (!checkFacility(request, response)) return;

    // The address the message really came from: a configured host says
    // nothing about who sent it.
    const std::string sender = fmt::format("{} ({})", request.getSender(), socketAddressText(peer));
    log.info(fmt::format("<{}> INCOMING MESSAGE: new '{}' message received from {}", controlId,
                         request.getMessageType(), sender));
    // The full dump is built only when debug logging is on, which avoids toString for every
    // message.
    if (stdext::debugEnabled()) {
        log.debugWithDump(fmt::format("<{}> INCOMING MESSAGE: Original message content:", controlId),
                          request.toString());
    }

    // refuse returns void, so "return refuse(...)" both fills the response and leaves the handler;
    // the first check that fails is the only answer.
    const auto refuse = [&](const char* status, const char* text) { acknowledge(request, status, text, response); };
    if (request.getSegments().empty()) {
        log.warning(fmt::format("<{}> INCOMING MESSAGE: can't handle message: {}", controlId, EmptyMessage));
        return refuse("error", EmptyMessage);
    }
    if (request.findSegment("MSH", 0) == nullptr) {
        log.warning(fmt::format("<{}> INCOMING MESSAGE: can't handle message: {}", controlId, NoHeader));
        return refuse("error", NoHeader);
    }
    // Reached only with an MSH segment present; the missing control ID is answered "rejected"
    // rather than "error".
    if (controlId.empty()) {
        log.warning(fmt::format(
            "<{}> INCOMING MESSAGE: MSH-10 (message controle ID) is invalid, this field is required ", controlId));
        return refuse("rejected", NoControlId);
    }
    if (!wlHL7Server::isSupportedMessageType(request)) {
        log.warning(fmt::format("<{}> INCOMING MESSAGE: message rejected: {}", controlId, UnsupportedType));
        return refuse("rejected", UnsupportedType);
    }
    // Stored, such a message could only be read wrong: its sender learns it
    // now.
    if (!HL7CharacterSet::fits(request)) {
        log.warning(fmt::format("<{}> INCOMING MESSAGE: message rejected: {} ('{}')", controlId, InvalidCharacters,
                                HL7CharacterSet::of(request).field()));
        return refuse("error", InvalidCharacters);
    }
    // Accepted means stored: "accept" only once the queue has the message
    // in its inbox.
    if (queue_ == nullptr || !queue_->addIncoming(request)) {
        log.error(fmt::format("<{}> INCOMING MESSAGE: can't handle message: {}", controlId, InternalError));
        return refuse("error", InternalError);
    }
    // The accept acknowledgement carries no text.
    acknowledge(request, "accept", "", response);
    log.info(fmt::format("<{}> INCOMING MESSAGE: message accepted", controlId));
}

void wlHL7Receiver::OnMessageRefused(const HL7Message& request, const OFCondition& reason, HL7Message& response,
                                     const SockAddrIn& peer) {
    // The header alone decides whether and how the refusal is answered, as
    // for any other message.
    stdext::getLog().warning(fmt::format("<{}> INCOMING MESSAGE: can't handle message from {}: {}",
                                         request.getControlID(), socketAddressText(peer), reason.text()));
    // reason.text() becomes the acknowledgement text, so the sender sees the parser's own
    // description.
    acknowledge(request, "error", reason.text(), response);
}

// Returns true after storing the chosen facility in selected_; on false the refusal is already in
// response and selected_ is left as it was.
bool wlHL7Receiver::checkFacility(const HL7Message& request, HL7Message& response) {
    stdext::Log& log = stdext::getLog();
    const std::string controlId = request.getControlID();
    const std::vector<const Config::HL7Facility*>& facilities = settings_.answers.facilities;
    // Without any facility there is nothing to build an answer for, so this is answered "error"
    // and not "rejected".
    if (facilities.empty()) {
        acknowledge(request, "error", NoFacilities, response);
        log.error(fmt::format("<{}> INCOMING MESSAGE: can't handle message: {}", controlId, NoFacilities));
        return false;
    }
    // With one facility the header is not read at all; if that facility is not TCPIP, control
    // falls through to the "rejected" answer below.
    if (facilities.size() == 1) {
        // The one partner: whoever sends is taken for it.
        if (facilities.front()->getType() == Config::FacilityType::TCPIP) {
            selected_ = facilities.front();
            return true;
        }
    } else {
        // Fields 3 and 4 of the first MSH segment, numbered as getFieldString counts them; without
        // a header both stay empty.
        const HL7Segment* header = request.findSegment("MSH", 0);
        const std::string application = header != nullptr ? header->getFieldString(3) : std::string();
        const std::string facilityName = header != nullptr ? header->getFieldString(4) : std::string();
        // The first facility in configuration order that matches and is TCPIP wins. For example,
        // with A (FILE, name "LAB") before B (TCPIP, app name "LAB"), field 3 "LAB" selects B,
        // because A is skipped for its type.
        for (const Config::HL7Facility* facility : facilities) {
            // Whole field texts, byte for byte.
            const bool matches = application == facility->getName() || application == facility->getAppName() ||
                                 facilityName == facility->getName() || facilityName == facility->getAppName();
            if (!matches || facility->getType() != Config::FacilityType::TCPIP) continue;
            selected_ = facility;
            log.debug(
                fmt::format("<{}> INCOMING MESSAGE: valid TCPIP facility found : {}", controlId, facility->getName()));
            return true;
        }
    }
    // Reached when the single facility is not TCPIP or no facility of several matched.
    acknowledge(request, "rejected", NoTcpFacility, response);
    log.warning(fmt::format("<{}> INCOMING MESSAGE: message rejected: {}", controlId, NoTcpFacility));
    return false;
}

void wlHL7Receiver::acknowledge(const HL7Message& request, const char* status, const char* text,
                                HL7Message& response) const {
    // The builder is a temporary that is destroyed at the end of this statement, so all its work
    // on response happens within this statement.
    HL7AckBuilder(&request, selected_, status, text, &response, settings_.answers);
}
