// The two transports of requests to the dispatcher, for tests that hold
// them against each other: the in-process client on the test's own thread,
// and a client connection to a server thread that serves the dispatcher on a
// loopback messaging port with a client record of its own. For tests only;
// a transport is used by one test thread and must end before the databases
// close.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/client/dbclient_connection.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo::unittest {

// Where a test's requests go.
class Transport {
public:
    virtual ~Transport() = default;
    virtual DBClientBase& client() = 0;
    // The serving thread's last-error document once it has served the
    // given number of requests without a reply.
    virtual BSONObj lastErrorAfter(std::size_t requestsWithoutReply) = 0;
};

class DirectTransport : public Transport {
public:
    DBClientBase& client() override {
        return _client;
    }
    BSONObj lastErrorAfter(std::size_t) override {
        return unittest::lastErrorDocument();
    }

private:
    DBDirectClient _client{DirectPrivilege::kSession};
};

// One loopback connection served by a thread of its own with its own
// client record: each received request goes through processRequest, and a
// reply goes back on the port. The thread ends when the peer disconnects.
class PortTransport : public Transport {
public:
    PortTransport() {
        _acceptor.serveOne([this](std::shared_ptr<Socket> socket) { serve(std::move(socket)); });
        std::string errmsg;
        EXPECT_TRUE(_client->connect(HostAndPort("127.0.0.1", _acceptor.port()), errmsg)) << errmsg;
    }
    // Disconnects and waits for the serving thread, which must be done
    // before the databases close.
    ~PortTransport() override {
        _client.reset();
        _acceptor.join();
    }

    DBClientBase& client() override {
        return *_client;
    }
    BSONObj lastErrorAfter(std::size_t requestsWithoutReply) override {
        std::unique_lock<std::mutex> lk(_mutex);
        _changed.wait(lk, [&] { return _lastErrors.size() >= requestsWithoutReply || _ended; });
        EXPECT_EQ(requestsWithoutReply, _lastErrors.size());
        return _lastErrors.empty() ? BSONObj() : _lastErrors.back();
    }

private:
    void serve(std::shared_ptr<Socket> socket) {
        Client::initThread("dispatcherport");
        MessagingPort port(std::move(socket));
        for (;;) {
            Message request;
            if (!port.recv(request))
                break;
            if (LastError* le = lastError.getAllowDisabled())
                lastError.startRequest(request.operation(), le);
            DbResponse result;
            processRequest(request, result, port.remote());
            if (result.response) {
                port.reply(request, *result.response, result.responseTo);
                continue;
            }
            const std::lock_guard<std::mutex> lk(_mutex);
            _lastErrors.push_back(unittest::lastErrorDocument());
            _changed.notify_all();
        }
        Client::detachThread(std::string());
        const std::lock_guard<std::mutex> lk(_mutex);
        _ended = true;
        _changed.notify_all();
    }

    LoopbackAcceptor _acceptor;
    std::unique_ptr<DBClientConnection> _client = std::make_unique<DBClientConnection>();
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<BSONObj> _lastErrors;
    bool _ended = false;
};

}  // namespace telvo::unittest
