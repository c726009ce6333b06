// Collection iterators over real collections: storage order for plain ones,
// insertion order around the ring for capped ones, tailing, and what a
// deletion during a suspended scan does to each.
#include "telvo/db/catalog/collection_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/capped_test_fixture.h"

namespace telvo {
namespace {

constexpr int kIteratorExtentSize = 4096;
constexpr int kDocumentSize = 1000;

class CollectionIteratorTest : public unittest::CollectionScanTest {
protected:
    Collection* createPlain(const std::string& ns, const std::vector<int>& extentSizes) {
        return createWithExtents(ns, extentSizes, false);
    }
};

TEST_F(CollectionIteratorTest, EmptyCollectionsEndAtOnce) {
    for (Collection* c : {createPlain("test.none", {}), createPlain("test.empty", {kIteratorExtentSize}),
                          createCapped("test.cap", {kIteratorExtentSize})}) {
        for (int direction : {1, -1}) {
            std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, direction));
            EXPECT_TRUE(it->isEOF()) << c->ns();
            EXPECT_TRUE(it->getNext().isNull()) << c->ns();
        }
    }
}

TEST_F(CollectionIteratorTest, FlatScanSkipsEmptyExtents) {
    // Both free blocks are in one size bucket; the one added last, in the
    // second extent, is found first, so the first extent stays empty.
    Collection* c = createPlain("test.c", {kIteratorExtentSize, kIteratorExtentSize});
    const std::vector<DiskLoc> all = extents(c);
    insert(c, 1, 100);
    insert(c, 2, 100);
    ASSERT_TRUE(all[0].ext()->firstRecord.isNull());
    ASSERT_FALSE(all[1].ext()->firstRecord.isNull());
    EXPECT_EQ(ids(c, 1), range(1, 2));
    EXPECT_EQ(ids(c, -1), range(2, 1));
}

TEST_F(CollectionIteratorTest, FlatScanCrossesExtents) {
    Collection* c = createPlain("test.c", {kIteratorExtentSize, kIteratorExtentSize});
    for (int id = 1; id <= 6; ++id)
        insert(c, id, kDocumentSize);
    ASSERT_FALSE(extents(c)[0].ext()->firstRecord.isNull());
    const std::vector<int> forward = ids(c, 1);
    ASSERT_EQ(forward.size(), 6u);
    std::vector<int> backward = ids(c, -1);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
}

TEST_F(CollectionIteratorTest, FlatScanMovesPastARecordDeletedWhileSuspended) {
    Collection* c = createPlain("test.c", {kIteratorExtentSize});
    const DiskLoc first = insert(c, 1, 100);
    const DiskLoc second = insert(c, 2, 100);
    insert(c, 3, 100);
    std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
    EXPECT_EQ(it->getNext(), first);
    it->prepareToYield();
    it->invalidate(second);
    c->deleteDocument(second);
    ASSERT_TRUE(it->recoverFromYield());
    EXPECT_EQ(c->docFor(it->getNext()).getField("_id").numberInt(), 3);
    EXPECT_TRUE(it->isEOF());
}

TEST_F(CollectionIteratorTest, CappedScanStartsAtAGivenRecord) {
    Collection* c = createCapped("test.cap", {kIteratorExtentSize, kIteratorExtentSize, kIteratorExtentSize});
    std::vector<DiskLoc> locs;
    for (int id = 1; id <= 16; ++id)
        locs.push_back(insert(c, id, kDocumentSize));
    ASSERT_TRUE(c->details()->capLooped());
    const int oldest = ids(c, 1).front();
    EXPECT_EQ(ids(c, 1, locs[12 - 1]), range(12, 16));
    EXPECT_EQ(ids(c, -1, locs[12 - 1]), range(12, oldest));
}

TEST_F(CollectionIteratorTest, CappedScanInInsertionOrderAtEveryStageOfTheRing) {
    // Each insert leaves the ring in another state: first pass, wrapped with
    // old records before the first new one of the cap extent, or with the
    // first new one first in the extent.
    Collection* c = createCapped("test.cap", {kIteratorExtentSize, 8192, kIteratorExtentSize});
    for (int id = 1; id <= 60; ++id) {
        insert(c, id, id % 3 == 0 ? 700 : kDocumentSize);
        const std::vector<int> forward = ids(c, 1);
        ASSERT_FALSE(forward.empty());
        ASSERT_EQ(forward, range(forward.front(), id)) << "after " << id;
        ASSERT_EQ(ids(c, -1), range(id, forward.front())) << "after " << id;
    }
}

