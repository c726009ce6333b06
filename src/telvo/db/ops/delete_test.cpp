/*
 * Checks deleteObjects by its count, the documents left in the collection, its assertion codes and
 * the entries it reports to a recording write listener. The fixture holds the lock and a context
 * on the test database throughout, as deleteObjects requires. The yield tests add a second thread
 * that queues for the write lock, and tell from whether and when it got in if the delete gave the
 * lock up on its way.
 */
#include "telvo/db/ops/delete.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

using unittest::RecordingWriteListener;

// Adds to the collection fixture a repeating fill, a listing of what is left and a listener that
// records reported writes. With fill(6), a is 0 for the ids 0 and 3, 1 for 1 and 4, and 2 for 2
// and 5.
class DeleteObjectsTest : public unittest::StageCollectionTest {
protected:
    // {_id: i, a: i % 3} for i in [0, n).
    void fill(int n) {
        for (int i = 0; i < n; ++i)
            insert(DOC("_id" << i << "a" << i % 3));
    }

    // Walks the records directly instead of running a query, so the result does not depend on the
    // planner that the deletes themselves use.
    std::vector<int> remainingIds() {
        std::vector<int> ids;
        std::unique_ptr<CollectionIterator> it(collection()->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            ids.push_back(collection()->docFor(it->getNext()).getField("_id").numberInt());
        return ids;
    }

    // Lives as long as the fixture, so each test starts with no entries. The inserts made by fill
    // are not reported, as the first test's final check shows.
    const unittest::ScopedWriteListener<RecordingWriteListener> replication;
};

TEST_F(DeleteObjectsTest, RemovesTheFirstOrEveryMatch) {
    fill(6);
    EXPECT_EQ(deleteObjects(kNs, DOC("a" << 7), false), 0);
    // Both 1 and 4 match, but the just-one flag ends the delete after 1.
    EXPECT_EQ(deleteObjects(kNs, DOC("a" << 1), true), 1);
    EXPECT_EQ(remainingIds(), (std::vector<int>{0, 2, 3, 4, 5}));
    EXPECT_EQ(deleteObjects(kNs, DOC("a" << 2), false), 2);
    EXPECT_EQ(remainingIds(), (std::vector<int>{0, 3, 4}));
    addIndex(DOC("a" << 1));
    // The delete now runs with an index on the very field it matches, so removals change that
    // index while the runner may be walking it. The ids 0, 3 and 4 must still each be found once.
    EXPECT_EQ(deleteObjects(kNs, DOC("a" << DOC("$lte" << 1)), false), 3);
    EXPECT_TRUE(remainingIds().empty());
    EXPECT_EQ(deleteObjects("test.none", BSONObj(), false), 0);
    EXPECT_TRUE(replication->entries.empty());
}

TEST_F(DeleteObjectsTest, NamespaceChecksUnlessGod) {
    struct Case {
        const char* ns;
        bool god;
        int expectedCode;  // 0: no refusal
    };
    // The checks on the name come before the collection is looked up, so none of these needs to
    // exist, and a name that passes simply ends without an exception. test.system.users is a
    // system namespace that clients may write, so it passes without god.
    const Case cases[] = {
        {"test.system.foo", false, 12050},
        {"test.system.foo", true, 0},
        {"test.system.users", false, 0},
        {"test.a$b", false, 10100},
        {"test.a$b", true, 0},
    };
    for (const Case& c : cases) {
        const auto thrown = thrownException([&] { deleteObjects(c.ns, BSONObj(), false, false, c.god); });
        EXPECT_EQ(thrown ? thrown->code : 0, c.expectedCode) << c.ns << " god " << c.god;
    }
}

TEST_F(DeleteObjectsTest, RefusesCappedCollectionsAndUnplannablePatterns) {
    fill(3);
    const BSONObj options = DOC("capped" << true << "size" << 8192);
    ASSERT_NE(db()->createCollection("test.capped", true, &options), nullptr);
    // Unlike the name checks, this refusal needs the collection to exist, because the capped flag
    // is read from it.
    const auto capped = thrownException([] { deleteObjects("test.capped", BSONObj(), false); });
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->code, 10101);
    EXPECT_EQ(capped->message, "can't remove from a capped collection: test.capped");

