// FakeMaster: a replication master on loopback for the tests and the
// benchmark of the master/slave slave, serving an oplog and a database
// list that the test sets. Its connection threads answer under its mutex;
// every setter may be called while a slave reads. For tests only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pcrecpp.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/repl/master_slave/master_slave.h"

namespace telvo::unittest {

// An oplog entry of the time (seconds, 1) with the fields of rest after
// "ts".
inline BSONObj entry(unsigned seconds, const std::string& rest) {
    BSONObjBuilder b;
    b.appendTimestamp("ts", OpTime(seconds, 1).asULL());
    b.appendElements(fromjson(rest));
    return b.obj();
}

// A master: its oplog and its database list, answered over loopback. A
// tailing query gets every entry from the first whose time is at or after
// the one asked, as one reply without a cursor; a query sorted by
// $natural gets the newest entry. A query's "ns" regular expression, when
// it has one, limits either to the entries it matches. setOplogReply makes
// every tailing query answer that one document instead.
class FakeMaster {
public:
    void setOplog(std::vector<BSONObj> oplog) {
        std::lock_guard<std::mutex> lk(_mutex);
        _oplog = std::move(oplog);
    }
    void append(const BSONObj& op) {
        std::lock_guard<std::mutex> lk(_mutex);
        _oplog.push_back(op.getOwned());
    }
    void setDatabases(const std::string& reply) {
        std::lock_guard<std::mutex> lk(_mutex);
        _databases = reply;
    }
    void setOplogReply(const BSONObj& only) {
        std::lock_guard<std::mutex> lk(_mutex);
        _oplogReply = only.getOwned();
    }
    // Appends op to the oplog once the next database list is answered: a
    // write that lands while a new source is being positioned.
    void appendAfterDatabaseList(const BSONObj& op) {
        std::lock_guard<std::mutex> lk(_mutex);
        _afterDatabaseList = op.getOwned();
    }
    std::string host() const {
        return _server.hostText();
    }

private:
    static bool matches(const BSONObj& op, const BSONObj& query) {
        const BSONElement ns = query.getField("ns");
        return ns.type() != RegEx || pcrecpp::RE(ns.regex()).PartialMatch(op.getField("ns").str());
    }

    LoopbackAnswer answer(const LoopbackRequest& request) {
        std::lock_guard<std::mutex> lk(_mutex);
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        if (asked.ns == "admin.$cmd") {
            const bool databaseList = asked.command() == "listDatabases";
            a.replies.push_back(client_test::commandReply(databaseList ? _databases : "{ok: 1}"));
            if (databaseList && _afterDatabaseList) {
                _oplog.push_back(*_afterDatabaseList);
                _afterDatabaseList.reset();
            }
        } else if (asked.ns == "local.oplog.$main" && asked.query.hasFieldNamed("orderby")) {
            std::vector<BSONObj> newest;
            for (auto it = _oplog.rbegin(); it != _oplog.rend() && newest.empty(); ++it) {
                if (matches(*it, asked.query.getObjectField("query")))
                    newest.push_back(*it);
            }
            a.replies.push_back(client_test::replyFrame(newest));
        } else if (asked.ns == "local.oplog.$main") {
            if (_oplogReply) {
                a.replies.push_back(client_test::replyFrame({*_oplogReply}));
                return a;
            }
            const OpTime from = pulledOpTime(BSONObjBuilder()
                                                 .appendAs(asked.query.getObjectField("ts").getField("$gte"), "ts")
                                                 .obj());
            std::vector<BSONObj> reply;
            bool started = false;
            for (const BSONObj& op : _oplog) {
                started = started || pulledOpTime(op) >= from;
                if (started && matches(op, asked.query))
                    reply.push_back(op);
            }
            a.replies.push_back(client_test::replyFrame(reply));
        } else {
            a.replies.push_back(client_test::replyFrame({}));
        }
        return a;
    }

    mutable std::mutex _mutex;
    std::vector<BSONObj> _oplog;
    std::string _databases = "{databases: [], ok: 1}";
    std::optional<BSONObj> _oplogReply;
    std::optional<BSONObj> _afterDatabaseList;
    LoopbackTestServer _server{[this](const LoopbackRequest& r) { return answer(r); }};
};

}  // namespace telvo::unittest
