#include "telvo/s/routing/sharding_connection_hook.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/connpool.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using client_test::FakeDBClient;
using sharding_test::FakeServer;
using unittest::thrownException;

// A version manager that calls every connection versionable, answers the
// preparation of a new one as told, and counts what it is asked.
class VersioningManager : public VersionManager {
public:
    bool isVersionableCB(DBClientBase*) override {
        ++versionableAsked;
        return true;
    }
    bool initConnectionCB(DBClientBase*, BSONObj& result) override {
        ++initialized;
        result = initReply;
        return initOk;
    }
    void resetShardVersionCB(DBClientBase*) override {
        ++resets;
    }

    bool initOk = true;
    BSONObj initReply;
    int versionableAsked = 0;
    int initialized = 0;
    int resets = 0;
};

bool hooksInstalled(const DBClientBase& conn) {
    return static_cast<bool>(conn.getRunCommandHook());
}

TEST(ShardingConnectionHookTest, WithoutAuthAndShardingOnlyTheCommandHookIsInstalled) {
    FakeDBClient conn;
    ShardingConnectionHook(false).onCreate(&conn);
    EXPECT_TRUE(conn.sent.empty());
    EXPECT_TRUE(hooksInstalled(conn));
    EXPECT_FALSE(conn.getPostRunCommandHook());
}

TEST(ShardingConnectionHookTest, RefusedInternalAuthenticationNamesTheServerAndInstallsNothing) {
    unittest::ScopedGlobalAuthorizationManager authorization{true};
    ASSERT_FALSE(isInternalAuthSet());
    for (bool sharded : {false, true}) {
        FakeDBClient conn;
        unittest::LogLevel debug(2);
        unittest::LogCapture logs;
        const auto thrown = thrownException([&] { ShardingConnectionHook(sharded).onCreate(&conn); });
        ASSERT_TRUE(thrown) << sharded;
        EXPECT_EQ(thrown->code, 15847);
        EXPECT_EQ(thrown->message, "can't authenticate to server fake:27017");
        EXPECT_EQ(logs.count("calling onCreate auth for fake:27017"), 1);
        EXPECT_TRUE(conn.sent.empty());
        EXPECT_FALSE(hooksInstalled(conn));
        EXPECT_FALSE(conn.getPostRunCommandHook());
    }
}

TEST(ShardingConnectionHookTest, AShardConnectionThatTakesNoVersionsLearnsItsWireVersions) {
    struct Case {
        const char* reply;
        int min;  // the range from 7..9
        int max;
    };
    const std::vector<Case> cases = {
        {"{ok: 1, minWireVersion: 0, maxWireVersion: 2}", 0, 2},
        {"{ok: 1}", 7, 9},
        {"{ok: 1, minWireVersion: 1}", 7, 9},
        {"{ok: 1, minWireVersion: 1.9, maxWireVersion: {$numberLong: '4294967299'}}", 1, 3},
        {"{ok: 1, minWireVersion: 'x', maxWireVersion: null}", 0, 0},
    };
    for (const Case& c : cases) {
        FakeDBClient conn;
        conn.setWireVersions(7, 9);
        conn.queueCommandReply(c.reply);
        ShardingConnectionHook(true).onCreate(&conn);
        ASSERT_EQ(conn.sent.size(), 1u) << c.reply;
        EXPECT_EQ(conn.request(0).ns, "admin.$cmd");
        EXPECT_TRUE(conn.command(0).binaryEqual(fromjson("{isMaster: 1}")));
        EXPECT_EQ(conn.getMinWireVersion(), c.min) << c.reply;
        EXPECT_EQ(conn.getMaxWireVersion(), c.max) << c.reply;
        EXPECT_TRUE(hooksInstalled(conn));
        EXPECT_TRUE(conn.getPostRunCommandHook());
    }
}

