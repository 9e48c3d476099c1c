#pragma once

#include "support/TempDir.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testing_support {

// A datagram socket standing in for systemd's notification socket: set
// NOTIFY_SOCKET to path() and read what the service sends.
class NotifySocket {
public:
    NotifySocket() : path_(dir_.path() / "notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        std::strcpy(address.sun_path, path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind failed");
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string path() const { return path_.string(); }

    // The next datagram; throws when none comes within the bound.
    std::string receive(std::chrono::seconds bound = std::chrono::seconds(60)) {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) throw std::runtime_error("no notification datagram");
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) throw std::runtime_error("recv failed");
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // True when a datagram is waiting now.
    bool pending() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace testing_support
