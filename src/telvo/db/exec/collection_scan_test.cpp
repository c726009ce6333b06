/*
 * Runs CollectionScan against real collections and compares its answers, results and statistics
 * with expected ones. A scan is worked call by call against a listed sequence of states, or twice
 * over the same data, once in batches and once through plain work, with both outcomes required to
 * agree. The first work of a scan opens its iterator and reads no record, so expected sequences on
 * an existing collection begin with T. The yield tests follow the order a caller must keep:
 * prepareToYield, then the invalidation or drop, then recoverFromYield. One fixture serves plain
 * collections, the other capped ones, where tailing and a lost position behave differently.
 */
#include "telvo/db/exec/collection_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/db/catalog/capped_test_fixture.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/exec/counting_batch_test_support.h"
#include "telvo/db/exec/offering_batch_test_support.h"
#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using namespace stage_answers;

// The drop test and the capped-position test both expect this text exactly once, because
// recoverFromYield gives one warning for the two causes.
constexpr const char* kDroppedWarning = "collection dropped during yield of collscan or state deleted";

// The cast is unchecked, so it holds only for stats taken from a CollectionScan. The reference
// points into the stats object: read the field before a temporary from getStats() goes away at the
// end of the expression.
const CollectionScanStats& scanStats(const PlanStageStats& stats) {
    return static_cast<const CollectionScanStats&>(*stats.specific);
}

// Fixture for the plain collection kNs. Its helpers keep the value of a tied to the insertion
// position, so a result's number tells which record it came from.
class CollectionScanStageTest : public unittest::StageCollectionTest {
protected:
    // {_id: 1, a: 1} .. {_id: count, a: count}, in insertion (and storage)
    // order.
    std::vector<DiskLoc> insertNumbered(int count) {
        // The record of {a: n} is locs[n - 1]; the tests lean on this to go from a result back to
        // its location.
        std::vector<DiskLoc> locs;
        for (int a = 1; a <= count; ++a)
            locs.push_back(insert(DOC("_id" << a << "a" << a)));
        return locs;
    }

    // The defaults describe a full forward scan: no bound on documents examined and a null start,
    // which means the first record in the scan direction.
    static CollectionScanParams params(int direction = CollectionScanParams::FORWARD, uint64_t maxScan = 0,
                                       const DiskLoc& start = DiskLoc()) {
        CollectionScanParams p;
        p.ns = kNs;
        p.direction = direction;
        p.maxScan = maxScan;
        p.start = start;
        return p;
    }
};

// One scan with everything it should show: the state of each work call, the values handed out and
// the final counters.
struct ScanCase {
    const char* name;
    // Documents {a: 1} .. {a: docs}; -1: no collection at all.
    int docs;
    int direction;
    uint64_t maxScan;
    // The 1-based document to start at; 0: the natural start.
    int startAt;
    const char* filter;  // null: none
    // One state per call of work, so the length is also the expected count of works, including
    // calls made after the end or on a dead stage.
    std::vector<State> answers;
    // The a of each document handed out, in order; the length is also the expected count of
    // advanced.
    std::vector<int> results;
    // Counts rejected documents too, so it can exceed the number of results: with {a: {$gte: 3}}
    // over four documents it is 4 for 2 results.
    uint64_t docsTested;
};

