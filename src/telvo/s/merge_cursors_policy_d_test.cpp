/*
 * Checks which sessions count as internal peers, and that the policy is the one found in the hook
 * slot. The fixture puts a mock user store behind an AuthorizationManager and a session, so a test
 * can log users in by role and then ask sessionIsInternalPeer() about that session.
 */
#include "telvo/s/merge_cursors_policy_d.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/db/operation/client.h"

namespace telvo {
namespace merge_cursors_policy_d_test {

class MergeCursorsPolicyOfThisServerTest : public unittest::AuthorizationInitializedTest {
protected:
    void SetUp() override {
        auto store = std::make_unique<AuthzManagerExternalStateMock>();
        // Taken before the move, which leaves store null.
        _store = store.get();
        _store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
        _manager->setAuthEnabled(true);
        _session = std::make_unique<AuthorizationSession>(
            std::make_unique<AuthzSessionExternalStateTelvod>(_manager.get()));
    }
    // Stores the user document before logging the user in; roles is the JSON text of an array. The
    // users all belong to "admin", so logoutDatabase("admin") covers them together.
    void addUser(const char* user, const char* roles) {
        ASSERT_TRUE(_store
                        ->insert(authz::usersNs,
                                 fromjson(std::string("{user: '") + user + "', db: 'admin', credentials: "
                                          "{'TELVODB-CR': 'x'}, roles: " + roles + "}"),
                                 BSONObj())
                        .isOK());
        ASSERT_TRUE(_session->addAndAuthorizeUser(UserName(user, "admin")).isOK());
    }

    // Owned by _manager, so valid only as long as that is.
    AuthzManagerExternalStateMock* _store = nullptr;
    std::unique_ptr<AuthorizationManager> _manager;
    // Declared after _manager so that it is destroyed first: its external state was given a raw
    // pointer to the manager.
    std::unique_ptr<AuthorizationSession> _session;
};

TEST_F(MergeCursorsPolicyOfThisServerTest, OnlyUsersWithTheInternalActionArePeers) {
    EXPECT_FALSE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
    addUser("admin", "[{role: 'root', db: 'admin'}, {role: 'clusterAdmin', db: 'admin'}]");
    EXPECT_FALSE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
    // The first user is still logged in here, so one qualifying user among several is enough.
    addUser("peer", "[{role: '__system', db: 'admin'}]");
    EXPECT_TRUE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
    _session->logoutDatabase("admin");
    EXPECT_FALSE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
    // This needs no stored user; the logout above has left none on the session.
    _session->grantInternalAuthorization();
    EXPECT_TRUE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(MergeCursorsPolicyOfThisServerTest, AuthorizationOffMakesNoOneAPeer) {
    // SetUp() turned enforcement on. With it off, neither an empty session nor a plain reader
    // becomes a peer.
    _manager->setAuthEnabled(false);
    EXPECT_FALSE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
    addUser("reader", "[{role: 'read', db: 'test'}]");
    EXPECT_FALSE(MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(*_session));
}

TEST_F(MergeCursorsPolicyOfThisServerTest, IsTheRegisteredPolicyAndKnowsNoShard) {
    MergeCursorsPolicy& registered = hookSlot<MergeCursorsPolicy>().get();
    // The cast gives null for a policy of another type.
    EXPECT_NE(nullptr, dynamic_cast<MergeCursorsPolicyOfThisServer*>(&registered));
    EXPECT_FALSE(registered.isKnownShardHost(HostAndPort("localhost", 27018)));
}

}  // namespace merge_cursors_policy_d_test
}  // namespace telvo
