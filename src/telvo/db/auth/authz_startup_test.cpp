#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/user.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace authz_startup_test {

using AuthzStartupTest = unittest::AuthorizationInitializedTest;

TEST_F(AuthzStartupTest, ConstantsAndIndexes) {
    EXPECT_EQ(authz::userIndexName, "user_1_db_1");
    EXPECT_EQ(authz::roleIndexName, "role_1_db_1");
    EXPECT_EQ(authz::userIndexKeyPattern.toString(), "{ user: 1, db: 1 }");
    EXPECT_EQ(authz::roleIndexKeyPattern.toString(), "{ role: 1, db: 1 }");
    EXPECT_EQ(authz::versionDocQuery.firstElement().type(), String);
    EXPECT_EQ(authz::versionDocQuery.toString(), "{ _id: \"authSchema\" }");
    EXPECT_EQ(authz::usersNs.db(), "admin");
    EXPECT_EQ(authz::userAdminAnyDatabaseRole.getFullName(), "userAdminAnyDatabase@admin");
}

TEST_F(AuthzStartupTest, TheInternalUserMayDoAnything) {
    User* internal = internalSecurity.user;
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->getName().getFullName(), "__system@local");
    EXPECT_TRUE(internal->getActionsForResource(ResourcePattern::forAnyResource()).contains(ActionType::anyAction));

    AuthorizationManager manager;
    User* acquired = nullptr;
    ASSERT_TRUE(manager.acquireUser(UserName("__system", "local"), &acquired).isOK());
    EXPECT_EQ(acquired, internal);
    const uint32_t references = internal->getRefCount();
    manager.releaseUser(acquired);
    EXPECT_EQ(internal->getRefCount(), references);
}

TEST_F(AuthzStartupTest, CompatibilityParameterDefaultsToTrue) {
    const auto& parameters = ServerParameterSet::getGlobal()->getMap();
    const auto found = parameters.find("supportCompatibilityFormPrivilegeDocuments");
    ASSERT_NE(found, parameters.end());
    BSONObjBuilder shown;
    found->second->append(shown, "supportCompatibilityFormPrivilegeDocuments");
    EXPECT_EQ(shown.obj().toString(), "{ supportCompatibilityFormPrivilegeDocuments: true }");
    EXPECT_FALSE(found->second->allowedToChangeAtRuntime());
    EXPECT_TRUE(AuthorizationManager::getCompatibilityDocumentSupport());
}

}  // namespace authz_startup_test
}  // namespace telvo