// In the case with maxScan 2 and {a: 3} over five documents, the first T opens the iterator, the
// next two reject a: 1 and a: 2, and the bound then ends the scan before a: 3 is read, leaving no
// results and docsTested 2. A missing collection answers D at once, with no T before it.
const ScanCase kScanCases[] = {
    {"an empty collection opens, then ends", 0, 1, 0, 0, nullptr, {T, E, E}, {}, 0},
    {"a missing collection is dead for good", -1, 1, 0, 0, nullptr, {D, D}, {}, 0},
    {"forward in storage order", 3, 1, 0, 0, nullptr, {T, A, A, A, E}, {1, 2, 3}, 3},
    {"backward in reverse storage order", 3, -1, 0, 0, nullptr, {T, A, A, A, E}, {3, 2, 1}, 3},
    {"a filter frees the documents it rejects",
     4, 1, 0, 0, "{a: {$gte: 3}}", {T, T, T, A, A, E}, {3, 4}, 4},
    {"forward from a start record", 4, 1, 0, 3, nullptr, {T, A, A, E}, {3, 4}, 2},
    {"backward from a start record", 4, -1, 0, 3, nullptr, {T, A, A, A, E}, {3, 2, 1}, 3},
    {"maxScan bounds the documents examined, matching or not",
     5, 1, 2, 0, "{a: 3}", {T, T, T, E, E}, {}, 2},
    {"maxScan past the end changes nothing", 2, 1, 9, 0, nullptr, {T, A, A, E}, {1, 2}, 2},
};

TEST_F(CollectionScanStageTest, AnswersAndStatisticsFollowTheParameters) {
    for (const ScanCase& tc : kScanCases) {
        SCOPED_TRACE(tc.name);
        // Each case starts without a collection; the case with docs -1 depends on that, since
        // nothing below creates one for it.
        db()->dropCollection(kNs);
        std::vector<DiskLoc> locs;
        if (tc.docs >= 0) {
            // Called for its effect: with docs 0 no insert follows, yet the case needs an empty
            // collection, not a missing one.
            collection();
            locs = insertNumbered(tc.docs);
        }
        // The scan borrows the filter, so its owner is declared first and is destroyed after the
        // scan.
        std::unique_ptr<ParsedFilter> filter(tc.filter ? new ParsedFilter(tc.filter) : nullptr);
        WorkingSet ws;
        // startAt 3 picks locs[2]; startAt 0 passes a null location, which leaves the start to the
        // scan's direction.
        CollectionScan scan(params(tc.direction, tc.maxScan, tc.startAt ? locs[tc.startAt - 1] : DiskLoc()), &ws,
                            filter ? filter->get() : nullptr);

        // Statistics can be asked for before any work. The stage is not at its end then, even when
        // the collection will turn out to be missing.
        std::unique_ptr<PlanStageStats> before = scan.getStats();
        EXPECT_EQ(before->common.works, 0u);
        EXPECT_FALSE(before->common.isEOF);
        EXPECT_EQ(scanStats(*before).docsTested, 0u);

        EXPECT_EQ(checkAnswers(&scan, &ws, tc.answers), tc.results);
        // Holds for the missing collection as well, since a dead stage also reports its end.
        EXPECT_TRUE(scan.isEOF());
        std::unique_ptr<PlanStageStats> stats = scan.getStats();
        EXPECT_EQ(stats->stageType, STAGE_COLLSCAN);
        EXPECT_TRUE(stats->common.isEOF);
        EXPECT_EQ(stats->common.works, tc.answers.size());
        EXPECT_EQ(stats->common.advanced, tc.results.size());
        EXPECT_TRUE(stats->children.empty());
        EXPECT_EQ(scanStats(*stats).docsTested, tc.docsTested);
        // The clone has to carry the scan's own counter along with the common ones.
        EXPECT_EQ(scanStats(*stats->clone()).docsTested, tc.docsTested);
    }
}

TEST_F(CollectionScanStageTest, HandsOutBorrowedDocumentsAtTheirRecordsAndReusesRejectedIds) {
    const std::vector<DiskLoc> locs = insertNumbered(2);
    ParsedFilter filter("{a: 2}");
    WorkingSet ws;
    CollectionScan scan(params(), &ws, filter.get());
    WorkingSetID id = WorkingSet::INVALID_ID;
    // The three calls open the iterator, reject {a: 1} and hand out {a: 2}.
    ASSERT_EQ(scan.work(&id), PlanStage::NEED_TIME);
    ASSERT_EQ(scan.work(&id), PlanStage::NEED_TIME);
    ASSERT_EQ(scan.work(&id), PlanStage::ADVANCED);
    EXPECT_EQ(id, 0u) << "the rejected first document's id comes back";
    const WorkingSetMember* member = ws.get(id);
    EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_UNOWNED_OBJ);
    EXPECT_EQ(member->loc, locs[1]);
    // The member borrows its document, so it must show the very bytes the collection holds at that
    // location.
    EXPECT_EQ(member->obj.bytes(), collection()->docFor(locs[1]).bytes());
}

