/*
 * Drives a real client connection against loopback servers run by the test itself, covering
 * connecting, commands, cursors, exhaust streams, authentication replay and failure handling. Each
 * server wraps a handler that parses one request and returns the reply frames to send back. The
 * tests then check both sides: what the client returned or threw, and what the server recorded,
 * read back through asked(). Handlers keep state between requests, such as the next document or a
 * refusal switch, so the order of calls in a test decides the replies. Server-side connections are
 * numbered from 0, which makes a reconnect visible as connection 1.
 */
#include "telvo/client/dbclient_connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/net/socket_exception.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using client_test::commandReply;
using client_test::Asked;
using client_test::asked;
using client_test::frameToMessage;
using client_test::readRequest;
using client_test::replyFrame;
using unittest::LogCapture;
using unittest::thrownException;

// Sets only the reply frames; closing the connection or overriding the response id stays at its
// default until a caller changes it on the result.
LoopbackAnswer answer(std::vector<std::string> replies) {
    LoopbackAnswer a;
    a.replies = std::move(replies);
    return a;
}

// A server that answers commands from a table (command name to reply) and
// every other query with an empty result; unknown commands are refused.
class CommandServer {
public:
    // In the initializer list, replies inside std::move is the parameter, not the member of the
    // same name. The handler captures this, so the object must stay at one address while its
    // server runs.
    explicit CommandServer(std::map<std::string, std::string> replies)
        : replies(std::move(replies)), server([this](const LoopbackRequest& r) { return handle(r); }) {}

    LoopbackAnswer handle(const LoopbackRequest& r) {
        const Asked a = readRequest(r);
        // Operations other than a query get an answer with no frames at all.
        if (a.op != dbQuery)
            return {};
        // The length test comes first because size() - 5 is unsigned: for a shorter namespace it
        // would wrap and compare would throw. "admin.$cmd" has 10 characters, so the suffix is
        // compared from position 5; a bare ".$cmd" without a database name does not count as a
        // command.
        if (a.ns.size() > 5 && a.ns.compare(a.ns.size() - 5, 5, ".$cmd") == 0) {
            auto found = replies.find(a.command());
            return answer({commandReply(found != replies.end() ? found->second
                                                               : "{ok: 0, errmsg: \"no such cmd\"}")});
        }
        return answer({replyFrame({})});
    }

    // Declared before server, so the table is filled before the handler can run and is destroyed
    // only after the server is gone.
    std::map<std::string, std::string> replies;
    LoopbackTestServer server;
};

// Expects the connect to fail and hands back the error text; an unexpected success is recorded as
// a test failure and returns whatever errmsg holds.
std::string connectError(const HostAndPort& where) {
    DBClientConnection conn;
    std::string errmsg;
    EXPECT_FALSE(conn.connect(where, errmsg));
    return errmsg;
}

TEST(DBClientConnectionTest, ConnectsAndNamesTheServerAndItsAddress) {
    CommandServer s({});
    ASSERT_TRUE(s.server.listening());
    DBClientConnection conn;
    std::string errmsg;
    ASSERT_TRUE(conn.connect(s.server.hostAndPort(), errmsg)) << errmsg;
    // toString adds the resolved address in parentheses, while getServerAddress gives the host
    // text alone.
    EXPECT_EQ(conn.toString(), s.server.hostText() + " (127.0.0.1)");
    EXPECT_EQ(conn.getServerAddress(), s.server.hostText());
    EXPECT_FALSE(conn.isFailed());
    EXPECT_TRUE(conn.isStillConnected());
    EXPECT_NE(conn.getSockCreationMicroSec(), ~std::uint64_t{0});
    // The server accepts on its own side, possibly after connect has returned, so the test waits
    // for the connection instead of reading a count at once.
    EXPECT_TRUE(s.server.waitForConnections(1));
}

