// Dropping and renaming collections and clearing temporary ones: the
// namespace file, the catalog collection and the index catalog collection
// stay in step, and every refusal leaves all three as they were.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/capped_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::thrownException;

// Under the global write lock, in a context on the database "test".
class CollectionOpsTest : public unittest::CollectionScanTest {
protected:
    // A collection with its _id index, an index on a, and n documents
    // {_id: i, a: 100 + i}.
    Collection* createIndexed(const std::string& ns, int n, const BSONObj& options = BSONObj()) {
        // An empty options object becomes a null pointer, so the collection is created as if no
        // options had been given. The default space and the _id index come from createCollection's
        // own defaults.
        Collection* c = db()->createCollection(ns, false, options.isEmpty() ? nullptr : &options);
        // With this index the collection has three entries in the namespace file: ns itself,
        // ns.$_id_ and ns.$a_1. The tests look for all three after a drop or a rename.
        EXPECT_TRUE(c->getIndexCatalog()
                        ->createIndex(DOC("ns" << ns << "key" << DOC("a" << 1) << "name"
                                               << "a_1"),
                                      false, false)
                        .isOK());
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(c->insertDocument(DOC("_id" << i << "a" << 100 + i), false).isOK());
        return c;
    }

    // Counts rather than tests for presence, so a leftover entry (1 instead of 0) and a doubled
    // one (2 instead of 1) both show.
    long long catalogEntries(const std::string& ns) {
        return countDocumentsWhere(db()->getCollection(db()->namespacesName()), DOC("name" << ns));
    }
    // Matches the spec's "ns" field, which holds the collection's name and not the index
    // namespace, so one call counts all indexes of a collection: 2 after createIndexed, for _id_
    // and a_1.
    long long indexSpecs(const std::string& ns) {
        return countDocumentsWhere(db()->getCollection(db()->indexesName()), DOC("ns" << ns));
    }
    // Asks the namespace file directly and not the collection cache, so a stale cached object
    // cannot hide a missing entry.
    bool hasNamespace(const std::string& ns) {
        return db()->namespaceIndex().details(ns) != nullptr;
    }

    static std::vector<std::string> documents(Collection* c) {
        // A null collection gives an empty list, which lets snapshot ask for namespaces that do
        // not exist.
        std::vector<std::string> out;
        if (!c)
            return out;
        std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            out.push_back(c->docFor(it->getNext()).toString());
        return out;
    }

    // Follows the chain from the first extent through each header's xnext until a null location.
    // It reads through the live collection, so a test that drops the collection must call it
    // before the drop and keep the copied locations.
    static std::vector<DiskLoc> extentChain(Collection* c) {
        std::vector<DiskLoc> chain;
        for (DiskLoc e = c->details()->firstExtent(); !e.isNull(); e = e.ext()->xnext)
            chain.push_back(e);
        return chain;
    }

    // Everything a refusal must leave alone: the collections of the
    // namespace file, both catalog collections and the given collections'
    // documents.
    std::vector<std::string> snapshot(const std::vector<std::string>& collections) {
        // The result is one flat list compared element by element, so a changed order counts as a
        // difference just as an added or lost entry does.
        std::list<std::string> names;
        db()->namespaceIndex().getNamespaces(names);
        std::vector<std::string> state(names.begin(), names.end());
        for (const std::string& ns : {db()->namespacesName(), db()->indexesName()}) {
            for (const std::string& doc : documents(db()->getCollection(ns)))
                state.push_back(doc);
        }
        for (const std::string& ns : collections) {
            // The marker tells an empty collection from a missing one, since both contribute no
            // documents.
            state.push_back(ns + (hasNamespace(ns) ? " present" : " absent"));
            for (const std::string& doc : documents(db()->getCollection(ns)))
                state.push_back(doc);
        }
        return state;
    }
};