// A consumer that marks each result before freeing it (key data, a computed
// datum, an owned document) finds nothing of it in the next result, which
// holds its own record alone, whether documents were rejected between them
// or not.
TEST_F(CollectionScanStageTest, AReusedMemberHoldsOnlyItsOwnRecord) {
    const std::vector<DiskLoc> locs = insertNumbered(8);
    // Results 1 and 2 are neighbours, while 3 and 4 are rejected before 5, and 6 and 7 before 8,
    // so members are reused both directly and after rejections.
    ParsedFilter filter("{a: {$in: [1, 2, 5, 8]}}");
    WorkingSet ws;
    CollectionScan scan(params(), &ws, filter.get());
    std::vector<int> results;
    // Opening, eight documents and one call at the end need at most 10 works; the limit of 20
    // keeps a scan that never ends from hanging the test.
    for (int works = 0; works < 20 && !scan.isEOF(); ++works) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        if (scan.work(&id) != PlanStage::ADVANCED)
            continue;
        WorkingSetMember* member = ws.get(id);
        // Read before the member is overwritten below, and used to find the record this result
        // should hold.
        const int a = member->obj.getField("a").numberInt();
        results.push_back(a);
        EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_UNOWNED_OBJ);
        EXPECT_EQ(member->loc, locs[a - 1]);
        EXPECT_EQ(member->obj.bytes(), collection()->docFor(locs[a - 1]).bytes());
        EXPECT_TRUE(member->keyData.empty());
        for (int kind = 0; kind < WSM_COMPUTED_NUM_TYPES; ++kind)
            EXPECT_FALSE(member->hasComputed(static_cast<WorkingSetComputedDataType>(kind)));
        // From here the member is filled with marks that the checks above would catch in the next
        // result: key data, a computed datum, an owned document with a negative a, and another
        // state.
        member->keyData.emplace_back(DOC("a" << 1), DOC("" << a));
        member->addComputed(std::make_unique<TextScoreComputedData>(a));
        member->obj = DOC("a" << -a);
        member->state = WorkingSetMember::OWNED_OBJ;
        // Freeing gives the id back for the next result. Without it every result would need a
        // member of its own and the table would grow past one.
        ws.free(id);
    }
    EXPECT_EQ(results, std::vector<int>({1, 2, 5, 8}));
    EXPECT_EQ(ws.tableSize(), 1u) << "one member serves every result";
}

// What happens to the record the iterator stands on during a yield, and which document should come
// next.
struct InvalidationCase {
    const char* name;
    InvalidationType type;
    // Whether the record is really removed after the notice; a mutated record stays in place.
    bool deleteRecord;
    // The a of the first result after the yield.
    int next;
};

const InvalidationCase kInvalidationCases[] = {
    {"a deletion of the next record moves the scan past it", INVALIDATION_DELETION, true, 3},
    {"a mutation changes nothing", INVALIDATION_MUTATION, false, 2},
};

