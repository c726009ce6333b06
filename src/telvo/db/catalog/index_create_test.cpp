/*
 * Builds indexes through the catalog and checks what a finished, refused, failed or interrupted
 * build leaves behind. The fixture holds the global write lock, which createIndex needs, and the
 * helpers turn short value lists into documents and specs, pass them to the catalog and read the
 * outcome back from index slots, system collections and record counts. Captured log lines tell
 * which build path ran. Some tests drive IndexBuildBlock directly to look at the state between
 * init and commit, or to end a build without a commit. One test gives the fixture's lock up so
 * that two client threads can compete during a build.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_build_block.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// The first test also spells this namespace out, in "test.c.$_id_", so the two must change
// together.
constexpr const char* kIndexBuildNs = "test.c";

class IndexCreateTest : public unittest::DatabaseTest {
protected:
    // The lock comes before the context, and both stay held for the whole test because createIndex
    // asserts the write lock on entry.
    void SetUp() override {
        DatabaseTest::SetUp();
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(kIndexBuildNs);
    }
    void TearDown() override {
        // Clears a kill request first, in case a test ended before it did so itself; then the
        // context and the lock go in the reverse order of SetUp.
        killCurrentOp.reset();
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    Database* db() {
        return _ctx->db();
    }
    // Looked up afresh on every call, so the helpers keep working after a test drops the
    // collection or clears the collection cache; a pointer kept across either could be stale.
    Collection* collection() {
        return db()->getCollection(kIndexBuildNs);
    }
    IndexCatalog* catalog() {
        return collection()->getIndexCatalog();
    }

    // test.c with its _id index (unless options say otherwise) and the
    // documents, inserted one by one.
    Collection* createWith(const std::vector<BSONObj>& docs, const BSONObj& options = BSONObj()) {
        Collection* c = db()->createCollection(kIndexBuildNs, false, options.isEmpty() ? nullptr : &options);
        for (const BSONObj& doc : docs)
            EXPECT_TRUE(c->insertDocument(doc, false).isOK()) << doc.toString();
        return c;
    }

    // The position becomes the _id: {3, 1, 2} gives {_id: 0, a: 3}, {_id: 1, a: 1}, {_id: 2, a:
    // 2}. Tests that name a surviving document rely on this.
    static std::vector<BSONObj> docsWithA(const std::vector<int>& values) {
        std::vector<BSONObj> docs;
        for (std::size_t i = 0; i < values.size(); ++i)
            docs.push_back(DOC("_id" << static_cast<int>(i) << "a" << values[i]));
        return docs;
    }

    // Options are appended after ns, key and name without a check for repeats. A descriptor reads
    // the first element of each name, so an option called "key" would not replace the key given
    // here.
    static BSONObj spec(const std::string& name, const BSONObj& key, const BSONObj& options = BSONObj()) {
        BSONObjBuilder b;
        b << "ns" << kIndexBuildNs << "key" << key << "name" << name;
        BSONObjIterator it(options);
        while (it.hasMore())
            b.append(it.next());
        return b.obj();
    }

    Status create(const BSONObj& indexSpec, bool mayInterrupt = false, bool leaveDirtyOnShutdown = false) {
        return catalog()->createIndex(indexSpec, mayInterrupt, leaveDirtyOnShutdown);
    }

    // Counts the keys by validating the index. The lookup finds ready indexes only, so the index
    // must have been committed. The count starts at -1, which no expected number of keys can equal
    // if validate leaves it unset.
    long long numKeys(const std::string& indexName) {
        const IndexDescriptor* descriptor = catalog()->findIndexByName(indexName);
        EXPECT_NE(descriptor, nullptr) << indexName;
        long long keys = -1;
        EXPECT_TRUE(catalog()->getIndex(descriptor)->validate(&keys).isOK());
        return keys;
    }

    // The index has left nothing behind: no slot, no spec document, no
    // index namespace and no entry in the namespace catalog.
    void expectNoTraces(const std::string& indexName, int indexesBefore) {
        // The same form the descriptor builds, so "a_1" gives "test.c.$a_1".
        const std::string indexNs = std::string(kIndexBuildNs) + ".$" + indexName;
        EXPECT_EQ(catalog()->numIndexesTotal(), indexesBefore);
        // The true argument includes unfinished indexes; without it a half-built index left in a
        // slot would go unnoticed.
        EXPECT_EQ(collection()->details()->_catalogFindIndexByName(indexName, true), -1);
        EXPECT_EQ(catalog()->findIndexByName(indexName, true), nullptr);
        // Matches by index name alone, so no other collection of this database may have an index
        // of that name while this check runs.
        EXPECT_EQ(countDocumentsWhere(db()->getCollection(db()->indexesName()), DOC("name" << indexName)), 0);
        EXPECT_EQ(db()->namespaceIndex().details(indexNs), nullptr);
        EXPECT_EQ(countDocumentsWhere(db()->getCollection(db()->namespacesName()), DOC("name" << indexNs)), 0);
    }

private:
    // Declared before the context, so that destruction too, which runs in reverse order, ends the
    // context while the lock is still held.
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

TEST_F(IndexCreateTest, EmptyCollectionGetsAnEmptyIdIndexAtOnce) {
    // Must start before createWith, because the _id index is built while the collection is being
    // created.
    unittest::LogCapture logs;
    Collection* c = createWith({});
    const IndexDescriptor* id = c->getIndexCatalog()->findIdIndex();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->indexName(), "_id_");
    EXPECT_TRUE(c->getIndexCatalog()->haveIdIndex());
    EXPECT_EQ(c->getIndexCatalog()->numIndexesReady(), 1);
    EXPECT_EQ(c->details()->indexBuildsInProgress(), 0);
    EXPECT_EQ(logs.count("\t added index to empty collection"), 1);
    EXPECT_EQ(logs.count("build index done.  scanned "), 0);
    EXPECT_EQ(countDocumentsWhere(db()->getCollection(db()->indexesName()), DOC("ns" << kIndexBuildNs)), 1);
    EXPECT_NE(db()->namespaceIndex().details("test.c.$_id_"), nullptr);
}

TEST_F(IndexCreateTest, ForegroundBuildIndexesTheExistingDocuments) {
    createWith(docsWithA({3, 1, 2}));
    // Started after createWith, so the messages of the _id index do not add to the counts below.
    unittest::LogCapture logs;
    ASSERT_TRUE(create(spec("a_1", DOC("a" << 1))).isOK());
    EXPECT_EQ(logs.count("\t building index using bulk method"), 1);
    EXPECT_EQ(logs.count("build index done.  scanned 3 total records. "), 1);
    EXPECT_EQ(catalog()->numIndexesReady(), 2);
    EXPECT_EQ(numKeys("a_1"), 3);

    // The ready index is kept in step with later writes.
    ASSERT_TRUE(collection()->insertDocument(DOC("_id" << 10 << "a" << 7), false).isOK());
    EXPECT_EQ(numKeys("a_1"), 4);
}

TEST_F(IndexCreateTest, BackgroundBuildIndexesTheExistingDocuments) {
    std::vector<int> values;
    for (int i = 0; i < 300; ++i)
        values.push_back(i);
    createWith(docsWithA(values));
    unittest::LogCapture logs;
    ASSERT_TRUE(create(spec("a_1", DOC("a" << 1), DOC("background" << true))).isOK());
    EXPECT_EQ(logs.count("\t building index in background"), 1);
    EXPECT_EQ(logs.count("\t building index using bulk method"), 0);
    EXPECT_EQ(logs.count("build index done.  scanned 300 total records. "), 1);
    // The build's progress message stays on the operation after the build has returned.
    EXPECT_EQ(cc().curop()->getMessage(), "Index Build(background)");
    EXPECT_EQ(numKeys("a_1"), 300);
    EXPECT_FALSE(BackgroundOperation::inProgressForNamespace(kIndexBuildNs));
}

TEST_F(IndexCreateTest, ABackgroundBuildLetsWaitersInButKeepsIndexDropsAway) {
    std::vector<int> values;
    for (int i = 0; i < 3000; ++i)
        values.push_back(i);
    createWith(docsWithA(values));

    // The build runs under the database's write lock, as the index commands
    // take it. A yield gives that lock up, and a waiting global writer holds
    // back the builder's retaking of it: so the dropper, waiting for the
    // global write lock before the build starts, gets in at the build's
    // first yield, whatever the scheduling.
    std::atomic<bool> ranDuringBuild{false};
    // Neither 0, which stands for a drop that succeeded, nor the expected code, so a dropper that
    // never got as far as dropIndex fails the check.
    std::atomic<int> dropCode{-1};
    std::atomic<int> buildYields{-1};
    Status built(ErrorCode::InternalError, "the build did not run");
    {
        // Gives up the fixture's global write lock for this block; the builder could not take its
        // database lock otherwise. The checks after the block need the lock back.
        TempReleaseLock release;
        unittest::Gate builderLocked, dropperWaiting;
        unittest::ClientThread builder([&] {
            Lock::DBWrite lk(kIndexBuildNs);
            Client::Context ctx(kIndexBuildNs);
            builderLocked.open();
            // A failed ASSERT inside the lambda leaves only the lambda. The build is then skipped,
            // and the initial error in built makes the test fail further down.
            ASSERT_TRUE(dropperWaiting.wait());
            const int yieldsBefore = cc().curop()->numYields();
            built = ctx.db()->getCollection(kIndexBuildNs)->getIndexCatalog()->createIndex(
                spec("a_1", DOC("a" << 1), DOC("background" << true)), false, false);
            buildYields = cc().curop()->numYields() - yieldsBefore;
        });
        ASSERT_TRUE(builderLocked.wait());

        unittest::ClientThread dropper([&] {
            Lock::GlobalWrite lk;
            Client::Context ctx(kIndexBuildNs);
            ranDuringBuild = BackgroundOperation::inProgressForNamespace(kIndexBuildNs);
            IndexCatalog* idCatalog = ctx.db()->getCollection(kIndexBuildNs)->getIndexCatalog();
            try {
                // The target is the finished _id index, not the one being built: a background
                // build has to hold off the drop of any index of the collection.
                idCatalog->dropIndex(idCatalog->findIdIndex());
                dropCode = 0;
            } catch (const DBException& e) {
                dropCode = e.getCode();
            }
        });
        // The lock announces no waiter, so its count is polled; a dropper
        // that ends ends the polling too.
        bool dropperEnded = false;
        while (globalLock().counts().pendingWriters == 0 && !dropperEnded)
            dropperEnded = dropper.finishes(std::chrono::milliseconds(1));
        // An EXPECT and not an ASSERT, because the gate below must still open; returning here
        // would leave the builder waiting for it.
        EXPECT_EQ(globalLock().counts().pendingWriters, 1);
        dropperWaiting.open();
        // Both threads use this test's locals by reference, so they have to end before the block
        // does.
        ASSERT_TRUE(builder.finishes());
        ASSERT_TRUE(dropper.finishes());
    }
    ASSERT_TRUE(built.isOK()) << built.toString();
    EXPECT_GT(buildYields, 0);
    EXPECT_TRUE(ranDuringBuild);
    EXPECT_EQ(dropCode, 12587);
    EXPECT_EQ(numKeys("a_1"), 3000);
    EXPECT_TRUE(catalog()->haveIdIndex());
}

TEST_F(IndexCreateTest, UniqueBuildOverEqualKeysFailsAndLeavesNoTraces) {
    createWith(docsWithA({1, 2, 1}));
    // Both rounds use the same name and key, so the second can reach its build only if the first
    // cleaned up completely.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        const int before = catalog()->numIndexesTotal();

        const Status status =
            create(spec("a_1", DOC("a" << 1), DOC("unique" << true << "background" << background)));
        EXPECT_EQ(status.code(), ErrorCode::DuplicateKey);
        expectNoTraces("a_1", before);
        EXPECT_EQ(collection()->numRecords(), 3);
    }
}

// Three documents share a = 1, so two of the four go and two remain. The _id_ index must shrink to
// 2 as well, which shows that the deletion reaches the other indexes too. Which of the three
// survives is left open here.
TEST_F(IndexCreateTest, DropDupsDeletesTheCollidingDocuments) {
    createWith(docsWithA({1, 2, 1, 1}));
    ASSERT_TRUE(create(spec("a_1", DOC("a" << 1), DOC("unique" << true << "dropDups" << true))).isOK());
    EXPECT_EQ(collection()->numRecords(), 2);
    EXPECT_EQ(numKeys("a_1"), 2);
    EXPECT_EQ(numKeys("_id_"), 2);
}

TEST_F(IndexCreateTest, BackgroundDropDupsKeepsTheFirstDocumentTheScanMeets) {
    createWith(docsWithA({1, 2, 1}));
    unittest::LogCapture logs;
    ASSERT_TRUE(
        create(spec("a_1", DOC("a" << 1), DOC("unique" << true << "dropDups" << true << "background" << true)))
            .isOK());
    EXPECT_EQ(logs.count("\t index build dropped: 1 dups"), 1);
    EXPECT_EQ(collection()->numRecords(), 2);
    // Documents 0 and 2 both have a = 1. The scan meets 0 first and indexes it, so 2 is the one
    // that collides and is deleted.
    EXPECT_EQ(countDocumentsWhere(collection(), DOC("_id" << 0)), 1);
    EXPECT_EQ(countDocumentsWhere(collection(), DOC("_id" << 2)), 0);
}

TEST_F(IndexCreateTest, DropDupsDropsNoDocumentRefusedForAnotherReason) {
    for (const bool background : {false, true}) {
        std::vector<BSONObj> docs = docsWithA({1, 0, 1});
        // The oversized value sits between two documents that do collide. Were each refused key
        // treated as a duplicate, document 1 would be deleted and the build would succeed; it has
        // to fail with all three records kept.
        docs[1] = DOC("_id" << 1 << "a" << std::string(2000, 'x'));
        createWith(docs);
        const Status status = create(spec(
            "a_1", DOC("a" << 1), DOC("unique" << true << "dropDups" << true << "background" << background)));
        EXPECT_FALSE(status.isOK()) << background;
        EXPECT_NE(status.reason().find("key too large to index"), std::string::npos) << status.reason();
        EXPECT_EQ(collection()->numRecords(), 3) << background;
        expectNoTraces("a_1", 1);
        ASSERT_TRUE(db()->dropCollection(kIndexBuildNs).isOK());
    }
}

TEST_F(IndexCreateTest, AnIdIndexNeverAllowsDuplicates) {
    // Without the automatic _id index nothing stops the second {_id: 1} from being inserted. The
    // build then fails although the spec says unique: false, because a descriptor counts an _id
    // index as unique whatever its spec says.
    createWith({DOC("_id" << 1), DOC("_id" << 1)}, DOC("autoIndexId" << false));
    ASSERT_EQ(catalog()->numIndexesTotal(), 0);
    const Status status = create(spec("_id_", DOC("_id" << 1), DOC("unique" << false)));
    EXPECT_EQ(status.code(), ErrorCode::DuplicateKey);
    expectNoTraces("_id_", 0);
}

TEST_F(IndexCreateTest, ExistingIndexesAreReportedNotRebuilt) {
    createWith(docsWithA({1, 2}));
    ASSERT_TRUE(create(spec("a_1", DOC("a" << 1))).isOK());
    struct Case {
        BSONObj spec;
        ErrorCode::Error code;
    };
    // An equal key with equal options counts as existing, even under another name. The same name
    // with another key, or the same key with another unique setting, is a conflict.
    const Case cases[] = {
        {spec("a_1", DOC("a" << 1)), ErrorCode::IndexAlreadyExists},
        {spec("other", DOC("a" << 1)), ErrorCode::IndexAlreadyExists},
        {spec("a_1", DOC("a" << -1)), ErrorCode::CannotCreateIndex},
        {spec("other", DOC("a" << 1), DOC("unique" << true)), ErrorCode::CannotCreateIndex},
        // Normalised to the _id index's key and name.
        {spec("other", DOC("_id" << -1)), ErrorCode::IndexAlreadyExists},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(create(c.spec).code(), c.code) << c.spec.toString();
        EXPECT_EQ(catalog()->numIndexesTotal(), 2);
    }
    EXPECT_TRUE(catalog()->ensureHaveIdIndex().isOK());
}

TEST_F(IndexCreateTest, ABuildBlockThatDoesNotCommitCleansUp) {
    createWith(docsWithA({1}));
    {
        // The block is given a normalised spec, as createIndex does before it makes one. Leaving
        // the scope without commit, fail or abandon makes the destructor remove the build.
        IndexBuildBlock block(collection(), IndexCatalog::normalizeIndexSpec(spec("a_1", DOC("a" << 1))));
        ASSERT_TRUE(block.init().isOK());
        EXPECT_EQ(catalog()->numIndexesTotal(), 2);
        EXPECT_EQ(catalog()->numIndexesReady(), 1);
        EXPECT_NE(catalog()->findIndexByName("a_1", true), nullptr);
        EXPECT_EQ(catalog()->findIndexByName("a_1"), nullptr);
    }
    expectNoTraces("a_1", 1);
}

TEST_F(IndexCreateTest, ABuildFinishingBeforeAnEarlierOneTakesTheFirstUnfinishedSlot) {
    createWith({});
    IndexBuildBlock first(collection(), IndexCatalog::normalizeIndexSpec(spec("a_1", DOC("a" << 1))));
    IndexBuildBlock second(collection(), IndexCatalog::normalizeIndexSpec(spec("b_1", DOC("b" << 1))));
    ASSERT_TRUE(first.init().isOK());
    ASSERT_TRUE(second.init().isOK());
    NamespaceDetails* details = collection()->details();
    ASSERT_EQ(details->_catalogFindIndexByName("a_1", true), 1);
    ASSERT_EQ(details->_catalogFindIndexByName("b_1", true), 2);

    unittest::LogCapture logs;
    // Ready indexes fill the front slots. With _id_ in slot 0, a_1 in 1 and b_1 in 2, one index is
    // ready, so b_1 has to move to slot 1 and a_1 takes its place in 2.
    second.commit();
    EXPECT_EQ(logs.count("switching indexes at position 2 and 1"), 1);
    EXPECT_EQ(details->_catalogFindIndexByName("b_1"), 1);
    EXPECT_EQ(details->_catalogFindIndexByName("a_1", true), 2);
    EXPECT_EQ(catalog()->numIndexesReady(), 2);
    EXPECT_NE(catalog()->findIndexByName("b_1"), nullptr);
    EXPECT_EQ(catalog()->findIndexByName("a_1"), nullptr);

    first.commit();
    // Still 1 from the first commit: two indexes are ready and a_1 already stands in slot 2, so
    // nothing is switched.
    EXPECT_EQ(logs.count("switching indexes"), 1);
    EXPECT_EQ(catalog()->numIndexesReady(), 3);
    EXPECT_EQ(details->indexBuildsInProgress(), 0);
}

TEST_F(IndexCreateTest, AnAbandonedBuildIsFoundUnfinishedAtTheNextOpen) {
    createWith(docsWithA({1}));
    {
        IndexBuildBlock block(collection(), IndexCatalog::normalizeIndexSpec(spec("a_1", DOC("a" << 1))));
        ASSERT_TRUE(block.init().isOK());
        block.abandon();
    }
    EXPECT_EQ(catalog()->numIndexesTotal(), 2);

    // Makes the next lookup open the catalog anew from the stored state, as after a restart. The
    // capture has to start before that lookup, which logs the unfinished index.
    db()->_clearCollectionCache(kIndexBuildNs);
    unittest::LogCapture logs;
    EXPECT_EQ(catalog()->numIndexesTotal(), 2);
    EXPECT_EQ(logs.count("found 1 index(es) that wasn't finished before shutdown"), 1);
    // createIndex checks for leftovers before it looks at the spec, so even an unrelated index is
    // refused until the unfinished ones are taken.
    EXPECT_EQ(create(spec("b_1", DOC("b" << 1))).code(), ErrorCode::InternalError);

    // Taking them removes their traces and hands back their specs, which can be passed to
    // createIndex as they are.
    const std::vector<BSONObj> unfinished = catalog()->takeUnfinishedIndexes();
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished.front().getField("name").str(), "a_1");
    expectNoTraces("a_1", 1);
    EXPECT_TRUE(create(unfinished.front()).isOK());
    EXPECT_EQ(numKeys("a_1"), 1);
}

TEST_F(IndexCreateTest, ShutdownDuringABuildLeavesItDirtyOnlyWhenAsked) {
    // Enough colliding documents that the removal of duplicates checks for
    // interruption at least once.
    createWith(docsWithA(std::vector<int>(300, 1)));
    // The dirty round comes last, since the build it leaves behind keeps the name a_1 and slot 1
    // occupied.
    for (const bool leaveDirty : {false, true}) {
        SCOPED_TRACE(leaveDirty ? "leave dirty" : "clean up");
        killCurrentOp.killAll();
        const Status status =
            create(spec("a_1", DOC("a" << 1), DOC("unique" << true << "dropDups" << true)), true, leaveDirty);
        killCurrentOp.reset();
        EXPECT_EQ(status.code(), ErrorCode::InternalError);
        // 11600 is not a listed error code, so the status carries InternalError and keeps the raw
        // number as its location.
        EXPECT_EQ(status.location(), 11600);
        if (!leaveDirty) {
            expectNoTraces("a_1", 1);
        } else {
            EXPECT_EQ(collection()->details()->_catalogFindIndexByName("a_1", true), 1);
            EXPECT_EQ(collection()->details()->indexBuildsInProgress(), 1);
            EXPECT_EQ(countDocumentsWhere(db()->getCollection(db()->indexesName()), DOC("name" << "a_1")), 1);
        }
    }
}

}  // namespace
}  // namespace telvo
