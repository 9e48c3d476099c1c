/*
 * Tests a thin layer over POSIX sockets whose failures are read through getLastError with
 * Winsock-style code names, plus alertable receives that complete through callbacks. Listener and
 * Connection build loopback TCP endpoints on kernel-chosen ports for most tests. ReceiveRecord
 * bundles an Overlapped, its buffer and the completions its callback saw, and the callback finds
 * the record again through overlapped.context. A receive started on a thread is pending only on
 * that thread, and its callback runs inside that thread's waitAlertable. Other tests check
 * close-on-exec, SIGPIPE, connect and wait timeouts, shutdown waking blocked calls, and the
 * resolver.
 */
#include "platform/AsyncReceive.h"
#include "platform/LastError.h"
#include "platform/MessageQueue.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using platform::ErrorDomain;

TEST(SocketErrors, WindowsCodesHaveTheirLinuxValues) {
    namespace wsa = platform::wsa;
    // The wsa names are the errno values themselves, so an error code from the system compares
    // equal without translation.
    EXPECT_EQ(wsa::BadAddress, EFAULT);
    EXPECT_EQ(wsa::NotSocket, ENOTSOCK);
    EXPECT_EQ(wsa::NetworkDown, ENETDOWN);
    EXPECT_EQ(wsa::NetworkUnreachable, ENETUNREACH);
    EXPECT_EQ(wsa::NetworkReset, ENETRESET);
    EXPECT_EQ(wsa::ConnectionAborted, ECONNABORTED);
    EXPECT_EQ(wsa::ConnectionReset, ECONNRESET);
    EXPECT_EQ(wsa::NotConnected, ENOTCONN);
    EXPECT_EQ(wsa::Shutdown, ESHUTDOWN);
    EXPECT_EQ(wsa::TimedOut, ETIMEDOUT);
    EXPECT_EQ(wsa::ConnectionRefused, ECONNREFUSED);
    EXPECT_EQ(wsa::HostDown, EHOSTDOWN);
    EXPECT_EQ(wsa::HostUnreachable, EHOSTUNREACH);
    EXPECT_EQ(wsa::AddressInUse, EADDRINUSE);
    EXPECT_EQ(platform::win32::ErrorAccessDenied, 5);
    EXPECT_EQ(platform::win32::ErrorInsufficientBuffer, 122);
}

