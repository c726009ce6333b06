/*
 * Runs a B-tree access method through inserts, removals, updates, lookups and validation, and
 * compares what the tree then holds with entries written out by hand or produced by getKeys. A
 * test calls openIndex first. That gives each document a record in locs but puts no key into the
 * tree; insertDoc(i) then indexes document i, and walk reads the tree back in order as (key,
 * record) pairs. Counts often start at -1, so that an expected 0 proves the call wrote it. The
 * last test leaves the fixture's index aside and goes through a real collection instead.
 */
#include "telvo/db/index/btree_based_access_method.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/db/structure/btree/index_counters.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using Entries = std::vector<std::pair<int, DiskLoc>>;

class AccessMethodTest : public unittest::IndexTest {
protected:
    // { _id: id, a: [values...] }.
    static BSONObj arrayDoc(int id, std::initializer_list<int> values) {
        BSONObjBuilder b;
        b.append("_id", id);
        BSONArrayBuilder a;
        for (int v : values)
            a.append(v);
        b.appendArray("a", a.arr());
        return b.obj();
    }

    // Runs both halves of an update: validateUpdate fills the ticket, and update applies it. If
    // validation refuses, the tree is not touched and numUpdated keeps the value the caller gave
    // it.
    Status update(std::size_t from, const BSONObj& to, UpdateTicket* ticket, long long* numUpdated,
                  bool dupsAllowed = false) {
        InsertDeleteOptions options;
        options.dupsAllowed = dupsAllowed;
        // The old keys come from the stored record, and nothing here rewrites that record. A
        // second call for the same position therefore starts from the original document again,
        // whatever the tree holds by then.
        const Status validated = access->validateUpdate(locs[from].obj(), to, locs[from], options, ticket);
        if (!validated.isOK())
            return validated;
        return access->update(*ticket, numUpdated);
    }

    // Generated documents into an index of the version: see the tests below.
    void expectInsertHoldsTheEntriesOfGetKeys(int version);
};

TEST_F(AccessMethodTest, InsertAddsEveryDistinctKeyAndMarksMultikeyFromTwoKeys) {
    struct Case {
        BSONObj doc;
        long long keys;
        bool multikey;
    };
    // The document with several keys must stay last: isMultikey belongs to the whole index, so
    // once it is set it would hide the false expected for a single-key document.
    const Case cases[] = {
        {doc(1, 5), 1, false},
        {arrayDoc(2, {7, 7}), 1, false},  // equal array members are one key
        {arrayDoc(3, {8, 9, 10}), 3, true},
    };
    std::vector<BSONObj> docs;
    for (const Case& c : cases)
        docs.push_back(c.doc);
    openIndex(pattern("a"), docs);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        long long n = -1;
        ASSERT_TRUE(insertDoc(i, false, &n).isOK());
        EXPECT_EQ(n, cases[i].keys) << i;
        EXPECT_EQ(entry->isMultikey(), cases[i].multikey) << i;
    }
    // The third document owns three entries with the same record, which makes 1 + 1 + 3 = 5 keys
    // in total.
    EXPECT_EQ(walk(), (Entries{{5, locs[0]}, {7, locs[1]}, {8, locs[2]}, {9, locs[2]}, {10, locs[2]}}));
    long long numKeys = 0;
    ASSERT_TRUE(access->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, 5);
}

TEST_F(AccessMethodTest, DuplicateInUniqueIndexRollsBackTheDocumentsEarlierKeys) {
    // Document 2 collides on its third key, so there is something to undo before the failure and
    // something left untried after it.
    openIndex(pattern("a"), {doc(1, 3), arrayDoc(2, {1, 2, 3, 4})}, flag("unique"));
    ASSERT_TRUE(insertDoc(0).isOK());

    long long n = -1;
    const Status s = insertDoc(1, false, &n);
    EXPECT_EQ(s.code(), ErrorCode::DuplicateKey);
    EXPECT_EQ(s.location(), 11000);
    EXPECT_NE(s.reason().find("E11000 duplicate key error index: test.c.$idx  dup key: "), std::string::npos)
        << s.reason();
    EXPECT_EQ(n, 0);
    // Keys 1 and 2 went in before 3 failed and were taken out again; 4 was
    // never tried.
    EXPECT_EQ(walk(), (Entries{{3, locs[0]}}));
    // The refused document has four keys, yet the index is not marked, because a failed insert
    // must leave no trace in the flag either.
    EXPECT_FALSE(entry->isMultikey());
}