TEST_F(CollectionOpsTest, DropRemovesEverythingAndFreesTheExtents) {
    Collection* c = createIndexed("test.c", 3);
    // Taken before the drop, because c points to a collection object that must not be used once
    // the collection is gone.
    const std::vector<DiskLoc> extents = extentChain(c);
    ASSERT_FALSE(extents.empty());
    ASSERT_TRUE(hasNamespace("test.c.$a_1"));
    ASSERT_EQ(catalogEntries("test.c.$a_1"), 1);

    ASSERT_TRUE(db()->dropCollection("test.c").isOK());

    EXPECT_EQ(db()->getCollection("test.c"), nullptr);
    for (const char* ns : {"test.c", "test.c.$_id_", "test.c.$a_1"}) {
        EXPECT_FALSE(hasNamespace(ns)) << ns;
        EXPECT_EQ(catalogEntries(ns), 0) << ns;
    }
    EXPECT_EQ(indexSpecs("test.c"), 0);

    // The freed extents come back to the next collection that needs one.
    Collection* next = db()->createCollection("test.d", false, nullptr, true);
    ASSERT_NE(next, nullptr);
    // One shared location is enough: the new collection need not take every freed extent, nor take
    // them in the old order.
    bool reused = false;
    for (const DiskLoc& e : extentChain(next)) {
        for (const DiskLoc& freed : extents)
            reused = reused || e == freed;
    }
    EXPECT_TRUE(reused);
}

TEST_F(CollectionOpsTest, DropOfAMissingCollectionSucceeds) {
    // Success alone would not show that nothing was written, so the catalogs are compared as well.
    const std::vector<std::string> before = snapshot({});
    EXPECT_TRUE(db()->dropCollection("test.nothing").isOK());
    EXPECT_EQ(snapshot({}), before);
}

TEST_F(CollectionOpsTest, DropRefusalsLeaveEverythingAsItWas) {
    createIndexed("test.c", 2);
    // The profile collection is capped; profiling finds it in place.
    ASSERT_NE(db()->createCollection("test.system.profile", true), nullptr);
    std::string errmsg;
    // Profiling has to be on for the third refusal below; at level 0 the same drop succeeds, as
    // the end of this test shows.
    ASSERT_TRUE(db()->setProfilingLevel(1, errmsg)) << errmsg;
    ASSERT_NE(db()->getCollection("test.system.profile"), nullptr);
    const std::vector<std::string> watched = {"test.c", "test.system.profile"};
    const std::vector<std::string> before = snapshot(watched);

    const struct {
        const char* ns;
        const char* reason;
    } refused[] = {
        {"test.system.indexes", "can't drop system ns"},
        {"test.system.namespaces", "can't drop system ns"},
        {"test.system.profile", "turn off profiling before dropping system.profile collection"},
    };
    for (const auto& r : refused) {
        const Status status = db()->dropCollection(r.ns);
        EXPECT_EQ(status.code(), ErrorCode::IllegalOperation) << r.ns;
        // All three refusals share one code, so only the reason text tells a system collection
        // from a profile collection that is in use.
        EXPECT_EQ(status.reason(), r.reason) << r.ns;
        EXPECT_EQ(snapshot(watched), before) << r.ns;
    }

    // A name with a '$' is refused by a thrown assertion and not by a returned Status, so the call
    // is wrapped to catch its code and message.
    const auto indexNs = thrownException([&] { db()->dropCollection("test.c.$a_1"); });
    ASSERT_TRUE(indexNs);
    EXPECT_EQ(indexNs->code, 17320);
    EXPECT_EQ(indexNs->message, "cannot do dropCollection on namespace with a $ in it: test.c.$a_1");
    {
        // The operation counts as running while this object lives. The drop must therefore be
        // tried inside the block, and the block's end clears the way for later drops.
        BackgroundOperation running("test.c");
        const auto busy = thrownException([&] { db()->dropCollection("test.c"); });
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->code, 12587);
    }
    // One comparison covers both throwing refusals above, the index namespace and the busy
    // collection.
    EXPECT_EQ(snapshot(watched), before);

    // At level 0 the profile collection may go.
    ASSERT_TRUE(db()->setProfilingLevel(0, errmsg));
    const Status dropped = db()->dropCollection("test.system.profile");
    EXPECT_TRUE(dropped.isOK()) << dropped.toString();
    EXPECT_FALSE(hasNamespace("test.system.profile"));
}

