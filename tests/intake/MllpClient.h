#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace queue_test {

// A sending HL7 partner written with plain sockets, independent of the HL7
// toolkit: it frames a message as MLLP does (0x0B, the text, 0x1C 0x0D) and
// reads the answer block. It connects to 127.0.0.1, from localAddress when
// one is given (any 127.x.y.z address is this computer's). Every wait is
// bounded by patienceMs.
class MllpClient {
public:
    static constexpr int patienceMs = 60000;

    explicit MllpClient(int port, const char* localAddress = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    ~MllpClient() { ::close(fd_); }
    MllpClient(const MllpClient&) = delete;
    MllpClient& operator=(const MllpClient&) = delete;

    static std::string frame(const std::string& text) { return "\x0b" + text + "\x1c\r"; }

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

    // The next answer block as it came, up to its 0x1C 0x0D; "" when the
    // connection ends first.
    std::string readBlock() {
        while (buffered_.find("\x1c\r") == std::string::npos) {
            if (!receiveMore()) return {};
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

    // True when the server ends the connection within patience; what it
    // sent before goes into rest.
    bool waitClosed(std::string* rest = nullptr) {
        for (;;) {
            if (!receiveMore(rest == nullptr ? nullptr : rest)) return closed_;
        }
    }

private:
    // Reads what is there; false at the end of the stream or after patience.
    bool receiveMore(std::string* into = nullptr) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, patienceMs) != 1) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        (into != nullptr ? *into : buffered_).append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffered_;
    bool closed_ = false;
};

// Sends each text with Debian's python3-hl7 client (mllp_send, an independent
// MLLP implementation) to 127.0.0.1:port on one connection and returns what
// it printed: each answer block followed by a line feed. Empty with a
// failure when the tool fails.
inline std::string mllpSend(int port, const std::vector<std::string>& texts, const std::string& folder) {
    const std::string file = folder + "/messages.hl7";
    {
        std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
        // mllp_send splits the file at 0x1C and strips 0x0B and CR around each message.
        for (const std::string& text : texts) {
            std::fwrite(text.data(), 1, text.size(), out.get());
            std::fputc('\x1c', out.get());
        }
    }
    const std::string command =
        "/usr/bin/python3 /usr/bin/mllp_send -p " + std::to_string(port) + " -f " + file + " 127.0.0.1 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run mllp_send";
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe.release());
    EXPECT_EQ(status, 0) << output;
    return output;
}

}  // namespace queue_test