TEST_F(AccessMethodTest, AFailureOtherThanADuplicateKeepsItsOwnCode) {
    const BSONObj tooLarge = BSONObjBuilder().append("_id", 2).append("a", std::string(2000, 'x')).obj();
    // The index is unique on purpose: the insert has to tell a duplicate from other failures and
    // must not report this one as DuplicateKey.
    openIndex(pattern("a"), {doc(1, 1), tooLarge}, flag("unique"));
    ASSERT_TRUE(insertDoc(0).isOK());

    long long n = -1;
    const Status s = insertDoc(1, false, &n);
    EXPECT_EQ(s.code(), ErrorCode::InternalError);
    EXPECT_EQ(s.location(), 17280);
    EXPECT_NE(s.reason().find("key too large to index"), std::string::npos) << s.reason();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(walk(), (Entries{{1, locs[0]}}));
}

// Whether a key too large to index fails the write is the caller's
// decision: a node that takes writes for the database refuses the write, a
// secondary keeps what its primary accepted and goes on without the key.
TEST_F(AccessMethodTest, ATooLargeKeyFailsInsertsAndUpdatesOnlyWhereWritesAreTaken) {
    const BSONObj tooLarge = BSONObjBuilder().append("_id", 2).append("a", std::string(2000, 'x')).obj();
    openIndex(pattern("a"), {doc(1, 1), tooLarge});
    ASSERT_TRUE(insertDoc(0).isOK());
    EXPECT_EQ(insertDoc(1).location(), 17280);

    UpdateTicket refusedTicket;
    long long n = -1;
    // An insert hands the refusal back as a Status, while an update lets it out as an exception,
    // so the call is wrapped to catch it. The walk below still finds key 1, so the old key is not
    // removed before the new one is refused.
    const auto refusedUpdate = unittest::thrownException([&] { (void)update(0, tooLarge, &refusedTicket, &n); });
    ASSERT_TRUE(refusedUpdate);
    EXPECT_EQ(refusedUpdate->code, 17280);
    EXPECT_EQ(walk(), (Entries{{1, locs[0]}}));

    // The hook lasts until the end of the test, so every call from here on runs as on a node that
    // takes no writes.
    const unittest::ScopedHook<ReplicationFace, unittest::TakesNoWritesForTest> secondary;
    EXPECT_TRUE(insertDoc(1).isOK());
    UpdateTicket ticket;
    EXPECT_TRUE(update(0, tooLarge, &ticket, &n).isOK());
    // Both calls succeeded without adding anything: the insert skipped its only key, and the
    // update removed key 1 and skipped the replacement.
    EXPECT_TRUE(walk().empty());
}

TEST_F(AccessMethodTest, DupsAllowedLetsEqualKeysOfOtherRecordsIn) {
    openIndex(pattern("a"), {doc(1, 3), doc(2, 3)}, flag("unique"));
    ASSERT_TRUE(insertDoc(0).isOK());
    // The second argument is dupsAllowed, which overrides the unique flag for this one call. Equal
    // keys then stand in record order.
    ASSERT_TRUE(insertDoc(1, true).isOK());
    EXPECT_EQ(walk(), (Entries{{3, locs[0]}, {3, locs[1]}}));
}

TEST_F(AccessMethodTest, SameKeyAndRecordAgainIsSkippedOnlyWhileTheIndexIsBuilt) {
    openIndex(pattern("a"), {doc(1, 3)});
    ASSERT_TRUE(insertDoc(0).isOK());

    // While the entry is not ready, a pair that is already present is passed over, and the count
    // of 0 shows that nothing was added.
    entry->setIsReady(false);
    long long n = -1;
    EXPECT_TRUE(insertDoc(0, false, &n).isOK());
    EXPECT_EQ(n, 0);

    // The same entry again is no duplicate of another document.
    entry->setIsReady(true);
    const Status again = insertDoc(0, false, &n);
    EXPECT_EQ(again.code(), ErrorCode::InternalError);
    EXPECT_EQ(again.location(), 10287);

    // With duplicates allowed the failure is an internal error and is logged.
    unittest::LogCapture logs;
    const Status allowed = insertDoc(0, true, &n);
    EXPECT_EQ(allowed.code(), ErrorCode::InternalError);
    EXPECT_EQ(allowed.location(), 10287);
    // The message runs the index namespace and the document's _id together, which is why "$idx" is
    // followed directly by "_id: 1".
    EXPECT_EQ(logs.count(" caught assertion addKeysToIndex test.c.$idx_id: 1"), 1);
    EXPECT_EQ(walk(), (Entries{{3, locs[0]}}));
}

