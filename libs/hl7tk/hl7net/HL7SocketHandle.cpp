/*
 * Wraps one platform socket in a handle whose descriptor is swapped atomically. openNew refuses
 * while a socket is attached; the socket is then set up (bound and listening, or connected), and
 * adopt attaches it, or closes it while keeping the cause as the last error. Receive and Send wait
 * on the socket within a time-out before moving bytes, and report failure as -1 with the last
 * error set. The free functions resolve addresses, name the local host, turn addresses and errors
 * into text, and sort receive errors into connection loss or other faults.
 */
#include "hl7tk/hl7net/HL7SocketHandle.h"

#include "platform/LastError.h"
#include "platform/PollDeadline.h"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A socket error for the caller to read; false for chaining.
bool failWith(int errnoValue) {
    // Sets the errno-style last error, so callers can read the cause after the false.
    platform::setLastErrno(errnoValue);
    return false;
}

// The -1 of a failed receive or send, with the cause.
int failCount(int errnoValue) {
    platform::setLastErrno(errnoValue);
    return -1;
}

// Closes a socket that could not be set up, keeping the cause of that failure
// as the last error.
void discardSocket(platform::Socket socket) {
    // Closing may change the last error; the cause saved beforehand is restored, so the caller
    // sees why setup failed.
    const platform::LastError cause = platform::getLastError();
    platform::socketClose(socket);
    platform::restoreLastError(cause);
}

// Port text as a decimal number 0..65535.
bool parsePort(const char* text, std::uint16_t& port) {
    // A null or empty port means port 0 (the system picks one).
    if (text == nullptr || *text == '\0') {
        port = 0;
        return true;
    }
    const std::string_view view(text);
    unsigned long value = 0;
    // Example: "8080" gives 8080; "80x" fails the end check, "70000" fails the range, and "-1"
    // fails from_chars for the unsigned value.
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The address for a listener without a local address: any address of the
// family, with the port.
bool anyAddress(int family, std::uint16_t port, SockAddrIn& address) {
    // Cleared first, so every byte the family does not use stays zero.
    address = SockAddrIn{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_any;
        return true;
    }
    // Only IPv4 and IPv6 are supported; any other family fails with EAFNOSUPPORT.
    return failWith(EAFNOSUPPORT);
}

// The member form of resolving: a cleared address, true only when something
// was filled in.
bool resolveInto(const char* host, const char* port, int family, SockAddrIn& address) {
    address = SockAddrIn{};
    if (!resolveAddress(host, port, family, address)) return false;
    // A resolve that reports success but leaves every byte zero is taken as a failure
    // (EADDRNOTAVAIL), and is never used to bind or connect.
    if (address.isZero()) return failWith(EADDRNOTAVAIL);
    return true;
}

// Sizes are clamped because the results are returned as int; for example, 3 GiB becomes 2147483647
// bytes.
int clampToInt(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

socklen_t SockAddrIn::length() const {
    // IPv4 gets the exact sockaddr_in size; every other family gets the whole storage.
    return family() == AF_INET ? static_cast<socklen_t>(sizeof(sockaddr_in)) : static_cast<socklen_t>(sizeof storage);
}

std::uint16_t SockAddrIn::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    // 0 for an address whose family is neither IPv4 nor IPv6.
    return 0;
}

bool SockAddrIn::isZero() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&storage);
    return std::all_of(bytes, bytes + sizeof storage, [](unsigned char b) { return b == 0; });
}

bool HL7SocketHandle::Attach(platform::Socket socket) {
    platform::Socket none = platform::InvalidSocket;
    // The socket is attached only into an empty handle; if another socket is already there, the
    // handle stays unchanged and the result is false.
    return socket_.compare_exchange_strong(none, socket);
}

void HL7SocketHandle::Close() {
    // The exchange empties the handle first, so two Close calls close a socket at most once.
    const platform::Socket socket = socket_.exchange(platform::InvalidSocket);
    if (socket != platform::InvalidSocket) closeSocket(socket);
}

void HL7SocketHandle::Shutdown() {
    const platform::Socket socket = GetSocket();
    // The descriptor stays attached; a receive blocked on it wakes, which is what
    // HL7SocketClient::Close relies on before joining.
    if (socket != platform::InvalidSocket) platform::socketShutdown(socket);
}

int HL7SocketHandle::GetSocketType() const {
    const platform::Socket socket = GetSocket();
    if (socket == platform::InvalidSocket) {
        // -1 with NotSocket as the last error when nothing is attached.
        failWith(platform::wsa::NotSocket);
        return -1;
    }
    return platform::socketType(socket);
}

bool HL7SocketHandle::GetPeerName(SockAddrIn& address) const {
    const platform::Socket socket = GetSocket();
    if (socket == platform::InvalidSocket) return failWith(platform::wsa::NotSocket);
    return platform::socketPeerName(socket, address.storage);
}

bool HL7SocketHandle::GetSockName(SockAddrIn& address) const {
    const platform::Socket socket = GetSocket();
    if (socket == platform::InvalidSocket) return failWith(platform::wsa::NotSocket);
    return platform::socketLocalName(socket, address.storage);
}

