/*
 * Thin wrappers over POSIX socket and getaddrinfo calls that give each failure a single return
 * value and store its cause as the calling thread's last error: an errno value via setLastErrno,
 * or a resolver code via setLastResolverError. The fail and resolverFail helpers keep each call
 * down to one expression such as "call() == 0 || fail()". pollOne is the one waiting primitive,
 * used by both socketWait and socketConnect. Every blocking call retries on EINTR, so a signal
 * never shows up as a failure.
 */
#include "platform/Socket.h"

#include "platform/LastError.h"
#include "platform/PollDeadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace platform {
namespace {

// poll one descriptor, resumed after a signal with the time that is left.
WaitResult pollOne(int fd, short events, std::uint32_t timeoutMs) {
    // remainingMs is asked again on every pass of the loop, so a poll resumed after EINTR waits
    // only for the time still left, not the full timeoutMs again.
    const PollDeadline deadline(timeoutMs);
    pollfd entry{fd, events, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, deadline.remainingMs());
        if (ready > 0) {
            // poll reports a descriptor that is not open as ready with POLLNVAL, so this becomes
            // EBADF. POLLERR and POLLHUP fall through to Ready, so the caller's next call reports
            // them.
            if (entry.revents & POLLNVAL) {
                setLastErrno(EBADF);
                return WaitResult::Failed;
            }
            return WaitResult::Ready;
        }
        if (ready == 0) return WaitResult::TimedOut;
        if (errno != EINTR) {
            setLastErrno(errno);
            return WaitResult::Failed;
        }
    }
}

// Records errno and returns false. After "x == 0 || fail()" the result is true, or false with the
// last error set.
bool fail() {
    setLastErrno(errno);
    return false;
}

// A failed getaddrinfo as the last error: EAI_SYSTEM leaves its cause in errno.
bool resolverFail(int result) {
    // With EAI_SYSTEM the real cause is in errno, so it is stored in the errno code space instead
    // of as a resolver code.
    if (result == EAI_SYSTEM) return fail();
    setLastResolverError(result);
    return false;
}

}  // namespace

void ignoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

Socket socketOpen(int family, int type) {
    // OR-ing SOCK_CLOEXEC into the type sets close-on-exec when the socket is created, with no
    // window in which a spawned command could inherit it.
    Socket s = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0) setLastErrno(errno);
    return s < 0 ? InvalidSocket : s;
}

bool socketClose(Socket socket) { return ::close(socket) == 0 || fail(); }

bool socketShutdown(Socket socket) { return ::shutdown(socket, SHUT_RDWR) == 0 || fail(); }

bool socketSetFlag(Socket socket, int option, bool on) {
    int value = on ? 1 : 0;
    return ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0 || fail();
}

bool socketBind(Socket socket, const sockaddr* address, socklen_t length) {
    return ::bind(socket, address, length) == 0 || fail();
}

bool socketListen(Socket socket, int backlog) { return ::listen(socket, backlog) == 0 || fail(); }

Socket socketAccept(Socket listening) {
    for (;;) {
        // accept4 sets close-on-exec on the new connection in the same call. A socketShutdown on
        // the listener makes this fail with an error other than EINTR, so the loop ends with
        // InvalidSocket.
        Socket s = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) return s;
        if (errno != EINTR) {
            setLastErrno(errno);
            return InvalidSocket;
        }
    }
}

bool socketConnect(Socket socket, const sockaddr* address, socklen_t length, std::uint32_t timeoutMs) {
    // connect with AF_UNSPEC dissolves an association and "succeeds" on Linux;
    // an address that was never filled in must not count as connected.
    if (address == nullptr || length < sizeof(sa_family_t) || address->sa_family == AF_UNSPEC) {
        setLastErrno(EAFNOSUPPORT);
        return false;
    }
    // The original flags are kept so the blocking mode can be put back after the wait.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return fail();

    int error = 0;
    if (::connect(socket, address, length) != 0) {
        error = errno;
        // An interrupted connect goes on in the background just as EINPROGRESS does, so both wait
        // for writability and then read the outcome.
        if (error == EINPROGRESS || error == EINTR) {
            switch (pollOne(socket, POLLOUT, timeoutMs)) {
            case WaitResult::Ready: {
                socklen_t size = sizeof error;
                // Once the socket is writable, SO_ERROR holds the connect's result: 0 when it
                // connected, or a code such as ECONNREFUSED.
                if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                break;
            }
            case WaitResult::TimedOut:
                error = ETIMEDOUT;
                break;
            case WaitResult::Failed:
                // pollOne has already stored the cause as the last error, so the code is read back
                // from there.
                error = getLastError().code;
                break;
            }
        }
    }
    // Blocking mode is restored on every path. A failure to restore it is reported only when the
    // connect itself succeeded, so it never hides the connect's own error.
    if (::fcntl(socket, F_SETFL, flags) < 0 && error == 0) error = errno;
    if (error != 0) {
        setLastErrno(error);
        return false;
    }
    return true;
}