TEST_F(CollectionIteratorTest, TailableCappedScanPicksUpLaterInserts) {
    Collection* c = createCapped("test.cap", {kIteratorExtentSize, kIteratorExtentSize});
    insert(c, 1, 100);
    std::unique_ptr<CollectionIterator> tail(c->getIterator(DiskLoc(), true, 1));
    std::unique_ptr<CollectionIterator> plain(c->getIterator(DiskLoc(), false, 1));
    EXPECT_FALSE(tail->getNext().isNull());
    EXPECT_FALSE(plain->getNext().isNull());
    EXPECT_TRUE(tail->getNext().isNull());

    const DiskLoc second = insert(c, 2, 100);
    const DiskLoc third = insert(c, 3, 100);
    EXPECT_EQ(tail->getNext(), second);
    EXPECT_EQ(tail->getNext(), third);
    EXPECT_TRUE(tail->getNext().isNull());
    EXPECT_TRUE(plain->getNext().isNull());
}

TEST_F(CollectionIteratorTest, CappedScanDiesWhenItsNextRecordIsDeleted) {
    Collection* c = createCapped("test.cap", {kIteratorExtentSize});
    insert(c, 1, 100);
    const DiskLoc second = insert(c, 2, 100);
    insert(c, 3, 100);
    std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
    it->getNext();
    it->prepareToYield();
    it->invalidate(second);
    EXPECT_TRUE(it->isEOF());
    EXPECT_FALSE(it->recoverFromYield());
    EXPECT_TRUE(it->getNext().isNull());
}

TEST_F(CollectionIteratorTest, TailableScanAtTheEndDiesWhenItsLastRecordIsDeleted) {
    Collection* c = createCapped("test.cap", {kIteratorExtentSize});
    insert(c, 1, 100);
    const DiskLoc last = insert(c, 2, 100);
    std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), true, 1));
    it->getNext();
    it->getNext();
    ASSERT_TRUE(it->isEOF());
    it->invalidate(last);
    EXPECT_FALSE(it->recoverFromYield());
    insert(c, 3, 100);
    EXPECT_TRUE(it->getNext().isNull());
}

// The steps that hand over the record's data or its document against the
// plain steps and Collection::docFor, over generated collections: plain ones with documents
// of random sizes inserted and deleted at random, a capped one that wraps
// around its ring, walked both ways, and a tailable walk that picks up later
// inserts.
TEST_F(CollectionIteratorTest, StepsWithDataHandOverWhatDocForReads) {
    struct Shape {
        bool capped;
        std::vector<int> extentSizes;
    };
    const Shape shapes[] = {{false, {kIteratorExtentSize, 8192, kIteratorExtentSize}},
                            {false, {16384}},
                            {true, {kIteratorExtentSize, 8192, kIteratorExtentSize}}};
    std::mt19937 random(20261217);
    int made = 0;
    for (const Shape& shape : shapes) {
        const std::string ns = "test.generated" + std::to_string(made++);
        Collection* c = createWithExtents(ns, shape.extentSizes, shape.capped);
        std::vector<DiskLoc> live;
        int nextId = 0;
        const auto insertSome = [&](int count) {
            for (int i = 0; i < count; ++i) {
                live.push_back(insert(c, nextId++, std::uniform_int_distribution<int>(22, 600)(random)));
                if (!shape.capped && live.size() > 1 && random() % 3 == 0) {
                    const std::size_t victim = random() % live.size();
                    c->deleteDocument(live[victim]);
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
                }
            }
        };
        // Compares the two walks to the end; answers the steps taken.
        const auto compare = [&](CollectionIterator& plainRoad, CollectionIterator& withData) {
            int steps = 0;
            for (;;) {
                // Every other step hands over the document instead.
                const bool asDocument = steps % 2 == 1;
                const char* data = nullptr;
                BSONObj document = BSONObjBuilder().append("stale", 1).obj();
                const DiskLoc expected = plainRoad.getNext();
                const DiskLoc got =
                    asDocument ? withData.getNextWithDocument(&document) : withData.getNextWithData(&data);
                EXPECT_EQ(got, expected) << ns << " step " << steps;
                if (asDocument && !got.isNull())
                    data = document.bytes();
                if (asDocument && got.isNull())
                    EXPECT_TRUE(document.isEmpty()) << ns;
                if (expected.isNull() || got != expected)
                    return steps;
                EXPECT_EQ(static_cast<const void*>(data), static_cast<const void*>(c->docFor(expected).bytes()))
                    << ns << " step " << steps;
                ++steps;
            }
        };
        insertSome(120);
        for (int direction : {1, -1}) {
            std::unique_ptr<CollectionIterator> plainRoad(c->getIterator(DiskLoc(), false, direction));
            std::unique_ptr<CollectionIterator> withData(c->getIterator(DiskLoc(), false, direction));
            EXPECT_GT(compare(*plainRoad, *withData), 0) << ns;
        }
        if (shape.capped) {
            std::unique_ptr<CollectionIterator> plainRoad(c->getIterator(DiskLoc(), true, 1));
            std::unique_ptr<CollectionIterator> withData(c->getIterator(DiskLoc(), true, 1));
            EXPECT_GT(compare(*plainRoad, *withData), 0) << ns;
            insertSome(3);
            EXPECT_EQ(compare(*plainRoad, *withData), 3) << ns;
        }
    }
}

}  // namespace
}  // namespace telvo
