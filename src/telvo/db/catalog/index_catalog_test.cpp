#include "telvo/db/catalog/index_catalog.h"

#include <gtest/gtest.h>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

class IndexCatalogTest : public unittest::DatabaseTest {
protected:
    static BSONObj key(const char* a, int da, const char* b = nullptr, int db = 1) {
        BSONObjBuilder k;
        k.append(a, da);
        if (b)
            k.append(b, db);
        return k.obj();
    }
    static BSONObj expireAfter(const BSONElement& e) {
        BSONObjBuilder b;
        b.appendAs(e, "expireAfterSeconds");
        return b.obj();
    }
    static BSONObj nsIs(const std::string& ns) {
        BSONObjBuilder b;
        b.append("ns", ns);
        return b.obj();
    }
};

TEST_F(IndexCatalogTest, FindersWalkTheReadyIndexes) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", key("_id", 1), "_id_");
    addIndexSlot("test.c", key("a", 1, "b", 1), "a_1_b_1");
    BSONObjBuilder hashed;
    hashed.append("h", "hashed");
    addIndexSlot("test.c", hashed.obj(), "h_hashed");

    Client::ReadContext ctx("test.c");
    const IndexCatalog* catalog = ctx.ctx().db()->getCollection("test.c")->getIndexCatalog();
    const IndexDescriptor* ab = catalog->findIndexByName("a_1_b_1");
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(catalog->findIndexByName("a_1_b"), nullptr);
    EXPECT_EQ(catalog->findIndexByKeyPattern(key("a", 1, "b", 1)), ab);
    EXPECT_EQ(catalog->findIndexByKeyPattern(key("a", 1)), nullptr);
    EXPECT_EQ(catalog->findIndexByPrefix(key("a", 1), false), ab);
    EXPECT_EQ(catalog->findIndexByPrefix(BSONObj(), true)->indexName(), "_id_");

    std::vector<const IndexDescriptor*> found;
    catalog->findIndexByType("hashed", found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front()->indexName(), "h_hashed");
}

TEST_F(IndexCatalogTest, UnfinishedBuildIsKeptAsASpecUntilTaken) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", key("_id", 1), "_id_");
    addIndexSlot("test.c", key("x", 1), "x_1", BSONObj(), true);
    closeAll();

    unittest::LogCapture logs;
    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    IndexCatalog* catalog = ctx.db()->getCollection("test.c")->getIndexCatalog();
    EXPECT_EQ(logs.count("found 1 index(es) that wasn't finished before shutdown"), 1);
    EXPECT_EQ(catalog->numIndexesTotal(), 2);
    EXPECT_EQ(catalog->findIndexByName("x_1", true), nullptr);

    BSONObjBuilder spec;
    spec.append("key", key("y", 1));
    const Status refused = catalog->createIndex(spec.obj(), false, false);
    EXPECT_EQ(refused.reason(), "IndexCatalog has left over indexes that must be cleared ns: test.c");
    EXPECT_EQ(catalog->dropIndex(catalog->findIdIndex()).reason(), refused.reason());

    const std::vector<BSONObj> taken = catalog->takeUnfinishedIndexes();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().getField("name").str(), "x_1");
    EXPECT_EQ(catalog->numIndexesTotal(), 1);
    EXPECT_EQ(ctx.db()->namespaceIndex().details("test.c.$x_1"), nullptr);
    EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 1);
    EXPECT_TRUE(catalog->checkNoLeftoverIndexes().isOK());
}

