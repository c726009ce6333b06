/*
 * Pins down the stored form of B-tree buckets for both layouts: byte offsets, size limits, the
 * 7-byte CompactLoc and the state of buckets as they are made, filled and freed. The plain tests
 * need no database and check constants and CompactLoc alone. The typed tests run once per layout;
 * those on real buckets call openIndex first and then read through bucketAt or write through
 * bucketForWrite. Expected values are literals where the stored form matters, so a changed struct
 * fails here instead of misreading existing data files.
 */
#include "telvo/db/structure/btree/btree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "telvo/db/structure/btree/btree_test_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::thrownException;

TEST(BtreeBucketFormat, StoredLayoutsAreFixed) {
    struct Field {
        const char* name;
        std::size_t offset;
        std::size_t expected;
    };
    using K0 = BtreeData_V0::_KeyNode;
    using K1 = BtreeData_V1::_KeyNode;
    // Version 0 spends 8 bytes on a location and version 1 only 7, which puts version 1's
    // nextChild at the odd offset 7. Its header is two locations and four 2-byte fields, 14 + 8 =
    // 22, where data begins. Padding added by the compiler would show up as a larger offset.
    const std::vector<Field> fields = {
        {"v0 parent", offsetof(BtreeData_V0, parent), 0},
        {"v0 nextChild", offsetof(BtreeData_V0, nextChild), 8},
        {"v0 bucketSizeHint", offsetof(BtreeData_V0, bucketSizeHint), 16},
        {"v0 reserved1", offsetof(BtreeData_V0, reserved1), 18},
        {"v0 flags", offsetof(BtreeData_V0, flags), 20},
        {"v0 emptySize", offsetof(BtreeData_V0, emptySize), 24},
        {"v0 topSize", offsetof(BtreeData_V0, topSize), 28},
        {"v0 n", offsetof(BtreeData_V0, n), 32},
        {"v0 reserved2", offsetof(BtreeData_V0, reserved2), 36},
        {"v0 data", offsetof(BtreeData_V0, data), 40},
        {"v0 slot recordLoc", offsetof(K0, recordLoc), 8},
        {"v0 slot keyOffset", offsetof(K0, keyOffset), 16},
        {"v1 nextChild", offsetof(BtreeData_V1, nextChild), 7},
        {"v1 flags", offsetof(BtreeData_V1, flags), 14},
        {"v1 emptySize", offsetof(BtreeData_V1, emptySize), 16},
        {"v1 topSize", offsetof(BtreeData_V1, topSize), 18},
        {"v1 n", offsetof(BtreeData_V1, n), 20},
        {"v1 data", offsetof(BtreeData_V1, data), 22},
        {"v1 slot recordLoc", offsetof(K1, recordLoc), 7},
        {"v1 slot keyOffset", offsetof(K1, keyOffset), 14},
    };
    for (const Field& field : fields)
        EXPECT_EQ(field.expected, field.offset) << field.name;
}

TEST(BtreeBucketFormat, ConstantsOfBothVersions) {
    using B0 = BtreeBucket<BtreeData_V0>;
    using B1 = BtreeBucket<BtreeData_V1>;
    EXPECT_EQ(8192, B0::Size());
    EXPECT_EQ(8176, B1::Size());
    // The body is what the header leaves of the bucket: 8192 - 40 = 8152 in version 0 and 8176 -
    // 22 = 8154 in version 1.
    EXPECT_EQ(8152, B0::bodySize());
    EXPECT_EQ(8154, B1::bodySize());
    // A slot is two locations and a 2-byte key offset: 8 + 8 + 2 = 18, or 7 + 7 + 2 = 16.
    EXPECT_EQ(18, B0::slotSize());
    EXPECT_EQ(16, B1::slotSize());
    EXPECT_EQ(819, B0::getKeyMax());
    EXPECT_EQ(1024, B1::getKeyMax());
    // Both figures equal half the body less the largest key and one slot, plus one: 4076 - 819 -
    // 18 + 1 = 3240 and 4077 - 1024 - 16 + 1 = 3038. A change to any of those constants therefore
    // has to be weighed against this one.
    EXPECT_EQ(3240, B0::lowWater());
    EXPECT_EQ(3038, B1::lowWater());
}

TEST(CompactLoc, StoresOffsetThenThreeByteFileNumber) {
    CompactLoc l(DiskLoc(0x123456, 0x789ABCDE));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&l);
    // Both parts are little-endian: the four offset bytes DE BC 9A 78 come first, then the file
    // number's 56 34 12.
    const unsigned char expected[7] = {0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(expected[i], bytes[i]) << i;
}