TEST_F(CollectionScanStageTest, InvalidationOfTheNextRecordDuringAYield) {
    for (const InvalidationCase& tc : kInvalidationCases) {
        SCOPED_TRACE(tc.name);
        db()->dropCollection(kNs);
        const std::vector<DiskLoc> locs = insertNumbered(4);
        WorkingSet ws;
        CollectionScan scan(params(), &ws, nullptr);
        // Once {a: 1} is handed out the iterator already stands on the second record, so locs[1]
        // is its position and not merely a record further on.
        EXPECT_EQ(checkAnswers(&scan, &ws, {T, A}), std::vector<int>{1});

        scan.prepareToYield();
        // The notice comes before the deletion, while the record is still in the collection and
        // the iterator can step from it to its successor.
        scan.invalidate(locs[1], tc.type);
        if (tc.deleteRecord)
            collection()->deleteDocument(locs[1]);
        scan.recoverFromYield();

        EXPECT_EQ(checkAnswers(&scan, &ws, {A}), std::vector<int>{tc.next});
        std::unique_ptr<PlanStageStats> stats = scan.getStats();
        EXPECT_EQ(stats->common.yields, 1u);
        EXPECT_EQ(stats->common.unyields, 1u);
        // A mutation counts as an invalidation too, although it leaves the scan where it was.
        EXPECT_EQ(stats->common.invalidates, 1u);
    }
}

// The iterator of a dropped collection points at a deleted collection
// object: the scan must see the drop without asking it.
TEST_F(CollectionScanStageTest, ACollectionDroppedDuringAYieldLeavesTheScanDead) {
    insertNumbered(3);
    WorkingSet ws;
    CollectionScan scan(params(), &ws, nullptr);
    EXPECT_EQ(checkAnswers(&scan, &ws, {T, A}), std::vector<int>{1});

    // Capturing starts before the yield so that the warning logged by recoverFromYield is caught.
    unittest::LogCapture log;
    scan.prepareToYield();
    ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    scan.recoverFromYield();

    EXPECT_EQ(log.count(kDroppedWarning), 1);
    EXPECT_TRUE(scan.isEOF());
    // Asked twice, because the stage must stay dead and not just report the drop once.
    checkAnswers(&scan, &ws, {D, D});
}

// Documents whose b takes every kind of value a filter tells apart: numbers
// of three types, strings, null, arrays, a sub-document, none at all, or two
// fields named b; a long name before it now and then, and c a sub-document
// for dotted paths.
std::vector<BSONObj> generatedScanDocuments(int count) {
    // A fixed seed gives the same documents on every run, so a failure can be repeated.
    std::mt19937 random(61);
    std::vector<BSONObj> docs;
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        // Ranges from -2 to 6. The cast comes before the subtraction because the generator's
        // values are unsigned and would wrap below zero.
        const int v = static_cast<int>(random() % 9) - 2;
        if (random() % 3 == 0)
            doc.append("a", v + 1);
        if (random() % 5 == 0)
            doc.append("a_name_longer_than_eight_bytes", v);
        switch (random() % 9) {
            case 0: doc.append("b", v); break;
            case 1: doc.append("b", v + 0.5); break;
            case 2: doc.append("b", static_cast<long long>(v)); break;
            // Gives the letters i to q; 'm' comes from v = 2, so {$gt: 'l'} and {$in: [1, 'm']}
            // have strings to accept and to reject.
            case 3: doc.append("b", std::string(1, static_cast<char>('k' + v))); break;
            case 4: doc.appendNull("b"); break;
            // The two-element array [v, v + 4], which a filter on b may match through either
            // element.
            case 5: doc.appendArray("b", DOC("0" << v << "1" << v + 4)); break;
            case 6: doc.append("b", DOC("d" << v)); break;
            case 7: break;
            // Two fields of the same name with different values: a batch path that picked another
            // b than work does would give another count.
            default: doc.append("b", v + 3).append("b", v); break;
        }
        if (random() % 2 == 0)
            doc.append("c", DOC("d" << v));
        docs.push_back(doc.obj());
    }
    return docs;
}

