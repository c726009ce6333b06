// Loopback helpers for tests of the networking code: an acceptor listening
// on 127.0.0.1 with an ephemeral port, and a pair of connected Sockets made
// through it. For tests only; failures are GoogleTest assertions.
//
// A LoopbackAcceptor is used by one test thread; serveOne runs its callback
// on a thread of its own, which the destructor (or join) waits for.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "telvo/platform/socket_calls.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/socket.h"

namespace telvo {

// A socket bound to 127.0.0.1 at an ephemeral port, its port in *port.
inline int boundLoopbackSocket(int* port) {
    const int fd = platform::createSocket(AF_INET);
    EXPECT_GE(fd, 0) << "socket: " << platform::lastSocketError();
    SockAddr address("127.0.0.1", 0);
    EXPECT_EQ(0, platform::bindSocket(fd, address.raw(), address.addressSize))
        << "bind: " << platform::lastSocketError();
    *port = static_cast<int>(getLocalAddrForBoundSocketFd(fd).getPort());
    return fd;
}

class LoopbackAcceptor {
public:
    LoopbackAcceptor() {
        _fd = boundLoopbackSocket(&_port);
        EXPECT_EQ(0, platform::listenSocket(_fd, 16)) << "listen: " << platform::lastSocketError();
    }
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
    ~LoopbackAcceptor() {
        join();
        if (_fd >= 0)
            platform::closeSocket(_fd);
    }

    // The ephemeral port, and the address to connect to.
    int port() const {
        return _port;
    }
    SockAddr address() const {
        return SockAddr("127.0.0.1", _port);
    }

    // Blocks until a connection arrives; null (with a test failure) when the
    // accept fails.
    std::shared_ptr<Socket> acceptOne() {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        const int accepted = platform::acceptSocket(_fd, &peer, &peerLength);
        EXPECT_GE(accepted, 0) << "accept: " << platform::lastSocketError();
        if (accepted < 0)
            return nullptr;
        SockAddr remote;
        std::memcpy(&remote.sa, &peer, peerLength);
        remote.addressSize = peerLength;
        return std::make_shared<Socket>(accepted, remote);
    }

    // Accepts one connection on a thread of its own and hands the accepted
    // socket to onAccepted there.
    void serveOne(std::function<void(std::shared_ptr<Socket>)> onAccepted) {
        _server = platform::startThread([this, onAccepted = std::move(onAccepted)] {
            auto accepted = acceptOne();
            if (accepted)
                onAccepted(std::move(accepted));
        });
    }

    // Waits for serveOne's thread, if any.
    void join() {
        if (_server.joinable())
            _server.join();
    }

private:
    int _fd = -1;
    int _port = 0;
    platform::Thread _server;
};

// A port on 127.0.0.1 that refuses every connection while the object lives:
// a socket bound to it that never listens. Without SO_REUSEADDR on it, no
// other socket can bind the port meanwhile and the system does not hand it
// to outgoing connections, so a test's server that is down cannot be taken
// over by another test's server or client, as a port freed by a stopped
// server can.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() {
        _fd = boundLoopbackSocket(&_port);
    }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    ~RefusingLoopbackPort() {
        if (_fd >= 0)
            platform::closeSocket(_fd);
    }

    int port() const {
        return _port;
    }
    // "127.0.0.1:<port>".
    std::string hostText() const {
        return "127.0.0.1:" + std::to_string(_port);
    }

private:
    int _fd = -1;
    int _port = 0;
};

// Two connected sockets over 127.0.0.1: client connected through
// Socket::connect, server the accepted end.
struct LoopbackPair {
    std::shared_ptr<Socket> client;
    std::shared_ptr<Socket> server;
};

inline LoopbackPair makeLoopbackPair(double clientTimeout = 0) {
    LoopbackAcceptor acceptor;
    LoopbackPair pair;
    pair.client = std::make_shared<Socket>(clientTimeout);
    SockAddr farEnd = acceptor.address();
    EXPECT_TRUE(pair.client->connect(farEnd));
    pair.server = acceptor.acceptOne();
    return pair;
}

}  // namespace telvo