TEST_F(IndexCatalogTest, DroppingAnIndexRemovesItsSlotNamespaceAndSpecAndClearsTheIdFlag) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", key("_id", 1), "_id_");
    addIndexSlot("test.c", key("a", 1), "a_1");

    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    Collection* collection = ctx.db()->getCollection("test.c");
    IndexCatalog* catalog = collection->getIndexCatalog();
    collection->details()->setSystemFlag(NamespaceDetails::Flag_HaveIdIndex);

    ASSERT_TRUE(catalog->dropIndex(catalog->findIndexByName("a_1")).isOK());
    EXPECT_FALSE(collection->details()->isSystemFlagSet(NamespaceDetails::Flag_HaveIdIndex));
    EXPECT_TRUE(catalog->haveIdIndex());  // from the list now
    EXPECT_EQ(catalog->numIndexesReady(), 1);
    EXPECT_EQ(catalog->findIndexByName("a_1"), nullptr);
    EXPECT_EQ(ctx.db()->namespaceIndex().details("test.c.$a_1"), nullptr);
    EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 1);

    ASSERT_TRUE(catalog->dropAllIndexes(false).isOK());
    EXPECT_EQ(catalog->numIndexesTotal(), 1);
    ASSERT_TRUE(catalog->dropAllIndexes(true).isOK());
    EXPECT_EQ(catalog->numIndexesTotal(), 0);
    EXPECT_FALSE(catalog->haveIdIndex());
    EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 0);
}

TEST_F(IndexCatalogTest, ExpireAfterSecondsKeepsItsTypeAndRefusesWhatDoesNotFit) {
    BSONObjBuilder asInt, asDouble;
    asInt.append("e", 60);
    asDouble.append("e", 60.0);
    appendDocuments("test.ttl", {});
    addIndexSlot("test.ttl", key("t", 1), "t_1", expireAfter(asInt.obj().firstElement()));
    addIndexSlot("test.ttl", key("u", 1), "u_1", expireAfter(asDouble.obj().firstElement()));
    addIndexSlot("test.ttl", key("v", 1), "v_1");

    Lock::GlobalWrite lk;
    Client::Context ctx("test.ttl");
    IndexCatalog* catalog = ctx.db()->getCollection("test.ttl")->getIndexCatalog();
    const IndexDescriptor* t = catalog->findIndexByName("t_1");
    auto stored = [&](const char* name) {
        const IndexDescriptor* d = catalog->findIndexByName(name);
        return ctx.db()->getCollection("test.ttl")->docFor(catalog->getIndexDetails(d)->info).getField(
            "expireAfterSeconds");
    };

    ASSERT_TRUE(catalog->setExpireAfterSeconds(t, 3600).isOK());
    EXPECT_EQ(stored("t_1").type(), NumberInt);
    EXPECT_EQ(stored("t_1").numberInt(), 3600);

    const Status tooBig = catalog->setExpireAfterSeconds(t, 1LL << 31);
    EXPECT_EQ(tooBig.code(), ErrorCode::BadValue);
    EXPECT_EQ(stored("t_1").numberInt(), 3600);

    ASSERT_TRUE(catalog->setExpireAfterSeconds(catalog->findIndexByName("u_1"), 1LL << 31).isOK());
    EXPECT_EQ(stored("u_1").type(), NumberDouble);
    EXPECT_EQ(stored("u_1").numberDouble(), 2147483648.0);

    EXPECT_THROW(catalog->setExpireAfterSeconds(catalog->findIndexByName("v_1"), 1), MsgAssertionException);
}

TEST_F(IndexCatalogTest, NewerTypesOnOlderDataFilesAreServedAsBtrees) {
    appendDocuments("test.geo", {});
    BSONObjBuilder sphere, unknown;
    sphere.append("loc", "2dsphere");
    unknown.append("x", "nosuchtype");
    addIndexSlot("test.geo", sphere.obj(), "loc_2dsphere");
    addIndexSlot("test.geo", unknown.obj(), "x_nosuchtype");
    closeAll();

    unittest::LogCapture logs;
    Client::ReadContext ctx("test.geo");
    const IndexCatalog* catalog = ctx.ctx().db()->getCollection("test.geo")->getIndexCatalog();
    EXPECT_EQ(catalog->numIndexesReady(), 2);
    EXPECT_EQ(logs.count("as ascending since it was created before 2.4 and '2dsphere' was not a valid type"), 1);
    EXPECT_EQ(logs.count("warning: can't find plugin [nosuchtype]"), 1);
}

}  // namespace
}  // namespace telvo