TEST(DBClientConnectionTest, ConnectFailuresExplainThemselves) {
    // Lives for the whole test, since both the third case and its expected text are built from its
    // port.
    const RefusingLoopbackPort nobodyListens;
    const std::string closed = nobodyListens.hostText();
    struct Case {
        HostAndPort where;
        std::string errmsg;
    };
    const std::vector<Case> cases = {
        {HostAndPort("", -1), "couldn't connect to server :27017, host is empty"},
        {HostAndPort("0.0.0.0", 5), "couldn't connect to server 0.0.0.0:5 (0.0.0.0), address resolved to 0.0.0.0"},
        {HostAndPort("127.0.0.1", nobodyListens.port()),
         "couldn't connect to server " + closed + " (127.0.0.1), connection attempt failed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connectError(c.where), c.errmsg);
}

TEST(DBClientConnectionTest, RunsCommandsAndFindsOne) {
    CommandServer s({{"ping", "{ok: 1}"}, {"isMaster", "{ok: 1, ismaster: true}"}});
    DBClientConnection conn;
    std::string errmsg;
    ASSERT_TRUE(conn.connect(s.server.hostAndPort(), errmsg)) << errmsg;

    BSONObj info;
    EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));
    EXPECT_TRUE(info.getField("ok").trueValue());
    // "nosuch" is not in the table, so the server answers ok: 0. That makes runCommand return
    // false instead of throwing, and info still receives the reply, which the next check reads.
    EXPECT_FALSE(conn.runCommand("admin", fromjson("{nosuch: 1}"), info));
    EXPECT_EQ(info.getField("errmsg").str(), "no such cmd");

    // "d.c" lacks the command suffix, so the server sends a reply without documents, which findOne
    // turns into an empty object.
    EXPECT_TRUE(conn.findOne("d.c", Query()).isEmpty());
    const std::vector<Asked> seen = asked(s.server);
    // The three requests are ping, nosuch and the find. Connecting therefore sent no command of
    // its own.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].ns, "admin.$cmd");
    EXPECT_EQ(seen[0].command(), "ping");
    EXPECT_EQ(seen[2].ns, "d.c");
    EXPECT_EQ(seen[2].ntoreturn, 1);
}


// A cursor server: each get-more on cursor 77 hands the next two documents;
// the last batch ends the cursor. Commands answer {ok: 1}.
class CursorServer {
public:
    CursorServer() : server([this](const LoopbackRequest& r) { return handle(r); }) {}

    // Serves one run of documents per server object: next is never reset, so a second query would
    // go on where the first one stopped.
    LoopbackAnswer handle(const LoopbackRequest& r) {
        const Asked a = readRequest(r);
        if (a.op == dbQuery && a.ns.find(".$cmd") != std::string::npos)
            return answer({commandReply("{ok: 1}")});
        // A kill-cursors request ends up here and gets no reply frames.
        if (a.op != dbQuery && a.op != dbGetMore)
            return {};
        std::vector<BSONObj> batch;
        // With five documents the batches are {0, 1}, {2, 3} and {4}. After them next is 2, 4 and
        // 5, so the first two replies carry cursor id 77 and the third carries 0.
        for (int i = 0; i < 2 && next < 5; ++i, ++next)
            batch.push_back(BSONObjBuilder().append("i", next).obj());
        return answer({replyFrame(batch, next < 5 ? 77 : 0)});
    }

    // Initialized before server because it is declared first, so the handler finds it ready.
    int next = 0;
    LoopbackTestServer server;
};

// Counts what the connection says at once and what it piggy-backs.
class CountingConnection : public DBClientConnection {
public:
    using DBClientConnection::DBClientConnection;
    // The operation is recorded before forwarding, so it is counted even if the base class throws.
    // Queries do not pass through here, which lets the test expect an empty list after one.
    void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) override {
        said.push_back(toSend.operation());
        DBClientConnection::say(toSend, isRetry, actualServer);
    }
    void sayPiggyBack(Message& toSend) override {
        piggyBacked.push_back(toSend.operation());
        DBClientConnection::sayPiggyBack(toSend);
    }
    std::vector<int> said;
    std::vector<int> piggyBacked;
};

// Returns void because ASSERT_TRUE leaves through a plain return. That return ends only this
// helper, so after a failed connect the test is marked failed but its remaining lines still run.
template <typename Connection>
void connectTo(Connection& conn, const LoopbackTestServer& server) {
    std::string errmsg;
    ASSERT_TRUE(conn.connect(server.hostAndPort(), errmsg)) << errmsg;
}

