/*
 * Opens a server's listening sockets and hands each accepted connection to its handler.
 * openListeningSockets must succeed first: it turns the bind list into addresses, binds one socket
 * for each and registers it with the process-wide ListeningSockets. runAcceptLoop then polls the
 * sockets, numbers each new connection and passes it to accepted. The loop ends at shutdown or
 * when a listening socket is closed under it, which ListeningSockets::closeAll can do from
 * outside.
 */
#include "telvo/util/net/listen.h"

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/warning_logs.h"

namespace telvo {

namespace {

constexpr int kMaxConnections = 20000;
constexpr int kListenBacklog = 128;
// Also bounds how long an idle accept loop takes to notice a shutdown.
constexpr int kPollWaitMillis = 10;

// Appends value in decimal, as a stream with its default format writes it.
void appendDecimal(std::string& text, long long value) {
    // A 64-bit value needs at most 20 characters, 19 digits and a sign. to_chars writes no
    // terminating NUL, hence the append up to written.ptr.
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), value);
    text.append(digits, written.ptr);
}

// "connection accepted from <address> #<id> (<n> connection[s] now open)",
// where n counts the new connection beside the inUse already open; made
// whole and handed to the log stream at once, since each insertion streamed on
// its own costs more than the line's text.
std::string connectionAcceptedLine(const SockAddr& from, long long connectionId, int inUse) {
    std::string line;
    line.reserve(96);
    line += "connection accepted from ";
    line += from.toString();
    line += " #";
    appendDecimal(line, connectionId);
    line += " (";
    appendDecimal(line, inUse + 1);
    // With inUse 0 the line ends "(1 connection now open)", with 4 "(5 connections now open)".
    line += inUse == 0 ? " connection" : " connections";
    line += " now open)";
    return line;
}

// Closes a new listening descriptor unless it was handed over.
class SocketCloser {
public:
    explicit SocketCloser(int fd) : _fd(fd) {}
    ~SocketCloser() {
        if (_fd >= 0)
            platform::closeSocket(_fd);
    }
    // A copy would close the same descriptor twice, and by then the number may belong to another
    // socket.
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;
    void dismiss() {
        _fd = -1;
    }

private:
    int _fd;
};

}  // namespace

TicketHolder connTicketHolder(kMaxConnections);
std::atomic<long long> globalConnectionNumber{0};

// Splits a comma-separated list, one address for each piece in list order; an empty list means all
// interfaces. ips must not be null. A comma at the very end adds nothing, because the loop stops
// at the terminating NUL.
std::vector<SockAddr> ipToAddrs(const char* ips, int port, bool /*useUnixSockets*/) {
    std::vector<SockAddr> out;
    if (*ips == '\0') {
        out.push_back(SockAddr("0.0.0.0", port));
        if (IPv6Enabled())
            out.push_back(SockAddr("::", port));
        return out;
    }
    while (*ips) {
        const char* comma = std::strchr(ips, ',');
        const std::string piece = comma ? std::string(ips, comma) : std::string(ips);
        out.push_back(SockAddr(piece.c_str(), port));
        if (comma == nullptr)
            break;
        ips = comma + 1;
    }
    return out;
}

// Brings the configured connection limit within kMaxConnections: 500 is kept and logged, 30000 is
// cut to 20000.
void checkTicketNumbers() {
    const int total = connTicketHolder.outof();
    if (total == kMaxConnections)
        return;
    if (total < kMaxConnections) {
        LOG(1) << " only allowing " << total << " connections";
        return;
    }
    log() << " --maxConns too high, can only handle " << kMaxConnections;
    connTicketHolder.resize(kMaxConnections);
}

Listener::Listener(const std::string& name, const std::string& ip, int port, bool logConnect)
    : _port(port), _name(name), _ip(ip), _logConnect(logConnect) {}

Listener::~Listener() {
    // compare_exchange_strong needs a variable to write to on failure. timeTracker is cleared if
    // it still points to this listener; another listener's registration stays.
    const Listener* self = this;
    timeTracker.compare_exchange_strong(self, nullptr);
    // Balances the single increment in openListeningSockets. No descriptor is closed here; that is
    // left to ListeningSockets.
    if (_setupSocketsSuccessful)
        listenersWithSockets.fetch_sub(1);
}

