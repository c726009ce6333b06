/*
 * Checks the values that privileges are built from: the text and name parts of resource patterns,
 * the word-at-a-time comparison behind keyed look-ups, and the merging of privileges in a vector.
 * The tests share no state. Within the merge test one vector grows step by step, so the expected
 * positions and counts depend on the order of the additions.
 */
#include "telvo/db/auth/privilege.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace telvo {
namespace privilege_test {

TEST(ResourcePatternTest, TextForms) {
    struct Case {
        ResourcePattern pattern;
        const char* text;
    };
    const Case cases[] = {
        {ResourcePattern(), "<no resources>"},
        {ResourcePattern::forClusterResource(), "<system resource>"},
        {ResourcePattern::forDatabaseName("test"), "<database test>"},
        {ResourcePattern::forCollectionName("system.js"), "<collection system.js in any database>"},
        {ResourcePattern::forExactNamespace(NamespaceString("test.foo.bar")), "<test.foo.bar>"},
        {ResourcePattern::forAnyNormalResource(), "<all normal resources>"},
        {ResourcePattern::forAnyResource(), "<all resources>"},
    };
    // Both ways of printing are held to the same text, because the stream operator forwards to
    // toString.
    for (const Case& c : cases) {
        EXPECT_EQ(c.pattern.toString(), c.text);
        std::ostringstream stream;
        stream << c.pattern;
        EXPECT_EQ(stream.str(), c.text);
    }
    const ResourcePattern exact = ResourcePattern::forExactNamespace(NamespaceString("test.foo.bar"));
    EXPECT_EQ(exact.databaseToMatch(), "test");
    EXPECT_EQ(exact.collectionToMatch(), "foo.bar");
    // The factory stores "test." with a trailing dot, and ".c" for the collection pattern below,
    // so both split at the first dot like a full namespace.
    EXPECT_EQ(ResourcePattern::forDatabaseName("test").databaseToMatch(), "test");
    EXPECT_EQ(ResourcePattern::forCollectionName("c").collectionToMatch(), "c");
}

// Texts of every length up to three words, equal or differing in one byte at
// each position, compared word by word as the library compares them byte by
// byte.
TEST(ResourcePatternTest, NamespaceBytesCompareAsTheLibraryDoes) {
    // The sizes reach every branch: single bytes below 4, two overlapping half words from 4 to 7,
    // and whole words from 8. At 9 the last word starts at byte 1; at 24 the words meet without
    // overlapping.
    for (std::size_t size = 0; size <= 24; ++size) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
            text.push_back(static_cast<char>('a' + i));
        const std::string same = text;
        EXPECT_TRUE(sameNamespaceBytes(text.data(), same.data(), size)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string other = text;
            // Flipping the top bit is certain to change the byte, so the pair differs at exactly
            // this position.
            other[at] = static_cast<char>(other[at] ^ 0x80);
            EXPECT_FALSE(sameNamespaceBytes(text.data(), other.data(), size)) << size << " at " << at;
        }
    }
}

TEST(PrivilegeTest, MergesByPattern) {
    PrivilegeVector privileges;
    const ResourcePattern testDb = ResourcePattern::forDatabaseName("test");
    Privilege::addPrivilegeToPrivilegeVector(&privileges, Privilege(testDb, ActionType::find));
    Privilege::addPrivilegeToPrivilegeVector(&privileges, Privilege(testDb, ActionType::insert));
    ASSERT_EQ(privileges.size(), 1u);
    EXPECT_EQ(privileges[0].getActions().toString(), "find,insert");
    Privilege::addPrivilegeToPrivilegeVector(
        &privileges,
        Privilege(ResourcePattern::forExactNamespace(NamespaceString("test.c")), ActionType::find));
    ASSERT_EQ(privileges.size(), 2u);

    Privilege::addPrivilegeToPrivilegeVector(
        &privileges, Privilege(ResourcePattern::forClusterResource(), ActionType::shutdown));
    Privilege::addPrivilegeToPrivilegeVector(
        &privileges, Privilege(ResourcePattern::forClusterResource(), ActionType::inprog));
    // Merging goes by equal patterns, not by what a pattern covers, so this becomes a fourth entry
    // although "find" on the database is already present.
    Privilege::addPrivilegeToPrivilegeVector(
        &privileges, Privilege(ResourcePattern::forAnyResource(), ActionType::find));
    ASSERT_EQ(privileges.size(), 4u);
    EXPECT_EQ(privileges[2].getActions().toString(), "inprog,shutdown");

    Privilege::addPrivilegeToPrivilegeVector(&privileges, Privilege(testDb, ActionType::anyAction));
    EXPECT_EQ(privileges[0].getActions().toString(), "anyAction");
}

TEST(PrivilegeTest, RemovingEveryActionLeavesAnEmptyPrivilege) {
    Privilege privilege(ResourcePattern::forDatabaseName("test"), ActionType::find);
    privilege.addActions([] {
        ActionSet set;
        set.addAction(ActionType::insert);
        return set;
    }());
    EXPECT_TRUE(privilege.includesAction(ActionType::insert));
    ActionSet all;
    all.addAllActions();
    EXPECT_FALSE(privilege.includesActions(all));
    // Removing actions the privilege does not hold is allowed; the set just ends up empty.
    privilege.removeActions(all);
    EXPECT_TRUE(privilege.getActions().empty());
}

}  // namespace privilege_test
}  // namespace telvo
