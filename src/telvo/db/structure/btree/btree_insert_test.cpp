#include "telvo/db/structure/btree/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/structure/btree/btree_test_fixture.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::thrownException;

template <class V>
class BtreeInsertTest : public unittest::BtreeTest<V> {
protected:
    using Bucket = BtreeBucket<V>;

    // The string keys' numbers of a walk.
    static std::vector<int> numbers(const std::vector<std::pair<BSONObj, DiskLoc>>& entries) {
        std::vector<int> values;
        for (const auto& entry : entries)
            values.push_back(std::stoi(entry.first.firstElement().str().substr(0, 8)));
        return values;
    }
    void checkSameEntryRefused(bool unique) {
        this->openIndex(unique);
        // Enough entries for a tree of two levels.
        for (int value = 0; value < 200; ++value)
            this->insert(this->strKey(value), this->rec(value), !unique);
        ASSERT_EQ(2, this->depth());
        for (int value : {0, 77, 199}) {
            const auto thrown =
                thrownException([&] { this->insert(this->strKey(value), this->rec(value), !unique); });
            ASSERT_TRUE(thrown);
            EXPECT_EQ(10287, thrown->code);
            EXPECT_EQ("btree: key+recloc already in index", thrown->message);
        }
        EXPECT_EQ(200, this->validate());
    }
    // locateKey of probeKey (whose value is probe) with the record offset in
    // the direction against the sorted entries (value, record offset): the
    // entry found is the first at or after the probe (direction 1) or the
    // last at or before it (-1), and none past the ends; for direction 1
    // and record offset 0, findSingle answers the first entry of the
    // probe's key. valueOf gives a stored key's value.
    template <class Value, class ValueOf>
    void expectLocatedAsSorted(const std::vector<std::pair<Value, int>>& sorted, const BSONObj& probeKey,
                               Value probe, int recordOffset, int direction, ValueOf valueOf) {
        const std::pair<Value, int> at(probe, recordOffset);
        std::optional<std::pair<Value, int>> expected;
        if (direction > 0) {
            const auto it = std::lower_bound(sorted.begin(), sorted.end(), at);
            if (it != sorted.end())
                expected = *it;
        } else {
            const auto it = std::upper_bound(sorted.begin(), sorted.end(), at);
            if (it != sorted.begin())
                expected = *(it - 1);
        }
        int pos = -5;
        bool found = false;
        const DiskLoc loc = this->bucket(this->head())->locateKey(this->entry.get(), this->head(), probeKey, pos,
                                                                  found, DiskLoc(0, recordOffset), direction);
        ASSERT_EQ(expected.has_value(), !loc.isNull());
        if (direction > 0 && recordOffset == 0) {
            // findSingle answers the first entry of the probe's key, which
            // may sit in a bucket above the leaf it ends in.
            const DiskLoc single = this->bucket(this->head())->findSingle(this->entry.get(), this->head(), probeKey);
            if (expected && expected->first == probe)
                EXPECT_EQ(expected->second, single.getOfs());
            else
                EXPECT_TRUE(single.isNull());
        }
        if (!expected)
            return;
        const Bucket* b = this->bucket(loc);
        EXPECT_EQ(expected->first, valueOf(b->keyAtPos(pos).toBson()));
        EXPECT_EQ(expected->second, Bucket::recordLocOf(b->k(pos)).getOfs());
        EXPECT_EQ(*expected == at, found);
    }
    static std::vector<int> range(int count, int direction = 1) {
        std::vector<int> values;
        for (int i = 0; i < count; ++i)
            values.push_back(direction > 0 ? i : count - 1 - i);
        return values;
    }
};
TYPED_TEST_SUITE(BtreeInsertTest, unittest::BtreeVersions);

TYPED_TEST(BtreeInsertTest, RandomInsertsKeepOrderThroughSplits) {
    this->openIndex();
    const DiskLoc firstHead = this->head();
    const int count = 1200;
    for (int value : this->shuffled(count, 7))
        ASSERT_TRUE(this->insert(this->strKey(value), this->rec(value)).isOK());

    EXPECT_NE(firstHead, this->head());
    EXPECT_GE(this->depth(), 2);
    EXPECT_EQ(count, this->validate());
    const auto forward = this->walk(1);
    EXPECT_EQ(this->range(count), this->numbers(forward));
    EXPECT_EQ(this->range(count, -1), this->numbers(this->walk(-1)));
    for (const auto& entry : forward)
        EXPECT_EQ(this->rec(std::stoi(entry.first.firstElement().str().substr(0, 8))), entry.second);
}

TYPED_TEST(BtreeInsertTest, FirstRootSplitMakesOneKeyRootOverTwoHalves) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    const DiskLoc firstHead = this->head();
    int value = 0;
    while (this->head() == firstHead)
        this->insert(this->strKey(value), this->rec(value)), ++value;

    const Bucket* root = Bucket::bucketAt(this->head());
    ASSERT_EQ(1, root->nKeys());
    const DiskLoc left = root->childForPos(0);
    const DiskLoc right = root->childForPos(1);
    EXPECT_EQ(firstHead, left);
    ASSERT_FALSE(right.isNull());
    EXPECT_EQ(this->head(), DiskLoc(Bucket::bucketAt(left)->parent));
    EXPECT_EQ(this->head(), DiskLoc(Bucket::bucketAt(right)->parent));
    // Appending at the right end leaves about nine tenths on the left.
    const int leftKeys = Bucket::bucketAt(left)->nKeys();
    const int rightKeys = Bucket::bucketAt(right)->nKeys();
    EXPECT_GE(leftKeys, 1);
    EXPECT_GE(rightKeys, 1);
    EXPECT_GT(leftKeys, 5 * rightKeys);

    std::stringstream shape;
    root->shapeText(shape);
    EXPECT_EQ("*[1]\n *[" + std::to_string(leftKeys) + "]\n *[" + std::to_string(rightKeys) + "]\n", shape.str());
    EXPECT_EQ(value, this->validate());
}