bool HL7SocketHandle::CreateServerSocket(const char* localAddress, const char* port, int family, int type,
                                         int options) {
    const platform::Socket socket = openNew(family, type);
    if (socket == platform::InvalidSocket) return false;

    bool ok = true;
    // Stream sockets always get SO_REUSEADDR; other types get it only when ReuseAddress is asked
    // for.
    if (type == SOCK_STREAM || (options & ReuseAddress)) ok = platform::socketSetFlag(socket, SO_REUSEADDR, true);
    // Broadcast is set only for IPv4 datagram sockets and is ignored otherwise.
    if (ok && (options & Broadcast) && family == AF_INET && type == SOCK_DGRAM) {
        ok = platform::socketSetFlag(socket, SO_BROADCAST, true);
    }
    SockAddrIn address;
    if (ok) {
        if (localAddress == nullptr) {
            std::uint16_t number = 0;
            // Without a local address the port text is parsed here; text that is not a port fails
            // with BadAddress.
            ok = parsePort(port, number) ? anyAddress(family, number, address) : failWith(platform::wsa::BadAddress);
        } else {
            ok = resolveInto(localAddress, port, family, address);
        }
    }
    if (ok) ok = platform::socketBind(socket, address.address(), address.length());
    // Only stream sockets listen, with the system's largest backlog.
    if (ok && type == SOCK_STREAM) ok = platform::socketListen(socket, SOMAXCONN);
    // On any failure above, adopt closes the new socket and keeps the failure's cause.
    return adopt(socket, ok);
}

bool HL7SocketHandle::Connect(const char* localAddress, const char* host, const char* port, int family, int type,
                              std::uint32_t timeoutMs) {
    const platform::Socket socket = openNew(family, type);
    if (socket == platform::InvalidSocket) return false;

    bool ok = true;
    SockAddrIn address;
    if (localAddress != nullptr) {
        // The local address is bound with port "0", so the system picks the local port.
        ok = resolveInto(localAddress, "0", family, address) &&
             platform::socketBind(socket, address.address(), address.length());
    }
    // A host that does not resolve must fail here: connecting to an address
    // that was never filled in "succeeds" on Linux.
    if (ok) ok = resolveInto(host, port, family, address);
    // The time-out bounds the connect itself.
    if (ok) ok = platform::socketConnect(socket, address.address(), address.length(), timeoutMs);
    return adopt(socket, ok);
}

platform::Socket HL7SocketHandle::openNew(int family, int type) const {
    // The check comes before anything is created, so an open handle gets no second socket.
    if (IsOpen()) {
        platform::setLastError(platform::win32::ErrorAccessDenied);
        return platform::InvalidSocket;
    }
    return platform::socketOpen(family, type);
}

bool HL7SocketHandle::adopt(platform::Socket socket, bool ready) {
    if (ready && !Attach(socket)) {  // another thread filled the handle meanwhile
        platform::setLastError(platform::win32::ErrorAccessDenied);
        ready = false;
    }
    if (!ready) discardSocket(socket);
    return ready;
}

int HL7SocketHandle::Receive(void* buffer, std::size_t size, SockAddrIn* from, std::uint32_t timeoutMs) {
    const platform::Socket socket = GetSocket();
    if (socket == platform::InvalidSocket) return failCount(platform::wsa::NotSocket);
    if (buffer == nullptr || size == 0) return failCount(EINVAL);
    // With an infinite time-out there is no wait: the receive blocks by itself.
    if (timeoutMs != platform::Infinite) {
        switch (platform::socketWait(socket, platform::SocketWait::Readable, timeoutMs)) {
        case platform::WaitResult::Ready:
            break;
        case platform::WaitResult::TimedOut:
            // 0 means only a time-out, because an orderly close is turned into -1 below.
            return 0;
        case platform::WaitResult::Failed:
            return -1;
        }
    }
    const long n = platform::socketReceive(socket, buffer, static_cast<std::size_t>(clampToInt(size)), 0,
                                           from ? &from->storage : nullptr);
    if (n < 0) return -1;
    // The partner closed the connection: -1 with ConnectionReset, so a caller never mistakes a
    // close for a time-out.
    if (n == 0) return failCount(platform::wsa::ConnectionReset);
    return static_cast<int>(n);
}

int HL7SocketHandle::ReceiveAsync(void* buffer, std::size_t size, SockAddrIn* from, platform::Overlapped* overlapped,
                                  platform::ReceiveCompletion completion) {
    const platform::Socket socket = GetSocket();
    if (socket == platform::InvalidSocket) return failCount(platform::wsa::NotSocket);
    if (!platform::startReceive(socket, buffer, size, from ? &from->storage : nullptr, overlapped, completion)) {
        return -1;
    }
    return 0;
}

