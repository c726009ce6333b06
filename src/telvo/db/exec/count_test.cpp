/*
 * Runs the Count stage over ranges of integer keys and compares its answers and statistics with
 * the values inserted. A test fills the collection, adds an index, builds a stage with makeCount
 * and works it until IS_EOF, through run, a loop of its own or the counting helpers. A yield is
 * played as prepareToYield, then any change to the collection, then recoverFromYield, with no work
 * between the two. The statistics span the stage's whole life, so the totals read at the end
 * include what was counted before a yield.
 */
#include "telvo/db/exec/count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/counting_batch_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using PlanState = PlanStage::StageState;

// Stages built here keep pointers to _ws and to the index's descriptor, so a test must let go of
// its stage before either goes away.
class CountStageTest : public unittest::StageCollectionTest {
protected:
    // A count over index of [start, end] with the given inclusiveness.
    std::unique_ptr<Count> makeCount(const IndexDescriptor* index, int start, bool startInclusive, int end,
                                     bool endInclusive) {
        CountParams params;
        params.descriptor = index;
        // The bounds carry an empty field name, as the fields of an index key do; the values are
        // matched to the key pattern by position.
        params.startKey = DOC("" << start);
        params.startKeyInclusive = startInclusive;
        params.endKey = DOC("" << end);
        params.endKeyInclusive = endInclusive;
        return std::make_unique<Count>(params, &_ws);
    }

    // Works count to its end, checking that every ADVANCED carries no
    // member; answers the states in order.
    std::vector<PlanState> run(Count* count) {
        std::vector<PlanState> states;
        // The bound keeps a stage that never ends from hanging the test. Such a run returns
        // without a final IS_EOF, so a range given to run must need fewer than 1000 works.
        for (int i = 0; i < 1000; ++i) {
            // Set anew for each call, so that the check below sees what this call wrote and not
            // what an earlier one left.
            WorkingSetID id = 17;
            const PlanState state = count->work(&id);
            // Kept before the test for the end, so the final IS_EOF is part of the result.
            states.push_back(state);
            if (state == PlanStage::ADVANCED) {
                EXPECT_EQ(id, WorkingSet::INVALID_ID) << "answer " << i;
            }
            if (state == PlanStage::IS_EOF)
                break;
        }
        return states;
    }

    static size_t advancedIn(const std::vector<PlanState>& states) {
        size_t n = 0;
        for (PlanState state : states)
            n += state == PlanStage::ADVANCED;
        return n;
    }

    WorkingSet _ws;
};

TEST_F(CountStageTest, CountsTheEntriesOfARangeByItsInclusiveness) {
    struct Case {
        // 1 picks the ascending index, -1 the descending one. Start and end follow the index's own
        // order: over the descending index, 4 to 2 with both ends included meets 4, 3, 3, 2 and
        // counts 4, while 2 to 4 is empty.
        int direction;
        int start;
        bool startInclusive;
        int end;
        bool endInclusive;
        size_t expected;
    };
    // Keys 1, 2, 3, 3, 4, 5.
    const std::vector<Case> cases = {
        {1, 2, true, 4, true, 4},    {1, 2, false, 4, true, 3},   {1, 2, true, 4, false, 3},
        {1, 2, false, 4, false, 2},  {1, 3, true, 3, true, 2},    {1, 3, true, 3, false, 0},
        {1, 3, false, 5, true, 2},   {1, 0, true, 9, true, 6},    {1, 9, true, 10, true, 0},
        {1, 4, true, 2, true, 0},    {-1, 4, true, 2, true, 4},   {-1, 4, false, 2, false, 2},
        {-1, 2, true, 4, true, 0},
    };
    int id = 0;
    for (int a : {1, 2, 3, 3, 4, 5})
        insert(DOC("_id" << ++id << "a" << a));
    const IndexDescriptor* ascending = addIndex(DOC("a" << 1));
    const IndexDescriptor* descending = addIndex(DOC("a" << -1));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << (c.startInclusive ? " [" : " (")
                                        << c.start << ", " << c.end << (c.endInclusive ? "]" : ")"));
        std::unique_ptr<Count> count =
            makeCount(c.direction == 1 ? ascending : descending, c.start, c.startInclusive, c.end, c.endInclusive);
        // Holds even for the cases that count nothing: whether a range is empty is not known until
        // the first work opens the cursors.
        EXPECT_FALSE(count->isEOF());
        const std::vector<PlanState> states = run(count.get());
        // Fatal, because front and back below need a non-empty vector.
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states.front(), PlanStage::NEED_TIME);
        EXPECT_EQ(states.back(), PlanStage::IS_EOF);
        EXPECT_EQ(advancedIn(states), c.expected);
        // The two extra answers are the NEED_TIME that opens the cursors and the final IS_EOF: the
        // range from 3 to 3 with both ends included gives 2 + 2 = 4 states.
        EXPECT_EQ(states.size(), c.expected + 2);

        std::unique_ptr<PlanStageStats> stats = count->getStats();
        EXPECT_EQ(stats->stageType, STAGE_COUNT);
        EXPECT_TRUE(stats->common.isEOF);
        // The work that answers IS_EOF is counted as a work too.
        EXPECT_EQ(stats->common.works, states.size());
        EXPECT_EQ(stats->common.advanced, c.expected);
        EXPECT_EQ(stats->common.needTime, 1u);
        EXPECT_EQ(stats->specific, nullptr);
        EXPECT_TRUE(stats->children.empty());
    }
}