TYPED_TEST(BtreeInsertTest, AscendingInsertsFillLeavesAlmostFully) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    for (int value = 0; value < 600; ++value)
        this->insert(this->strKey(value), this->rec(value));
    ASSERT_EQ(2, this->depth());
    const Bucket* root = Bucket::bucketAt(this->head());
    for (int i = 0; i < root->nKeys(); ++i) {
        const Bucket* leaf = Bucket::bucketAt(root->childForPos(i));
        EXPECT_GT(leaf->packedSize(0), Bucket::bodySize() * 8 / 10) << i;
    }
}

TYPED_TEST(BtreeInsertTest, EqualKeysOrderByRecordFileThenOffset) {
    this->openIndex();
    this->insert(this->intKey(7), DiskLoc(1, 0x100));
    this->insert(this->intKey(7), DiskLoc(0, 0x200));
    this->insert(this->intKey(7), DiskLoc(0, 0x100));
    const auto entries = this->walk();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(DiskLoc(0, 0x100), entries[0].second);
    EXPECT_EQ(DiskLoc(0, 0x200), entries[1].second);
    EXPECT_EQ(DiskLoc(1, 0x100), entries[2].second);
}

TYPED_TEST(BtreeInsertTest, SameEntryTwiceIsRefusedWithoutUniqueness) {
    this->checkSameEntryRefused(false);
}

TYPED_TEST(BtreeInsertTest, SameEntryTwiceIsRefusedWithUniqueness) {
    this->checkSameEntryRefused(true);
}

TYPED_TEST(BtreeInsertTest, UniqueIndexRefusesEqualKeyOfAnotherRecord) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex(true);
    this->insert(this->intKey(5), this->rec(1), false);
    const auto thrown = thrownException([&] { this->insert(this->intKey(5), this->rec(2), false); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(11000, thrown->code);
    const typename TypeParam::KeyOwned key(this->intKey(5));
    const std::string expected = "E11000 duplicate key error index: test.c.$a_1  dup key: " + key.toString();
    EXPECT_EQ(expected, thrown->message);
    EXPECT_EQ(expected, Bucket::duplicateKeyMessage(this->entry->descriptor(), key));
    // Duplicates allowed: both stay.
    EXPECT_TRUE(this->insert(this->intKey(5), this->rec(2), true).isOK());
    EXPECT_EQ(2, this->validate());
}

TYPED_TEST(BtreeInsertTest, UnusedPlaceholderIsReusedOrSkipped) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex(true);
    this->insert(this->intKey(5), this->rec(1), false);
    Bucket::bucketForWrite(this->head())->markKeyUnused(0);

    long long unused = 0;
    EXPECT_EQ(0, this->validate(&unused));
    EXPECT_EQ(1, unused);

    // No used equal key: another record may take the key.
    EXPECT_TRUE(this->insert(this->intKey(5), this->rec(2), false).isOK());
    // The placeholder's own entry clears the mark instead of adding a slot.
    EXPECT_TRUE(this->insert(this->intKey(5), this->rec(1), true).isOK());
    EXPECT_EQ(2, Bucket::bucketAt(this->head())->nKeys());
    unused = 0;
    EXPECT_EQ(2, this->validate(&unused));
    EXPECT_EQ(0, unused);
}

TYPED_TEST(BtreeInsertTest, KeysAboveTheLimitAreRefused) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    // A string key's encoded size is its length plus 12 (BSON) or plus 13
    // (version 1's BSON form, for strings of more than 255 bytes).
    const int overhead = std::is_same_v<TypeParam, BtreeData_V0> ? 12 : 13;
    const BSONObj largest = this->stringKeyOfLength(Bucket::getKeyMax() - overhead);
    const BSONObj tooLarge = this->stringKeyOfLength(Bucket::getKeyMax() - overhead + 1);
    ASSERT_EQ(Bucket::getKeyMax(), typename TypeParam::KeyOwned(largest).dataSize());

    EXPECT_TRUE(this->insert(largest, this->rec(1)).isOK());
    unittest::LogCapture logs;
    const Status refused = this->insert(tooLarge, this->rec(2));
    EXPECT_EQ(17280, refused.location());
    EXPECT_EQ(0u, refused.reason().find("Btree::insert: key too large to index, failing test.c.$a_1 " +
                                        std::to_string(Bucket::getKeyMax() + 1) + " "));
    EXPECT_EQ(1, logs.count("Btree::insert: key too large to index, failing "));

    // Below the top level the limit holds too.
    const Status inner =
        Bucket::bucketAt(this->head())->insert(this->entry.get(), this->head(), this->rec(3), tooLarge, true, false);
    EXPECT_EQ(17281, inner.location());
    EXPECT_EQ(0u, inner.reason().find("ERROR: key too large len:"));
    EXPECT_EQ(1, this->validate());
}

