/*
 * Exercises BtreeInterface on real index buckets, mostly through the version 1 implementation.
 * Each fixture test opens an index over a few documents, inserts them by their position in that
 * list and then asks the interface about buckets found from the entry's head. The entry, the
 * record locations in locs and the access method are used only after openIndex, so that call comes
 * first. Where a state cannot be reached through the interface, such as an unused key, or has to
 * be confirmed, such as a freed bucket, the tests go to BtreeBucket directly.
 */
#include "telvo/db/index/btree_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// Fixes the version at 1, which has to agree with the BtreeBucket<BtreeData_V1> that the tests use
// on the same bytes.
class InterfaceTest : public unittest::IndexTest {
protected:
    const BtreeInterface* bi() const {
        return BtreeInterface::interfaceForVersion(1);
    }
};

// Versions 2 and -1 lie just outside the supported range on either side.
TEST(BtreeInterfaceTableTest, OneInterfacePerVersion) {
    EXPECT_NE(BtreeInterface::interfaceForVersion(0), nullptr);
    EXPECT_NE(BtreeInterface::interfaceForVersion(1), nullptr);
    EXPECT_NE(BtreeInterface::interfaceForVersion(0), BtreeInterface::interfaceForVersion(1));
    EXPECT_EQ(BtreeInterface::interfaceForVersion(2), nullptr);
    EXPECT_EQ(BtreeInterface::interfaceForVersion(-1), nullptr);
}