TEST(ShardingConnectionHookTest, AFailingIsMasterProbeIsError17363WithTheReply) {
    FakeDBClient conn;
    conn.queueCommandReply("{ok: 0, errmsg: 'no'}");
    const auto thrown = thrownException([&] { ShardingConnectionHook(true).onCreate(&conn); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 17363);
    EXPECT_EQ(thrown->message, "Failed to determine wire version for internal connection: { ok: 0, errmsg: \"no\" }");
    EXPECT_FALSE(hooksInstalled(conn));
    EXPECT_FALSE(conn.getPostRunCommandHook());
}

TEST(ShardingConnectionHookTest, AVersionableConnectionIsPreparedByTheVersionManager) {
    struct Case {
        bool initOk;
        const char* initReply;
        const char* error;  // null: prepared
    };
    const std::vector<Case> cases = {
        {true, "{}", nullptr},
        {false, "{errmsg: 'boom'}", "could not initialize sharding on connection fake:27017 :: caused by :: boom"},
        {false, "{errmsg: 3}",
         "could not initialize sharding on connection fake:27017 :: caused by :: unknown failure : { errmsg: 3 }"},
    };
    for (const Case& c : cases) {
        unittest::ScopedHook<VersionManager, VersioningManager> manager;
        manager->initOk = c.initOk;
        manager->initReply = fromjson(c.initReply);
        FakeDBClient conn;
        const auto thrown = thrownException([&] { ShardingConnectionHook(true).onCreate(&conn); });
        EXPECT_EQ(manager->initialized, 1);
        EXPECT_TRUE(conn.sent.empty()) << "no isMaster probe";
        if (!c.error) {
            EXPECT_FALSE(thrown);
            EXPECT_TRUE(hooksInstalled(conn));
            EXPECT_TRUE(conn.getPostRunCommandHook());
            continue;
        }
        ASSERT_TRUE(thrown) << c.initReply;
        EXPECT_EQ(thrown->code, 15907);
        EXPECT_EQ(thrown->message, c.error);
        EXPECT_FALSE(hooksInstalled(conn));
    }
}

TEST(ShardingConnectionHookTest, OnlyTheShardPoolsHookResetsVersionsOnDestroy) {
    unittest::ScopedHook<VersionManager, VersioningManager> manager;
    FakeDBClient conn;
    ShardingConnectionHook(false).onDestroy(&conn);
    EXPECT_EQ(manager->versionableAsked, 0);
    EXPECT_EQ(manager->resets, 0);
    ShardingConnectionHook(true).onDestroy(&conn);
    EXPECT_EQ(manager->versionableAsked, 1);
    EXPECT_EQ(manager->resets, 1);
}

TEST(ShardingConnectionHookTest, APoolHandsOutOnlyConnectionsTheHookPrepared) {
    FakeServer server;
    ShardingConnectionHook hook(true);
    DBConnectionPool pool;
    pool.addHook(&hook);

    server.setReplyTo("isMaster", "{ok: 1, minWireVersion: 0, maxWireVersion: 2}");
    DBClientBase* conn = pool.get(server.host());
    EXPECT_EQ(conn->getMaxWireVersion(), 2);
    EXPECT_TRUE(hooksInstalled(*conn));
    pool.release(server.host(), conn);
    // An idle connection handed out again is not probed again.
    pool.release(server.host(), pool.get(server.host()));
    EXPECT_EQ(server.commands().size(), 1u);

    pool.clear();
    ASSERT_TRUE(server.loopback().waitForNoOpenConnections());
    server.setReplyTo("isMaster", "{ok: 0}");
    const auto thrown = thrownException([&] { pool.release(server.host(), pool.get(server.host())); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 17363);
    EXPECT_EQ(server.loopback().connectionsAccepted(), 2);
    EXPECT_TRUE(server.loopback().waitForNoOpenConnections()) << "the refused connection is closed";
}

// The hooks go into the process's two pools once, so this runs in a child.
TEST(ShardingConnectionHookTest, TheFirstClusterOperationInstallsTheHooksOnce) {
    unittest::expectInChild([] {
        FakeServer server;
        unittest::LogCapture logs;
        ShardedConnectionInfo::addHook();
        ShardedConnectionInfo::addHook();
        EXPECT_EQ(logs.count("first cluster operation detected, adding sharding hook to enable versioning and "
                             "authentication to remote servers"),
                  1);

        DBClientBase* global = globalConnectionPool().get(server.host());
        EXPECT_TRUE(hooksInstalled(*global));
        EXPECT_TRUE(server.commands().empty()) << "the global pool's connections are not probed";
        globalConnectionPool().release(server.host(), global);

        DBClientBase* shard = shardConnectionPool().get(server.host());
        EXPECT_TRUE(hooksInstalled(*shard));
        ASSERT_EQ(server.commands().size(), 1u);
        EXPECT_EQ(server.commands()[0].command(), "isMaster");
        shardConnectionPool().release(server.host(), shard);
        globalConnectionPool().clear();
        shardConnectionPool().clear();
    });
}

}  // namespace
}  // namespace telvo