// Takes the addresses in order and gives up at the first that cannot be opened. In a first call
// _setupSocketsSuccessful then stays false, and runAcceptLoop returns without listening.
void Listener::openListeningSockets() {
    checkTicketNumbers();
    _mine = ipToAddrs(_ip.c_str(), _port, useUnixSockets());
    for (const SockAddr& me : _mine) {
        // An address that did not resolve stands for the any-address; it is
        // never bound in its place.
        if (!me.isValid()) {
            error() << "listen(): cannot bind to \"" << me.unresolvedHost()
                    << "\", it does not resolve: " << me.resolveError();
            return;
        }
        const int sock = platform::createSocket(me.getType());
        if (sock < 0) {
            error() << "listen(): socket() failed " << errnoWithDescription(platform::lastSocketError())
                    << " for socket: " << me.toString();
            return;
        }
        // Covers each early return below, so a socket that could not be set up is closed again.
        SocketCloser closer(sock);
        if (me.getType() == AF_INET6 && !platform::setIPv6Only(sock))
            error() << "listen(): setsockopt(IPV6_V6ONLY) failed "
                    << errnoWithDescription(platform::lastSocketError());
        // A restarted listener binds while connections of the previous one
        // still sit in TIME_WAIT.
        if (!platform::setReuseAddress(sock))
            error() << "listen(): setsockopt(SO_REUSEADDR) failed "
                    << errnoWithDescription(platform::lastSocketError());

        if (platform::bindSocket(sock, me.raw(), me.addressSize) != 0) {
            // Saved first, because logging may make system calls that overwrite the last error.
            const int bindError = platform::lastSocketError();
            error() << "listen(): bind() failed " << errnoWithDescription(bindError)
                    << " for socket: " << me.toString();
            if (platform::isAddressInUseError(bindError))
                error() << "  addr already in use";
            return;
        }
        if (platform::listenSocket(sock, kListenBacklog) != 0) {
            error() << "listen(): listen() failed " << errnoWithDescription(platform::lastSocketError());
            return;
        }
        // The loop accepts only after a poll reports a pending connection;
        // non-blocking, an accept whose connection went away meanwhile
        // returns at once instead of holding up the loop.
        if (!platform::setNonBlocking(sock, true)) {
            error() << "listen(): fcntl(O_NONBLOCK) failed " << errnoWithDescription(platform::lastSocketError());
            return;
        }
        ListeningSockets::get()->add(sock);
        _socks.push_back(sock);
        // From here on ListeningSockets holds the descriptor for closing, so the closer must let
        // go of it.
        closer.dismiss();
    }
    // Counts this listener once, even if the method runs again.
    if (!_setupSocketsSuccessful)
        listenersWithSockets.fetch_add(1);
    _setupSocketsSuccessful = true;
}

// Asks the system for each socket's address, so a socket bound to port 0 reports the port it
// really got.
std::vector<SockAddr> Listener::boundAddresses() const {
    std::vector<SockAddr> out;
    for (int sock : _socks)
        out.push_back(getLocalAddrForBoundSocketFd(sock));
    return out;
}

void Listener::logListening(int port, bool ssl) {
    log() << _name << (_name.empty() ? "" : " ") << "waiting for connections on port " << port
          << (ssl ? " ssl" : "");
}

