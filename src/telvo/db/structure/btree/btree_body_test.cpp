/*
 * Exercises insertion, removal, packing, split choice and log output of a B-tree bucket, with each
 * test run for every layout in BtreeVersions. Each test starts from an empty bucket allocated in a
 * newly opened index, fills it through placeKey or the append and front-slot calls, and then
 * compares the keys read back as well as the raw counters. Expected sizes are computed from the
 * encoded key and slotSize(), because they may differ between layouts. Several tests set fields
 * such as n, flags or a child link directly to reach states that the helpers do not produce.
 */
#include "telvo/db/structure/btree/btree.h"

#include <gtest/gtest.h>

#include "telvo/db/structure/btree/btree_test_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::thrownException;

template <class V>
class BtreeBodyTest : public unittest::BtreeTest<V> {
protected:
    using Bucket = BtreeBucket<V>;
    using KeyOwned = typename V::KeyOwned;

    void SetUp() override {
        unittest::BtreeTest<V>::SetUp();
        this->openIndex();
        loc = Bucket::allocateBucket(this->entry.get());
        b = Bucket::bucketForWrite(loc);
    }

    // Places the key of value at pos; answers placeKey's result.
    bool place(int pos, const BSONObj& key, int recordNumber) {
        const KeyOwned owned(key);
        // placeKey may move its position argument while packing; pos is a local copy, so that
        // change does not reach the test.
        return b->placeKey(loc, pos, this->rec(recordNumber), owned, this->ordering());
    }
    // Appends in the given order without sorting, with the value doubling as record number. A
    // failed ASSERT_TRUE leaves only this helper, not the test that called it.
    void placeInts(const std::vector<int>& values) {
        for (int value : values)
            ASSERT_TRUE(place(b->nKeys(), this->intKey(value), value));
    }
    // Reads by slot and does not ask isUsed, so keys marked unused are listed too.
    std::vector<int> intsInBucket() const {
        std::vector<int> values;
        for (int i = 0; i < b->nKeys(); ++i)
            values.push_back(b->keyAtPos(i).toBson().firstElement().numberInt());
        return values;
    }
    static int keySize(const BSONObj& key) {
        return KeyOwned(key).dataSize();
    }

    // loc and b must name the same bucket: placeKey packs through loc, while the checks read
    // through b. A test that allocates another bucket has to replace both.
    DiskLoc loc;
    Bucket* b = nullptr;
};
TYPED_TEST_SUITE(BtreeBodyTest, unittest::BtreeVersions);

TYPED_TEST(BtreeBodyTest, PlaceKeyInsertsAtPositionFromTheTop) {
    using Bucket = BtreeBucket<TypeParam>;
    ASSERT_TRUE(this->place(0, this->intKey(20), 20));
    ASSERT_TRUE(this->place(0, this->intKey(10), 10));
    ASSERT_TRUE(this->place(1, this->intKey(15), 15));
    EXPECT_EQ((std::vector<int>{10, 15, 20}), this->intsInBucket());
    const int size = this->keySize(this->intKey(1));
    EXPECT_EQ(3 * size, this->b->topSize);
    EXPECT_EQ(Bucket::bodySize() - 3 * size - 3 * Bucket::slotSize(), this->b->emptySize);
    // The newest key's bytes are lowest.
    EXPECT_EQ(Bucket::bodySize() - 3 * size, this->b->k(1).keyOffset);
    EXPECT_EQ(this->rec(15), DiskLoc(this->b->k(1).recordLoc));
    EXPECT_TRUE(this->b->k(1).prevChildBucket.isNull());
    // Inserting leaves no hole among the key bytes, so the flag set by initEmpty survives.
    EXPECT_TRUE(this->b->isPacked());
}

TYPED_TEST(BtreeBodyTest, PlaceKeyRefusesCorruptCountsAndPositions) {
    this->placeInts({1, 2});
    // With two keys, position 2 would still be an append; 3 is the first one refused.
    const auto badPosition = thrownException([&] { this->place(3, this->intKey(3), 3); });
    ASSERT_TRUE(badPosition);
    EXPECT_EQ(15898, badPosition->code);
    EXPECT_NE(std::string::npos, badPosition->message.find("397"));

    const auto savedN = this->b->n;
    // Position 0 is valid, so only the count can fail. The check comes before any write, which is
    // why putting n back restores the bucket.
    this->b->n = 1024;
    const auto tooMany = thrownException([&] { this->place(0, this->intKey(0), 0); });
    this->b->n = savedN;
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(15898, tooMany->code);
    EXPECT_NE(std::string::npos, tooMany->message.find("396"));
}