TEST(CompactLoc, RoundTripsAndOrdersByFileFirst) {
    // The start-up self-test's cases.
    const DiskLoc big(0xF12312, 0x70001234);
    const CompactLoc bigl(big);
    EXPECT_TRUE(big == bigl);
    EXPECT_EQ(big, bigl.toDiskLoc());
    const CompactLoc l{DiskLoc()};
    EXPECT_TRUE(l.isNull());
    EXPECT_TRUE(l < bigl);

    // The offsets run against the file numbers on purpose: a comparison led by the offset would
    // put 0x100 in file 1 before 0x200 in file 0.
    const CompactLoc fileOne(DiskLoc(1, 0x100));
    const CompactLoc fileZero(DiskLoc(0, 0x200));
    EXPECT_TRUE(fileZero < fileOne);
    EXPECT_EQ(-1, fileZero.compare(fileOne));
    EXPECT_EQ(1, fileOne.compare(fileZero));
    EXPECT_EQ(0, fileOne.compare(CompactLoc(DiskLoc(1, 0x100))));
}

TEST(BTUnitTest, RegisteredSelfTestPasses) {
    EXPECT_NO_THROW(btUnitTest.run());
}

TEST(CompactLoc, FileNumberLimits) {
    // 0xFFFFFF is the largest number three bytes hold; 0x1000000 needs a 25th bit and must be
    // refused, since cutting it down would silently name file 0.
    EXPECT_FALSE(thrownException([] { CompactLoc l(DiskLoc(0xFFFFFF, 8)); }));
    const auto tooBig = thrownException([] { CompactLoc l(DiskLoc(0x1000000, 8)); });
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(0, tooBig->code);

    // File -1 is the null form: offset -2, file 0.
    CompactLoc null(DiskLoc(5, 6));
    // Assigning over a location that already holds (5, 6) shows that both parts are reset; the
    // offset 77 is dropped as well.
    null = DiskLoc(-1, 77);
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(-2, null.getOfs());
    EXPECT_EQ(0, null.a());
    EXPECT_TRUE(null.toDiskLoc().isNull());

    // The capture has to exist before the constructor runs, because the message is logged on the
    // way to the exception. Of the negative file numbers tried here, -1 is accepted as null and -3
    // is refused.
    unittest::LogCapture logs;
    const auto otherNegative = thrownException([] { CompactLoc l(DiskLoc(-3, 8)); });
    ASSERT_TRUE(otherNegative);
    EXPECT_EQ(1, logs.count("btree diskloc isn't negative 1: -3"));
}

template <class V>
class CompareWithRecordLocOfTest : public ::testing::Test {};
TYPED_TEST_SUITE(CompareWithRecordLocOfTest, unittest::BtreeVersions);

// The in-place comparison of a search location with a slot's stored one
// answers as the plain road, which clears the unused mark, converts both to
// the stored form and compares them, for stored locations used and unused,
// null, and at the ends of the file number and offset ranges.
TYPED_TEST(CompareWithRecordLocOfTest, AnswersAsThePlainComparison) {
    using Bucket = BtreeBucket<TypeParam>;
    using Loc = typename TypeParam::Loc;
    // 0x2000 and 0x2001 differ only in the unused mark. Only the stored side has it cleared: a
    // search for 0x2001 against a stored 0x2001 compares 0x2001 with 0x2000 and must not come out
    // equal.
    const DiskLoc locs[] = {DiskLoc(),
                            DiskLoc(0, 0),
                            DiskLoc(0, 1),
                            DiskLoc(0, 0x2000),
                            DiskLoc(0, 0x2001),
                            DiskLoc(1, 0x2000),
                            DiskLoc(7, 0x7FFFFFFE),
                            DiskLoc(7, 0x7FFFFFFF),
                            DiskLoc(0xFFFFFF, 0x10),
                            DiskLoc(0xFFFFFF, 0x7FFFFFFF)};
    for (const DiskLoc& stored : locs) {
        typename TypeParam::_KeyNode node{};
        node.recordLoc = stored;
        for (const DiskLoc& search : locs) {
            // The in-place comparison takes a search location already in the layout's own form, so
            // a caller can convert once and compare with many slots.
            const Loc searchLoc(search);
            EXPECT_EQ(compareLocs(Loc(search), Loc(Bucket::recordLocOf(node))),
                      Bucket::compareWithRecordLocOf(searchLoc, node))
                << search.toString() << " " << stored.toString();
        }
    }
}

