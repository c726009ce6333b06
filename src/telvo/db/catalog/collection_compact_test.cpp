/*
 * Checks compaction by what a collection holds before and after it, and checks that a refused
 * compaction leaves the collection as it was. In the fixture, fill() builds a collection with
 * gaps, compact() runs the compaction, and contents() reads back the ids, key counts and sizes
 * that the tests compare. fill() notes the ids it leaves alive in _kept, and a test that expects
 * to lose a document takes its id out again. Each of these helpers takes the global write lock
 * itself, so the tests call them outside their own locked blocks.
 */
#include "telvo/db/catalog/collection_compact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// The database part, test, also names its first data file test.0 and its free list test.$freelist,
// which the tests below look for.
constexpr const char* kNs = "test.c";

TEST(CompactOptions, ManualRecordSize) {
    CompactOptions options;
    options.paddingMode = CompactOptions::MANUAL;
    options.paddingFactor = 1.5;
    options.paddingBytes = 100;
    // 1016 * 1.5 is 1524, and the 100 bytes come on top of that, giving 1624. Adding the bytes
    // before the factor would give 1674.
    EXPECT_EQ(options.computeRecordSize(1016), 1624);
}

TEST(CompactIndexSpec, DropsVersionAndBackgroundOnly) {
    const BSONObj adjusted = adjustIndexSpecForCompact(
        DOC("v" << 0 << "key" << DOC("a" << 1) << "background" << true << "name" << "a_1" << "unique" << true));
    // Comparing the text form covers the order of the fields as well as their values. The dropped
    // fields stood first and in the middle, so the others have to close up without changing
    // places.
    EXPECT_EQ(adjusted.toString(), DOC("key" << DOC("a" << 1) << "name" << "a_1" << "unique" << true).toString());
}

class CompactTest : public unittest::DatabaseTest {
protected:
    // Documents {_id: i, a: i % 5, pad: <len x's>} in several extents, an
    // index on a, and all but every third document deleted again.
    void fill(int count, int padLength) {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        Collection* c = ctx.db()->createCollection(kNs);
        ASSERT_TRUE(c->getIndexCatalog()
                        ->createIndex(DOC("key" << DOC("a" << 1) << "name" << "a_1" << "ns" << kNs), false, false)
                        .isOK());
        const std::string pad(padLength, 'x');
        // Deletion waits until the inserts are done, so no insert can reuse a freed record and the
        // gaps stay spread over the extents. With a count of 600, the ids 0, 3, ..., 597 remain,
        // 200 documents in all.
        std::vector<DiskLoc> doomed;
        for (int i = 0; i < count; ++i) {
            const StatusWith<DiskLoc> loc = c->insertDocument(DOC("_id" << i << "a" << i % 5 << "pad" << pad), true);
            ASSERT_TRUE(loc.isOK());
            if (i % 3)
                doomed.push_back(loc.getValue());
            else
                _kept.insert(i);
        }
        for (const DiskLoc& loc : doomed)
            c->deleteDocument(loc);
    }

    // A refusal can come back as a status or leave as an exception, and the tests below meet both.
    StatusWith<CompactStats> compact(const CompactOptions& options) {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        return ctx.db()->getCollection(kNs)->compact(&options);
    }

    // A snapshot of plain values, so it stays usable after a compaction has moved the records and
    // rebuilt the indexes.
    struct Contents {
        std::set<int> ids;
        // Index name to the number of keys it holds.
        std::map<std::string, long long> keys;
        long long storageSize = 0;
        long long numRecords = 0;
        int extents = 0;
    };

    Contents contents() {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        Collection* c = ctx.db()->getCollection(kNs);
        Contents result;
        std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            result.ids.insert(c->docFor(it->getNext()).getField("_id").numberInt());
        IndexCatalog* catalog = c->getIndexCatalog();
        IndexCatalog::IndexIterator ii = catalog->getIndexIterator(true);
        while (ii.more()) {
            const IndexDescriptor* descriptor = ii.next();
            // -1 cannot be mistaken for the count of an empty index if validate() leaves the
            // number unset.
            long long numKeys = -1;
            EXPECT_TRUE(catalog->getIndex(descriptor)->validate(&numKeys).isOK());
            result.keys[descriptor->indexName()] = numKeys;
        }
        // The call returns the size in bytes and fills in the number of extents through its
        // argument.
        result.storageSize = c->storageSize(&result.extents);
        result.numRecords = c->numRecords();
        return result;
    }

