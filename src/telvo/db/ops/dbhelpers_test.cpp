/*
 * Runs the Helpers functions against a real database collection and checks the stored documents,
 * the error codes, the write-listener entries, the log and the files written. A test usually fills
 * the collection, calls a helper and reads back what is left. The range removals are called with
 * no lock held, so the fixture's own methods give the global write lock back before they return.
 * Sharding and replication are played by hooks installed for one scope, and their state starts
 * fresh with each installation.
 */
#include "telvo/db/ops/dbhelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/sharding_view_test_support.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/platform/file_permissions.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::failsVerify;
using unittest::thrownException;

constexpr const char* kHelpersNs = "test.c";

// Gives the tests a known collection and a way to list what remains in it. Both methods take the
// global write lock themselves, and the tests call them before taking it or after giving it back.
class HelpersTest : public unittest::DatabaseTest {
protected:
    // A collection with its _id index and an index on "a", holding
    // {_id: i, a: i, s: <filler>} for i in [0, n); each document is
    // docSize bytes.
    void fill(int n, int docSize = 40) {
        // Held only until fill returns, so that a test may go on to removeRangeUnlocked. A failing
        // ASSERT below leaves fill alone and not the test that called it.
        Lock::GlobalWrite lk;
        Client::Context ctx(kHelpersNs);
        Collection* c = ctx.db()->createCollection(kHelpersNs);
        ASSERT_TRUE(c->getIndexCatalog()
                        ->createIndex(DOC("ns" << kHelpersNs << "key" << DOC("a" << 1) << "name"
                                               << "a_1"),
                                      false, false)
                        .isOK());
        for (int i = 0; i < n; ++i) {
            // The 29 bytes are what the document takes with an empty s: 4 for the length, 9 for
            // _id, 7 for a, 8 for s with its own length and terminator, and 1 for the end. With
            // docSize 40 the filler is thus 11 characters, and docSize must be at least 29.
            // Changing a field name or type changes this sum, which the next check would show.
            const BSONObj doc = DOC("_id" << i << "a" << i << "s" << std::string(docSize - 29, 'x'));
            ASSERT_EQ(docSize, doc.objsize());
            ASSERT_TRUE(c->insertDocument(doc, false).isOK());
        }
    }

    // Reads with the empty pattern, which matches every document. The tests compare the result
    // with ascending lists, so they rely on the documents coming back in the order fill inserted
    // them.
    std::vector<int> remainingIds() {
        Lock::GlobalWrite lk;
        std::vector<int> ids;
        for (const BSONObj& doc : Helpers::findAllMatching(kHelpersNs, BSONObj()))
            ids.push_back(doc.getField("_id").numberInt());
        return ids;
    }
};

// The first upsert finds no collection and has to bring it into being, the second replaces the
// document with the same _id, and the third adds another. Two documents are therefore left, and
// _id 1 carries the later value.
TEST_F(HelpersTest, UpsertReplacesOrInsertsByIdThroughTheIdIndex) {
    Lock::GlobalWrite lk;
    Helpers::upsert(kHelpersNs, DOC("_id" << 1 << "v" << 1));
    Helpers::upsert(kHelpersNs, DOC("_id" << 1 << "v" << 2));
    Helpers::upsert(kHelpersNs, DOC("_id" << 2 << "v" << 3));

    Client::Context ctx(kHelpersNs);
    BSONObj found;
    bool nsFound = false;
    bool indexFound = false;
    ASSERT_TRUE(Helpers::findById(cc(), kHelpersNs, DOC("_id" << 1), found, &nsFound, &indexFound));
    EXPECT_EQ(2, found.getField("v").numberInt());
    EXPECT_TRUE(nsFound && indexFound);
    EXPECT_FALSE(Helpers::findById(cc(), kHelpersNs, DOC("_id" << 9), found));
    // The last argument demands an index, so this lookup succeeds only if _id has one in the
    // collection that upsert created.
    ASSERT_TRUE(Helpers::findOne(kHelpersNs, DOC("_id" << 2), found, true));
    EXPECT_EQ(3, found.getField("v").numberInt());
    EXPECT_EQ(2u, Helpers::findAllMatching(kHelpersNs, BSONObj()).size());

    Collection* c = ctx.db()->getCollection(kHelpersNs);
    EXPECT_FALSE(Helpers::findById(c, DOC("_id" << 2)).isNull());

    // Still true from the first lookup, so it is cleared here. The check after the call then shows
    // that a missing collection leaves it false.
    nsFound = false;
    EXPECT_FALSE(Helpers::findById(cc(), "test.none", DOC("_id" << 1), found, &nsFound));
    EXPECT_FALSE(nsFound);
}

