/*
 * Checks how role and user names are built, split, printed, compared and iterated. The names are
 * mostly built from literal parts and compared with their full text, their parts or their place in
 * a sorted list. The iterator test walks small containers through the type-erased iterators.
 */
#include "telvo/db/auth/role_name.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace telvo {
namespace role_name_test {

// Goes through the stream operator, so the tests cover that output separately from getFullName.
std::string printed(const RoleName& name) {
    std::ostringstream stream;
    stream << name;
    return stream.str();
}

TEST(RoleNameTest, PartsAndFullText) {
    struct Case {
        const char* role;
        const char* db;
        const char* full;
    };
    // In the second row the name ends at offset 3, which gives role a@b and database c. Splitting
    // at the first "@" would give a and b@c instead.
    const Case cases[] = {
        {"read", "test", "read@test"},
        {"a@b", "c", "a@b@c"},
        {"read", "", "read@"},
        {"", "test", "@test"},
    };
    for (const Case& c : cases) {
        const RoleName name(c.role, c.db);
        EXPECT_EQ(name.getFullName(), c.full);
        EXPECT_EQ(name.getRole(), StringData(c.role));
        EXPECT_EQ(name.getDB(), StringData(c.db));
        EXPECT_EQ(printed(name), c.full);
        const UserName user(c.role, c.db);
        EXPECT_EQ(user.getFullName(), c.full);
        EXPECT_EQ(user.getUser(), StringData(c.role));
        EXPECT_EQ(user.getDB(), StringData(c.db));
    }
}

TEST(RoleNameTest, AnAtInAPartStaysInThatPart) {
    const RoleName inRole("a@b", "c");
    const RoleName inDb("a", "b@c");
    EXPECT_EQ(inRole, inDb);
    EXPECT_EQ(std::hash<RoleName>()(inRole), std::hash<RoleName>()(inDb));
    EXPECT_TRUE(inDb < inRole || inRole < inDb);
    // The stored offset 1 marks the split, so the later "@" stays in the database part.
    EXPECT_EQ(inDb.getDB(), "b@c");
}

// A default name has no text at all, unlike RoleName("", ""), whose text is "@".
TEST(RoleNameTest, TheEmptyNameHasEmptyParts) {
    const RoleName empty;
    EXPECT_EQ(empty.getFullName(), "");
    EXPECT_EQ(empty.getRole(), "");
    EXPECT_EQ(empty.getDB(), "");
    EXPECT_EQ(printed(empty), "");
    EXPECT_EQ(empty, RoleName());
    EXPECT_EQ(UserName().getDB(), "");
    EXPECT_FALSE(empty < RoleName());
}

TEST(RoleNameTest, OrdersByDatabaseThenRole) {
    // Capitals sort before small letters, so Read precedes dbAdmin, and a prefix precedes the
    // longer name, as read does readWrite. The role a comes last because its database zeta is
    // compared first.
    const std::vector<RoleName> sorted = {
        RoleName("root", "admin"), RoleName("Read", "test"),    RoleName("dbAdmin", "test"),
        RoleName("read", "test"),  RoleName("readWrite", "test"), RoleName("a", "zeta"),
    };
    // Every pair is tried both ways and each name against itself, as a strict order needs.
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t j = 0; j < sorted.size(); ++j)
            EXPECT_EQ(sorted[i] < sorted[j], i < j) << sorted[i] << " " << sorted[j];
    }
    // Filled in reverse, so the result cannot owe its order to the insertion order.
    std::set<RoleName> set(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(std::vector<RoleName>(set.begin(), set.end()), sorted);
}

TEST(RoleNameTest, IteratorsWalkTheirContainers) {
    EXPECT_FALSE(RoleNameIterator().more());
    const std::vector<RoleName> names = {RoleName("a", "x"), RoleName("b", "x")};
    RoleNameIterator it = makeRoleNameIterator(names.begin(), names.end());
    // Copying clones the implementation with its current position, so advancing one iterator
    // leaves the other at the first name.
    RoleNameIterator copy = it;
    ASSERT_TRUE(it.more());
    EXPECT_EQ(it.get(), names[0]);
    // next returns the current name and then steps, so it repeats what get has just returned.
    EXPECT_EQ(it.next(), names[0]);
    EXPECT_EQ(it.next(), names[1]);
    EXPECT_FALSE(it.more());
    EXPECT_TRUE(copy.more());
    EXPECT_EQ(copy.next(), names[0]);

    // One element keeps the unspecified order of an unordered set out of the test.
    const std::unordered_set<UserName> users = {UserName("u", "d")};
    UserNameIterator userIt = makeUserNameIterator(users.begin(), users.end());
    ASSERT_TRUE(userIt.more());
    EXPECT_EQ(userIt.next(), UserName("u", "d"));
    EXPECT_FALSE(userIt.more());
}

}  // namespace role_name_test
}  // namespace telvo
