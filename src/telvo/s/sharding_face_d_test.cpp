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

namespace telvo {
namespace sharding_face_d_test {

class ShardingFaceOfThisServerTest : public unittest::AuthorizationInitializedTest {
protected:
    void SetUp() override {
        auto store = std::make_unique<AuthzManagerExternalStateMock>();
        _store = store.get();
        _store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
        _manager->setAuthEnabled(true);
        _session = std::make_unique<AuthorizationSession>(
            std::make_unique<AuthzSessionExternalStateTelvod>(_manager.get()));
    }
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
    std::unique_ptr<AuthorizationSession> _session;
};

TEST_F(ShardingFaceOfThisServerTest, OnlyUsersWithTheInternalActionArePeers) {
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    addUser("admin", "[{role: 'root', db: 'admin'}, {role: 'clusterAdmin', db: 'admin'}]");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    addUser("peer", "[{role: '__system', db: 'admin'}]");
    EXPECT_TRUE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    _session->logoutDatabase("admin");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    _session->grantInternalAuthorization();
    EXPECT_TRUE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(ShardingFaceOfThisServerTest, AuthorizationOffMakesNoOneAPeer) {
    _manager->setAuthEnabled(false);
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
    addUser("reader", "[{role: 'read', db: 'test'}]");
    EXPECT_FALSE(ShardingFaceOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(ShardingFaceOfThisServerTest, IsTheRegisteredPolicyAndKnowsNoShard) {
    ShardingFace& registered = shardingFace();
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
    EXPECT_TRUE(errmsg.empty());
    EXPECT_FALSE(registered.getVersion("test.c").isSet());
    EXPECT_EQ(nullptr, registered.getCollectionMetadata("test.c"));
    EXPECT_FALSE(registered.needsMetadataFor("test.c"));
}

}  // namespace sharding_face_d_test
}  // namespace telvo