// The null entry stands for a scan without a filter. The others compare b with numbers, strings
// and null, follow dotted paths, or combine two fields.
const char* const kCountedFilters[] = {
    nullptr,
    "{b: {$lt: 3}}",
    "{b: 2}",
    "{b: {$gte: 1.5}}",
    "{b: {$gt: 'l'}}",
    "{b: null}",
    "{'c.d': {$lt: 1}}",
    "{'b.d': {$gte: 0}}",
    "{b: {$in: [1, 'm']}}",
    "{a: {$lte: 2}, b: {$gt: 0}}",
};

// A scan counted in batches of workCounting counts, answers, reports and
// yields as the same scan worked one call at a time, over generated
// documents under every filter, in both directions, with maxScan or not.
TEST_F(CollectionScanStageTest, CountingInBatchesAnswersAsWork) {
    insert(generatedScanDocuments(40));
    for (const char* json : kCountedFilters) {
        const OptionalFilter filter(json);
        for (const int direction : {1, -1}) {
            // 17 is below the 40 documents, so that scan stops at its bound. A bounded scan also
            // answers through work's own path, where an unbounded one uses the batch loop.
            for (const uint64_t maxScan : {uint64_t(0), uint64_t(17)}) {
                // 1 makes a batch of a single call, while 100 is more than the whole scan needs.
                for (const int batch : {1, 6, 16, 100}) {
                    SCOPED_TRACE(testing::Message() << (json ? json : "no filter") << " direction " << direction
                                                    << " maxScan " << maxScan << " batch " << batch);
                    WorkingSet batchedSet;
                    CollectionScan batched(params(direction, maxScan), &batchedSet, filter.get());
                    const unittest::CountingOutcome byBatches =
                        unittest::countByBatches(&batched, &batchedSet, batch, batch == 6 ? 2 : 0);
                    WorkingSet plainSet;
                    CollectionScan plain(params(direction, maxScan), &plainSet, filter.get());
                    // The plain scan is given the points at which the batched one yielded, so that
                    // both yield at the same places and their counters can be compared.
                    const unittest::CountingOutcome byWork =
                        unittest::countByWork(&plain, &plainSet, byBatches.yieldsAt);
                    unittest::expectSameCounting(byBatches, byWork);
                    // Makes sure the runs reached the end; two scans that stopped early in the
                    // same way would otherwise pass as equal.
                    EXPECT_EQ(byBatches.last, PlanStage::IS_EOF);
                    EXPECT_EQ(scanStats(*batched.getStats()).docsTested, scanStats(*plain.getStats()).docsTested);
                    // Only the batch that opens the scan works it one call
                    // at a time, a result there taking a member.
                    if (maxScan == 0) {
                        EXPECT_LE(batchedSet.tableSize(), 1u) << "a counted document takes no member";
                    }
                }
            }
        }
    }
}

// A scan worked in batches of workOffering hands its caller, offered or in
// members, the results the same scan worked one call at a time hands out,
// and answers, reports and yields as it does, over generated documents
// under every filter, in both directions, with maxScan or not, for a caller
// that takes none, some or all of them.
TEST_F(CollectionScanStageTest, OfferingInBatchesAnswersAsWork) {
    insert(generatedScanDocuments(40));
    // The three callers take nothing, the documents whose _id is a multiple of 3, and everything.
    // Mixing taken and refused offers within one batch is the middle one's part.
    const unittest::TakesResult takers[] = {
        [](const BSONObj&) { return false; },
        [](const BSONObj& obj) { return obj.getField("_id").numberInt() % 3 == 0; },
        [](const BSONObj&) { return true; },
    };
    for (const char* json : kCountedFilters) {
        const OptionalFilter filter(json);
        for (const int direction : {1, -1}) {
            for (const uint64_t maxScan : {uint64_t(0), uint64_t(17)}) {
                for (std::size_t taker = 0; taker < std::size(takers); ++taker) {
                    for (const int batch : {1, 6, 100}) {
                        SCOPED_TRACE(testing::Message() << (json ? json : "no filter") << " direction " << direction
                                                        << " maxScan " << maxScan << " taker " << taker << " batch "
                                                        << batch);
                        WorkingSet batchedSet;
                        CollectionScan batched(params(direction, maxScan), &batchedSet, filter.get());
                        const unittest::OfferingOutcome byBatches = unittest::offerByBatches(
                            &batched, &batchedSet, batch, batch == 6 ? 2 : 0, takers[taker]);
                        WorkingSet plainSet;
                        CollectionScan plain(params(direction, maxScan), &plainSet, filter.get());
                        // The same taker is used for both runs, since what is taken decides which
                        // results end up in members.
                        const unittest::OfferingOutcome byWork =
                            unittest::offerByWork(&plain, &plainSet, byBatches.yieldsAt, takers[taker]);
                        unittest::expectSameOffering(byBatches, byWork);
                        EXPECT_EQ(byBatches.last, PlanStage::IS_EOF);
                        EXPECT_EQ(scanStats(*batched.getStats()).docsTested, scanStats(*plain.getStats()).docsTested);
                    }
                }
            }
        }
    }
}