    const auto unparsable = thrownException([] { deleteObjects(kNs, DOC("a" << DOC("$bogus" << 1)), false); });
    ASSERT_TRUE(unparsable);
    EXPECT_EQ(unparsable->code, 17218);

    // With "notablescan" a pattern no index serves has no plan.
    storageGlobalParams.noTableScan = true;
    const auto unplanned = thrownException([] { deleteObjects(kNs, DOC("a" << 1), false); });
    // thrownException has caught the exception by now, so this line is reached even when the
    // delete fails. It stands before the ASSERT so that a failing check cannot leave the setting
    // on for later tests.
    storageGlobalParams.noTableScan = false;
    ASSERT_TRUE(unplanned);
    EXPECT_EQ(unplanned->code, 17219);
    EXPECT_EQ(remainingIds().size(), 3u);
}

TEST_F(DeleteObjectsTest, LogsEachRemovalByItsId) {
    fill(6);
    EXPECT_EQ(deleteObjects(kNs, DOC("a" << 1), false, true), 2);
    ASSERT_EQ(replication->entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const RecordingWriteListener::Entry& entry = replication->entries[i];
        EXPECT_EQ(entry.op, "d");
        EXPECT_EQ(entry.ns, kNs);
        // The matches are 1 and 4, which is 1 + 3 * i for i = 0 and 1.
        EXPECT_EQ(entry.obj.toString(), DOC("_id" << static_cast<int>(1 + 3 * i)).toString());
        EXPECT_FALSE(entry.hasO2);
        // Set although the call asked for every match: an entry stands for one removed document,
        // so whoever applies it must delete only one.
        EXPECT_EQ(entry.b, std::optional<bool>(true));
        EXPECT_FALSE(entry.fromMigrate);
    }
    // Without logOp nothing is reported.
    EXPECT_EQ(deleteObjects(kNs, BSONObj(), false, false), 4);
    EXPECT_EQ(replication->entries.size(), 2u);
}

TEST_F(DeleteObjectsTest, LogsADocumentWithoutIdWholeSoThatReplicasRemoveItToo) {
    constexpr const char* kNoIdNs = "test.noid";
    // Without the automatic _id index the collection accepts documents that have no _id.
    const BSONObj options = DOC("autoIndexId" << false);
    Collection* noId = db()->createCollection(kNoIdNs, false, &options);
    ASSERT_NE(noId, nullptr);
    ASSERT_TRUE(noId->insertDocument(DOC("a" << 1 << "b" << "first"), false).isOK());
    ASSERT_TRUE(noId->insertDocument(DOC("_id" << 7 << "a" << 1), false).isOK());
    ASSERT_TRUE(noId->insertDocument(DOC("a" << 2), false).isOK());

    // Two documents match and are logged differently: the first has no _id and is logged with all
    // its fields, the second by {_id: 7} alone.
    EXPECT_EQ(deleteObjects(kNoIdNs, DOC("a" << 1), false, true), 2);
    ASSERT_EQ(replication->entries.size(), 2u);
    EXPECT_EQ(replication->entries[0].op, "d");
    EXPECT_EQ(replication->entries[0].ns, kNoIdNs);
    EXPECT_EQ(replication->entries[0].obj.toString(), DOC("a" << 1 << "b" << "first").toString());
    EXPECT_EQ(replication->entries[1].obj.toString(), DOC("_id" << 7).toString());
    EXPECT_EQ(noId->numRecords(), 1);
}

