/*
 * Tests HL7SocketHandle over loopback TCP. The fixture builds three handles: a listener on a
 * kernel-chosen port, a client connected to it, and a server attached to the accepted descriptor.
 * Fixture tests cover ownership (Attach, Detach, Close), receive and send time-outs, Shutdown
 * waking a blocked receive, and an async receive finished in an alertable wait. Standalone tests
 * cover failures when creating or connecting sockets, and the free functions for resolving,
 * naming, printing and classifying errors. Errors are read through platform::getLastError, so each
 * check must come right after the call that set it.
 */
#include "hl7tk/hl7net/HL7SocketHandle.h"

#include "platform/LastError.h"
#include "platform/Thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace wsa = platform::wsa;
using platform::ErrorDomain;

// fcntl(F_GETFD) returns -1 when the number refers to no open file, so this tells whether a Close
// really released the descriptor.
bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Binding to port "0" lets the kernel pick a port; this reads that port back as an IPv4 address
// and converts it from network byte order.
std::uint16_t localPort(platform::Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening handle and one accepted connection to it.
class ConnectedHandles : public testing::Test {
protected:
    // Runs in one thread: the client connects before the accept, because the listen backlog
    // completes the connection without it.
    void SetUp() override {
        // Called before any socket exists, so later sends to a closed peer happen with the signal
        // already ignored.
        platform::ignoreBrokenPipeSignal();
        ASSERT_TRUE(listener_.CreateServerSocket(nullptr, "0", AF_INET, SOCK_STREAM, 0));
        // The chosen port is kept as text because Connect and CreateServerSocket take ports as
        // strings.
        port_ = std::to_string(localPort(listener_.GetSocket()));
        ASSERT_TRUE(client_.Connect(nullptr, "127.0.0.1", port_.c_str(), AF_INET, SOCK_STREAM, 5000));
        ASSERT_TRUE(server_.Attach(acceptConnection(listener_.GetSocket())));
    }
    // Some tests close handles themselves first, so this relies on Close doing nothing on an
    // already closed handle.
    void TearDown() override {
        client_.Close();
        server_.Close();
        listener_.Close();
    }

    // Sends without reading on the other side until neither socket buffer
    // takes more, so that the next send has to wait.
    void fillSendBuffers() {
        // Each round writes one 64 KiB chunk without blocking. After 1000 rounds, about 64 MiB,
        // the helper gives up.
        const std::string chunk(65536, 'f');
        for (int round = 0; round < 1000; ++round) {
            // MSG_DONTWAIT makes a full buffer show as -1 with EAGAIN instead of blocking the test
            // thread.
            const long n = platform::socketSend(client_.GetSocket(), chunk.data(), chunk.size(), MSG_DONTWAIT, nullptr,
                                                0);
            if (n >= 0) continue;
            ASSERT_EQ(platform::getLastError().code, EAGAIN);
            // Full for now; full for good once it stays unwritable a while.
            if (platform::socketWait(client_.GetSocket(), platform::SocketWait::Writable, 100) ==
                platform::WaitResult::TimedOut) {
                return;
            }
        }
        FAIL() << "the send buffers never filled";
    }

    // listener_ holds the listening socket, client_ the connecting end, server_ the accepted end,
    // and port_ the listener's port in decimal.
    HL7SocketHandle listener_;
    HL7SocketHandle client_;
    HL7SocketHandle server_;
    std::string port_;
};

// Attach on a handle that already holds a socket is refused. The handle keeps its old socket, and
// the test must close the rejected one itself.
TEST_F(ConnectedHandles, AttachOnAHeldHandleKeepsTheOldSocket) {
    const platform::Socket held = client_.GetSocket();
    const platform::Socket other = platform::socketOpen(AF_INET, SOCK_STREAM);
    EXPECT_FALSE(client_.Attach(other));
    EXPECT_EQ(client_.GetSocket(), held);
    platform::socketClose(other);
}

// borrowed shares server_'s descriptor. Detach hands it back without closing it, so server_ still
// owns a live socket and TearDown closes it once.
TEST_F(ConnectedHandles, DetachGivesTheSocketUpWithoutClosing) {
    HL7SocketHandle borrowed;
    ASSERT_TRUE(borrowed.Attach(server_.GetSocket()));
    const platform::Socket socket = borrowed.Detach();
    EXPECT_FALSE(borrowed.IsOpen());
    EXPECT_EQ(socket, server_.GetSocket());
    EXPECT_TRUE(isOpenDescriptor(socket));
}

TEST_F(ConnectedHandles, CloseIsIdempotent) {
    const platform::Socket socket = client_.GetSocket();
    client_.Close();
    EXPECT_FALSE(client_.IsOpen());
    EXPECT_FALSE(isOpenDescriptor(socket));
    // A descriptor opened now may take the old number; a second Close must not touch it.
    const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    client_.Close();
    EXPECT_TRUE(isOpenDescriptor(reused));
    ::close(reused);

    // A default-constructed handle holds nothing, and Close on it is a no-op.
    HL7SocketHandle empty;
    empty.Close();
    EXPECT_FALSE(empty.IsOpen());
}

TEST_F(ConnectedHandles, TypeAndPeer) {
    EXPECT_EQ(client_.GetSocketType(), SOCK_STREAM);
    SockAddrIn peer;
    // The server's peer is the client, so the peer address is loopback and the peer port is the
    // client's local port.
    ASSERT_TRUE(server_.GetPeerName(peer));
    char text[64];
    ASSERT_TRUE(socketAddressToString(text, sizeof text, peer));
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(peer.length(), 16);
    EXPECT_EQ(peer.port(), localPort(client_.GetSocket()));

    // A handle with no socket reports type -1, and GetPeerName fails with NotSocket.
    HL7SocketHandle none;
    EXPECT_EQ(none.GetSocketType(), -1);
    EXPECT_FALSE(none.GetPeerName(peer));
    EXPECT_EQ(platform::getLastError().code, wsa::NotSocket);
}

TEST_F(ConnectedHandles, ReceiveTimeoutGivesZero) {
    char buffer[16];
    // With no data, a 50 ms time-out gives 0, not -1, so 0 means that time ran out.
    EXPECT_EQ(client_.Receive(buffer, sizeof buffer, nullptr, 50), 0);
}

// After the peer sends three bytes and closes, the first Receive returns them. Later calls return
// -1 with ConnectionReset in the Posix domain, not 0, so 0 stays reserved for a time-out.
TEST_F(ConnectedHandles, ReceiveAfterThePeerClosedIsConnectionReset) {
    ASSERT_EQ(server_.Send("abc", 3, nullptr, 1000), 3);
    server_.Close();
    char buffer[16];
    EXPECT_EQ(client_.Receive(buffer, sizeof buffer, nullptr, 5000), 3);
    EXPECT_EQ(client_.Receive(buffer, sizeof buffer, nullptr, 5000), -1);
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Posix);
    EXPECT_EQ(platform::getLastError().code, wsa::ConnectionReset);
    // With an infinite time-out, a closed peer still gives -1 at once instead of blocking.
    EXPECT_EQ(client_.Receive(buffer, sizeof buffer, nullptr, platform::Infinite), -1);
    EXPECT_EQ(platform::getLastError().code, wsa::ConnectionReset);
}