// A damaged record stops the count in batches where it stops the scan
// worked one call at a time, with the same error.
TEST_F(CollectionScanStageTest, CountingInBatchesRefusesADamagedRecordAsWork) {
    // The eighth of twelve records is damaged below, so the scan has counted documents before the
    // error and would have more to read after it.
    const std::vector<DiskLoc> locs = insert(generatedScanDocuments(12));
    Record* const record = locs[7].rec();
    // A BSON document starts with a four-byte length, so byte 4 is the type of its first field;
    // 0x20 is not a BSON type.
    const auto damageType = [&] { *static_cast<char*>(getDur().writingPtr(record->data() + 4, 1)) = 0x20; };
    const auto damageLink = [&] { getDur().writing(record)->nextOfs() = 0x7ffffff0; };
    for (const auto& damage : {std::function<void()>(damageType), std::function<void()>(damageLink)}) {
        // Covers both kinds of damage: the link lies in the record header, and the type byte is
        // the fifth of the eight document bytes kept.
        char saved[Record::HeaderSize + 8];
        std::memcpy(saved, record, sizeof(saved));
        damage();
        const ParsedFilter filter("{b: {$lt: 3}}");
        for (const int batch : {1, 16}) {
            WorkingSet batchedSet;
            CollectionScan batched(params(), &batchedSet, filter.get());
            const unittest::CountingOutcome byBatches = unittest::countByBatches(&batched, &batchedSet, batch, 0);
            WorkingSet plainSet;
            CollectionScan plain(params(), &plainSet, filter.get());
            const unittest::CountingOutcome byWork = unittest::countByWork(&plain, &plainSet, {});
            // Comparing the two outcomes is not enough: if neither run noticed the damage they
            // would still agree.
            EXPECT_NE(byBatches.error.find("bad document at"), std::string::npos) << byBatches.error;
            unittest::expectSameCounting(byBatches, byWork);
        }
        // Puts the record back so that the second damage is tested alone and not on top of the
        // first.
        std::memcpy(getDur().writingPtr(record, sizeof(saved)), saved, sizeof(saved));
    }
}

// Fixture for a capped collection. _capped must be set again whenever a test drops and recreates
// the collection, because the old object is gone.
class CappedCollectionScanStageTest : public unittest::CollectionScanTest {
protected:
    static constexpr const char* kCappedNs = "test.capped";
    static constexpr int kDocSize = 100;

    void SetUp() override {
        // The base is set up first, as creating the collection relies on it.
        unittest::CollectionScanTest::SetUp();
        _capped = createCapped(kCappedNs, {4096, 4096});
    }

