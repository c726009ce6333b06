// AuthorizedCommandTest: the command fixture with authorization on over the
// mock authorization store, and a way to log the test thread in as a user
// of the "test" database with given roles. For tests only; one thread.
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
        auto* store = static_cast<AuthzManagerExternalStateMock*>(authorization.manager().getExternalState());
        store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        authorization.manager().setAuthEnabled(true);
    }
    void TearDown() override {
        authorization.manager().setAuthEnabled(false);
        CommandTest::TearDown();
    }

    // roles: the JSON array of the user's roles.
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
};

}  // namespace telvo::unittest
