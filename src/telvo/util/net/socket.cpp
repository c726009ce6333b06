/*
 * Runs one connection over the platform socket calls: a connect with a bounded wait, whole-buffer
 * sends and receives, failures turned into SocketException, and a cheap check of an idle
 * connection. The receiving methods meet in receive(), which hands out bytes already read ahead
 * before it asks the system for more; close() and the idle check drop those bytes. connect() and
 * close() change the descriptor under one process-wide mutex that shutdownForWakeUp also takes,
 * while sends and receives use it unlocked on the owning thread.
 */
#include "telvo/util/net/socket.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(throwSockExcep);
TELVO_FAIL_POINT_DEFINE(socketConnectTimesOut);

namespace {

// Whole seconds with the fraction dropped, so a difference of 5 can be little more than 4 real
// seconds: 10.9 and 15.0 count as 10 and 15.
long long nowSecs() {
    return static_cast<long long>(curTimeMillis64() / 1000);
}

// The time-out in whole milliseconds, at least 1 for any positive time-out:
// a fraction of a second never turns into "no time-out".
int timeoutMillis(double seconds) {
    // Written as a negation so that NaN also ends here, along with zero and negative values.
    if (!(seconds > 0))
        return 0;
    // 2.5 seconds gives 2500; 0.0004 gives 0.4, rounds to 0 and is raised to 1. The upper bound is
    // the largest int, so the cast cannot overflow.
    const double millis = std::round(seconds * 1000.0);
    return static_cast<int>(std::clamp(millis, 1.0, 2147483647.0));
}

// Held while a socket's descriptor is set or closed by its own thread and
// while another thread shuts it down for a wake-up, so that the wake-up
// never reads the descriptor while it changes nor shuts down a number that
// was closed and may already name another file.
mutex descriptorChange("Socket::descriptorChange");

}  // namespace

// The check clock starts at construction, so isStillConnected does not poll a new socket at once.
Socket::Socket(double timeout, int logLevel)
    : _timeout(timeout), _lastValidityCheckAtSecs(nowSecs()), _logLevel(logLevel) {}

// Takes over fd, which the destructor closes. _timeout stays 0, so a failed send or receive here
// is not classed as a time-out.
Socket::Socket(int fd, const SockAddr& remote)
    : _fd(fd), _remote(remote), _lastValidityCheckAtSecs(nowSecs()) {
    if (fd >= 0)
        _local = getLocalAddrForBoundSocketFd(fd);
}

Socket::~Socket() {
    close();
}

bool Socket::connect(SockAddr& farEnd) {
    // Stored before anything can fail, so that log lines and remoteString() name the peer
    // afterwards.
    _remote = farEnd;
    if (!farEnd.isValid()) {
        warning() << "Failed to connect to " << farEnd.unresolvedHost() << ":" << farEnd.getPort()
                  << ", reason: " << farEnd.resolveError();
        return false;
    }

    // Created outside the lock, which all sockets share, so that it is held for the assignment
    // only. The socket must have no open descriptor at this point, because the old number is
    // overwritten.
    const int created = platform::createSocket(_remote.getType());
    {
        mutex::Guard guard(descriptorChange);
        _fd = created;
    }
    if (_fd < 0) {
        LOG(_logLevel) << "ERROR: connect invalid socket " << errnoWithDescription();
        return false;
    }
    if (_timeout > 0)
        setSockTimeouts(_fd, _timeout);

    const platform::ConnectStart start =
        platform::startConnect(_fd, _remote.raw(), _remote.addressSize);
    platform::ConnectOutcome outcome = platform::ConnectOutcome::connected;
    // Tested before the fail point, so a connect that failed at once is reported as failed and not
    // as timed out. A connect that completed at once matches no branch and keeps the initial
    // outcome.
    if (start == platform::ConnectStart::failed) {
        outcome = platform::ConnectOutcome::failed;
    } else if (socketConnectTimesOut.shouldFail()) {
        // Taken whether or not the connect has already completed, so that the
        // time-out path is the same on every run.
        platform::endConnect(_fd);
        outcome = platform::ConnectOutcome::timedOut;
    } else if (start == platform::ConnectStart::inProgress) {
        outcome = platform::waitForConnect(_fd, kConnectTimeoutMillis);
    }

    switch (outcome) {
        case platform::ConnectOutcome::connected:
            // TCP_NODELAY belongs to TCP; a local socket has no such option.
            if (_remote.getType() != AF_UNIX)
                disableNagle(_fd);
            // Read only now, because the system chooses the local address and port while
            // connecting.
            _local = getLocalAddrForBoundSocketFd(_fd);
            _fdCreationMicroSec = static_cast<long long>(curTimeMicros64());
            _awaitingHandshake = false;
            return true;
        case platform::ConnectOutcome::failed: {
            // Taken first: printing the address goes through the resolver,
            // which sets the last socket error.
            const int error = platform::lastSocketError();
            warning() << "Failed to connect to " << _remote.getAddr() << ":" << _remote.getPort()
                      << ", reason: " << errnoWithDescription(error);
            close();
            return false;
        }
        case platform::ConnectOutcome::timedOut:
            close();
            return false;
    }
    return false;
}