    // {_id: id, a: id} of kDocSize bytes.
    DiskLoc insertNumbered(int id) {
        BSONObj bare = DOC("_id" << id << "a" << id << "s" << "");
        // bare has the same fields, so its size is what the document takes besides the padding;
        // the x's fill the rest up to kDocSize.
        BSONObj doc = DOC("_id" << id << "a" << id << "s" << std::string(kDocSize - bare.objsize(), 'x'));
        const StatusWith<DiskLoc> loc = _capped->insertDocument(doc, false);
        EXPECT_TRUE(loc.isOK()) << loc.getStatus().toString();
        // EXPECT_TRUE does not stop the test, so a failed insert returns a null location instead
        // of asking a failed status for its value.
        return loc.isOK() ? loc.getValue() : DiskLoc();
    }

    static CollectionScanParams tailableParams(uint64_t maxScan) {
        CollectionScanParams p;
        p.ns = kCappedNs;
        p.tailable = true;
        p.maxScan = maxScan;
        return p;
    }

    Collection* _capped = nullptr;
};

TEST_F(CappedCollectionScanStageTest, ATailableScanPicksUpRecordsAppendedAfterItsEnd) {
    // maxScan reached is an end like any other for a tailable scan.
    for (uint64_t maxScan : {uint64_t(0), uint64_t(2)}) {
        SCOPED_TRACE(maxScan);
        db()->dropCollection(kCappedNs);
        _capped = createCapped(kCappedNs, {4096, 4096});
        insertNumbered(1);
        insertNumbered(2);
        WorkingSet ws;
        CollectionScan scan(tailableParams(maxScan), &ws, nullptr);
        // The end is asked for twice, to show that it repeats while nothing is appended.
        EXPECT_EQ(checkAnswers(&scan, &ws, {T, A, A, E, E}), (std::vector<int>{1, 2}));
        // Appended without a yield around it: the next call of work has to find the new record by
        // itself.
        insertNumbered(3);
        EXPECT_EQ(checkAnswers(&scan, &ws, {A, E}), std::vector<int>{3});
    }
}

// The capped collection's iterator counts in batches as work does too.
TEST_F(CappedCollectionScanStageTest, CountingInBatchesAnswersAsWork) {
    for (int id = 1; id <= 5; ++id)
        insertNumbered(id);
    const ParsedFilter filter("{a: {$gte: 2}}");
    CollectionScanParams p = tailableParams(0);
    // The tailable parameters are borrowed for their namespace; this scan is an ordinary one that
    // ends at the last record.
    p.tailable = false;
    WorkingSet batchedSet;
    CollectionScan batched(p, &batchedSet, filter.get());
    const unittest::CountingOutcome byBatches = unittest::countByBatches(&batched, &batchedSet, 3, 1);
    WorkingSet plainSet;
    CollectionScan plain(p, &plainSet, filter.get());
    unittest::expectSameCounting(byBatches, unittest::countByWork(&plain, &plainSet, byBatches.yieldsAt));
    // The values 2 to 5 pass out of 1 to 5. The fixed number guards against both runs agreeing on
    // a wrong count.
    EXPECT_EQ(byBatches.counted, 4);
}

TEST_F(CappedCollectionScanStageTest, ARecordUnderTheIteratorDeletedDuringAYieldLeavesTheScanDead) {
    insertNumbered(1);
    const DiskLoc second = insertNumbered(2);
    insertNumbered(3);
    WorkingSet ws;
    CollectionScan scan(tailableParams(0), &ws, nullptr);
    // As in a plain collection, the iterator now stands on the second record, the one about to be
    // invalidated.
    EXPECT_EQ(checkAnswers(&scan, &ws, {T, A}), std::vector<int>{1});

    unittest::LogCapture log;
    scan.prepareToYield();
    // The notice alone is enough to lose the position; the record itself is not removed here. A
    // plain scan would move on to the third record, whereas a capped one gives up and is found
    // dead on recovery.
    scan.invalidate(second, INVALIDATION_DELETION);
    scan.recoverFromYield();

    EXPECT_EQ(log.count(kDroppedWarning), 1);
    checkAnswers(&scan, &ws, {D, D});
}

}  // namespace
}  // namespace telvo
