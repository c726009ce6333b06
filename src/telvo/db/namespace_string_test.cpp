/*
 * Checks the splitting, classifying and validating of namespace texts against tables of inputs and
 * expected answers. Most tests walk a local array of cases and stream the input into the
 * expectation, so that a failure names the case that broke and the loop still goes on to the rest.
 * The tests share no state and can run in any order.
 */
#include "telvo/db/namespace_string.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(NsToDatabaseSubstring, IsTheTextBeforeTheFirstDot) {
    struct Case {
        const char* ns;
        const char* db;
    } cases[] = {{"test.foo", "test"}, {"test.foo.bar", "test"}, {"test", "test"}, {".x", ""}, {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(nsToDatabaseSubstring(c.ns).toString(), c.db) << c.ns;
}

// The bound holds for the database part alone and includes 127 itself: 127 bytes and ".c" make a
// text of 129 bytes that still passes, and one more 'd' before the dot is refused.
TEST(NsToDatabaseSubstring, RefusesDatabasePartsOver127Bytes) {
    const std::string longest(kMaxDatabaseNameSize, 'd');
    EXPECT_EQ(nsToDatabaseSubstring(longest + ".c").size(), kMaxDatabaseNameSize);
    EXPECT_EQ(nsToDatabaseSubstring(longest).size(), kMaxDatabaseNameSize);
    struct Case {
        std::string ns;
        // Both refusals carry the same message, so the code is what tells a text with a dot from
        // one without.
        int code;
    } cases[] = {{longest + "d.c", 10088}, {longest + "d", 10078}};
    for (const Case& c : cases) {
        try {
            nsToDatabaseSubstring(c.ns);
            // Reached when the call returns normally; without it a missing exception would let the
            // test pass.
            ADD_FAILURE() << "nothing was thrown for " << c.ns.size() << " bytes";
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_STREQ(e.what(), "nsToDatabase: db too long");
        }
    }
}

// A text without a dot has no database part here, while nsToDatabaseSubstring answers the whole
// text: "test" gives "" in this table and "test" in the first one.
TEST(NamespaceString, SplitsAtTheFirstDot) {
    struct Case {
        const char* ns;
        const char* db;
        const char* coll;
    } cases[] = {{"test.foo", "test", "foo"},
                 {"test.foo.bar", "test", "foo.bar"},
                 {"test.", "test", ""},
                 {".foo", "", "foo"},
                 {"test", "", ""},
                 {"", "", ""}};
    for (const Case& c : cases) {
        const NamespaceString nss(c.ns);
        EXPECT_EQ(nss.ns().toString(), c.ns);
        EXPECT_EQ(nss.db().toString(), c.db) << c.ns;
        EXPECT_EQ(nss.coll().toString(), c.coll) << c.ns;
    }
}

// The near misses matter most: "test.systemx" lacks the dot after "system", "system.foo" has the
// word in its database part, and "config" has no dot and so an empty database part.
TEST(NamespaceString, ClassifiesItsParts) {
    struct Case {
        const char* ns;
        bool isSystem;
        bool isCommand;
        bool isConfigDB;
        bool isValidNamespace;
    } cases[] = {{"test.foo", false, false, false, true},
                 {"test.system.users", true, false, false, true},
                 {"test.systemx", false, false, false, true},
                 {"system.foo", false, false, false, true},
                 {"admin.$cmd", false, true, false, true},
                 {"admin.$cmd.x", false, false, false, true},
                 {"config.chunks", false, false, true, true},
                 {"configx.chunks", false, false, false, true},
                 {"config", false, false, false, false},
                 {"test.", false, false, false, false},
                 {".foo", false, false, false, false},
                 {"a b.foo", false, false, false, false}};
    for (const Case& c : cases) {
        const NamespaceString nss(c.ns);
        EXPECT_EQ(nss.isSystem(), c.isSystem) << c.ns;
        EXPECT_EQ(nss.isCommand(), c.isCommand) << c.ns;
        EXPECT_EQ(nss.isConfigDB(), c.isConfigDB) << c.ns;
        EXPECT_EQ(nss.isValidNamespace(), c.isValidNamespace) << c.ns;
    }
}

TEST(NamespaceString, ValidDatabaseNamesAreOneTo64BytesWithoutReservedBytes) {
    EXPECT_TRUE(NamespaceString::isValidDatabaseName("test"));
    EXPECT_TRUE(NamespaceString::isValidDatabaseName(std::string(64, 'd')));
    EXPECT_FALSE(NamespaceString::isValidDatabaseName(std::string(65, 'd')));
    EXPECT_FALSE(NamespaceString::isValidDatabaseName(""));
    // The length is given because the literal starts with a NUL; built from the pointer alone, the
    // string would be empty and no byte would count as reserved.
    const std::string reserved("\0 \"*./:<>?\\|", 12);
    // The counter is an int so that it can reach 256 and end the loop after all byte values.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // With a letter on each side the name is three bytes long, so its length is valid and the
        // byte in the middle alone decides the answer.
        const std::string name = std::string("a") + c + "b";
        EXPECT_EQ(reserved.find(c) == std::string::npos, NamespaceString::isValidDatabaseName(name)) << byte;
    }
}

TEST(NamespaceString, ValidCollectionNamesAreNonEmptyWithoutNulOrDollar) {
    struct Case {
        // A std::string, unlike a C string, keeps the byte after the NUL in the three-byte case.
        std::string coll;
        bool valid;
    } cases[] = {{"foo", true}, {"foo.bar", true}, {"", false}, {"fo$o", false}, {std::string("f\0o", 3), false}};
    for (const Case& c : cases)
        EXPECT_EQ(NamespaceString::isValidCollectionName(c.coll), c.valid) << c.coll;
}

TEST(NamespaceString, NormalNamespacesHaveNoDollarSaveTheMasterOplog) {
    EXPECT_TRUE(NamespaceString::normal("test.foo"));
    EXPECT_TRUE(NamespaceString::normal("local.oplog.$main"));
    EXPECT_FALSE(NamespaceString::normal("test.foo.$x_1"));
    // One byte more than the oplog's name: the exception is for the exact text, not for a prefix.
    EXPECT_FALSE(NamespaceString::normal("local.oplog.$mainx"));
}

TEST(NamespaceString, SystemIndexesCollectionIsInTheSameDatabase) {
    EXPECT_EQ(NamespaceString::getSystemIndexesCollection("test.foo.bar"), "test.system.indexes");
    EXPECT_EQ(NamespaceString::getSystemIndexesCollection("test"), ".system.indexes");
}

}  // namespace
}  // namespace telvo
