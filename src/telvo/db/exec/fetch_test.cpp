/*
 * Checks the fetch stage's answers, results and counters over two kinds of child. The fixture
 * tests run it above a real index scan and use the fail points to decide residency, so the answers
 * do not depend on what the machine has in memory. The scripted tests queue the child's answers by
 * hand to reach the pass-through path and the state assertion. Working sets and filters are locals
 * declared before the stage, so they outlive it.
 */
#include "telvo/db/exec/fetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/fail_point_on.h"

namespace telvo {
namespace {

using namespace stage_answers;

using unittest::FailPointOn;

// The cast is unchecked, so stats must come from a FetchStage or be a clone of such stats. The
// reference points into stats and is good only while they live.
const FetchStats& fetchStats(const PlanStageStats& stats) {
    return *static_cast<const FetchStats*>(stats.specific.get());
}

class FetchStageTest : public unittest::StageCollectionTest {
protected:
    // Documents {_id: a, a: a, b: a % 2} for a from 1 to 5, indexed on a.
    void SetUp() override {
        StageCollectionTest::SetUp();
        // Locations are kept in insertion order, so the record of a is _locs[a - 1]: _locs[1]
        // holds a = 2.
        for (int a = 1; a <= 5; ++a)
            _locs.push_back(insert(DOC("_id" << a << "a" << a << "b" << a % 2)));
        _index = addIndex(DOC("a" << 1));
    }

    // A scan of a from start to end inclusive, to be owned by a fetch stage.
    IndexScan* scanOfA(WorkingSet* ws, int start, int end) {
        IndexScanParams params;
        params.descriptor = _index;
        params.bounds.isSimpleRange = true;
        // The bounds keys have empty field names and match the index by position. With the end
        // included, 2 to 4 yields three keys.
        params.bounds.startKey = DOC("" << start);
        params.bounds.endKey = DOC("" << end);
        params.bounds.endKeyInclusive = true;
        return new IndexScan(params, ws, nullptr);
    }

    static std::vector<int> valuesOfA(const std::vector<BSONObj>& docs) {
        std::vector<int> values;
        for (const BSONObj& doc : docs)
            values.push_back(doc.getField("a").numberInt());
        return values;
    }

    std::vector<DiskLoc> _locs;
    const IndexDescriptor* _index = nullptr;
};

struct FilterCase {
    const char* name;
    const char* filter;  // nullptr for none
    // Must not be empty: the test reads results[0] for the first document.
    std::vector<int> results;
    uint64_t needTime;
    uint64_t matchTested;
};

// Over a = 2, 3, 4 the values of b are 0, 1, 0, so {b: 0} keeps 2 and 4, with one NEED_TIME for 3
// and matchTested at 2. The index holds only a, so this filter needs the fetched document.
TEST_F(FetchStageTest, FetchesTheDocumentsOfAnIndexScanAndFiltersThem) {
    const FilterCase cases[] = {
        {"no filter", nullptr, {2, 3, 4}, 0, 0},
        {"a filter on a field outside the index", "{b: 0}", {2, 4}, 1, 2},
    };
    FailPointOn resident(&fetchInMemorySucceed);
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        OptionalFilter filter(c.filter);
        WorkingSet ws;
        FetchStage fetch(&ws, scanOfA(&ws, 2, 4), filter.get());

        // The first result is taken by hand so that its member can be inspected before it is
        // freed; drain collects the rest.
        WorkingSetID id = WorkingSet::INVALID_ID;
        State state;
        do {
            state = fetch.work(&id);
        } while (state == T);
        ASSERT_EQ(state, A);
        const WorkingSetMember* first = ws.get(id);
        EXPECT_EQ(first->state, WorkingSetMember::LOC_AND_UNOWNED_OBJ);
        EXPECT_TRUE(first->keyData.empty());
        EXPECT_FALSE(first->obj.isOwned());
        EXPECT_EQ(first->obj.getField("a").numberInt(), c.results[0]);
        ws.free(id);

        std::vector<int> results = {c.results[0]};
        for (int a : valuesOfA(drain(&fetch, &ws)))
            results.push_back(a);
        EXPECT_EQ(results, c.results);
        std::unique_ptr<PlanStageStats> stats = fetch.getStats();
        EXPECT_EQ(stats->stageType, STAGE_FETCH);
        EXPECT_TRUE(stats->common.isEOF);
        EXPECT_EQ(stats->common.needTime, c.needTime);
        EXPECT_EQ(stats->common.needFetch, 0u);
        EXPECT_EQ(fetchStats(*stats).matchTested, c.matchTested);
        EXPECT_EQ(fetchStats(*stats).alreadyHasObj, 0u);
        ASSERT_EQ(stats->children.size(), 1u);
        EXPECT_EQ(stats->children[0]->stageType, STAGE_IXSCAN);
    }
}

struct PagingCase {
    const char* name;
    const char* filter;  // nullptr for none
    std::vector<State> answers;
    std::vector<int> results;
};

// With {b: 1}, a = 2 has b = 0: it answers F, then T when the paged-in document fails the filter.
// a = 3 answers F, then A, and the fifth call gives E.
TEST_F(FetchStageTest, AsksForEachRecordToBePagedInWhenItIsNotInMemory) {
    const PagingCase cases[] = {
        {"every result first answers NEED_FETCH", nullptr, {F, A, F, A, E}, {2, 3}},
        {"the filter drops a paged-in record", "{b: 1}", {F, T, F, A, E}, {3}},
    };
    // Both fail points are on to show that fetchInMemoryFail wins; if the other were tested first,
    // no F would appear.
    FailPointOn notResident(&fetchInMemoryFail);
    FailPointOn resident(&fetchInMemorySucceed);
    for (const PagingCase& c : cases) {
        SCOPED_TRACE(c.name);
        OptionalFilter filter(c.filter);
        WorkingSet ws;
        FetchStage fetch(&ws, scanOfA(&ws, 2, 3), filter.get());

        std::vector<int> results;
        WorkingSetID pagedIn = WorkingSet::INVALID_ID;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const State state = fetch.work(&id);
            ASSERT_EQ(state, c.answers[i]) << "answer " << i;
            if (state == F) {
                pagedIn = id;
                EXPECT_EQ(ws.get(id)->state, WorkingSetMember::LOC_AND_IDX);
                // After the F for a = 3 the scan has no keys left, yet the pending member must
                // keep the stage from reporting its end.
                EXPECT_FALSE(fetch.isEOF());
            } else if (state == A) {
                EXPECT_EQ(id, pagedIn);
                results.push_back(ws.get(id)->obj.getField("a").numberInt());
                ws.free(id);
            }
        }
        EXPECT_EQ(results, c.results);
        std::unique_ptr<PlanStageStats> stats = fetch.getStats();
        EXPECT_EQ(stats->common.needFetch, 2u);
        // The paged-in members were handed out without working the scan.
        EXPECT_EQ(stats->children[0]->common.works, 2u);
    }
}