TEST_F(CountStageTest, CountsEachRecordOfAMultikeyIndexOnce) {
    insert({fromjson("{_id: 1, a: [1, 2]}"), fromjson("{_id: 2, a: 3}"), fromjson("{_id: 3, a: [3, 9]}")});
    std::unique_ptr<Count> count = makeCount(addIndex(DOC("a" << 1)), 1, true, 3, true);
    using namespace stage_answers;
    // Keys 1 and 2 of the first record, then 3 of the second and third.
    EXPECT_EQ(run(count.get()), (std::vector<PlanState>{T, A, T, A, A, E}));
    // One for opening the cursors and one for key 2, whose record was already counted at key 1.
    // Key 9 lies past the range and costs no work.
    EXPECT_EQ(count->getStats()->common.needTime, 2u);
}

TEST_F(CountStageTest, ADeletedLocationIsCountedAgainWithoutCountingTheInvalidation) {
    // One record with four keys, so the answers depend only on whether its location is remembered
    // as counted.
    const DiskLoc loc = insert(fromjson("{_id: 1, a: [1, 2, 3, 4]}"));
    std::unique_ptr<Count> count = makeCount(addIndex(DOC("a" << 1)), 1, true, 4, true);
    using namespace stage_answers;
    WorkingSetID id;
    EXPECT_EQ(count->work(&id), T);
    EXPECT_EQ(count->work(&id), A);
    EXPECT_EQ(count->work(&id), T);
    // A mutation leaves the location remembered, so key 3 is still skipped. Only the deletion
    // below forgets it, which lets key 4 count the location a second time.
    count->invalidate(loc, INVALIDATION_MUTATION);
    EXPECT_EQ(count->work(&id), T);
    // As if the record were deleted and a new one stored at its place with
    // the remaining key.
    count->invalidate(loc, INVALIDATION_DELETION);
    EXPECT_EQ(count->work(&id), A);
    EXPECT_EQ(count->work(&id), E);
    EXPECT_EQ(count->getStats()->common.invalidates, 0u);
}

