// Helpers for the tests of the connection pool and of scoped connections
// against the loopback test server. Test code only.
#pragma once

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::client_test {

// Answers every request with {ok: 1, ismaster: true}.
inline LoopbackAnswer okReply(const LoopbackRequest&) {
    LoopbackAnswer a;
    a.replies.push_back(commandReply("{ok: 1, ismaster: true}"));
    return a;
}

// Shuts every connection of server down, then uses conn once so that it
// learns it; answers whether conn is failed afterwards.
inline bool failThroughServerClose(LoopbackTestServer& server, DBClientBase& conn) {
    server.closeConnections();
    BSONObj info;
    try {
        conn.runCommand("admin", fromjson("{ping: 1}"), info);
    } catch (const DBException&) {
    }
    return conn.isFailed();
}

}  // namespace telvo::client_test
