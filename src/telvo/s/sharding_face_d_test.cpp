/*
 * Checks this server's sharding face in two ways: the internal-peer rule directly, on a session
 * with users from a mock store, and the other answers through the face registered for the process.
 * The registered face, the sharding state and the shard registry are shared by all tests of the
 * process, so a test that changes them has to put them back. The donor migration is played by a
 * small fake installed for one scope.
 */
#include "telvo/s/sharding_face_d.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/d_state.h"
#include "telvo/s/d_state_donor_face.h"
#include "telvo/s/shard_registry_test_support.h"

namespace telvo {
namespace sharding_face_d_test {

class ShardingFaceOfThisServerTest : public unittest::AuthorizationInitializedTest {
protected:
    void SetUp() override {
        auto store = std::make_unique<AuthzManagerExternalStateMock>();
        // The raw pointer is taken before ownership moves to the manager, so tests can still add
        // users to the store. It stays valid as long as _manager lives.
        _store = store.get();
        _store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
        _manager->setAuthEnabled(true);
        _session = std::make_unique<AuthorizationSession>(
            std::make_unique<AuthzSessionExternalStateTelvod>(_manager.get()));
    }
    // Stores a user document with the given roles, then logs that user in on the session. Users
    // add up: a second call leaves the first user logged in. The assertions end only this helper,
    // not the test that called it.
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
    // Declared after the manager its external state points to, so it is destroyed first.
    std::unique_ptr<AuthorizationSession> _session;
};

TEST_F(ShardingFaceOfThisServerTest, OnlyUsersWithTheInternalActionArePeers) {
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    // Even root together with clusterAdmin does not carry the internal action, so broad
    // administrative rights alone make no peer.
    addUser("admin", "[{role: 'root', db: 'admin'}, {role: 'clusterAdmin', db: 'admin'}]");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    // One user with the action is enough, though the admin user is still logged in beside it.
    addUser("peer", "[{role: '__system', db: 'admin'}]");
    EXPECT_TRUE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    // Both users belong to admin, so this logs out both and the session is no peer again.
    _session->logoutDatabase("admin");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    // The server's own internal user counts as well, with no user document in the store.
    _session->grantInternalAuthorization();
    EXPECT_TRUE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(ShardingFaceOfThisServerTest, AuthorizationOffMakesNoOneAPeer) {
    // With authorization off, ordinary privilege checks are waived. The peer test reads the users'
    // own privileges instead, so neither an empty session nor a plain reader passes.
    _manager->setAuthEnabled(false);
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    addUser("reader", "[{role: 'read', db: 'test'}]");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(ShardingFaceOfThisServerTest, IsTheRegisteredPolicyAndKnowsNoShard) {
    ShardingFace& registered = shardingFace();
    // The cast succeeds only if the static initializer installed this class and nothing has
    // replaced it since.
    EXPECT_NE(nullptr, dynamic_cast<ShardingFaceOfThisServer*>(&registered));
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
    // An operation that may proceed must leave no error text behind.
    EXPECT_TRUE(errmsg.empty());
    EXPECT_FALSE(registered.getVersion("test.c").isSet());
    EXPECT_EQ(nullptr, registered.getCollectionMetadata("test.c"));
    EXPECT_FALSE(registered.needsMetadataFor("test.c"));
}

// "$mergeCursors" reads cursors only on hosts of the cluster's shards, and
// only once this server is a shard.
TEST_F(ShardingFaceOfThisServerTest, KnownShardHostsAreTheRegisteredShardsOnceShardingIsOn) {
    // The registry belongs to the process, so it is emptied before the test, in case earlier ones
    // left shards in it, and again at the end.
    sharding_test::clearShardRegistry();
    sharding_test::registerShard("shard0000", "127.0.0.1:40001");
    ShardingFace& registered = shardingFace();
    const HostAndPort shardHost("127.0.0.1", 40001);
    EXPECT_FALSE(registered.isKnownShardHost(shardHost)) << "sharding off";
    shardingState.enable("cfg.example:27019");
    EXPECT_TRUE(registered.isKnownShardHost(shardHost));
    EXPECT_FALSE(registered.isKnownShardHost(HostAndPort("127.0.0.1", 40002)));
    // Besides being tested here, the reset undoes enable for the whole process; without it, a
    // later test that expects a server with sharding off would fail.
    registered.resetShardingState();
    EXPECT_FALSE(registered.enabled());
    EXPECT_FALSE(registered.isKnownShardHost(shardHost));
    sharding_test::clearShardRegistry();
}

// A donor migration in its critical section, as the donor state answers.
class InCriticalSection : public DonorMigrationFace {
public:
    bool getInCriticalSection() override {
        return inCriticalSection;
    }
    // Records the time limit and ends the section at once, so the test never sleeps.
    bool waitTillNotInCriticalSection(int maxSecondsToWait) override {
        waitedSeconds = maxSecondsToWait;
        inCriticalSection = false;
        return true;
    }
    bool inCriticalSection = true;
    // The start value -1 means that no wait was requested, which differs from any limit the test
    // passes.
    int waitedSeconds = -1;
};

TEST_F(ShardingFaceOfThisServerTest, TheCriticalSectionIsTheDonorMigrationsOwn) {
    ShardingFace& registered = shardingFace();
    // Asked before the fake is installed, so it is the state without a migration that answers.
    EXPECT_FALSE(registered.inCriticalMigrateSection()) << "no migration runs";
    unittest::ScopedHook<DonorMigrationFace, InCriticalSection> donor;
    EXPECT_TRUE(registered.inCriticalMigrateSection());
    EXPECT_TRUE(registered.waitTillNotInCriticalSection(10));
    // Ten instead of -1 shows that the wait reached the fake with its limit unchanged.
    EXPECT_EQ(10, donor->waitedSeconds);
    EXPECT_FALSE(registered.inCriticalMigrateSection());
}

}  // namespace sharding_face_d_test
}  // namespace telvo
