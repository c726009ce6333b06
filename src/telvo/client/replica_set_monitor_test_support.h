// Test support for code that talks to replica sets: FakeReplicaSetMember, a
// LoopbackTestServer that answers every ismaster with a reply the test
// scripts (set name, hosts, primary, secondary, tags, or any document), and
// refuses the exchange by closing the connection when told to. Test code
// only. The reply may be changed from the test's thread while the server's
// threads answer: it is guarded by the member's own mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"

namespace telvo::client_test {

class FakeReplicaSetMember {
public:
    FakeReplicaSetMember()
        : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    HostAndPort host() const {
        return _server.hostAndPort();
    }
    LoopbackTestServer& server() {
        return _server;
    }

    // Answers every request with this document.
    void setReply(const BSONObj& reply) {
        std::lock_guard<std::mutex> lk(_mutex);
        _reply = reply.getOwned();
        _down = false;
    }
    // Closes every connection at its first request.
    void goDown() {
        std::lock_guard<std::mutex> lk(_mutex);
        _down = true;
    }
    // The ismasters answered so far.
    int ismasterCount() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _ismasters;
    }

    // An ismaster reply of a member of setName.
    static BSONObj memberReply(const std::string& setName, bool primary, bool secondary,
                               const std::vector<HostAndPort>& hosts, const HostAndPort& reportedPrimary = HostAndPort(),
                               const BSONObj& tags = BSONObj()) {
        BSONObjBuilder b;
        b.append("setName", setName);
        b.append("ismaster", primary);
        b.append("secondary", secondary);
        std::vector<std::string> hostTexts;
        for (const HostAndPort& h : hosts)
            hostTexts.push_back(h.toString());
        b.appendArrayOfStrings("hosts", hostTexts);
        if (!reportedPrimary.empty())
            b.append("primary", reportedPrimary.toString());
        if (!tags.isEmpty())
            b.append("tags", tags);
        b.append("ok", 1);
        return b.obj();
    }

private:
    LoopbackAnswer answer(const LoopbackRequest&) {
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer a;
        if (_down) {
            a.close = true;
            return a;
        }
        ++_ismasters;
        a.replies.push_back(replyFrame({_reply}));
        return a;
    }

    mutable std::mutex _mutex;
    BSONObj _reply = fromjson("{ok: 0}");
    bool _down = false;
    int _ismasters = 0;
    LoopbackTestServer _server;  // last: its threads stop before the rest goes
};

}  // namespace telvo::client_test