TEST_F(CollectionOpsTest, RenameKeepsDocumentsAndIndexes) {
    Collection* c = createIndexed("test.c", 40);
    // Kept as strings, so the comparison after the rename does not depend on the old collection
    // object.
    const std::vector<std::string> docs = documents(c);

    ASSERT_TRUE(db()->renameCollection("test.c", "test.r", false).isOK());

    EXPECT_EQ(db()->getCollection("test.c"), nullptr);
    for (const char* gone : {"test.c", "test.c.$_id_", "test.c.$a_1"}) {
        EXPECT_FALSE(hasNamespace(gone)) << gone;
        EXPECT_EQ(catalogEntries(gone), 0) << gone;
    }
    for (const char* moved : {"test.r", "test.r.$_id_", "test.r.$a_1"}) {
        EXPECT_TRUE(hasNamespace(moved)) << moved;
        EXPECT_EQ(catalogEntries(moved), 1) << moved;
    }
    EXPECT_EQ(indexSpecs("test.c"), 0);
    // Two specs, for _id_ and a_1, now carry the new collection name.
    EXPECT_EQ(indexSpecs("test.r"), 2);

    Collection* renamed = db()->getCollection("test.r");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(documents(renamed), docs);
    IndexCatalog* indexes = renamed->getIndexCatalog();
    EXPECT_EQ(indexes->numIndexesReady(), 2);
    EXPECT_TRUE(indexes->haveIdIndex());

    const IndexDescriptor* byA = indexes->findIndexByName("a_1");
    ASSERT_NE(byA, nullptr);
    EXPECT_EQ(byA->indexNamespace(), "test.r.$a_1");
    // The cast is unchecked and holds because {a: 1} is a plain ascending key, served by a btree
    // access method.
    auto* am = static_cast<BtreeBasedAccessMethod*>(indexes->getIndex(byA));
    // Index keys carry values without field names, hence the empty name. The documents are {_id:
    // i, a: 100 + i} for i from 0 to 39, so a = 117 belongs to _id 17.
    const DiskLoc found = am->findSingle(DOC("" << 117));
    ASSERT_FALSE(found.isNull());
    EXPECT_EQ(renamed->docFor(found).getField("_id").numberInt(), 17);

    // The index goes on working under the new name.
    ASSERT_TRUE(renamed->insertDocument(DOC("_id" << 1000 << "a" << 5), false).isOK());
    // The value of a differs from the first insert, so the clash can only come from the _id index.
    EXPECT_EQ(renamed->insertDocument(DOC("_id" << 1000 << "a" << 6), false).getStatus().code(),
              ErrorCode::DuplicateKey);
    // The original values of a run from 100 to 139, so 5 is found only if the insert after the
    // rename reached this index.
    EXPECT_FALSE(am->findSingle(DOC("" << 5)).isNull());
}

// Beyond ten indexes the slots live in extra blocks of the namespace file,
// which move with the collection.
TEST_F(CollectionOpsTest, RenameCarriesIndexSlotsInExtraBlocks) {
    // createIndexed already makes two indexes; with the twelve below there are 14, four more than
    // the ten that fit without extra blocks.
    Collection* c = createIndexed("test.c", 5);
    constexpr int kExtraIndexes = 12;
    for (int i = 0; i < kExtraIndexes; ++i) {
        const std::string field = "f" + std::to_string(i);
        ASSERT_TRUE(c->getIndexCatalog()
                        ->createIndex(DOC("ns" << "test.c" << "key" << DOC(field << 1) << "name" << field), false,
                                      false)
                        .isOK());
    }
    ASSERT_TRUE(db()->renameCollection("test.c", "test.r", false).isOK());

    Collection* renamed = db()->getCollection("test.r");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->getIndexCatalog()->numIndexesReady(), 2 + kExtraIndexes);
    EXPECT_EQ(indexSpecs("test.r"), 2 + kExtraIndexes);
    EXPECT_EQ(indexSpecs("test.c"), 0);
    // The count alone would miss a slot that moved with a wrong name, so each index is looked up
    // by name and its old and new namespaces are checked.
    for (int i = 0; i < kExtraIndexes; ++i) {
        const std::string name = "f" + std::to_string(i);
        const IndexDescriptor* index = renamed->getIndexCatalog()->findIndexByName(name);
        ASSERT_NE(index, nullptr) << name;
        EXPECT_EQ(index->indexNamespace(), "test.r.$" + name);
        EXPECT_TRUE(hasNamespace("test.r.$" + name)) << name;
        EXPECT_FALSE(hasNamespace("test.c.$" + name)) << name;
    }
    // The extra block has its own namespace-file entry, the collection name followed by "$extra"
    // with no dot, and that entry has to move too.
    EXPECT_FALSE(hasNamespace("test.c$extra"));
    EXPECT_TRUE(hasNamespace("test.r$extra"));
}