TEST(SocketLayer, BrokenPipeSignalIsIgnored) {
    // Calling it twice must still leave SIGPIPE ignored.
    platform::ignoreBrokenPipeSignal();
    platform::ignoreBrokenPipeSignal();  // idempotent
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// Port and address go into network byte order; port 0 lets bind pick a free port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    // After binding to port 0, getsockname reads back the port the kernel chose. Failures are only
    // recorded, so a test goes on and shows the error where the socket is used.
    explicit Listener(int backlog = 8) {
        socket = platform::socketOpen(AF_INET, SOCK_STREAM);
        sockaddr_in address = loopback(0);
        EXPECT_TRUE(platform::socketBind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_TRUE(platform::socketListen(socket, backlog));
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The destructor always closes socket, so a test that closes it early must put another socket
    // in its place.
    ~Listener() { platform::socketClose(socket); }

    platform::Socket socket;
    std::uint16_t port = 0;
};

// A connected pair over loopback TCP.
struct Connection {
    // listener is declared first, so it is listening before this body runs. The kernel finishes
    // the handshake into the accept queue, so connect and then accept work on one thread.
    Connection() {
        client = platform::socketOpen(AF_INET, SOCK_STREAM);
        sockaddr_in address = loopback(listener.port);
        EXPECT_TRUE(
            platform::socketConnect(client, reinterpret_cast<sockaddr*>(&address), sizeof address, 5000));
        server = platform::socketAccept(listener.socket);
        EXPECT_NE(server, platform::InvalidSocket);
    }
    // A side set to InvalidSocket is skipped, which lets a test close one side itself.
    ~Connection() {
        if (client != platform::InvalidSocket) platform::socketClose(client);
        if (server != platform::InvalidSocket) platform::socketClose(server);
    }

    Listener listener;
    platform::Socket client = platform::InvalidSocket;
    platform::Socket server = platform::InvalidSocket;
};

TEST(SocketLayer, SocketsAreCloseOnExec) {
    Connection connection;
    for (platform::Socket socket : {connection.listener.socket, connection.client, connection.server}) {
        // Every socket from socketOpen and socketAccept must carry FD_CLOEXEC.
        EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC);
    }
}

TEST(SocketLayer, SendingToAClosedPeerFailsWithoutASignal) {
    // The default action of SIGPIPE would end the test process: MSG_NOSIGNAL
    // must keep it away even where nobody ignores the signal.
    struct sigaction saved {};
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &deflt, &saved);

    Connection connection;
    platform::socketClose(connection.server);
    connection.server = platform::InvalidSocket;
    const std::string data(4096, 'x');
    long result = 0;
    // The first sends can still land in the buffers before the peer's reset arrives. Up to 100
    // sends of 4096 bytes are tried until one fails.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = platform::socketSend(connection.client, data.data(), data.size(), 0, nullptr, 0);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(result, -1);
    const int error = platform::getLastError().code;
    // EPIPE or ECONNRESET, depending on whether the reset had been seen when the send failed.
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST(SocketLayer, ConnectToAnUnfilledAddressFails) {
    // connect with AF_UNSPEC "succeeds" on Linux.
    platform::Socket socket = platform::socketOpen(AF_INET, SOCK_STREAM);
    sockaddr_storage zero{};
    // socketConnect must refuse the zeroed family itself with EAFNOSUPPORT rather than report
    // success.
    EXPECT_FALSE(platform::socketConnect(socket, reinterpret_cast<sockaddr*>(&zero), sizeof zero, 1000));
    EXPECT_EQ(platform::getLastError().code, EAFNOSUPPORT);
    platform::socketClose(socket);
}

TEST(SocketLayer, ConnectRefused) {
    // A listener is opened and closed to get a port that was free a moment ago. Its socket is
    // replaced so the destructor still closes a valid one.
    Listener unused;
    const std::uint16_t port = unused.port;
    platform::socketClose(unused.socket);
    unused.socket = platform::socketOpen(AF_INET, SOCK_STREAM);  // closed by the destructor

    platform::Socket socket = platform::socketOpen(AF_INET, SOCK_STREAM);
    sockaddr_in address = loopback(port);
    EXPECT_FALSE(platform::socketConnect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address, 5000));
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Posix);
    // The refusal keeps the Posix domain, and its code equals ECONNREFUSED.
    EXPECT_EQ(platform::getLastError().code, platform::wsa::ConnectionRefused);
    platform::socketClose(socket);
}

TEST(SocketLayer, ConnectIsBoundedByItsTimeout) {
    // A listener whose accept queue is full lets new connection attempts wait.
    Listener listener(0);
    sockaddr_in address = loopback(listener.port);
    std::vector<platform::Socket> queued;
    for (int i = 0; i < 8; ++i) {
        platform::Socket s = platform::socketOpen(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(s);
    }
    platform::Socket socket = platform::socketOpen(AF_INET, SOCK_STREAM);
    EXPECT_FALSE(platform::socketConnect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address, 300));
    EXPECT_EQ(platform::getLastError().code, platform::wsa::TimedOut);
    // Blocking again afterwards.
    EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    platform::socketClose(socket);
    for (platform::Socket s : queued) platform::socketClose(s);
}

