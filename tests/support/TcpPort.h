#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

namespace detail {

// A socket bound to a port the system picks among the ephemeral ports, and
// that port; the socket stays bound until it is closed.
inline int bindEphemeralPort(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace detail

// A TCP port that nothing listens on right now, for a server that cannot be
// given port 0 (DCMTK's listener). The system picks it among the ephemeral
// ports, so two tests running at once do not pick the same one.
inline std::uint16_t freeTcpPort() {
    std::uint16_t port = 0;
    ::close(detail::bindEphemeralPort(port));
    return port;
}

// N such ports, all different: each is held until all are picked, since two
// calls of freeTcpPort may well give the same port twice, and a server given
// one port for two networks listens on only one of them.
template <std::size_t N>
std::array<std::uint16_t, N> freeTcpPorts() {
    std::array<std::uint16_t, N> ports{};
    std::array<int, N> held{};
    held.fill(-1);
    try {
        for (std::size_t i = 0; i < N; ++i) held[i] = detail::bindEphemeralPort(ports[i]);
    } catch (...) {
        for (const int fd : held) {
            if (fd >= 0) ::close(fd);
        }
        throw;
    }
    for (const int fd : held) ::close(fd);
    return ports;
}

// A socket listening on 127.0.0.1:port while it lives, standing in for
// another program that holds the port.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on the test port");
        }
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int fd_ = -1;
};

// The local addresses (hexadecimal, as /proc/net writes them, e.g. "0100007F"
// for 127.0.0.1) of the sockets listening on port, read from one /proc/net
// table without connecting: a probe connection would count as a request to
// the server under test.
inline std::vector<std::string> listeningAddresses(std::uint16_t port, const char* table = "/proc/net/tcp") {
    std::vector<std::string> addresses;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) addresses.push_back(local.substr(0, colon));
    }
    return addresses;
}

// True when a socket of this machine listens on port (IPv4 or IPv6).
inline bool isListening(std::uint16_t port) {
    return !listeningAddresses(port, "/proc/net/tcp").empty() || !listeningAddresses(port, "/proc/net/tcp6").empty();
}

// True when a connection accepted on local port (IPv4) holds received bytes
// its owner has not read yet: a server's view of what a peer has sent,
// without touching the socket.
inline bool hasUnreadInput(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.rfind(':');
        const auto queueColon = queues.find(':');
        if (colon == std::string::npos || queueColon == std::string::npos || state != "01") continue;  // ESTABLISHED
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (std::stoul(queues.substr(queueColon + 1), nullptr, 16) > 0) return true;  // tx_queue:rx_queue
    }
    return false;
}

// Waits until predicate holds, testing it every 10 ms; false after timeout.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until something listens on port; false after timeout.
inline bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitUntil([port] { return isListening(port); }, timeout);
}

}  // namespace testing_support