void Socket::close() {
    // Cleared even when there is no descriptor, so that bytes of an old connection never reach a
    // receive on the next one.
    _readAheadStart = _readAheadEnd = 0;
    // Read without the lock, since only the owning thread changes _fd.
    if (_fd < 0)
        return;
    mutex::Guard guard(descriptorChange);
    // Shutting down first ends the connection even if another copy of the descriptor is still
    // open. Setting -1 under the same guard means a wake-up sees either the live number or none.
    platform::shutdownSocket(_fd);
    platform::closeSocket(_fd);
    _fd = -1;
}

// Leaves the read-ahead bytes alone, as they belong to the owner's thread: its next receive still
// gets them before it notices the shutdown.
void Socket::shutdownForWakeUp() {
    mutex::Guard guard(descriptorChange);
    if (_fd >= 0)
        platform::shutdownSocket(_fd);
}

// _timeout is not touched, so on a socket built with 0 an expiry of this limit is thrown as
// SEND_ERROR or RECV_ERROR.
void Socket::setTimeout(double seconds) {
    setSockTimeouts(_fd, seconds);
}

void Socket::send(const char* data, int length, const char* context) {
    while (length > 0) {
        const int sent = sendRaw(data, length, context);
        // Counted piece by piece, so bytes that left before a later failure stay in the total.
        _bytesOut += sent;
        // A larger count would turn length negative and move data past the buffer.
        fassert(16507, sent <= length);
        length -= sent;
        data += sent;
    }
}

// Each part is sent on its own; if a later one throws, the earlier parts have already gone out.
void Socket::send(const std::vector<std::pair<char*, int>>& data, const char* context) {
    for (const auto& part : data)
        send(part.first, part.second, context);
}

int Socket::sendRaw(const char* data, int length, const char* context) {
    // Sets the error a real failure would leave; handleSendError then throws, so the send below is
    // not reached.
    if (throwSockExcep.shouldFail()) {
        platform::setLastSocketError(platform::networkUnreachableError());
        handleSendError(-1, context);
    }
    const ssize_t sent = platform::sendSome(_fd, data, static_cast<std::size_t>(length));
    if (sent < 0)
        handleSendError(static_cast<int>(sent), context);
    return static_cast<int>(sent);
}

// recvSome gives at least 1 byte or throws, so the loop ends. For 16 bytes with 10 read ahead, the
// first round takes 10 and the next asks for 6.
void Socket::recv(char* buffer, int length) {
    while (length > 0) {
        const int received = recvSome(buffer, length);
        fassert(16508, received <= length);
        length -= received;
        buffer += received;
    }
}

bool Socket::recvUnlessClosed(char* buffer, int length) {
    // An empty request does not touch the socket, so true says nothing about the peer here.
    if (length <= 0)
        return true;
    bool closed = false;
    const int received = receive(buffer, length, &closed);
    if (closed)
        return false;
    // receive() does not count, so the first piece is added here; recv() counts the rest and
    // throws CLOSED if the peer ends midway.
    _bytesIn += received;
    fassert(16508, received <= length);
    recv(buffer + received, length - received);
    return true;
}