TEST_F(AccessMethodTest, RemoveCountsWhatItFoundAndLogsTheRestWhenAsked) {
    openIndex(pattern("a"), {arrayDoc(1, {1, 2}), doc(2, 9)});
    ASSERT_TRUE(insertDoc(0).isOK());

    InsertDeleteOptions options;
    options.logIfError = true;
    unittest::LogCapture logs;
    long long n = -1;
    // Document 2 was never inserted, so its key 9 cannot be found. That is still OK as a status;
    // only the count of 0 and the log line tell of it.
    ASSERT_TRUE(access->remove(locs[1].obj(), locs[1], options, &n).isOK());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(logs.count("unindex failed (key too big?) test.c.$idx key: { : 9 } _id: 2"), 1);

    ASSERT_TRUE(access->remove(locs[0].obj(), locs[0], options, &n).isOK());
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(walk().empty());
}

TEST_F(AccessMethodTest, UpdateInsertsTheAddedKeysAndRemovesTheRemovedOnes) {
    openIndex(pattern("a"), {arrayDoc(1, {1, 2})});
    ASSERT_TRUE(insertDoc(0).isOK());
    entry->setMultikey();

    UpdateTicket ticket;
    long long n = -1;
    // From {1, 2} to {2, 3, 4}, key 1 goes, 2 stays, and 3 and 4 are added. The count of 2 covers
    // the added keys only, not the removed one.
    ASSERT_TRUE(update(0, arrayDoc(1, {2, 3, 4}), &ticket, &n).isOK());
    EXPECT_EQ(n, 2);
    EXPECT_EQ(walk(), (Entries{{2, locs[0]}, {3, locs[0]}, {4, locs[0]}}));

    // Unchanged keys: nothing to do.
    ASSERT_TRUE(access->validateUpdate(arrayDoc(1, {2, 3, 4}), arrayDoc(1, {4, 3, 2}), locs[0],
                                       InsertDeleteOptions(), &ticket)
                    .isOK());
    // validateUpdate was called directly because the stored record still says {1, 2}. Both sides
    // give the same key set in another order, so the refilled ticket has nothing to add or remove.
    ASSERT_TRUE(access->update(ticket, &n).isOK());
    EXPECT_EQ(n, 0);
}

TEST_F(AccessMethodTest, UpdateToTwoKeysMarksMultikey) {
    openIndex(pattern("a"), {doc(1, 1)});
    ASSERT_TRUE(insertDoc(0).isOK());
    EXPECT_FALSE(entry->isMultikey());
    UpdateTicket ticket;
    long long n = 0;
    ASSERT_TRUE(update(0, arrayDoc(1, {1, 2}), &ticket, &n).isOK());
    // Only key 2 is added, yet the index becomes multikey: what counts is that the new document
    // has two keys, not how many of them are new.
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(entry->isMultikey());
}

TEST_F(AccessMethodTest, UpdateOntoAnotherDocumentsUniqueKeyIsRefusedBeforeAnyWrite) {
    openIndex(pattern("a"), {doc(1, 1), doc(2, 2)}, flag("unique"));
    ASSERT_TRUE(insertDoc(0).isOK());
    ASSERT_TRUE(insertDoc(1).isOK());

    UpdateTicket ticket;
    long long n = -1;
    const Status s = update(0, doc(1, 2), &ticket, &n);
    EXPECT_EQ(s.code(), ErrorCode::DuplicateKey);
    EXPECT_EQ(s.reason(), "E11000 duplicate key error index: test.c.$idx  dup key: { : 2 }");
    // The refusal leaves the ticket invalid, and update must turn such a ticket away instead of
    // writing from it.
    EXPECT_FALSE(ticket.isValid());
    const Status refused = access->update(ticket, &n);
    EXPECT_EQ(refused.code(), ErrorCode::InternalError);
    EXPECT_EQ(refused.reason(), "Invalid updateticket in update");
    EXPECT_EQ(walk(), (Entries{{1, locs[0]}, {2, locs[1]}}));

    // The same update with duplicates allowed goes through.
    ASSERT_TRUE(update(0, doc(1, 2), &ticket, &n, true).isOK());
    EXPECT_EQ(walk(), (Entries{{2, locs[0]}, {2, locs[1]}}));
}