// A null buffer, a zero length and a handle without a socket each give -1. Only the socketless
// handle is checked for NotSocket.
TEST_F(ConnectedHandles, ReceiveRefusesMissingParts) {
    char buffer[4];
    EXPECT_EQ(client_.Receive(nullptr, 4, nullptr, 0), -1);
    EXPECT_EQ(client_.Receive(buffer, 0, nullptr, 0), -1);
    HL7SocketHandle none;
    EXPECT_EQ(none.Receive(buffer, sizeof buffer, nullptr, 0), -1);
    EXPECT_EQ(platform::getLastError().code, wsa::NotSocket);
    EXPECT_EQ(none.Send("a", 1, nullptr, 0), -1);
    EXPECT_EQ(platform::getLastError().code, wsa::NotSocket);
    EXPECT_EQ(client_.Send(nullptr, 1, nullptr, 0), -1);
}

TEST_F(ConnectedHandles, SendTimeoutSendsNothing) {
    // Once both buffers are full, a 4-byte send with 100 ms moves nothing, returns 0 and sets
    // TimedOut.
    fillSendBuffers();
    EXPECT_EQ(client_.Send("more", 4, nullptr, 100), 0);
    EXPECT_EQ(platform::getLastError().code, wsa::TimedOut);
}

TEST_F(ConnectedHandles, ASendThatCannotFinishInTimeIsShort) {
    // Far more than both socket buffers hold, to a peer that reads nothing.
    const std::string large(64 << 20, 'x');
    const int sent = client_.Send(large.data(), large.size(), nullptr, 200);
    EXPECT_GE(sent, 0);
    EXPECT_LT(static_cast<std::size_t>(sent), large.size());
    EXPECT_EQ(platform::getLastError().code, wsa::TimedOut);
}

