#include "telvo/db/auth/user.h"

#include <gtest/gtest.h>

#include <memory>

namespace telvo {
namespace user_test {

Privilege onDb(const char* db, const ActionType& action) {
    return Privilege(ResourcePattern::forDatabaseName(db), action);
}

TEST(UserTest, ANewUser) {
    const User user(UserName("u", "test"));
    EXPECT_EQ(user.getName(), UserName("u", "test"));
    EXPECT_EQ(user.getSchemaVersion(), 3u);
    EXPECT_EQ(user.getCredentials().password, "");
    EXPECT_FALSE(user.getCredentials().isExternal);
    EXPECT_TRUE(user.isValid());
    EXPECT_EQ(user.getRefCount(), 0u);
    EXPECT_FALSE(user.getRoles().more());
}

TEST(UserTest, SetReplacesAndAddMerges) {
    const PrivilegeVector twoOnTest = {onDb("test", ActionType::find), onDb("test", ActionType::insert)};
    User set(UserName("u", "test"));
    set.setPrivileges(twoOnTest);
    EXPECT_EQ(set.getActionsForResource(ResourcePattern::forDatabaseName("test")).toString(), "insert");
    User added(UserName("u", "test"));
    added.addPrivileges(twoOnTest);
    EXPECT_EQ(added.getActionsForResource(ResourcePattern::forDatabaseName("test")).toString(), "find,insert");
    EXPECT_EQ(added.getPrivileges().size(), 1u);

    added.addPrivilege(Privilege(ResourcePattern::forAnyResource(), ActionType::anyAction));
    EXPECT_TRUE(added.getActionsForResource(ResourcePattern::forExactNamespace(NamespaceString("test.c"))).empty());
}

TEST(UserTest, RolesAndProbedDatabases) {
    User user(UserName("u", "test"));
    user.addRoles({RoleName("read", "test"), RoleName("read", "test"), RoleName("dbAdmin", "x")});
    EXPECT_TRUE(user.hasRole(RoleName("read", "test")));
    int count = 0;
    for (RoleNameIterator it = user.getRoles(); it.more(); it.next())
        ++count;
    EXPECT_EQ(count, 2);
    user.setRoles(RoleNameIterator());
    EXPECT_FALSE(user.getRoles().more());

    user.markDatabaseProbed("a");
    user.markDatabaseProbed("a");
    EXPECT_TRUE(user.isDatabaseProbed("a"));
    EXPECT_FALSE(user.isDatabaseProbed("b"));
}

TEST(UserTest, CloneIsValidAndUnreferenced) {
    User user(UserName("u", "test"));
    user.addPrivilege(onDb("test", ActionType::find));
    user.addRole(RoleName("read", "test"));
    user.setCredentials({"digest", false});
    user.markLegacySchema();
    user.markDatabaseProbed("test");
    for (int i = 0; i < 5; ++i)
        user.incrementRefCount();
    user.invalidate();
    EXPECT_FALSE(user.isValid());
    const std::unique_ptr<User> copy(user.clone());
    EXPECT_TRUE(copy->isValid());
    EXPECT_EQ(copy->getRefCount(), 0u);
    EXPECT_EQ(copy->getActionsForResource(ResourcePattern::forDatabaseName("test")).toString(), "find");
    EXPECT_TRUE(copy->hasRole(RoleName("read", "test")));
    EXPECT_EQ(copy->getCredentials().password, "digest");
    EXPECT_EQ(copy->getSchemaVersion(), 1u);
    EXPECT_TRUE(copy->isDatabaseProbed("test"));
}

}  // namespace user_test
}  // namespace telvo