// findSingle over keys of one number and of other types: each stored key is
// found by a probe of any number form equal to it, and a probe between
// stored keys, or of another type, finds nothing.
TYPED_TEST(BtreeInsertTest, FindSingleOfNumberKeysAmongOtherTypes) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    auto keyOf = [](auto value) { return BSONObjBuilder().append("", value).obj(); };
    const std::vector<BSONObj> stored = {keyOf(-7),       keyOf(-0.5),  keyOf(0),       keyOf(2.0),
                                         keyOf(3LL),      keyOf(1e300), keyOf("3"),     keyOf(true),
                                         BSONObjBuilder().appendNull("").obj(), keyOf(1 << 30)};
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_TRUE(this->insert(stored[i], this->rec(static_cast<int>(i))).isOK());
    const Bucket* root = Bucket::bucketAt(this->head());
    auto find = [&](const BSONObj& probe) { return root->findSingle(this->entry.get(), this->head(), probe); };
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(this->rec(static_cast<int>(i)), find(stored[i])) << stored[i].toString();
    // Equal numbers of other forms.
    EXPECT_EQ(this->rec(0), find(keyOf(-7.0)));
    EXPECT_EQ(this->rec(0), find(keyOf(-7LL)));
    EXPECT_EQ(this->rec(3), find(keyOf(2)));
    EXPECT_EQ(this->rec(4), find(keyOf(3)));
    EXPECT_EQ(this->rec(4), find(keyOf(3.0)));
    // Between stored keys, past them, or of another type.
    for (const BSONObj& absent : {keyOf(1), keyOf(-0.25), keyOf(-8), keyOf(1e301), keyOf("4"), keyOf(false),
                                  keyOf(2.5)})
        EXPECT_TRUE(find(absent).isNull()) << absent.toString();
}

TYPED_TEST(BtreeInsertTest, LocateAndFindSingle) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    for (int value = 0; value < 400; value += 2)
        this->insert(this->strKey(value), this->rec(value));
    this->insert(this->strKey(100), this->rec(1000));
    const Bucket* root = Bucket::bucketAt(this->head());

    EXPECT_EQ(this->rec(10), root->findSingle(this->entry.get(), this->head(), this->strKey(10)));
    EXPECT_TRUE(root->findSingle(this->entry.get(), this->head(), this->strKey(11)).isNull());
    EXPECT_TRUE(root->findSingle(this->entry.get(), this->head(), this->strKey(1000)).isNull());
    // Called on another bucket, the search still starts at the head.
    const DiskLoc firstChild = root->childForPos(0);
    ASSERT_FALSE(firstChild.isNull());
    EXPECT_EQ(this->rec(398), Bucket::bucketAt(firstChild)->findSingle(this->entry.get(), firstChild,
                                                                       this->strKey(398)));

    // The first used entry of equal keys answers.
    EXPECT_EQ(this->rec(100), root->findSingle(this->entry.get(), this->head(), this->strKey(100)));
    int pos;
    bool found;
    DiskLoc loc = root->locateKey(this->entry.get(), this->head(), this->strKey(100), pos, found, this->rec(100));
    ASSERT_TRUE(found);
    Bucket::bucketForWrite(loc)->markKeyUnused(pos);
    EXPECT_EQ(this->rec(1000), root->findSingle(this->entry.get(), this->head(), this->strKey(100)));
    loc = root->locateKey(this->entry.get(), this->head(), this->strKey(100), pos, found, this->rec(1000));
    ASSERT_TRUE(found);
    Bucket::bucketForWrite(loc)->markKeyUnused(pos);
    EXPECT_TRUE(root->findSingle(this->entry.get(), this->head(), this->strKey(100)).isNull());

    // Nearest entries in either direction, none past the ends.
    loc = root->locateKey(this->entry.get(), this->head(), this->strKey(51), pos, found, DiskLoc(0, 0), 1);
    EXPECT_FALSE(found);
    EXPECT_EQ(0, Bucket::bucketAt(loc)->keyAtPos(pos).toBson().woCompare(this->strKey(52)));
    loc = root->locateKey(this->entry.get(), this->head(), this->strKey(51), pos, found, DiskLoc(0, 0), -1);
    EXPECT_EQ(0, Bucket::bucketAt(loc)->keyAtPos(pos).toBson().woCompare(this->strKey(50)));
    EXPECT_TRUE(root->locateKey(this->entry.get(), this->head(), this->strKey(5000), pos, found, DiskLoc(0, 0), 1)
                    .isNull());
    EXPECT_TRUE(root->locateKey(this->entry.get(), this->head(), this->intKey(-1), pos, found, DiskLoc(0, 0), -1)
                    .isNull());

    // exists and dupCheck look at used entries only.
    const typename TypeParam::KeyOwned k10(this->strKey(10));
    EXPECT_TRUE(root->exists(this->entry.get(), this->head(), k10));
    EXPECT_TRUE(root->dupCheck(this->entry.get(), this->head(), k10, this->rec(11)));
    EXPECT_FALSE(root->dupCheck(this->entry.get(), this->head(), k10, this->rec(10)));
    const typename TypeParam::KeyOwned k100(this->strKey(100));
    EXPECT_FALSE(root->exists(this->entry.get(), this->head(), k100));
}

