#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// A DICOM peer on a bare TCP socket, for what no DICOM toolkit sends: a
// request without implementation class UID, a connection that stays silent,
// a PDU that stops half-way. PDUs are written byte by byte (PS3.8 9.3).
//
//   RawDicomPeer peer(port);
//   peer.send(associateRequest("REMOTEAE", "KRVN", "1.2.3"));
//   EXPECT_EQ(peer.readPdu(), 0x02);  // A-ASSOCIATE-AC
class RawDicomPeer {
public:
    // Connects to 127.0.0.1:port; connected() tells whether it worked. Every
    // read waits at most timeoutSeconds.
    explicit RawDicomPeer(int port, int timeoutSeconds = 10) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{timeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawDicomPeer() { close(); }
    RawDicomPeer(const RawDicomPeer&) = delete;
    RawDicomPeer& operator=(const RawDicomPeer&) = delete;

    bool connected() const { return connected_; }

    // True when all bytes were sent.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads one whole PDU; its type, or -1 when the connection ended or the
    // wait timed out first. body receives the PDU's body (at most 64 KiB).
    int readPdu(std::string* body = nullptr) {
        unsigned char header[6];
        if (::recv(fd_, header, sizeof header, MSG_WAITALL) != sizeof header) return -1;
        const std::size_t length =
            (std::size_t{header[2]} << 24) | (std::size_t{header[3]} << 16) | (std::size_t{header[4]} << 8) | header[5];
        std::string content(length < 65536 ? length : 65536, '\0');
        if (!content.empty() &&
            ::recv(fd_, content.data(), content.size(), MSG_WAITALL) != static_cast<ssize_t>(content.size())) {
            return -1;
        }
        if (body != nullptr) *body = content;
        return header[0];
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

// An item (or PDU without the length's upper half): type, reserved, 16-bit
// length, content.
inline std::string pduItem(std::uint8_t type, const std::string& content) {
    std::string bytes{static_cast<char>(type), '\0'};
    bytes += static_cast<char>(content.size() >> 8);
    bytes += static_cast<char>(content.size() & 0xFF);
    return bytes + content;
}

// An A-ASSOCIATE-RQ proposing Verification with Implicit VR Little Endian
// (context 1), maximum length 16384, and the implementation class UID unless
// it is empty.
inline std::string associateRequest(const std::string& calling, const std::string& called,
                                    const std::string& implementationClassUid) {
    auto aeField = [](std::string title) {
        title.resize(16, ' ');
        return title;
    };
    const std::string presentationContext = std::string{'\x01', '\0', '\0', '\0'} +      // id 1, reserved
                                            pduItem(0x30, "1.2.840.10008.1.1") +         // Verification
                                            pduItem(0x40, "1.2.840.10008.1.2");          // Implicit VR LE
    std::string userInformation = pduItem(0x51, std::string{'\0', '\0', '\x40', '\0'});  // 16384
    if (!implementationClassUid.empty()) userInformation += pduItem(0x52, implementationClassUid);
    const std::string body = std::string{'\0', '\x01', '\0', '\0'} +  // protocol version 1
                             aeField(called) + aeField(calling) + std::string(32, '\0') +
                             pduItem(0x10, "1.2.840.10008.3.1.1.1") +  // application context
                             pduItem(0x20, presentationContext) + pduItem(0x50, userInformation);
    std::string pdu{'\x01', '\0'};  // A-ASSOCIATE-RQ
    for (int shift = 24; shift >= 0; shift -= 8) pdu += static_cast<char>((body.size() >> shift) & 0xFF);
    return pdu + body;
}

// The first bytes of a P-DATA-TF PDU that announces 64 bytes on context 1
// and brings 8 of them: a command that stops half-way.
inline std::string unfinishedDataPdu() {
    return std::string{'\x04', '\0', '\0', '\0',   '\0',   '\x40',  // P-DATA-TF, 64 bytes
                       '\0',   '\0', '\0', '\x3c', '\x01', '\x03', '\0', '\0'};
}

}  // namespace testing_support