TEST_F(CountStageTest, AYieldKeepsTheRangeAcrossDeletionsAndInsertions) {
    struct Case {
        std::string name;
        int end;
        // Values deleted and inserted during the yield, taken after the
        // first counted entry (key 1).
        std::vector<int> deleted;
        std::vector<int> inserted;
        // The total for the whole count, with the entry counted before the yield. With 2 and 4
        // deleted from a range ending at 3, keys 1 and 3 remain: 2.
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"nothing changes", 3, {}, {}, 3},
        // The start cursor stands on 2, the end cursor on 4.
        {"both cursors' entries deleted", 3, {2, 4}, {}, 2},
        {"entries added inside the range", 3, {}, {2, 3}, 5},
        // The end cursor stands at the index's end: a key past the range
        // added meanwhile still bounds it.
        {"a key past an open end added", 5, {}, {6, 7}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DiskLoc> locs;
        for (int a = 1; a <= 5; ++a)
            locs.push_back(insert(DOC("_id" << a << "a" << a)));
        std::unique_ptr<Count> count = makeCount(addIndex(DOC("a" << 1)), 1, true, c.end, true);
        WorkingSetID id;
        ASSERT_EQ(count->work(&id), PlanStage::NEED_TIME);
        ASSERT_EQ(count->work(&id), PlanStage::ADVANCED);

        count->prepareToYield();
        for (int a : c.deleted) {
            // The stage hears of the deletion while the record still exists. Values 1 to 5 were
            // inserted in order, so value a has its location at a - 1.
            count->invalidate(locs[a - 1], INVALIDATION_DELETION);
            collection()->deleteDocument(locs[a - 1]);
        }
        // Ids from 101 on stay clear of the ids 1 to 5 used above, as _id must be unique.
        int nextId = 100;
        for (int a : c.inserted)
            insert(DOC("_id" << ++nextId << "a" << a));
        count->recoverFromYield();

        const std::vector<PlanState> rest = run(count.get());
        EXPECT_EQ(1 + advancedIn(rest), c.expected);
        std::unique_ptr<PlanStageStats> stats = count->getStats();
        EXPECT_EQ(stats->common.yields, 1u);
        EXPECT_EQ(stats->common.unyields, 1u);
        EXPECT_EQ(stats->common.invalidates, 0u);

        // The stage holds cursors on the index and a pointer to its descriptor, so it is destroyed
        // before the collection is dropped. The drop lets the next case insert the same ids and
        // add the index again.
        count.reset();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

// Over an index of many buckets, each count of a generated range answers
// the number of values inside it, whether or not it yields on the way.
TEST_F(CountStageTest, CountsGeneratedRangesOverManyBucketsAsTheValues) {
    constexpr int kDocuments = 3000;
    constexpr int kValues = 700;
    // A fixed seed makes each run generate the same values and ranges, so a failure can be
    // repeated.
    std::mt19937 random(86);
    // Reaches past both ends of the stored values, 0 to 699, so that some bounds match no key.
    std::uniform_int_distribution<int> anyValue(-5, kValues + 5);
    std::vector<int> values;
    for (int i = 0; i < kDocuments; ++i) {
        values.push_back(std::uniform_int_distribution<int>(0, kValues - 1)(random));
        insert(DOC("_id" << i << "a" << values.back()));
    }
    const IndexDescriptor* ascending = addIndex(DOC("a" << 1));
    const IndexDescriptor* descending = addIndex(DOC("a" << -1));
    for (int round = 0; round < 60; ++round) {
        const bool forwards = round % 2 == 0;
        int start = anyValue(random);
        int end = anyValue(random);
        // Puts the bounds in the index's order; a reversed pair would only give an empty range.
        if (forwards ? start > end : start < end)
            std::swap(start, end);
        const bool startInclusive = random() % 2 == 0;
        const bool endInclusive = random() % 2 == 0;
        // A yield every so many answers; none in the first rounds.
        const int yieldEvery = round < 20 ? 0 : 1 + static_cast<int>(random() % 400);
        SCOPED_TRACE(testing::Message() << (forwards ? "ascending " : "descending ") << (startInclusive ? "[" : "(")
                                        << start << ", " << end << (endInclusive ? "]" : ")") << " yielding every "
                                        << yieldEvery);
        // Judges a value without the index, by turning the range into low and high. A descending
        // range from 600 included to 200 excluded becomes low 200 excluded, high 600 included.
        const auto inside = [&](int v) {
            const int low = forwards ? start : end;
            const int high = forwards ? end : start;
            const bool lowInclusive = forwards ? startInclusive : endInclusive;
            const bool highInclusive = forwards ? endInclusive : startInclusive;
            return (v > low || (lowInclusive && v == low)) && (v < high || (highInclusive && v == high));
        };
        const size_t expected = static_cast<size_t>(std::count_if(values.begin(), values.end(), inside));

        std::unique_ptr<Count> count =
            makeCount(forwards ? ascending : descending, start, startInclusive, end, endInclusive);
        size_t advanced = 0;
        // Enough for the largest range: 3000 entries, the opening work and the IS_EOF make 3002
        // works, as a record has one key here.
        for (int works = 0; works < kDocuments + 10; ++works) {
            WorkingSetID id;
            const PlanState state = count->work(&id);
            if (state == PlanStage::IS_EOF)
                break;
            ASSERT_NE(state, PlanStage::FAILURE);
            // The increment is reached only when yieldEvery is positive. Rounds without yields are
            // counted by the second test below, so no answer is added twice.
            if (state == PlanStage::ADVANCED && yieldEvery > 0 && ++advanced % yieldEvery == 0) {
                count->prepareToYield();
                count->recoverFromYield();
            }
            if (state == PlanStage::ADVANCED && yieldEvery == 0)
                ++advanced;
        }
        EXPECT_TRUE(count->isEOF());
        EXPECT_EQ(count->getStats()->common.advanced, expected);
    }
}

// A count in batches of workCounting counts, answers, reports and yields
// as the same count worked one call at a time, over a multikey index of
// generated values, records with several keys in the range among them.
TEST_F(CountStageTest, CountingInBatchesAnswersAsWork) {
    std::mt19937 random(23);
    // Enough entries for buckets inside the ranges, apart from the end's.
    for (int i = 0; i < 1200; ++i) {
        // Every fourth record holds v and v + 2 under a, which makes that index multikey, while b
        // always holds one value. With v = 12, the range from 10 to 30 meets the record at 12 and
        // 14 and must count it once.
        const int v = static_cast<int>(random() % 60);
        if (i % 4 == 0)
            insert(fromjson("{_id: " + std::to_string(i) + ", a: [" + std::to_string(v) + ", " +
                            std::to_string(v + 2) + "], b: " + std::to_string(v) + "}"));
        else
            insert(DOC("_id" << i << "a" << v << "b" << v));
    }
    // A multikey index, whose records are de-duplicated, and one that is not.
    const IndexDescriptor* const indexes[] = {addIndex(DOC("a" << 1)), addIndex(DOC("b" << 1))};
    struct Range {
        int start;
        bool startInclusive;
        int end;
        bool endInclusive;
    };
    // A half-open range, one wider than all values (0 to 61), one with equal bounds of which one
    // is excluded, and one whose start lies past its end.
    const Range ranges[] = {{10, true, 30, false}, {-5, false, 70, true}, {20, false, 20, true}, {40, true, 35, true}};
    for (const IndexDescriptor* index : indexes) {
        for (const Range& r : ranges) {
            for (const int batch : {1, 7, 50}) {
                SCOPED_TRACE(testing::Message() << index->indexName() << " " << r.start << ".." << r.end << " batch "
                                                << batch);
                std::unique_ptr<Count> batched = makeCount(index, r.start, r.startInclusive, r.end, r.endInclusive);
                // Batches of 7 yield after every third batch. The outcome records the works made
                // at each yield, 21 for the first if no batch ended early.
                const unittest::CountingOutcome byBatches =
                    unittest::countByBatches(batched.get(), &_ws, batch, batch == 7 ? 3 : 0);
                std::unique_ptr<Count> plain = makeCount(index, r.start, r.startInclusive, r.end, r.endInclusive);
                // The batched run has to come first, since its yield points are replayed here at
                // the same numbers of works. Yields at other places would make the two runs differ
                // in more than batching.
                unittest::expectSameCounting(byBatches, unittest::countByWork(plain.get(), &_ws, byBatches.yieldsAt));
                // Two runs that stopped early in the same way would still compare equal; this
                // requires that the end was reached.
                EXPECT_EQ(byBatches.last, PlanStage::IS_EOF);
            }
        }
    }
}

// Keys added past the range's end during a yield, before the end cursor's
// entry and in numbers that split the buckets around it, are not counted.
TEST_F(CountStageTest, KeysAddedPastTheEndBeforeTheEndCursorDuringAYieldAreNotCounted) {
    for (int a = 0; a < 1000; ++a)
        insert(DOC("_id" << a << "a" << a));
    std::unique_ptr<Count> count = makeCount(addIndex(DOC("a" << 1)), 0, true, 500, true);
    size_t advanced = 0;
    WorkingSetID id;
    while (advanced < 480) {
        const PlanState state = count->work(&id);
        // Fatal, since a stage at its end would never bring the tally to 480 and the loop would
        // not finish.
        ASSERT_NE(state, PlanStage::IS_EOF);
        advanced += state == PlanStage::ADVANCED;
    }
    count->prepareToYield();
    // The end cursor stands on 501, the first key past the range. The new keys sort between 500
    // and 501, so a stage that only waited to meet the end cursor's entry would count all 600 of
    // them.
    for (int i = 0; i < 600; ++i)
        insert(DOC("_id" << 1000 + i << "a" << 500.5));
    count->recoverFromYield();
    // The condition does the work. The limit is far above the 21 entries left, so running out of
    // it means the stage did not end.
    for (int works = 0; works < 2000 && count->work(&id) != PlanStage::IS_EOF; ++works) {
    }
    EXPECT_TRUE(count->isEOF());
    // Keys 0 to 500: 480 counted before the yield and 21 after it.
    EXPECT_EQ(count->getStats()->common.advanced, 501u);
}

}  // namespace
}  // namespace telvo
