#include "telvo/db/structure/btree/btree.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/index/prepared_index_key.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/btree/btree_test_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::thrownException;

template <class V>
class BtreeMovesTest : public unittest::BtreeTest<V> {
protected:
    using Bucket = BtreeBucket<V>;

    // Values 0, 2, 4, ... 2 * (count - 1), value 100 three times, in a tree
    // of two levels at least.
    void buildEvenTree(int count = 300) {
        this->openIndex();
        for (int i : this->shuffled(count, 13))
            this->insert(this->strKey(2 * i), this->rec(2 * i));
        this->insert(this->strKey(100), this->rec(2001));
        this->insert(this->strKey(100), this->rec(2002));
        ASSERT_GE(this->depth(), 2);
    }
    std::pair<DiskLoc, int> locate(int value, const DiskLoc& record = DiskLoc(0, 0)) {
        int pos;
        bool found;
        const DiskLoc loc =
            this->bucket(this->head())->locateKey(this->entry.get(), this->head(), this->strKey(value), pos, found, record);
        return {loc, pos};
    }
    int numberAt(const DiskLoc& loc, int pos) {
        return std::stoi(this->bucket(loc)->keyAtPos(pos).toBson().firstElement().str().substr(0, 8));
    }
};
TYPED_TEST_SUITE(BtreeMovesTest, unittest::BtreeVersions);

TYPED_TEST(BtreeMovesTest, AdvanceStopsAtBothEnds) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildEvenTree();
    // The first entry: slot 0 of the leftmost leaf.
    DiskLoc loc = this->head();
    while (!this->bucket(loc)->childForPos(0).isNull())
        loc = this->bucket(loc)->childForPos(0);
    int pos = 0;
    EXPECT_TRUE(this->bucket(loc)->advance(loc, pos, -1, "test").isNull());

    DiskLoc last;
    int lastPos;
    this->bucket(this->head())->lastKeyInSubtree(this->head(), last, lastPos);
    EXPECT_EQ(598, this->numberAt(last, lastPos));
    EXPECT_TRUE(this->bucket(last)->advance(last, lastPos, 1, "test").isNull());

    // From the last slot of a leaf up to the separator that follows, and from
    // that separator down to the first slot of the next leaf.
    const Bucket* root = this->bucket(this->head());
    DiskLoc leaf = root->childForPos(0);
    while (!this->bucket(leaf)->nextChild.isNull())
        leaf = this->bucket(leaf)->nextChild;
    int leafPos = this->bucket(leaf)->nKeys() - 1;
    const int leafValue = this->numberAt(leaf, leafPos);
    DiskLoc up = this->bucket(leaf)->advance(leaf, leafPos, 1, "test");
    ASSERT_FALSE(up.isNull());
    EXPECT_GT(this->numberAt(up, leafPos), leafValue);
    DiskLoc down = this->bucket(up)->advance(up, leafPos, 1, "test");
    EXPECT_EQ(0, leafPos);
    EXPECT_TRUE(this->bucket(down)->childForPos(0).isNull());
}

