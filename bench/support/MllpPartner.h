#pragma once

// A plain TCP partner for the HL7 benchmarks: sends whole MLLP blocks to a
// server on 127.0.0.1 and reads one answer block, with nothing of the
// program's own HL7 code in between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bench_support {

class MllpPartner {
public:
    explicit MllpPartner(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        }
    }
    ~MllpPartner() { ::close(fd_); }
    MllpPartner(const MllpPartner&) = delete;
    MllpPartner& operator=(const MllpPartner&) = delete;

    // The text framed as one block (start byte, text, end bytes).
    static std::string frame(const std::string& text) { return "\x0B" + text + "\x1C\r"; }

    // Sends the block and waits up to patienceMs for each part of the answer,
    // which ends with the end bytes; the answer, framing included.
    std::string exchange(const std::string& block, int patienceMs = 120000) {
        for (std::size_t sent = 0; sent < block.size();) {
            const ssize_t n = ::send(fd_, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buffer[4096];
        while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\x1C\r") != 0) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, patienceMs) != 1) throw std::runtime_error("no answer in time");
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) throw std::runtime_error("connection ended");
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer;
    }

private:
    int fd_ = -1;
};

}  // namespace bench_support
