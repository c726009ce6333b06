/*
 * Drives the index rebuilder over databases whose catalogs were left with an interrupted build.
 * The fixture lays out the collection and its index slots, closes the databases so that the state
 * is read again from disk, and the tests then call checkNS directly or start the whole job.
 * Results are judged twice: by the captured log lines and by the index counts in the catalog.
 */
#include "telvo/db/catalog/index_rebuilder.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

class IndexRebuilderTest : public unittest::DatabaseTest {
protected:
    // The setting is process-wide, so a test that turns it off would otherwise change the tests
    // that run after it.
    void TearDown() override {
        serverGlobalParams.indexBuildRetry = true;
        unittest::DatabaseTest::TearDown();
    }

    static BSONObj doc(int id, int x) {
        BSONObjBuilder b;
        b.append("_id", id);
        b.append("x", x);
        return b.obj();
    }
    static BSONObj key(const char* field) {
        BSONObjBuilder b;
        b.append(field, 1);
        return b.obj();
    }
    static BSONObj unique() {
        BSONObjBuilder b;
        b.append("unique", true);
        return b.obj();
    }
    static BSONObj nsIs(const std::string& ns) {
        BSONObjBuilder b;
        b.append("ns", ns);
        return b.obj();
    }

    // A collection of the documents with a ready _id index and an index
    // build of {x: 1} that a restart interrupted, as it lies on disk; the
    // databases are closed, so the next open reads it.
    void makeInterruptedBuild(const std::string& ns, const std::vector<BSONObj>& docs, const BSONObj& extra) {
        appendDocuments(ns, docs);
        addIndexSlot(ns, key("_id"), "_id_");
        // The last argument marks this slot as an unfinished build; the _id slot above is a ready
        // index.
        addIndexSlot(ns, key("x"), "x_1", extra, true);
        closeAll();
    }

    IndexCatalog* catalogOf(Client::Context& ctx, const std::string& ns) {
        return ctx.db()->getCollection(ns)->getIndexCatalog();
    }

    // Each collection has its _id index and a ready x_1, nothing unfinished.
    void expectRebuilt(const std::vector<std::string>& namespaces) {
        // checkNS takes its own locks, so this one is taken only after the rebuild has returned.
        Lock::GlobalWrite lk;
        for (const std::string& ns : namespaces) {
            Client::Context ctx(ns);
            IndexCatalog* catalog = catalogOf(ctx, ns);
            EXPECT_EQ(catalog->numIndexesReady(), 2) << ns;
            EXPECT_EQ(catalog->numIndexesTotal(), 2) << ns;
            EXPECT_NE(catalog->findIndexByName("x_1"), nullptr) << ns;
            EXPECT_TRUE(catalog->checkNoLeftoverIndexes().isOK()) << ns;
        }
    }
};