WaitResult socketWait(Socket socket, SocketWait what, std::uint32_t timeoutMs) {
    return pollOne(socket, what == SocketWait::Readable ? POLLIN : POLLOUT, timeoutMs);
}

long socketReceive(Socket socket, void* buffer, std::size_t size, int flags, sockaddr_storage* from) {
    for (;;) {
        // recvfrom overwrites fromLength, so it is reset to the full size before each attempt.
        socklen_t fromLength = sizeof(sockaddr_storage);
        ssize_t n = from ? ::recvfrom(socket, buffer, size, flags, reinterpret_cast<sockaddr*>(from), &fromLength)
                         : ::recv(socket, buffer, size, flags);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) {
            setLastErrno(errno);
            return -1;
        }
    }
}

long socketSend(Socket socket, const void* data, std::size_t length, int flags, const sockaddr* to,
                socklen_t toLength) {
    for (;;) {
        ssize_t n = to ? ::sendto(socket, data, length, flags | MSG_NOSIGNAL, to, toLength)
                       : ::send(socket, data, length, flags | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) {
            setLastErrno(errno);
            return -1;
        }
    }
}

int socketType(Socket socket) {
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        setLastErrno(errno);
        return -1;
    }
    return type;
}

bool socketPeerName(Socket socket, sockaddr_storage& address) {
    socklen_t size = sizeof address;
    return ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0 || fail();
}

bool socketLocalName(Socket socket, sockaddr_storage& address) {
    socklen_t size = sizeof address;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0 || fail();
}

bool resolveFirstAddress(const char* host, const char* port, int family, sockaddr_storage& address) {
    addrinfo hints{};
    hints.ai_family = family;
    addrinfo* list = nullptr;
    int result = ::getaddrinfo(host, port, &hints, &list);
    if (result != 0) return resolverFail(result);
    const addrinfo* first = list;
    // A list that is empty or has no usable address is reported as EAI_NONAME, the same as an
    // unknown name.
    if (first == nullptr || first->ai_addr == nullptr || first->ai_addrlen > sizeof address) {
        ::freeaddrinfo(list);
        setLastResolverError(EAI_NONAME);
        return false;
    }
    // Zeroing first leaves the bytes after ai_addrlen defined, for example the tail of the storage
    // after a 16-byte sockaddr_in.
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address, first->ai_addr, first->ai_addrlen);
    ::freeaddrinfo(list);
    return true;
}

bool resolveAllAddresses(const std::string& host, int family, std::vector<std::string>& texts) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result != 0) return resolverFail(result);
    texts.clear();
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        std::string text;
        // An address can appear more than once in getaddrinfo's list; the linear search keeps the
        // first and skips repeats. Entries whose family addressToText does not take are also
        // skipped.
        if (addressToText(address, text) && std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(std::move(text));
        }
    }
    ::freeaddrinfo(list);
    if (texts.empty()) {
        setLastResolverError(EAI_NONAME);
        return false;
    }
    return true;
}

bool hostName(std::string& name) {
    // gethostname gets one byte less than the buffer, so a truncated name still ends in the zero
    // the initializer put there.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return fail();
    name = buffer;
    return true;
}

bool canonicalHostName(const std::string& host, std::string& canonical) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result != 0) return resolverFail(result);
    // With AI_CANONNAME only the first entry carries ai_canonname, so only that one is checked.
    const bool named = list && list->ai_canonname;
    if (named) canonical = list->ai_canonname;
    ::freeaddrinfo(list);
    if (!named) setLastResolverError(EAI_NONAME);
    return named;
}

bool addressToText(const sockaddr_storage& address, std::string& text) {
    // INET6_ADDRSTRLEN is large enough for IPv4 text as well, so one buffer serves both families.
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address.ss_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    else if (address.ss_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (raw == nullptr) {
        setLastErrno(EAFNOSUPPORT);
        return false;
    }
    if (::inet_ntop(address.ss_family, raw, buffer, sizeof buffer) == nullptr) return fail();
    text = buffer;
    return true;
}

}  // namespace platform