TEST(SocketLayer, WaitTimesOutAndSeesData) {
    Connection connection;
    // Nothing was sent, so a readable wait times out after 50 ms. A fresh connection is writable
    // at once, even with a zero timeout.
    EXPECT_EQ(platform::socketWait(connection.client, platform::SocketWait::Readable, 50),
              platform::WaitResult::TimedOut);
    EXPECT_EQ(platform::socketWait(connection.client, platform::SocketWait::Writable, 0),
              platform::WaitResult::Ready);
    ASSERT_EQ(platform::socketSend(connection.server, "hi", 2, 0, nullptr, 0), 2);
    EXPECT_EQ(platform::socketWait(connection.client, platform::SocketWait::Readable, platform::Infinite),
              platform::WaitResult::Ready);
    char buffer[8];
    EXPECT_EQ(platform::socketReceive(connection.client, buffer, sizeof buffer, 0, nullptr), 2);
}

TEST(SocketLayer, ShutdownWakesABlockedReceiveAndAccept) {
    Connection connection;
    // The -2 start values differ from both expected results, 0 and InvalidSocket, so an unchanged
    // value shows the call never returned.
    std::atomic<long> received{-2};
    std::atomic<platform::Socket> accepted{-2};
    platform::Thread receiver;
    platform::Thread acceptor;
    ASSERT_TRUE(receiver.start("test-recv", [&] {
        char buffer[16];
        received = platform::socketReceive(connection.client, buffer, sizeof buffer, 0, nullptr);
    }));
    ASSERT_TRUE(acceptor.start("test-accept", [&] { accepted = platform::socketAccept(connection.listener.socket); }));
    // Whether or not the threads are blocked yet, the shutdown ends their calls.
    EXPECT_TRUE(platform::socketShutdown(connection.client));
    EXPECT_TRUE(platform::socketShutdown(connection.listener.socket));
    ASSERT_TRUE(receiver.waitFor(10000));
    ASSERT_TRUE(acceptor.waitFor(10000));
    EXPECT_EQ(received.load(), 0);  // end of stream
    EXPECT_EQ(accepted.load(), platform::InvalidSocket);
}

TEST(SocketLayer, ResolverWithoutAddressConfiguration) {
    sockaddr_storage address{};
    // Numeric host and port text resolve without DNS, and the port comes back in network byte
    // order.
    ASSERT_TRUE(platform::resolveFirstAddress("127.0.0.1", "2100", AF_INET, address));
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in.sin_port), 2100);
    std::string text;
    ASSERT_TRUE(platform::addressToText(address, text));
    EXPECT_EQ(text, "127.0.0.1");

    // Port "0" is accepted, and IPv6 text comes back in its short form.
    ASSERT_TRUE(platform::resolveFirstAddress("::1", "0", AF_INET6, address));
    ASSERT_TRUE(platform::addressToText(address, text));
    EXPECT_EQ(text, "::1");

    // The .invalid domain never resolves; the failure is in the Resolver domain and still has a
    // readable text.
    EXPECT_FALSE(platform::resolveFirstAddress("no-such-host.invalid", "80", AF_INET, address));
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Resolver);
    EXPECT_FALSE(platform::errorText(platform::getLastError()).empty());
}

TEST(SocketLayer, EveryAddressOfAName) {
    // The stale entry checks that the vector is replaced, not appended to.
    std::vector<std::string> texts{"stale"};
    ASSERT_TRUE(platform::resolveAllAddresses("127.0.0.2", AF_INET, texts));
    EXPECT_EQ(texts, std::vector<std::string>{"127.0.0.2"});
    // /etc/hosts names localhost; each address once, whatever socket types there are.
    ASSERT_TRUE(platform::resolveAllAddresses("localhost", AF_INET, texts));
    // An address is listed once even when the resolver returns it for several socket types.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "127.0.0.1"), 1);
    EXPECT_FALSE(platform::resolveAllAddresses("no-such-host.invalid", AF_INET, texts));
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::Resolver);
}

TEST(SocketLayer, HostName) {
    std::string name;
    ASSERT_TRUE(platform::hostName(name));
    EXPECT_FALSE(name.empty());
    std::string canonical;
    EXPECT_TRUE(platform::canonicalHostName("localhost", canonical));
    EXPECT_FALSE(canonical.empty());
}