int Socket::recvSome(char* buffer, int max) {
    const int received = recvRaw(buffer, max);
    _bytesIn += received;
    return received;
}

int Socket::recvRaw(char* buffer, int max) {
    return receive(buffer, max, nullptr);
}

// With bytes 16 to 99 waiting and max 50, it copies 50 and leaves 34; a larger max gets just what
// is there. Equal start and end mean empty.
int Socket::takeReadAhead(char* buffer, int max) {
    const int taken = std::min(max, _readAheadEnd - _readAheadStart);
    std::memcpy(buffer, _readAhead.get() + _readAheadStart, static_cast<std::size_t>(taken));
    _readAheadStart += taken;
    return taken;
}

int Socket::receive(char* buffer, int max, bool* closed) {
    // Earlier bytes must go out first to keep the stream in order. The result may be shorter than
    // max, and a closed peer is noticed only once they are used up.
    if (_readAheadEnd > _readAheadStart)
        return takeReadAhead(buffer, max);
    if (throwSockExcep.shouldFail()) {
        platform::setLastSocketError(platform::networkUnreachableError());
        handleRecvError(-1, max);
    }
    // A short read (a message's header, say) takes what else has arrived
    // too, so that a message that came whole costs one receive.
    const bool ahead = max < kReadAheadBytes;
    // Allocated at the first short receive and then kept; a socket that only makes large receives
    // never needs it.
    if (ahead && !_readAhead)
        _readAhead = std::make_unique<char[]>(kReadAheadBytes);
    // A request for 1023 bytes goes through the read-ahead buffer, one for 1024 straight into the
    // caller's.
    char* const target = ahead ? _readAhead.get() : buffer;
    const ssize_t received =
        platform::recvSome(_fd, target, static_cast<std::size_t>(ahead ? kReadAheadBytes : max));
    if (received == 0 && closed) {
        logClosedRecv();
        *closed = true;
        return 0;
    }
    // Does not return, so below this point received is at least 1. Errors throw even when closed
    // is given; only an orderly end is reported through it.
    if (received <= 0)
        handleRecvError(static_cast<int>(received), max);
    if (!ahead)
        return static_cast<int>(received);
    // The buffer was found empty above, so refilling it loses nothing. If 300 bytes arrive for a
    // request of 16, the caller gets 16 and 284 wait.
    _readAheadStart = 0;
    _readAheadEnd = static_cast<int>(received);
    return takeReadAhead(buffer, max);
}

void Socket::handleSendError(int result, const char* context) {
    (void)result;
    // Read before any logging, because remoteString() goes through the resolver and may replace
    // the last socket error.
    const int error = platform::lastSocketError();
    if (platform::isTimedOutError(error) && _timeout != 0) {
        LOG(_logLevel) << "Socket " << context << " send() timed out " << remoteString();
        throw SocketException(SocketException::SEND_TIMEOUT, remoteString());
    }
    LOG(_logLevel) << "Socket " << context << " send() " << errnoWithDescription(error) << ' '
                   << remoteString();
    throw SocketException(SocketException::SEND_ERROR, remoteString());
}

void Socket::handleRecvError(int result, int length) {
    (void)length;
    // Zero is the peer's orderly end, which sets no error code, so the last error is not
    // consulted.
    if (result == 0) {
        logClosedRecv();
        throw SocketException(SocketException::CLOSED, remoteString());
    }
    const int error = platform::lastSocketError();
    if (platform::isTimedOutError(error) && _timeout > 0) {
        LOG(_logLevel) << "Socket recv() timeout  " << remoteString();
        throw SocketException(SocketException::RECV_TIMEOUT, remoteString());
    }
    LOG(_logLevel) << "Socket recv() " << errnoWithDescription(error) << ' ' << remoteString();
    throw SocketException(SocketException::RECV_ERROR, remoteString());
}

void Socket::logClosedRecv() const {
    LOG(3) << "Socket recv() conn closed? " << remoteString();
}