TEST_F(HelpersTest, QueriesWithoutAPlanFail) {
    fill(2);
    Lock::GlobalWrite lk;
    Client::Context ctx(kHelpersNs);
    BSONObj found;
    // Nothing indexes s, and the last argument forbids falling back on a scan, so the query is
    // refused with an exception instead of being answered with "not found".
    const auto unindexed = thrownException([&] { Helpers::findOne(kHelpersNs, DOC("s" << "x"), found, true); });
    ASSERT_TRUE(unindexed);
    EXPECT_EQ(17245, unindexed->code);
    // The empty pattern names no field an index could serve, so it is refused in the same way.
    // Without the flag, the same pattern below scans and gives the first document, _id 0.
    const auto scanRequired = thrownException([&] { Helpers::findOne(kHelpersNs, BSONObj(), found, true); });
    ASSERT_TRUE(scanRequired);
    EXPECT_EQ(17245, scanRequired->code);
    ASSERT_TRUE(Helpers::findOne(kHelpersNs, BSONObj(), found));
    EXPECT_EQ(0, found.getField("_id").numberInt());
}

// Operators take the same road as plain equality: a range on the indexed field is accepted even
// when an index is demanded, and an existence test on the unindexed s works when a scan is
// allowed. A pattern that matches nothing gives false, while one that cannot be parsed throws.
TEST_F(HelpersTest, QueriesOfAnyFormArePlanned) {
    fill(6);
    Lock::GlobalWrite lk;
    Client::Context ctx(kHelpersNs);
    BSONObj found;
    // Of the values 0 to 5, those above 3 are 4 and 5. The check for 4 relies on the lower one
    // coming first.
    ASSERT_TRUE(Helpers::findOne(kHelpersNs, DOC("a" << DOC("$gt" << 3)), found, true));
    EXPECT_EQ(4, found.getField("_id").numberInt());
    EXPECT_FALSE(Helpers::findOne(kHelpersNs, DOC("a" << DOC("$gt" << 30)), found));
    EXPECT_FALSE(Helpers::findOneLocation(kHelpersNs, DOC("s" << DOC("$exists" << true)), false).isNull());

    std::vector<int> ids;
    for (const BSONObj& doc : Helpers::findAllMatching(kHelpersNs, DOC("a" << DOC("$gte" << 1 << "$lte" << 3))))
        ids.push_back(doc.getField("_id").numberInt());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));

    const auto badOne = thrownException([&] { Helpers::findOne(kHelpersNs, DOC("a" << DOC("$bogus" << 1)), found); });
    ASSERT_TRUE(badOne);
    EXPECT_EQ(17244, badOne->code);
    const auto badAll = thrownException([&] { Helpers::findAllMatching(kHelpersNs, DOC("a" << DOC("$bogus" << 1))); });
    ASSERT_TRUE(badAll);
    // The same bad operator gives 17236 here and 17244 from findOne, so the code tells which
    // helper refused the pattern.
    EXPECT_EQ(17236, badAll->code);
}

