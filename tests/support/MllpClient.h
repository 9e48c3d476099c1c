#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace testing_support {

// A sending HL7 partner written with plain sockets, independent of the HL7
// toolkit: it frames a message as MLLP does (0x0B, the text, 0x1C 0x0D) and
// reads the answer block. It connects to 127.0.0.1, from localAddress when
// one is given (any 127.x.y.z address is this computer's); receiveBuffer > 0
// shrinks its receive buffer (a partner that reads slowly fills it at once).
// Every wait is bounded by patienceMs.
class MllpClient {
public:
    static constexpr int patienceMs = 60000;

    explicit MllpClient(int port, const char* localAddress = nullptr, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (localAddress != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, localAddress, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ADD_FAILURE() << "cannot bind to " << localAddress;
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect to " << port << " failed";
        }
    }
    ~MllpClient() { close(); }
    MllpClient(const MllpClient&) = delete;
    MllpClient& operator=(const MllpClient&) = delete;

    static std::string frame(const std::string& text) { return "\x0b" + text + "\x1c\r"; }

    // This end's port, as the server sees it.
    int localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    bool send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            pollfd entry{fd_, POLLOUT, 0};
            if (::poll(&entry, 1, patienceMs) != 1) return false;
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until size bytes have arrived, the stream ends or patience runs out.
    std::string read(std::size_t size) {
        while (buffered_.size() < size) {
            if (!receiveMore(size - buffered_.size())) break;
        }
        const std::size_t count = std::min(size, buffered_.size());
        std::string bytes = buffered_.substr(0, count);
        buffered_.erase(0, count);
        return bytes;
    }

    // The next answer block as it came, up to its 0x1C 0x0D; "" when the
    // connection ends first.
    std::string readBlock() {
        while (buffered_.find("\x1c\r") == std::string::npos) {
            if (!receiveMore(bufferSize)) return {};
        }
        const std::size_t end = buffered_.find("\x1c\r") + 2;
        std::string block = buffered_.substr(0, end);
        buffered_.erase(0, end);
        return block;
    }

    // Sends text in a block and returns the answer's data (without the
    // framing); "" for an empty block or none.
    std::string exchange(const std::string& text) {
        if (!send(frame(text))) return {};
        const std::string block = readBlock();
        if (block.size() < 3 || block.front() != '\x0b') return {};
        return block.substr(1, block.size() - 3);
    }

    // True when the server ends the connection (end of stream or reset)
    // within patience; what it sent and was not read yet goes into rest.
    bool waitClosed(std::string* rest = nullptr) {
        while (receiveMore(bufferSize)) {
        }
        if (rest != nullptr) rest->append(buffered_);
        buffered_.clear();
        return closed_;
    }

    // Ends the connection with a reset instead of a close.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static constexpr std::size_t bufferSize = 65536;

    // Reads up to most bytes of what is there; false at the end of the
    // stream or after patience.
    bool receiveMore(std::size_t most) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, patienceMs) != 1) return false;
        char buffer[bufferSize];
        const ssize_t n = ::recv(fd_, buffer, std::min(most, sizeof buffer), 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffered_;
    bool closed_ = false;
};

}  // namespace testing_support
