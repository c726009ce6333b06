/*
 * Thin wrappers over the system's socket calls that leave the reason for a failure in errno,
 * except for the resolver functions, which return getaddrinfo's own codes. A connect with a time
 * limit runs in steps: startConnect makes the socket non-blocking, waitForConnect polls it while
 * the attempt is under way, and endConnect makes it blocking again on each path that ends the
 * attempt. Callers read the reason through lastSocketError and sort it with the predicates at the
 * end.
 */
#include "telvo/platform/socket_calls.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace telvo::platform {

namespace {

bool setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

bool setTimeoutOption(int fd, int name, int millis) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A value of 0 means no timeout to the kernel, so calls
    // then wait without limit.
    tv.tv_sec = millis / 1000;
    tv.tv_usec = (millis % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv)) == 0;
}

bool getTimeoutOption(int fd, int name, int* millis) {
    timeval tv{};
    socklen_t length = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, name, &tv, &length) != 0)
        return false;
    *millis = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return true;
}

}  // namespace

int createSocket(int family, int type) {
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    return ::socket(family, type | SOCK_CLOEXEC, 0);
}

int closeSocket(int fd) {
    return ::close(fd);
}

int shutdownSocket(int fd) {
    // Ends both directions but keeps the descriptor open; closeSocket is still needed to release
    // it.
    return ::shutdown(fd, SHUT_RDWR);
}

bool setReceiveTimeoutMillis(int fd, int millis) {
    return setTimeoutOption(fd, SO_RCVTIMEO, millis);
}

bool setSendTimeoutMillis(int fd, int millis) {
    return setTimeoutOption(fd, SO_SNDTIMEO, millis);
}

bool getReceiveTimeoutMillis(int fd, int* millis) {
    return getTimeoutOption(fd, SO_RCVTIMEO, millis);
}

bool getSendTimeoutMillis(int fd, int* millis) {
    return getTimeoutOption(fd, SO_SNDTIMEO, millis);
}

bool setNoDelay(int fd) {
    return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool setKeepAlive(int fd) {
    return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool setResetOnClose(int fd) {
    // Lingering on with a time of zero makes close drop unsent data and reset the connection
    // instead of ending it in the orderly way.
    const linger noLinger{1, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger)) == 0;
}

bool setReuseAddress(int fd) {
    // Takes effect at bind, so it has to be set before bindSocket.
    return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool setIPv6Only(int fd) {
    return setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
}

bool setNonBlocking(int fd, bool nonBlocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Starts from the flags read above so that the descriptor's other status flags survive; the
    // second system call is skipped when nothing changes.
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

int bindSocket(int fd, const sockaddr* address, socklen_t length) {
    return ::bind(fd, address, length);
}

int listenSocket(int fd, int backlog) {
    return ::listen(fd, backlog);
}

// peerLength works both ways: on entry it gives the room at peer, on return the size of the peer's
// address.
int acceptSocket(int fd, sockaddr_storage* peer, socklen_t* peerLength) {
    // accept4 without SOCK_NONBLOCK: the accepted socket is blocking whatever
    // the listening socket is.
    return ::accept4(fd, reinterpret_cast<sockaddr*>(peer), peerLength, SOCK_CLOEXEC);
}

ConnectStart startConnect(int fd, const sockaddr* address, socklen_t length) {
    if (!setNonBlocking(fd, true))
        return ConnectStart::failed;
    int result;
    do {
        result = ::connect(fd, address, length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        endConnect(fd);
        return ConnectStart::connected;
    }
    // The socket stays non-blocking on this path; waitForConnect restores it when the wait is
    // over.
    if (errno == EINPROGRESS)
        return ConnectStart::inProgress;
    endConnect(fd);
    return ConnectStart::failed;
}

ConnectOutcome waitForConnect(int fd, int timeoutMillis) {
    // A connecting socket turns writable when the attempt ends, whether it succeeded or not, so
    // readiness alone proves nothing; SO_ERROR below tells the two apart.
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMillis);
    } while (ready < 0 && errno == EINTR);
    // No error number is set for a timeout: the outcome itself is the only report.
    if (ready == 0) {
        endConnect(fd);
        return ConnectOutcome::timedOut;
    }
    int connectError = 0;
    if (ready < 0) {
        connectError = errno;
    } else {
        socklen_t length = sizeof(connectError);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &connectError, &length) != 0)
            connectError = errno;
    }
    endConnect(fd);
    if (connectError != 0) {
        // SO_ERROR delivers the reason as a value and not through errno, so it is put there for
        // the caller to read as after any other failed call.
        errno = connectError;
        return ConnectOutcome::failed;
    }
    return ConnectOutcome::connected;
}

void endConnect(int fd) {
    // Callers run this between a failure and its report, so the fcntl calls must not disturb
    // errno.
    const int saved = errno;
    setNonBlocking(fd, false);
    errno = saved;
}

