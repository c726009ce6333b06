// Socket: one TCP connection, outgoing or accepted. It connects with a
// bounded wait (at most kConnectTimeoutMillis), sends and receives whole
// buffers in blocking mode under the descriptor's time-outs (a receive of
// fewer than kReadAheadBytes takes up to that many of the bytes that have
// arrived, and later receives are served from them first), counts the bytes
// that pass, turns every failed send or receive into a SocketException of a
// fixed kind (with a fixed log line), and checks an idle connection for a
// hang-up without blocking.
//
// A socket belongs to one thread at a time and is owned through a shared
// pointer once a messaging port or the listener holds it; its destructor
// closes it. Another thread may end a blocked call only with
// shutdownForWakeUp, never by closing the descriptor under it.
//
// Fail points: "throwSockExcep" makes a send or receive fail before any byte
// moves (as an unreachable network); "socketConnectTimesOut" makes the
// connect's wait end at once as a time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/util/fail_point.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

extern FailPoint throwSockExcep;
extern FailPoint socketConnectTimesOut;

class Socket {
public:
    static constexpr int kConnectTimeoutMillis = 5000;
    // isStillConnected polls at most once in this many seconds.
    static constexpr int kValidityCheckIntervalSecs = 5;
    // How many bytes a short receive may take ahead of what it asked for.
    static constexpr int kReadAheadBytes = 1024;

    // An unconnected socket. timeout (seconds, 0 for none) is applied to the
    // descriptor on connect and decides whether a failed send or receive
    // counts as a time-out; logLevel is the debug level of its failure lines.
    explicit Socket(double timeout = 0, int logLevel = 0);
    // Wraps an accepted descriptor and its peer's address.
    Socket(int fd, const SockAddr& remote);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    // Connects to the peer: true when connected. An unresolved address is
    // refused with a warning and never dialled; a refused connect is logged
    // and closes the socket; a wait that runs out closes it without a line.
    bool connect(SockAddr& farEnd);
    // Shuts down and closes the descriptor; harmless when there is none.
    void close();
    // Shuts down both directions without closing, so that another thread's
    // blocked call returns; the owner still closes the socket.
    void shutdownForWakeUp();

    // Applies a time-out (seconds) to the descriptor; the construction
    // time-out stays what it was.
    void setTimeout(double seconds);

    // Sends every byte or throws SEND_ERROR / SEND_TIMEOUT; the context word
    // appears only in log lines.
    void send(const char* data, int length, const char* context);
    void send(const std::vector<std::pair<char*, int>>& data, const char* context);
    // One send; the bytes sent (not counted), or throws.
    int sendRaw(const char* data, int length, const char* context);

    // Receives exactly length bytes or throws CLOSED, RECV_ERROR or
    // RECV_TIMEOUT.
    void recv(char* buffer, int length);
    // As recv, except that a peer that closed the connection before the
    // first byte gives false (after the line a closed receive logs) instead
    // of throwing CLOSED: a reader at a message boundary sees an orderly end
    // without an exception. A close after some bytes still throws CLOSED.
    bool recvUnlessClosed(char* buffer, int length);
    // One receive: at least 1 byte, at most max; or throws.
    int recvSome(char* buffer, int max);
    // As recvSome, without counting.
    int recvRaw(char* buffer, int max);

    // False when a poll finds the peer gone, an error, or unread data (which
    // is consumed, bytes read ahead included); true otherwise, and within kValidityCheckIntervalSecs of
    // the last poll without polling.
    bool isStillConnected();

    std::string remoteString() const {
        return _remote.toString();
    }
    SockAddr remoteAddr() const {
        return _remote;
    }
    SockAddr localAddr() const {
        return _local;
    }
    int getLogLevel() const {
        return _logLevel;
    }
    int rawFD() const {
        return _fd;
    }
    long long getSockCreationMicroSec() const {
        return _fdCreationMicroSec;
    }
    long long getBytesIn() const {
        return _bytesIn;
    }
    long long getBytesOut() const {
        return _bytesOut;
    }
    bool isAwaitingHandshake() const {
        return _awaitingHandshake;
    }
    void setHandshakeReceived() {
        _awaitingHandshake = false;
    }

private:
    // Tests reach the connectivity check's clock through it.
    friend class SocketTestAccess;

    [[noreturn]] void handleSendError(int result, const char* context);
    [[noreturn]] void handleRecvError(int result, int length);
    void logClosedRecv() const;
    // One receive of at least 1 and at most max bytes, the bytes read ahead
    // first; not counted. A peer that closed the connection throws CLOSED,
    // or, given closed, sets it and answers 0.
    int receive(char* buffer, int max, bool* closed);
    int takeReadAhead(char* buffer, int max);

    int _fd = -1;
    long long _fdCreationMicroSec = 0;
    SockAddr _local;
    SockAddr _remote;
    double _timeout = 0;
    long long _bytesIn = 0;
    long long _bytesOut = 0;
    long long _lastValidityCheckAtSecs = 0;
    int _logLevel = 0;
    bool _awaitingHandshake = true;
    // Bytes received and not yet handed out: [_readAheadStart, _readAheadEnd).
    std::unique_ptr<char[]> _readAhead;
    int _readAheadStart = 0;
    int _readAheadEnd = 0;
};

// SO_RCVTIMEO and SO_SNDTIMEO: a time-out above 0 seconds sets
// max(1, its milliseconds); 0 sets none.
void setSockTimeouts(int sock, double seconds);
// TCP_NODELAY and SO_KEEPALIVE on; failures are logged only.
void disableNagle(int sock);
// The descriptor's local address; unset (with a warning) when unreadable.
SockAddr getLocalAddrForBoundSocketFd(int fd);
// The calling thread's last socket error.
int socketGetLastError();

}  // namespace telvo