// Accepts at most one connection a turn and hands it over on this same thread, so a slow
// accepted() delays the next accept.
void Listener::runAcceptLoop() {
    if (!_setupSocketsSuccessful)
        return;
    // Given port 0, the sockets listen on the port the system chose.
    const std::vector<SockAddr> bound = boundAddresses();
    const int port = _port == 0 && !bound.empty() ? static_cast<int>(bound.front().getPort()) : _port;
    logListening(port, false);

    std::vector<platform::PollEntry> entries(_socks.size());
    while (!inShutdown()) {
        for (std::size_t i = 0; i < _socks.size(); ++i) {
            // Reset each turn, so no flag from the previous poll is taken for a new event.
            entries[i] = platform::PollEntry();
            entries[i].fd = _socks[i];
        }
        const int ready = platform::pollSockets(entries.data(), entries.size(), kPollWaitMillis);
        if (ready < 0) {
            error() << "poll() returned " << errnoWithDescription(platform::lastSocketError());
            fassertFailed(16723);
        }
        if (ready == 0) {
            // _elapsedTime is a rough millisecond clock: a timed-out poll adds the full 10, and
            // one that found something adds 1, however long it waited.
            _elapsedTime.fetch_add(kPollWaitMillis, std::memory_order_relaxed);
            continue;
        }
        _elapsedTime.fetch_add(1, std::memory_order_relaxed);

        // Picks the first socket with any event. Connections waiting on later sockets stay
        // pending, and a following poll reports them again.
        std::size_t signalled = 0;
        while (signalled < entries.size() && !entries[signalled].readable && !entries[signalled].hangUp &&
               !entries[signalled].error && !entries[signalled].invalid)
            ++signalled;
        if (signalled == entries.size())
            continue;
        const platform::PollEntry& entry = entries[signalled];
        // Tested before readable, since a closed socket may be flagged as both and an accept on it
        // would fail.
        if (entry.hangUp || entry.invalid) {
            log() << "listen socket closed";
            break;
        }
        if (!entry.readable) {
            error() << "Unexpected network event: " << entry.events;
            continue;
        }

        sockaddr_storage peer{};
        // acceptSocket reads this as the room available and overwrites it with the length of the
        // peer's address.
        socklen_t peerLength = sizeof(peer);
        const int accepted = platform::acceptSocket(entry.fd, &peer, &peerLength);
        if (accepted < 0) {
            const int acceptError = platform::lastSocketError();
            if (platform::isTimedOutError(acceptError))
                continue;  // the pending connection went away before the accept
            if (platform::isBadDescriptorError(acceptError)) {
                log() << "Port " << _port << " is no longer valid";
            } else if (platform::isConnectionAbortedError(acceptError)) {
                log() << "Listener on port " << _port << " aborted";
            } else if (acceptError == 0 && inShutdown()) {
                break;
            } else if (!inShutdown()) {
                log() << "Listener: accept() returns " << accepted << " " << errnoWithDescription(acceptError);
                if (platform::isOutOfDescriptorsError(acceptError)) {
                    error() << "Out of file descriptors. Waiting one second before trying to accept more "
                               "connections."
                            << warningsLog();
                    // The waiting connection keeps the socket readable, so without the pause the
                    // loop would fail and log again at once.
                    sleepsecs(1);
                }
            }
            continue;
        }

        SockAddr from;
        // The reported length can exceed the buffer when an address was cut short; the copy stops
        // at what peer holds.
        std::memcpy(&from.sa, &peer, peerLength <= sizeof(peer) ? peerLength : sizeof(peer));
        from.addressSize = peerLength;
        // Nagle's algorithm belongs to TCP, so Unix sockets are left out.
        if (from.getType() != AF_UNIX)
            disableNagle(accepted);
        // fetch_add returns the old value, so ids start at 1; being atomic, it gives listeners on
        // different threads different ids.
        const long long connectionId = globalConnectionNumber.fetch_add(1) + 1;
        if (_logConnect && !serverGlobalParams.quiet) {
            const int inUse = connTicketHolder.used();
            log() << connectionAcceptedLine(from, connectionId, inUse);
        }
        // The local descriptor named accepted hides the method, so this-> is required.
        this->accepted(std::make_shared<Socket>(accepted, from), connectionId);
    }
}

// The default path wraps the socket in a MessagingPort and passes it to the other overload.
// Nothing here deletes the port, so the override that receives it has to take it over.
void Listener::accepted(std::shared_ptr<Socket> socket, long long connectionId) {
    MessagingPort* port = new MessagingPort(std::move(socket));
    port->setConnectionId(connectionId);
    accepted(port);
}

void Listener::accepted(MessagingPort* /*port*/) {
    // A string literal is never null, so its negation is false and the check fails whenever this
    // body is reached.
    verify(!"You must overwrite one of the accepted methods");
}

ListeningSockets* ListeningSockets::get() {
    // Created on first use and deliberately not destroyed, so it can still be used while static
    // objects are torn down.
    static ListeningSockets* const instance = new ListeningSockets();
    return instance;
}

void ListeningSockets::add(int sock) {
    mutex::Guard lk(_mutex);
    _sockets.insert(sock);
}

void ListeningSockets::closeAll() {
    std::set<int> sockets;
    {
        mutex::Guard lk(_mutex);
        // Taking the whole set under the lock means a second call finds nothing, so no socket is
        // closed twice; the logging and closing below run without the lock.
        sockets.swap(_sockets);
    }
    for (int sock : sockets) {
        log() << "closing listening socket: " << sock;
        // Closing a descriptor alone need not wake a thread that is polling it; the shutdown makes
        // the poll report the socket.
        platform::shutdownSocket(sock);
        platform::closeSocket(sock);
    }
}

}  // namespace telvo