// The helpers write through the update engine: an insert is logged whole,
// a replacement under its _id with the document it leaves.
TEST_F(HelpersTest, UpsertLogsAnInsertOrAReplacementUnderItsId) {
    Lock::GlobalWrite lk;
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;
    Helpers::upsert(kHelpersNs, DOC("_id" << 1 << "v" << 1));
    // The last argument marks the write as part of a migration, and the listener must receive that
    // mark with the entry.
    Helpers::upsert(kHelpersNs, DOC("_id" << 1 << "v" << 2), true);
    ASSERT_EQ(2u, replication->entries.size());
    const unittest::RecordingWriteListener::Entry& inserted = replication->entries[0];
    EXPECT_EQ("i", inserted.op);
    EXPECT_EQ("{ _id: 1, v: 1 }", inserted.obj.toString());
    EXPECT_FALSE(inserted.hasO2);
    const unittest::RecordingWriteListener::Entry& replaced = replication->entries[1];
    EXPECT_EQ("u", replaced.op);
    EXPECT_EQ(kHelpersNs, replaced.ns);
    EXPECT_EQ("{ _id: 1, v: 2 }", replaced.obj.toString());
    // The replacement carries its _id pattern apart from the new document, whereas the insert
    // above has no second object at all.
    EXPECT_EQ("{ _id: 1 }", replaced.o2.toString());
    EXPECT_TRUE(replaced.fromMigrate);
}

TEST_F(HelpersTest, UpsertWithoutIdFailsItsCheck) {
    Lock::GlobalWrite lk;
    // The failure is a verify and not a user assertion, and the second argument is the text of the
    // condition that must fail. Rewording that condition in the helper breaks this test.
    EXPECT_TRUE(failsVerify([] { Helpers::upsert(kHelpersNs, DOC("v" << 1)); }, "e.type()"));
}

// Follows one document through its replacements. The documents passed in have no _id, so the
// stored one gets a generated ObjectId, and the later replacement must keep that value instead of
// making a new one.
TEST_F(HelpersTest, SingletonAndScans) {
    Lock::GlobalWrite lk;
    // Asked before the test has written anything, so a collection with no documents yet must be
    // answered with true and not with an error.
    EXPECT_TRUE(Helpers::isCollectionEmpty(kHelpersNs));
    Helpers::replaceSingleton(kHelpersNs, DOC("v" << 1));
    Helpers::replaceSingleton(kHelpersNs, DOC("v" << 2));
    EXPECT_FALSE(Helpers::isCollectionEmpty(kHelpersNs));
    BSONObj first;
    ASSERT_TRUE(Helpers::getFirstDocument(kHelpersNs, first));
    EXPECT_EQ(2, first.getField("v").numberInt());
    EXPECT_EQ(ObjectId, first.getField("_id").type());
    Helpers::replaceSingletonGod(kHelpersNs, DOC("v" << 3), false);
    BSONObj last;
    ASSERT_TRUE(Helpers::getLastDocument(kHelpersNs, last));
    EXPECT_EQ(3, last.getField("v").numberInt());
    EXPECT_EQ(first.getField("_id").toString(), last.getField("_id").toString());
    Helpers::emptyCollection(kHelpersNs);
    EXPECT_TRUE(Helpers::isCollectionEmpty(kHelpersNs));
}

TEST_F(HelpersTest, EnsureIndexAndShardKeyIndex) {
    fill(1);
    Lock::GlobalWrite lk;
    Client::Context ctx(kHelpersNs);
    Helpers::ensureIndex(kHelpersNs, DOC("b" << 1 << "c" << 1), false, "b_1_c_1");
    // Asking again for the same key under the same name must pass quietly, since callers use this
    // to make sure an index is there.
    Helpers::ensureIndex(kHelpersNs, DOC("b" << 1 << "c" << 1), false, "b_1_c_1");
    BSONObj pattern;
    // {b: 1} is a prefix of the index {b: 1, c: 1}, so that index serves as shard key index and
    // its whole pattern is returned. {c: 1} below is refused because c is not the leading field.
    ASSERT_TRUE(Helpers::shardKeyIndexPatternLocked(kHelpersNs, DOC("b" << 1), pattern));
    EXPECT_EQ(DOC("b" << 1 << "c" << 1).toString(), pattern.toString());
    EXPECT_FALSE(Helpers::shardKeyIndexPatternLocked(kHelpersNs, DOC("c" << 1), pattern));
}

