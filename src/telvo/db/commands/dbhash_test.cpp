/*
 * Runs dbHash through the command fixture and compares its replies with digests computed
 * separately from the same BSON bytes or texts. The cases cover the order of hashing, the
 * "collections" filter, the cache for "config." names and collections without an _id index.
 * Documents are inserted through a direct client, whose writes reach the command's write listener.
 * Because the cache belongs to the process and not to a test, the case that fills it also empties
 * it.
 */
#include "telvo/db/commands/dbhash.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/foundation/md5.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// The digest reported when nothing is appended between md5Init and md5Finish.
constexpr const char* kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

class DbHashTest : public unittest::CommandTest {
protected:
    void insert(const std::string& ns, const BSONObj& doc) {
        DBDirectClient client(DirectPrivilege::kInternal);
        client.insert(ns, doc);
    }
};

TEST_F(DbHashTest, AnEmptyDatabaseHashesZeroBytes) {
    const BSONObj reply = run("{dbHash: 1}", "empty");
    EXPECT_EQ(reply.getField("md5").str(), kEmptyDigest);
    EXPECT_EQ(reply.getField("numCollections").numberInt(), 0);
    // The count is held as a long long, but appendFittingNumber stores a small value as a 32-bit
    // int.
    EXPECT_EQ(reply.getField("numCollections").type(), NumberInt);
    EXPECT_EQ(reply.getObjectField("collections").toString(), "{}");
    EXPECT_EQ(reply.getField("fromCache").toString(), "fromCache: []");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 1);
}

TEST_F(DbHashTest, CollectionsAreHashedInIdOrderWhateverTheirInsertionOrder) {
    // Both collections receive the same two documents, "a" in descending and "b" in ascending _id
    // order, so equal digests show that insertion order has no effect.
    insert("test.a", DOC("_id" << 2 << "x" << 1));
    insert("test.a", DOC("_id" << 1));
    insert("test.b", DOC("_id" << 1));
    insert("test.b", DOC("_id" << 2 << "x" << 1));
    const BSONObj reply = run("{dbHash: 1}");
    const BSONObj collections = reply.getObjectField("collections");
    EXPECT_EQ(collections.getField("a").str(), collections.getField("b").str());
    const BSONObj one = DOC("_id" << 1), two = DOC("_id" << 2 << "x" << 1);
    EXPECT_EQ(collections.getField("a").str(),
              md5HexOfParts({StringData(one.bytes(), one.objsize()), StringData(two.bytes(), two.objsize())}));
    // The system collections are counted but not hashed.
    EXPECT_GE(reply.getField("numCollections").numberInt(), 3) << reply;
    EXPECT_EQ(collections.nFields(), 2);
    const std::string a = collections.getField("a").str();
    // The two collection digests are equal, so the database digest is that of the same text
    // appended twice.
    EXPECT_EQ(reply.getField("md5").str(), md5HexOfParts({a, a}));

    const BSONObj filtered = run("{dbHash: 1, collections: ['a']}");
    EXPECT_EQ(filtered.getObjectField("collections").nFields(), 1);
    EXPECT_EQ(filtered.getField("md5").str(), md5HexOfParts({a}));
    // An empty array selects every collection that is not a system one, just as a missing field
    // does.
    EXPECT_EQ(run("{dbHash: 1, collections: []}").getObjectField("collections").nFields(), 2);

    const BSONObj refused = run("{dbHash: 1, collections: ['a', 1]}");
    EXPECT_EQ(refused.getField("errmsg").str(), "collections entries have to be strings");
    EXPECT_EQ(run("{dbhash: 1}").getField("md5").str(), reply.getField("md5").str());
}

TEST_F(DbHashTest, ConfigDigestsAreCachedUntilAWriteIsLogged) {
    insert("config.chunks", DOC("_id" << 1));
    insert("config.shards", DOC("_id" << 1));
    const BSONObj first = run("{dbHash: 1}", "config");
    EXPECT_EQ(first.getField("fromCache").toString(), "fromCache: []");
    // The first run filled the cache, so the second takes both digests from it. The reply lists
    // full names here, while "collections" uses the short ones.
    EXPECT_EQ(run("{dbHash: 1}", "config").getField("fromCache").toString(),
              "fromCache: [ \"config.chunks\", \"config.shards\" ]");
    insert("config.chunks", DOC("_id" << 2));
    const BSONObj after = run("{dbHash: 1}", "config");
    // The insert dropped the entry of "config.chunks" alone; its digest was computed again, and
    // "config.shards" still came from the cache.
    EXPECT_EQ(after.getField("fromCache").toString(), "fromCache: [ \"config.shards\" ]");
    EXPECT_NE(after.getObjectField("collections").getField("chunks").str(),
              first.getObjectField("collections").getField("chunks").str());
    // Without these calls the two digests would stay in the process-wide cache for whatever runs
    // next.
    dbHashCmd().forgetCachedHash("config.shards");
    dbHashCmd().forgetCachedHash("config.chunks");
}

TEST_F(DbHashTest, WithoutAnIdIndexOnlyCappedCollectionsAreHashed) {
    {
        Lock::GlobalWrite lk;
        Client::Context ctx("test.plain");
        std::string errmsg;
        ASSERT_TRUE(createCollectionWithOptions("test.plain", DOC("autoIndexId" << false), errmsg, false));
        ASSERT_TRUE(createCollectionWithOptions(
            "test.ring", DOC("capped" << true << "size" << 100000 << "autoIndexId" << false), errmsg, false));
    }
    // The higher _id goes in first, so a digest over second and then first can come only from the
    // collection scan, not from _id order.
    const BSONObj second = DOC("_id" << 2), first = DOC("_id" << 1);
    insert("test.ring", second);
    insert("test.ring", first);
    // The reply is a temporary that ends with this statement; getOwned gives the sub-object its
    // own memory for the checks below.
    const BSONObj collections = run("{dbHash: 1}").getObjectField("collections").getOwned();
    EXPECT_EQ(collections.getField("plain").str(), "no _id _index");
    EXPECT_EQ(collections.getField("ring").str(), md5HexOfParts({StringData(second.bytes(), second.objsize()),
                                                                 StringData(first.bytes(), first.objsize())}));
}

TEST_F(DbHashTest, OnlyConfigNamespacesAreCached) {
    EXPECT_TRUE(DBHashCmd::isCachedNamespace("config.x"));
    // The dot is part of the prefix: "config" is one character too short, and "configx.y" has an x
    // where the dot belongs.
    EXPECT_FALSE(DBHashCmd::isCachedNamespace("config"));
    EXPECT_FALSE(DBHashCmd::isCachedNamespace("configx.y"));
}

}  // namespace
}  // namespace telvo