TEST_F(ConnectedHandles, SendLoopsUntilEveryByteIsSent) {
    // Far more than one system call takes, read on the other side meanwhile.
    std::string large(8 << 20, '\0');
    // Byte i is (i * 7) mod 256; for example, i = 37 gives 259, which stores 3. A dropped or
    // reordered chunk therefore breaks the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    // Runs once with an infinite time-out and once with a finite one, so both waiting paths must
    // deliver all 8,388,608 bytes.
    for (std::uint32_t timeout : {platform::Infinite, 60000u}) {
        std::string received;
        platform::Thread reader;
        ASSERT_TRUE(reader.start("test-reader", [&] {
            std::vector<char> buffer(65536);
            while (received.size() < large.size()) {
                const int n = server_.Receive(buffer.data(), buffer.size(), nullptr, 10000);
                // The reader stops on a time-out or error, leaving received short so the
                // comparison below fails.
                if (n <= 0) return;
                received.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }));
        EXPECT_EQ(client_.Send(large.data(), large.size(), nullptr, timeout), static_cast<int>(large.size()));
        // received is shared with the reader thread by reference and is read only after join.
        reader.join();
        EXPECT_TRUE(received == large) << "time-out " << timeout;
    }
}

TEST_F(ConnectedHandles, ShutdownWakesABlockedReceive) {
    // -2 is neither a byte count nor an error, so it shows a receiver that never stored a result.
    std::atomic<int> result{-2};
    platform::Thread receiver;
    ASSERT_TRUE(receiver.start("test-recv", [&] {
        char buffer[16];
        result = client_.Receive(buffer, sizeof buffer, nullptr, platform::Infinite);
    }));
    client_.Shutdown();
    // The 10 s bound keeps a receive that never wakes from hanging the test.
    ASSERT_TRUE(receiver.waitFor(10000));
    receiver.join();
    EXPECT_EQ(result.load(), -1);
    // Shutdown ends receiving without releasing the socket; TearDown still closes it.
    EXPECT_TRUE(client_.IsOpen());  // the owner still closes it
}

TEST_F(ConnectedHandles, ReceiveAsyncCompletesInTheAlertableWait) {
    // The Overlapped sits inside the record, and its context points back to the record, so the
    // completion callback can find where to store the results.
    struct Record {
        platform::Overlapped overlapped;
        std::array<char, 16> buffer{};
        std::size_t bytes = 0;
        int error = -1;
    } record;
    record.overlapped.context = &record;
    auto completion = [](int error, std::size_t bytes, platform::Overlapped* overlapped) {
        auto* r = static_cast<Record*>(overlapped->context);
        r->error = error;
        r->bytes = bytes;
    };
    // 0 means the receive is queued. record must stay alive until the alertable wait below has run
    // the completion.
    EXPECT_EQ(server_.ReceiveAsync(record.buffer.data(), record.buffer.size(), nullptr, &record.overlapped, completion),
              0);
    ASSERT_EQ(client_.Send("ping", 4, nullptr, 1000), 4);
    // The completion runs inside waitAlertable, which reports Completions once it has delivered
    // the 4 bytes.
    EXPECT_EQ(platform::waitAlertable(-1, 10000), platform::AlertableResult::Completions);
    EXPECT_EQ(record.error, 0);
    EXPECT_EQ(record.bytes, 4u);
    EXPECT_EQ(std::string(record.buffer.data(), 4), "ping");

    HL7SocketHandle none;
    // Queuing fails with -1 on a handle without a socket and on a null buffer.
    EXPECT_EQ(none.ReceiveAsync(record.buffer.data(), 1, nullptr, &record.overlapped, completion), -1);
    EXPECT_EQ(server_.ReceiveAsync(nullptr, 1, nullptr, &record.overlapped, completion), -1);
}

// ---------------------------------------------------------------- creating and connecting

TEST(HL7SocketHandle, ServerSocketPortMustBeAPortNumber) {
    // 70000 is above 65535, -1 is negative, "abc" is not a number and "21 00" holds a space. Each
    // is refused with BadAddress, and the handle stays closed.
    for (const char* port : {"70000", "-1", "abc", "21 00"}) {
        HL7SocketHandle handle;
        EXPECT_FALSE(handle.CreateServerSocket(nullptr, port, AF_INET, SOCK_STREAM, 0)) << port;
        EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Posix) << port;
        EXPECT_EQ(platform::getLastError().code, wsa::BadAddress) << port;
        EXPECT_FALSE(handle.IsOpen());
    }
}

