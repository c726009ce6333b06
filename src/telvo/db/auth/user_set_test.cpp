/*
 * Checks the set through the pointers it hands back and the names its iterator yields. The users
 * are locals declared before the set, so they outlive it, and nothing has to release them.
 */
#include "telvo/db/auth/user_set.h"

#include <gtest/gtest.h>

#include "telvo/db/auth/user.h"

namespace telvo {
namespace user_set_test {

std::vector<std::string> namesOf(const UserSet& set) {
    std::vector<std::string> names;
    for (UserNameIterator it = set.getNames(); it.more();)
        names.push_back(it.next().getFullName());
    return names;
}

TEST(UserSetTest, OneUserPerDatabase) {
    User u1(UserName("u1", "test"));
    User u2(UserName("u2", "test"));
    UserSet set;
    EXPECT_FALSE(set.getNames().more());
    EXPECT_EQ(set.add(&u1), nullptr);
    // The same database with another name still replaces: u1 comes back, and looking up u1 then
    // finds nothing although the database has a user.
    EXPECT_EQ(set.add(&u2), &u1);
    EXPECT_EQ(namesOf(set), std::vector<std::string>{"u2@test"});
    EXPECT_EQ(set.lookup(UserName("u1", "test")), nullptr);
    EXPECT_EQ(set.lookupByDBName("test"), &u2);
    EXPECT_EQ(set.removeByDBName("none"), nullptr);
    EXPECT_EQ(set.removeAt(set.begin()), &u2);
    EXPECT_TRUE(set.empty());
}

TEST(UserSetTest, RemovalMovesTheLastUserAndSlotsAreReused) {
    User a(UserName("a", "a"));
    User b(UserName("b", "b"));
    User c(UserName("c", "c"));
    User d(UserName("d", "d"));
    UserSet set;
    set.add(&a);
    set.add(&b);
    set.add(&c);
    EXPECT_EQ(set.removeByDBName("b"), &b);
    EXPECT_EQ(namesOf(set), (std::vector<std::string>{"a@a", "c@c"}));
    // c has moved into b's slot, so d takes the vacated third slot without growing the vector.
    set.add(&d);
    EXPECT_EQ(namesOf(set), (std::vector<std::string>{"a@a", "c@c", "d@d"}));
    // replaceAt goes by position alone: b takes a's slot although their databases differ.
    EXPECT_EQ(set.replaceAt(set.begin(), &b), &a);
    EXPECT_EQ(set.lookup(UserName("b", "b")), &b);
}

}  // namespace user_set_test
}  // namespace telvo
