/*
 * Checks cursor behaviour against two kinds of peer: a fake client that answers from replies
 * queued beforehand and keeps what was sent, and a loopback server where lazy receiving, pooling
 * or command hooks need a real connection. Most tests drain a batch and then call more(), since
 * that is the step that sends a get-more and takes in the next reply. Replies must be queued
 * before the query, because making the cursor already reads the first one. Tests on the fake
 * client that end with a live cursor id decouple the cursor, so that its destructor has nothing to
 * kill.
 */
#include "telvo/client/dbclientcursor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using client_test::Asked;
using client_test::asked;
using client_test::commandReply;
using client_test::FakeDBClient;
using client_test::readRequest;
using client_test::replyFrame;
using unittest::thrownException;

BSONObj doc(const char* json) {
    return fromjson(json);
}

TEST(DBClientCursorTest, ATailableCursorOutlivesTheEndOfItsBatches) {
    struct Case {
        int options;
        int secondFlags;  // of the get-more's reply
        long long idAfter;
        int code;  // thrown by more(), 0 for none
    };
    // In the first two rows the first reply opened cursor 9 and the get-more's reply carries id 0:
    // the tailable cursor still answers 9, the plain one takes over the 0 and is dead. In the last
    // row the not-found flag makes more() throw for a plain cursor.
    const std::vector<Case> cases = {
        {QueryOption_CursorTailable, 0, 9, 0},
        {0, 0, 0, 0},
        {QueryOption_CursorTailable, ResultFlag_CursorNotFound, 0, 0},
        {0, ResultFlag_CursorNotFound, 0, 13127},
    };
    for (const Case& k : cases) {
        // Folds both inputs into one number, so that a failure tells which row it came from.
        SCOPED_TRACE(k.options + 10 * k.secondFlags);
        FakeDBClient c;
        c.queueReply(replyFrame({doc("{i:0}")}, 9));
        c.queueReply(replyFrame({}, 0, k.secondFlags));
        std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj(), 0, 0, nullptr, k.options);
        ASSERT_TRUE(cursor);
        // Uses up the only document, so more() below has to send a get-more and read the second
        // queued reply.
        cursor->next();
        // The inner expectation is reached only when more() returns; a row with a code leaves the
        // lambda by the exception instead.
        const auto e = thrownException([&] { EXPECT_FALSE(cursor->more()); });
        EXPECT_EQ(e ? e->code : 0, k.code);
        EXPECT_EQ(cursor->getCursorId(), k.idAfter);
        cursor->decouple();
    }
}

// The two queries differ in reach: hasResultFlag looks at the last reply alone, while wasError
// remembers a flag from an earlier one.
TEST(DBClientCursorTest, TheErrorFlagStaysOnceSeen) {
    FakeDBClient c;
    c.queueReply(replyFrame({doc("{i:0}")}, 5, ResultFlag_ErrSet));
    c.queueReply(replyFrame({doc("{i:1}")}, 0));
    std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj());
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(cursor->wasError());
    cursor->next();
    // The batch is used up and id 5 is still open, so this call replaces the flagged reply with
    // the second, unflagged one.
    ASSERT_TRUE(cursor->more());
    EXPECT_FALSE(cursor->hasResultFlag(ResultFlag_ErrSet));
    EXPECT_TRUE(cursor->wasError());
}

TEST(DBClientCursorTest, PeekLeavesTheBatchAndIgnoresPutBackDocuments) {
    FakeDBClient c;
    c.queueReply(replyFrame({doc("{i:0}"), doc("{i:1}"), doc("{i:2}")}));
    std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj());
    ASSERT_TRUE(cursor);
    cursor->next();
    cursor->putBack(doc("{back:1}"));
    std::vector<BSONObj> peeked;
    // Asks for 5 but gets 2: of the three documents one was taken, and the put-back one is not
    // looked at.
    cursor->peek(peeked, 5);
    ASSERT_EQ(peeked.size(), 2u);
    EXPECT_EQ(peeked[0].getField("i").numberInt(), 1);
    EXPECT_EQ(cursor->peekOne().getField("i").numberInt(), 1);
    // The count does include the put-back document: two unread ones in the batch plus one returned
    // makes 3.
    EXPECT_EQ(cursor->objsLeftInBatch(), 3);
    // A put-back document comes out before the rest of the batch.
    EXPECT_EQ(cursor->next().getField("back").numberInt(), 1);
    cursor->next();
    cursor->next();
    EXPECT_TRUE(cursor->peekOne().isEmpty());
    EXPECT_FALSE(cursor->more());
}

