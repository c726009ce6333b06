// IndexTest: a data directory holding collection "test.c" whose documents
// lie in records of their own, and one index on it whose spec the test
// chooses, opened through the collection's index catalog and initialised
// empty. The fixture holds the global write lock and a context on the
// collection for the test's body.
//
// CatalogIndexTest: collection "test.c" (with its _id index) created in an
// open database, whose indexes the test creates through the catalog, under
// the global write lock.
//
// For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/operation/replication_face.h"

namespace telvo::unittest {

// The records whose entry in the B-tree based index holds exactly key, in
// index order.
inline std::vector<DiskLoc> recordsUnderKey(IndexAccessMethod* access, const BSONObj& key) {
    IndexCursor* raw = nullptr;
    EXPECT_TRUE(access->newCursor(&raw).isOK());
    std::unique_ptr<BtreeIndexCursor> cursor(static_cast<BtreeIndexCursor*>(raw));
    EXPECT_TRUE(cursor->setOptions(CursorOptions()).isOK());
    EXPECT_TRUE(cursor->seek(key).isOK());
    std::vector<DiskLoc> found;
    for (; !cursor->isEOF() && cursor->getKey().woCompare(key) == 0; cursor->next())
        found.push_back(cursor->getValue());
    return found;
}

// A node that accepts no writes for the database "test" (a secondary):
// install it with ScopedHook<ReplicationFace, TakesNoWritesForTest>.
struct TakesNoWritesForTest : ReplicationFace {
    bool isMasterForDatabase(StringData dbname) override {
        EXPECT_EQ(dbname, "test");
        return false;
    }
};

class IndexTest : public DatabaseTest {
protected:
    static constexpr const char* kNs = "test.c";
    static constexpr const char* kIndexName = "idx";

    void TearDown() override {
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    // Stores the documents, records the index (extra spec fields such as
    // "unique" or "v") and opens it empty. The locations of the documents
    // are in locs, in order.
    void openIndex(const BSONObj& key, const std::vector<BSONObj>& docs, const BSONObj& extraSpecFields = BSONObj()) {
        std::vector<BSONObj> aligned;
        for (const BSONObj& d : docs)
            aligned.push_back(alignedForRecord(d));
        locs = appendDocuments(kNs, aligned);
        addIndexSlot(kNs, key, kIndexName, extraSpecFields);
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(kNs);
        collection = _ctx->db()->getCollection(kNs);
        ASSERT_TRUE(collection);
        const IndexDescriptor* descriptor = collection->getIndexCatalog()->findIndexByName(kIndexName, true);
        ASSERT_TRUE(descriptor);
        access = static_cast<BtreeBasedAccessMethod*>(collection->getIndexCatalog()->getIndex(descriptor));
        entry = access->btreeState();
        const Status initialized = access->initializeAsEmpty();
        ASSERT_TRUE(initialized.isOK()) << initialized.toString();
    }

    // Records start where the previous one ends and the B-tree keeps a mark
    // in the lowest bit of a record offset, so every document is padded (a
    // trailing field "z") to a multiple of 4 bytes, as allocation would.
    static BSONObj alignedForRecord(const BSONObj& d) {
        if (d.objsize() % 4 == 0)
            return d;
        constexpr int kStringFieldOverhead = 8;  // type, "z\0", length, terminator
        const int padding = (4 - (d.objsize() + kStringFieldOverhead) % 4) % 4;
        BSONObjBuilder b;
        BSONObjIterator it(d);
        while (it.hasMore())
            b.append(it.next());
        b.append("z", std::string(padding, 'p'));
        return b.obj();
    }

    // Inserts document i (by its position in the documents given to
    // openIndex) and answers the status; duplicates are allowed as the
    // catalog allows them, in indexes that are not unique.
    Status insertDoc(std::size_t i) {
        return insertDoc(i, !access->descriptor()->unique());
    }
    Status insertDoc(std::size_t i, bool dupsAllowed, long long* numInserted = nullptr) {
        InsertDeleteOptions options;
        options.dupsAllowed = dupsAllowed;
        long long n = 0;
        const Status s = access->insert(locs[i].obj(), locs[i], options, &n);
        if (numInserted)
            *numInserted = n;
        return s;
    }

    std::unique_ptr<BtreeIndexCursor> newCursor(int direction = 1) {
        IndexCursor* raw = nullptr;
        const Status s = access->newCursor(&raw);
        EXPECT_TRUE(s.isOK()) << s.toString();
        auto cursor = std::unique_ptr<BtreeIndexCursor>(static_cast<BtreeIndexCursor*>(raw));
        CursorOptions options;
        options.direction = direction;
        EXPECT_TRUE(cursor->setOptions(options).isOK());
        return cursor;
    }

    // The whole index in the cursor's order, as (first key value as int,
    // record) pairs: a forward or backward walk from the first entry.
    std::vector<std::pair<int, DiskLoc>> walk(int direction = 1) {
        std::unique_ptr<BtreeIndexCursor> cursor = newCursor(direction);
        // The walk starts at the end of the key order it runs from: the
        // lowest key, unless the index or the walk is descending.
        const bool descendingIndex = access->descriptor()->keyPattern().firstElement().numberInt() < 0;
        BSONObjBuilder b;
        if ((direction == 1) != descendingIndex)
            b.appendMinKey("");
        else
            b.appendMaxKey("");
        EXPECT_TRUE(cursor->seek(b.obj()).isOK());
        std::vector<std::pair<int, DiskLoc>> entries;
        for (; !cursor->isEOF(); cursor->next())
            entries.emplace_back(cursor->getKey().firstElement().numberInt(), cursor->getValue());
        return entries;
    }

    // { "": value }.
    static BSONObj key(int value) {
        BSONObjBuilder b;
        b.append("", value);
        return b.obj();
    }
    // { _id: id, a: a }.
    static BSONObj doc(int id, int a) {
        BSONObjBuilder b;
        b.append("_id", id);
        b.append("a", a);
        return b.obj();
    }
    static BSONObj pattern(const char* field, int direction = 1) {
        BSONObjBuilder b;
        b.append(field, direction);
        return b.obj();
    }
    static BSONObj flag(const char* name, bool value = true) {
        BSONObjBuilder b;
        b.appendBool(name, value);
        return b.obj();
    }

    Collection* collection = nullptr;
    BtreeBasedAccessMethod* access = nullptr;
    IndexCatalogEntry* entry = nullptr;
    std::vector<DiskLoc> locs;

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

class CatalogIndexTest : public DatabaseTest {
protected:
    static constexpr const char* kNs = "test.c";

    void SetUp() override {
        DatabaseTest::SetUp();
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(kNs);
        collection = _ctx->db()->createCollection(kNs, false, nullptr);
        ASSERT_TRUE(collection);
    }
    void TearDown() override {
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    IndexCatalog* catalog() {
        return collection->getIndexCatalog();
    }

    // Creates the index named name on key with the extra spec fields.
    Status create(const std::string& name, const BSONObj& key, const BSONObj& options = BSONObj()) {
        BSONObjBuilder b;
        b << "ns" << kNs << "key" << key << "name" << name;
        BSONObjIterator it(options);
        while (it.hasMore())
            b.append(it.next());
        return catalog()->createIndex(b.obj(), false, false);
    }

    Collection* collection = nullptr;

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

}  // namespace telvo::unittest