// One helper keeps the values and blanks the names; the other keeps the names and turns each value
// into 1, whatever its type, so "q" and 7 both become ascending keys.
TEST_F(HelpersTest, KeyForms) {
    EXPECT_EQ(DOC("" << 1 << "" << "x").toString(), Helpers::stripFieldNames(DOC("a" << 1 << "b" << "x")).toString());
    EXPECT_EQ(DOC("a" << 1 << "b" << 1).toString(),
              Helpers::keyPatternFromObject(DOC("a" << "q" << "b" << 7)).toString());
}

TEST_F(HelpersTest, LocationsInRangeStopsKeepingPastTheChunkSize) {
    // Ten documents of 96 bytes: a limit of 300 / 96 * 130 / 100 = 3
    // locations, so the fourth marks the chunk as too large.
    fill(10, 96);
    std::set<DiskLoc> locs;
    long long numDocs = 0;
    long long size = 0;
    // The size limit bounds only the locations kept. Counting goes on to the end of the range,
    // which is why the set stops at 4 while the count reaches 10 and the size 10 * 96 = 960. The
    // same 960 is the whole text of the error, so a caller can read the true size from it.
    const Status status = Helpers::locationsInRange(KeyRange(kHelpersNs, DOC("a" << 0), DOC("a" << 100), DOC("a" << 1)), 300,
                                                    &locs, &numDocs, &size);
    EXPECT_EQ(ErrorCode::InvalidLength, status.code());
    EXPECT_EQ("960", status.reason());
    EXPECT_EQ(4u, locs.size());
    EXPECT_EQ(10, numDocs);
    EXPECT_EQ(960, size);

    // Emptied so that its size below counts the second call alone. The count is deliberately left
    // at 10: finding 3 afterwards shows that the call sets it afresh and does not add to it.
    locs.clear();
    // The lower bound belongs to the range and the upper one does not, so [2, 5) gives 2, 3 and 4.
    ASSERT_TRUE(Helpers::locationsInRange(KeyRange(kHelpersNs, DOC("a" << 2), DOC("a" << 5), DOC("a" << 1)), 10000, &locs,
                                          &numDocs, &size)
                    .isOK());
    EXPECT_EQ(3, numDocs);
    EXPECT_EQ(3u, locs.size());
    // No index starts with z, and without one the range cannot be walked, so the call reports that
    // instead of an empty range.
    EXPECT_EQ(ErrorCode::IndexNotFound,
              Helpers::locationsInRange(KeyRange(kHelpersNs, DOC("z" << 0), DOC("z" << 1), DOC("z" << 1)), 1, &locs,
                                        &numDocs, &size)
                  .code());
}

TEST_F(HelpersTest, RemoveRangeLogsADocumentWithoutIdWhole) {
    // A collection without an _id index holds a document without _id.
    const BSONObj withoutId = DOC("a" << 1 << "s" << "no id");
    {
        // The lock and the context end with this block, before the removal, which does its own
        // locking.
        Lock::GlobalWrite lk;
        Client::Context ctx(kHelpersNs);
        const BSONObj options = DOC("autoIndexId" << false);
        Collection* c = ctx.db()->createCollection(kHelpersNs, false, &options);
        ASSERT_TRUE(c->getIndexCatalog()
                        ->createIndex(DOC("ns" << kHelpersNs << "key" << DOC("a" << 1) << "name" << "a_1"), false, false)
                        .isOK());
        ASSERT_TRUE(c->insertDocument(DOC("_id" << 1 << "a" << 1), false).isOK());
        ASSERT_TRUE(c->insertDocument(withoutId, false).isOK());
    }
    // Installed after the inserts, so the entries can come from the removal alone.
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;
    EXPECT_EQ(2, Helpers::removeRangeUnlocked(KeyRange(kHelpersNs, DOC("a" << 1), DOC("a" << 2), DOC("a" << 1)), false,
                                              false, nullptr, false, false));
    std::vector<std::string> patterns;
    for (const auto& entry : replication->entries) {
        EXPECT_EQ("d", entry.op);
        patterns.push_back(entry.obj.toString());
    }
    // Both documents have a = 1, so their order in the index is no part of what is tested. After
    // sorting, "{ _id" comes before "{ a" because the underscore precedes the small letters.
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ((std::vector<std::string>{"{ _id: 1 }", withoutId.toString()}), patterns);
}