TYPED_TEST(BtreeMovesTest, AdvanceFromAnInvalidPositionLogsAndFails) {
    this->openIndex();
    this->insert(this->intKey(1), this->rec(1));
    unittest::LogCapture logs;
    int pos = 1;
    const DiskLoc head = this->head();
    const auto thrown = thrownException([&] { this->bucket(head)->advance(head, pos, 1, "someCaller"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(0, thrown->code);
    EXPECT_EQ(1, logs.count("ASSERT failure BtreeBucket<V>::advance, caller: someCaller"));
    EXPECT_EQ(1, logs.count("  keyOfs: 1 n:1 direction: 1"));
    EXPECT_EQ(1, logs.count("  Bucket info:"));
}

TYPED_TEST(BtreeMovesTest, AdvanceToBoundPassesEqualKeysWithAfterKey) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildEvenTree();
    const BSONObj bound = this->strKey(100);
    const BSONElement end = bound.firstElement();
    const std::vector<const BSONElement*> keyEnd = {&end};
    const bool inclusive[] = {true};

    auto [loc, pos] = this->locate(10);
    this->bucket(loc)->advanceToBound(loc, pos, bound, 1, true, keyEnd, inclusive, this->ordering(), 1);
    ASSERT_FALSE(loc.isNull());
    EXPECT_EQ(102, this->numberAt(loc, pos));

    // Without afterKey the first of the equal keys is the position.
    std::tie(loc, pos) = this->locate(10);
    this->bucket(loc)->advanceToBound(loc, pos, bound, 1, false, keyEnd, inclusive, this->ordering(), 1);
    EXPECT_EQ(100, this->numberAt(loc, pos));
    EXPECT_EQ(this->rec(100), Bucket::recordLocOf(this->bucket(loc)->k(pos)));

    // Backwards from the end, with afterKey: the last entry before 100.
    DiskLoc last;
    int lastPos;
    this->bucket(this->head())->lastKeyInSubtree(this->head(), last, lastPos);
    this->bucket(last)->advanceToBound(last, lastPos, bound, 1, true, keyEnd, inclusive, this->ordering(), -1);
    EXPECT_EQ(98, this->numberAt(last, lastPos));
}

TYPED_TEST(BtreeMovesTest, DescendToBoundFromTheRoot) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildEvenTree();
    const std::vector<const BSONElement*> keyEnd = {nullptr};
    const bool inclusive[] = {true};
    struct Case {
        int bound;
        bool afterKey;
        int direction;
        int expected;  // -1: no entry
    };
    const std::vector<Case> cases = {
        {51, false, 1, 52}, {52, false, 1, 52},   {52, true, 1, 54}, {51, false, -1, 50},
        {52, true, -1, 50}, {599, false, 1, -1}, {-1, false, -1, -1}, {0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        const BSONObj bound = c.bound < 0 ? this->intKey(0) : this->strKey(c.bound);
        DiskLoc loc = this->head();
        int pos = 0;
        std::pair<DiskLoc, int> bestParent(DiskLoc(), 0);
        Bucket::descendToBound(loc, pos, bound, 1, c.afterKey, keyEnd, inclusive, this->ordering(), c.direction,
                               bestParent);
        if (c.expected < 0) {
            EXPECT_TRUE(loc.isNull());
        } else {
            ASSERT_FALSE(loc.isNull());
            EXPECT_EQ(c.expected, this->numberAt(loc, pos));
        }
    }
}

TYPED_TEST(BtreeMovesTest, CompareToBoundHonoursEndBoundsAndDirections) {
    using Bucket = BtreeBucket<TypeParam>;
    auto pair = [](int a, int b) {
        BSONObjBuilder builder;
        builder.append("", a);
        builder.append("", b);
        return builder.obj();
    };
    const BSONObj begin = pair(5, 0);
    const BSONObj endObj = pair(0, 7);
    BSONObjIterator it(endObj);
    it.next();
    const BSONElement endSecond = it.next();
    const std::vector<const BSONElement*> keyEnd = {nullptr, &endSecond};
    BSONObjBuilder descendingSecond;
    descendingSecond.append("a", 1);
    descendingSecond.append("b", -1);
    const Ordering ascending = Ordering::fromKeyPattern(pair(1, 1));
    const Ordering descending = Ordering::fromKeyPattern(descendingSecond.obj());

    struct Case {
        BSONObj key;
        bool afterKey;
        bool inclusive;
        const Ordering* ordering;
        int direction;
        int sign;
    };
    const std::vector<Case> cases = {
        {pair(4, 9), false, true, &ascending, 1, -1},  {pair(6, 0), false, true, &ascending, 1, 1},
        {pair(5, 7), false, true, &ascending, 1, 0},   {pair(5, 7), false, false, &ascending, 1, -1},
        {pair(5, 7), false, false, &ascending, -1, 1}, {pair(5, 7), true, true, &ascending, 1, -1},
        {pair(5, 8), false, true, &ascending, 1, 1},   {pair(5, 8), false, true, &descending, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toString());
        const bool inclusive[] = {true, c.inclusive};
        const int result =
            Bucket::compareToBound(c.key, begin, 1, c.afterKey, keyEnd, inclusive, *c.ordering, c.direction);
        EXPECT_EQ(c.sign, (result > 0) - (result < 0));
    }

    // A damaged index may hold a key with more fields than the bound: only
    // the bound's fields are compared.
    BSONObjBuilder longer;
    longer.append("", 5);
    longer.append("", 7);
    longer.append("", 1);
    const bool inclusive[] = {true, true};
    EXPECT_EQ(0, Bucket::compareToBound(longer.obj(), begin, 1, false, keyEnd, inclusive, ascending, 1));
}

TYPED_TEST(BtreeMovesTest, ValidationCountsUsedAndUnusedAndDumps) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    for (int i = 0; i < 5; ++i)
        this->insert(this->intKey(i), this->rec(i));
    Bucket::bucketForWrite(this->head())->markKeyUnused(1);
    Bucket::bucketForWrite(this->head())->markKeyUnused(3);
    long long unused = 10;
    EXPECT_EQ(3, this->bucket(this->head())->validateSubtree(this->head(), this->keyPattern(), &unused));
    EXPECT_EQ(12, unused);

    unittest::LogCapture logs;
    EXPECT_EQ(3, this->bucket(this->head())->dumpSubtree(this->head(), this->keyPattern()));
    EXPECT_EQ(1, logs.count("BUCKET n:5"));
    EXPECT_FALSE(dumpMode);
}

// Links read from a damaged data file that loop, or that lead outside the
// file or to bytes that are no bucket: every walk over them is refused,
// naming the data file, rather than endless or reading past the bucket.
TYPED_TEST(BtreeMovesTest, WalksRefuseDamagedBucketLinks) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildEvenTree();
    const DiskLoc root = this->head();
    const DiskLoc firstLeaf = this->bucket(root)->childForPos(0);
    const DiskLoc secondLeaf = this->bucket(root)->childForPos(1);
    const DiskLoc lastLeaf = this->bucket(root)->nextChild;
    const long long fileLength = static_cast<long long>(currentExtentManager().getFile(0)->mappedFile().length());
    const BSONElement noEnd;
    const std::vector<const BSONElement*> keyEnd = {&noEnd};
    const bool inclusive[] = {true};

    using Walk = std::function<void()>;
    const Walk climbBack = [&] {
        int pos = 0;
        this->bucket(firstLeaf)->advance(firstLeaf, pos, -1, "test");
    };
    const Walk climbToRoot = [&] { this->bucket(firstLeaf)->rootOf(firstLeaf); };
    const Walk climbToBound = [&] {
        DiskLoc loc = firstLeaf;
        int pos = 0;
        this->bucket(loc)->advanceToBound(loc, pos, this->strKey(598), 1, false, keyEnd, inclusive,
                                          this->ordering(), 1);
    };
    const Walk descendForward = [&] {
        int pos = 0;
        this->bucket(root)->advance(root, pos, 1, "test");
    };
    const Walk descendBackward = [&] {
        int pos = 0;
        this->bucket(root)->advance(root, pos, -1, "test");
    };
    const Walk descendToBound = [&] {
        DiskLoc loc = root;
        int pos = 0;
        std::pair<DiskLoc, int> bestParent(DiskLoc(), 0);
        Bucket::descendToBound(loc, pos, this->strKey(0), 1, false, keyEnd, inclusive, this->ordering(), 1,
                               bestParent);
    };
    const Walk locateBelowAll = [&] {
        int pos;
        bool found;
        this->bucket(root)->locateKey(this->entry.get(), root, this->intKey(0), pos, found, DiskLoc(0, 0));
    };
    const Walk insertBelowAll = [&] {
        (void)this->bucket(root)->insert(this->entry.get(), root, this->rec(3000), this->intKey(0), true, true);
    };
    const Walk findBelowAll = [&] { this->bucket(root)->findSingle(this->entry.get(), root, this->intKey(0)); };
    const Walk descendToLast = [&] {
        DiskLoc loc;
        int pos;
        this->bucket(root)->lastKeyInSubtree(root, loc, pos);
    };
    const char* const climbLoops = "the walk along the parent links has met more than ";
    const char* const descentLoops = "the walk along the child links has met more than ";

    struct Case {
        const char* damage;
        std::function<void()> apply;
        std::vector<Walk> walks;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"a leaf is its own parent", [&] { Bucket::bucketForWrite(firstLeaf)->parent = firstLeaf; },
         {climbBack, climbToRoot, climbToBound}, climbLoops},
        {"the root's parent is a leaf", [&] { Bucket::bucketForWrite(root)->parent = firstLeaf; },
         {climbBack, climbToRoot, climbToBound}, climbLoops},
        {"a leaf is its own first child",
         [&] { Bucket::bucketForWrite(secondLeaf)->k(0).prevChildBucket = secondLeaf; }, {descendForward},
         descentLoops},
        {"the first leaf's first child is the root",
         [&] { Bucket::bucketForWrite(firstLeaf)->k(0).prevChildBucket = root; }, {descendToBound, locateBelowAll, insertBelowAll},
         descentLoops},
        {"the last leaf's last child is the root", [&] { Bucket::bucketForWrite(lastLeaf)->nextChild = root; },
         {descendToLast}, descentLoops},
        {"a child link leads to the file's last bytes",
         [&] {
             const int lastHeader = static_cast<int>(fileLength - Record::HeaderSize);
             Bucket::bucketForWrite(root)->k(0).prevChildBucket = DiskLoc(0, lastHeader);
         },
         {descendBackward, locateBelowAll, insertBelowAll, findBelowAll}, "lie outside the file of "},
        {"the root's key count does not fit a bucket",
         [&] { Bucket::bucketForWrite(root)->n = Bucket::bodySize() / Bucket::slotSize() + 1; }, {climbBack},
         "does not fit the bucket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // Each case damages a copy of the sound tree's buckets.
        std::vector<std::vector<char>> sound;
        for (const DiskLoc& loc : {root, firstLeaf, secondLeaf, lastLeaf}) {
            const char* bytes = reinterpret_cast<const char*>(this->bucket(loc));
            sound.emplace_back(bytes, bytes + Bucket::Size());
        }
        c.apply();
        for (const Walk& walk : c.walks)
            unittest::expectLinksRefused(walk, "test.0", c.refusal);
        int i = 0;
        for (const DiskLoc& loc : {root, firstLeaf, secondLeaf, lastLeaf})
            std::memcpy(static_cast<void*>(Bucket::bucketForWrite(loc)), sound[i++].data(), Bucket::Size());
    }
    EXPECT_EQ(302, this->validate());
}

