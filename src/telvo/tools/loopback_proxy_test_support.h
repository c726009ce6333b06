// LoopbackProxy: a partition between test servers. It listens on
// 127.0.0.1 at a port the system picks and forwards every connection it
// accepts, byte for byte in both directions, to one target (a cluster
// member); a member that is told the proxy's host instead of the target's
// reaches the target only through it. cut closes every connection it
// forwards and, until restore, closes each new one at once, as a peer that
// cannot be reached; restore forwards again.
//
// A proxy given a way to serve its connections (serve, called on a thread
// of the connection's own with the client's and the target's sockets, until
// either ends) plays a server in front of the target instead of copying
// bytes; it returns once a socket fails, which destroying the proxy or cut
// brings about.
//
// One thread accepts, two threads forward each connection (one serves it,
// when serve is given). cut, restore and the counts are safe from any
// thread; destroying the proxy closes every socket and joins every thread.
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/platform/socket_calls.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/net/socket.h"

namespace telvo::unittest {

class LoopbackProxy {
public:
    using Serve = std::function<void(int clientFd, int targetFd)>;

    explicit LoopbackProxy(int targetPort, Serve serve = {}) : _targetPort(targetPort), _serve(std::move(serve)) {
        _listenFd = platform::createSocket(AF_INET);
        EXPECT_GE(_listenFd, 0) << "socket: " << platform::lastSocketError();
        SockAddr address("127.0.0.1", 0);
        EXPECT_EQ(0, platform::bindSocket(_listenFd, address.raw(), address.addressSize))
            << "bind: " << platform::lastSocketError();
        EXPECT_EQ(0, platform::listenSocket(_listenFd, 64)) << "listen: " << platform::lastSocketError();
        _port = static_cast<int>(getLocalAddrForBoundSocketFd(_listenFd).getPort());
        _acceptThread = platform::startThread([this] { acceptLoop(); });
    }
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;
    ~LoopbackProxy() {
        {
            std::lock_guard<std::mutex> lk(_mutex);
            _stopping = true;
            shutDownLinks();
        }
        platform::shutdownSocket(_listenFd);
        _acceptThread.join();
        std::vector<std::unique_ptr<Link>> links;
        {
            std::lock_guard<std::mutex> lk(_mutex);
            links = std::move(_links);
        }
        for (const std::unique_ptr<Link>& link : links) {
            link->toTarget.join();
            if (link->toClient.joinable())
                link->toClient.join();
            platform::closeSocket(link->clientFd);
            platform::closeSocket(link->targetFd);
        }
        platform::closeSocket(_listenFd);
    }

    int port() const {
        return _port;
    }
    std::string host() const {
        return "127.0.0.1:" + std::to_string(_port);
    }

    void cut() {
        std::lock_guard<std::mutex> lk(_mutex);
        _cut = true;
        shutDownLinks();
    }
    void restore() {
        std::lock_guard<std::mutex> lk(_mutex);
        _cut = false;
    }

    // Connections forwarded so far, and those refused while cut.
    std::size_t forwarded() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _links.size();
    }
    std::size_t refused() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _refused;
    }

private:
    struct Link {
        int clientFd = -1;
        int targetFd = -1;
        platform::Thread toTarget;
        platform::Thread toClient;
    };

    // Under _mutex: ends both directions of every link, which wakes its
    // forwarding threads; the sockets are closed when the proxy goes.
    void shutDownLinks() {
        for (const std::unique_ptr<Link>& link : _links) {
            platform::shutdownSocket(link->clientFd);
            platform::shutdownSocket(link->targetFd);
        }
    }

    void acceptLoop() {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof(peer);
            const int accepted = platform::acceptSocket(_listenFd, &peer, &peerLength);
            std::lock_guard<std::mutex> lk(_mutex);
            if (_stopping) {
                if (accepted >= 0)
                    platform::closeSocket(accepted);
                return;
            }
            if (accepted < 0)
                continue;
            if (_cut) {
                ++_refused;
                platform::closeSocket(accepted);
                continue;
            }
            const int target = connectToTarget();
            if (target < 0) {
                platform::closeSocket(accepted);
                continue;
            }
            auto link = std::make_unique<Link>();
            link->clientFd = accepted;
            link->targetFd = target;
            if (_serve) {
                link->toTarget = platform::startThread([this, accepted, target] { _serve(accepted, target); });
            } else {
                link->toTarget = platform::startThread([accepted, target] { pump(accepted, target); });
                link->toClient = platform::startThread([accepted, target] { pump(target, accepted); });
            }
            _links.push_back(std::move(link));
        }
    }

    int connectToTarget() const {
        const int fd = platform::createSocket(AF_INET);
        if (fd < 0)
            return -1;
        SockAddr target("127.0.0.1", _targetPort);
        const platform::ConnectStart start = platform::startConnect(fd, target.raw(), target.addressSize);
        const bool connected = start == platform::ConnectStart::connected ||
            (start == platform::ConnectStart::inProgress &&
             platform::waitForConnect(fd, Socket::kConnectTimeoutMillis) == platform::ConnectOutcome::connected);
        if (!connected) {
            platform::closeSocket(fd);
            return -1;
        }
        return fd;
    }

    // Copies from one socket to the other until either side ends, then ends
    // both, so that the opposite direction stops too.
    static void pump(int from, int to) {
        char buffer[16384];
        for (;;) {
            const ssize_t received = platform::recvSome(from, buffer, sizeof(buffer));
            if (received <= 0)
                break;
            ssize_t sent = 0;
            while (sent < received) {
                const ssize_t once = platform::sendSome(to, buffer + sent, static_cast<std::size_t>(received - sent));
                if (once <= 0)
                    break;
                sent += once;
            }
            if (sent < received)
                break;
        }
        platform::shutdownSocket(from);
        platform::shutdownSocket(to);
    }

    const int _targetPort;
    const Serve _serve;
    int _listenFd = -1;
    int _port = 0;
    mutable std::mutex _mutex;
    bool _stopping = false;
    bool _cut = false;
    std::size_t _refused = 0;
    std::vector<std::unique_ptr<Link>> _links;
    platform::Thread _acceptThread;
};

}  // namespace telvo::unittest