TYPED_TEST(BtreeBodyTest, RemovedSlotLeavesGarbageUntilPacked) {
    using Bucket = BtreeBucket<TypeParam>;
    this->placeInts({1, 2, 3});
    const int emptyBefore = this->b->emptySize;
    const int topBefore = this->b->topSize;
    this->b->removeSlot(1, false);
    EXPECT_EQ(emptyBefore + Bucket::slotSize(), this->b->emptySize);
    EXPECT_EQ(topBefore, this->b->topSize);
    EXPECT_FALSE(this->b->isPacked());
    EXPECT_EQ((std::vector<int>{1, 3}), this->intsInBucket());

    int refPos = 0;
    this->b->compactInPlace(this->ordering(), refPos);
    const int size = this->keySize(this->intKey(1));
    EXPECT_TRUE(this->b->isPacked());
    EXPECT_EQ(2 * size, this->b->topSize);
    EXPECT_EQ(Bucket::bodySize() - 2 * size - 2 * Bucket::slotSize(), this->b->emptySize);
    EXPECT_EQ((std::vector<int>{1, 3}), this->intsInBucket());
}

TYPED_TEST(BtreeBodyTest, PackingDropsOnlyUnusedChildlessKeysOtherThanSlotZeroAndRefPos) {
    using Bucket = BtreeBucket<TypeParam>;
    struct Case {
        int refPos;
        std::vector<int> kept;
        int movedRefPos;
    };
    // Slots 0 and 2 to 4 are unused, slot 2 has a left child: 3 and 4 are
    // droppable unless referenced. The reference follows its key, or becomes
    // the new n when it was the old n.
    const std::vector<Case> cases = {{5, {0, 1, 2, 5}, 3}, {4, {0, 1, 2, 4, 5}, 3}, {6, {0, 1, 2, 5}, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refPos);
        this->loc = Bucket::allocateBucket(this->entry.get());
        this->b = Bucket::bucketForWrite(this->loc);
        this->placeInts({0, 1, 2, 3, 4, 5});
        for (int i : {0, 2, 3, 4})
            this->b->markKeyUnused(i);
        // Packing only asks whether this link is null and does not follow it, so the location need
        // not hold a bucket.
        this->b->k(2).prevChildBucket = DiskLoc(0, 0x4000);
        const int slotBytes = this->keySize(this->intKey(0)) + Bucket::slotSize();
        // With Packed still set, packedSize would derive the size from emptySize and count all six
        // keys.
        this->b->flags &= ~Bucket::Packed;
        EXPECT_EQ(static_cast<int>(c.kept.size()) * slotBytes, this->b->packedSize(c.refPos));

        int refPos = c.refPos;
        // Passing the present key count cuts nothing off; the call serves to clear Packed and pack
        // with this refPos.
        this->b->truncateKeys(this->b->nKeys(), this->ordering(), refPos);
        EXPECT_EQ(c.kept, this->intsInBucket());
        EXPECT_EQ(c.movedRefPos, refPos);
        EXPECT_FALSE(this->b->isUsed(0));
        EXPECT_TRUE(this->b->isPacked());
    }
}

TYPED_TEST(BtreeBodyTest, PlaceKeyPacksWhenThatMakesRoom) {
    using Bucket = BtreeBucket<TypeParam>;
    int count = 0;
    while (this->place(count, this->strKey(count), count))
        ++count;
    ASSERT_GT(count, 10);
    // Full: one more key fails and changes nothing.
    EXPECT_FALSE(this->place(count, this->strKey(count), count));
    EXPECT_EQ(count, this->b->nKeys());

    this->b->removeSlot(0, false);
    this->b->removeSlot(0, false);
    ASSERT_FALSE(this->b->isPacked());
    const int emptyBeforePlace = this->b->emptySize;
    // The two freed slots alone must not make enough room, or the next key would fit without
    // packing and the test would show nothing about it.
    ASSERT_LT(emptyBeforePlace, this->keySize(this->strKey(0)) + Bucket::slotSize());
    EXPECT_TRUE(this->place(count - 2, this->strKey(count), count));
    EXPECT_TRUE(this->b->isPacked());
    EXPECT_EQ(count - 1, this->b->nKeys());
    // The first two keys are gone, so slot i holds key i + 2, up to key count in the last slot.
    for (int i = 0; i < this->b->nKeys(); ++i)
        EXPECT_TRUE(this->b->keyAtPos(i).toBson().woCompare(this->strKey(i + 2)) == 0) << i;
}

