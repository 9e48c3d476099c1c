#pragma once

#include "platform/AsyncReceive.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Socket.h"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The TCP socket wrapper of the HL7 socket server and client.
//
// Errors: an operation that fails returns false, -1 or platform::InvalidSocket
// and leaves the cause as the calling thread's last error (platform/
// LastError.h), which the caller turns into text with lastSocketErrorText
// right after the call. Socket errors are errno values; the ones callers test
// are named in platform::wsa, the others the handle sets are
// platform::win32::ErrorAccessDenied (a socket is already held) and
// platform::win32::ErrorInsufficientBuffer (a text buffer is too small).
// Nothing here throws or logs.
//
// The time-out platform::Infinite waits without limit.

// A socket address of either family, sized for the largest (128 bytes).
// A new one is all zero.
struct SockAddrIn {
    sockaddr_storage storage{};

    int family() const { return storage.ss_family; }
    // The length system calls take: 16 for IPv4, 128 otherwise.
    socklen_t length() const;
    sockaddr* address() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // The port in host order; 0 for a family without ports.
    std::uint16_t port() const;
    // True when every byte is zero (nothing was filled in).
    bool isZero() const;
};

// One socket, or none.
//
// The handle has no destructor of its own and never closes on its own: the
// owner calls Close. A handle may be attached to a socket owned elsewhere, to
// call operations on it, and give it up with Detach before it goes away.
//
// Threads: the held socket value is atomic, so one thread may test IsOpen
// while another closes. Stopping a thread that is blocked in Receive or
// accept on the socket: call Shutdown (it wakes the thread), join the thread,
// then Close: Linux does not wake a thread blocked on a descriptor that is
// closed, and a closed descriptor number may at once name another file.
class HL7SocketHandle {
public:
    // CreateServerSocket options.
    static constexpr int ReuseAddress = 0x4;  // SO_REUSEADDR
    static constexpr int Broadcast = 0x20;    // SO_BROADCAST on IPv4 datagram sockets

    HL7SocketHandle() = default;
    HL7SocketHandle(const HL7SocketHandle&) = delete;
    HL7SocketHandle& operator=(const HL7SocketHandle&) = delete;

    // The held socket, or platform::InvalidSocket.
    platform::Socket GetSocket() const { return socket_.load(); }
    bool IsOpen() const { return GetSocket() != platform::InvalidSocket; }

    // Holds the given socket. False, keeping the old one, when one is held.
    bool Attach(platform::Socket socket);

    // Gives the socket up without closing it; the handle holds none afterwards.
    platform::Socket Detach() { return socket_.exchange(platform::InvalidSocket); }

    // When a socket is held: takes it out of the handle (of two threads
    // closing, only one gets it), shuts it down in both directions and closes
    // it. Nothing when none is held.
    void Close();

    // Shuts the held socket down in both directions without closing it:
    // threads blocked in Receive or accept on it return. The handle keeps it.
    void Shutdown();

    // SO_TYPE: SOCK_STREAM (1), SOCK_DGRAM (2); -1 when none is held or the
    // query fails.
    int GetSocketType() const;

    // The connected peer's address; false when none is held or the call fails.
    bool GetPeerName(SockAddrIn& address) const;

    // The socket's own address (a listener bound to port 0: the port it got);
    // false when none is held or the call fails.
    bool GetSockName(SockAddrIn& address) const;

    // Opens a bound socket; a stream socket also listens (SOMAXCONN).
    //   localAddress: null for any address of the family, with port read as a
    //     decimal number (outside 0 to 65535, or not a number: wsa::BadAddress);
    //     else resolved together with port.
    //   options: ReuseAddress, Broadcast. A stream socket always gets
    //     SO_REUSEADDR: on Linux it only lets a restarted server bind while
    //     old connections linger; it never lets two sockets listen on a port.
    // False when a socket is already held (win32::ErrorAccessDenied) or on
    // failure (the new socket is closed).
    bool CreateServerSocket(const char* localAddress, const char* port, int family, int type, int options);