bool Socket::isStillConnected() {
    const long long now = nowSecs();
    const long long idleSecs = now - _lastValidityCheckAtSecs;
    // True here means that no check was due, not that the peer was found alive. The time runs from
    // the last check or construction, not from the last traffic.
    if (idleSecs < kValidityCheckIntervalSecs)
        return true;
    _lastValidityCheckAtSecs = now;

    platform::PollEntry entry;
    entry.fd = _fd;
    // A wait of 0 makes the poll return at once. Its error is saved next, before the log line
    // calls remoteString().
    const int result = platform::pollSockets(&entry, 1, 0);
    const int pollError = platform::lastSocketError();
    LOG(2) << "polling for status of connection to " << remoteString() << ", "
           << (result == 0 ? "no events" : result == -1 ? "error detected" : "event detected");

    const std::string idleSuffix = " (idle " + std::to_string(idleSecs) + " secs," +
        " remote host " + remoteString() + ")";
    // Bytes read ahead no longer show in the poll, so they are looked for separately. Kept, they
    // would be handed to the next receive as if they were its answer.
    if (_readAheadEnd > _readAheadStart) {
        const int pending = _readAheadEnd - _readAheadStart;
        _readAheadStart = _readAheadEnd = 0;
        error() << "Socket found pending " << pending << " bytes of data during connectivity check" << idleSuffix;
        return false;
    }
    if (result == 0)
        return true;
    // A poll that itself failed tells nothing about the peer, so the connection is kept.
    if (result < 0) {
        warning() << "Socket poll() failed during connectivity check" << idleSuffix
                  << causedBy(errnoWithDescription(pollError));
        return true;
    }

    // Tested before the hang-up flag, because a closed peer also shows as readable; the receive
    // tells an end (0) from stray data. It bypasses the read-ahead buffer and the byte count.
    if (entry.readable) {
        char scratch[1024];
        const ssize_t received = platform::recvSome(_fd, scratch, sizeof(scratch));
        if (received < 0)
            warning() << "Socket recv() failed during connectivity check" << idleSuffix
                      << causedBy(errnoWithDescription(platform::lastSocketError()));
        else if (received == 0)
            log() << "Socket closed remotely, no longer connected" << idleSuffix;
        else
            error() << "Socket found pending " << received
                    << " bytes of data during connectivity check" << idleSuffix;
    } else if (entry.hangUp) {
        log() << "Socket hangup detected, no longer connected" << idleSuffix;
    } else if (entry.error) {
        log() << "Socket error detected, no longer connected" << idleSuffix;
    } else if (entry.invalid) {
        error() << "Socket descriptor detected as invalid" << idleSuffix;
    } else {
        error() << "Socket had unknown event (" << static_cast<int>(entry.events) << ")"
                << idleSuffix;
    }
    // The descriptor stays open; closing it is left to the owner.
    return false;
}

void setSockTimeouts(int sock, double seconds) {
    const int millis = timeoutMillis(seconds);
    if (!platform::setReceiveTimeoutMillis(sock, millis)) {
        LOG(4) << "unable to set SO_RCVTIMEO";
    }
    platform::setSendTimeoutMillis(sock, millis);
}

void disableNagle(int sock) {
    if (!platform::setNoDelay(sock))
        error() << "disableNagle failed: " << errnoWithDescription();
    // Tried whether or not the first option succeeded, as the two are independent.
    if (!platform::setKeepAlive(sock))
        error() << "SO_KEEPALIVE failed: " << errnoWithDescription();
}

SockAddr getLocalAddrForBoundSocketFd(int fd) {
    SockAddr local;
    // Goes in as the room available and comes back as the bytes filled, which becomes addressSize.
    socklen_t length = sizeof(local.sa);
    if (platform::localSocketAddress(fd, &local.sa, &length) != 0) {
        warning() << "Could not resolve local address for socket with fd " << fd << ": "
                  << errnoWithDescription(platform::lastSocketError());
        return SockAddr();
    }
    local.addressSize = length;
    return local;
}

int socketGetLastError() {
    return platform::lastSocketError();
}

}  // namespace telvo