TEST_F(CollectionOpsTest, RenameRewritesTheCreationOptions) {
    // In both cases "create" takes the new name and size stays. Only temp depends on the flag: it
    // is removed with stayTemp false and kept with true.
    const struct {
        bool stayTemp;
        const char* options;
    } cases[] = {
        {false, "{ create: \"test.r\", size: 4096 }"},
        {true, "{ create: \"test.r\", temp: true, size: 4096 }"},
    };
    for (const auto& c : cases) {
        const BSONObj options = DOC("create"
                                    << "test.t"
                                    << "temp" << true << "size" << 4096);
        db()->createCollection("test.t", false, &options);
        ASSERT_TRUE(db()->renameCollection("test.t", "test.r", c.stayTemp).isOK());
        const BSONObj entry =
            findFirstDocumentWhere(db()->getCollection(db()->namespacesName()), DOC("name" << "test.r"));
        EXPECT_EQ(entry.getObjectField("options").toString(), c.options) << c.stayTemp;
        // Both rounds use the same names. Without this drop the second rename would be refused
        // because test.r exists.
        ASSERT_TRUE(db()->dropCollection("test.r").isOK());
    }
}

TEST_F(CollectionOpsTest, RenameRefusalsLeaveEverythingAsItWas) {
    createIndexed("test.c", 3);
    createIndexed("test.other", 2);
    // test.missing is watched to show that it stays absent. A wrongly created test.new would
    // appear in the snapshot's list of namespaces.
    const std::vector<std::string> watched = {"test.c", "test.other", "test.missing"};
    const std::vector<std::string> before = snapshot(watched);

    const struct {
        const char* from;
        const char* to;
        const char* reason;
    } refused[] = {
        {"test.c", "test.other", "to namespace already exists"},
        {"test.missing", "test.new", "from namespace doesn't exist"},
        {"test.c", "test.c", "to namespace already exists"},
    };
    // The last case renames a collection to itself, which is refused like any other existing
    // target.
    for (const auto& r : refused) {
        const Status status = db()->renameCollection(r.from, r.to, false);
        EXPECT_EQ(status.code(), ErrorCode::BadValue) << r.from << " -> " << r.to;
        EXPECT_EQ(status.reason(), r.reason);
        EXPECT_EQ(snapshot(watched), before) << r.from << " -> " << r.to;
    }
}

TEST_F(CollectionOpsTest, TemporaryCollectionsAreDroppedAtStartUp) {
    const BSONObj temp = DOC("temp" << true);
    // An explicit temp: false must be told apart from temp: true by its value; the mere presence
    // of the field must not cause a drop.
    const BSONObj notTemp = DOC("temp" << false);
    createIndexed("test.tmp1", 2, temp);
    db()->createCollection("test.tmp2", false, &temp);
    db()->createCollection("test.kept", false, &notTemp);
    db()->createCollection("test.plain");
    // An index namespace is never dropped as a collection, whatever its
    // catalog entry says.
    ASSERT_TRUE(db()->getCollection(db()->namespacesName())
                    ->insertDocument(DOC("name"
                                         << "test.plain.$_id_"
                                         << "options" << temp),
                                     false)
                    .isOK());

    // Capturing starts after the setup, so the counts below cover only what clearTmpCollections
    // logs.
    unittest::LogCapture logs;
    db()->clearTmpCollections();

    for (const char* gone : {"test.tmp1", "test.tmp2", "test.tmp1.$a_1"}) {
        EXPECT_FALSE(hasNamespace(gone)) << gone;
        EXPECT_EQ(catalogEntries(gone), 0) << gone;
    }
    EXPECT_EQ(indexSpecs("test.tmp1"), 0);
    for (const char* kept : {"test.kept", "test.plain", "test.plain.$_id_"})
        EXPECT_TRUE(hasNamespace(kept)) << kept;
    // Both entries remain: the one written when test.plain got its _id index and the one inserted
    // above with temp: true.
    EXPECT_EQ(catalogEntries("test.plain.$_id_"), 2);
    // clearTmpCollections returns nothing, so the test reads its log to see whether a drop or the
    // catalog scan failed.
    EXPECT_EQ(logs.count("could not drop temp collection"), 0);
    EXPECT_EQ(logs.count("Internal error while reading collection"), 0);
}

}  // namespace
}  // namespace telvo
