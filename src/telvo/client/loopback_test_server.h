// LoopbackTestServer: a small server for tests and benchmarks of the client
// library. It listens on 127.0.0.1 at an ephemeral port, reads whole frames
// from every accepted connection with a MessagingPort, records each request,
// and answers it as a callback decides: with canned reply frames (stamped as
// answers to the request, or to another id on demand), with nothing, or by
// closing the connection.
//
// The handler runs on the connections' threads, one request at a time (the
// server serializes the calls), so it may keep state without a lock of its
// own. A socket error on a connection (a client that resets before reading
// its reply) ends that connection only. Every other operation is safe from any thread. Destroying the server
// stops it: the listening socket and every connection are shut down and
// every thread is joined. Nothing here depends on a test framework.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/platform/thread.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class Socket;

// One request as the server received it.
struct LoopbackRequest {
    int connection = 0;  // accepted connections are numbered from 0
    int id = 0;          // the request id of its header
    int op = 0;
    std::string frame;  // the whole frame, header included
};

// What the server does with a request.
struct LoopbackAnswer {
    // Whole reply frames (client_test::replyFrame makes them), sent in
    // order; the server stamps each header's request id and responseTo.
    std::vector<std::string> replies;
    // The responseTo of the replies: the request's id when unset.
    bool overrideResponseTo = false;
    int responseTo = 0;
    // Close the connection after the replies.
    bool close = false;
};

using LoopbackHandler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

class LoopbackTestServer {
public:
    // Starts listening and accepting; listening() tells whether the socket
    // could be set up.
    explicit LoopbackTestServer(LoopbackHandler handler);
    ~LoopbackTestServer();
    LoopbackTestServer(const LoopbackTestServer&) = delete;
    LoopbackTestServer& operator=(const LoopbackTestServer&) = delete;

    bool listening() const {
        return _listenFd >= 0;
    }
    int port() const {
        return _port;
    }
    // 127.0.0.1 and the port.
    HostAndPort hostAndPort() const;
    std::string hostText() const;

    // Copies of the requests received so far, in arrival order.
    std::vector<LoopbackRequest> requests() const;
    std::size_t requestCount() const;
    int connectionsAccepted() const;
    // Whether at least n requests (connections) have arrived within the
    // limit; the limit bounds a failing test, it does not pace a passing one.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool waitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Whether every accepted connection has ended within the limit.
    bool waitForNoOpenConnections(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Shuts down every open connection; the client's next read or write on
    // it fails. The server keeps accepting.
    void closeConnections();

private:
    void acceptLoop();
    void serve(int connection, std::shared_ptr<Socket> socket);

    LoopbackHandler _handler;
    int _listenFd = -1;
    int _port = 0;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _stopping = false;
    std::vector<LoopbackRequest> _requests;
    std::vector<std::shared_ptr<Socket>> _open;  // null once a connection ended
    std::vector<platform::Thread> _connectionThreads;
    std::mutex _handlerMutex;
    platform::Thread _acceptThread;
};

}  // namespace telvo