TYPED_TEST(BtreeBodyTest, AppendChecksOrderAndPopBackUndoesIt) {
    using KeyOwned = typename TypeParam::KeyOwned;
    const KeyOwned five(this->intKey(5));
    const KeyOwned three(this->intKey(3));
    this->b->appendKey(this->rec(5), five, this->ordering(), DiskLoc(0, 0x6000));
    const int topAfterOne = this->b->topSize;
    this->b->appendKey(this->rec(6), five, this->ordering(), DiskLoc());

    {
        unittest::LogCapture logs;
        // The order check fails before any counter changes, so the bucket still holds both fives
        // for the pops below.
        const auto outOfOrder = thrownException([&] { this->b->appendKey(this->rec(3), three, this->ordering(), DiskLoc()); });
        ASSERT_TRUE(outOfOrder);
        EXPECT_EQ(0, outOfOrder->code);
        EXPECT_EQ(1, logs.count("btree bucket corrupt? consider reindexing or running validate command"));
        EXPECT_EQ(1, logs.count("  klast: "));
        EXPECT_EQ(1, logs.count("  key:   "));
    }

    const auto popped = this->b->popBack();
    EXPECT_EQ(this->rec(6), popped.first);
    EXPECT_EQ(0, popped.second.toBson().woCompare(this->intKey(5)));
    EXPECT_EQ(1, this->b->nKeys());
    EXPECT_EQ(topAfterOne, this->b->topSize);
    // The popped key's left child (none) became nextChild; popping the next
    // one needs a null nextChild again.
    EXPECT_TRUE(this->b->nextChild.isNull());
    EXPECT_EQ(this->rec(5), this->b->popBack().first);
    EXPECT_EQ(DiskLoc(0, 0x6000), DiskLoc(this->b->nextChild));
    this->b->nextChild.Null();
    const auto empty = thrownException([&] { this->b->popBack(); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(10282, empty->code);
}

TYPED_TEST(BtreeBodyTest, FrontSlotsAndFrontDrops) {
    using KeyOwned = typename TypeParam::KeyOwned;
    this->placeInts({3, 4});
    // Keys 3 and 4 move to slots 2 and 3; slots 0 and 1 must be filled before reading.
    this->b->openSlotsAtFront(2);
    this->b->storeKeyAt(0, this->rec(1), KeyOwned(this->intKey(1)), DiskLoc());
    this->b->storeKeyAt(1, this->rec(2), KeyOwned(this->intKey(2)), DiskLoc());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), this->intsInBucket());

    int refPos = 0;
    this->b->dropFrontKeys(3, this->ordering(), refPos);
    EXPECT_EQ((std::vector<int>{4}), this->intsInBucket());
    EXPECT_TRUE(this->b->isPacked());
    EXPECT_EQ(this->keySize(this->intKey(4)), this->b->topSize);

    // The room check comes before the first slot is moved, so the bucket is not overrun.
    const auto noRoom = thrownException([&] { this->b->openSlotsAtFront(10000); });
    ASSERT_TRUE(noRoom);
}

TYPED_TEST(BtreeBodyTest, SplitPointLeavesNineTenthsLeftOnlyForAppends) {
    int count = 0;
    while (this->place(count, this->strKey(count), count))
        ++count;
    const int n = this->b->nKeys();
    const int append = this->b->chooseSplitPoint(n);
    const int middle = this->b->chooseSplitPoint(n / 2);
    EXPECT_NEAR(n * 9 / 10, append, 1);
    EXPECT_NEAR(n / 2, middle, 1);
    // The bounds 1 and n - 2 keep the split off the first and the last slot.
    EXPECT_GE(this->b->chooseSplitPoint(0), 1);
    EXPECT_LE(append, n - 2);
}

TYPED_TEST(BtreeBodyTest, LogFormsOfTheBucket) {
    this->placeInts({7});
    this->b->markKeyUnused(0);
    unittest::LogCapture logs;
    this->b->logBucket(2);
    ASSERT_EQ(1u, logs.lines().size());
    const std::string line = logs.lines()[0];
    EXPECT_NE(std::string::npos, line.find("BUCKET n:1 parent:"));
    EXPECT_NE(std::string::npos, line.find("\n      0 "));
    // The location is logged as stored, so its odd offset shows the low bit that markKeyUnused
    // set.
    EXPECT_NE(std::string::npos, line.find(" Loc:0:1071 UNUSED"));
    const std::string header = this->b->headerText();
    EXPECT_NE(std::string::npos, header.find("  Bucket info:\n    n: 1\n    parent: null\n"));
    EXPECT_NE(std::string::npos, header.find("    flags:1\n"));
}

}  // namespace
}  // namespace telvo