TEST_F(AccessMethodTest, InitializeAsEmptyOnlyOnce) {
    openIndex(pattern("a"), {});
    EXPECT_EQ(BtreeInterface::interfaceForVersion(1)->rootKeyCount(entry, entry->head()), 0);
    // openIndex has already given the index a root. An empty root counts as initialized, so the
    // second call is refused although there are no keys.
    const Status again = access->initializeAsEmpty();
    EXPECT_EQ(again.code(), ErrorCode::InternalError);
    EXPECT_EQ(again.reason(), "index already initialized");
}

TEST_F(AccessMethodTest, FindSingleAndTouchReadTheTree) {
    openIndex(pattern("a"), {doc(1, 4), doc(2, 4), doc(3, 6)});
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(insertDoc(i).isOK());
    // Two records hold key 4, and findSingle gives the lower one. A key that is absent gives a
    // null location, as 5 does below.
    EXPECT_EQ(access->findSingle(key(4)), locs[0]);
    EXPECT_EQ(access->findSingle(key(6)), locs[2]);
    EXPECT_TRUE(access->findSingle(key(5)).isNull());
    EXPECT_TRUE(access->touch(locs[2].obj()).isOK());
}

TEST_F(AccessMethodTest, VersionZeroIndexesKeepTheirKeysToo) {
    BSONObjBuilder v0;
    v0.append("v", 0);
    openIndex(pattern("a", -1), {doc(1, 1), doc(2, 2)}, v0.obj());
    ASSERT_TRUE(insertDoc(0).isOK());
    ASSERT_TRUE(insertDoc(1).isOK());
    // Descending: the larger key first.
    EXPECT_EQ(walk(), (Entries{{2, locs[1]}, {1, locs[0]}}));
    long long numKeys = 0;
    ASSERT_TRUE(access->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, 2);
}

// A document of one small key goes in without a key set; the index then
// holds exactly the entries getKeys gives, whichever road each document took:
// values of every common type, strings on both sides of the room for the
// key written in place, arrays and missing fields, and enough documents for
// the leaves to split. touch then locates the same keys.
void AccessMethodTest::expectInsertHoldsTheEntriesOfGetKeys(int version) {
    // The fixed seed makes a failure repeatable, and adding the version gives the two versions
    // different documents. The numbers are taken with % straight from the generator, whose
    // sequence the C++ standard fixes.
    std::mt19937 random(20261221 + version);
    std::vector<BSONObj> docs;
    constexpr int kDocuments = 600;
    for (int i = 0; i < kDocuments; ++i) {
        BSONObjBuilder b;
        b.append("_id", i);
        const int value = static_cast<int>(random() % 1000);
        switch (random() % 8) {
            case 0: b.append("a", value); break;
            // The shift takes every value but 0 out of the 32-bit range: 1 becomes 8589934592.
            case 1: b.append("a", static_cast<long long>(value) << 33); break;
            case 2: b.append("a", value / 7.0); break;
            // Lengths run from 0 to 69, one letter repeated: a value of 27 gives a string of 'b'.
            // This case draws a further random number, so changing it changes all later documents.
            case 3: b.append("a", std::string(random() % 70, static_cast<char>('a' + value % 26))); break;
            case 4: {
                // Room for 24 hex digits and the terminating zero: 255 becomes 22 zeros followed
                // by "ff".
                char hex[25];
                std::snprintf(hex, sizeof hex, "%024x", value);
                b.append("a", OID(std::string(hex)));
                break;
            }
            case 5: b.append("a", BSONObjBuilder().append("b", value).obj()); break;
            case 6: {
                BSONArrayBuilder a;
                // The two members always differ, so this case always gives two keys.
                a.append(value);
                a.append(value + 1);
                b.appendArray("a", a.arr());
                break;
            }
            default: break;  // no a: the null key
        }
        docs.push_back(b.obj());
    }
    BSONObjBuilder spec;
    spec.append("v", version);
    openIndex(pattern("a"), docs, spec.obj());

    std::vector<std::pair<BSONObj, DiskLoc>> expected;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        ASSERT_TRUE(insertDoc(i).isOK()) << docs[i];
        KeySet keys;
        access->getKeys(locs[i].obj(), &keys);
        // The key set ends with this pass of the loop, so each key is copied into memory of its
        // own before it is kept.
        for (const BSONObj& key : keys)
            expected.emplace_back(key.getOwned(), locs[i]);
    }
    // Keys that compare equal, such as the null keys of all documents without a, are placed by
    // record, the order in which the cursor must return them.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& l, const auto& r) {
        const int byKey = l.first.woCompare(r.first, BSONObj(), false);
        return byKey != 0 ? byKey < 0 : l.second < r.second;
    });
    std::unique_ptr<BtreeIndexCursor> cursor = newCursor();
    ASSERT_TRUE(cursor->seek(BSONObjBuilder().appendMinKey("").obj()).isOK());
    std::size_t n = 0;
    for (; !cursor->isEOF(); cursor->next(), ++n) {
        // Stops before expected is read past its end if the tree holds too many entries; the
        // comparison of n after the loop catches too few.
        ASSERT_LT(n, expected.size());
        EXPECT_EQ(cursor->getKey().woCompare(expected[n].first, BSONObj(), false), 0)
            << n << ": " << cursor->getKey() << " vs " << expected[n].first;
        EXPECT_EQ(cursor->getValue(), expected[n].second) << n;
    }
    EXPECT_EQ(n, expected.size());
    long long numKeys = 0;
    ASSERT_TRUE(access->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, static_cast<long long>(expected.size()));

    // touch takes the same road to the keys: it reads the buckets that
    // locating each key of getKeys reads, no more and no fewer.
    IndexCounters counted(true);
    // Points the global counters at the local ones and puts the earlier pointer back when the
    // method ends. It is declared after counted and so is destroyed first, which keeps the global
    // pointer from outliving its target.
    struct CountedHere {
        // This initializer runs before the constructor's body, so it saves the pointer before the
        // body replaces it.
        IndexCounters* const earlier = globalIndexCounters;
        explicit CountedHere(IndexCounters* counters) {
            globalIndexCounters = counters;
        }
        ~CountedHere() {
            globalIndexCounters = earlier;
        }
    } countedHere(&counted);
    const BtreeInterface* const tree = BtreeInterface::interfaceForVersion(version);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::int64_t before = counted.accesses();
        EXPECT_TRUE(access->touch(locs[i].obj()).isOK());
        const std::int64_t touched = counted.accesses() - before;
        KeySet keys;
        access->getKeys(locs[i].obj(), &keys);
        for (const BSONObj& key : keys) {
            // Position and found are outputs that locate requires; only the bucket accesses it
            // causes matter here.
            int position = 0;
            bool found = false;
            tree->locate(entry, entry->head(), key, position, found, DiskLoc(), 1);
        }
        // What remains after taking off the start and touch's share is what the locate calls read:
        // with 100 before, 3 for touch and 106 now, 106 - 100 - 3 = 3.
        EXPECT_EQ(touched, counted.accesses() - before - touched) << docs[i];
    }
}