TEST(DBClientConnectionTest, ReadsACursorAcrossBatchesWithGetMores) {
    CursorServer s;
    DBClientConnection conn;
    connectTo(conn, s.server);
    // The final argument is the batch size; it shows up as ntoreturn in the query and again in
    // each get-more.
    std::unique_ptr<DBClientCursor> cursor = conn.query("d.c", Query(), 0, 0, nullptr, 0, 2);
    ASSERT_TRUE(cursor);
    std::vector<int> seen;
    // more() fetches the next batch when the current one is used up, so this loop is what sends
    // the two get-mores.
    while (cursor->more())
        seen.push_back(cursor->next().getField("i").numberInt());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(cursor->getCursorId(), 0);

    const std::vector<Asked> requests = asked(s.server);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].op, dbQuery);
    EXPECT_EQ(requests[0].ntoreturn, 2);
    // Both get-mores must repeat the namespace, the batch size and the cursor id taken from the
    // server's earlier reply.
    for (int i : {1, 2}) {
        EXPECT_EQ(requests[i].op, dbGetMore);
        EXPECT_EQ(requests[i].ns, "d.c");
        EXPECT_EQ(requests[i].ntoreturn, 2);
        EXPECT_EQ(requests[i].cursorId, 77);
    }
}

TEST(DBClientConnectionTest, KillCursorsLeavesWithTheNextRequestWhilePiggyBacking) {
    for (const bool piggyBack : {true, false}) {
        SCOPED_TRACE(piggyBack);
        // This switch is shared by the whole process, so it is set for each round and put back to
        // true after the loop for the tests that follow.
        killCursorsPiggyBack.store(piggyBack);
        CursorServer s;
        CountingConnection conn;
        connectTo(conn, s.server);
        {
            // The inner scope destroys the cursor after one batch, while id 77 is still open on
            // the server. That destruction is what issues the kill request, so the counters are
            // read only after the scope has closed.
            std::unique_ptr<DBClientCursor> cursor = conn.query("d.c", Query(), 0, 0, nullptr, 0, 2);
            ASSERT_TRUE(cursor);
            cursor->next();
        }
        EXPECT_EQ(conn.piggyBacked, piggyBack ? std::vector<int>{dbKillCursors} : std::vector<int>{});
        EXPECT_EQ(conn.said, piggyBack ? std::vector<int>{} : std::vector<int>{dbKillCursors});
        if (!piggyBack) {  // sent by itself
            // The kill request has no reply, so the client cannot tell when it arrived. Waiting
            // for two requests, the query and the kill, ensures it was received before the ping is
            // sent.
            EXPECT_TRUE(s.server.waitForRequests(2));
        }
        BSONObj info;
        EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));
        const std::vector<Asked> requests = asked(s.server);
        // Both modes must give the same order on the server: query, kill, ping. They differ only
        // in whether the kill waited for the ping.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].op, dbKillCursors);
        EXPECT_EQ(requests[1].cursorId, 77);
        EXPECT_EQ(requests[2].command(), "ping");
    }
    killCursorsPiggyBack.store(true);
}

// Answers availablequeryoptions with exhaust (64) and streams an exhaust
// query as three batches for its one request; closeAfterFirst ends the
// connection after the first batch instead.
LoopbackAnswer serveExhaust(const LoopbackRequest& r, bool closeAfterFirst) {
    const Asked a = readRequest(r);
    if (a.command() == "availablequeryoptions")
        return answer({commandReply("{ok: 1, options: 64}")});
    if (a.ns == "d.c") {
        // Cursor id 5 tells the client that more batches follow without being asked for.
        LoopbackAnswer streamed = answer({replyFrame({fromjson("{i: 0}"), fromjson("{i: 1}")}, 5)});
        if (closeAfterFirst) {
            streamed.close = true;
            return streamed;
        }
        // The nonzero id keeps the client reading; the id 0 in the final frame ends the stream.
        // The batches are {0, 1}, {2} and {3}.
        streamed.replies.push_back(replyFrame({fromjson("{i: 2}")}, 5));
        streamed.replies.push_back(replyFrame({fromjson("{i: 3}")}, 0));
        return streamed;
    }
    return answer({commandReply("{ok: 1}")});
}