// The catalog deletes its own entries through deleteObjects in a context of
// its database, whatever context the caller is in.
TEST_F(DeleteObjectsTest, DropsRemoveTheirCatalogEntriesFromAnotherDatabasesContext) {
    Database* other = nullptr;
    {
        // The block ends this context, and the thread is back on "test" for the rest of the test.
        Client::Context otherContext("other.c");
        other = otherContext.db();
        ASSERT_NE(other->createCollection("other.c"), nullptr);
    }
    insert(DOC("_id" << 1));
    Collection* otherCatalog = other->getCollection(other->namespacesName());
    ASSERT_NE(otherCatalog, nullptr);
    const BSONObj entry = DOC("name" << "other.c");
    ASSERT_EQ(countDocumentsWhere(otherCatalog, entry), 1);
    // One index entry is there although the test made no index itself: the one on _id that came
    // with the collection.
    ASSERT_EQ(countDocumentsWhere(other->getCollection(other->indexesName()), DOC("ns" << "other.c")), 1);

    // This thread's context is on "test".
    ASSERT_TRUE(other->dropCollection("other.c").isOK());
    EXPECT_EQ(countDocumentsWhere(otherCatalog, entry), 0);
    EXPECT_EQ(countDocumentsWhere(other->getCollection(other->indexesName()), DOC("ns" << "other.c")), 0);
    EXPECT_EQ(cc().getContext()->db(), db());
    EXPECT_EQ(collection()->numRecords(), 1);
}

// A thread queued for the write lock before the delete starts: whether it
// got the lock, and (when asked) how many documents it found then.
class DeleteYieldTest : public DeleteObjectsTest {
protected:
    // Must be large enough for the runner to yield before it is through; with too few documents
    // the waiter would find none left, or not get in at all.
    static constexpr int kDocuments = 600;

    void startWaiter(bool readCollection) {
        // The thread uses this fixture's members, so it must end before they do.
        waiter.emplace([this, readCollection] {
            Lock::GlobalWrite lk;
            granted = true;
            if (!readCollection)
                return;
            Client::Context ctx(kNs);
            Collection* c = ctx.db()->getCollection(kNs);
            seenRecords = c ? c->numRecords() : -1;
        });
        // Waits until the thread is seen queueing for the lock. Otherwise the delete could be over
        // before anyone asked for it, and the tests that expect no yield would pass without
        // proving anything.
        ASSERT_TRUE(unittest::waitUntil([] { return ClientCursor::suggestYieldMicros() > 0; }));
    }

    void expectTheDeleteKeepsTheLock(const BSONObj& pattern, bool god);

    std::atomic<bool> granted{false};
    std::atomic<long long> seenRecords{-1};
    // Declared last, so that it is joined (after the fixture gave its lock
    // back) before the flags go.
    std::optional<unittest::ClientThread> waiter;
};

TEST_F(DeleteYieldTest, AnOrdinaryDeleteYieldsBetweenRemovals) {
    fill(kDocuments);
    startWaiter(true);
    EXPECT_EQ(deleteObjects(kNs, DOC("a" << DOC("$gte" << 0)), false), kDocuments);
    // The fixture still holds the lock here, so the waiter can finish only if it was let in during
    // the delete.
    EXPECT_TRUE(waiter->finishes());
    waiter->rethrow();
    // A count strictly between 0 and 600 shows that the waiter came in after some removals and
    // before the last one.
    EXPECT_GT(seenRecords.load(), 0);
    EXPECT_LT(seenRecords.load(), kDocuments);
    EXPECT_TRUE(remainingIds().empty());
}

// The waiter gets the lock only once the fixture gives it back.
void DeleteYieldTest::expectTheDeleteKeepsTheLock(const BSONObj& pattern, bool god) {
    fill(kDocuments);
    startWaiter(false);
    EXPECT_EQ(deleteObjects(kNs, pattern, false, false, god), kDocuments);
    // Must be read while the fixture still holds the lock; once it is given back, the waiter gets
    // in and the flag turns true.
    EXPECT_FALSE(granted.load());
    EXPECT_TRUE(remainingIds().empty());
}

TEST_F(DeleteYieldTest, AnIsolatedDeleteKeepsTheLock) {
    // $isolated stands beside the condition on a and takes the right to yield from the whole
    // delete. All 600 documents still match.
    expectTheDeleteKeepsTheLock(DOC("a" << DOC("$gte" << 0) << "$isolated" << 1), false);
}

TEST_F(DeleteYieldTest, AGodDeleteKeepsTheLock) {
    // The pattern is the one that yields in the ordinary delete, so god alone accounts for the
    // difference.
    expectTheDeleteKeepsTheLock(DOC("a" << DOC("$gte" << 0)), true);
}

}  // namespace
}  // namespace telvo