    // The ids expected to survive. fill() adds to the set without clearing it, so a test that
    // fills more than once has to clear it in between.
    std::set<int> _kept;
};

TEST_F(CompactTest, KeepsEveryDocumentRebuildsIndexesAndShrinks) {
    for (const auto mode : {CompactOptions::NONE, CompactOptions::PRESERVE, CompactOptions::MANUAL}) {
        // The rounds share one fixture. Each one closes the databases, forgets the kept ids and
        // drops the collection of the round before, so that fill() starts from nothing and _kept
        // matches what it inserts.
        closeAll();
        _kept.clear();
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(kNs);
            if (ctx.db()->getCollection(kNs)) {
                ASSERT_TRUE(ctx.db()->dropCollection(kNs).isOK());
            }
        }
        fill(600, 400);
        const Contents before = contents();
        ASSERT_EQ(before.ids, _kept);
        // With several extents there is something to join and give back; a single one could hide a
        // compaction that handles just the first.
        ASSERT_GT(before.extents, 1);

        CompactOptions options;
        options.paddingMode = mode;
        options.paddingFactor = 1.1;
        const StatusWith<CompactStats> result = compact(options);
        ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
        EXPECT_EQ(result.getValue().invalidObjects, 0);

        const Contents after = contents();
        EXPECT_EQ(after.ids, _kept) << mode;
        EXPECT_EQ(after.numRecords, static_cast<long long>(_kept.size()));
        const long long n = static_cast<long long>(_kept.size());
        // The values of a repeat, since they are i % 5, but a_1 is not unique: 200 documents give
        // 200 keys in each index.
        EXPECT_EQ(after.keys, (std::map<std::string, long long>{{"_id_", n}, {"a_1", n}}));
        // A third of the documents is left, so even records made a tenth larger fit in less space
        // than before.
        EXPECT_LT(after.storageSize, before.storageSize) << mode;
    }
}

TEST_F(CompactTest, AnEmptyCollectionGetsEmptyIndexes) {
    // A count of 0 still creates the collection and a_1, so there are indexes to rebuild and no
    // document to feed them.
    fill(0, 10);
    ASSERT_TRUE(compact(CompactOptions()).isOK());
    const Contents after = contents();
    EXPECT_TRUE(after.ids.empty());
    EXPECT_EQ(after.keys, (std::map<std::string, long long>{{"_id_", 0}, {"a_1", 0}}));
}

TEST_F(CompactTest, ACorruptDocumentIsSkippedAndCounted) {
    fill(30, 10);
    {
        // Damage the type byte of the first element of document 0.
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        Collection* c = ctx.db()->getCollection(kNs);
        std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
        const DiskLoc first = it->getNext();
        // The test relies on the first record being document 0, because that is the id it takes
        // out of _kept below.
        ASSERT_EQ(c->docFor(first).getField("_id").numberInt(), 0);
        // A BSON document starts with a four-byte length, so offset 4 is the type byte of _id. The
        // length stays correct, and the damage shows when the elements are checked.
        char* type = const_cast<char*>(c->docFor(first).bytes()) + 4;
        *static_cast<char*>(getDur().writingPtr(type, 1)) = 0x7f;
    }
    const StatusWith<CompactStats> result = compact(CompactOptions());
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    // fill(30, 10) keeps ten documents, 0, 3, ..., 27. One is counted as invalid and the other
    // nine are copied.
    EXPECT_EQ(result.getValue().invalidObjects, 1);
    _kept.erase(0);
    EXPECT_EQ(contents().ids, _kept);
}

