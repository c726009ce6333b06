#include "telvo/db/catalog/collection.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {


class CollectionTest : public unittest::DatabaseTest {
protected:
    static BSONObj doc(int id, int a) {
        BSONObjBuilder b;
        b.append("_id", id);
        b.append("a", a);
        return b.obj();
    }
    // The collection under the held global write lock and context.
    Collection* open(const std::string& ns) {
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(ns);
        return _ctx->db()->getCollection(ns);
    }
    void TearDown() override {
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

TEST_F(CollectionTest, UpdateThatFitsIsWrittenInPlace) {
    const DiskLoc loc = appendDocuments("test.c", {doc(1, 1)}).front();
    Collection* collection = open("test.c");
    OpDebug debug;
    const StatusWith<DiskLoc> result = collection->updateDocument(loc, doc(1, 2), false, &debug);
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    EXPECT_EQ(result.getValue(), loc);
    EXPECT_EQ(collection->docFor(loc).getField("a").numberInt(), 2);
    EXPECT_EQ(debug.keyUpdates, 0u);
}

TEST_F(CollectionTest, UpdateMayNotChangeTheId) {
    BSONObjBuilder doubleId;
    doubleId.append("_id", 1.0);
    doubleId.append("a", 1);
    const DiskLoc loc = appendDocuments("test.c", {doubleId.obj()}).front();
    Collection* collection = open("test.c");

    // Only the numeric type changes: the same _id.
    EXPECT_TRUE(collection->updateDocument(loc, doc(1, 3), false).isOK());

    BSONObjBuilder withoutId;
    withoutId.append("a", 4);
    for (const BSONObj& changed : {doc(2, 1), withoutId.obj()}) {
        const StatusWith<DiskLoc> result = collection->updateDocument(loc, changed, false);
        EXPECT_EQ(result.getStatus().code(), ErrorCode::InternalError);
        EXPECT_EQ(result.getStatus().location(), 13596);
        EXPECT_EQ(result.getStatus().reason(), "in Collection::updateDocument _id mismatch");
    }
    EXPECT_EQ(collection->docFor(loc).getField("a").numberInt(), 3);
}

TEST_F(CollectionTest, GrowingUpdateMovesTheDocumentToNewSpace) {
    const DiskLoc loc = appendDocuments("test.c", {doc(1, 1)}).front();
    Collection* collection = open("test.c");
    BSONObjBuilder bigger;
    bigger.append("_id", 1);
    bigger.append("a", std::string(100, 'x'));
    const long long movesBefore = moveCounter.load();
    OpDebug debug;
    const StatusWith<DiskLoc> result = collection->updateDocument(loc, bigger.obj(), false, &debug);
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    EXPECT_NE(result.getValue(), loc);
    EXPECT_EQ(moveCounter.load(), movesBefore + 1);
    EXPECT_EQ(debug.nmoved, 1);
    EXPECT_EQ(collection->docFor(result.getValue()).getField("a").str(), std::string(100, 'x'));
    EXPECT_EQ(collection->numRecords(), 1);

    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    EXPECT_EQ(it->getNext(), result.getValue());
    EXPECT_TRUE(it->isEOF());
}

TEST_F(CollectionTest, DeleteUnlinksTheRecordAndShrinksTheStatistics) {
    const std::vector<DiskLoc> locs = appendDocuments("test.c", {doc(1, 1), doc(2, 2), doc(3, 3)});
    Collection* collection = open("test.c");
    const long long sizeBefore = collection->dataSize();
    BSONObj deletedId;
    collection->deleteDocument(locs[1], false, false, &deletedId);
    EXPECT_EQ(deletedId.getField("_id").numberInt(), 2);
    EXPECT_EQ(collection->numRecords(), 2);
    EXPECT_LT(collection->dataSize(), sizeBefore);

    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    EXPECT_EQ(it->getNext(), locs[0]);
    EXPECT_EQ(it->getNext(), locs[2]);
    EXPECT_TRUE(it->isEOF());
}

TEST_F(CollectionTest, InsertWithoutIdIntoACollectionWithAnIdIndexIsRefused) {
    appendDocuments("test.c", {});
    BSONObjBuilder idKey;
    idKey.append("_id", 1);
    addIndexSlot("test.c", idKey.obj(), "_id_");
    Collection* collection = open("test.c");
    BSONObjBuilder noId;
    noId.append("a", 1);
    const StatusWith<DiskLoc> result = collection->insertDocument(noId.obj(), false);
    EXPECT_EQ(result.getStatus().code(), ErrorCode::InternalError);
    EXPECT_EQ(result.getStatus().reason(), "Collection::insertDocument got document without _id for ns:test.c");
    EXPECT_EQ(collection->numRecords(), 0);
}

TEST_F(CollectionTest, StorageSizeCountsTheExtents) {
    appendDocuments("test.empty", {});
    appendDocuments("test.c", {doc(1, 1)});
    appendDocuments("test.c", {doc(2, 2)});
    Collection* empty = open("test.empty");
    int extents = -1;
    EXPECT_EQ(empty->storageSize(&extents), 0);
    EXPECT_EQ(extents, 0);

    Collection* two = empty->getDatabase()->getCollection("test.c");
    BSONArrayBuilder detail;
    EXPECT_EQ(two->storageSize(&extents, &detail), 2 * 4096);
    EXPECT_EQ(extents, 2);
    const BSONObj perExtent = detail.obj();
    EXPECT_EQ(perExtent.getObjectField("0").getField("len").numberInt(), 4096);
    EXPECT_TRUE(perExtent.getObjectField("0").getField("loc: ").isABSONObj());

    // The last extent leads back to the first.
    Extent* last = two->details()->lastExtent().ext();
    last->xnext = two->details()->firstExtent();
    unittest::expectLinksRefused([&] { two->storageSize(&extents); }, "test.0",
                                 "more than the data files can hold, so the extent links loop");
    last->xnext = DiskLoc();
}

TEST(CompactOptions, TextForm) {
    CompactOptions options;
    options.paddingMode = CompactOptions::MANUAL;
    options.paddingBytes = 16;
    options.paddingFactor = 1.5;
    options.validateDocuments = false;
    EXPECT_EQ(options.toString(), "paddingMode: MANUAL (16 + ( doc * 1.5) ) validateDocuments: 0");
    options.paddingMode = CompactOptions::PRESERVE;
    options.validateDocuments = true;
    EXPECT_EQ(options.toString(), "paddingMode: PRESERVE validateDocuments: 1");
}

}  // namespace
}  // namespace telvo