TEST_F(HelpersTest, RemoveRangeDeletesTheRangeAndSavesEachDocument) {
    fill(10);
    std::filesystem::path file;
    {
        // The saver lives only in this block, so it is gone before the file is read further down
        // and nothing it might still hold back is missing from the bytes. Its path is copied out
        // first, since the saver cannot be asked for it afterwards.
        Helpers::RemoveSaver saver("moveChunk", kHelpersNs, "post-cleanup");
        file = saver.file();
        EXPECT_EQ(3, Helpers::removeRangeUnlocked(KeyRange(kHelpersNs, DOC("a" << 3), DOC("a" << 6), DOC("a" << 1)), false,
                                                  false, &saver, false, false));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 6, 7, 8, 9}), remainingIds());

    // The flag after the range makes the upper bound inclusive, so 8 and 9 both go. With false, as
    // in the call above, only 8 would.
    EXPECT_EQ(2, Helpers::removeRangeUnlocked(KeyRange(kHelpersNs, DOC("a" << 8), DOC("a" << 9), DOC("a" << 1)), true,
                                              false, nullptr, false, false));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 6, 7}), remainingIds());

    // A range over s has no index to follow. The answer is -1 and not 0, so a caller can tell
    // "could not look" from "nothing there".
    EXPECT_EQ(-1, Helpers::removeRangeUnlocked(KeyRange(kHelpersNs, DOC("s" << 0), DOC("s" << 1), DOC("s" << 1)), false,
                                               false, nullptr, false, false));

    // The file holds the removed documents whole, in deletion order.
    EXPECT_EQ(std::filesystem::path(storageGlobalParams.dbpath) / "moveChunk" / kHelpersNs, file.parent_path());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the name begins with this prefix. What follows the prefix is left unchecked.
    EXPECT_EQ(0u, file.filename().string().rfind("post-cleanup.", 0));
    EXPECT_EQ(".bson", file.extension().string());
    const std::string bytes = unittest::fileBytes(file);
    std::vector<int> saved;
    // The documents stand one after another with nothing between them. Each BSON document begins
    // with its own length, so adding objsize leads to the next: with 40 bytes each, the offsets
    // are 0, 40 and 80, and the loop ends at 120.
    for (std::size_t ofs = 0; ofs < bytes.size();) {
        const BSONObj doc(bytes.data() + ofs);
        saved.push_back(doc.getField("a").numberInt());
        ofs += doc.objsize();
    }
    EXPECT_EQ((std::vector<int>{3, 4, 5}), saved);
}

