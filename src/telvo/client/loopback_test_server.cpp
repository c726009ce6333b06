/*
 * Serves the wire protocol on a loopback port so that client code can be tested over real sockets.
 * One thread accepts connections and starts a thread for each, which reads messages, records them,
 * asks the handler for an answer and sends its replies. The recorded requests, open sockets and
 * connection threads are shared under one mutex, and a condition variable wakes the waiting calls
 * when requests or connections change. Shutdown runs in a fixed order: accepting stops first, then
 * the connections, then the threads are joined.
 */
#include "telvo/client/loopback_test_server.h"

#include <cstring>
#include <utility>

#include "telvo/platform/socket_calls.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket.h"

namespace telvo {

LoopbackTestServer::LoopbackTestServer(LoopbackHandler handler) : _handler(std::move(handler)) {
    const int fd = platform::createSocket(AF_INET);
    if (fd < 0)
        return;
    // Port 0 lets the system pick a free port; the number it chose is read back after the bind.
    SockAddr address("127.0.0.1", 0);
    if (platform::bindSocket(fd, address.raw(), address.addressSize) != 0 || platform::listenSocket(fd, 64) != 0) {
        platform::closeSocket(fd);
        return;
    }
    _listenFd = fd;
    _port = static_cast<int>(getLocalAddrForBoundSocketFd(fd).getPort());
    // Started last, because the loop uses the listening descriptor set above.
    _acceptThread = platform::startThread([this] { acceptLoop(); });
}

LoopbackTestServer::~LoopbackTestServer() {
    {
        std::lock_guard<std::mutex> lk(_mutex);
        // Set before the shutdown below, so that the accept loop sees it on waking and returns
        // instead of trying again.
        _stopping = true;
    }
    if (_listenFd >= 0)
        platform::shutdownSocket(_listenFd);
    if (_acceptThread.joinable())
        _acceptThread.join();
    // With the accept thread joined, no connection can be added after this pass.
    closeConnections();
    std::vector<platform::Thread> threads;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        // The threads are moved out and joined without the lock, since each one needs it to
        // finish; joining while holding it would deadlock.
        threads = std::move(_connectionThreads);
    }
    for (platform::Thread& thread : threads)
        thread.join();
    if (_listenFd >= 0)
        platform::closeSocket(_listenFd);
}

HostAndPort LoopbackTestServer::hostAndPort() const {
    return HostAndPort("127.0.0.1", _port);
}

std::string LoopbackTestServer::hostText() const {
    return "127.0.0.1:" + std::to_string(_port);
}

std::vector<LoopbackRequest> LoopbackTestServer::requests() const {
    std::lock_guard<std::mutex> lk(_mutex);
    return _requests;
}

std::size_t LoopbackTestServer::requestCount() const {
    std::lock_guard<std::mutex> lk(_mutex);
    return _requests.size();
}

int LoopbackTestServer::connectionsAccepted() const {
    std::lock_guard<std::mutex> lk(_mutex);
    // Closed connections leave an empty slot behind, so the size counts all accepted so far: three
    // accepted and two closed still gives 3.
    return static_cast<int>(_open.size());
}

bool LoopbackTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(_mutex);
    // The condition is tested before waiting, so requests that came earlier count. False means the
    // limit passed first.
    return _changed.wait_for(lk, limit, [&] { return _requests.size() >= n; });
}

bool LoopbackTestServer::waitForConnections(int n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(_mutex);
    return _changed.wait_for(lk, limit, [&] { return static_cast<int>(_open.size()) >= n; });
}

// Also true at once when nothing has connected yet.
bool LoopbackTestServer::waitForNoOpenConnections(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(_mutex);
    return _changed.wait_for(lk, limit, [&] {
        for (const auto& socket : _open)
            if (socket)
                return false;
        return true;
    });
}

// Only shuts the sockets down, which wakes their threads; each thread then closes its socket and
// empties its slot, possibly after this call returns.
void LoopbackTestServer::closeConnections() {
    std::lock_guard<std::mutex> lk(_mutex);
    for (const auto& socket : _open)
        if (socket)
            socket->shutdownForWakeUp();
}

void LoopbackTestServer::acceptLoop() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        // Accepts without the lock, because the call can block for as long as no client connects.
        const int accepted = platform::acceptSocket(_listenFd, &peer, &peerLength);
        std::lock_guard<std::mutex> lk(_mutex);
        if (_stopping) {
            if (accepted >= 0)
                platform::closeSocket(accepted);
            return;
        }
        if (accepted < 0)
            continue;
        SockAddr remote;
        std::memcpy(&remote.sa, &peer, peerLength);
        remote.addressSize = peerLength;
        disableNagle(accepted);
        auto socket = std::make_shared<Socket>(accepted, remote);
        // The index of the slot about to be added. Slots are emptied but not removed, so it stays
        // valid for the life of the connection.
        const int connection = static_cast<int>(_open.size());
        _open.push_back(socket);
        _connectionThreads.push_back(
            platform::startThread([this, connection, socket] { serve(connection, socket); }));
        _changed.notify_all();
    }
}

void LoopbackTestServer::serve(int connection, std::shared_ptr<Socket> socket) {
    MessagingPort port(socket);
    try {
        for (;;) {
            Message request;
            if (!port.recv(request))
                break;
            LoopbackRequest received;
            received.connection = connection;
            received.id = request.header()->id();
            received.op = request.operation();
            received.frame.assign(request.singleData(), static_cast<std::size_t>(request.size()));
            {
                std::lock_guard<std::mutex> lk(_mutex);
                // Recorded before the handler runs, so a waiter can see a request that has not
                // been answered yet.
                _requests.push_back(received);
                _changed.notify_all();
            }
            LoopbackAnswer answer;
            {
                // A separate mutex runs handler calls one at a time across connections, while
                // leaving the handler free to call methods that take the state mutex.
                std::lock_guard<std::mutex> lk(_handlerMutex);
                answer = _handler(received);
            }
            for (const std::string& frame : answer.replies) {
                Message response;
                // The message gets a new header, so the frame's own is skipped and each frame must
                // be at least a header long.
                response.setData(opReply, frame.data() + kMsgHeaderSize, frame.size() - kMsgHeaderSize);
                port.reply(request, response, answer.overrideResponseTo ? answer.responseTo : received.id);
            }
            // Tested after the replies are sent, so an answer can both reply and hang up.
            if (answer.close)
                break;
        }
    } catch (const DBException&) {
        // A socket error, or a frame the port refuses, ends this connection
        // only.
    }
    // The descriptor is closed under the lock that closeConnections takes,
    // so that it never shuts down a descriptor number already reused; the
    // port's own close then finds it closed.
    std::lock_guard<std::mutex> lk(_mutex);
    socket->close();
    _open[connection].reset();
    _changed.notify_all();
}

}  // namespace telvo