ssize_t sendSome(int fd, const void* data, std::size_t length) {
    ssize_t result;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process. Fewer bytes than length may be sent;
        // the caller continues from the returned count.
        result = ::send(fd, data, length, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    return result;
}

ssize_t recvSome(int fd, void* buffer, std::size_t length) {
    ssize_t result;
    do {
        // For a stream socket and a nonzero length, 0 means that the peer has ended its sending
        // side.
        result = ::recv(fd, buffer, length, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

int pollSockets(PollEntry* entries, std::size_t count, int timeoutMillis) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        // With no events asked for, poll still reports hang-up, error and an invalid descriptor,
        // so an entry without wantRead is watched for those alone.
        fds[i].events = entries[i].wantRead ? (POLLIN | POLLRDNORM | POLLRDBAND) : 0;
        fds[i].revents = 0;
    }
    const int result = ::poll(fds.data(), fds.size(), timeoutMillis);
    for (std::size_t i = 0; i < count; ++i) {
        // After a timeout or a failed poll each entry is cleared, so no flags from an earlier call
        // linger.
        const short events = result > 0 ? fds[i].revents : 0;
        entries[i].events = events;
        entries[i].readable = (events & (POLLIN | POLLRDNORM | POLLRDBAND)) != 0;
        entries[i].hangUp = (events & POLLHUP) != 0;
        entries[i].error = (events & POLLERR) != 0;
        entries[i].invalid = (events & POLLNVAL) != 0;
    }
    return result;
}

int localSocketAddress(int fd, sockaddr_storage* address, socklen_t* length) {
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(address), length);
}

int resolveFirstAddress(const char* host, const char* service, int family, bool numericHost,
                        sockaddr_storage* address, socklen_t* length) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = family;
    // AI_NUMERICHOST makes a host that is not a literal address fail at once instead of starting a
    // name lookup.
    hints.ai_flags = numericHost ? AI_NUMERICHOST : 0;
    addrinfo* answers = nullptr;
    const int result = ::getaddrinfo(host, service, &hints, &answers);
    if (result != 0)
        return result;
    *length = answers->ai_addrlen;
    if (answers->ai_addrlen <= sizeof(sockaddr_storage))
        std::memcpy(address, answers->ai_addr, answers->ai_addrlen);
    ::freeaddrinfo(answers);
    return 0;
}

bool isHostNotFound(int resolverCode) {
    return resolverCode == EAI_NONAME
#ifdef EAI_NODATA
        || resolverCode == EAI_NODATA
#endif
        ;
}

int numericHostText(const sockaddr* address, socklen_t length, std::string* text) {
    char host[128];
    // An IPv4 address's numeric text is its dotted quad of decimal octets,
    // as getnameinfo writes it, written here without the resolver's set-up
    // and without a formatted print per octet.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof(v4));
        unsigned char octets[4];
        // The address is kept in network byte order, so its bytes in memory are already the octets
        // from left to right.
        std::memcpy(octets, &v4.sin_addr, sizeof(octets));
        char* out = host;
        for (int i = 0; i < 4; ++i) {
            const unsigned octet = octets[i];
            if (i > 0)
                *out++ = '.';
            if (octet >= 100)
                *out++ = static_cast<char>('0' + octet / 100);
            // Tests the whole octet, not the tens digit, so an inner zero is kept: 105 gives '1',
            // '0', '5', while 7 gives just '7'.
            if (octet >= 10)
                *out++ = static_cast<char>('0' + octet / 10 % 10);
            *out++ = static_cast<char>('0' + octet % 10);
        }
        text->assign(host, static_cast<std::size_t>(out - host));
        return 0;
    }
    const int result = ::getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (result == 0)
        *text = host;
    return result;
}

std::string resolverErrorText(int resolverCode) {
    // EAI_SYSTEM says that the real reason is in errno, so this must run before another call
    // changes it.
    if (resolverCode == EAI_SYSTEM)
        return std::strerror(errno);
    return ::gai_strerror(resolverCode);
}

int lastSocketError() {
    return errno;
}

void setLastSocketError(int code) {
    errno = code;
}

int networkUnreachableError() {
    return ENETUNREACH;
}

bool isTimedOutError(int code) {
    // An expired receive or send timeout is reported with these codes, and so is a non-blocking
    // call that would have to wait.
    return code == EAGAIN || code == EWOULDBLOCK;
}

bool isAddressInUseError(int code) {
    return code == EADDRINUSE;
}

bool isBadDescriptorError(int code) {
    return code == EBADF;
}

bool isConnectionAbortedError(int code) {
    return code == ECONNABORTED;
}

bool isOutOfDescriptorsError(int code) {
    // EMFILE is the process's own limit, ENFILE the whole system's.
    return code == EMFILE || code == ENFILE;
}

}  // namespace telvo::platform