TEST_F(HelpersTest, RemoveRangeOfOrphansStopsAtTheFirstDocumentTheShardOwnsOrReceives) {
    struct Case {
        unittest::OwnedRangesView::Ranges owned, pending;
        long long removed;
        std::vector<int> remaining;
    };
    // In the first case 0 to 4 go and the removal stops at 5, the first owned document. In the
    // second it stops at 3, which the shard is only receiving, and leaves 4 and 5 too, although
    // they lie in neither range. With no ranges at all the ten documents go, and with everything
    // owned none does.
    for (const Case& c : std::vector<Case>{
             {{{5, 10}}, {}, 5, {5, 6, 7, 8, 9}},
             {{{6, 10}}, {{3, 4}}, 3, {3, 4, 5, 6, 7, 8, 9}},
             {{}, {}, 10, {}},
             {{{0, 10}}, {}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
         }) {
        SCOPED_TRACE(c.removed);
        fill(10);
        unittest::ScopedHook<ShardingFace, unittest::ShardedNamespacesFace> face;
        face->views[kHelpersNs] = std::make_shared<unittest::OwnedRangesView>("a", c.owned, c.pending);
        unittest::LogCapture capture;
        EXPECT_EQ(c.removed,
                  Helpers::removeRangeUnlocked(KeyRange(kHelpersNs, DOC("a" << 0), DOC("a" << 10), DOC("a" << 1)),
                                               false, false, nullptr, true, true));
        EXPECT_EQ(c.remaining, remainingIds());
        // An early stop must be logged once, with the first remaining document named, for instance
        // "at document { _id: 5". When nothing remains, the text is cut to its general part and
        // expected 0 times, so no stop at any document is let through.
        const std::string stop =
            c.remaining.empty() ? "" : " at document { _id: " + std::to_string(c.remaining.front());
        EXPECT_EQ(c.remaining.empty() ? 0 : 1,
                  capture.count("aborting migration cleanup for chunk { : 0 } to { : 10 }" + stop));
        Lock::GlobalWrite lk;
        Client::Context ctx(kHelpersNs);
        // Each case fills the collection anew with the ids 0 to 9, so what the last one left must
        // go first.
        ASSERT_TRUE(ctx.db()->dropCollection(kHelpersNs).isOK());
    }

    // Without metadata no document can be shown to be an orphan.
    fill(3);
    // No view is set for the namespace this time. The removal must then take nothing, which
    // differs from the third case above, where a view without ranges lets everything go.
    unittest::ScopedHook<ShardingFace, unittest::ShardedNamespacesFace> face;
    EXPECT_EQ(0, Helpers::removeRangeUnlocked(KeyRange(kHelpersNs, DOC("a" << 0), DOC("a" << 10), DOC("a" << 1)),
                                              false, false, nullptr, true, true));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), remainingIds());
}

// A replica-set member whose secondary never catches up: every wait for a
// second member runs out. The kill of the calling operation comes with the
// wait numbered killAtWait (none when 0).
class LaggingSecondaryFace final : public ReplicationFace {
public:
    ReplicationMode mode() override {
        return ReplicationMode::kReplicaSet;
    }
    // Checks that the wait is for the client's latest operation and for two members, this one and
    // one secondary, and then answers false for "not reached in time". The seconds are only added
    // up and never slept.
    bool waitForReplication(const OpTime& op, int numNodes, int maxSeconds) override {
        EXPECT_EQ(cc().getLastOp(), op);
        EXPECT_EQ(2, numNodes);
        ++waits;
        waitedSeconds += maxSeconds;
        // The counter goes up before this comparison, so the first wait is number 1 and killAtWait
        // 0 never matches. The kill only marks the operation; this wait still ends in an ordinary
        // false, and the caller has to notice the mark itself.
        if (waits == killAtWait)
            killCurrentOp.kill(cc().curop()->opNum());
        return false;
    }

    int waits = 0;
    int waitedSeconds = 0;
    int killAtWait = 0;
};

// Under secondary throttle each delete waits for a secondary, as long as
// the bound allows, and then goes on; a kill ends the wait and the removal.
TEST_F(HelpersTest, RemoveRangeUnderSecondaryThrottleWaitsForASecondaryUpToItsBoundAndStopsWhenKilled) {
    fill(6);
    const KeyRange firstTwo(kHelpersNs, DOC("a" << 0), DOC("a" << 2), DOC("a" << 1));
    {
        unittest::ScopedHook<ReplicationFace, LaggingSecondaryFace> face;
        unittest::LogCapture capture;
        EXPECT_EQ(2, Helpers::removeRangeUnlocked(firstTwo, false, true, nullptr, false, false));
        // The sum is checked and not the number of waits, so the removal may split its sixty
        // seconds into pieces of any length.
        EXPECT_EQ(120, face->waitedSeconds) << "sixty seconds after each of the two deletes";
        EXPECT_EQ(2, capture.count("replication to secondaries for removeRange at least 60 seconds behind"));
    }
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5}), remainingIds());

    const KeyRange rest(kHelpersNs, DOC("a" << 2), DOC("a" << 6), DOC("a" << 1));
    {
        unittest::ScopedHook<ReplicationFace, LaggingSecondaryFace> face;
        // The third wait still falls within the sixty seconds after the first delete, as the ids
        // left below show: 2 is gone and 3 is not. The bound is thus spent in several short waits,
        // with a look for a kill between them.
        face->killAtWait = 3;
        const auto thrown =
            thrownException([&] { Helpers::removeRangeUnlocked(rest, false, true, nullptr, false, false); });
        // Comes before the ASSERT, which would return from the test on failure, so the killed
        // operation is not left behind for whatever runs next.
        cc().curop()->reset();
        ASSERT_TRUE(thrown);
        EXPECT_EQ(ErrorCode::Interrupted, thrown->code);
        EXPECT_EQ(3, face->waits) << "the wait ends at the first look after the kill";
    }
    EXPECT_EQ((std::vector<int>{3, 4, 5}), remainingIds());

    // Without the throttle a kill stops the removal after the delete it
    // came with.
    {
        // The kill is already set when the removal starts, yet one document, 3, still goes. The
        // look for a kill follows a delete and does not precede the first one.
        killCurrentOp.kill(cc().curop()->opNum());
        const auto thrown =
            thrownException([&] { Helpers::removeRangeUnlocked(rest, false, false, nullptr, false, false); });
        cc().curop()->reset();
        ASSERT_TRUE(thrown);
        EXPECT_EQ(ErrorCode::Interrupted, thrown->code);
    }
    EXPECT_EQ((std::vector<int>{4, 5}), remainingIds());
}

