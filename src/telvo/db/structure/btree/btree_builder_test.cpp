#include "telvo/db/structure/btree/btree_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/logger/log.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using bson_test::codeOf;
using bson_test::messageOf;

const char* const kBuilderNs = "test.c";
const char* const kIndexName = "a_1";

BSONObj intKey(int value) {
    BSONObjBuilder b;
    b.append("", value);
    return b.obj();
}

BSONObj stringKey(const std::string& value) {
    BSONObjBuilder b;
    b.append("", StringData(value));
    return b.obj();
}

// Record locations of distinct fake documents; even offsets, since bit 0 of
// a stored offset is the unused mark.
DiskLoc recordLoc(int i) {
    return DiskLoc(0, 0x2000 + 16 * i);
}

// The entries of a tree in key order, collected by walking it from the root
// and checking that every child names its parent.
template <class V>
void collectEntries(const DiskLoc& loc, const DiskLoc& expectedParent, int depth, std::vector<BSONObj>& keys,
                    std::vector<DiskLoc>& locs, int& maxDepth) {
    using Bucket = BtreeBucket<V>;
    const Bucket* b = Bucket::bucketAt(loc);
    EXPECT_EQ(expectedParent, DiskLoc(b->parent)) << "parent of " << loc.toString();
    maxDepth = std::max(maxDepth, depth);
    for (int i = 0; i <= b->nKeys(); ++i) {
        const DiskLoc child = b->childForPos(i);
        if (!child.isNull())
            collectEntries<V>(child, loc, depth + 1, keys, locs, maxDepth);
        if (i < b->nKeys()) {
            keys.push_back(b->keyAtPos(i).toBson().getOwned());
            locs.push_back(Bucket::recordLocOf(b->k(i)));
        }
    }
}

// Lets debug level 2 through while it exists.
struct VerboseLogScope {
    VerboseLogScope() {
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(2));
    }
    ~VerboseLogScope() {
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Log());
    }
};

template <class V>
class BtreeBuilderTest : public unittest::DatabaseTest {
protected:
    using Bucket = BtreeBucket<V>;
    static constexpr int kVersion = std::is_same_v<V, BtreeData_V0> ? 0 : 1;

    void TearDown() override {
        _entry.reset();
        _context.reset();
        _lock.reset();
        unittest::DatabaseTest::TearDown();
    }

    // An index on a of the layout's version, in the given direction, with an
    // entry of its own over the index namespace's record store. Every test
    // opens one first.
    void openIndex(int direction = 1) {
        BSONObjBuilder keyPattern;
        keyPattern.append("a", direction);
        BSONObjBuilder extra;
        extra.append("v", kVersion);
        appendDocuments(kBuilderNs, {});
        addIndexSlot(kBuilderNs, keyPattern.obj(), kIndexName, extra.obj());

        _lock = std::make_unique<Lock::GlobalWrite>();
        _context = std::make_unique<Client::Context>(kBuilderNs);
        Database* db = _context->db();
        Collection* collection = db->getCollection(kBuilderNs);
        ASSERT_NE(nullptr, collection);
        BSONObjBuilder spec;
        spec.append("v", kVersion);
        BSONObjBuilder pattern;
        pattern.append("a", direction);
        spec.append("key", pattern.obj());
        spec.append("name", kIndexName);
        spec.append("ns", kBuilderNs);
        const std::string indexNs = std::string(kBuilderNs) + ".$" + kIndexName;
        auto* recordStore = new SimpleRecordStoreV1(indexNs, db->namespaceIndex().details(indexNs),
                                                    &db->getExtentManager(), false);
        _entry = std::make_unique<IndexCatalogEntry>(collection, new IndexDescriptor(collection, spec.obj()),
                                                     recordStore);
    }

    // Builds from the keys in order; each key's record is recordLoc(i).
    unsigned long long build(const std::vector<BSONObj>& keys, bool dupsAllowed) {
        BtreeBuilder<V> builder(dupsAllowed, _entry.get());
        for (std::size_t i = 0; i < keys.size(); ++i)
            builder.addSortedKey(keys[i], recordLoc(static_cast<int>(i)));
        builder.commit(true);
        return builder.keyCount();
    }

