#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/copy_database_authorization.h"

namespace telvo {
namespace {

// Authorization on, and the test thread logged in as a user with the roles
// given.
class CloneAuthorizationTest : public unittest::CommandTest {
protected:
    static void SetUpTestSuite() {
        unittest::runAuthorizationInitializers();
    }
    void SetUp() override {
        CommandTest::SetUp();
        auto* store = static_cast<AuthzManagerExternalStateMock*>(authorization.manager().getExternalState());
        store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        authorization.manager().setAuthEnabled(true);
    }
    void TearDown() override {
        authorization.manager().setAuthEnabled(false);
        CommandTest::TearDown();
    }

    void logInWithRoles(const char* user, const char* roles) {
        auto* store = static_cast<AuthzManagerExternalStateMock*>(authorization.manager().getExternalState());
        ASSERT_TRUE(store->insert(authz::usersNs,
                                  fromjson(std::string("{user: '") + user +
                                           "', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: " + roles + "}"),
                                  BSONObj())
                        .isOK());
        const Status added = cc().getAuthorizationSession()->addAndAuthorizeUser(UserName(user, "test"));
        ASSERT_TRUE(added.isOK()) << added.toString();
    }
    Status check(const char* command, const std::string& db) {
        Command* const c = Command::findCommand(fromjson(command).firstElement().fieldName());
        return c->checkAuthForCommand(&cc(), db, fromjson(command));
    }
};

TEST_F(CloneAuthorizationTest, TheCopyRulesOfEachCommand) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'dst'}, {role: 'readWrite', db: 'admin'}, "
                             "{role: 'read', db: 'src'}]");
    struct Case {
        const char* command;
        const char* db;
        bool allowed;
    } const cases[] = {
        // From another host into dst: insert and createIndex on dst and
        // insert on dst.system.js.
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'src', todb: 'dst'}", "admin", true},
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'src', todb: 'other'}", "admin", false},
        // Users, roles and the schema version travel with admin: writing
        // admin's ordinary collections is not enough.
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'admin', todb: 'admin'}", "admin", false},
        {"{clone: 'h:1'}", "dst", true},
        {"{clone: 'h:1'}", "admin", false},
        {"{clone: 'h:1'}", "other", false},
        // copydbgetnonce connects where it is told: it asks for a copy's rights.
        {"{copydbgetnonce: 1, fromhost: 'h:1'}", "admin", false},
        {"{copydbgetnonce: 1, fromhost: 'h:1', fromdb: 'src', todb: 'dst'}", "admin", true},
        {"{copydbgetnonce: 1, fromhost: 'h:1', fromdb: 'src', todb: 'other'}", "admin", false},
        {"{cloneCollection: 'dst.c', from: 'h:1'}", "dst", true},
        {"{cloneCollection: 'other.c', from: 'h:1'}", "other", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, check(c.command, c.db).isOK()) << c.command << " on " << c.db;
}

TEST_F(CloneAuthorizationTest, ACopyFromThisServerNeedsFindOnTheSource) {
    logInWithRoles("copier", "[{role: 'readWrite', db: 'dst'}, {role: 'read', db: 'src'}]");
    EXPECT_TRUE(checkCopyDatabaseAuthorization(&cc(), true, "src", "dst").isOK());
    const Status refused = checkCopyDatabaseAuthorization(&cc(), true, "elsewhere", "dst");
    EXPECT_EQ(ErrorCode::Unauthorized, refused.code());
    EXPECT_EQ("Unauthorized", refused.reason());
    EXPECT_TRUE(checkCopyDatabaseAuthorization(&cc(), false, "elsewhere", "dst").isOK());
}

}  // namespace
}  // namespace telvo
