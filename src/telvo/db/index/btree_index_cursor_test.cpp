/*
 * Exercises the cursor over a real index: each test fills one from a short list of values,
 * positions cursors by seek, and checks what they read, how they walk, and where they land after a
 * save and restore. The restore tests share one order of calls: seek, save, change the tree,
 * restore, then read. Two further tests call bucketAboutToBeFreed by hand, leaving the tree itself
 * intact, to separate the effect of the marking from that of a real deletion. Record locations,
 * held in locs by document number, tell entries with equal keys apart.
 */
#include "telvo/db/index/btree_index_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/index/index_test_fixture.h"

namespace telvo {
namespace {

class BtreeIndexCursorTest : public unittest::IndexTest {
protected:
    // The documents {_id: i, a: values[i]} indexed on a.
    void openWith(const std::vector<int>& values) {
        std::vector<BSONObj> docs;
        for (std::size_t i = 0; i < values.size(); ++i)
            docs.push_back(doc(static_cast<int>(i), values[i]));
        openIndex(pattern("a"), docs);
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_TRUE(insertDoc(i).isOK());
    }

    // Removes the index entry of document i but leaves its locs slot alone, so later indexes into
    // locs keep their meaning. The count n shows that exactly one key went; a removal that matched
    // nothing would fail here instead of leaving a later restore check to pass for the wrong
    // reason.
    void removeDoc(std::size_t i) {
        long long n = 0;
        ASSERT_TRUE(access->remove(locs[i].obj(), locs[i], InsertDeleteOptions(), &n).isOK());
        ASSERT_EQ(n, 1);
    }

