#pragma once

#include "platform/Event.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The socket calls of Windows Sockets, on POSIX sockets.
//
// Every call that fails returns its failure value (false, -1, InvalidSocket)
// and leaves the cause as the calling thread's last error (platform/LastError.h):
// an errno value for the socket calls, a resolver code for getaddrinfo. What
// differs from the plain POSIX calls, and why:
//   - sockets are made with SOCK_CLOEXEC, so a command the server runs never
//     inherits a connection;
//   - every send passes MSG_NOSIGNAL: a peer that has gone answers EPIPE, not
//     a signal that ends the process (ignoreBrokenPipeSignal covers the rest);
//   - time-outs wait with poll (no descriptor limit), and a wait or call that
//     a signal interrupts is resumed with the time that is left;
//   - connect takes a time-out (a non-blocking connect, then poll);
//   - the resolver is asked without AI_ADDRCONFIG, which on a host with only
//     a loopback interface refuses even "127.0.0.1".
// Closing a descriptor does not wake a thread blocked on it on Linux: the
// owner shuts it down (socketShutdown), joins that thread, then closes it.
//
// All functions may be called from any thread.
namespace platform {

using Socket = int;
inline constexpr Socket InvalidSocket = -1;

// Windows Sockets error codes the callers name, with the errno values that
// stand for them here. They arrive in the last error's errno code space.
namespace wsa {
inline constexpr int BadAddress = EFAULT;              // WSAEFAULT 10014: e.g. a port outside 0..65535
inline constexpr int NotSocket = ENOTSOCK;             // WSAENOTSOCK 10038: no socket held
inline constexpr int NetworkDown = ENETDOWN;           // WSAENETDOWN 10050
inline constexpr int NetworkUnreachable = ENETUNREACH; // WSAENETUNREACH 10051
inline constexpr int NetworkReset = ENETRESET;         // WSAENETRESET 10052
inline constexpr int ConnectionAborted = ECONNABORTED; // WSAECONNABORTED 10053
inline constexpr int ConnectionReset = ECONNRESET;     // WSAECONNRESET 10054: also "the peer closed"
inline constexpr int NotConnected = ENOTCONN;          // WSAENOTCONN 10057
inline constexpr int Shutdown = ESHUTDOWN;             // WSAESHUTDOWN 10058
inline constexpr int TimedOut = ETIMEDOUT;             // WSAETIMEDOUT 10060
inline constexpr int ConnectionRefused = ECONNREFUSED; // WSAECONNREFUSED 10061
inline constexpr int HostDown = EHOSTDOWN;             // WSAEHOSTDOWN 10064
inline constexpr int HostUnreachable = EHOSTUNREACH;   // WSAEHOSTUNREACH 10065
inline constexpr int AddressInUse = EADDRINUSE;        // WSAEADDRINUSE 10048
}  // namespace wsa

// Sets SIGPIPE to be ignored for the whole process. The Linux share of
// starting the socket layer: call it at process start, before any thread
// writes to a socket or pipe. Idempotent.
void ignoreBrokenPipeSignal();

// A new socket of the family and type (SOCK_STREAM, SOCK_DGRAM), close-on-exec.
Socket socketOpen(int family, int type);

// close(); true when it succeeded.
bool socketClose(Socket socket);

// shutdown() in both directions: wakes every thread blocked in receive or
// accept on the socket (they see end of stream or an error), the descriptor
// stays valid. A socket that was never connected answers ENOTCONN.
bool socketShutdown(Socket socket);

// setsockopt of a boolean SOL_SOCKET option (SO_REUSEADDR, SO_BROADCAST).
bool socketSetFlag(Socket socket, int option, bool on);

bool socketBind(Socket socket, const sockaddr* address, socklen_t length);
bool socketListen(Socket socket, int backlog);

// The next connection on a listening socket (close-on-exec); InvalidSocket on
// failure, also when a shutdown woke the call.
Socket socketAccept(Socket listening);

// Connects, waiting at most timeoutMs (Infinite: no limit). A connect that
// does not finish in time fails with ETIMEDOUT. The socket is blocking again
// afterwards.
bool socketConnect(Socket socket, const sockaddr* address, socklen_t length, std::uint32_t timeoutMs);

enum class SocketWait { Readable, Writable };
enum class WaitResult { Ready, TimedOut, Failed };

// Waits until the socket is readable or writable, at most timeoutMs (Infinite:
// no limit). An error or hang-up on the socket counts as ready, so that the
// next call reports it.
WaitResult socketWait(Socket socket, SocketWait what, std::uint32_t timeoutMs);

// One recv (or recvfrom when from is given): the byte count, 0 at end of
// stream, -1 on failure. flags as for recv (MSG_DONTWAIT).
long socketReceive(Socket socket, void* buffer, std::size_t size, int flags, sockaddr_storage* from);

// One send (sendto when to is given) with MSG_NOSIGNAL added to flags: the
// bytes the system took (possibly fewer than length), -1 on failure.
long socketSend(Socket socket, const void* data, std::size_t length, int flags, const sockaddr* to,
                socklen_t toLength);

// The socket's type (SO_TYPE), -1 on failure.
int socketType(Socket socket);

// The connected peer's address.
bool socketPeerName(Socket socket, sockaddr_storage& address);

// The socket's own address (getsockname): the port a listener bound to port 0 got.
bool socketLocalName(Socket socket, sockaddr_storage& address);

// The first address getaddrinfo gives for host and port (a number or a
// service name) in the family (AF_UNSPEC: any). The resolver's code is the
// last error on failure.
bool resolveFirstAddress(const char* host, const char* port, int family, sockaddr_storage& address);

// Every address getaddrinfo gives for host in the family (AF_UNSPEC: any), as
// text (inet_ntop), each once, in the resolver's order. False (last error from
// the resolver) when the name does not resolve.
bool resolveAllAddresses(const std::string& host, int family, std::vector<std::string>& texts);

// This machine's host name (gethostname).
bool hostName(std::string& name);

// The resolver's canonical name for a host; false (last error from the
// resolver) when the name does not resolve.
bool canonicalHostName(const std::string& host, std::string& canonical);

// The numeric text of an IPv4 or IPv6 address, without the port (inet_ntop).
bool addressToText(const sockaddr_storage& address, std::string& text);

}  // namespace platform