// With a limit of 5 the first request asks for 5. The reply brings 3, so the get-more asks for the
// remaining 5 - 3 = 2.
TEST(DBClientCursorTest, ALimitShrinksEveryGetMore) {
    FakeDBClient c;
    c.queueReply(replyFrame({doc("{i:0}"), doc("{i:1}"), doc("{i:2}")}, 4));
    c.queueReply(replyFrame({doc("{i:3}"), doc("{i:4}")}, 4));
    std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj(), 5);
    ASSERT_TRUE(cursor);
    int taken = 0;
    while (cursor->more()) {
        cursor->next();
        ++taken;
    }
    EXPECT_EQ(taken, 5);
    // The second reply still names cursor 4, yet no third request goes out: once the limit is
    // reached, more() is false whatever the server keeps open.
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.request(0).ntoreturn, 5);
    EXPECT_EQ(c.request(1).ntoreturn, 2);
    cursor->decouple();
}

// A continued cursor has received nothing itself yet, so nothing is subtracted and its first
// get-more carries the full 10.
TEST(DBClientCursorTest, TheContinuationFormAsksForItsWholeCount) {
    FakeDBClient c;
    c.queueReply(replyFrame({doc("{i:0}")}, 0));
    std::unique_ptr<DBClientCursor> cursor = c.getMore("d.c", 7, 10);
    ASSERT_TRUE(cursor);
    ASSERT_EQ(c.sent.size(), 1u);
    const client_test::SentRequest first = c.request(0);
    EXPECT_EQ(first.op, dbGetMore);
    EXPECT_EQ(first.ntoreturn, 10);
    EXPECT_EQ(cursor->originalHost(), "fake:27017");
}

TEST(DBClientCursorTest, LazyModeNeedsAClientThatSupportsIt) {
    FakeDBClient c;
    // Built directly rather than through query(), which would run init and so send a request and
    // wait for its reply.
    DBClientCursor cursor(&c, "d.c", BSONObj(), 0, 0, nullptr, 0, 0);
    const auto e = thrownException([&] { cursor.initLazy(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 15875);
    // The refusal has to come before anything is sent; otherwise a reply that nobody reads would
    // be left on the connection.
    EXPECT_TRUE(c.sent.empty());
}

TEST(DBClientCursorTest, LazyModeSendsFirstAndReceivesLater) {
    const BSONObj stale = doc("{$err: \"stale\", ns: \"d.c\"}");
    const int staleFlags = ResultFlag_ShardConfigStale | ResultFlag_ErrSet;
    struct Case {
        std::string reply;
        int code;             // of finishLazyInit, 0 for none
        std::string because;  // what the message gives after the caused-by; "<server>" stands for its address
    };
    // The error document counts only when it is the single document of the reply. That is why the
    // last row, with two of them, gives the same message as an empty reply.
    const std::vector<Case> cases = {
        {replyFrame({doc("{i:0}"), doc("{i:1}")}), 0, ""},
        {replyFrame({stale}, 0, staleFlags), 9996, "$err: \"stale\""},
        // A stale flag without the error document is still a coded error,
        // never an internal check.
        {replyFrame({}, 0, staleFlags), 9996, "the reply of <server> carries no error document"},
        {replyFrame({doc("{ok: 0}")}, 0, ResultFlag_ShardConfigStale),
         9996, "the reply of <server> carries no error document"},
        {replyFrame({stale, stale}, 0, staleFlags), 9996, "the reply of <server> carries no error document"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.because);
        // Capturing the row by reference is fine here, as the server is destroyed at the end of
        // the same iteration.
        LoopbackTestServer server([&k](const LoopbackRequest&) {
            LoopbackAnswer a;
            a.replies.push_back(k.reply);
            return a;
        });
        DBClientConnection conn;
        std::string errmsg;
        ASSERT_TRUE(conn.connect(server.hostAndPort(), errmsg)) << errmsg;
        // Declared after the connection and therefore destroyed before it, which keeps the rule
        // that the client outlives its cursor.
        DBClientCursor cursor(&conn, "d.c", BSONObj(), 0, 0, nullptr, 0, 0);
        cursor.initLazy();
        ASSERT_TRUE(server.waitForRequests(1));  // sent before anything is received
        // Starts as true so that the false expected below proves that finishLazyInit wrote it.
        bool retry = true;
        const auto e = thrownException([&] { EXPECT_TRUE(cursor.finishLazyInit(retry)); });
        if (k.code) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, k.code);
            std::string because = k.because;
            // The server's address is known only once it runs, so it is filled in here; 8 is the
            // length of the placeholder.
            if (const auto at = because.find("<server>"); at != std::string::npos)
                because.replace(at, 8, server.hostText());
            EXPECT_NE(e->message.find("stale config on lazy receive :: caused by :: " + because), std::string::npos)
                << e->message;
            continue;
        }
        EXPECT_FALSE(e);
        EXPECT_FALSE(retry);
        EXPECT_EQ(cursor.lazyHost(), server.hostText());
        EXPECT_EQ(cursor.objsLeftInBatch(), 2);
    }
}

