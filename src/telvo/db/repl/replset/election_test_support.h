// Helpers for tests of elections, the state manager and the primary
// transitions: what heartbeats learned of a member, a replica-set object
// published as theReplSet for the replica-set commands, and FarMember, a
// server on 127.0.0.1 (port 0) that answers the election commands and
// replSetStepDown as the test sets and records what it was asked. For tests
// only; a FarMember answers on its own threads and guards its state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/optime.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/options/server_options.h"

namespace telvo::unittest {

// Applies what a heartbeat learned of the other member id.
inline void setHeartbeat(ReplSet& rs,
                         unsigned id,
                         double health,
                         MemberState state = MemberState::kSecondary,
                         OpTime opTime = OpTime(),
                         bool authIssue = false,
                         OpTime electionTime = OpTime()) {
    HeartbeatInfo info(id);
    info.health = health;
    info.state = state;
    info.opTime = opTime;
    info.authIssue = authIssue;
    info.electionTime = electionTime;
    rs.updateHeartbeatInfo(info);
}

// Replica-set mode with rs as theReplSet for the object's life.
class ScopedPublishedReplSet {
public:
    explicit ScopedPublishedReplSet(ReplSet* rs)
        : _previousEnabled(replSetEnabled.load()), _previous(theReplSet.load()) {
        replSetEnabled = true;
        theReplSet = rs;
        registerReplSetView(theReplSet.load());
    }
    ScopedPublishedReplSet(const ScopedPublishedReplSet&) = delete;
    ScopedPublishedReplSet& operator=(const ScopedPublishedReplSet&) = delete;
    ~ScopedPublishedReplSet() {
        theReplSet = _previous;
        registerReplSetView(theReplSet.load());
        replSetEnabled = _previousEnabled;
    }

private:
    const bool _previousEnabled;
    ReplSetView* const _previous;
};

// A document holding a Date element whose 8 bytes are t, as the election
// commands carry operation times.
inline BSONObj withOpTimeDate(const BSONObj& fields, const char* name, const OpTime& t) {
    BSONObjBuilder b;
    b.appendElements(fields);
    b.appendDate(name, Date_t(t.asULL()));
    return b.obj();
}

class FarMember {
public:
    // The reply to a command (an owned document), from the request.
    using Rule = std::function<BSONObj(const BSONObj& request)>;

    FarMember()
        : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    // "127.0.0.1:<port>".
    std::string host() const {
        return _server.hostText();
    }
    // Replies to the named command with rule; a command without a rule gets
    // {ok: 0}.
    void on(const std::string& command, Rule rule) {
        std::lock_guard<std::mutex> lk(_mutex);
        _rules.emplace_back(command, std::move(rule));
    }
    // The commands received, in order.
    std::vector<BSONObj> received() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _received;
    }
    LoopbackTestServer& server() {
        return _server;
    }
    int receivedCount(const std::string& command) const {
        int n = 0;
        for (const BSONObj& request : received())
            n += std::string(request.firstElement().fieldName()) == command;
        return n;
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer out;
        BSONObj reply = fromjson("{ok: 0, errmsg: 'no rule'}");
        {
            std::lock_guard<std::mutex> lk(_mutex);
            _received.push_back(asked.query);
            for (const auto& [command, rule] : _rules) {
                if (asked.command() == command)
                    reply = rule(asked.query);
            }
        }
        out.replies.push_back(client_test::replyFrame({reply}));
        return out;
    }

    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, Rule>> _rules;
    std::vector<BSONObj> _received;
    LoopbackTestServer _server;
};

// The process seen as started that many seconds ago, for the object's life:
// an election that does not reach every member waits out the first five
// minutes.
class ScopedUptime {
public:
    explicit ScopedUptime(std::int64_t seconds) : _saved(serverGlobalParams.startTime) {
        set(seconds);
    }
    ScopedUptime(const ScopedUptime&) = delete;
    ScopedUptime& operator=(const ScopedUptime&) = delete;
    ~ScopedUptime() {
        serverGlobalParams.startTime = _saved;
    }
    void set(std::int64_t seconds) {
        serverGlobalParams.startTime = static_cast<std::int64_t>(curTimeMillis64() / 1000) - seconds;
    }

private:
    const std::int64_t _saved;
};

// A far member's freshness answer: not fresher, no veto, at opTime.
inline FarMember::Rule freshAnswer(OpTime opTime) {
    return [opTime](const BSONObj&) {
        return withOpTimeDate(fromjson("{fresher: false, veto: false, ok: 1}"), "opTime", opTime);
    };
}

// A far member's vote, echoing the round.
inline FarMember::Rule voteAnswer(int vote) {
    return [vote](const BSONObj& request) {
        BSONObjBuilder b;
        b.append("vote", vote);
        b.append("round", request.getField("round").oid());
        b.append("ok", 1);
        return b.obj();
    };
}

// Makes far answer the freshness round at opTime and the vote round with
// vote.
inline void answerElections(FarMember& far, OpTime opTime, int vote) {
    far.on("replSetFresh", freshAnswer(opTime));
    far.on("replSetElect", voteAnswer(vote));
}

}  // namespace telvo::unittest