// ---------------------------------------------------------------- receives that complete later

struct Completion {
    // The fields hold what the callback got, plus the id of the thread it ran on.
    int error = -1;
    std::size_t bytes = 0;
    pid_t thread = 0;
};

// Declared here so ReceiveRecord::start can use it as its default callback.
void recordCompletion(int error, std::size_t bytes, platform::Overlapped* overlapped);

// One connection's receive: its record, buffer and the completions it saw.
struct ReceiveRecord {
    // context points back at this record, so a copied record would still point at the original.
    ReceiveRecord() { overlapped.context = this; }

    bool start(platform::Socket socket, platform::ReceiveCompletion completion = recordCompletion) {
        // The whole 64-byte buffer is offered, with no flags pointer.
        return platform::startReceive(socket, buffer.data(), buffer.size(), nullptr, &overlapped, completion);
    }

    platform::Overlapped overlapped;
    std::array<char, 64> buffer{};
    std::vector<Completion> completions;
};

void recordCompletion(int error, std::size_t bytes, platform::Overlapped* overlapped) {
    auto* record = static_cast<ReceiveRecord*>(overlapped->context);
    record->completions.push_back(Completion{error, bytes, platform::currentThreadId()});
}

TEST(AsyncReceive, CompletesInsideTheWaitOfTheStartingThread) {
    Connection connection;
    ReceiveRecord record;
    ASSERT_TRUE(record.start(connection.client));
    // The started receive counts as pending on this thread. A wait with no descriptor and 20 ms
    // times out without running the callback.
    EXPECT_EQ(platform::pendingReceives(), 1u);
    EXPECT_EQ(platform::waitAlertable(-1, 20), platform::AlertableResult::TimedOut);
    EXPECT_TRUE(record.completions.empty());

    ASSERT_EQ(platform::socketSend(connection.server, "hello", 5, 0, nullptr, 0), 5);
    // After data arrives, the wait runs the callback on the calling thread and returns
    // Completions. The pending count drops to zero, so a receive completes once and must be
    // started again.
    EXPECT_EQ(platform::waitAlertable(-1, 10000), platform::AlertableResult::Completions);
    ASSERT_EQ(record.completions.size(), 1u);
    EXPECT_EQ(record.completions[0].error, 0);
    EXPECT_EQ(record.completions[0].bytes, 5u);
    EXPECT_EQ(record.completions[0].thread, platform::currentThreadId());
    EXPECT_EQ(std::string(record.buffer.data(), 5), "hello");
    EXPECT_EQ(platform::pendingReceives(), 0u);

    // The peer closing completes a receive with 0 bytes.
    ASSERT_TRUE(record.start(connection.client));
    // Shutting down the server side is the peer closing, which completes the second receive with 0
    // bytes.
    platform::socketShutdown(connection.server);
    EXPECT_EQ(platform::waitAlertable(-1, 10000), platform::AlertableResult::Completions);
    ASSERT_EQ(record.completions.size(), 2u);
    EXPECT_EQ(record.completions[1].error, 0);
    EXPECT_EQ(record.completions[1].bytes, 0u);
}

TEST(AsyncReceive, AThreadMessageWakesTheWait) {
    Connection connection;
    platform::MessageQueue queue;
    queue.open();
    ReceiveRecord record;
    ASSERT_TRUE(record.start(connection.client));
    platform::Thread poster;
    ASSERT_TRUE(poster.start("test-post", [&] { queue.post(platform::ThreadMessage{0x501, nullptr}); }));
    // A post makes the queue's wake descriptor readable, so the wait returns Signalled without
    // running the receive's callback. The receive stays pending until it is cancelled.
    EXPECT_EQ(platform::waitAlertable(queue.wakeDescriptor(), 10000), platform::AlertableResult::Signalled);
    platform::ThreadMessage message;
    EXPECT_EQ(queue.tryGet(message), platform::MessageQueue::Next::Message);
    EXPECT_EQ(message.id, 0x501u);
    EXPECT_TRUE(record.completions.empty());
    platform::cancelReceives(connection.client);
    EXPECT_EQ(platform::pendingReceives(), 0u);
}