TEST(DBClientCursorTest, InitViaCommandKeepsTheReplyAsTheOnlyBatch) {
    struct Case {
        std::string reply;
        bool ok;
    };
    // The refused command shows that false from initViaCommand does not mean an empty cursor: the
    // reply with its errmsg can still be read through next().
    const std::vector<Case> cases = {
        {"{ok: 1, n: 3}", true},
        {"{ok: 0, errmsg: \"refused\"}", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reply);
        FakeDBClient c;
        c.queueCommandReply(k.reply);
        DBClientCursor cursor(&c, "d.$cmd", doc("{count: \"c\"}"), 0, 0, nullptr, 0, 0);
        EXPECT_EQ(cursor.initViaCommand(), k.ok);
        ASSERT_EQ(c.sent.size(), 1u);
        EXPECT_EQ(c.request(0).ns, "d.$cmd");
        EXPECT_EQ(std::string(c.command(0).firstElement().fieldName()), "count");
        // No server cursor stands behind a command reply, so after its one document more() ends
        // without sending a get-more.
        EXPECT_TRUE(cursor.isDead());
        ASSERT_TRUE(cursor.more());
        EXPECT_EQ(cursor.next().woCompare(doc(k.reply.c_str())), 0);
        EXPECT_FALSE(cursor.more());
    }
}

// A server whose queries open cursor 77 with one document; a get-more
// answers one more document and ends the cursor.
LoopbackAnswer cursorServerAnswer(const LoopbackRequest& r) {
    LoopbackAnswer a;
    if (r.op == dbQuery)
        a.replies.push_back(replyFrame({doc("{i:0}")}, 77));
    else if (r.op == dbGetMore)
        a.replies.push_back(replyFrame({doc("{i:1}")}, 0));
    // Other requests, such as kill-cursors, get an answer without replies, as their sender does
    // not wait for one.
    return a;
}

// These tests touch two process-wide things, the piggy-back switch and the global connection pool.
// Both are reset after each test, so that a later one neither inherits immediate kills nor draws a
// connection to a server that is gone.
class AttachedCursorTest : public ::testing::Test {
protected:
    void TearDown() override {
        killCursorsPiggyBack.store(true);
        ScopedDbConnection::clearGlobalPool();
    }
};

TEST_F(AttachedCursorTest, GetMoresGoThroughAPooledConnectionToTheHost) {
    LoopbackTestServer server(cursorServerAnswer);
    ASSERT_TRUE(server.listening());
    // Lives outside the block so that it survives the scoped connection; the get-more below must
    // then find its own way to the host.
    std::unique_ptr<DBClientCursor> cursor;
    {
        ScopedDbConnection conn(server.hostText());
        cursor = conn->query("d.c", BSONObj());
        ASSERT_TRUE(cursor);
        cursor->attach(&conn);
        // After attach the scoped connection holds nothing, because its connection went back to
        // the pool for the cursor to draw on.
        EXPECT_FALSE(conn.ok());
    }
    EXPECT_EQ(cursor->next().getField("i").numberInt(), 0);
    ASSERT_TRUE(cursor->more());
    EXPECT_EQ(cursor->next().getField("i").numberInt(), 1);
    EXPECT_FALSE(cursor->more());
    const std::vector<Asked> seen = asked(server);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].op, dbGetMore);
    EXPECT_EQ(seen[1].cursorId, 77);
    EXPECT_EQ(seen[1].connection, seen[0].connection);  // the pooled one
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(AttachedCursorTest, AnAttachedCursorKillsItsServerCursorThroughThePool) {
    LoopbackTestServer server(cursorServerAnswer);
    ASSERT_TRUE(server.listening());
    // With piggy-backing on, the kill request would wait for another message on that connection,
    // and this test sends none.
    killCursorsPiggyBack.store(false);
    {
        ScopedDbConnection conn(server.hostText());
        std::unique_ptr<DBClientCursor> cursor = conn->query("d.c", BSONObj());
        ASSERT_TRUE(cursor);
        // At the end of the block the cursor is destroyed while still owning cursor 77, which is
        // what sends the kill request.
        cursor->attach(&conn);
    }
    // Nothing answers a kill request, so the test has to wait for its arrival before it looks at
    // what the server saw.
    ASSERT_TRUE(server.waitForRequests(2));
    const std::vector<Asked> seen = asked(server);
    EXPECT_EQ(seen[1].op, dbKillCursors);
    EXPECT_EQ(seen[1].cursorId, 77);
}