template <class V>
class BtreeBucketFormatTest : public unittest::BtreeTest<V> {};
TYPED_TEST_SUITE(BtreeBucketFormatTest, unittest::BtreeVersions);

TYPED_TEST(BtreeBucketFormatTest, NewBucketIsEmptyAndPacked) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    const Bucket* b = Bucket::bucketAt(this->head());
    EXPECT_EQ(0, b->nKeys());
    // In an empty packed bucket the free space is the entire body, as no slot or key data has been
    // taken from it yet.
    EXPECT_EQ(Bucket::bodySize(), b->emptySize);
    EXPECT_EQ(0, b->topSize);
    EXPECT_TRUE(b->isPacked());
    EXPECT_TRUE(b->parent.isNull());
    EXPECT_TRUE(b->nextChild.isNull());
    // The branch must be discarded at compile time: version 1's header has no such field, so a
    // plain if would not compile for it.
    if constexpr (std::is_same_v<TypeParam, BtreeData_V0>) {
        EXPECT_EQ(8192, b->bucketSizeHint);
    }
    // The bucket record holds the whole bucket.
    EXPECT_GE(this->head().rec()->netLength(), TypeParam::BucketSize);
}

TYPED_TEST(BtreeBucketFormatTest, FreedBucketCarriesMarker) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    const DiskLoc loc = Bucket::allocateBucket(this->entry.get());
    // Counted after the allocation, so that freeing must lower it by exactly one.
    const long long records = this->indexDetails->numRecords();
    Bucket::bucketForWrite(loc)->freeBucket(this->entry.get(), loc);
    EXPECT_EQ(records - 1, this->indexDetails->numRecords());
    const Bucket* b = Bucket::bucketAt(loc);
    EXPECT_TRUE(b->isFreed());
    // The marker sits in n, at offset 32 or 20, beyond the four bytes the free list overwrites, so
    // a stale location can still be recognized as freed.
    EXPECT_EQ(TypeParam::FreedN, b->nKeys());
    // The free lists overwrite the first four data bytes with 0xEEEEEEEE:
    // a version-1 parent's offset, which then still reads as null, and a
    // version-0 parent's file number.
    if constexpr (std::is_same_v<TypeParam, BtreeData_V1>) {
        EXPECT_TRUE(b->parent.isNull());
    }
}

TYPED_TEST(BtreeBucketFormatTest, NullLocationIsRefused) {
    using Bucket = BtreeBucket<TypeParam>;
    // Null is how a bucket says it has no parent or child, so code that follows such links has to
    // test for null before calling bucketAt.
    const auto thrown = thrownException([] { Bucket::bucketAt(DiskLoc()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(0, thrown->code);
}

TYPED_TEST(BtreeBucketFormatTest, KeyNodeAccessorChecksPosition) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    this->insert(this->intKey(4), this->rec(1));
    const Bucket* b = Bucket::bucketAt(this->head());
    EXPECT_EQ(this->rec(1), DiskLoc(b->keyNode(0).recordLoc));
    // With one key only position 0 is valid. keyNode throws for the position just past the end,
    // while keyAtPos below accepts it and answers with an empty key.
    const auto thrown = thrownException([&] { b->keyNode(1); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13000, thrown->code);
    EXPECT_NE(std::string::npos, thrown->message.find("invalid keyNode: "));
    // Past the slots the key is empty: no key data in version 1.
    if constexpr (std::is_same_v<TypeParam, BtreeData_V0>) {
        EXPECT_TRUE(b->keyAtPos(1).toBson().isEmpty());
    } else {
        EXPECT_FALSE(b->keyAtPos(1).isValid());
    }
}

TYPED_TEST(BtreeBucketFormatTest, UnusedMarkIsBitZeroOfTheRecordOffset) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    this->insert(this->intKey(4), this->rec(1));
    Bucket* b = Bucket::bucketForWrite(this->head());
    EXPECT_TRUE(b->isUsed(0));
    b->markKeyUnused(0);
    EXPECT_FALSE(b->isUsed(0));
    // k gives the slot as stored, mark included, while recordLocOf clears the mark: an offset of
    // 0x2010 would be stored as 0x2011 and read back as 0x2010. This works only while real record
    // offsets are even.
    EXPECT_EQ(this->rec(1).getOfs() | 1, b->k(0).recordLoc.getOfs());
    EXPECT_EQ(this->rec(1), Bucket::recordLocOf(b->k(0)));
    EXPECT_TRUE(thrownException([&] { b->markKeyUnused(1); }));
}

}  // namespace
}  // namespace telvo