TEST_F(AccessMethodTest, InsertHoldsTheEntriesOfGetKeysWhicheverRoadADocumentTakes) {
    expectInsertHoldsTheEntriesOfGetKeys(1);
}

TEST_F(AccessMethodTest, InsertHoldsTheEntriesOfGetKeysWhicheverRoadADocumentTakesInVersionZero) {
    expectInsertHoldsTheEntriesOfGetKeys(0);
}

// The whole road: a collection made by its database keeps its _id index
// through inserts and refuses a second document with the same _id.
TEST_F(AccessMethodTest, CollectionInsertsKeepTheIdIndex) {
    // The lock comes before the context and outlives it, since locals are destroyed in reverse
    // order.
    Lock::GlobalWrite lk;
    Client::Context ctx("test.e");
    Collection* collection = ctx.db()->createCollection("test.e");
    ASSERT_TRUE(collection);
    ASSERT_TRUE(collection->insertDocument(doc(1, 1), false).isOK());
    ASSERT_TRUE(collection->insertDocument(doc(2, 1), false).isOK());
    const StatusWith<DiskLoc> dup = collection->insertDocument(doc(1, 7), false);
    EXPECT_FALSE(dup.isOK());
    // The duplicate's number may arrive as the location or, when the location is 0, as the code
    // itself; either way it must be 11000.
    EXPECT_EQ(dup.getStatus().location() == 0 ? static_cast<int>(dup.getStatus().code()) : dup.getStatus().location(),
              11000)
        << dup.getStatus().toString();
    EXPECT_EQ(collection->numRecords(), 2);

    const IndexDescriptor* id = collection->getIndexCatalog()->findIdIndex();
    ASSERT_TRUE(id);
    auto* am = static_cast<BtreeBasedAccessMethod*>(collection->getIndexCatalog()->getIndex(id));
    // Both accepted documents have a = 1, so a hit on 2 can only come from _id values.
    EXPECT_FALSE(am->findSingle(key(2)).isNull());
    long long numKeys = 0;
    ASSERT_TRUE(am->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, 2);
}

}  // namespace
}  // namespace telvo