// A sideways child link, read from a damaged data file, sends a scan back
// over entries it has passed although each single step ends: a scan that
// takes more steps from its seek than the data files hold entries is
// refused, naming the data file. Sound scans past the count at which the
// limit is read give the plain walk's entries.
TYPED_TEST(BtreeMovesTest, ScansRefuseLinksThatLeadBack) {
    using Bucket = BtreeBucket<TypeParam>;
    const BtreeInterface* interface =
        BtreeInterface::interfaceForVersion(std::is_same_v<TypeParam, BtreeData_V1> ? 1 : 0);
    this->buildEvenTree();
    const DiskLoc root = this->head();
    const DiskLoc firstLeaf = this->bucket(root)->childForPos(0);
    const DiskLoc secondLeaf = this->bucket(root)->childForPos(1);
    using Entries = std::vector<std::pair<std::string, DiskLoc>>;
    const auto bytesOf = [](const BSONObj& key) { return std::string(key.bytes(), key.objsize()); };
    const auto scan = [&](int direction) {
        Entries entries;
        BtreeIndexCursor cursor(this->entry.get(), interface);
        CursorOptions options;
        options.direction = direction;
        EXPECT_TRUE(cursor.setOptions(options).isOK());
        EXPECT_TRUE(cursor.seek(direction > 0 ? this->strKey(0) : this->strKey(100000)).isOK());
        for (; !cursor.isEOF(); cursor.next())
            entries.emplace_back(bytesOf(cursor.getKey()), cursor.getValue());
        return entries;
    };
    const auto walk = [&](int direction) {
        Entries entries;
        for (const auto& [key, record] : this->walk(direction))
            entries.emplace_back(bytesOf(key), record);
        return entries;
    };
    const char* const leadsBack = "the bucket links lead back to entries it passed";

    std::vector<std::vector<char>> sound;
    for (const DiskLoc& loc : {root, firstLeaf, secondLeaf}) {
        const char* bytes = reinterpret_cast<const char*>(this->bucket(loc));
        sound.emplace_back(bytes, bytes + Bucket::Size());
    }
    Bucket::bucketForWrite(secondLeaf)->k(0).prevChildBucket = firstLeaf;
    unittest::expectLinksRefused([&] { scan(1); }, "test.0", leadsBack);
    // With every entry on the round unused, a single step of a cursor, or
    // the lookup of the first used entry that exists, findSingle and
    // dupCheck share, never ends.
    for (int i = 0; i < this->bucket(firstLeaf)->nKeys(); ++i)
        Bucket::bucketForWrite(firstLeaf)->markKeyUnused(i);
    Bucket::bucketForWrite(root)->markKeyUnused(0);
    const typename Bucket::KeyOwned lowest(this->strKey(0));
    unittest::expectLinksRefused([&] { scan(1); }, "test.0", leadsBack);
    unittest::expectLinksRefused([&] { this->bucket(root)->exists(this->entry.get(), root, lowest); }, "test.0",
                                 leadsBack);
    int i = 0;
    for (const DiskLoc& loc : {root, firstLeaf, secondLeaf})
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(loc)), sound[i++].data(), Bucket::Size());

    for (int key = 1; key < 2000; ++key) {
        if (key % 2 == 1 || key >= 600)
            this->insert(this->strKey(key), this->rec(key));
    }
    ASSERT_EQ(2002, this->validate());
    EXPECT_EQ(scan(1), walk(1));
    EXPECT_EQ(scan(-1), walk(-1));
}