TEST_F(InterfaceTest, ReadsAtAndBeyondTheKeyCount) {
    openIndex(pattern("a"), {doc(1, 7), doc(2, 8)});
    // Taken before the inserts and used throughout: two small keys stay in one bucket, so this
    // location remains the root and holds both.
    const DiskLoc root = entry->head();
    EXPECT_EQ(bi()->rootKeyCount(entry, root), 0);
    ASSERT_TRUE(insertDoc(0).isOK());
    ASSERT_TRUE(insertDoc(1).isOK());
    EXPECT_EQ(bi()->rootKeyCount(entry, root), 2);

    // Key 8 sorts after key 7, so it stands at position 1; position 2 equals the key count and is
    // the first one out of range.
    EXPECT_EQ(bi()->keyAt(entry, root, 1).woCompare(key(8)), 0);
    EXPECT_EQ(bi()->recordLocationAt(entry, root, 1), locs[1]);
    EXPECT_TRUE(bi()->keyAt(entry, root, 2).isEmpty());
    // Unlike keyAt, which answers an empty object here, a record location has no empty answer at
    // this call, so the position is refused.
    const auto thrown = unittest::thrownException([&] { (void)bi()->recordLocationAt(entry, root, 2); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13000);
    EXPECT_NE(thrown->message.find("invalid keyNode: "), std::string::npos) << thrown->message;

    // Read in place, a key comes with its slot's record location; beyond the
    // slots, with none.
    BufBuilder scratch;
    std::optional<DiskLoc> slotRecord;
    const char* const rootBytes = bi()->bucketBytes(entry, root);
    EXPECT_EQ(bi()->keyAtIn(rootBytes, 1, scratch, &slotRecord).woCompare(key(8)), 0);
    ASSERT_TRUE(slotRecord.has_value());
    EXPECT_EQ(*slotRecord, locs[1]);
    // slotRecord still holds the location from the call before, so finding it empty afterwards
    // shows that the call clears it.
    EXPECT_TRUE(bi()->keyAtIn(rootBytes, 2, scratch, &slotRecord).isEmpty());
    EXPECT_FALSE(slotRecord.has_value());

    BSONObj keyOut;
    DiskLoc recordOut;
    bi()->keyAndRecordLocationAt(entry, root, 0, &keyOut, &recordOut);
    EXPECT_EQ(keyOut.woCompare(key(7)), 0);
    EXPECT_EQ(recordOut, locs[0]);

    // An unused key leaves the outputs alone, and the cursor steps over it.
    BtreeBucket<BtreeData_V1>::bucketForWrite(root)->markKeyUnused(0);
    EXPECT_FALSE(bi()->isKeyUsed(entry, root, 0));
    // Fresh outputs, so that an empty key and a null location afterwards show that nothing was
    // written.
    BSONObj untouchedKey;
    DiskLoc untouchedRecord;
    bi()->keyAndRecordLocationAt(entry, root, 0, &untouchedKey, &untouchedRecord);
    EXPECT_TRUE(untouchedKey.isEmpty());
    EXPECT_TRUE(untouchedRecord.isNull());
    // Position 5 is past the two slots: another reason for the same untouched outputs.
    bi()->keyAndRecordLocationAt(entry, root, 5, &untouchedKey, &untouchedRecord);
    EXPECT_TRUE(untouchedKey.isEmpty());
    std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
    // The slot of key 7 is still there but unused, so the seek has to come to rest on key 8, the
    // entry of locs[1].
    ASSERT_TRUE(cursor->seek(key(7)).isOK());
    ASSERT_FALSE(cursor->isEOF());
    EXPECT_EQ(cursor->getValue(), locs[1]);
}

// Only document 0 is inserted. Key 7 is therefore no duplicate for its own record locs[0], but is
// one for locs[1]; key 8 is held by no record at all.
TEST_F(InterfaceTest, DuplicateChecksLookAtOtherRecordsOnly) {
    openIndex(pattern("a"), {doc(1, 7), doc(2, 7)}, flag("unique"));
    ASSERT_TRUE(insertDoc(0).isOK());
    EXPECT_FALSE(bi()->isDuplicateKey(entry, entry->head(), key(7), locs[0]));
    EXPECT_TRUE(bi()->isDuplicateKey(entry, entry->head(), key(7), locs[1]));
    EXPECT_FALSE(bi()->isDuplicateKey(entry, entry->head(), key(8), locs[1]));
    EXPECT_EQ(bi()->duplicateKeyMessage(entry, entry->head(), key(7)),
              "E11000 duplicate key error index: test.c.$idx  dup key: { : 7 }");
}

TEST_F(InterfaceTest, KeyAtAFreedBucketRaisesItsOwnCode) {
    // Big keys, so that buckets hold few of them and removals free some.
    constexpr int kDocs = 60;
    std::vector<BSONObj> docs;
    for (int i = 0; i < kDocs; ++i) {
        char prefix[16];
        // Zero padding makes string order equal to numeric order (000009 before 000010), so
        // neighbouring documents have neighbouring keys and a run of removals empties whole
        // buckets.
        std::snprintf(prefix, sizeof prefix, "%06d", i);
        BSONObjBuilder b;
        b.append("_id", i);
        b.append("a", std::string(prefix) + std::string(700, 'x'));
        docs.push_back(b.obj());
    }
    openIndex(pattern("a"), docs);
    for (int i = 0; i < kDocs; ++i)
        ASSERT_TRUE(insertDoc(i).isOK());

    // Index keys carry empty field names, so the value of document 30 is appended under "" to form
    // the key to look for.
    BSONObjBuilder middle;
    middle.appendAs(docs[30].getField("a"), "");
    int position = 0;
    bool found = false;
    const DiskLoc leaf = bi()->locate(entry, entry->head(), middle.obj(), position, found, locs[30], 1);
    ASSERT_TRUE(found);
    // The entry has to be in a bucket below the root, as the test needs a bucket that the tree
    // gives up while the index lives on.
    ASSERT_NE(leaf, entry->head());
    // Removes 40 of the 60 entries, 10 to 49, with entry 30 well inside the run, so that the
    // bucket found above loses its keys and is freed.
    for (int i = 10; i < 50; ++i) {
        long long n = 0;
        ASSERT_TRUE(access->remove(locs[i].obj(), locs[i], InsertDeleteOptions(), &n).isOK());
    }
    // Checked before the read, so that a tree of another shape fails here and not as a missing
    // exception below.
    ASSERT_TRUE(BtreeBucket<BtreeData_V1>::bucketAt(leaf)->isFreed());
    const auto thrown = unittest::thrownException([&] { (void)bi()->keyAt(entry, leaf, 0); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16738);
    EXPECT_EQ(thrown->message, "keyAt bucket deleted");
}

// A bucket location read from a damaged file whose record header fits the
// file but whose bucket runs past its end is refused by every road that
// reads a bucket through the index's record store, naming the location and
// the file; the last location whose whole bucket fits is read.
TEST_F(InterfaceTest, ABucketRunningPastItsFileIsRefusedNamingItsPlace) {
    using Bucket = BtreeBucket<BtreeData_V1>;
    openIndex(pattern("a"), {doc(1, 7), doc(2, 8)});
    ASSERT_TRUE(insertDoc(0).isOK());
    ExtentManager& extents = currentExtentManager();
    const long long fileLength = static_cast<long long>(extents.getFile(0)->mappedFile().length());
    // The offset at which header and bucket end exactly at the end of the file. With a file of
    // 1000 bytes, a header of 20 and a bucket of 300 it would be 680, the bucket covering bytes
    // 700 to 999.
    const int lastFitting = static_cast<int>(fileLength - Record::HeaderSize - Bucket::Size());
    const char* const fileStart = reinterpret_cast<const char*>(extents.getFile(0)->header());
    EXPECT_EQ(bi()->bucketBytes(entry, DiskLoc(0, lastFitting)), fileStart + lastFitting + Record::HeaderSize);

    const std::vector<std::pair<const char*, std::function<void(const DiskLoc&)>>> roads = {
        {"bucketBytes", [&](const DiskLoc& loc) { (void)bi()->bucketBytes(entry, loc); }},
        {"locate",
         [&](const DiskLoc& loc) {
             // Left unset, as the call is expected to throw before its answers matter.
             int position;
             bool found;
             (void)bi()->locate(entry, loc, key(7), position, found, locs[0], 1);
         }},
        {"insert", [&](const DiskLoc& loc) { (void)bi()->insert(entry, loc, locs[1], key(8), true, true); }},
        {"unindex", [&](const DiskLoc& loc) { (void)bi()->unindex(entry, loc, key(7), locs[0]); }},
        {"isDuplicateKey", [&](const DiskLoc& loc) { (void)bi()->isDuplicateKey(entry, loc, key(7), locs[1]); }},
    };
    // The two ends of the refused range: one byte further than the last fit, where only the
    // bucket's last byte is outside, and the last offset whose header still fits, where the whole
    // bucket is outside.
    for (const int ofs : {lastFitting + 1, static_cast<int>(fileLength - Record::HeaderSize)}) {
        const DiskLoc loc(0, ofs);
        for (const auto& named : roads) {
            // Not a structured binding: a lambda below calls the road.
            const std::function<void(const DiskLoc&)>& road = named.second;
            SCOPED_TRACE(std::string(named.first) + " at " + loc.toString());
            const auto thrown = unittest::thrownException([&] { road(loc); });
            ASSERT_TRUE(thrown) << "no refusal";
            EXPECT_EQ(thrown->code, ErrorCode::InvalidLength);
            for (const std::string& part : {"bad B-tree bucket " + extents.locationInFile(loc),
                                            std::string("lie outside the file of ")})
                EXPECT_NE(thrown->message.find(part), std::string::npos) << thrown->message;
        }
    }
    // The insert and unindex roads were refused before changing anything: the one key inserted at
    // the start is still counted.
    EXPECT_EQ(bi()->rootKeyCount(entry, entry->head()), 1);
}

}  // namespace
}  // namespace telvo