TEST(AsyncReceive, ReceivesArePerThread) {
    Connection connection;
    ReceiveRecord record;
    ASSERT_TRUE(record.start(connection.client));
    std::atomic<std::size_t> otherPending{99};
    platform::Thread other;
    // Pending receives are counted per thread: the other thread sees none while this one has one.
    ASSERT_TRUE(other.start("test-other", [&] { otherPending = platform::pendingReceives(); }));
    other.join();
    EXPECT_EQ(otherPending.load(), 0u);
    platform::cancelReceives(connection.client);
}

// Two connections ready at once: the first completion cancels the second's
// receive, which then must not run.
ReceiveRecord* cancelTarget = nullptr;
platform::Socket cancelSocket = platform::InvalidSocket;

// A callback has a fixed signature, so the target record and socket come through globals. The
// callback first records its own completion, then cancels the target socket's receive unless it is
// the target itself.
void cancelOtherCompletion(int error, std::size_t bytes, platform::Overlapped* overlapped) {
    recordCompletion(error, bytes, overlapped);
    auto* record = static_cast<ReceiveRecord*>(overlapped->context);
    if (record != cancelTarget) platform::cancelReceives(cancelSocket);
}

TEST(AsyncReceive, ACompletionMayCancelAnotherReceive) {
    Connection first;
    Connection second;
    ReceiveRecord a;
    ReceiveRecord b;
    ASSERT_TRUE(a.start(first.client, cancelOtherCompletion));
    ASSERT_TRUE(b.start(second.client, cancelOtherCompletion));
    ASSERT_EQ(platform::socketSend(first.server, "a", 1, 0, nullptr, 0), 1);
    ASSERT_EQ(platform::socketSend(second.server, "b", 1, 0, nullptr, 0), 1);
    // Both readable before the wait looks.
    ASSERT_EQ(platform::socketWait(first.client, platform::SocketWait::Readable, 10000), platform::WaitResult::Ready);
    // Both sockets are readable before the single wait looks, so b's callback would run in the
    // same wait unless a's cancellation stops it.
    ASSERT_EQ(platform::socketWait(second.client, platform::SocketWait::Readable, 10000), platform::WaitResult::Ready);

    cancelTarget = &b;  // a's completion cancels b
    cancelSocket = second.client;
    EXPECT_EQ(platform::waitAlertable(-1, 10000), platform::AlertableResult::Completions);
    EXPECT_EQ(a.completions.size(), 1u);
    // This holds only if a's callback runs first, in the order the receives were started.
    EXPECT_TRUE(b.completions.empty());
    EXPECT_EQ(platform::pendingReceives(), 0u);
}

TEST(AsyncReceive, RefusesMissingParts) {
    // Each call lacks one part: a valid socket, a buffer, a non-zero length, an overlapped or a
    // callback. Each is refused, nothing is left pending, and the last failure's code is EINVAL.
    ReceiveRecord record;
    EXPECT_FALSE(platform::startReceive(platform::InvalidSocket, record.buffer.data(), 1, nullptr, &record.overlapped,
                                        recordCompletion));
    EXPECT_FALSE(platform::startReceive(3, nullptr, 1, nullptr, &record.overlapped, recordCompletion));
    EXPECT_FALSE(platform::startReceive(3, record.buffer.data(), 0, nullptr, &record.overlapped, recordCompletion));
    EXPECT_FALSE(platform::startReceive(3, record.buffer.data(), 1, nullptr, nullptr, recordCompletion));
    EXPECT_FALSE(platform::startReceive(3, record.buffer.data(), 1, nullptr, &record.overlapped, nullptr));
    EXPECT_EQ(platform::getLastError().code, EINVAL);
    EXPECT_EQ(platform::pendingReceives(), 0u);
}

}  // namespace