TEST_F(CompactTest, ADocumentSaidToRunPastItsFileIsRefusedOrSkipped) {
    fill(30, 10);
    const Contents before = contents();
    // With past, document 0 says it runs on past the end of its data file.
    char* stored = nullptr;
    int size = 0;
    {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        Collection* c = ctx.db()->getCollection(kNs);
        std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
        stored = const_cast<char*>(c->docFor(it->getNext()).bytes());
        // The true length is kept so that damage(false) can put it back. Copying the bytes works
        // whatever their alignment in the data file.
        std::memcpy(&size, stored, sizeof(size));
    }
    const auto damage = [&](bool past) {
        Lock::GlobalWrite lk;
        // Just the length prefix changes; the elements behind it stay as they were, so restoring
        // four bytes makes the document whole again.
        const int now = past ? 16 * 1024 * 1024 : size;
        std::memcpy(getDur().writingPtr(stored, sizeof(now)), &now, sizeof(now));
    };

    // Copied as it is without validation, it is refused before anything
    // changes.
    damage(true);
    CompactOptions unvalidated;
    unvalidated.validateDocuments = false;
    const auto refused = unittest::thrownException([&] { compact(unvalidated); });
    // The length is restored before the assertions, so contents() below reads an intact document.
    damage(false);
    ASSERT_TRUE(refused);
    // This refusal is an exception, whereas a capped collection or an index type without a plugin
    // is refused with a status.
    EXPECT_EQ(refused->code, ErrorCode::InvalidLength);
    EXPECT_NE(refused->message.find("test.0"), std::string::npos) << refused->message;
    EXPECT_NE(refused->message.find("lie outside the file"), std::string::npos) << refused->message;
    const Contents after = contents();
    EXPECT_EQ(after.ids, before.ids);
    EXPECT_EQ(after.keys, before.keys);
    EXPECT_EQ(after.storageSize, before.storageSize);

    // Validated, it is a corrupt document, skipped without reading it.
    damage(true);
    // The refused run moved nothing, so stored still points at document 0. The default options
    // validate, and the same damage now costs one document instead of the whole run.
    const StatusWith<CompactStats> result = compact(CompactOptions());
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    EXPECT_EQ(result.getValue().invalidObjects, 1);
    _kept.erase(0);
    EXPECT_EQ(contents().ids, _kept);
}

TEST_F(CompactTest, ACollectionWithoutIndexesKeepsEveryDocument) {
    {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        // Without the automatic _id index the collection has no index at all, so the copying has
        // to work with nothing to rebuild.
        const BSONObj options = DOC("autoIndexId" << false);
        Collection* c = ctx.db()->createCollection(kNs, false, &options);
        ASSERT_EQ(c->getIndexCatalog()->numIndexesTotal(), 0);
        const std::string pad(400, 'x');
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(c->insertDocument(DOC("_id" << i << "pad" << pad), false).isOK());
            _kept.insert(i);
        }
    }
    const Contents before = contents();
    ASSERT_GT(before.extents, 1);

    const StatusWith<CompactStats> result = compact(CompactOptions());
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    const Contents after = contents();
    EXPECT_EQ(after.ids, _kept);
    EXPECT_EQ(after.numRecords, static_cast<long long>(_kept.size()));
    EXPECT_TRUE(after.keys.empty());

    // Every extent the collection had is now on the database's free list.
    Lock::GlobalWrite lk;
    Client::Context ctx(kNs);
    const NamespaceDetails* freeList = ctx.db()->namespaceIndex().details("test.$freelist");
    ASSERT_TRUE(freeList);
    int freed = 0;
    // Free extents are chained through xnext and the chain ends at a null location. The count can
    // equal the old number of extents because nothing else in this test gives one up.
    for (DiskLoc loc = freeList->firstExtent(); !loc.isNull(); loc = loc.ext()->xnext)
        ++freed;
    EXPECT_EQ(freed, before.extents);
}