// A key of the last leaf, read from a damaged data file, lies below every
// key before it: a scan that skips a key below its interval seeks back to
// entries it has passed, and would go round them without end, whether the
// seek stays in the bucket (a tree of one bucket) or climbs out of it. The
// scan is refused, naming the data file, when it comes to the key before
// the damaged one, out of order with it; so is a scan whose steps a
// sideways child link sends back,
// although it yields before every step. Over the sound tree, scans that
// skip into and out of a gap, within a bucket and across buckets, with and
// without yields, give the plain walk's entries.
TYPED_TEST(BtreeMovesTest, SkipsRefuseKeysThatLeadBack) {
    using Bucket = BtreeBucket<TypeParam>;
    const BtreeInterface* interface =
        BtreeInterface::interfaceForVersion(std::is_same_v<TypeParam, BtreeData_V1> ? 1 : 0);
    using Entries = std::vector<std::pair<std::string, DiskLoc>>;
    const auto bytesOf = [](const BSONObj& key) { return std::string(key.bytes(), key.objsize()); };
    // The entries of the intervals [from, gapStart] and [gapEnd, end of the
    // index], as an index scan reads them: a key outside both is skipped
    // with a seek to the next interval's start; with yields, the cursor
    // saves and restores its position before every step, as a scan that
    // yields between batches does. A scan that takes more than maxSteps
    // steps does not end, and fails the test.
    const auto scan = [&](int from, int gapStart, int gapEnd, int maxSteps, bool yields) {
        Entries entries;
        const BSONObj fromKey = this->strKey(from);
        const BSONObj gapStartKey = this->strKey(gapStart);
        const BSONObj gapEndKey = this->strKey(gapEnd);
        const bool inclusive[] = {true};
        BtreeIndexCursor cursor(this->entry.get(), interface);
        const BSONElement fromElement = fromKey.firstElement();
        EXPECT_TRUE(cursor.seek(std::vector<const BSONElement*>{&fromElement}, inclusive).isOK());
        for (int steps = 0; !cursor.isEOF(); ++steps) {
            if (steps > maxSteps) {
                ADD_FAILURE() << "the scan does not end";
                break;
            }
            if (yields) {
                EXPECT_TRUE(cursor.savePosition().isOK());
                EXPECT_TRUE(cursor.restorePosition().isOK());
            }
            const BSONObj key = cursor.getKey();
            const BSONObj* const next = key.woCompare(fromKey) < 0 ? &fromKey
                : key.woCompare(gapStartKey) > 0 && key.woCompare(gapEndKey) < 0 ? &gapEndKey
                : nullptr;
            if (next == nullptr) {
                entries.emplace_back(bytesOf(key), cursor.getValue());
                cursor.next();
                continue;
            }
            const BSONElement nextElement = next->firstElement();
            (void)cursor.skip(key, 0, false, std::vector<const BSONElement*>{&nextElement}, inclusive);
        }
        return entries;
    };
    // Overwrites the last leaf's last key with a key of the same length below
    // every other; answers the leaf's sound bytes.
    const auto damageLastKey = [&] {
        DiskLoc last = this->head();
        while (!this->bucket(last)->nextChild.isNull())
            last = this->bucket(last)->nextChild;
        Bucket* b = Bucket::bucketForWrite(last);
        const char* const bytes = reinterpret_cast<const char*>(b);
        std::pair<DiskLoc, std::vector<char>> sound(last, std::vector<char>(bytes, bytes + Bucket::Size()));
        const typename Bucket::KeyOwned lowest(this->strKey(-1));
        const int lastSlot = b->n - 1;
        EXPECT_EQ(lowest.dataSize(), b->keySizeAt(lastSlot));
        std::memcpy(b->data + b->k(lastSlot).keyOffset, lowest.data(), lowest.dataSize());
        return sound;
    };
    const char* const leadsBack = "the bucket links lead back to entries it passed";

    this->openIndex();
    int inserted = 0;
    // One bucket of 10 keys, then a tree of several.
    for (int count : {10, 300}) {
        SCOPED_TRACE(count);
        for (int i : this->shuffled(count, 13)) {
            if (i >= inserted)
                this->insert(this->strKey(2 * i), this->rec(2 * i));
        }
        inserted = count;
        EXPECT_EQ(count == 10, this->bucket(this->head())->nextChild.isNull());
        const int highest = 2 * (count - 1);
        Entries expected;
        for (const auto& [key, record] : this->walk(1)) {
            if (key.woCompare(this->strKey(3)) >= 0 &&
                (key.woCompare(this->strKey(count)) <= 0 || key.woCompare(this->strKey(count + 5)) >= 0))
                expected.emplace_back(bytesOf(key), record);
        }
        for (bool yields : {false, true})
            EXPECT_EQ(expected, scan(3, count, count + 5, 4 * count, yields));
        const auto [damaged, sound] = damageLastKey();
        for (bool yields : {false, true}) {
            SCOPED_TRACE(yields ? "with yields" : "without yields");
            unittest::expectLinksRefused([&] { scan(0, highest, highest + 1, 4 * count, yields); }, "test.0",
                                         "so its keys are out of order");
        }
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(damaged)), sound.data(), Bucket::Size());
    }
    // A sideways child link sends the scan's steps back to the first leaf
    // without a skip; with a yield before every step, the count of steps
    // since the last restore never grows past one round.
    const DiskLoc root = this->head();
    const DiskLoc secondLeaf = this->bucket(root)->childForPos(1);
    const Bucket* leaf = this->bucket(secondLeaf);
    const std::vector<char> sound(reinterpret_cast<const char*>(leaf),
                                  reinterpret_cast<const char*>(leaf) + Bucket::Size());
    Bucket::bucketForWrite(secondLeaf)->k(0).prevChildBucket = this->bucket(root)->childForPos(0);
    unittest::expectLinksRefused([&] { scan(0, 600, 601, 1200, true); }, "test.0", leadsBack);
    std::memcpy(static_cast<void*>(Bucket::bucketForWrite(secondLeaf)), sound.data(), Bucket::Size());
    EXPECT_EQ(300, this->validate());
}

// One key of a leaf, read from a damaged data file, is out of order with its
// neighbours: raised above the key after it, or lowered below the key before
// it, in the middle of the leaf or at either end. A scan over the leaf,
// forward or backward, that stops at the damaged key or would pass over its
// neighbours reaches the pair out of order, with a step or where a seek's
// search decides on the leaf's first or last key alone, and is refused
// naming the data file.
TYPED_TEST(BtreeMovesTest, ScansRefuseKeysOutOfOrder) {
    using Bucket = BtreeBucket<TypeParam>;
    const BtreeInterface* interface =
        BtreeInterface::interfaceForVersion(std::is_same_v<TypeParam, BtreeData_V1> ? 1 : 0);
    this->buildEvenTree();
    const DiskLoc leaf = this->bucket(this->head())->childForPos(1);
    const Bucket* b = this->bucket(leaf);
    const int keyCount = b->nKeys();
    ASSERT_GE(keyCount, 4);
    const int lowest = this->numberAt(leaf, 0);
    const int highest = this->numberAt(leaf, keyCount - 1);
    const std::vector<char> sound(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(b) + Bucket::Size());
    // The used entries from the bound in direction; the scan stops at the
    // first key past the other end of [lowest - 1, highest + 1].
    const auto scan = [&](int direction) {
        BtreeIndexCursor cursor(this->entry.get(), interface);
        CursorOptions options;
        options.direction = direction;
        EXPECT_TRUE(cursor.setOptions(options).isOK());
        const BSONObj start = this->strKey(direction > 0 ? lowest - 1 : highest + 1);
        const BSONObj end = this->strKey(direction > 0 ? highest + 1 : lowest - 1);
        std::vector<int> numbers;
        EXPECT_TRUE(cursor.seek(start).isOK());
        for (; !cursor.isEOF() && cursor.getKey().woCompare(end) * direction <= 0; cursor.next())
            numbers.push_back(std::stoi(cursor.getKey().firstElement().str().substr(0, 8)));
        return numbers;
    };
    const std::vector<int> forward = scan(1);
    ASSERT_EQ(keyCount, static_cast<int>(forward.size()));
    EXPECT_EQ(std::vector<int>(forward.rbegin(), forward.rend()), scan(-1));
    struct Case {
        const char* what;
        int slot;
        int stored;
    };
    const Case cases[] = {
        {"a middle key raised", keyCount / 2, 100000},
        {"a middle key lowered", keyCount / 2, -1},
        {"the first key raised", 0, 100000},
        {"the last key lowered", keyCount - 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bucket* damaged = Bucket::bucketForWrite(leaf);
        const typename Bucket::KeyOwned stored(this->strKey(c.stored));
        ASSERT_EQ(stored.dataSize(), damaged->keySizeAt(c.slot));
        std::memcpy(damaged->data + damaged->k(c.slot).keyOffset, stored.data(), stored.dataSize());
        for (int direction : {1, -1}) {
            SCOPED_TRACE(direction);
            unittest::expectLinksRefused([&] { scan(direction); }, "test.0", "so its keys are out of order");
        }
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(leaf)), sound.data(), Bucket::Size());
    }
    EXPECT_EQ(forward, scan(1));
}