TEST_F(AttachedCursorTest, AttachRefusesASecondAttachAndAMissingOrEmptyConnection) {
    LoopbackTestServer server(cursorServerAnswer);
    ASSERT_TRUE(server.listening());
    ScopedDbConnection conn(server.hostText());
    std::unique_ptr<DBClientCursor> cursor = conn->query("d.c", BSONObj());
    ASSERT_TRUE(cursor);
    cursor->decouple();
    // Must be made before the attach below, since conn.get() needs a connection that conn still
    // holds.
    DBClientCursor fresh(conn.get(), "d.c", BSONObj(), 0, 0, nullptr, 0, 0);
    cursor->attach(&conn);  // hands conn back: it holds none now
    struct Case {
        DBClientCursor* cursor;
        AScopedConnection* conn;
        int code;
    };
    // Here 0 is the code of an internal assertion that was thrown, not a sign that nothing was;
    // the check on e in the loop tells the two apart.
    const std::vector<Case> cases = {
        {cursor.get(), &conn, 0},   // attached already
        {&fresh, nullptr, 0},       // no scoped connection
        {&fresh, &conn, 13102},     // one that holds no connection
    };
    for (const Case& k : cases) {
        const auto e = thrownException([&] { k.cursor->attach(k.conn); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, k.code);
    }
}

TEST(DBClientCursorTest, LazyCommandsPassThroughTheConnectionsHooks) {
    struct Case {
        std::string ns;
        bool hooked;
    };
    // The hooks belong to commands only, recognised by the whole collection name: "$cmdx" merely
    // begins like it and must pass untouched.
    const std::vector<Case> cases = {{"admin.$cmd", true}, {"admin.c", false}, {"admin.$cmdx", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ns);
        LoopbackTestServer server([](const LoopbackRequest&) {
            LoopbackAnswer a;
            a.replies.push_back(commandReply("{ok: 1, pong: 1}"));
            return a;
        });
        DBClientConnection conn;
        std::string errmsg;
        ASSERT_TRUE(conn.connect(server.hostAndPort(), errmsg)) << errmsg;
        conn.setRunCommandHook([](BSONObjBuilder* b) { b->append("extra", 1); });
        std::vector<std::pair<BSONObj, std::string>> after;
        conn.setPostRunCommandHook([&](const BSONObj& reply, const std::string& host) {
            // Takes an owned copy, because the reply is a view into a message that may be gone
            // when the list is checked.
            after.emplace_back(reply.getOwned(), host);
        });
        DBClientCursor cursor(&conn, k.ns, doc("{ping: 1}"), 1, 0, nullptr, 0, 0);
        cursor.initLazy();
        bool retry = true;
        ASSERT_TRUE(cursor.finishLazyInit(retry));
        ASSERT_TRUE(server.waitForRequests(1));
        // Compares what reached the server, since the added field must be in the message sent and
        // not just in the caller's document.
        const Asked sent = readRequest(server.requests().at(0));
        EXPECT_EQ(sent.query.woCompare(k.hooked ? doc("{ping: 1, extra: 1}") : doc("{ping: 1}")), 0)
            << sent.query.toString();
        ASSERT_EQ(after.size(), k.hooked ? 1u : 0u);
        if (k.hooked) {
            EXPECT_EQ(after[0].first.woCompare(doc("{ok: 1, pong: 1}")), 0);
            EXPECT_EQ(after[0].second, server.hostText());
        }
    }
}

}  // namespace
}  // namespace telvo