// A second create, or a Connect, on an open handle fails with ErrorAccessDenied in the Win32
// domain. The first socket is kept.
TEST(HL7SocketHandle, SecondServerSocketOnOneHandleIsRefused) {
    HL7SocketHandle handle;
    ASSERT_TRUE(handle.CreateServerSocket(nullptr, "0", AF_INET, SOCK_STREAM, 0));
    const platform::Socket first = handle.GetSocket();
    EXPECT_FALSE(handle.CreateServerSocket(nullptr, "0", AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Win32);
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorAccessDenied);
    EXPECT_EQ(handle.GetSocket(), first);
    EXPECT_FALSE(handle.Connect(nullptr, "127.0.0.1", "1", AF_INET, SOCK_STREAM));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorAccessDenied);
    handle.Close();
}

// A port already held by a listener fails with AddressInUse, and the second handle is left without
// a socket.
TEST(HL7SocketHandle, APortHeldByAnotherListenerIsInUse) {
    HL7SocketHandle first;
    ASSERT_TRUE(first.CreateServerSocket(nullptr, "0", AF_INET, SOCK_STREAM, 0));
    const std::string port = std::to_string(localPort(first.GetSocket()));
    HL7SocketHandle second;
    EXPECT_FALSE(second.CreateServerSocket(nullptr, port.c_str(), AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(platform::getLastError().code, wsa::AddressInUse);
    EXPECT_FALSE(second.IsOpen());
    first.Close();
}

TEST(HL7SocketHandle, ServerSocketOnALocalAddress) {
    HL7SocketHandle handle;
    // Binding to loopback with port "0" still gets a nonzero kernel-chosen port, and GetSockName
    // reports both parts.
    ASSERT_TRUE(handle.CreateServerSocket("127.0.0.1", "0", AF_INET, SOCK_STREAM, HL7SocketHandle::ReuseAddress));
    SockAddrIn bound;
    ASSERT_TRUE(handle.GetSockName(bound));
    EXPECT_EQ(socketAddressText(bound), "127.0.0.1");
    EXPECT_EQ(bound.port(), localPort(handle.GetSocket()));
    EXPECT_NE(bound.port(), 0);
    handle.Close();

    // After Close, GetSockName fails with NotSocket.
    EXPECT_FALSE(handle.GetSockName(bound));
    EXPECT_EQ(platform::getLastError().code, wsa::NotSocket);
}

// Opening and closing a listener yields a port where nothing listens, so the connect is refused
// and no socket is left.
TEST(HL7SocketHandle, ConnectRefusedLeavesNoSocket) {
    HL7SocketHandle unused;
    ASSERT_TRUE(unused.CreateServerSocket(nullptr, "0", AF_INET, SOCK_STREAM, 0));
    const std::string port = std::to_string(localPort(unused.GetSocket()));
    unused.Close();

    HL7SocketHandle handle;
    EXPECT_FALSE(handle.Connect(nullptr, "127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM, 5000));
    EXPECT_EQ(platform::getLastError().code, wsa::ConnectionRefused);
    EXPECT_FALSE(handle.IsOpen());
}

TEST(HL7SocketHandle, ConnectToAHostThatDoesNotResolveFails) {
    HL7SocketHandle handle;
    // The .invalid domain is reserved and never resolves, so the error comes from the Resolver
    // domain.
    EXPECT_FALSE(handle.Connect(nullptr, "no-such-host.invalid", "2100", AF_INET, SOCK_STREAM, 5000));
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Resolver);
    EXPECT_FALSE(handle.IsOpen());
}

// ---------------------------------------------------------------- free functions

TEST(HL7SocketHandle, ResolveAddress) {
    SockAddrIn address;
    // A default SockAddrIn is all zero until resolveAddress fills in its family and port.
    EXPECT_TRUE(address.isZero());
    ASSERT_TRUE(resolveAddress("127.0.0.1", "104", AF_INET, address));
    EXPECT_FALSE(address.isZero());
    EXPECT_EQ(address.family(), AF_INET);
    EXPECT_EQ(address.port(), 104);

    // No host is this computer, no port is 0.
    SockAddrIn local;
    // A null or empty host resolves to this computer, and a null or empty port resolves to 0.
    ASSERT_TRUE(resolveAddress(nullptr, nullptr, AF_INET, local));
    EXPECT_EQ(local.port(), 0);
    ASSERT_TRUE(resolveAddress("", "", AF_INET, local));

    SockAddrIn six;
    ASSERT_TRUE(resolveAddress("::1", "2100", AF_INET6, six));
    EXPECT_EQ(six.length(), 128);
    EXPECT_EQ(six.port(), 2100);
}

TEST(HL7SocketHandle, LocalHostName) {
    char name[260];
    ASSERT_TRUE(getLocalHostName(name, sizeof name));
    EXPECT_GT(std::strlen(name), 0u);

    // A null buffer or a zero size gives ErrorInvalidParameter. A one-byte buffer holds only the
    // terminator, so it gives ErrorInsufficientBuffer.
    EXPECT_FALSE(getLocalHostName(nullptr, 10));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidParameter);
    EXPECT_FALSE(getLocalHostName(name, 0));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInvalidParameter);
    char tiny[1];
    EXPECT_FALSE(getLocalHostName(tiny, sizeof tiny));
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Win32);
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInsufficientBuffer);
}