TEST_F(CompactTest, EmptyDocumentsAreKeptWithValidationOnOrOff) {
    for (const bool validate : {true, false}) {
        closeAll();
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(kNs);
            if (ctx.db()->getCollection(kNs)) {
                ASSERT_TRUE(ctx.db()->dropCollection(kNs).isOK());
            }
            const BSONObj noIdIndex = DOC("autoIndexId" << false);
            Collection* c = ctx.db()->createCollection(kNs, false, &noIdIndex);
            ASSERT_TRUE(c->getIndexCatalog()
                            ->createIndex(DOC("key" << DOC("a" << 1) << "name" << "a_1" << "ns" << kNs), false, false)
                            .isOK());
            // An empty document has neither _id nor a, so the copy has no element to rely on and
            // the rebuild must find a key for a missing field.
            ASSERT_TRUE(c->insertDocument(BSONObj(), false).isOK());
            ASSERT_TRUE(c->insertDocument(DOC("a" << 1), false).isOK());
        }
        CompactOptions options;
        options.validateDocuments = validate;
        const StatusWith<CompactStats> result = compact(options);
        ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
        EXPECT_EQ(result.getValue().invalidObjects, 0) << validate;
        const Contents after = contents();
        EXPECT_EQ(after.numRecords, 2) << validate;
        // The document without a still has its entry in a_1, so two documents make two keys.
        EXPECT_EQ(after.keys, (std::map<std::string, long long>{{"a_1", 2}})) << validate;
    }
}