// A scan that yields before every step, while writes insert and remove keys
// around it (splitting and freeing buckets), is never refused: each entry
// it reads lies past the one before, and it reads every entry that was
// there throughout.
TYPED_TEST(BtreeMovesTest, AScanYieldingAmongWritesIsNeverRefused) {
    const BtreeInterface* interface =
        BtreeInterface::interfaceForVersion(std::is_same_v<TypeParam, BtreeData_V1> ? 1 : 0);
    constexpr int kKeys = 300;
    this->openIndex();
    std::set<int> present;
    for (int i : this->shuffled(kKeys, 7)) {
        this->insert(this->strKey(2 * i), this->rec(2 * i));
        present.insert(2 * i);
    }
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction);
        const std::set<int> before = present;
        std::set<int> removed;
        std::mt19937 random(direction > 0 ? 11 : 12);
        BtreeIndexCursor cursor(this->entry.get(), interface);
        CursorOptions options;
        options.direction = direction;
        ASSERT_TRUE(cursor.setOptions(options).isOK());
        ASSERT_TRUE(cursor.seek(this->strKey(direction > 0 ? -1 : 2 * kKeys)).isOK());
        std::vector<int> read;
        const auto readThrown = unittest::thrownException([&] {
            while (!cursor.isEOF()) {
                const int number = std::stoi(cursor.getKey().firstElement().str().substr(0, 8));
                if (!read.empty())
                    EXPECT_EQ(direction, number > read.back() ? 1 : -1) << number << " after " << read.back();
                read.push_back(number);
                // As an index scan does, the cursor moves on before it yields.
                cursor.next();
                if (cursor.isEOF())
                    break;
                ASSERT_TRUE(cursor.savePosition().isOK());
                for (int writes = 0; writes < 3; ++writes) {
                    const int value = number + static_cast<int>(random() % 21) - 10;
                    if (value < 0 || value >= 2 * kKeys)
                        continue;
                    if (present.erase(value)) {
                        ASSERT_TRUE(this->remove(this->strKey(value), this->rec(value)));
                        removed.insert(value);
                    } else {
                        ASSERT_TRUE(this->insert(this->strKey(value), this->rec(value)).isOK());
                        present.insert(value);
                    }
                }
                ASSERT_TRUE(cursor.restorePosition().isOK());
            }
        });
        ASSERT_FALSE(readThrown) << readThrown->message;
        const std::set<int> readSet(read.begin(), read.end());
        for (int value : before) {
            if (!removed.count(value))
                EXPECT_TRUE(readSet.count(value)) << value;
        }
        EXPECT_GT(removed.size(), 10u);
        EXPECT_EQ(static_cast<long long>(present.size()), this->validate());
    }
}

// A key's offset and stored length are read from a data file that may be
// damaged: a key that does not lie inside its bucket's body is refused,
// naming the data file, by every read of it rather than read past the body.
TYPED_TEST(BtreeMovesTest, KeyReadsRefuseKeysOutsideTheirBucket) {
    using Bucket = BtreeBucket<TypeParam>;
    const BtreeInterface* interface =
        BtreeInterface::interfaceForVersion(std::is_same_v<TypeParam, BtreeData_V1> ? 1 : 0);
    this->buildEvenTree();
    const DiskLoc leaf = this->bucket(this->head())->childForPos(0);
    const std::vector<char> sound(reinterpret_cast<const char*>(this->bucket(leaf)),
                                  reinterpret_cast<const char*>(this->bucket(leaf)) + Bucket::Size());
    // A key in BSON form claiming length bytes, at slot 0's offset.
    const auto claimLength = [&](std::int32_t length) {
        Bucket* b = Bucket::bucketForWrite(leaf);
        char* bytes = b->data + b->k(0).keyOffset;
        if constexpr (std::is_same_v<TypeParam, BtreeData_V1>)
            *bytes++ = static_cast<char>(KeyV1::kBsonFormMarker);
        std::memcpy(bytes, &length, sizeof length);
    };
    const std::vector<std::function<void()>> reads = {
        [&] { this->bucket(leaf)->keyAtPos(0); },
        [&] { this->bucket(leaf)->keyNode(0); },
        [&] {
            BtreeIndexCursor cursor(this->entry.get(), interface);
            cursor.seek(this->strKey(0), false);
            for (; !cursor.isEOF(); cursor.next())
                cursor.getKey();
        },
    };
    struct Case {
        const char* damage;
        std::function<void()> apply;
    };
    const std::vector<Case> cases = {
        {"the offset is the lowest a slot holds", [&] { Bucket::bucketForWrite(leaf)->k(0).keyOffset = -32768; }},
        {"the offset is just before the body", [&] { Bucket::bucketForWrite(leaf)->k(0).keyOffset = -1; }},
        {"the offset is the body's end", [&] { Bucket::bucketForWrite(leaf)->k(0).keyOffset = Bucket::bodySize(); }},
        {"the offset is the highest a slot holds", [&] { Bucket::bucketForWrite(leaf)->k(0).keyOffset = 32767; }},
        {"the key claims more bytes than the body has left", [&] { claimLength(0x7fff0000); }},
        {"the key claims fewer bytes than an object has", [&] { claimLength(4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        c.apply();
        for (const auto& read : reads)
            unittest::expectLinksRefused(read, "test.0", "does not lie inside the bucket's");
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(leaf)), sound.data(), Bucket::Size());
    }
    EXPECT_EQ(302, this->validate());
}

// A compact key stores no length: one whose elements run past its bucket's
// body, read from a damaged data file, is refused, naming the data file, by
// the code that moves keys by their size rather than read or copy past
// the body.
TYPED_TEST(BtreeMovesTest, KeyMovesRefuseACompactKeyRunningPastTheBody) {
    using Bucket = BtreeBucket<TypeParam>;
    if constexpr (!std::is_same_v<TypeParam, BtreeData_V1>)
        GTEST_SKIP() << "only compact keys store no length";
    this->buildEvenTree();
    const DiskLoc leaf = this->bucket(this->head())->childForPos(0);
    const std::vector<char> sound(reinterpret_cast<const char*>(this->bucket(leaf)),
                                  reinterpret_cast<const char*>(this->bucket(leaf)) + Bucket::Size());
    // The body's last byte starts a string element, with more elements to
    // follow: its length byte already lies past the body.
    constexpr char kStringWithMore = 0x46;
    const std::vector<std::function<void()>> moves = {
        [&] { this->bucket(leaf)->keySizeAt(0); },
        [&] { this->bucket(leaf)->packedSize(0); },
        [&] {
            int refPos = 0;
            Bucket::bucketForWrite(leaf)->compactInPlace(this->ordering(), refPos);
        },
    };
    for (const auto& move : moves) {
        Bucket* b = Bucket::bucketForWrite(leaf);
        b->flags &= ~Bucket::Packed;
        b->k(0).keyOffset = static_cast<short>(Bucket::bodySize() - 1);
        b->data[Bucket::bodySize() - 1] = kStringWithMore;
        unittest::expectLinksRefused(move, "test.0", "of no sound length does not lie inside the bucket's");
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(leaf)), sound.data(), Bucket::Size());
    }
    EXPECT_EQ(302, this->validate());
}