// The names given to the saver become parts of a path, so these cases use parent steps, an
// absolute path and slashes inside the reason. Joining an absolute path with std::filesystem would
// drop the data directory altogether, hence the "/tmp" case.
TEST_F(HelpersTest, RemoveSaverFilesStayInsideTheDataDirectory) {
    const std::filesystem::path dbpath(storageGlobalParams.dbpath);
    struct Case {
        std::string a, b, why;
    };
    for (const Case& c : std::vector<Case>{{"moveChunk", "../../outside", "why"},
                                           {"..", "..", "x/../../y"},
                                           {"/tmp", "", "."}}) {
        SCOPED_TRACE(c.a + " " + c.b + " " + c.why);
        Helpers::RemoveSaver saver(c.a, c.b, c.why);
        saver.saveDocument(DOC("_id" << 1));
        // Both paths are resolved before they are compared, so parent steps and symbolic links
        // count by where they lead. The relative path of a file outside the directory would begin
        // with "..", and an empty one would mean that no relative path exists.
        const std::filesystem::path file = std::filesystem::weakly_canonical(saver.file());
        const std::filesystem::path rel = file.lexically_relative(std::filesystem::weakly_canonical(dbpath));
        EXPECT_FALSE(rel.empty());
        EXPECT_NE("..", rel.begin()->string());
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    // One of the two names is enough, as the "/tmp" case with its empty second name shows. Only
    // when both are empty does the check fail.
    EXPECT_TRUE(failsVerify([] { Helpers::RemoveSaver("", "", "why"); }, "a.size() || b.size()"));
}

TEST_F(HelpersTest, RemoveSaverDirectoriesAndFileAreForTheOwnerAlone) {
    const std::filesystem::path dbpath(storageGlobalParams.dbpath);
    Helpers::RemoveSaver saver("moveChunk", kHelpersNs, "post-cleanup");
    // A document is saved first so that the directories and the file exist when their permissions
    // are read.
    ASSERT_TRUE(saver.saveDocument(DOC("_id" << 1)).isOK());
    struct Case {
        std::filesystem::path path;
        unsigned permissions;
    };
    // Both directory levels are checked, since each is created on the way to the file. The modes
    // are octal: 0700 lets the owner alone list and enter, and 0600 lets the owner alone read and
    // write.
    for (const Case& c : std::vector<Case>{{dbpath / "moveChunk", 0700},
                                           {dbpath / "moveChunk" / kHelpersNs, 0700},
                                           {saver.file(), 0600}}) {
        SCOPED_TRACE(c.path.string());
        unsigned permissions = 0;
        ASSERT_EQ(0, platform::filePermissions(c.path.string(), &permissions));
        EXPECT_EQ(c.permissions, permissions);
    }
}

}  // namespace
}  // namespace telvo
