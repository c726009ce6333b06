// Loopback connections for the benchmarks that measure round trips: a pair
// of connected sockets over 127.0.0.1, and a server thread that serves the
// requests of one client through the library's request dispatcher.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/ops/instance.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket.h"

namespace telvo {

// The descriptor accepted on listening, as a socket; null when the accept
// fails.
inline std::shared_ptr<Socket> acceptOverLoopback(int listening) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int accepted = platform::acceptSocket(listening, &peer, &peerLength);
    if (accepted < 0)
        return nullptr;
    SockAddr remote;
    std::memcpy(&remote.sa, &peer, peerLength);
    remote.addressSize = peerLength;
    return std::make_shared<Socket>(accepted, remote);
}

// Sends, or receives, all length bytes on the descriptor with the
// platform's calls alone; false when the peer went away or a call failed.
inline bool sendAll(int fd, const char* data, int length) {
    while (length > 0) {
        const ssize_t sent = platform::sendSome(fd, data, length);
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<int>(sent);
    }
    return true;
}

inline bool recvAll(int fd, char* buffer, int length) {
    while (length > 0) {
        const ssize_t received = platform::recvSome(fd, buffer, length);
        if (received <= 0)
            return false;
        buffer += received;
        length -= static_cast<int>(received);
    }
    return true;
}

// A descriptor listening on 127.0.0.1 at an ephemeral port; -1 on failure.
inline int listenOverLoopback() {
    const int listening = platform::createSocket(AF_INET);
    SockAddr any("127.0.0.1", 0);
    if (listening < 0)
        return -1;
    if (platform::bindSocket(listening, any.raw(), any.addressSize) != 0 ||
        platform::listenSocket(listening, 1) != 0) {
        platform::closeSocket(listening);
        return -1;
    }
    return listening;
}

// Two connected sockets over 127.0.0.1, made through a listening descriptor
// on an ephemeral port that is closed once the connection is accepted.
struct ConnectedPair {
    std::shared_ptr<Socket> client;
    std::shared_ptr<Socket> server;
};

inline ConnectedPair connectOverLoopback() {
    const int listening = listenOverLoopback();
    if (listening < 0)
        return {};
    SockAddr farEnd("127.0.0.1", static_cast<int>(getLocalAddrForBoundSocketFd(listening).getPort()));
    ConnectedPair pair;
    pair.client = std::make_shared<Socket>();
    if (pair.client->connect(farEnd))
        pair.server = acceptOverLoopback(listening);
    platform::closeSocket(listening);
    return pair;
}

// Serves the first connection made to host() on a thread of its own, with a
// client record of its own, until the peer disconnects or the server is
// destroyed, which shuts the connection down and waits for the thread.
class LoopbackRequestServer {
public:
    LoopbackRequestServer() : _listening(listenOverLoopback()) {
        if (_listening < 0)
            return;
        _port = static_cast<int>(getLocalAddrForBoundSocketFd(_listening).getPort());
        _thread = platform::startThread([this] { serve(); });
    }
    LoopbackRequestServer(const LoopbackRequestServer&) = delete;
    LoopbackRequestServer& operator=(const LoopbackRequestServer&) = delete;
    ~LoopbackRequestServer() {
        {
            std::lock_guard<std::mutex> lk(_mutex);
            _stopping = true;
            // The serving thread owns its socket: a blocked receive is woken,
            // and the descriptor is closed by the thread when its port goes.
            if (_served)
                _served->socket()->shutdownForWakeUp();
        }
        if (_listening >= 0)
            platform::shutdownSocket(_listening);
        if (_thread.joinable())
            _thread.join();
        if (_listening >= 0)
            platform::closeSocket(_listening);
    }

    bool listening() const {
        return _port != 0;
    }
    // "127.0.0.1:<port>".
    std::string host() const {
        return "127.0.0.1:" + std::to_string(_port);
    }

private:
    void serve() {
        std::shared_ptr<Socket> socket = acceptOverLoopback(_listening);
        if (!socket)
            return;
        Client::initThread("benchserver");
        MessagingPort port(std::move(socket));
        {
            std::lock_guard<std::mutex> lk(_mutex);
            if (_stopping)
                port.shutdown();
            _served = &port;
        }
        for (;;) {
            Message request;
            if (!port.recv(request))
                break;
            DbResponse result;
            processRequest(request, result, port.remote());
            if (result.response)
                port.reply(request, *result.response, result.responseTo);
        }
        {
            std::lock_guard<std::mutex> lk(_mutex);
            _served = nullptr;
        }
        Client::detachThread(std::string());
    }

    int _listening = -1;
    int _port = 0;
    platform::Thread _thread;
    std::mutex _mutex;
    bool _stopping = false;
    // The served connection while the thread serves it.
    MessagingPort* _served = nullptr;
};

}  // namespace telvo
