/*
 * Tests Future::spawnCommand and collectReply against a loopback server that plays back scripted
 * replies, and against a fake client without deferred replies. The cases check the result together
 * with the number of requests sent, since a resend shows only in that count. For the retry cases a
 * counting version manager is hooked in, so that stale replies lead to further attempts without
 * real routing data.
 */
#include "telvo/s/routing/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using client_test::commandReply;

// A server that answers each command with the next of its replies (the
// last one again once they run out).
class ScriptedCommandServer {
public:
    // replies must not be empty: the index is capped at size() - 1, which would wrap around for an
    // empty vector. With two replies, requests get index 0, 1, 1 and so on.
    explicit ScriptedCommandServer(std::vector<std::string> replies)
        : _replies(std::move(replies)), server([this](const LoopbackRequest&) {
              LoopbackAnswer answer;
              const std::size_t i = std::min(_next++, _replies.size() - 1);
              answer.replies.push_back(_replies[i]);
              return answer;
          }) {}

    std::unique_ptr<DBClientConnection> connect() {
        auto conn = std::make_unique<DBClientConnection>();
        std::string errmsg;
        EXPECT_TRUE(conn->connect(server.hostAndPort(), errmsg)) << errmsg;
        return conn;
    }

private:
    std::vector<std::string> _replies;
    std::size_t _next = 0;

public:
    // Declared after _replies and _next because its handler uses both: it is constructed after
    // them and destroyed before them.
    LoopbackTestServer server;
};

// A stale-configuration reply to a command, as a shard sends it.
std::string staleCommandReply() {
    // The result flag marks the frame as stale, and the ns field supplies the namespace that
    // collectReply passes to the version manager.
    return client_test::replyFrame(
        {fromjson("{$err: 'stale', code: 13388, ns: 'test.coll'}")}, 0, ResultFlag_ShardConfigStale);
}

// Takes every connection as versionable and counts the refreshes.
class CountingVersionManager : public VersionManager {
public:
    bool isVersionableCB(DBClientBase*) override {
        return true;
    }
    // Records the namespace and reports success, so the tests can tell which namespace
    // collectReply took from the stale reply.
    bool checkShardVersionCB(DBClientBase*, const std::string& ns, bool, int) override {
        checked.push_back(ns);
        return true;
    }
    bool refreshNamespaceCB(const std::string&) override {
        forced++;
        // False makes collectReply give up at the first attempt that asks for a refresh.
        return remoteHasConfig;
    }
    std::vector<std::string> checked;
    int forced = 0;
    bool remoteHasConfig = true;
};

TEST(FutureCommandResultTest, TheReplyDecidesTheResult) {
    struct Case {
        std::string reply;
        bool ok;
    };
    // A missing ok field counts as false, just as ok: 0 does, and the document is kept in either
    // case.
    const std::vector<Case> cases = {
        {"{ok: 1.0}", true},
        {"{ok: 0, errmsg: 'no'}", false},
        {"{n: 3}", false},
    };
    for (const Case& c : cases) {
        ScriptedCommandServer shard({commandReply(c.reply)});
        auto conn = shard.connect();
        auto result = Future::spawnCommand(shard.server.hostText(), "test", fromjson("{ping: 1}"), 0, conn.get());
        // The loopback connection supports deferred replies, so spawning only sends; the result is
        // not done until collectReply has read.
        EXPECT_FALSE(result->isDone());
        EXPECT_EQ(result->collectReply(1), c.ok) << c.reply;
        EXPECT_EQ(result->result().toString(), fromjson(c.reply).toString());
        // Concluded: the same answer, without another exchange.
        const std::size_t requests = shard.server.requestCount();
        EXPECT_EQ(result->collectReply(1), c.ok);
        EXPECT_EQ(shard.server.requestCount(), requests);
    }
}

TEST(FutureCommandResultTest, NoAttemptReadsNothing) {
    ScriptedCommandServer shard({commandReply("{ok: 1}")});
    auto result = Future::spawnCommand(shard.server.hostText(), "test", fromjson("{ping: 1}"), 0);
    // Zero attempts never enter the receive loop, yet the result is concluded, so a later call
    // would not read either.
    EXPECT_FALSE(result->collectReply(0));
    EXPECT_TRUE(result->isDone());
    EXPECT_TRUE(result->result().isEmpty());
}

TEST(FutureCommandResultTest, APooledConnectionCarriesTheCommand) {
    ScriptedCommandServer shard({commandReply("{ok: 1, answer: 42}")});
    auto result = Future::spawnCommand(shard.server.hostText(), "test", fromjson("{ping: 1}"), 0);
    EXPECT_TRUE(result->collectReply(1));
    EXPECT_EQ(result->result().getField("answer").numberInt(), 42);
    const std::vector<client_test::Asked> asked = client_test::asked(shard.server);
    ASSERT_EQ(asked.size(), 1u);
    // The command travels as a query on the database's $cmd namespace, with the -1 that
    // startCommand passes as the number to return.
    EXPECT_EQ(asked[0].ns, "test.$cmd");
    EXPECT_EQ(asked[0].ntoreturn, -1);
}

