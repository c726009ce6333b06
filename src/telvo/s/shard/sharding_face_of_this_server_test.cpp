/*
 * Exercises the face both through its static peer check, on a session built by the fixture, and
 * through the instance that shardingFace() returns. The second kind works on process-wide state:
 * the sharding state, the shard registry and the donor's critical-section flag outlive a single
 * test. A test that changes one of these therefore puts it back before it ends, and the tests that
 * expect sharding to be off rely on that.
 */
#include "telvo/s/shard/sharding_face_of_this_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/db/operation/client.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/shard/migrate_donor.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace sharding_face_of_this_server_test {

// Builds a mock user store, a manager over it and a session over the manager afresh for each test,
// with authorization switched on.
class ShardingFaceOfThisServerTest : public unittest::AuthorizationInitializedTest {
protected:
    void SetUp() override {
        auto store = std::make_unique<AuthzManagerExternalStateMock>();
        // The plain pointer is taken before the move below; from then on the manager owns the
        // store, and _store is valid only as long as _manager lives.
        _store = store.get();
        _store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
        _manager->setAuthEnabled(true);
        _session = std::make_unique<AuthorizationSession>(
            std::make_unique<AuthzSessionExternalStateTelvod>(_manager.get()));
    }
    // Stores a user of database admin with the given roles, then logs it in on _session, so users
    // add up over a test. A failed ASSERT leaves only this helper, not the test that called it.
    void addUser(const char* user, const char* roles) {
        ASSERT_TRUE(_store
                        ->insert(authz::usersNs,
                                 fromjson(std::string("{user: '") + user + "', db: 'admin', credentials: "
                                          "{'TELVODB-CR': 'x'}, roles: " + roles + "}"),
                                 BSONObj())
                        .isOK());
        ASSERT_TRUE(_session->addAndAuthorizeUser(UserName(user, "admin")).isOK());
    }

    AuthzManagerExternalStateMock* _store = nullptr;
    std::unique_ptr<AuthorizationManager> _manager;
    // Declared after _manager, so it is destroyed first; its external state holds a pointer to the
    // manager.
    std::unique_ptr<AuthorizationSession> _session;
};

TEST_F(ShardingFaceOfThisServerTest, OnlyUsersWithTheInternalActionArePeers) {
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    // Even broad administrative roles do not carry the internal action, so this user must not
    // pass.
    addUser("admin", "[{role: 'root', db: 'admin'}, {role: 'clusterAdmin', db: 'admin'}]");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    addUser("peer", "[{role: '__system', db: 'admin'}]");
    EXPECT_TRUE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    // Both users belong to admin, so this one call logs out the peer too and the answer falls back
    // to false.
    _session->logoutDatabase("admin");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    _session->grantInternalAuthorization();
    EXPECT_TRUE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(ShardingFaceOfThisServerTest, AuthorizationOffMakesNoOneAPeer) {
    _manager->setAuthEnabled(false);
    // With no authenticated user the loop over names has nothing to look at, and the disabled
    // authorization is not consulted.
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    addUser("reader", "[{role: 'read', db: 'test'}]");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(ShardingFaceOfThisServerTest, IsTheRegisteredPolicyAndKnowsNoShard) {
    ShardingFace& registered = shardingFace();
    EXPECT_NE(nullptr, dynamic_cast<ShardingFaceOfThisServer*>(&registered));
    // Sharding is off here, so the answer comes before the registry is read or reloaded.
    EXPECT_FALSE(registered.isKnownShardHost(HostAndPort("localhost", 27018)));
}

// A server that was never enabled as a shard lets every operation pass and
// knows no sharded namespace.
TEST_F(ShardingFaceOfThisServerTest, TheRegisteredFaceAnswersAsAServerThatIsNoShard) {
    ShardingFace& registered = shardingFace();
    std::string errmsg;
    ChunkVersion received;
    ChunkVersion wanted;
    EXPECT_FALSE(registered.enabled());
    EXPECT_TRUE(registered.shardVersionOk("test.c", errmsg, received, wanted));
    // With sharding off the check returns before it writes to its output arguments, so the text
    // stays empty.
    EXPECT_TRUE(errmsg.empty());
    EXPECT_FALSE(registered.getVersion("test.c").isSet());
    EXPECT_EQ(nullptr, registered.getCollectionMetadata("test.c"));
    EXPECT_FALSE(registered.needsMetadataFor("test.c"));
}

// "$mergeCursors" reads cursors only on hosts of the cluster's shards, and
// only once this server is a shard.
TEST_F(ShardingFaceOfThisServerTest, KnownShardHostsAreTheRegisteredShardsOnceShardingIsOn) {
    sharding_test::clearShardRegistry();
    sharding_test::registerShard("shard0000", "127.0.0.1:40001");
    ShardingFace& registered = shardingFace();
    const HostAndPort shardHost("127.0.0.1", 40001);
    EXPECT_FALSE(registered.isKnownShardHost(shardHost)) << "sharding off";
    // enable sets only the state; unlike initialize it makes no config-server connection, which
    // this test does not need.
    shardingState.enable("cfg.example:27019");
    EXPECT_TRUE(registered.isKnownShardHost(shardHost));
    // Port 40002 is not registered, so this call takes the reload path; a reload that throws gives
    // false as well.
    EXPECT_FALSE(registered.isKnownShardHost(HostAndPort("127.0.0.1", 40002)));
    // Without this reset sharding would stay on for later tests, and enabling with another config
    // string would fail its assertion.
    registered.resetShardingState();
    EXPECT_FALSE(registered.enabled());
    EXPECT_FALSE(registered.isKnownShardHost(shardHost));
    sharding_test::clearShardRegistry();
}

TEST_F(ShardingFaceOfThisServerTest, TheCriticalSectionIsTheDonorMigrationsOwn) {
    ShardingFace& registered = shardingFace();
    EXPECT_FALSE(registered.inCriticalMigrateSection()) << "no migration runs";
    migrateFromStatus().setCriticalSection(true);
    EXPECT_TRUE(registered.inCriticalMigrateSection());
    // The waits run where a request's would, on a thread with a client.
    std::thread request([&] {
        Client::initThread("criticalSectionWait");
        // The flag is still set and the wait is zero seconds long, so the answer is an immediate
        // timeout.
        EXPECT_FALSE(registered.waitTillNotInCriticalSection(0));
        std::thread leaver([] { migrateFromStatus().setCriticalSection(false); });
        // The leaver may clear the flag before or during this wait; both orders give true, so the
        // test does not depend on timing.
        EXPECT_TRUE(registered.waitTillNotInCriticalSection(60));
        leaver.join();
        Client::detachThread("");
    });
    // The thread uses registered by reference, so it must end before this function returns; it
    // also leaves the flag cleared for later tests.
    request.join();
    EXPECT_FALSE(registered.inCriticalMigrateSection());
}

}  // namespace sharding_face_of_this_server_test
}  // namespace telvo