TEST(HL7SocketHandle, AddressText) {
    SockAddrIn address;
    ASSERT_TRUE(resolveAddress("127.0.0.1", "0", AF_INET, address));
    char text[16];
    // An 8-byte buffer is refused, while a 9-byte buffer below returns the first eight characters.
    // A null buffer and a zero address also give ErrorInsufficientBuffer.
    EXPECT_FALSE(socketAddressToString(text, 8, address));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInsufficientBuffer);
    EXPECT_FALSE(socketAddressToString(nullptr, 16, address));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInsufficientBuffer);
    EXPECT_FALSE(socketAddressToString(text, sizeof text, SockAddrIn{}));
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorInsufficientBuffer);

    ASSERT_TRUE(socketAddressToString(text, 9, address));
    EXPECT_STREQ(text, "127.0.0.");  // cut to fit
    ASSERT_TRUE(socketAddressToString(text, sizeof text, address));
    EXPECT_STREQ(text, "127.0.0.1");
}

TEST(HL7SocketHandle, ErrorTexts) {
    EXPECT_EQ(socketErrorText({ErrorDomain::Posix, ECONNRESET}), "Connection reset by peer");
    EXPECT_EQ(socketErrorText({ErrorDomain::Win32, platform::win32::ErrorAccessDenied}), "Access is denied.");
    // A Win32-domain code with no known text comes back in hex: 10054 is 0x2746.
    EXPECT_EQ(socketErrorText({ErrorDomain::Win32, 10054}), "Unknown error 0x2746");
    // lastSocketErrorText reads the code just set by setLastErrno, so nothing may run in between.
    platform::setLastErrno(ETIMEDOUT);
    EXPECT_EQ(lastSocketErrorText(), "Connection timed out");
}

// One row of the table: name labels the test, and loss is the expected isConnectionLoss result for
// that error and socket type.
struct LossCase {
    const char* name;
    int error;
    int socketType;
    bool loss;
};

// googletest calls this to print a parameter in failure messages, showing only its name.
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class ConnectionLoss : public testing::TestWithParam<LossCase> {};

TEST_P(ConnectionLoss, EndsReceiving) {
    EXPECT_EQ(isConnectionLoss(GetParam().error, GetParam().socketType), GetParam().loss);
}

// Listed network and connection errors end a stream connection, but EINTR and ENOMEM do not. For
// datagrams, ConnectionReset is not a loss. The name generator needs each name to be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Errors, ConnectionLoss,
    testing::Values(LossCase{"NotSocket", wsa::NotSocket, SOCK_STREAM, true},
                    LossCase{"NetworkDown", wsa::NetworkDown, SOCK_STREAM, true},
                    LossCase{"NetworkUnreachable", wsa::NetworkUnreachable, SOCK_STREAM, true},
                    LossCase{"NetworkReset", wsa::NetworkReset, SOCK_STREAM, true},
                    LossCase{"ConnectionAborted", wsa::ConnectionAborted, SOCK_STREAM, true},
                    LossCase{"ConnectionReset", wsa::ConnectionReset, SOCK_STREAM, true},
                    LossCase{"NotConnected", wsa::NotConnected, SOCK_STREAM, true},
                    LossCase{"Shutdown", wsa::Shutdown, SOCK_STREAM, true},
                    LossCase{"HostDown", wsa::HostDown, SOCK_STREAM, true},
                    LossCase{"HostUnreachable", wsa::HostUnreachable, SOCK_STREAM, true},
                    LossCase{"Interrupted", EINTR, SOCK_STREAM, false},
                    LossCase{"OutOfMemory", ENOMEM, SOCK_STREAM, false},
                    LossCase{"DatagramNotSocket", wsa::NotSocket, SOCK_DGRAM, true},
                    LossCase{"DatagramNetworkDown", wsa::NetworkDown, SOCK_DGRAM, true},
                    LossCase{"DatagramReset", wsa::ConnectionReset, SOCK_DGRAM, false}),
    [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

}  // namespace
