/*
 * Drives ConnectionString::connect from parsed text to its outcome: an open connection, a null
 * with a message, or an exception with a code. The successful case talks to a loopback server and
 * the refused one to a loopback port that rejects connections, so both outcomes are under the
 * test's control. SYNC strings are not opened here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/client/connection_string.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::thrownException;

// Drops parse's message, so a malformed list simply becomes an INVALID string whose connect can be
// tested.
ConnectionString parsed(const std::string& text) {
    std::string errmsg;
    return ConnectionString::parse(text, errmsg);
}

TEST(ConnectionStringConnectTest, MasterOpensAnAutoReconnectingConnection) {
    LoopbackTestServer server([](const LoopbackRequest&) { return LoopbackAnswer(); });
    std::string errmsg;
    // 2.5 has a fraction, so a timeout cut to whole seconds would show in the getSoTimeout check.
    std::unique_ptr<DBClientBase> c = parsed(server.hostText()).connect(errmsg, 2.5);
    ASSERT_TRUE(c) << errmsg;
    EXPECT_EQ(c->type(), ConnectionString::MASTER);
    EXPECT_EQ(c->getSoTimeout(), 2.5);
    EXPECT_EQ(c->getServerAddress(), server.hostText());
    EXPECT_TRUE(server.waitForConnections(1));
}

TEST(ConnectionStringConnectTest, RefusedKindsAnswerNullWithTheReason) {
    // Lives to the end of the test, so its port is held while the first case tries to connect.
    const RefusingLoopbackPort refusing;
    const std::string closed = refusing.hostText();
    struct Case {
        std::string text;
        std::string errmsg;
    };
    // The first message comes from the connection itself, the other two from ConnectionString,
    // which puts its canonical text behind a fixed prefix. A pair gets the replica set wording
    // too, without any attempt to connect.
    const std::vector<Case> cases = {
        {closed, "couldn't connect to server " + closed + " (127.0.0.1), connection attempt failed"},
        {"s/a:1,b:2", "connect failed to replica set s/a:1,b:2"},
        {"a:1,b:2", "connect failed to replica set a:1,b:2"},
    };
    // Compared with the count after the loop, as other clients may be alive already; a difference
    // would mean a failed attempt kept its connection.
    const int liveBefore = DBClientConnection::getNumConnections();
    for (const Case& c : cases) {
        std::string errmsg;
        EXPECT_FALSE(parsed(c.text).connect(errmsg)) << c.text;
        EXPECT_EQ(errmsg, c.errmsg);
    }
    EXPECT_EQ(DBClientConnection::getNumConnections(), liveBefore);  // nothing left behind
    // The set strings started the monitor's watcher, which logs: it ends
    // with the test.
    ReplicaSetMonitor::clearAll();
}

TEST(ConnectionStringConnectTest, InvalidAndCustomStringsThrow) {
    struct Case {
        std::string text;
        int code;
        std::string message;
    };
    // Four servers exceed what parse accepts, giving INVALID. "$x" has no port, so the message
    // shows the default 27017 written out by the canonical text.
    const std::vector<Case> cases = {
        {"a,b,c,d", 13421, "trying to connect to invalid ConnectionString"},
        {"$x", 16335, "custom connection to $x:27017 specified with no connection hook"},
    };
    for (const Case& c : cases) {
        std::string errmsg;
        const auto e = thrownException([&] { parsed(c.text).connect(errmsg); });
        // Stops before e is dereferenced if nothing was thrown.
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->code, c.code);
        EXPECT_EQ(e->message, c.message);
    }
}

}  // namespace
}  // namespace telvo