TEST_F(IndexRebuilderTest, InterruptedBuildsAreRebuiltAndTheNoteIsLoggedOnce) {
    makeInterruptedBuild("test.a", {doc(1, 1), doc(2, 2)}, BSONObj());
    makeInterruptedBuild("test.b", {doc(1, 5)}, BSONObj());

    unittest::LogCapture logs;
    indexRebuilder.checkNS({"test.a", "test.b"});

    const std::vector<std::string> lines = logs.lines();
    int found = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("found 1 interrupted index build(s) on test.") == std::string::npos)
            continue;
        ++found;
        // The note must directly follow the first of these lines. The bound is asserted before the
        // access, as the line found could be the last one captured.
        if (found == 1) {
            ASSERT_LT(i + 1, lines.size());
            EXPECT_NE(lines[i + 1].find("note: restart the server with --noIndexBuildRetry to skip index rebuilds"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(found, 2);
    // One call covers both namespaces and the note belongs to the call, so two interrupted builds
    // give a single note.
    EXPECT_EQ(logs.count("note: restart the server with --noIndexBuildRetry"), 1);
    EXPECT_EQ(logs.count("going to rebuild: "), 2);
    EXPECT_EQ(logs.count("building index failed: "), 0);

    expectRebuilt({"test.a", "test.b"});
}

TEST_F(IndexRebuilderTest, AFailedRebuildLeavesTheUnfinishedEntryInPlaceWithAnError) {
    // Both documents have x 7, so the unique build of x_1 has to fail.
    makeInterruptedBuild("test.c", {doc(1, 7), doc(2, 7)}, unique());

    {
        unittest::LogCapture logs;
        indexRebuilder.checkNS({"test.c"});
        EXPECT_EQ(logs.count("building index failed: "), 1);
        EXPECT_EQ(logs.count("index x_1 on test.c stays recorded as an unfinished build"), 1);

        Lock::GlobalWrite lk;
        Client::Context ctx("test.c");
        IndexCatalog* catalog = catalogOf(ctx, "test.c");
        // Only _id_ is ready. x_1 still counts in the total and keeps its document in
        // system.indexes, which makes two documents there for this collection.
        EXPECT_EQ(catalog->numIndexesReady(), 1);
        EXPECT_EQ(catalog->numIndexesTotal(), 2);
        EXPECT_FALSE(catalog->checkNoLeftoverIndexes().isOK());
        EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 2);
    }

    // The next start finds the build again and tries once more.
    closeAll();
    unittest::LogCapture logs;
    indexRebuilder.checkNS({"test.c"});
    // checkNS does not log this line itself; it appears because the closed database is opened
    // again and the recorded build is read from disk.
    EXPECT_EQ(logs.count("found 1 index(es) that wasn't finished before shutdown"), 1);
    EXPECT_EQ(logs.count("found 1 interrupted index build(s) on test.c"), 1);
    EXPECT_EQ(logs.count("building index failed: "), 1);
}

TEST_F(IndexRebuilderTest, WithoutRetryTheBuildsAreReportedAndRemovedButNotRebuilt) {
    makeInterruptedBuild("test.c", {doc(1, 1)}, BSONObj());
    serverGlobalParams.indexBuildRetry = false;

    unittest::LogCapture logs;
    indexRebuilder.checkNS({"test.c"});
    EXPECT_EQ(logs.count("found 1 interrupted index build(s) on test.c"), 1);
    EXPECT_EQ(logs.count("  not rebuilding interrupted indexes"), 1);
    EXPECT_EQ(logs.count("going to rebuild: "), 0);

    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    IndexCatalog* catalog = catalogOf(ctx, "test.c");
    // Only _id_ is left: checkNS takes the unfinished specs before it looks at the setting, so x_1
    // is gone without having been rebuilt.
    EXPECT_EQ(catalog->numIndexesTotal(), 1);
    EXPECT_EQ(catalog->findIndexByName("x_1", true), nullptr);
}

TEST_F(IndexRebuilderTest, OplogIndexesAreDroppedAndOtherCollectionsLogNothing) {
    appendDocuments("local.oplog.rs", {doc(1, 1)});
    addIndexSlot("local.oplog.rs", key("_id"), "_id_");
    appendDocuments("test.c", {doc(1, 1)});
    addIndexSlot("test.c", key("_id"), "_id_");
    closeAll();

    unittest::LogCapture logs;
    // Three namespaces that lead to no rebuild: the oplog loses its indexes with a warning, test.c
    // has only a ready index and is passed over in silence, and test.missing has no collection and
    // is skipped.
    indexRebuilder.checkNS({"local.oplog.rs", "test.c", "test.missing"});
    EXPECT_EQ(logs.count("local.oplog.rs had ilegal indexes, removing"), 1);
    EXPECT_EQ(logs.count("interrupted index build"), 0);

    Lock::GlobalWrite lk;
    Client::Context ctx("local.oplog.rs");
    // Zero, not one: for an oplog collection even the _id index is dropped.
    EXPECT_EQ(catalogOf(ctx, "local.oplog.rs")->numIndexesTotal(), 0);
}

TEST_F(IndexRebuilderTest, TheJobRebuildsEveryDatabaseAndOpensTheGate) {
    makeInterruptedBuild("first.c", {doc(1, 1)}, BSONObj());
    makeInterruptedBuild("second.c", {doc(1, 2)}, BSONObj());

    unittest::LogCapture logs;
    indexRebuilder.go();
    // The gate opens at the end of run, while the job itself may not be marked as finished yet, so
    // wait() follows before the results are checked. The gate then stays open for the rest of the
    // process, which is why a second test could not observe it closed after this one.
    waitForIndexRebuild();
    ASSERT_TRUE(indexRebuilder.wait());
    EXPECT_TRUE(indexRebuildComplete());
    EXPECT_EQ(logs.count("interrupted index build(s) on first.c"), 1);
    EXPECT_EQ(logs.count("interrupted index build(s) on second.c"), 1);
    EXPECT_EQ(logs.count("index rebuilding did not complete"), 0);

    expectRebuilt({"first.c", "second.c"});
}

}  // namespace
}  // namespace telvo
