#pragma once

#include "platform/Thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// A partner on 127.0.0.1 that takes HL7 messages over MLLP, as a RIS takes
// application responses: it accepts connections one after another, reads one
// framed message from each, keeps its text and answers with an ACK whose
// MSA-1 is AA and MSA-2 the message's MSH-10 (or the answer a test chose; or,
// made silent, never answers and waits for the sender to close). Nothing of
// the program's own HL7 code is in between.
// Stops by itself when destroyed; every wait is bounded by the patience given
// at construction (a minute by default), which only ends a hung test or
// benchmark. Throws std::runtime_error when it cannot listen.
class MllpListener {
public:
    static constexpr int DefaultPatienceMs = 60000;

    explicit MllpListener(bool answers = true, int patienceMs = DefaultPatienceMs)
        : answers_(answers), patienceMs_(patienceMs) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("no listener on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_.start("test-mllp", [this] { run(); });
    }

    ~MllpListener() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }
    MllpListener(const MllpListener&) = delete;
    MllpListener& operator=(const MllpListener&) = delete;

    std::uint16_t port() const { return port_; }

    // Makes the answer to each message that arrives from now on out of its
    // control ID: an HL7 text, framed here, or "" for none.
    using Answer = std::function<std::string(const std::string& controlId)>;
    void answerWith(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    // The acknowledgement of controlId with MSA-1 code; more follows MSA-2 as
    // it is ("|text" for MSA-3, "\rERR|..." for a further segment).
    static std::string acknowledgement(const std::string& controlId, const std::string& code = "AA",
                                       const std::string& more = "") {
        return "MSH|^~\\&|RIS|HOSP|KRVNHL7|KRVN|20240305083000||ACK|ACK" + controlId + "|P|2.3.1\rMSA|" + code + "|" +
               controlId + more + "\r";
    }

    // The texts of the first count messages, once they have arrived (fewer
    // when they do not come within the patience).
    std::vector<std::string> waitForMessages(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(patienceMs_), [&] { return messages_.size() >= count; });
        return messages_;
    }

    // Waits until count connections have been closed by the sender.
    bool waitForClosedConnections(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(patienceMs_), [&] { return closed_ >= count; });
    }

private:
    // Waits in short slices, so that the destructor's stop is seen.
    bool readable(int fd) {
        for (int waited = 0; waited < patienceMs_ && !stop_.load(); waited += 50) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1) return true;
        }
        return false;
    }

    void run() {
        while (!stop_.load()) {
            if (!readable(listener_)) return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            serve(connection);
            ::close(connection);
        }
    }

    void serve(int connection) {
        std::string block;
        char buffer[4096];
        // One block: SB, the message, EB, CR.
        while (block.find("\x1c\r") == std::string::npos) {
            if (!readable(connection)) return;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            block.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t start = block.find('\x0b');
        const std::string text = block.substr(start + 1, block.find("\x1c\r") - start - 1);
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(text);
        }
        arrived_.notify_all();
        std::string answer;
        if (answers_) {
            std::lock_guard lock(mutex_);
            answer = answer_ ? answer_(controlIdOf(text)) : acknowledgement(controlIdOf(text));
        }
        if (!answer.empty()) {
            answer = "\x0b" + answer + "\x1c\r";
            (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        // Until the sender closes.
        while (readable(connection) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        {
            std::lock_guard lock(mutex_);
            ++closed_;
        }
        arrived_.notify_all();
    }

    // MSH-10 of an HL7 text: the text after the ninth field separator of its
    // first segment (MSH-1 is the separator itself).
    static std::string controlIdOf(const std::string& text) {
        std::size_t at = text.find('|');
        for (int field = 2; field <= 9 && at != std::string::npos; ++field) at = text.find('|', at + 1);
        if (at == std::string::npos) return {};
        const std::size_t end = text.find_first_of("|\r\n", at + 1);
        return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }

    const bool answers_;
    const int patienceMs_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards messages_, closed_ and answer_
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
    std::size_t closed_ = 0;
    Answer answer_;
    platform::Thread thread_;
};

}  // namespace testing_support