    // Checks that the tree holds exactly the keys in order with their
    // records, by a walk from the root, by the tree's own validation and by
    // stepping a position through it; answers the number of levels.
    int expectTreeHolds(const std::vector<BSONObj>& keys) {
        const DiskLoc head = _entry->head();
        EXPECT_FALSE(head.isNull());
        std::vector<BSONObj> found;
        std::vector<DiskLoc> locs;
        int maxDepth = 0;
        collectEntries<V>(head, DiskLoc(), 0, found, locs, maxDepth);
        EXPECT_EQ(keys.size(), found.size());
        for (std::size_t i = 0; i < std::min(keys.size(), found.size()); ++i) {
            EXPECT_TRUE(found[i].binaryEqual(keys[i])) << i << ": " << found[i].toString();
            EXPECT_EQ(recordLoc(static_cast<int>(i)), locs[i]) << i;
        }

        EXPECT_EQ(static_cast<long long>(keys.size()),
                  Bucket::bucketAt(head)->validateSubtree(head, _entry->descriptor()->keyPattern()));

        // Stepping from the leftmost entry visits every entry in order.
        DiskLoc loc = head;
        while (!DiskLoc(Bucket::bucketAt(loc)->childForPos(0)).isNull())
            loc = Bucket::bucketAt(loc)->childForPos(0);
        int pos = 0;
        std::size_t stepped = 0;
        if (Bucket::bucketAt(loc)->nKeys() == 0)
            loc = DiskLoc();
        while (!loc.isNull() && stepped <= keys.size()) {
            const BSONObj key = Bucket::bucketAt(loc)->keyAtPos(pos).toBson();
            if (stepped < keys.size()) {
                EXPECT_TRUE(key.binaryEqual(keys[stepped])) << stepped;
            }
            ++stepped;
            loc = Bucket::bucketAt(loc)->advance(loc, pos, 1, "test");
        }
        EXPECT_EQ(keys.size(), stepped);
        return maxDepth + 1;
    }

    // How many keys of the given BSON size fill one leaf.
    static int keysPerBucket(const BSONObj& key) {
        const typename V::KeyOwned owned(key);
        return Bucket::bodySize() / (owned.dataSize() + Bucket::slotSize());
    }

    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _context;
    std::unique_ptr<IndexCatalogEntry> _entry;
};

using Layouts = ::testing::Types<BtreeData_V0, BtreeData_V1>;
TYPED_TEST_SUITE(BtreeBuilderTest, Layouts);

TYPED_TEST(BtreeBuilderTest, NoKeysLeaveOneEmptyRoot) {
    this->openIndex();
    unittest::LogCapture log;
    {
        const VerboseLogScope verbose;
        EXPECT_EQ(0u, this->build({}, false));
    }
    const DiskLoc head = this->_entry->head();
    ASSERT_FALSE(head.isNull());
    EXPECT_EQ(0, BtreeBucket<TypeParam>::bucketAt(head)->nKeys());
    EXPECT_EQ(1, this->expectTreeHolds({}));
    EXPECT_EQ(0, log.count("btree levels: "));
}

TYPED_TEST(BtreeBuilderTest, KeysThatFitInOneLeafMakeItTheRoot) {
    this->openIndex();
    std::vector<BSONObj> keys;
    for (int i = 0; i < 100; ++i)
        keys.push_back(intKey(i));
    EXPECT_EQ(100u, this->build(keys, false));
    EXPECT_EQ(1, this->expectTreeHolds(keys));
}