// The removals' moves copy keys by their size too: a merge or a shift of
// keys from a packed right sibling, which is not packed again, and the
// replacement of an internal key by its neighbour in a leaf. Each refuses
// the damaged compact key, naming the data file, before it writes to the
// damaged bucket; the tree is sound once the key's bytes are mended.
TYPED_TEST(BtreeMovesTest, RemovalsRefuseACompactKeyRunningPastTheBody) {
    using Bucket = BtreeBucket<TypeParam>;
    if constexpr (!std::is_same_v<TypeParam, BtreeData_V1>)
        GTEST_SKIP() << "only compact keys store no length";
    constexpr char kStringWithMore = 0x46;
    const std::string refusal = "of no sound length does not lie inside the bucket's";
    this->buildEvenTree();
    long long entries = 302;
    // Packs the leaf, keeps its bytes and damages its first or last key.
    const auto damage = [&](const DiskLoc& leaf, bool lastSlot) {
        int refPos = 0;
        Bucket* b = Bucket::bucketForWrite(leaf);
        b->compactInPlace(this->ordering(), refPos);
        std::vector<char> sound(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(b) + Bucket::Size());
        b->k(lastSlot ? b->n - 1 : 0).keyOffset = static_cast<short>(Bucket::bodySize() - 1);
        b->data[Bucket::bodySize() - 1] = kStringWithMore;
        return sound;
    };
    {
        SCOPED_TRACE("a merge or a shift from the packed right sibling");
        const DiskLoc left = this->bucket(this->head())->childForPos(0);
        const DiskLoc right = this->bucket(this->head())->childForPos(1);
        std::vector<std::pair<int, DiskLoc>> leftEntries;
        for (int i = 0; i < this->bucket(left)->nKeys(); ++i)
            leftEntries.emplace_back(this->numberAt(left, i), Bucket::recordLocOf(this->bucket(left)->k(i)));
        const std::vector<char> sound = damage(right, false);
        const Bucket* damaged = this->bucket(right);
        const std::vector<char> before(reinterpret_cast<const char*>(damaged),
                                       reinterpret_cast<const char*>(damaged) + Bucket::Size());
        std::optional<unittest::ThrownException> thrown;
        for (const std::pair<int, DiskLoc>& entry : leftEntries) {
            thrown = thrownException([&] { this->remove(this->strKey(entry.first), entry.second); });
            // The key leaves its slot before the bucket is rebalanced.
            --entries;
            if (thrown)
                break;
        }
        ASSERT_TRUE(thrown) << "no removal met the damaged key";
        EXPECT_EQ(ErrorCode::InvalidLength, thrown->code);
        EXPECT_NE(std::string::npos, thrown->message.find("test.0")) << thrown->message;
        EXPECT_NE(std::string::npos, thrown->message.find(refusal)) << thrown->message;
        EXPECT_EQ(0, std::memcmp(damaged, before.data(), Bucket::Size()));
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(right)), sound.data(), Bucket::Size());
        EXPECT_EQ(entries, this->validate());
    }
    {
        SCOPED_TRACE("an internal key replaced by its neighbour in a leaf");
        const DiskLoc root = this->head();
        const DiskLoc left = this->bucket(root)->childForPos(0);
        const int number = this->numberAt(root, 0);
        const DiskLoc record = Bucket::recordLocOf(this->bucket(root)->k(0));
        const std::vector<char> sound = damage(left, true);
        const std::vector<char> rootBefore(reinterpret_cast<const char*>(this->bucket(root)),
                                           reinterpret_cast<const char*>(this->bucket(root)) + Bucket::Size());
        unittest::expectLinksRefused([&] { this->remove(this->strKey(number), record); }, "test.0",
                                     refusal);
        EXPECT_EQ(0, std::memcmp(this->bucket(root), rootBefore.data(), Bucket::Size()));
        std::memcpy(static_cast<void*>(Bucket::bucketForWrite(left)), sound.data(), Bucket::Size());
        EXPECT_EQ(entries, this->validate());
    }
}