TEST(DBClientConnectionTest, StreamsAnExhaustQueryWithoutGetMores) {
    LoopbackTestServer server([](const LoopbackRequest& r) { return serveExhaust(r, false); });
    DBClientConnection conn;
    connectTo(conn, server);
    std::vector<int> seen;
    // This overload passes each document to the callback and returns how many it delivered, here 2
    // + 1 + 1 = 4.
    const unsigned long long n = conn.query(
        [&](const BSONObj& o) { seen.push_back(o.getField("i").numberInt()); }, "d.c", Query());
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    const std::vector<Asked> requests = asked(server);
    // One request asks which options the server supports and one is the query itself; a third
    // would mean that a get-more was sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command(), "availablequeryoptions");
    EXPECT_EQ(requests[1].op, dbQuery);
    EXPECT_EQ(requests[1].options & QueryOption_Exhaust, QueryOption_Exhaust);
    BSONObj info;
    // A batch left unread on the socket would be taken for the reply to this command.
    EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));  // the stream ended cleanly
}

TEST(DBClientConnectionTest, AnInterruptedExhaustStreamFailsTheConnection) {
    LoopbackTestServer server([](const LoopbackRequest& r) { return serveExhaust(r, true); });
    DBClientConnection conn;
    connectTo(conn, server);
    // The connection closes after a batch whose cursor id is still 5, so the client is waiting for
    // a further batch that cannot come. The error reaches the caller, and the connection is marked
    // failed as well.
    const auto e = thrownException([&] { conn.query([](const BSONObj&) {}, "d.c", Query()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 16465);
    EXPECT_TRUE(conn.isFailed());
}

TEST(DBClientConnectionTest, AReplyToAnotherRequestFailsTheConnection) {
    LoopbackTestServer server([](const LoopbackRequest& r) {
        LoopbackAnswer a = answer({commandReply("{ok: 1}")});
        a.overrideResponseTo = true;
        // One more than the id of the request being answered, so it can never match what the
        // client is waiting for.
        a.responseTo = r.id + 1;
        return a;
    });
    DBClientConnection conn;
    connectTo(conn, server);
    BSONObj info;
    EXPECT_TRUE(thrownException([&] { conn.runCommand("admin", fromjson("{ping: 1}"), info); }));
    EXPECT_TRUE(conn.isFailed());
    // A failed connection keeps its host and address in the text and gains a suffix.
    EXPECT_EQ(conn.toString(), server.hostText() + " (127.0.0.1) failed");

    // Without auto-reconnect the next use is refused before any byte is sent.
    const auto refused = thrownException([&] { conn.runCommand("admin", fromjson("{ping: 1}"), info); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, SocketException::kSocketErrorCode);
    EXPECT_NE(refused->message.find("FAILED_STATE"), std::string::npos) << refused->message;
    // The count stays at 1, the first ping, which proves that the second command never reached the
    // server.
    EXPECT_EQ(server.requestCount(), 1u);
}

// Authenticates any user but "bad" (refused with code 18); a nonce is "n1".
class AuthServer {
public:
    AuthServer() : server([this](const LoopbackRequest& r) { return handle(r); }) {}

    LoopbackAnswer handle(const LoopbackRequest& r) {
        const Asked a = readRequest(r);
        if (a.command() == "getnonce")
            return answer({commandReply("{ok: 1, nonce: \"n1\"}")});
        // User "bad" is refused at any time, while refuseAll refuses everyone from the moment a
        // test sets it. Other commands keep succeeding, so a connection stays usable after a
        // refusal.
        if (a.command() == "authenticate" && (a.query.getField("user").str() == "bad" || refuseAll))
            return answer({commandReply("{ok: 0, errmsg: \"auth failed\", code: 18}")});
        return answer({commandReply("{ok: 1}")});
    }

    // The databases authenticated on a connection, in order.
    std::vector<std::string> authenticatedOn(int connection) const {
        std::vector<std::string> dbs;
        // Counts attempts, including refused ones. The database is the part of the namespace
        // before the first dot, so "a.$cmd" gives "a".
        for (const Asked& a : asked(server))
            if (a.connection == connection && a.command() == "authenticate")
                dbs.push_back(a.ns.substr(0, a.ns.find('.')));
        return dbs;
    }
    // Lists requests of every kind seen on that connection, so an exact match against {"ping"}
    // also proves that no nonce or authentication was sent.
    std::vector<std::string> commandsOn(int connection) const {
        std::vector<std::string> names;
        for (const Asked& a : asked(server))
            if (a.connection == connection)
                names.push_back(a.command());
        return names;
    }

    bool refuseAll = false;
    LoopbackTestServer server;
};

// The password is a distinctive text so that the tests can search captured logs for it.
BSONObj credentials(const std::string& db, const std::string& user) {
    return BSONObjBuilder()
        .append("mechanism", "TELVODB-CR")
        .append("db", db)
        .append("user", user)
        .append("pwd", "sekrit-pw")
        .obj();
}

// Ends the server's side of the connection and lets the client notice.
void breakConnection(AuthServer& s, DBClientConnection& conn) {
    BSONObj info;
    ASSERT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));  // the server holds the connection
    // Closing alone is not enough: the wait that follows makes sure the socket is really shut
    // before the client uses it again.
    s.server.closeConnections();
    ASSERT_TRUE(s.server.waitForNoOpenConnections());
    // The command that hits the closed socket throws even with auto-reconnect on. It only marks
    // the connection failed; the reconnect belongs to the next command, which the calling test
    // issues itself.
    EXPECT_TRUE(thrownException([&] { conn.runCommand("admin", fromjson("{ping: 1}"), info); }));
    ASSERT_TRUE(conn.isFailed());
}

TEST(DBClientConnectionTest, ReconnectReplaysAuthenticationInDatabaseOrder) {
    AuthServer s;
    // The constructor's first argument turns on auto-reconnect.
    DBClientConnection conn(true);
    connectTo(conn, s.server);
    conn.auth(credentials("b", "u"));
    conn.auth(credentials("a", "u"));
    conn.auth(credentials("c", "u"));
    BSONObj info;
    // Logging out must also remove the stored credentials, or "c" would be replayed after the
    // reconnect.
    conn.logout("c", info);
    EXPECT_EQ(s.authenticatedOn(0), (std::vector<std::string>{"b", "a", "c"}));

    breakConnection(s, conn);
    // Capturing starts after the break, so the counts below cover the reconnect alone.
    LogCapture logs;
    EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));
    EXPECT_FALSE(conn.isFailed());
    // Replay goes by database name, not by the order of the auth calls: "b" was first on
    // connection 0 but comes second here, and "c" is absent after its logout.
    EXPECT_EQ(s.authenticatedOn(1), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.commandsOn(1).back(), "ping");  // the triggering command ran on the new connection
    EXPECT_EQ(logs.count("trying reconnect to " + s.server.hostText()), 1);
    EXPECT_EQ(logs.count("reconnect " + s.server.hostText() + " (127.0.0.1) ok"), 1);
    EXPECT_EQ(logs.count("sekrit-pw"), 0);
}

