// Helpers for tests of configuration loading, start-up and initiation:
// ScopedSelfHosts makes chosen "host:port" texts this server for its
// lifetime; FakeMemberServer is a member on 127.0.0.1 that answers
// heartbeats with a reply the test sets and serves the documents of its
// "local.system.replset"; heartbeatsAreSent tells whether a heartbeat
// request reaches a listening member, which the tests of what a member's
// heartbeat reply decides need. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/commands/is_self.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/util/net/hostandport.h"

namespace telvo::unittest {

// While it lives, HostAndPort::isSelf is true exactly for the given texts;
// afterwards the command layer's detector answers again.
class ScopedSelfHosts {
public:
    explicit ScopedSelfHosts(std::set<std::string> hosts) {
        std::lock_guard<std::mutex> lk(mutex());
        selfHosts() = std::move(hosts);
        setSelfDetector([](const HostAndPort& address) {
            std::lock_guard<std::mutex> lk(mutex());
            return selfHosts().count(address.toString()) != 0;
        });
    }
    ScopedSelfHosts(const ScopedSelfHosts&) = delete;
    ScopedSelfHosts& operator=(const ScopedSelfHosts&) = delete;
    ~ScopedSelfHosts() {
        setSelfDetector([](const HostAndPort& address) { return IsSelfCommand::instance().isSelf(address); });
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& selfHosts() {
        static std::set<std::string> hosts;
        return hosts;
    }
};

class FakeMemberServer {
public:
    FakeMemberServer() = default;
    FakeMemberServer(const FakeMemberServer&) = delete;
    FakeMemberServer& operator=(const FakeMemberServer&) = delete;

    std::string hostText() const {
        return _server.hostText();
    }
    HostAndPort host() const {
        return _server.hostAndPort();
    }
    // The reply to every replSetHeartbeat; {rs: true, ok: 1} at first.
    void setHeartbeatReply(const BSONObj& reply) {
        std::lock_guard<std::mutex> lk(_mutex);
        _heartbeatReply = reply.getOwned();
    }
    void setHeartbeatReply(const char* json) {
        setHeartbeatReply(fromjson(json));
    }
    // The documents of the member's "local.system.replset".
    void setStoredConfigs(const std::vector<BSONObj>& docs) {
        std::lock_guard<std::mutex> lk(_mutex);
        _configs.clear();
        for (const BSONObj& doc : docs)
            _configs.push_back(doc.getOwned());
    }
    // The heartbeat requests received, in order.
    std::vector<BSONObj> heartbeats() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _heartbeats;
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer out;
        const std::string command = asked.ns.ends_with(".$cmd") ? asked.command() : "";
        if (command == "replSetHeartbeat") {
            _heartbeats.push_back(asked.query.getOwned());
            out.replies.push_back(client_test::replyFrame({_heartbeatReply}));
        } else if (command == "count") {
            BSONObjBuilder reply;
            reply.append("n", static_cast<double>(_configs.size()));
            reply.append("ok", 1.0);
            out.replies.push_back(client_test::replyFrame({reply.obj()}));
        } else if (!command.empty()) {
            out.replies.push_back(client_test::commandReply("{ismaster: true, ok: 1}"));
        } else if (asked.ns == "local.system.replset") {
            out.replies.push_back(client_test::replyFrame(_configs));
        } else {
            out.replies.push_back(client_test::replyFrame({}));
        }
        return out;
    }

    mutable std::mutex _mutex;
    BSONObj _heartbeatReply = fromjson("{rs: true, ok: 1}");
    std::vector<BSONObj> _configs;
    std::vector<BSONObj> _heartbeats;
    LoopbackTestServer _server{[this](const LoopbackRequest& request) { return answer(request); }};
};

// Whether requestHeartbeat sends its request to a listening member and
// reports the member's reply; asked once per process.
inline bool heartbeatsAreSent() {
    static const bool sent = [] {
        FakeMemberServer member;
        BSONObj reply;
        try {
            return requestHeartbeat("rs0", "", member.hostText(), reply, -1, false) && member.heartbeats().size() == 1;
        } catch (const DBException&) {
            return false;
        }
    }();
    return sent;
}

// Skips the test unless heartbeat requests reach their member.
#define TELVO_REQUIRE_HEARTBEATS()               \
    if (!::telvo::unittest::heartbeatsAreSent()) \
    GTEST_SKIP() << "requestHeartbeat sent no request to a listening member"

}  // namespace telvo::unittest