TYPED_TEST(BtreeBuilderTest, TwoLeavesGiveARootOfTheirLastKeysAndAnEmptiedLeafIsFreed) {
    this->openIndex();
    using Bucket = BtreeBucket<TypeParam>;
    const int perLeaf = this->keysPerBucket(intKey(0));
    std::vector<BSONObj> keys;
    for (int i = 0; i <= perLeaf; ++i)
        keys.push_back(intKey(i));
    unittest::LogCapture log;
    {
        const VerboseLogScope verbose;
        this->build(keys, false);
    }
    EXPECT_EQ(1, log.count("btree levels: 2"));

    const Bucket* root = Bucket::bucketAt(this->_entry->head());
    ASSERT_EQ(2, root->nKeys());
    EXPECT_TRUE(root->keyAtPos(0).toBson().binaryEqual(keys[perLeaf - 1]));
    EXPECT_TRUE(root->keyAtPos(1).toBson().binaryEqual(keys[perLeaf]));
    // The first leaf keeps its other keys; the second held only the key that
    // moved up, so it is gone and that key carries its (null) right child.
    const DiskLoc firstLeaf = root->childForPos(0);
    ASSERT_FALSE(firstLeaf.isNull());
    EXPECT_EQ(perLeaf - 1, Bucket::bucketAt(firstLeaf)->nKeys());
    EXPECT_TRUE(DiskLoc(root->childForPos(1)).isNull());
    EXPECT_TRUE(DiskLoc(root->nextChild).isNull());
    EXPECT_EQ(2, this->expectTreeHolds(keys));
}

TYPED_TEST(BtreeBuilderTest, AnEmptiedUpperBucketHandsItsChildUp) {
    this->openIndex();
    using Bucket = BtreeBucket<TypeParam>;
    // Full leaves, then a last leaf of two keys: the second level ends with a
    // bucket holding one key whose left child is that last leaf; building the
    // root empties and frees that bucket, and the leaf moves up to the root.
    const int perBucket = this->keysPerBucket(intKey(0));
    std::vector<BSONObj> keys;
    for (int i = 0; i < perBucket * perBucket + 2; ++i)
        keys.push_back(intKey(i));
    this->build(keys, false);
    EXPECT_EQ(3, this->expectTreeHolds(keys));
    const Bucket* root = Bucket::bucketAt(this->_entry->head());
    ASSERT_EQ(2, root->nKeys());
    const DiskLoc lastLeaf = root->childForPos(1);
    ASSERT_FALSE(lastLeaf.isNull());
    EXPECT_EQ(1, Bucket::bucketAt(lastLeaf)->nKeys());
    EXPECT_TRUE(DiskLoc(Bucket::bucketAt(lastLeaf)->childForPos(0)).isNull());
}

TYPED_TEST(BtreeBuilderTest, ManyKeysBuildSeveralLevels) {
    this->openIndex();
    std::vector<BSONObj> keys;
    for (int i = 0; i < 2500; ++i) {
        char prefix[16];
        std::snprintf(prefix, sizeof(prefix), "%06d", i);
        keys.push_back(stringKey(prefix + std::string(200, 'k')));
    }
    EXPECT_EQ(keys.size(), this->build(keys, false));
    EXPECT_EQ(3, this->expectTreeHolds(keys));
}

TYPED_TEST(BtreeBuilderTest, DuplicatesAllowedKeepEveryRecord) {
    this->openIndex();
    std::vector<BSONObj> keys;
    for (int i = 0; i < 1000; ++i)
        keys.push_back(intKey(i / 10));
    EXPECT_EQ(keys.size(), this->build(keys, true));
    EXPECT_GE(this->expectTreeHolds(keys), 2);
}

TYPED_TEST(BtreeBuilderTest, OrderAndDuplicateErrorsWithoutDuplicates) {
    this->openIndex();
    BtreeBuilder<TypeParam> builder(false, this->_entry.get());
    builder.addSortedKey(intKey(1), recordLoc(0));
    builder.addSortedKey(intKey(5), recordLoc(1));
    const std::string duplicate = messageOf([&] { builder.addSortedKey(intKey(5), recordLoc(2)); });
    EXPECT_EQ(11000, codeOf([&] { builder.addSortedKey(intKey(5), recordLoc(2)); }));
    EXPECT_EQ("E11000 duplicate key error index: test.c.$a_1  dup key: { : 5 }", duplicate);
    EXPECT_EQ(10288, codeOf([&] { builder.addSortedKey(intKey(4), recordLoc(3)); }));
    EXPECT_EQ("bad key order in BtreeBuilder - server internal error",
              messageOf([&] { builder.addSortedKey(intKey(4), recordLoc(3)); }));
    EXPECT_EQ(2u, builder.keyCount());
    builder.addSortedKey(intKey(6), recordLoc(2));
    builder.commit(false);
    EXPECT_EQ(1, this->expectTreeHolds({intKey(1), intKey(5), intKey(6)}));
}