TEST(DBClientConnectionTest, RefusedAuthenticationIsNeitherKeptNorReplayed) {
    AuthServer s;
    DBClientConnection conn(true);
    connectTo(conn, s.server);
    conn.auth(credentials("a", "u"));
    for (const char* db : {"a", "c"}) {  // replaces a's entry, then a new one
        const auto e = thrownException([&] { conn.auth(credentials(db, "bad")); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, ErrorCode::AuthenticationFailed);
    }
    breakConnection(s, conn);
    BSONObj info;
    EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));
    // The refused attempt on "a" replaced the good entry and was then dropped, without the earlier
    // user coming back. Nothing is left to replay, so the new connection sees only the ping.
    EXPECT_EQ(s.commandsOn(1), (std::vector<std::string>{"ping"}));
}

TEST(DBClientConnectionTest, AReplayTheServerRefusesIsLoggedAndDropped) {
    AuthServer s;
    DBClientConnection conn(true);
    connectTo(conn, s.server);
    conn.auth(credentials("a", "u"));
    // The ping inside breakConnection still succeeds, because the switch affects authenticate
    // alone.
    s.refuseAll = true;
    breakConnection(s, conn);
    BSONObj info;
    {
        LogCapture logs;
        EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));  // still usable
        EXPECT_EQ(logs.count("reconnect: auth failed db: \"a\" user: \"u\" "), 1);
        EXPECT_EQ(logs.count("sekrit-pw"), 0);
    }
    // The refused replay was tried exactly once.
    EXPECT_EQ(s.authenticatedOn(1), std::vector<std::string>{"a"});
    // The server would accept the credentials again from here on. Connection 2 seeing only a ping
    // therefore shows that the client had dropped them, not that they were refused a second time.
    s.refuseAll = false;
    breakConnection(s, conn);
    EXPECT_TRUE(conn.runCommand("admin", fromjson("{ping: 1}"), info));
    EXPECT_EQ(s.commandsOn(2), (std::vector<std::string>{"ping"}));
}