    static int at(const BtreeIndexCursor& cursor) {
        return cursor.getKey().firstElement().numberInt();
    }
};

TEST_F(BtreeIndexCursorTest, SeekStandsOnTheFirstEntryNotBeyondTheKeyInItsDirection) {
    openWith({10, 20, 20, 30});
    struct Case {
        int direction;
        int seekTo;
        bool eof;
        int key;
        std::size_t record;
    };
    // With keys 10, 20, 20, 30 a forward seek to 15 goes up to the first 20, record 1, while a
    // backward seek to 25 goes down to the last 20, record 2. Seeking past the far end, 31
    // forwards or 9 backwards, gives the end, and the key and record columns of those rows are not
    // read.
    const Case cases[] = {
        {1, 15, false, 20, 1},   // lowest record of the equal keys
        {1, 20, false, 20, 1},
        {1, 31, true, 0, 0},
        {-1, 20, false, 20, 2},  // highest record of the equal keys
        {-1, 25, false, 20, 2},
        {-1, 9, true, 0, 0},
        {0, 30, false, 30, 3},   // any direction but -1 walks forwards
        {2, 30, false, 30, 3},
    };
    for (const Case& c : cases) {
        std::unique_ptr<BtreeIndexCursor> cursor = newCursor(c.direction);
        ASSERT_TRUE(cursor->seek(key(c.seekTo)).isOK());
        ASSERT_EQ(cursor->isEOF(), c.eof) << c.direction << " " << c.seekTo;
        if (!c.eof) {
            EXPECT_EQ(at(*cursor), c.key);
            EXPECT_EQ(cursor->getValue(), locs[c.record]) << c.direction << " " << c.seekTo;
            // Decoded in place, the key comes with the location getValue gives.
            BufBuilder scratch;
            std::optional<DiskLoc> record;
            EXPECT_EQ(cursor->getKeyIn(scratch, &record).firstElement().numberInt(), c.key);
            EXPECT_TRUE(record == std::optional<DiskLoc>(locs[c.record])) << c.direction << " " << c.seekTo;
        }
    }
}

TEST_F(BtreeIndexCursorTest, NextWalksBothWays) {
    openWith({3, 1, 2});
    // The values 3, 1, 2 belong to documents 0, 1, 2, so key order visits the locations 1, 2, 0.
    // Inserting out of order keeps key order from coinciding with insertion order.
    EXPECT_EQ(walk(1), (std::vector<std::pair<int, DiskLoc>>{{1, locs[1]}, {2, locs[2]}, {3, locs[0]}}));
    EXPECT_EQ(walk(-1), (std::vector<std::pair<int, DiskLoc>>{{3, locs[0]}, {2, locs[2]}, {1, locs[1]}}));
}

TEST_F(BtreeIndexCursorTest, SeekAfterKeySkipsEveryEqualEntry) {
    openWith({1, 2, 2, 3});
    std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
    // With afterKey set, both entries of key 2 are passed and the cursor stands on 3. The same
    // seek without it, on the same cursor, moves back to the lower of the two equal entries.
    cursor->seek(key(2), true);
    ASSERT_FALSE(cursor->isEOF());
    EXPECT_EQ(at(*cursor), 3);
    cursor->seek(key(2), false);
    EXPECT_EQ(cursor->getValue(), locs[1]);
}

TEST_F(BtreeIndexCursorTest, SeekOnBoundsHonoursInclusiveness) {
    openWith({1, 2, 3});
    const BSONObj two = key(2);
    const BSONElement twoElement = two.firstElement();
    // Holds pointers, not elements, so twoElement and the object two that it reads from must
    // outlive both seeks below.
    const std::vector<const BSONElement*> position{&twoElement};
    for (const bool inclusive : {true, false}) {
        std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
        // One inclusive flag goes with the one field of the bound: true lets the seek stop on 2
        // itself, false makes it go on to 3.
        ASSERT_TRUE(cursor->seek(position, std::array<bool, 1>{inclusive}).isOK());
        ASSERT_FALSE(cursor->isEOF());
        EXPECT_EQ(at(*cursor), inclusive ? 2 : 3);
    }
}

TEST_F(BtreeIndexCursorTest, SaveAtEndIsRefusedAndGetKeyThereFails) {
    openWith({1});
    std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
    // Running off the end is not an error of seek: the status is OK and only isEOF tells that no
    // entry was found. Saving there returns an error status, while reading the key throws.
    ASSERT_TRUE(cursor->seek(key(5)).isOK());
    ASSERT_TRUE(cursor->isEOF());
    const Status s = cursor->savePosition();
    EXPECT_EQ(s.code(), ErrorCode::IllegalOperation);
    EXPECT_EQ(s.reason(), "Can't save position when EOF");
    EXPECT_THROW(cursor->getKey(), AssertionException);
}

TEST_F(BtreeIndexCursorTest, RestoreFindsTheEntryAfterAnEarlierKeyOfTheBucketWasRemoved) {
    openWith({1, 2, 3, 4});
    std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
    ASSERT_TRUE(cursor->seek(key(3)).isOK());
    ASSERT_TRUE(cursor->savePosition().isOK());
    // Key 1 sorts before the saved key 3, so its removal can shift the slot of 3 within the
    // bucket. The restore must therefore find the entry by key and record, not by the old slot
    // number alone.
    removeDoc(0);
    ASSERT_TRUE(cursor->restorePosition().isOK());
    EXPECT_EQ(at(*cursor), 3);
    EXPECT_EQ(cursor->getValue(), locs[2]);
}

TEST_F(BtreeIndexCursorTest, RestoreAfterTheSavedEntryWentGoesToTheNextInItsDirection) {
    openWith({1, 2, 3});
    std::vector<std::unique_ptr<BtreeIndexCursor>> cursors;
    // Index 0 of cursors walks forwards and index 1 backwards; both are saved on key 2 before it
    // is removed, so one removal tests both directions.
    for (const int direction : {1, -1}) {
        std::unique_ptr<BtreeIndexCursor> cursor = newCursor(direction);
        ASSERT_TRUE(cursor->seek(key(2)).isOK());
        ASSERT_TRUE(cursor->savePosition().isOK());
        cursors.push_back(std::move(cursor));
    }
    removeDoc(1);
    ASSERT_TRUE(cursors[0]->restorePosition().isOK());
    EXPECT_EQ(at(*cursors[0]), 3);
    ASSERT_TRUE(cursors[1]->restorePosition().isOK());
    EXPECT_EQ(at(*cursors[1]), 1);

    // The last entry gone: the end.
    ASSERT_TRUE(cursors[0]->savePosition().isOK());
    removeDoc(2);
    ASSERT_TRUE(cursors[0]->restorePosition().isOK());
    EXPECT_TRUE(cursors[0]->isEOF());
}

// Keys big enough that a bucket holds only a few of them.
BSONObj bigDoc(int id) {
    BSONObjBuilder b;
    b.append("_id", id);
    // Zero padding makes string order agree with number order, 000009 before 000010, so document
    // numbers can stand for key positions in the test below.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%06d", id);
    b.append("a", std::string(prefix) + std::string(700, 'x'));
    return b.obj();
}

TEST_F(BtreeIndexCursorTest, RestoreAcrossFreedBucketsRefindsFromTheRoot) {
    constexpr int kDocs = 80;
    std::vector<BSONObj> docs;
    for (int i = 0; i < kDocs; ++i)
        docs.push_back(bigDoc(i));
    openIndex(pattern("a"), docs);
    for (int i = 0; i < kDocs; ++i)
        ASSERT_TRUE(insertDoc(i).isOK());

    std::unique_ptr<BtreeIndexCursor> forward = newCursor(1);
    std::unique_ptr<BtreeIndexCursor> backward = newCursor(-1);
    BSONObjBuilder keyBuilder;
    keyBuilder.appendAs(docs[40].getField("a"), "");
    const BSONObj savedKey = keyBuilder.obj();
    ASSERT_TRUE(forward->seek(savedKey).isOK());
    ASSERT_TRUE(backward->seek(savedKey).isOK());
    ASSERT_TRUE(forward->savePosition().isOK());
    ASSERT_TRUE(backward->savePosition().isOK());

    // Emptying the middle of the index merges and frees the buckets the
    // cursors stood on.
    for (int i = 20; i <= 60; ++i)
        removeDoc(i);
    long long numKeys = 0;
    ASSERT_TRUE(access->validate(&numKeys).isOK());
    // The loop removes 20 to 60 inclusive, which is 41 documents, leaving 39 of the 80.
    ASSERT_EQ(numKeys, kDocs - 41);

    ASSERT_TRUE(forward->restorePosition().isOK());
    // The saved key 40 lies inside the removed range, so the nearest survivor forwards is 61 and
    // backwards is 19.
    EXPECT_EQ(forward->getValue(), locs[61]);
    ASSERT_TRUE(backward->restorePosition().isOK());
    EXPECT_EQ(backward->getValue(), locs[19]);
}

TEST_F(BtreeIndexCursorTest, AMarkedCursorRefindsWithoutReadingItsBucket) {
    openWith({1, 2, 3});
    std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
    ASSERT_TRUE(cursor->seek(key(2)).isOK());
    ASSERT_TRUE(cursor->savePosition().isOK());

    int position = 0;
    bool found = false;
    // Looks up the bucket that holds key 2, starting from the root, since the marking below needs
    // its location; found confirms that the entry itself was met and not just a place for it.
    const DiskLoc bucket = BtreeInterface::interfaceForVersion(1)->locate(entry, entry->head(), key(2), position,
                                                                           found, locs[1], 1);
    ASSERT_TRUE(found);
    std::unique_ptr<BtreeIndexCursor> elsewhere = newCursor();
    ASSERT_TRUE(elsewhere->seek(key(3)).isOK());
    ASSERT_TRUE(elsewhere->savePosition().isOK());
    // Never given a position, this cursor is live during the marking, which must cope with it too.
    std::unique_ptr<BtreeIndexCursor> unpositioned = newCursor();

    BtreeIndexCursor::bucketAboutToBeFreed(bucket);
    // Made after the marking, so it is unaffected and serves as the reference for where key 2
    // stands.
    std::unique_ptr<BtreeIndexCursor> fresh = newCursor();
    ASSERT_TRUE(fresh->seek(key(2)).isOK());
    EXPECT_FALSE(cursor->pointsAtSamePlace(*fresh));  // its position is now -1

    ASSERT_TRUE(cursor->restorePosition().isOK());
    EXPECT_TRUE(cursor->pointsAtSamePlace(*fresh));
    EXPECT_EQ(cursor->getValue(), locs[1]);
    ASSERT_TRUE(elsewhere->restorePosition().isOK());
    EXPECT_EQ(elsewhere->getValue(), locs[2]);
}

// Cursors join and leave the registry in any order; the ones still live are
// all found when their bucket is about to be freed.
TEST_F(BtreeIndexCursorTest, EveryLiveCursorOnAFreedBucketIsMarkedWhicheverOthersLeft) {
    openWith({1, 2, 3});
    std::vector<std::unique_ptr<BtreeIndexCursor>> cursors;
    for (int i = 0; i < 6; ++i) {
        cursors.push_back(newCursor());
        ASSERT_TRUE(cursors.back()->seek(key(2)).isOK());
    }
    // The first made, the last made and one between them leave.
    for (const int leaving : {5, 0, 2})
        cursors[leaving].reset();

    // The three small keys are expected to sit in the root, so its location is the one the live
    // cursors stand on.
    BtreeIndexCursor::bucketAboutToBeFreed(entry->head());
    std::unique_ptr<BtreeIndexCursor> fresh = newCursor();
    ASSERT_TRUE(fresh->seek(key(2)).isOK());
    for (const int live : {1, 3, 4})
        EXPECT_FALSE(cursors[live]->pointsAtSamePlace(*fresh)) << "cursor " << live << " was not marked";
}

TEST_F(BtreeIndexCursorTest, CursorsAtTheEndPointAtTheSamePlace) {
    openWith({1});
    std::unique_ptr<BtreeIndexCursor> a = newCursor();
    std::unique_ptr<BtreeIndexCursor> b = newCursor();
    ASSERT_TRUE(a->seek(key(9)).isOK());
    ASSERT_TRUE(b->seek(key(1)).isOK());
    // One cursor at the end and one on an entry must differ whichever of them is asked. Once b
    // steps past the only key, the two agree although they reached the end by different calls.
    EXPECT_FALSE(a->pointsAtSamePlace(*b));
    EXPECT_FALSE(b->pointsAtSamePlace(*a));
    b->next();
    EXPECT_TRUE(a->pointsAtSamePlace(*b));
    EXPECT_EQ(a->toString(), "I AM A BTREE INDEX CURSOR!\n");
}

}  // namespace
}  // namespace telvo