TEST(FutureCommandResultTest, AConnectionWithoutDeferredRepliesRunsAtOnce) {
    client_test::FakeDBClient conn;
    conn.queueCommandReply("{ok: 1}");
    // The passed connection is used as it is, so the server name is never connected to. The
    // command has run by the time spawnCommand returns, and collectReply must not send it a second
    // time.
    auto result = Future::spawnCommand("unused:1", "test", fromjson("{ping: 1}"), 0, &conn);
    EXPECT_TRUE(result->isDone());
    EXPECT_EQ(conn.sent.size(), 1u);
    EXPECT_TRUE(result->collectReply(3));
    EXPECT_EQ(conn.sent.size(), 1u);
}

TEST(FutureCommandResultTest, AStartThatFailsConcludesFalse) {
    const RefusingLoopbackPort refusing;
    const std::string closed = refusing.hostText();
    unittest::LogCapture logs;
    // The connection failure is caught within startCommand, so spawnCommand returns a result that
    // is already done, and the three allowed attempts are not used. The log must therefore hold
    // the part 1 line exactly once.
    auto result = Future::spawnCommand(closed, "test", fromjson("{ping: 1}"), 0);
    EXPECT_TRUE(result->isDone());
    EXPECT_FALSE(result->collectReply(3));
    EXPECT_EQ(logs.count("Future::spawnCommand (part 1) exception: "), 1);
}

TEST(FutureCommandResultTest, AStaleReplyOnAnUnversionedConnectionIsACodedErrorNamingTheServer) {
    ScriptedCommandServer shard({staleCommandReply()});
    auto conn = shard.connect();
    // No version manager is hooked in here, unlike in the next tests, so the one in place must
    // refuse this connection. Four attempts are allowed, but the refusal has to end the first.
    auto result = Future::spawnCommand(shard.server.hostText(), "test", fromjson("{count: 'coll'}"), 0, conn.get());
    try {
        result->collectReply(4);
        FAIL() << "no exception";
    } catch (const RecvStaleConfigException& e) {
        EXPECT_EQ(e.getCode(), RecvStaleConfigException::kCode);
        EXPECT_NE(std::string(e.what()).find(shard.server.hostText()), std::string::npos) << e.what();
    }
}

TEST(FutureCommandResultTest, AStaleReplyRefreshesTheVersionAndRetries) {
    unittest::ScopedHook<VersionManager, CountingVersionManager> versions;
    ScriptedCommandServer shard({staleCommandReply(), commandReply("{ok: 1}")});
    auto conn = shard.connect();
    unittest::LogCapture logs;
    auto result = Future::spawnCommand(shard.server.hostText(), "test", fromjson("{count: 'coll'}"), 0, conn.get());
    EXPECT_TRUE(result->collectReply(4));
    // One entry: the first of four attempts only checks the version and resends, and the second
    // request gets the good reply.
    EXPECT_EQ(versions->checked, std::vector<std::string>{"test.coll"});
    EXPECT_EQ(shard.server.requestCount(), 2u);
}

TEST(FutureCommandResultTest, AStaleReplyThatOutlastsTheAttemptsEscapes) {
    struct Case {
        int maxAttempts;
        bool remoteHasConfig;
        std::size_t requests;  // sent before the exception escapes
        std::string logLine;
    };
    // One attempt is also the last, so it throws after one request. Four attempts with a working
    // refresh send four requests. When the refresh finds nothing, attempt 1 still resends, as
    // refreshing starts at attempt 4 / 2 = 2, and attempt 2 throws after two requests.
    const std::vector<Case> cases = {
        {1, true, 1, "Future::spawnCommand (part 2) stale config exception"},
        {4, true, 4, "Future::spawnCommand (part 2) stale config exception"},
        {4, false, 2, "Future::spawnCommand (part 2) no config detected"},
    };
    for (const Case& c : cases) {
        unittest::ScopedHook<VersionManager, CountingVersionManager> versions;
        versions->remoteHasConfig = c.remoteHasConfig;
        // A single scripted reply is repeated for each request, so the server stays stale however
        // often the command is resent.
        ScriptedCommandServer shard({staleCommandReply()});
        auto conn = shard.connect();
        unittest::LogCapture logs;
        auto result =
            Future::spawnCommand(shard.server.hostText(), "test", fromjson("{count: 'coll'}"), 0, conn.get());
        EXPECT_THROW(result->collectReply(c.maxAttempts), RecvStaleConfigException);
        EXPECT_EQ(shard.server.requestCount(), c.requests) << c.maxAttempts;
        EXPECT_EQ(logs.count(c.logLine), 1) << c.maxAttempts;
    }
}

}  // namespace
}  // namespace telvo