TEST(DBClientConnectionTest, AFailedReconnectThrowsConnectErrorAndStaysFailed) {
    // Held by pointer so that the server can be destroyed in mid-test while the client connection
    // lives on.
    auto s = std::make_unique<AuthServer>();
    DBClientConnection conn(true);
    connectTo(conn, s->server);
    breakConnection(*s, conn);
    s.reset();  // nothing listens any more
    BSONObj info;
    LogCapture logs;
    const auto e = thrownException([&] { conn.runCommand("admin", fromjson("{ping: 1}"), info); });
    ASSERT_TRUE(e);
    EXPECT_NE(e->message.find("CONNECT_ERROR"), std::string::npos) << e->message;
    EXPECT_TRUE(conn.isFailed());
    EXPECT_EQ(logs.count("connection attempt failed"), 1);
}

TEST(DBClientConnectionTest, RefusesAMalformedReplyFromTheServer) {
    std::string shortFrame = replyFrame({});
    shortFrame.resize(24);  // header and flags only
    std::string overCount = replyFrame({fromjson("{a: 1}")});
    // The count follows the 16-byte header, 4 bytes of flags, 8 of cursor id and 4 of starting
    // position, which puts it at offset 32. It is little-endian, so changing the low byte turns 1
    // into 9.
    overCount[32] = 9;  // nReturned 9, one document present
    for (const std::string& frame : {shortFrame, overCount}) {
        // Capturing frame by reference works because the list being looped over outlives the
        // server made in each round.
        LoopbackTestServer server([&frame](const LoopbackRequest&) { return answer({frame}); });
        DBClientConnection conn;
        connectTo(conn, server);
        const auto e = thrownException([&] { conn.query("d.c", Query()); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, ErrorCode::ProtocolError) << e->message;
    }
}

TEST(DBClientConnectionTest, PingServerTellsWhetherTheServerAnswers) {
    CommandServer answering(std::map<std::string, std::string>{{"ping", "{ok: 1}"}});
    CommandServer refusing({});
    const RefusingLoopbackPort nobodyListens;
    EXPECT_TRUE(pingServer(answering.server.hostText()));
    // This server is reachable but answers ping with ok: 0, which counts as not answering.
    EXPECT_FALSE(pingServer(refusing.server.hostText()));
    EXPECT_FALSE(pingServer(nobodyListens.hostText()));
    // A port that cannot be parsed is an error in the argument, so it throws instead of returning
    // false.
    EXPECT_TRUE(thrownException([] { pingServer("127.0.0.1:notaport"); }));
    // The connections opened by the pings must all be gone again, including those of the failed
    // attempts.
    EXPECT_EQ(DBClientConnection::getNumConnections(), 0);
}

TEST(DBClientConnectionTest, TellsItsParentWhenTheServerIsNotMaster) {
    struct Parent : ReplicaSetParent {
        void isntMaster(const DBClientConnection&) override {
            ++told;
        }
        int told = 0;
    };
    LoopbackTestServer server([](const LoopbackRequest& r) {
        const Asked a = readRequest(r);
        if (a.command() == "ping")
            return answer({commandReply("{ok: 0, errmsg: \"not master\"}")});
        if (a.command() == "other")
            return answer({commandReply("{ok: 0, errmsg: \"other failure\"}")});
        // The error flag together with the $err field marks a failed query, as opposed to a
        // command reply with ok: 0.
        return answer({replyFrame({fromjson("{$err: \"not master and slaveOk=false\"}")}, 0, ResultFlag_ErrSet)});
    });
    // Declared before the connection that keeps a pointer to it, so it is destroyed later.
    Parent parent;
    DBClientConnection conn(false, &parent);
    connectTo(conn, server);
    BSONObj info;
    EXPECT_FALSE(conn.runCommand("admin", fromjson("{ping: 1}"), info));
    EXPECT_EQ(parent.told, 1);
    // A failure with any other message leaves the count at 1: the parent hears only about "not
    // master".
    EXPECT_FALSE(conn.runCommand("admin", fromjson("{other: 1}"), info));
    EXPECT_EQ(parent.told, 1);
    // The query path notifies the parent too, and then throws, whereas the command path returned
    // false.
    const auto e = thrownException([&] { conn.findOne("d.c", Query()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 13106);
    EXPECT_EQ(parent.told, 2);
}

}  // namespace
}  // namespace telvo