// Lookups, seeks, scans and removals compare and decode stored keys in
// place: a key whose elements, read from a damaged data file, claim more
// than its bucket's body holds or hold no sound value is refused, naming
// the bucket and its data file, by every road that reads it, and the
// bucket is left as it was. The damaged key is written at the body's end,
// the middle slot's or the last slot's of a full bucket, whose keys all
// have one length so that any of them can be moved there.
TYPED_TEST(BtreeMovesTest, KeyComparesAndDecodesRefuseADamagedKey) {
    using Bucket = BtreeBucket<TypeParam>;
    if constexpr (!std::is_same_v<TypeParam, BtreeData_V1>)
        GTEST_SKIP() << "compact keys and keys in BSON form are the version-1 layout's";
    const BtreeInterface* interface = BtreeInterface::interfaceForVersion(1);
    constexpr int kWidth = 20;
    const auto key = [&](int value) { return this->strKey(value, kWidth); };
    const int keyBytes = OwnedKeyV1(key(0)).dataSize();
    this->openIndex();
    const DiskLoc root = this->head();
    int count = 0;
    for (; this->bucket(root)->emptySize >= keyBytes + Bucket::slotSize(); ++count)
        ASSERT_TRUE(this->insert(key(count), this->rec(count)).isOK());
    ASSERT_EQ(root, this->head());
    const auto bytesOf = [&] {
        const char* b = reinterpret_cast<const char*>(this->bucket(root));
        return std::vector<char>(b, b + Bucket::Size());
    };
    const std::vector<char> sound = bytesOf();

    // Moves slot's key to the body's end, trading places with the key there,
    // then writes damage over it.
    const auto damageAtBodyEnd = [&](int slot, const std::string& damage) {
        Bucket* b = Bucket::bucketForWrite(root);
        const int endOffset = Bucket::bodySize() - keyBytes;
        for (int other = 0; other < b->n; ++other) {
            if (b->k(other).keyOffset == endOffset) {
                std::vector<char> moved(b->data + b->k(slot).keyOffset, b->data + b->k(slot).keyOffset + keyBytes);
                std::memcpy(b->data + b->k(slot).keyOffset, b->data + endOffset, keyBytes);
                std::memcpy(b->data + endOffset, moved.data(), keyBytes);
                b->k(other).keyOffset = b->k(slot).keyOffset;
                break;
            }
        }
        b->k(slot).keyOffset = static_cast<short>(Bucket::bodySize() - damage.size());
        std::memcpy(b->data + b->k(slot).keyOffset, damage.data(), damage.size());
    };
    const auto bytes = [](std::initializer_list<int> values) {
        std::string out;
        for (int v : values)
            out += static_cast<char>(v);
        return out;
    };
    const auto word = [](std::int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    const auto doubleBytes = [](double value) { return std::string(reinterpret_cast<const char*>(&value), 8); };

    // Each road starts on the sound bucket (a cursor standing on the slot
    // before the damaged one) and returns the read made once it is damaged.
    using Read = std::function<void()>;
    struct Road {
        const char* name;
        std::function<Read(int slot)> prepare;
    };
    const auto cursorBefore = [&](int slot) {
        auto cursor = std::make_shared<BtreeIndexCursor>(this->entry.get(), interface);
        cursor->seek(key(slot - 1), false);
        return cursor;
    };
    const std::vector<Road> roads = {
        {"a lookup", [&](int slot) -> Read {
             return [&, slot] { BtreeIndexCursor(this->entry.get(), interface).seek(key(slot), false); };
         }},
        {"a seek to a range's start", [&](int slot) -> Read {
             return [&, slot] {
                 const BSONObj start = key(slot);
                 const BSONElement element = start.firstElement();
                 BtreeIndexCursor cursor(this->entry.get(), interface);
                 (void)cursor.seek(std::vector<const BSONElement*>{&element}, std::array<bool, 1>{true});
             };
         }},
        {"a scan decoding its keys", [&](int slot) -> Read {
             auto cursor = cursorBefore(slot);
             return [cursor] {
                 cursor->next();
                 cursor->getKey();
             };
         }},
        {"a count comparing keys in place", [&](int slot) -> Read {
             auto cursor = cursorBefore(slot);
             return [&, cursor] {
                 const PreparedIndexKey end(key(count), this->keyPattern());
                 cursor->next();
                 cursor->compareKeyInPlace(end);
             };
         }},
        {"a count's end test of the entry it stepped to", [&](int slot) -> Read {
             auto cursor = cursorBefore(slot);
             return [&, cursor] {
                 const PreparedIndexKey end(key(count), this->keyPattern());
                 cursor->next();
                 DiskLoc record;
                 cursor->compareKeyInPlaceAfterMove(end, &record);
             };
         }},
        {"a distinct skip past the key before", [&](int slot) -> Read {
             auto cursor = cursorBefore(slot);
             return [&, cursor, slot] {
                 const BSONObj current = key(slot - 1);
                 const BSONElement element = current.firstElement();
                 const std::vector<const BSONElement*> end = {&element};
                 (void)cursor->skip(current, 1, true, end, std::array<bool, 1>{true});
             };
         }},
        {"an insertion", [&](int slot) -> Read {
             return [&, slot] { (void)this->insert(key(slot), this->rec(count + 1)); };
         }},
        {"a removal", [&](int slot) -> Read {
             return [&, slot] { this->remove(key(slot), this->rec(slot)); };
         }},
    };
    struct Case {
        const char* damage;
        bool lastSlot;
        std::string bytes;
    };
    const std::string bsonStringTooLong = bytes({0xFF}) + word(10) + bytes({String, 0}) + word(0x7ffffff0);
    const std::vector<Case> cases = {
        {"a string whose length byte lies past the body", false, bytes({0x06})},
        {"a string whose bytes run past the body", false, bytes({0x06, 16, 'a', 'b'})},
        {"a double with more elements to follow past the body", false, bytes({0x44}) + doubleBytes(1)},
        {"a BinData whose bytes run past the body", false, bytes({0x07, 0xF0, 1, 2, 3})},
        {"an element of no type", false, bytes({0x03})},
        {"an int form holding no integer", false, bytes({0x14}) + doubleBytes(0.5)},
        {"a key in BSON form whose size word runs past the body", false, bytes({0xFF}) + word(0x7fff0000)},
        {"a key in BSON form whose string runs past the key", false, bsonStringTooLong},
        {"a string in the last slot of a full bucket", true, bytes({0x06})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        const int slot = c.lastSlot ? count - 1 : count / 2;
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            const Read read = road.prepare(slot);
            damageAtBodyEnd(slot, c.bytes);
            const std::vector<char> damaged = bytesOf();
            const std::optional<unittest::ThrownException> thrown = thrownException(read);
            ASSERT_TRUE(thrown) << "no refusal";
            EXPECT_EQ(ErrorCode::InvalidLength, thrown->code);
            for (const std::string& part : {"bad B-tree bucket " + root.toString(), std::string("test.0"),
                                            std::string("does not lie inside the bucket's")})
                EXPECT_NE(std::string::npos, thrown->message.find(part)) << thrown->message;
            EXPECT_EQ(damaged, bytesOf());
            std::memcpy(static_cast<void*>(Bucket::bucketForWrite(root)), sound.data(), Bucket::Size());
        }
    }
    EXPECT_EQ(count, this->validate());
    EXPECT_EQ(count, static_cast<int>(this->walk(1).size()));
}

// The bucket's roads that check a compact key in the walk that compares or
// decodes it answer as the plain roads (keyAtPos, keyNode) for the sound
// keys of a bucket and, for a stored key cut short at the body's end or
// damaged, refuse it with the plain road's code and message.
TYPED_TEST(BtreeMovesTest, CheckingKeyRoadsAnswerAndRefuseAsThePlainRoads) {
    using Bucket = BtreeBucket<TypeParam>;
    if constexpr (!std::is_same_v<TypeParam, BtreeData_V1>) {
        GTEST_SKIP() << "compact keys are the version-1 layout's";
    } else {
        const auto key = [&](int value) {
            return BSONObjBuilder().append("", value % 3).append("", std::to_string(value)).obj();
        };
        this->openIndex();
        const DiskLoc root = this->head();
        const int count = 40;
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(this->insert(key(i), this->rec(i)).isOK());
        ASSERT_EQ(root, this->head());
        const Ordering& ordering = this->entry->ordering();
        BufBuilder scratch;
        const Bucket* b = this->bucket(root);
        for (int slot = 0; slot < b->n; ++slot) {
            for (int probe = 0; probe < count; ++probe) {
                const OwnedKeyV1 probeKey(key(probe));
                ASSERT_EQ(probeKey.woCompare(b->keyAtPos(slot), ordering) < 0,
                          b->compareWithKeyAt(probeKey, slot, ordering) < 0);
                ASSERT_EQ(probeKey.woCompare(b->keyAtPos(slot), ordering) == 0,
                          b->compareWithKeyAt(probeKey, slot, ordering) == 0);
            }
            ASSERT_TRUE(b->keyAtPosIn(slot, scratch).binaryEqual(b->keyNode(slot).key.toBson()));
        }

        const auto bytes = [](std::initializer_list<int> values) { return std::string(values.begin(), values.end()); };
        const double half = 0.5;
        const std::string damages[] = {
            bytes({0x46}), bytes({0x06, 16, 'a'}), bytes({0x54}) + std::string(8, '\0'), bytes({0x03}),
            bytes({0x14}) + std::string(reinterpret_cast<const char*>(&half), sizeof half), bytes({0x42, 0x07, 0xF0}),
        };
        const OwnedKeyV1 probeKey(key(1));
        const char* const bucketBytes = reinterpret_cast<const char*>(b);
        const std::vector<char> sound(bucketBytes, bucketBytes + Bucket::Size());
        for (const std::string& damage : damages) {
            SCOPED_TRACE(testing::PrintToString(damage));
            const int slot = b->n / 2;
            Bucket* w = Bucket::bucketForWrite(root);
            w->k(slot).keyOffset = static_cast<short>(Bucket::bodySize() - damage.size());
            std::memcpy(w->data + w->k(slot).keyOffset, damage.data(), damage.size());
            const std::optional<unittest::ThrownException> plain = unittest::thrownException([&] { b->keyNode(slot); });
            ASSERT_TRUE(plain);
            EXPECT_EQ(ErrorCode::InvalidLength, plain->code);
            for (const auto& road : std::vector<std::function<void()>>{
                     [&] { b->compareWithKeyAt(probeKey, slot, ordering); },
                     [&] { b->keyAtPosIn(slot, scratch); }}) {
                const std::optional<unittest::ThrownException> thrown = unittest::thrownException(road);
                ASSERT_TRUE(thrown) << "no refusal";
                EXPECT_EQ(plain->code, thrown->code);
                EXPECT_EQ(plain->message, thrown->message);
            }
            std::memcpy(static_cast<void*>(w), sound.data(), sound.size());
        }
    }
}

// A split after the last key moves only that key to the right when it is
// wide, and hands up the one before it, whose size the choice of the split
// point did not walk: a damaged compact separator is refused before the
// split writes, also when it would start a new root.
TYPED_TEST(BtreeMovesTest, ARootSplitRefusesACompactSeparatorRunningPastTheBody) {
    using Bucket = BtreeBucket<TypeParam>;
    using KeyOwned = typename TypeParam::KeyOwned;
    if constexpr (!std::is_same_v<TypeParam, BtreeData_V1>)
        GTEST_SKIP() << "only compact keys store no length";
    this->openIndex();
    const DiskLoc root = this->head();
    const int wideWidth = 900;
    const int normalBytes = KeyOwned(this->strKey(0)).dataSize() + Bucket::slotSize();
    const int wideBytes = KeyOwned(this->strKey(0, wideWidth)).dataSize() + Bucket::slotSize();
    int next = 0;
    for (; this->bucket(root)->emptySize >= normalBytes + wideBytes; ++next)
        ASSERT_TRUE(this->insert(this->strKey(next), this->rec(next)).isOK());
    ASSERT_TRUE(this->insert(this->strKey(next, wideWidth), this->rec(next)).isOK());
    ++next;
    ASSERT_EQ(root, this->head());
    int refPos = 0;
    Bucket* b = Bucket::bucketForWrite(root);
    b->compactInPlace(this->ordering(), refPos);
    const std::vector<char> sound(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(b) + Bucket::Size());
    b->k(b->n - 2).keyOffset = static_cast<short>(Bucket::bodySize() - 1);
    b->data[Bucket::bodySize() - 1] = 0x46;
    const std::vector<char> damaged(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(b) + Bucket::Size());

    unittest::expectLinksRefused([&] { this->insert(this->strKey(next), this->rec(next)); }, "test.0",
                                 "of no sound length does not lie inside the bucket's");
    EXPECT_EQ(root, this->head());
    EXPECT_EQ(0, std::memcmp(this->bucket(root), damaged.data(), Bucket::Size()));
    std::memcpy(static_cast<void*>(Bucket::bucketForWrite(root)), sound.data(), Bucket::Size());
    EXPECT_EQ(next, this->validate());
}

TYPED_TEST(BtreeMovesTest, StrictValidationStopsAtAWrongParent) {
    using Bucket = BtreeBucket<TypeParam>;
    this->buildEvenTree();
    const DiskLoc child = this->bucket(this->head())->childForPos(0);
    Bucket::bucketForWrite(child)->parent = DiskLoc(0, 0x123450);
    const auto strict = thrownException(
        [&] { this->bucket(this->head())->validateSubtree(this->head(), this->keyPattern(), nullptr, true); });
    ASSERT_TRUE(strict);
    EXPECT_EQ(0, strict->code);
    // Not strict: the warning is logged and counting goes on.
    EXPECT_EQ(302, this->bucket(this->head())->validateSubtree(this->head(), this->keyPattern(), nullptr, false));
    Bucket::bucketForWrite(child)->parent = this->head();
}

}  // namespace
}  // namespace telvo