TYPED_TEST(BtreeBuilderTest, KeySizeLimitOfTheLayout) {
    this->openIndex();
    // A one-string key is the string plus 12 bytes of BSON, plus the marker
    // byte of the BSON form in version 1.
    const int largest = TestFixture::kVersion == 0 ? 819 : 1024;
    const int overhead = TestFixture::kVersion == 0 ? 12 : 13;
    const BSONObj fits = stringKey("a" + std::string(largest - overhead - 1, 'x'));
    const BSONObj tooLarge = stringKey("b" + std::string(largest - overhead, 'x'));

    BtreeBuilder<TypeParam> builder(false, this->_entry.get());
    ASSERT_TRUE(builder.addSortedKey(fits, recordLoc(0)).isOK());
    unittest::LogCapture log;
    const Status refused = builder.addSortedKey(tooLarge, recordLoc(1));
    EXPECT_EQ(17282, refused.location());
    EXPECT_EQ(0u, refused.reason().find("Btree::insert: key too large to index, failing test.c.$a_1 " +
                                        std::to_string(largest + 1) + " "))
        << refused.reason();
    EXPECT_EQ(1, log.count("Btree::insert: key too large to index, failing "));
    EXPECT_EQ(1u, builder.keyCount());
    builder.commit(true);
    EXPECT_EQ(1, this->expectTreeHolds({fits}));
}

// The builder only reports a refused key; whoever builds decides whether
// the build goes on without it.
TYPED_TEST(BtreeBuilderTest, ARefusedKeyIsSkippedAndTheBuildGoesOn) {
    this->openIndex();
    const BSONObj tooLarge = stringKey(std::string(2000, 'x'));
    BtreeBuilder<TypeParam> builder(false, this->_entry.get());
    builder.addSortedKey(intKey(1), recordLoc(0));
    EXPECT_FALSE(builder.addSortedKey(tooLarge, recordLoc(5)).isOK());
    EXPECT_TRUE(builder.addSortedKey(intKey(2), recordLoc(1)).isOK());
    EXPECT_EQ(2u, builder.keyCount());
    builder.commit(true);
    EXPECT_EQ(1, this->expectTreeHolds({intKey(1), intKey(2)}));
}

TYPED_TEST(BtreeBuilderTest, InterruptionStopsTheUpperLevels) {
    this->openIndex();
    BtreeBuilder<TypeParam> builder(true, this->_entry.get());
    for (int i = 0; i < 1000; ++i)
        builder.addSortedKey(intKey(i), recordLoc(i));
    killCurrentOp.killAll();
    const int code = codeOf([&] { builder.commit(true); });
    killCurrentOp.reset();
    EXPECT_EQ(11600, code);
    EXPECT_TRUE(this->_entry->head().isNull());
}

TYPED_TEST(BtreeBuilderTest, DescendingIndexTakesKeysInItsOwnOrder) {
    this->openIndex(-1);
    std::vector<BSONObj> keys;
    for (int i = 400; i > 0; --i)
        keys.push_back(intKey(i));
    EXPECT_EQ(keys.size(), this->build(keys, false));
    EXPECT_EQ(2, this->expectTreeHolds(keys));
    BtreeBuilder<TypeParam> wrongWay(false, this->_entry.get());
    wrongWay.addSortedKey(intKey(1), recordLoc(0));
    EXPECT_EQ(10288, codeOf([&] { wrongWay.addSortedKey(intKey(2), recordLoc(1)); }));
}

}  // namespace
}  // namespace telvo
