// BtreeTest<V>: a data directory holding collection "test.c" with one index
// slot "a_1" of the layout's version, a catalog entry for that index whose
// buckets live in the index namespace's record store, and an empty root
// bucket installed as its head. The fixture holds the global write lock and
// a context on the collection. Helpers insert, remove, walk and check the
// tree. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/db/structure/record_store.h"

namespace telvo::unittest {

template <class V>
struct BtreeVersion;
template <>
struct BtreeVersion<BtreeData_V0> {
    static constexpr int kVersion = 0;
};
template <>
struct BtreeVersion<BtreeData_V1> {
    static constexpr int kVersion = 1;
};

template <class V>
class BtreeTest : public DatabaseTest {
protected:
    using Bucket = BtreeBucket<V>;
    using KeyOwned = typename V::KeyOwned;
    static constexpr const char* kNs = "test.c";
    static constexpr const char* kIndexName = "a_1";
    static constexpr const char* kIndexNs = "test.c.$a_1";
    // The width of the string keys that make buckets split after a few
    // dozen keys.
    static constexpr int kWideKey = 150;

    void TearDown() override {
        entry.reset();
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    void openIndex(bool unique = false) {
        const int version = BtreeVersion<V>::kVersion;
        BSONObjBuilder extra;
        extra.append("v", version);
        if (unique)
            extra.append("unique", true);
        appendDocuments(kNs, {});
        addIndexSlot(kNs, keyPattern(), kIndexName, extra.obj());

        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(kNs);
        Database* db = _ctx->db();
        Collection* collection = db->getCollection(kNs);
        ASSERT_TRUE(collection);
        BSONObjBuilder spec;
        spec.append("v", version);
        spec.append("key", keyPattern());
        spec.append("name", kIndexName);
        spec.append("ns", kNs);
        if (unique)
            spec.append("unique", true);
        indexDetails = db->namespaceIndex().details(kIndexNs);
        ASSERT_TRUE(indexDetails);
        RecordStore* store = new SimpleRecordStoreV1(kIndexNs, indexDetails, &db->getExtentManager(), false);
        entry = std::make_unique<IndexCatalogEntry>(collection, new IndexDescriptor(collection, spec.obj()), store);
        entry->setHead(Bucket::allocateBucket(entry.get()));
    }

    static BSONObj keyPattern() {
        BSONObjBuilder b;
        b.append("a", 1);
        return b.obj();
    }
    static BSONObj intKey(int value) {
        BSONObjBuilder b;
        b.append("", value);
        return b.obj();
    }
    // A string key whose order is the order of value; width pads it.
    static BSONObj strKey(int value, int width = kWideKey) {
        char digits[16];
        std::snprintf(digits, sizeof(digits), "%08d", value);
        BSONObjBuilder b;
        b.append("", std::string(digits) + std::string(width, 'x'));
        return b.obj();
    }
    static BSONObj stringKeyOfLength(int length) {
        BSONObjBuilder b;
        b.append("", std::string(length, 'k'));
        return b.obj();
    }
    // Record locations have even offsets: bit 0 is the unused mark.
    static DiskLoc rec(int i) {
        return DiskLoc(0, 0x1000 + 16 * i);
    }

    DiskLoc head() const {
        return entry->head();
    }
    static const Bucket* bucket(const DiskLoc& loc) {
        return Bucket::bucketAt(loc);
    }
    const Ordering& ordering() const {
        return entry->ordering();
    }

    // Both pass the entry's cached head by reference, as the index layer
    // does.
    Status insert(const BSONObj& key, const DiskLoc& r, bool dupsAllowed = true) {
        return bucket(entry->head())->insert(entry.get(), entry->head(), r, key, dupsAllowed, true);
    }
    bool remove(const BSONObj& key, const DiskLoc& r) {
        return bucket(entry->head())->removeKey(entry.get(), entry->head(), key, r);
    }

    // The used entries in key order (direction 1) or reversed (-1).
    std::vector<std::pair<BSONObj, DiskLoc>> walk(int direction = 1) {
        std::vector<std::pair<BSONObj, DiskLoc>> entries;
        DiskLoc loc = head();
        int pos = 0;
        if (bucket(loc)->nKeys() == 0)
            return entries;
        if (direction > 0) {
            while (!bucket(loc)->childForPos(0).isNull())
                loc = bucket(loc)->childForPos(0);
        } else {
            bucket(loc)->lastKeyInSubtree(loc, loc, pos);
        }
        while (!loc.isNull()) {
            const Bucket* b = bucket(loc);
            if (b->isUsed(pos))
                entries.emplace_back(b->keyAtPos(pos).toBson().getOwned(), DiskLoc(b->k(pos).recordLoc));
            loc = b->advance(loc, pos, direction, "walk");
        }
        return entries;
    }

    // Validates the whole tree strictly and checks every bucket's space
    // accounting; the used entries.
    long long validate(long long* unused = nullptr) {
        checkSpace(head());
        return bucket(head())->validateSubtree(head(), keyPattern(), unused, true, 0);
    }

    // Buckets of the tree, root first.
    int bucketCount(const DiskLoc& loc) {
        int count = 1;
        for (int i = 0; i <= bucket(loc)->nKeys(); ++i) {
            const DiskLoc child = bucket(loc)->childForPos(i);
            if (!child.isNull())
                count += bucketCount(child);
        }
        return count;
    }

    int depth() {
        int levels = 1;
        for (DiskLoc loc = head(); !bucket(loc)->childForPos(0).isNull(); loc = bucket(loc)->childForPos(0))
            ++levels;
        return levels;
    }

    // Keys 0 .. count-1 in a shuffled order fixed by seed.
    static std::vector<int> shuffled(int count, unsigned seed) {
        std::vector<int> values(count);
        for (int i = 0; i < count; ++i)
            values[i] = i;
        unsigned state = seed;
        for (int i = count - 1; i > 0; --i) {
            state = state * 1103515245u + 12345u;
            std::swap(values[i], values[(state >> 8) % static_cast<unsigned>(i + 1)]);
        }
        return values;
    }

    std::unique_ptr<IndexCatalogEntry> entry;
    NamespaceDetails* indexDetails = nullptr;

private:
    void checkSpace(const DiskLoc& loc) {
        const Bucket* b = bucket(loc);
        EXPECT_EQ(Bucket::bodySize(), b->nKeys() * Bucket::slotSize() + b->emptySize + b->topSize)
            << "bucket " << loc.toString();
        for (int i = 0; i <= b->nKeys(); ++i) {
            const DiskLoc child = b->childForPos(i);
            if (!child.isNull())
                checkSpace(child);
        }
    }

    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

using BtreeVersions = ::testing::Types<BtreeData_V0, BtreeData_V1>;

}  // namespace telvo::unittest