// A tree's head is read from the catalog and its key count from the data
// file: a count that does not fit the bucket is refused, naming the bucket
// and its file, before a search, a single-key lookup or an insert reads a
// slot of it; the tree is as it was once the count is mended.
TYPED_TEST(BtreeInsertTest, AHeadWhoseKeyCountDoesNotFitIsRefusedBeforeItsSlotsAreRead) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    for (int value = 0; value < 20; ++value)
        this->insert(this->strKey(value), this->rec(value));
    const DiskLoc head = this->head();
    const int sound = Bucket::bucketAt(head)->nKeys();
    const int capacity = Bucket::bodySize() / Bucket::slotSize();
    for (const int damaged : {capacity + 1, 65535}) {
        SCOPED_TRACE(damaged);
        Bucket::bucketForWrite(head)->n = damaged;
        const Bucket* root = Bucket::bucketAt(head);
        int pos;
        bool found;
        unittest::expectLinksRefused([&] { root->findSingle(this->entry.get(), head, this->strKey(7)); }, "test.0",
                                     "does not fit the bucket");
        unittest::expectLinksRefused(
            [&] { root->locateKey(this->entry.get(), head, this->strKey(7), pos, found, this->rec(7)); }, "test.0",
            "does not fit the bucket");
        unittest::expectLinksRefused([&] { this->insert(this->strKey(100), this->rec(100)); }, "test.0",
                                     "does not fit the bucket");
        Bucket::bucketForWrite(head)->n = sound;
    }
    EXPECT_EQ(this->rec(7), Bucket::bucketAt(head)->findSingle(this->entry.get(), head, this->strKey(7)));
    EXPECT_EQ(20, this->validate());
}

// locateKey against the sorted entries: for probes below, between, at and
// above the keys, with record locations before, among and after the equal
// keys' records, in both directions, the entry found is the first at or
// after the probe (direction 1) or the last at or before it (-1), and none
// past the ends; findSingle answers the first entry of the probe's key.
TYPED_TEST(BtreeInsertTest, LocateFindsTheNearestEntryOfTheSortedEntries) {
    this->openIndex();
    constexpr int kValues = 250;
    // Keys this wide fill a bucket with a dozen, so that the tree has three
    // levels.
    constexpr int kWidth = 600;
    std::vector<std::pair<int, int>> sorted;  // key number, record offset
    for (const int i : this->shuffled(3 * kValues, 7)) {
        const int value = 2 * (i % kValues);
        ASSERT_TRUE(this->insert(this->strKey(value, kWidth), this->rec(i)).isOK());
        sorted.emplace_back(value, this->rec(i).getOfs());
    }
    std::sort(sorted.begin(), sorted.end());
    ASSERT_GE(this->depth(), 3);

    const std::vector<int> recordOffsets = {0, this->rec(kValues + 3).getOfs(), 0x7ffffff0};
    const auto numberOf = [](const BSONObj& key) { return std::stoi(key.firstElement().str().substr(0, 8)); };
    for (int probe = -1; probe <= 2 * kValues; ++probe) {
        for (const int recordOffset : recordOffsets) {
            for (const int direction : {1, -1}) {
                SCOPED_TRACE(std::to_string(probe) + " " + std::to_string(recordOffset) + " " +
                             std::to_string(direction));
                this->expectLocatedAsSorted(sorted, this->strKey(probe, kWidth), probe, recordOffset, direction,
                                            numberOf);
            }
        }
    }
}

// locateKey and findSingle of keys of one number against the sorted
// entries: generated values in the int, long and double forms (equal values
// of different forms among them, each of several records) in a tree of two
// levels, probed at, between and past the values in each form, with record
// locations before, among and after the equal keys' records, in both
// directions.
TYPED_TEST(BtreeInsertTest, NumberKeysLocateAsTheSortedEntries) {
    this->openIndex();
    constexpr int kEntries = 1500;
    const auto keyOf = [](double value, int form) {
        BSONObjBuilder b;
        if (form == 0 && value == static_cast<int>(value))
            b.append("", static_cast<int>(value));
        else if (form == 1 && value == static_cast<long long>(value))
            b.append("", static_cast<long long>(value));
        else
            b.append("", value);
        return b.obj();
    };
    std::mt19937 random(31);
    std::vector<std::pair<double, int>> sorted;  // value, record offset
    for (const int i : this->shuffled(kEntries, 5)) {
        const double value = static_cast<int>(random() % 801) / 2.0 - 200;
        ASSERT_TRUE(this->insert(keyOf(value, static_cast<int>(random() % 3)), this->rec(i)).isOK());
        sorted.emplace_back(value, this->rec(i).getOfs());
    }
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(2, this->depth());

    const std::vector<int> recordOffsets = {0, this->rec(kEntries / 2).getOfs(), 0x7ffffff0};
    const auto valueOf = [](const BSONObj& key) { return key.firstElement().numberDouble(); };
    for (int step = -405; step <= 405; ++step) {
        const double probe = step / 2.0 - (step % 7 == 0 ? 0.25 : 0);
        for (int form = 0; form < 3; ++form) {
            const BSONObj probeKey = keyOf(probe, form);
            for (const int recordOffset : recordOffsets) {
                for (const int direction : {1, -1}) {
                    SCOPED_TRACE(probeKey.toString() + " " + std::to_string(recordOffset) + " " +
                                 std::to_string(direction));
                    this->expectLocatedAsSorted(sorted, probeKey, probe, recordOffset, direction, valueOf);
                }
            }
        }
    }
}