TEST_F(CompactTest, NoRoomForTheNewExtentChangesNothing) {
    fill(300, 400);
    // Reads the first deleted record of each bucket. Equal heads before and after show that the
    // refused run neither took a record from the front of a list nor put one there.
    const auto freeLists = [] {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        std::vector<DiskLoc> heads;
        for (int b = 0; b < Buckets; ++b)
            heads.push_back(ctx.db()->getCollection(kNs)->details()->deletedListEntry(b));
        return heads;
    };
    const Contents before = contents();
    const std::vector<DiskLoc> headsBefore = freeLists();
    // fill() deleted two thirds of its documents, so some head must be set; comparing nothing but
    // null heads would prove nothing.
    ASSERT_NE(headsBefore, std::vector<DiskLoc>(Buckets));
    {
        // The only data file is full, the quota allows no other and the
        // database's free list of extents is there but empty.
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        const BSONObj noIdIndex = DOC("autoIndexId" << false);
        // Creating and dropping a collection brings the free list into being, and the assertions
        // below make sure it offers no extent the compaction could take.
        ASSERT_TRUE(ctx.db()->createCollection("test.spaceless", false, &noIdIndex, false));
        ASSERT_TRUE(ctx.db()->dropCollection("test.spaceless").isOK());
        ASSERT_TRUE(ctx.db()->getExtentManager().hasFreeList());
        ASSERT_TRUE(ctx.db()->namespaceIndex().details("test.$freelist")->firstExtent().isNull());
        ASSERT_EQ(ctx.db()->getExtentManager().numFiles(), 1);
        DataFile* file = ctx.db()->getExtentManager().getFile(0);
        // Taking the whole unused length leaves no room in the file. With one file present and
        // quotaFiles at 1, a second cannot be added either.
        file->allocExtentArea(file->header()->unusedLength);
        storageGlobalParams.quota = true;
        storageGlobalParams.quotaFiles = 1;
    }
    cc().clearWrittenThisPass();
    const auto refused = unittest::thrownException([&] { compact(CompactOptions()); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 12501);

    const Contents after = contents();
    EXPECT_EQ(after.ids, before.ids);
    EXPECT_EQ(after.keys, before.keys);
    EXPECT_EQ(after.extents, before.extents);
    EXPECT_EQ(after.numRecords, before.numRecords);
    EXPECT_EQ(freeLists(), headsBefore);

    // With the quota lifted a data file can be added again. The same collection then compacts,
    // which shows that the refusal left it in working order.
    storageGlobalParams.quota = false;
    ASSERT_TRUE(compact(CompactOptions()).isOK());
    EXPECT_EQ(contents().ids, _kept);
}

TEST_F(CompactTest, LinksThatLoopAreRefusedBeforeAnythingChanges) {
    fill(60, 400);
    const Contents before = contents();
    ASSERT_GT(before.extents, 1);
    // Each damage, with loop, leads a chain back to where it started;
    // without, the chain ends where it did.
    const struct {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers. Each takes its
        // own lock, which is released before compact() takes another.
        void (*link)(bool loop);
        const char* refusal;
    } damages[] = {
        {"the last extent leads back to the first",
         [](bool loop) {
             Lock::GlobalWrite lk;
             Client::Context ctx(kNs);
             const NamespaceDetails* details = ctx.db()->getCollection(kNs)->details();
             details->lastExtent().ext()->xnext = loop ? details->firstExtent() : DiskLoc();
         },
         "more than the data files can hold, so the extent links loop"},
        {"the last record of the first extent leads back to its first",
         [](bool loop) {
             Lock::GlobalWrite lk;
             Client::Context ctx(kNs);
             const Extent* first = ctx.db()->getCollection(kNs)->details()->firstExtent().ext();
             // Two different records are needed for the chain to lead back over others rather than
             // from a record straight to itself.
             ASSERT_NE(first->firstRecord, first->lastRecord);
             // An offset of -1 ends the chain of records within an extent, as a null location ends
             // the chain of extents.
             first->lastRecord.rec()->nextOfs() = loop ? first->firstRecord.getOfs() : -1;
         },
         "more than it can hold, so its record links loop"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.link(true);
        unittest::expectLinksRefused([&] { compact(CompactOptions()); }, "test.0", damage.refusal);
        // The link is mended before contents() follows the chain, which would otherwise never come
        // to an end.
        damage.link(false);

        const Contents after = contents();
        EXPECT_EQ(after.ids, before.ids);
        EXPECT_EQ(after.keys, before.keys);
        EXPECT_EQ(after.extents, before.extents);
        EXPECT_EQ(after.storageSize, before.storageSize);
    }
}

TEST_F(CompactTest, AnIndexThatCouldNotBeBuiltAgainIsRefusedBeforeAnythingChanges) {
    fill(60, 400);
    // Data files of the older format may hold an index of a type unknown
    // here, served as a plain B-tree.
    addIndexSlot(kNs, DOC("u" << "someType"), "u_someType");

    // Compares the extent locations themselves, so a collection rewritten into the same number of
    // extents would still be noticed. Unlike contents(), it does not validate the indexes.
    const auto listing = [] {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        Collection* c = ctx.db()->getCollection(kNs);
        std::vector<std::string> names;
        IndexCatalog::IndexIterator it = c->getIndexCatalog()->getIndexIterator(true);
        while (it.more())
            names.push_back(it.next()->indexName());
        std::vector<DiskLoc> extents;
        for (DiskLoc loc = c->details()->firstExtent(); !loc.isNull(); loc = loc.ext()->xnext)
            extents.push_back(loc);
        std::set<int> ids;
        std::unique_ptr<CollectionIterator> docs(c->getIterator(DiskLoc(), false, 1));
        while (!docs->isEOF())
            ids.insert(c->docFor(docs->getNext()).getField("_id").numberInt());
        return std::make_tuple(names, extents, ids);
    };
    const auto before = listing();
    ASSERT_EQ(std::get<0>(before), (std::vector<std::string>{"_id_", "a_1", "u_someType"}));
    ASSERT_EQ(std::get<2>(before), _kept);

    const StatusWith<CompactStats> result = compact(CompactOptions());
    // With no plugin to build u_someType, a rebuild would fail after the old indexes were gone, so
    // the refusal has to come before the first change.
    EXPECT_EQ(result.getStatus().code(), ErrorCode::CannotCreateIndex);
    EXPECT_NE(result.getStatus().reason().find("Unknown index plugin 'someType'"), std::string::npos)
        << result.getStatus().reason();
    EXPECT_EQ(listing(), before);
}

TEST_F(CompactTest, CappedCollectionsAreRefused) {
    {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        const BSONObj options = DOC("capped" << true << "size" << 100000);
        ASSERT_TRUE(ctx.db()->createCollection(kNs, true, &options));
    }
    // The collection is still empty, so the refusal depends on its being capped and not on what it
    // holds.
    const StatusWith<CompactStats> result = compact(CompactOptions());
    EXPECT_EQ(result.getStatus().code(), ErrorCode::BadValue);
    EXPECT_EQ(result.getStatus().reason(), "cannot compact capped collection");
}

}  // namespace
}  // namespace telvo
