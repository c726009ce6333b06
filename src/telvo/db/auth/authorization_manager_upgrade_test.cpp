/*
 * Runs the schema upgrade against a mock store and checks the versions it passes through, the
 * documents it leaves and the errors it returns. The fixture builds a manager that owns the mock
 * and keeps a plain pointer to it, through which the tests seed old-format users and read
 * collections back. One test walks from version 1 to 3 in two calls, and the other covers a step
 * limit of zero, an empty store and an unknown version.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/user.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace authorization_manager_upgrade_test {

const BSONObj kNoWriteConcern;

class SchemaUpgradeTest : public unittest::AuthorizationInitializedTest {
protected:
    SchemaUpgradeTest() {
        auto store = std::make_unique<AuthzManagerExternalStateMock>();
        // Taken before the move below, after which store is null.
        _store = store.get();
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
    }
    void insert(const char* ns, const char* doc) {
        ASSERT_TRUE(_store->insert(NamespaceString(ns), fromjson(doc), kNoWriteConcern).isOK());
    }
    // Not owned: it points into _manager and is valid only as long as that lives.
    AuthzManagerExternalStateMock* _store;
    std::unique_ptr<AuthorizationManager> _manager;
};

TEST_F(SchemaUpgradeTest, FromVersionOneToThree) {
    insert("admin.system.users", "{user: 'root', pwd: 'p1'}");
    insert("test.system.users", "{user: 'alice', pwd: 'p2', roles: ['readWrite']}");
    // The same user as the one above, alice@test, given a role on a second database.
    insert("other.system.users", "{user: 'alice', userSource: 'test', roles: ['read']}");
    insert("local.system.users", "{user: 'repl', pwd: 'p3'}");
    insert("test.system.users", "{user: 'bob', userSource: 'local', roles: ['read']}");
    // No version document was inserted; the old-format users alone make the manager report 1.
    ASSERT_EQ(_manager->getAuthorizationVersion(), 1);

    EXPECT_EQ(_manager->upgradeSchema(1, kNoWriteConcern).toString(),
              "OperationIncomplete Auth schema upgrade incomplete after 1 successful steps.");
    EXPECT_EQ(_manager->getAuthorizationVersion(), 2);
    // Two steps are allowed but one is enough, as the step from 2 to 3 reports that it is done.
    ASSERT_TRUE(_manager->upgradeSchema(2, kNoWriteConcern).isOK());
    EXPECT_EQ(_manager->getAuthorizationVersion(), 3);

    std::vector<std::string> users;
    for (const BSONObj& doc : _store->namespaceContents(authz::usersNs))
        users.push_back(doc.getField("user").str() + "@" + doc.getField("db").str());
    std::sort(users.begin(), users.end());
    // One document per user and database; nothing of or from "local".
    EXPECT_EQ(users, (std::vector<std::string>{"alice@test", "root@admin"}));
    // Just root: the backup covers "admin.system.users", not the collections of other databases.
    EXPECT_EQ(_store->namespaceContents(authz::backupUsersNs).size(), 1u);
    EXPECT_TRUE(_store->namespaceContents(authz::rolesNs).empty());

    User* alice = nullptr;
    ASSERT_TRUE(_manager->acquireUser(UserName("alice", "test"), &alice).isOK());
    EXPECT_TRUE(alice->hasRole(RoleName("readWrite", "test")));
    EXPECT_TRUE(alice->hasRole(RoleName("read", "other")));
    _manager->releaseUser(alice);
}

TEST_F(SchemaUpgradeTest, EdgeCases) {
    EXPECT_EQ(_manager->upgradeSchema(0, kNoWriteConcern).toString(),
              "BadValue Minimum value for maxSteps parameter to upgradeSchema is 1");
    EXPECT_TRUE(_store->namespaceContents(authz::versionNs).empty());
    // An empty store already counts as current, so the single step succeeds and writes no version.
    EXPECT_TRUE(_manager->upgradeSchema(1, kNoWriteConcern).isOK());
    EXPECT_TRUE(_store->namespaceContents(authz::versionNs).empty());
    _store->storeSchemaVersion(5);
    EXPECT_EQ(_manager->upgradeSchema(2, kNoWriteConcern).toString(),
              "AuthSchemaIncompatible Do not know how to upgrade auth schema from version 5");
}

}  // namespace authorization_manager_upgrade_test
}  // namespace telvo