int HL7SocketHandle::Send(const void* data, std::size_t length, const SockAddrIn* to, std::uint32_t timeoutMs) {
    const platform::Socket socket = GetSocket();
    if (socket == platform::InvalidSocket) return failCount(platform::wsa::NotSocket);
    if (data == nullptr) return failCount(EINVAL);
    // Clamped, so the count returned as int can cover all that was sent.
    length = static_cast<std::size_t>(clampToInt(length));

    // One deadline for the whole message: a peer that reads slowly cannot
    // stretch the send beyond the time-out piece by piece.
    const bool timed = timeoutMs != platform::Infinite;
    // Unused when the time-out is infinite; then every send blocks until the socket takes the
    // bytes.
    const platform::PollDeadline deadline(timeoutMs);
    const auto* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    do {
        if (timed) {
            const int left = deadline.remainingMs();
            switch (platform::socketWait(socket, platform::SocketWait::Writable, static_cast<std::uint32_t>(left))) {
            case platform::WaitResult::Ready:
                break;
            case platform::WaitResult::TimedOut:
                failWith(platform::wsa::TimedOut);
                // Returns the partial count with TimedOut as the last error; the caller compares
                // it with the length.
                return static_cast<int>(sent);
            case platform::WaitResult::Failed:
                return -1;
            }
        }
        // With a time-out the send must not block beyond it: take what the
        // socket accepts now and wait again for the rest.
        const long n = platform::socketSend(socket, bytes + sent, length - sent, timed ? MSG_DONTWAIT : 0,
                                            to ? to->address() : nullptr, to ? to->length() : 0);
        if (n < 0) {
            const int error = platform::getLastError().code;
            // With a time-out, a socket that takes nothing now loops back to wait for it to become
            // writable, within the same deadline.
            if (timed && (error == EAGAIN || error == EWOULDBLOCK)) continue;
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    } while (sent < length);
    return static_cast<int>(sent);
}

bool closeSocket(platform::Socket socket) {
    if (socket == platform::InvalidSocket) return failWith(platform::wsa::NotSocket);
    platform::socketShutdown(socket);  // a socket that was never connected has nothing to shut down
    return platform::socketClose(socket);
}

platform::Socket acceptConnection(platform::Socket listening) { return platform::socketAccept(listening); }

bool resolveAddress(const char* host, const char* port, int family, SockAddrIn& address) {
    // 260 bytes: getLocalHostName truncates a canonical name to 259 characters plus the
    // terminating NUL.
    char localName[260];
    // A null or empty host means the local host, by its canonical name when one is found.
    if (host == nullptr || *host == '\0') {
        if (!getLocalHostName(localName, sizeof localName)) return false;
        host = localName;
    }
    // A missing port resolves as "0".
    if (port == nullptr || *port == '\0') port = "0";
    return platform::resolveFirstAddress(host, port, family, address.storage);
}

bool getLocalHostName(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        platform::setLastError(platform::win32::ErrorInvalidParameter);
        return false;
    }
    std::string name;
    if (!platform::hostName(name)) return false;
    std::string canonical;
    // The canonical name is preferred only when it resolves and is not empty; otherwise the plain
    // host name is kept.
    if (platform::canonicalHostName(name, canonical) && !canonical.empty()) name = canonical.substr(0, 259);
    // A buffer too small fails with ErrorInsufficientBuffer instead of truncating the name.
    if (name.size() + 1 > size) {
        platform::setLastError(platform::win32::ErrorInsufficientBuffer);
        return false;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

bool socketAddressToString(char* buffer, std::size_t size, const SockAddrIn& address) {
    std::string text;
    // A buffer of 8 bytes or fewer is refused outright, the same as a failed conversion.
    if (buffer == nullptr || size <= 8 || !platform::addressToText(address.storage, text)) {
        platform::setLastError(platform::win32::ErrorInsufficientBuffer);
        return false;
    }
    // Longer text is cut to fit, and always ends with a NUL.
    const std::size_t count = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return true;
}

std::string socketAddressText(const SockAddrIn& address) {
    // Zero-filled, so a failed conversion gives "".
    char text[64] = {};
    socketAddressToString(text, sizeof text, address);
    return text;
}

std::string socketErrorText(const platform::LastError& error) {
    std::string text = platform::errorText(error);
    // Example: an error code of 104 with no text from the platform gives "Unknown error 0x68".
    if (!text.empty()) return text;
    char unknown[40];
    std::snprintf(unknown, sizeof unknown, "Unknown error 0x%lX", static_cast<unsigned long>(error.code));
    return unknown;
}

std::string lastSocketErrorText() { return socketErrorText(platform::getLastError()); }

bool isConnectionLoss(int error, int socketType) {
    namespace wsa = platform::wsa;
    // NotSocket and NetworkDown count as connection loss for any socket type; the cases below
    // count only for stream sockets.
    if (error == wsa::NotSocket || error == wsa::NetworkDown) return true;
    if (socketType != SOCK_STREAM) return false;
    switch (error) {
    case wsa::NetworkUnreachable:
    case wsa::NetworkReset:
    case wsa::ConnectionAborted:
    case wsa::ConnectionReset:
    case wsa::NotConnected:
    case wsa::Shutdown:
    case wsa::HostDown:
    case wsa::HostUnreachable:
        return true;
    default:
        return false;
    }
}
