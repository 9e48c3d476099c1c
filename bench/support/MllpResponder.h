#pragma once

// A plain TCP partner for the HL7 benchmarks that takes messages as a RIS
// takes application responses: it listens on 127.0.0.1, reads one MLLP block
// from each connection, answers it with an ACK (MSA-1 AA, MSA-2 the
// message's MSH-10) and counts it; nothing of the program's own HL7 code in
// between. Its thread stops when it is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench_support {

class MllpResponder {
public:
    MllpResponder() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 128) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener_ >= 0) ::close(listener_);
            throw std::runtime_error("no listener on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MllpResponder() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }
    MllpResponder(const MllpResponder&) = delete;
    MllpResponder& operator=(const MllpResponder&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits up to patience until count messages have been answered.
    bool waitForAnswered(int count, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        return answeredChanged_.wait_for(lock, patience, [&] { return answered_ >= count; });
    }

private:
    // Waits in short slices, so that the destructor's stop is seen.
    bool readable(int fd) {
        while (!stop_.load()) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1) return true;
        }
        return false;
    }

    void run() {
        while (readable(listener_)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            serve(connection);
            ::close(connection);
        }
    }

    void serve(int connection) {
        std::string block;
        char buffer[4096];
        while (block.find("\x1c\r") == std::string::npos) {
            if (!readable(connection)) return;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            block.append(buffer, static_cast<std::size_t>(n));
        }
        // MSH-10: the tenth field of the first segment, counting MSH-1 as
        // the separator itself.
        std::string controlId;
        std::size_t field = block.find('|');
        for (int i = 2; i < 10 && field != std::string::npos; ++i) field = block.find('|', field + 1);
        if (field != std::string::npos) controlId = block.substr(field + 1, block.find('|', field + 1) - field - 1);
        const std::string answer = "\x0bMSH|^~\\&|RIS|HOSP|KRVNHL7|KRVN|20240305083000||ACK|ACK" + controlId +
                                   "|P|2.3.1\rMSA|AA|" + controlId + "\r\x1c\r";
        if (::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        answeredChanged_.notify_all();
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards answered_
    std::condition_variable answeredChanged_;
    int answered_ = 0;
    std::thread thread_;
};

}  // namespace bench_support