    // Connects to host and port (text). localAddress: null, else bound first.
    // A host that cannot be resolved fails with the resolver's code; the
    // connect itself waits at most timeoutMs (wsa::TimedOut). False when a
    // socket is already held (win32::ErrorAccessDenied) or on failure (the
    // new socket is closed).
    bool Connect(const char* localAddress, const char* host, const char* port, int family, int type,
                 std::uint32_t timeoutMs = platform::Infinite);

    // Receives once, at most size bytes; from: the sender for datagram
    // sockets, else null. With a time-out other than Infinite it first waits
    // until the socket is readable. Returns the byte count; 0 when nothing
    // arrived within the time-out; -1 on failure, also when the peer closed
    // the connection (wsa::ConnectionReset) and when no socket is held
    // (wsa::NotSocket) or the buffer is null or empty.
    int Receive(void* buffer, std::size_t size, SockAddrIn* from, std::uint32_t timeoutMs);

    // Starts one receive of at most size bytes that completes later, on the
    // calling thread, inside its platform::waitAlertable (see
    // platform/AsyncReceive.h). The buffer, from and overlapped stay the
    // caller's and must live until the completion has run. Returns 0 (the
    // receive is pending; the completion always runs later), or -1 with the
    // last error set when it cannot start (no socket, null buffer, size 0).
    int ReceiveAsync(void* buffer, std::size_t size, SockAddrIn* from, platform::Overlapped* overlapped,
                     platform::ReceiveCompletion completion);

    // Sends all length bytes (to: the receiver for datagram sockets, else
    // null), in as many system calls as it takes. With a time-out other than
    // Infinite, the time-out bounds the whole send. Returns length when every
    // byte was sent; fewer (0 when nothing) when the time-out passed first,
    // with wsa::TimedOut as the last error; -1 on failure (no socket: -1 with
    // wsa::NotSocket; null data).
    int Send(const void* data, std::size_t length, const SockAddrIn* to, std::uint32_t timeoutMs);

private:
    // A new socket for CreateServerSocket and Connect; none while one is held.
    platform::Socket openNew(int family, int type) const;
    // Holds socket when ready (it is set up), else closes it keeping the cause.
    bool adopt(platform::Socket socket, bool ready);

    std::atomic<platform::Socket> socket_{platform::InvalidSocket};
};

// Shuts the socket down in both directions and closes it; true when the close
// succeeded.
bool closeSocket(platform::Socket socket);

// The next connection on a listening socket (the peer's address is not asked
// for); platform::InvalidSocket on failure, also when the listener was shut
// down.
platform::Socket acceptConnection(platform::Socket listening);

// The first address of host and port in the family. An empty or null host is
// this computer (getLocalHostName), an empty or null port "0". False with the
// resolver's code when nothing resolves.
bool resolveAddress(const char* host, const char* port, int family, SockAddrIn& address);

// This computer's name, the resolver's canonical name where it has one, into
// buffer (NUL-terminated). Null buffer or size 0: win32::ErrorInvalidParameter;
// a buffer too small: win32::ErrorInsufficientBuffer.
bool getLocalHostName(char* buffer, std::size_t size);

// The numeric text of the address (dotted IPv4 or IPv6, without port) into
// buffer, cut to fit. Null buffer, size 8 or less, or an address that has no
// text: win32::ErrorInsufficientBuffer.
bool socketAddressToString(char* buffer, std::size_t size, const SockAddrIn& address);

// The numeric text of the address for log lines; "" when it has none.
std::string socketAddressText(const SockAddrIn& address);

// The text of an error for the log lines of the socket server and client:
// the system's message for it, or "Unknown error 0x%lX" with the code when
// the system has none.
std::string socketErrorText(const platform::LastError& error);

// The same for the calling thread's last error.
std::string lastSocketErrorText();

// True when a receive error means the connection is gone and receiving
// should end (the peer reset or closed it, the network is down): for a
// stream socket wsa::NotSocket, NetworkDown, NetworkUnreachable,
// NetworkReset, ConnectionAborted, ConnectionReset, NotConnected, Shutdown,
// HostDown and HostUnreachable; for other socket types only NotSocket and
// NetworkDown.
bool isConnectionLoss(int error, int socketType);
