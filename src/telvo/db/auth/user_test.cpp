/*
 * Checks what a User stores and answers: its defaults, the merging of privileges and roles,
 * cloning, and privilege look-ups. The small tests use hand-made values. The last one generates
 * privilege tables of many sizes and compares each answer with a plain scan of what the user
 * itself reports as stored, so it needs no table of expected results.
 */
#include "telvo/db/auth/user.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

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

// Two privileges on one pattern tell the two ways apart: setting keeps the later one, so only
// insert is left, while adding unites their actions in a single stored privilege.
TEST(UserTest, SetReplacesAndAddMerges) {
    const PrivilegeVector twoOnTest = {onDb("test", ActionType::find), onDb("test", ActionType::insert)};
    User set(UserName("u", "test"));
    set.setPrivileges(twoOnTest);
    EXPECT_EQ(set.getActionsForResource(ResourcePattern::forDatabaseName("test")).toString(), "insert");
    User added(UserName("u", "test"));
    added.addPrivileges(twoOnTest);
    EXPECT_EQ(added.getActionsForResource(ResourcePattern::forDatabaseName("test")).toString(), "find,insert");
    EXPECT_EQ(added.getPrivileges().size(), 1u);

    // A privilege on any resource is stored under its own pattern. Asking for test.c does not find
    // it, so a caller who wants such broader grants must ask for their patterns too.
    added.addPrivilege(Privilege(ResourcePattern::forAnyResource(), ActionType::anyAction));
    EXPECT_TRUE(added.getActionsForResource(ResourcePattern::forExactNamespace(NamespaceString("test.c"))).empty());
}

TEST(UserTest, RolesAndProbedDatabases) {
    User user(UserName("u", "test"));
    // read@test is given twice but counts once, which leaves two roles.
    user.addRoles({RoleName("read", "test"), RoleName("read", "test"), RoleName("dbAdmin", "x")});
    EXPECT_TRUE(user.hasRole(RoleName("read", "test")));
    int count = 0;
    for (RoleNameIterator it = user.getRoles(); it.more(); it.next())
        ++count;
    EXPECT_EQ(count, 2);
    // A default-constructed iterator yields no names, so setting from it clears the roles.
    user.setRoles(RoleNameIterator());
    EXPECT_FALSE(user.getRoles().more());

    user.markDatabaseProbed("a");
    user.markDatabaseProbed("a");
    EXPECT_TRUE(user.isDatabaseProbed("a"));
    EXPECT_FALSE(user.isDatabaseProbed("b"));
}

// A clone takes over privileges, roles, credentials, schema version and probed databases, but
// starts valid and with no references, whatever the state of its source.
TEST(UserTest, CloneIsValidAndUnreferenced) {
    User user(UserName("u", "test"));
    user.addPrivilege(onDb("test", ActionType::find));
    user.addRole(RoleName("read", "test"));
    user.setCredentials({"digest", false});
    // Moves the schema version from the 3 of a new user to 1, so that the copy's version cannot be
    // a mere default.
    user.markLegacySchema();
    user.markDatabaseProbed("test");
    // The source is given references and invalidated before the cloning; otherwise the copy's zero
    // count and validity would prove nothing.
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

// A look-up walks a small table of patterns and probes the index of a large
// one; over generated tables of every size around that change and across
// the index's growths, built one privilege at a time, set at once or
// cloned, every answer is that of a plain scan of the stored privileges:
// the actions stored under exactly the asked pattern. The patterns differ in
// match type, in length and in their last byte alone.
TEST(UserTest, GeneratedLookupsAgreeWithAScanOfTheStoredPrivileges) {
    // The names are chosen to be nearly alike: ab and ba share a length, abc and abd differ in the
    // last byte, and db1 is a prefix of db10.
    const std::vector<std::string> names{"", "a", "b", "ab", "ba", "abc", "abd", "db1", "db2", "db10"};
    const std::vector<ActionType> actions{ActionType::find, ActionType::insert, ActionType::update,
                                          ActionType::remove};
    // The seed is fixed, so a failure comes back when the test is run again.
    std::mt19937 random(20261218);
    auto pick = [&](const auto& choices) { return choices[random() % choices.size()]; };
    // One name can become a database, a collection or an exact namespace without a dot, so
    // patterns with the same text but another match type meet in one table. Drawing from so few
    // names also makes repeated patterns frequent, which exercises the merging.
    auto pattern = [&] {
        const std::string name = pick(names);
        switch (random() % 6) {
            case 0:
                return ResourcePattern::forDatabaseName(name);
            case 1:
                return ResourcePattern::forCollectionName(name);
            case 2:
                return ResourcePattern::forExactNamespace(NamespaceString(name + "." + pick(names)));
            case 3:
                return ResourcePattern::forAnyNormalResource();
            case 4:
                return ResourcePattern::forClusterResource();
            default:
                return ResourcePattern::forExactNamespace(NamespaceString(name));
        }
    };
    int found = 0;
    int lookups = 0;
    enum class Built { added, set, cloned };
    for (const Built built : {Built::added, Built::set, Built::cloned}) {
        // Goes through each size from 0 to 24, then in steps of 7 from 31 to 80: 33 sizes for each
        // way of building.
        for (int size = 0; size <= 80; size += size < 24 ? 1 : 7) {
            SCOPED_TRACE("privileges: " + std::to_string(size) + ", built " + std::to_string(static_cast<int>(built)));
            PrivilegeVector generated;
            for (int i = 0; i < size; ++i)
                generated.push_back(Privilege(pattern(), pick(actions)));
            User added(UserName("u", "test"));
            if (built == Built::set) {
                // Over an earlier table, which the set replaces.
                added.addPrivileges(generated);
                // anyAction is not among the drawn actions, so the earlier table differs from the
                // one that is set over it.
                added.addPrivilege(Privilege(pattern(), ActionType::anyAction));
                added.setPrivileges(generated);
            } else {
                added.addPrivileges(generated);
            }
            const std::unique_ptr<User> copy(added.clone());
            const User& user = built == Built::cloned ? *copy : added;
            // The expected answer comes from the stored privileges rather than the generated ones,
            // because setting and adding treat a repeated pattern differently.
            const PrivilegeVector stored = user.getPrivileges();
            for (int check = 0; check < 200; ++check) {
                const ResourcePattern wanted = pattern();
                ActionSet plain;
                for (const Privilege& privilege : stored) {
                    if (privilege.getResourcePattern() == wanted)
                        plain.addAllActionsFromSet(privilege.getActions());
                }
                const ActionSet answer = user.getActionsForResource(wanted);
                // Each set containing the other means that they are equal.
                EXPECT_TRUE(answer.isSupersetOf(plain) && plain.isSupersetOf(answer))
                    << wanted.toString() << ": " << answer.toString() << " instead of " << plain.toString();
                found += !plain.empty();
                ++lookups;
            }
        }
    }
    // Both answers are exercised.
    EXPECT_GT(found, lookups / 20);
    // With 99 tables and 200 checks each there are 19800 look-ups, so between 991 and 18809 of
    // them must have found actions. Outside that range the patterns would nearly all hit or nearly
    // all miss, and the comparison would say little.
    EXPECT_LT(found, lookups - lookups / 20);
}

}  // namespace user_test
}  // namespace telvo
