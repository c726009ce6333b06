// Listener: the base of every server-side endpoint. It opens one listening
// socket per bind address on one port (openListeningSockets), then runs the
// accept loop on the thread that calls runAcceptLoop: it polls the
// listening sockets with 10 ms waits, numbers each accepted connection from
// globalConnectionNumber, logs it and hands it to accepted, which a
// subclass overrides. The loop runs until shutdown begins or a listening
// socket hangs up; the listening descriptors outlive it and are closed by
// ListeningSockets::closeAll.
//
// While it loops a listener advances a coarse millisecond counter. When a
// listener is the designated timeTracker, that counter is the process's
// cheap clock, readable from any thread (getElapsedTimeMillis); no
// component designates one, so the clock reads 0.
//
// A Listener is used by its owning thread; the statics below are safe from
// any thread.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/foundation/mutex.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/concurrency/ticketholder.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {

class MessagingPort;
class Socket;

class Listener {
public:
    // Stores the fields; nothing is opened. ip is the comma-separated bind
    // address list, empty for every local address.
    Listener(const std::string& name, const std::string& ip, int port, bool logConnect = true);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    virtual ~Listener();

    // Opens and records one listening socket per bind address; success shows
    // in setupSocketsSuccessful. Stops at the first address that cannot be
    // resolved, bound or listened on (with an error line naming it); the
    // sockets opened before it stay open and recorded.
    void openListeningSockets();

    // Logs the "waiting for connections" line with the port listened on
    // (the one the system chose when the listener was given port 0), then
    // accepts connections until shutdown begins or a listening socket hangs
    // up; returns at once when the sockets were not all set up.
    void runAcceptLoop();

    // The "waiting for connections on port <port>" line, after the name.
    void logListening(int port, bool ssl);

    // Default: wraps the socket in a new MessagingPort numbered connectionId
    // and calls accepted with that port (the callee owns it).
    virtual void accepted(std::shared_ptr<Socket> socket, long long connectionId);

    // Default: fails verify; a subclass overrides one of the two.
    virtual void accepted(MessagingPort* port);

    // Always false: a listener binds no local-domain sockets.
    virtual bool useUnixSockets() const {
        return false;
    }

    bool setupSocketsSuccessful() const {
        return _setupSocketsSuccessful;
    }

    // The local addresses the listening sockets are bound to, in the order
    // of the bind addresses: the port the system chose when the listener was
    // given port 0. Read by the owning thread after openListeningSockets.
    std::vector<SockAddr> boundAddresses() const;

    // The coarse clock of the designated timeTracker; 0 when there is none.
    static long long getElapsedTimeMillis() {
        const Listener* tracker = timeTracker.load(std::memory_order_acquire);
        return tracker ? tracker->_elapsedTime.load(std::memory_order_relaxed) : 0;
    }

    // Whether some listener of this process has set up its sockets and not
    // been destroyed since: whether the process serves connections at all.
    static bool anyListening() {
        return listenersWithSockets.load() > 0;
    }

private:
    int _port;
    std::vector<SockAddr> _mine;
    std::vector<int> _socks;
    std::string _name;
    std::string _ip;
    bool _setupSocketsSuccessful = false;
    bool _logConnect;
    // Written by the loop thread alone; read by others as a rough clock.
    std::atomic<long long> _elapsedTime{0};

    static inline std::atomic<const Listener*> timeTracker{nullptr};
    static inline std::atomic<int> listenersWithSockets{0};
};

// The listener's coarse clock while it counts time, else a monotonic clock,
// which ageing and time limits measure with while the listener's clock
// stands at 0 and would otherwise let no time pass for them. The monotonic
// clock is the cycle counter in milliseconds (cycleCounterMicros), which the
// checks of a scan read at a fraction of a kernel clock read's cost.
inline long long coarseOrMonotonicMillis() {
    const long long listenerMillis = Listener::getElapsedTimeMillis();
    return listenerMillis != 0 ? listenerMillis : cycleCounterMicros(0, platform::readCycleCounter()) / 1000;
}

// The process-wide record of listening descriptors, which the orderly
// shutdown closes. Guarded by its own mutex; closeAll holds it only to take
// the records.
class ListeningSockets {
public:
    static ListeningSockets* get();

    void add(int sock);

    // Takes every record, then outside the mutex logs "closing listening
    // socket: <fd>" for each descriptor, shuts it down (an accept loop
    // polling it sees the hang-up and leaves) and closes it. The records are
    // descriptors only: a listener binds no socket files.
    void closeAll();

private:
    mutex _mutex{"ListeningSockets"};
    std::set<int> _sockets;
};

// The bind addresses of an ip list: "0.0.0.0" (and "::" when IPv6 is enabled)
// for an empty list, else one address per comma-separated piece, in order,
// untrimmed; a comma at the very end adds no piece. A piece that does not
// resolve gives an unresolved address (isValid false). The local-socket flag
// is ignored: no socket files are made.
std::vector<SockAddr> ipToAddrs(const char* ips, int port, bool useUnixSockets);

// The connection tickets: 20000 at program load.
extern TicketHolder connTicketHolder;

// Caps connTicketHolder's total at 20000, the most connections this
// platform serves.
void checkTicketNumbers();

// The number of connections accepted so far; each accepted connection's id
// is the count after its own increment, so ids start at 1.
extern std::atomic<long long> globalConnectionNumber;

}  // namespace telvo
