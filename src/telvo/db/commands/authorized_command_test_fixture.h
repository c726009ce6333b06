// AuthorizedCommandTest: a command fixture with authorization on, the
// authorization data at the current schema version in the mock store, and
// the test thread logged in as the users a test makes with logInWithRoles.
// For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/commands/command_test_fixture.h"

namespace telvo::unittest {

class AuthorizedCommandTest : public CommandTest {
protected:
    static void SetUpTestSuite() {
        runAuthorizationInitializers();
    }
    void SetUp() override {
        CommandTest::SetUp();
        store()->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        authorization.manager().setAuthEnabled(true);
    }
    void TearDown() override {
        authorization.manager().setAuthEnabled(false);
        CommandTest::TearDown();
    }

    AuthzManagerExternalStateMock* store() {
        return static_cast<AuthzManagerExternalStateMock*>(authorization.manager().getExternalState());
    }

    // A user of database test with the roles (a JSON array), added to the
    // thread's session.
    void logInWithRoles(const char* user, const char* roles) {
        ASSERT_TRUE(store()
                        ->insert(authz::usersNs,
                                 fromjson(std::string("{user: '") + user +
                                          "', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: " + roles + "}"),
                                 BSONObj())
                        .isOK());
        const Status added = cc().getAuthorizationSession()->addAndAuthorizeUser(UserName(user, "test"));
        ASSERT_TRUE(added.isOK()) << added.toString();
    }
};

}  // namespace telvo::unittest