// locateKey and findSingle of keys of one number against the sorted
// entries, for numbers spread in the ways a search by number guesses well
// (consecutive integers, given in order or not) and badly (gaps, clusters,
// repeats, growing steps), each spread in a range of values of its own in
// one tree: each stored value, the values halfway to the next and past both
// ends are probed with record locations before and after the equal keys',
// in both directions.
TYPED_TEST(BtreeInsertTest, NumberKeysLocateAsTheSortedEntriesWhateverTheirSpread) {
    this->openIndex();
    constexpr int kEntriesPerSpread = 1200;
    struct Spread {
        const char* name;
        double (*valueOf)(int i);
        bool shuffled;
    };
    const Spread spreads[] = {
        {"consecutive, in order", [](int i) { return static_cast<double>(i); }, false},
        {"consecutive, shuffled", [](int i) { return static_cast<double>(i); }, true},
        {"every third", [](int i) { return 3.0 * i - 700; }, true},
        {"every tenth missing", [](int i) { return static_cast<double>(i + i / 9); }, false},
        {"half steps", [](int i) { return i / 2.0; }, true},
        {"two clusters", [](int i) { return i < kEntriesPerSpread / 2 ? i : 1e9 + i; }, true},
        {"each thrice", [](int i) { return static_cast<double>(i / 3); }, true},
        {"growing steps", [](int i) { return std::pow(1.01, i); }, false},
        {"wide", [](int i) { return static_cast<double>((1LL << 40) + 977LL * i); }, false},
    };
    // Each spread's values lie above the ones before: values in order stay
    // in order across the tree.
    constexpr double kSpreadRange = 1e13;
    const auto keyOf = [](double value) {
        BSONObjBuilder b;
        // Integral values within a type's range are stored as that type.
        const bool fitsInt = value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
        const bool fitsLong = value >= -0x1p63 && value < 0x1p63;
        if (fitsInt && value == static_cast<int>(value))
            b.append("", static_cast<int>(value));
        else if (fitsLong && value == static_cast<long long>(value))
            b.append("", static_cast<long long>(value));
        else
            b.append("", value);
        return b.obj();
    };
    std::vector<std::pair<double, int>> sorted;  // value, record offset
    for (std::size_t s = 0; s < std::size(spreads); ++s) {
        const std::vector<int> order =
            spreads[s].shuffled ? this->shuffled(kEntriesPerSpread, 11) : this->range(kEntriesPerSpread);
        for (const int i : order) {
            const double value = kSpreadRange * static_cast<double>(s) + spreads[s].valueOf(i);
            const int record = static_cast<int>(s) * kEntriesPerSpread + i;
            ASSERT_TRUE(this->insert(keyOf(value), this->rec(record)).isOK()) << spreads[s].name;
            sorted.emplace_back(value, this->rec(record).getOfs());
        }
    }
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(2, this->depth());

    std::vector<double> probes{sorted.front().first - 1, sorted.back().first + 1};
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        probes.push_back(sorted[i].first);
        if (i + 1 < sorted.size() && sorted[i + 1].first != sorted[i].first)
            probes.push_back((sorted[i].first + sorted[i + 1].first) / 2);
    }
    const auto valueOf = [](const BSONObj& key) { return key.firstElement().numberDouble(); };
    for (const double probe : probes) {
        for (const int recordOffset : {0, 0x7ffffff0}) {
            for (const int direction : {1, -1}) {
                SCOPED_TRACE(spreads[static_cast<std::size_t>((probe + 1e6) / kSpreadRange)].name + std::string(" ") +
                             std::to_string(probe) + " " + std::to_string(recordOffset) + " " +
                             std::to_string(direction));
                this->expectLocatedAsSorted(sorted, keyOf(probe), probe, recordOffset, direction, valueOf);
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// A leaf searched again by the thread that searched it last is searched
// without loads ahead; a leaf another leaf's search came before is searched
// with them. Both roads answer as the sorted entries: each generated probe,
// of a number key (compared as two doubles) and of a string key, is located
// once after a search of a leaf at the tree's other end and again right
// after, in both directions and with record locations before, among and
// after equal keys.
TYPED_TEST(BtreeInsertTest, ALeafSearchedAgainLocatesAsAfterAnotherLeaf) {
    this->openIndex();
    constexpr int kEntries = 1200;
    const auto numberKey = [](int value) { return BSONObjBuilder().append("", value).obj(); };
    // Numbers stand as themselves and strings as 1000 more than their
    // number: every number sorts before every string.
    constexpr int kStringBase = 1000;
    const auto keyOf = [&](int value) {
        return value < kStringBase ? numberKey(value) : this->strKey(value - kStringBase, 40);
    };
    std::mt19937 random(43);
    std::vector<std::pair<int, int>> sorted;  // value, record offset
    for (const int i : this->shuffled(kEntries, 3)) {
        const int value = static_cast<int>(random() % 400) + (i % 2 == 0 ? 0 : kStringBase);
        ASSERT_TRUE(this->insert(keyOf(value), this->rec(i)).isOK());
        sorted.emplace_back(value, this->rec(i).getOfs());
    }
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(2, this->depth());

    const std::vector<int> recordOffsets = {0, this->rec(kEntries / 2).getOfs(), 0x7ffffff0};
    const auto valueOf = [&](const BSONObj& key) {
        const BSONElement element = key.firstElement();
        return element.isNumber() ? element.numberInt() : kStringBase + std::stoi(element.str().substr(0, 8));
    };
    std::vector<int> probes;
    for (int value = -1; value <= 400; ++value)
        probes.push_back(value);
    for (int value = 0; value <= 400; ++value)
        probes.push_back(kStringBase + value);
    for (const int probe : probes) {
        // A key past the other end of the tree, in another leaf.
        const BSONObj away = probe < kStringBase ? keyOf(kStringBase + 500) : numberKey(-5);
        for (const int recordOffset : recordOffsets) {
            for (const int direction : {1, -1}) {
                SCOPED_TRACE(std::to_string(probe) + " " + std::to_string(recordOffset) + " " +
                             std::to_string(direction));
                int pos;
                bool found;
                this->bucket(this->head())
                    ->locateKey(this->entry.get(), this->head(), away, pos, found, DiskLoc(0, 0), 1);
                this->expectLocatedAsSorted(sorted, keyOf(probe), probe, recordOffset, direction, valueOf);
                this->expectLocatedAsSorted(sorted, keyOf(probe), probe, recordOffset, direction, valueOf);
            }
        }
    }
}

// A search by a key of one number refuses, as the plain road to the slot's
// key does, a stored key cut short at the body's end or damaged at the slot
// it probes first; the tree answers as before once the bytes are mended.
TYPED_TEST(BtreeInsertTest, NumberKeySearchRefusesKeysCutShortAtTheBodysEnd) {
    using Bucket = BtreeBucket<TypeParam>;
    if constexpr (!std::is_same_v<TypeParam, BtreeData_V1>) {
        GTEST_SKIP() << "compact keys are the version-1 layout's";
    } else {
        this->openIndex();
        constexpr int kCount = 41;
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(this->insert(this->intKey(2 * i), this->rec(i)).isOK());
        const DiskLoc root = this->head();
        ASSERT_EQ(1, this->depth());
        const Bucket* b = this->bucket(root);
        const int slot = (b->n - 1) / 2;
        const auto bytes = [](std::initializer_list<int> values) { return std::string(values.begin(), values.end()); };
        const double half = 0.5;
        const std::string damages[] = {
            bytes({0x14}),
            bytes({0x14}) + std::string(4, '\0'),
            bytes({0x14}) + std::string(7, '\0'),
            bytes({0x0c}) + std::string(7, '\0'),
            bytes({0x46}),
            bytes({0x06, 16, 'a'}),
            bytes({0x03}),
            bytes({0x42, 0x07, 0xF0}),
            bytes({0x14}) + std::string(reinterpret_cast<const char*>(&half), sizeof half),
        };
        const char* const bucketBytes = reinterpret_cast<const char*>(b);
        const std::vector<char> sound(bucketBytes, bucketBytes + Bucket::Size());
        for (const std::string& damage : damages) {
            SCOPED_TRACE(testing::PrintToString(damage));
            Bucket* w = Bucket::bucketForWrite(root);
            w->k(slot).keyOffset = static_cast<short>(Bucket::bodySize() - damage.size());
            std::memcpy(w->data + w->k(slot).keyOffset, damage.data(), damage.size());
            const std::optional<unittest::ThrownException> plain = thrownException([&] { b->keyNode(slot); });
            ASSERT_TRUE(plain);
            for (const int probe : {0, 2 * slot, 2 * kCount}) {
                int pos;
                bool found;
                const std::optional<unittest::ThrownException> thrown = thrownException(
                    [&] { b->locateKey(this->entry.get(), root, this->intKey(probe), pos, found, this->rec(0)); });
                ASSERT_TRUE(thrown) << "no refusal of " << probe;
                EXPECT_EQ(plain->code, thrown->code);
                EXPECT_EQ(plain->message, thrown->message);
            }
            std::memcpy(static_cast<void*>(Bucket::bucketForWrite(root)), sound.data(), Bucket::Size());
        }
        EXPECT_EQ(kCount, this->validate());
        EXPECT_EQ(this->rec(slot), b->findSingle(this->entry.get(), root, this->intKey(2 * slot)));
    }
}

// The bytes of every bucket, in the tree's order from the root, with the
// buckets' locations: a 64-bit FNV-1a digest.
template <class V>
std::uint64_t treeDigest(const DiskLoc& loc, std::uint64_t digest = 14695981039346656037ull) {
    const auto mix = [&](const char* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            digest = (digest ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    };
    const int file = loc.a();
    const int offset = loc.getOfs();
    mix(reinterpret_cast<const char*>(&file), sizeof(file));
    mix(reinterpret_cast<const char*>(&offset), sizeof(offset));
    const BtreeBucket<V>* bucket = BtreeBucket<V>::bucketAt(loc);
    mix(reinterpret_cast<const char*>(bucket), V::BucketSize);
    for (int i = 0; i <= bucket->nKeys(); ++i) {
        const DiskLoc child = bucket->childForPos(i);
        if (!child.isNull())
            digest = treeDigest<V>(child, digest);
    }
    return digest;
}

// The digests of the trees that the operations below leave. Data files
// written by any build hold these bytes, so they never change.
template <class V>
constexpr std::uint64_t kExpectedTreeDigest = 0;
template <>
constexpr std::uint64_t kExpectedTreeDigest<BtreeData_V0> = 0x270c751036c38aacull;
template <>
constexpr std::uint64_t kExpectedTreeDigest<BtreeData_V1> = 0xd15050acbbdbb1ccull;

// A fixed mix of operations (ints and strings of many widths in a shuffled
// order, equal keys of several records, removals that merge and rebalance
// buckets, unused placeholders reused) writes exactly the stored bytes, and
// every remaining entry is found where it lies.
TYPED_TEST(BtreeInsertTest, FixedOperationsWriteTheStoredBucketBytes) {
    using Bucket = BtreeBucket<TypeParam>;
    this->openIndex();
    const std::vector<int> order = this->shuffled(3000, 11);
    const auto keyFor = [&](int value) {
        if (value % 3 == 0)
            return this->intKey(value / 3);
        return this->strKey(value % 500, value % 97);
    };
    for (const int value : order)
        ASSERT_TRUE(this->insert(keyFor(value), this->rec(value)).isOK());
    for (std::size_t i = 0; i < order.size(); i += 5)
        ASSERT_TRUE(this->remove(keyFor(order[i]), this->rec(order[i])));
    for (std::size_t i = 0; i < order.size(); i += 15)
        ASSERT_TRUE(this->insert(keyFor(order[i]), this->rec(order[i])).isOK());
    // Entries marked unused as a removal that keeps its slot leaves them;
    // half are inserted again and take their slots back.
    const auto locate = [&](std::size_t i, int& pos, bool& found) {
        const typename TypeParam::KeyOwned key(keyFor(order[i]));
        return Bucket::bucketAt(this->head())
            ->locateKey(this->entry.get(), this->head(), key, pos, found, this->rec(order[i]));
    };
    for (std::size_t i = 1; i < order.size(); i += 7) {
        if (i % 5 == 0)
            continue;
        int pos;
        bool found;
        const DiskLoc loc = locate(i, pos, found);
        ASSERT_TRUE(found);
        Bucket::bucketForWrite(loc)->markKeyUnused(pos);
        if (i % 2 == 0) {
            ASSERT_TRUE(this->insert(keyFor(order[i]), this->rec(order[i])).isOK());
        }
    }
    long long unused = 0;
    const long long used = this->validate(&unused);

    long long present = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i % 5 == 0 && i % 15 != 0)
            continue;
        int pos;
        bool found;
        const DiskLoc loc = locate(i, pos, found);
        ASSERT_TRUE(found) << order[i];
        EXPECT_EQ(this->rec(order[i]), Bucket::recordLocOf(Bucket::bucketAt(loc)->k(pos)));
        ++present;
    }
    EXPECT_EQ(present, used + unused);
    EXPECT_EQ(172, unused);
    EXPECT_EQ(kExpectedTreeDigest<TypeParam>, treeDigest<TypeParam>(this->head()));
}


// A split climbs the parent links, read from a data file that may be
// damaged, handing each separator up to a parent that may split in turn.
// Over two full leaves whose parent links loop, each split would split the
// other leaf again, allocating a bucket each time: the insert is refused,
// naming the data file, before the tree changes, whether a parent holds no
// link back to its child or the loop runs through buckets that do. In a
// child process: a climb that never ends overflows the stack.
TYPED_TEST(BtreeInsertTest, SplitRefusesParentLinksThatLoop) {
    using Bucket = BtreeBucket<TypeParam>;
    using KeyOwned = typename TypeParam::KeyOwned;
    using Loc = typename Bucket::Loc;
    unittest::expectInChild([this] {
        this->openIndex();
        // A root over two leaves, the left about nine tenths full; then
        // each leaf filled until the next of its keys no longer fits. Short
        // keys sort just before the wide key of their number, so they go
        // into the left leaf.
        const DiskLoc firstHead = this->head();
        int wide = 0;
        for (; this->head() == firstHead; ++wide)
            ASSERT_TRUE(this->insert(this->strKey(wide), this->rec(wide)).isOK());
        const DiskLoc root = this->head();
        const DiskLoc left = this->bucket(root)->childForPos(0);
        const DiskLoc right = this->bucket(root)->childForPos(1);
        const auto shortKey = [&](int number) { return this->strKey(number, 1); };
        const auto fits = [&](const DiskLoc& leaf, const BSONObj& key) {
            return this->bucket(leaf)->emptySize >= KeyOwned(key).dataSize() + Bucket::slotSize();
        };
        int filler = 0;
        for (; fits(left, shortKey(filler)); ++filler)
            ASSERT_TRUE(this->insert(shortKey(filler), this->rec(10000 + filler)).isOK());
        for (; fits(right, this->strKey(wide)); ++wide)
            ASSERT_TRUE(this->insert(this->strKey(wide), this->rec(wide)).isOK());
        ASSERT_EQ(root, this->head());
        ASSERT_EQ(3, this->bucketCount(root));
        const long long entries = this->validate();
        ASSERT_EQ(wide + filler, entries);
        const DiskLoc freed = Bucket::allocateBucket(this->entry.get());
        Bucket::bucketForWrite(freed)->freeBucket(this->entry.get(), freed);
        const std::uint64_t digest = treeDigest<TypeParam>(root);

        struct Link {
            Loc* field;
            DiskLoc damaged;
        };
        const auto parentOf = [](const DiskLoc& loc) { return &Bucket::bucketForWrite(loc)->parent; };
        const auto firstChildOf = [](const DiskLoc& loc) { return &Bucket::bucketForWrite(loc)->childForPos(0); };
        struct Case {
            const char* damage;
            std::vector<Link> links;
            const char* refusal;
        };
        const char* const noLinkBack = "holds no link back to it";
        const Case cases[] = {
            {"the full leaf is its own parent", {{parentOf(left), left}}, noLinkBack},
            {"the full leaves are each other's parent", {{parentOf(left), right}, {parentOf(right), left}},
             noLinkBack},
            {"the full leaves are each other's parent and first child",
             {{parentOf(left), right}, {firstChildOf(right), left}, {parentOf(right), left},
              {firstChildOf(left), right}},
             "the walk along the parent links has met more than"},
            {"the full leaf's parent is a freed bucket", {{parentOf(left), freed}}, "does not fit the bucket"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.damage);
            std::vector<Loc> sound;
            for (const Link& link : c.links) {
                sound.push_back(*link.field);
                *link.field = link.damaged;
            }
            unittest::expectLinksRefused(
                [&] { this->insert(shortKey(filler), this->rec(10000 + filler)); }, "test.0", c.refusal);
            for (std::size_t i = 0; i < c.links.size(); ++i)
                *c.links[i].field = sound[i];
            EXPECT_EQ(digest, treeDigest<TypeParam>(root));
        }
        ASSERT_TRUE(this->insert(shortKey(filler), this->rec(10000 + filler)).isOK());
        EXPECT_EQ(4, this->bucketCount(root));
        EXPECT_EQ(entries + 1, this->validate());
    });
}

// A split hands a stored key up as its separator. One over the key limit,
// which only a damaged file holds, would be refused by the parent once the
// halves were apart, leaving the right half linked from nowhere: the insert
// is refused, naming the data file, before the tree changes. A separator
// that starts a new root has no limit to meet, and its split goes on.
TYPED_TEST(BtreeInsertTest, SplitRefusesASeparatorOverTheKeyLimit) {
    using Bucket = BtreeBucket<TypeParam>;
    using KeyOwned = typename TypeParam::KeyOwned;
    // A string key's encoded size is its length plus 12 (BSON) or plus 13
    // (version 1's BSON form, for strings of more than 255 bytes); strKey
    // writes eight digits before its width.
    const int overhead = std::is_same_v<TypeParam, BtreeData_V0> ? 12 : 13;
    const auto oversized = [&](int number) { return this->strKey(number, Bucket::getKeyMax() - overhead - 7); };
    ASSERT_EQ(Bucket::getKeyMax() + 1, KeyOwned(oversized(0)).dataSize());
    // Oversized keys placed at the end of a leaf, as a damaged file holds
    // them, until it is full; how many.
    const auto fillWithOversized = [&](const DiskLoc& leaf, int first) {
        int placed = 0;
        for (;; ++placed) {
            const KeyOwned key(oversized(first + placed));
            int pos = this->bucket(leaf)->nKeys();
            if (!this->bucket(leaf)->placeKey(leaf, pos, this->rec(first + placed), key, this->ordering()))
                return placed;
        }
    };

    this->openIndex();
    const DiskLoc firstHead = this->head();
    const int inRoot = fillWithOversized(firstHead, 50000);
    ASSERT_GE(inRoot, 3);
    int normal = 90000;
    for (; this->head() == firstHead; ++normal)
        ASSERT_TRUE(this->insert(this->strKey(normal), this->rec(normal)).isOK());
    EXPECT_EQ(inRoot + normal - 90000, this->validate());

    // A root over two leaves, the right one filled with oversized keys; the
    // keys inserted next go after them, each larger than a tenth of the
    // bucket, so that the split they come to takes an oversized separator.
    const DiskLoc root = this->head();
    const DiskLoc right = this->bucket(root)->childForPos(1);
    ASSERT_EQ(1, this->bucket(root)->nKeys());
    ASSERT_GE(fillWithOversized(right, 95000), 2);
    const int width = Bucket::getKeyMax() - overhead - 8 - 200;
    for (int next = 99000;; ++next) {
        ASSERT_LT(next, 99003) << "no split came";
        const long long entries = this->validate();
        const std::uint64_t digest = treeDigest<TypeParam>(root);
        if (!unittest::thrownException([&] { this->insert(this->strKey(next, width), this->rec(next)); })) {
            ASSERT_EQ(entries + 1, this->validate()) << "the insert left entries unreachable";
            continue;
        }
        unittest::expectLinksRefused([&] { this->insert(this->strKey(next, width), this->rec(next)); }, "test.0",
                                     "over the key limit of " + std::to_string(Bucket::getKeyMax()));
        EXPECT_EQ(digest, treeDigest<TypeParam>(root));
        EXPECT_EQ(entries, this->validate());
        EXPECT_EQ(3, this->bucketCount(root));
        break;
    }
}

}  // namespace
}  // namespace telvo