TEST_F(FetchStageTest, HandsOutACopyOfAPendingRecordDeletedBeforeItWasPagedIn) {
    FailPointOn notResident(&fetchInMemoryFail);
    WorkingSet ws;
    FetchStage fetch(&ws, scanOfA(&ws, 2, 2), nullptr);
    WorkingSetID pending = WorkingSet::INVALID_ID;
    ASSERT_EQ(fetch.work(&pending), PlanStage::NEED_FETCH);
    EXPECT_EQ(ws.get(pending)->loc, _locs[1]);

    fetch.prepareToYield();
    // The invalidation comes before the deletion because the stage copies the document out of the
    // record, which must still be there.
    fetch.invalidate(_locs[1], INVALIDATION_DELETION);
    collection()->deleteDocument(_locs[1]);
    fetch.recoverFromYield();
    EXPECT_FALSE(fetch.isEOF());

    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(fetch.work(&id), PlanStage::ADVANCED);
    EXPECT_EQ(id, pending);
    const WorkingSetMember* member = ws.get(id);
    EXPECT_EQ(member->state, WorkingSetMember::OWNED_OBJ);
    // The value now comes from the copy, as the record itself has been deleted.
    EXPECT_EQ(member->obj.getField("a").numberInt(), 2);
    EXPECT_EQ(fetch.work(&id), PlanStage::IS_EOF);

    std::unique_ptr<PlanStageStats> stats = fetch.getStats();
    EXPECT_EQ(fetchStats(*stats).forcedFetches, 0u);
    EXPECT_EQ(stats->common.invalidates, 1u);
    EXPECT_EQ(stats->children[0]->common.invalidates, 1u);
}

TEST(FetchStageScriptedTest, PassesOnResultsWithADocumentAndTheChildsOtherAnswers) {
    WorkingSet ws;
    QueuedDataStage* child = scriptedChild(&ws, {R(7), {T}, {F}, {D}});
    FetchStage fetch(&ws, child, nullptr);
    // Only R(7) brings a document, so it alone raises alreadyHasObj. The child's own F leaves
    // nothing pending in the fetch stage, so the next call works the child again and gets D.
    EXPECT_EQ(checkAnswers(&fetch, &ws, {A, T, F, D}), std::vector<int>{7});
    std::unique_ptr<PlanStageStats> stats = fetch.getStats();
    checkFinishedStats(*stats, STAGE_FETCH, 4, 1, 1, 1, 1);
    EXPECT_EQ(fetchStats(*stats).alreadyHasObj, 1u);
    std::unique_ptr<PlanStageStats> copy = stats->clone();
    EXPECT_EQ(fetchStats(*copy).alreadyHasObj, 1u);

    WorkingSet other;
    FetchStage yielding(&other, scriptedChild(&other, {}), nullptr);
    checkYieldAndInvalidationReachChildren(&yielding);
}

TEST(FetchStageScriptedTest, RefusesAChildMemberWithNeitherDocumentNorIndexKey) {
    WorkingSet ws;
    auto* child = new QueuedDataStage(&ws);
    // The INVALID state decides, not the document pushed with it: work finds no usable document
    // and no LOC_AND_IDX, so its verify throws.
    child->pushBack(DOC("a" << 1), WorkingSetMember::INVALID);
    FetchStage fetch(&ws, child, nullptr);
    WorkingSetID id = WorkingSet::INVALID_ID;
    EXPECT_THROW(fetch.work(&id), AssertionException);
}

}  // namespace
}  // namespace telvo
