/*
 * Drives SortStage one work call at a time over scripted children and real records, and checks the
 * states it answers, the order of its results, its statistics and what it leaves in the working
 * set. A typical case builds a WorkingSet, fills a child with documents in a chosen arrival order,
 * hands both to the stage and compares the answers with a list of states. The child and the stage
 * must share that one WorkingSet, since results pass between them as ids into it. Larger cases
 * compute the wanted order apart from the stage, with woCompare and a stable sort, or compare two
 * ways of working the same sort.
 */
#include "telvo/db/exec/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/offering_batch_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using namespace stage_answers;

// Field names compared too, so that "$metaTextScore" is checked.
void expectSameKey(const BSONObj& actual, const char* expectedJson) {
    const BSONObj expected = fromjson(expectedJson);
    EXPECT_EQ(0, actual.woCompare(expected, BSONObj(), true)) << actual << " vs " << expected;
}

// A text score field becomes $metaTextScore in both the key and the comparison pattern, where its
// direction is -1, so higher scores come first. A member without a score gets 0.0 instead of a key
// with a gap. Ordinary fields keep their place around it but lose their names in the key, which is
// why the third case expects '' for a and b.
TEST(SortStageKeyGeneratorTest, TextScoreFieldsTakeTheMembersScore) {
    const struct {
        const char* pattern;
        bool hasScore;
        const char* key;
        const char* comparison;
    } cases[] = {
        {"{s: {$meta: 'textScore'}}", true, "{$metaTextScore: 2.5}", "{$metaTextScore: -1}"},
        {"{s: {$meta: 'textScore'}}", false, "{$metaTextScore: 0.0}", "{$metaTextScore: -1}"},
        {"{a: 1, s: {$meta: 'textScore'}, b: -1}", true, "{'': 1, $metaTextScore: 2.5, '': 2}",
         "{a: 1, $metaTextScore: -1, b: -1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        SortStageKeyGenerator generator(fromjson(c.pattern), BSONObj());
        // The member is built by hand, outside any WorkingSet, so its state has to be set along
        // with its document.
        WorkingSetMember member;
        member.obj = fromjson("{a: 1, b: 2}");
        member.state = WorkingSetMember::OWNED_OBJ;
        if (c.hasScore)
            member.addComputed(std::make_unique<TextScoreComputedData>(2.5));
        expectSameKey(makeSortKey(generator, member), c.key);
        expectSameKey(generator.comparisonPattern(), c.comparison);
    }
}

// One result of a scripted child: a document (its "a" names it in the
// answers) at record offset loc of file 0, or owned without a location when
// loc is 0.
struct Input {
    const char* doc;
    int loc;
};

// The inputs arrive in the order listed. The working set must be the one later given to the stage,
// because the child puts its members there.
QueuedDataStage* childOf(WorkingSet* ws, const std::vector<Input>& inputs) {
    auto* child = new QueuedDataStage(ws);
    for (const Input& input : inputs) {
        if (input.loc != 0)
            child->pushBack(DiskLoc(0, input.loc), fromjson(input.doc));
        else
            child->pushBack(fromjson(input.doc));
    }
    return child;
}

// A limit of 0 means no limit, and the empty query leaves the choice of array element to the
// pattern alone.
SortStageParams params(const char* pattern, int limit = 0, const char* query = "{}") {
    SortStageParams p;
    p.pattern = fromjson(pattern);
    p.query = fromjson(query);
    p.limit = limit;
    return p;
}

// Each row runs in a working set of its own and names its wanted results by "a". Equal keys fall
// back to the record location in ascending order whatever the direction of the pattern, and a
// member without a location goes before those that have one.
TEST(SortStageTest, SortsByKeyThenByRecordLocation) {
    const std::vector<Input> distinct = {{"{a: 1, k: 3}", 8}, {"{a: 2, k: 1}", 16}, {"{a: 3, k: 2}", 24}};
    // The locations are 40, 8, 24 and none, so the wanted order is 4, 2, 3, 1: neither the arrival
    // order nor its reverse.
    const std::vector<Input> equal = {{"{a: 1, k: 1}", 40}, {"{a: 2, k: 1}", 8}, {"{a: 3, k: 1}", 24},
                                      {"{a: 4, k: 1}", 0}};
    // With limit 3 ascending, keys 5, 1 and 4 fill the places, then 2 displaces 5 and 3 displaces
    // 4. Keys 1, 2 and 3 remain, which are documents 2, 4 and 5.
    const std::vector<Input> five = {{"{a: 1, k: 5}", 8}, {"{a: 2, k: 1}", 16}, {"{a: 3, k: 4}", 24},
                                     {"{a: 4, k: 2}", 32}, {"{a: 5, k: 3}", 40}};
    // Each key beats all before it, so with limit 3 both later arrivals displace a member: 2
    // pushes out 5, then 1 pushes out 4.
    const std::vector<Input> descendingArrivals = {{"{a: 1, k: 5}", 8}, {"{a: 2, k: 4}", 16},
                                                   {"{a: 3, k: 3}", 24}, {"{a: 4, k: 2}", 32},
                                                   {"{a: 5, k: 1}", 40}};
    // In the last row the query makes the keys 7 for [1, 7] and 6 for [6, 8], so document 2 comes
    // first. Keyed by their smallest elements, 1 and 6, the documents would come out the other way
    // round.
    const struct {
        const char* name;
        SortStageParams params;
        std::vector<Input> inputs;
        std::vector<int> results;
    } cases[] = {
        {"an empty child", params("{k: 1}"), {}, {}},
        {"ascending", params("{k: 1}"), distinct, {2, 3, 1}},
        {"descending", params("{k: -1}"), distinct, {1, 3, 2}},
        {"0.5 ascends", params("{k: 0.5}"), distinct, {2, 3, 1}},
        {"0 ascends", params("{k: 0}"), distinct, {2, 3, 1}},
        {"-0.5 descends", params("{k: -0.5}"), distinct, {1, 3, 2}},
        {"equal keys by location, unlocated first", params("{k: 1}"), equal, {4, 2, 3, 1}},
        {"equal keys by location also descending", params("{k: -1}"), equal, {4, 2, 3, 1}},
        {"the empty pattern orders by location", params("{}"), equal, {4, 2, 3, 1}},
        {"limit 1 of equal keys: the smallest location", params("{k: 1}", 1), {equal.begin(), equal.begin() + 3}, {2}},
        {"limit 1 keeps the best", params("{k: 1}", 1), five, {2}},
        {"limit 3 of 5: the top 3", params("{k: 1}", 3), five, {2, 4, 5}},
        {"limit 3 of 5 descending", params("{k: -1}", 3), five, {1, 3, 5}},
        {"limit 3 of 5, each displacing the worst", params("{k: 1}", 3), descendingArrivals, {5, 4, 3}},
        {"limit 3 of 5 equal keys: the smallest locations", params("{k: 1}", 3),
         {{"{a: 1, k: 1}", 40}, {"{a: 2, k: 1}", 8}, {"{a: 3, k: 1}", 32}, {"{a: 4, k: 1}", 16},
          {"{a: 5, k: 1}", 24}},
         {2, 4, 5}},
        {"limit above the input size", params("{k: 1}", 10), distinct, {2, 3, 1}},
        {"unlocated equal keys stay side by side with a limit", params("{k: 1}", 3),
         {{"{a: 1, k: 1}", 0}, {"{a: 2, k: 1}", 0}}, {1, 2}},
        {"the query picks the array element", params("{k: 1}", 0, "{k: {$gt: 5}}"),
         {{"{a: 1, k: [1, 7]}", 8}, {"{a: 2, k: [6, 8]}", 16}}, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        SortStage stage(c.params, &ws, childOf(&ws, c.inputs));
        // Set-up, one per input, end of input, then the results.
        std::vector<State> expected(c.inputs.size() + 2, T);
        // A limit shortens only this part: each input still costs one call, kept or not. Five
        // inputs with limit 3 take 7 calls of loading, 3 results and the end, 11 in all.
        expected.insert(expected.end(), c.results.size(), A);
        expected.push_back(E);
        EXPECT_EQ(checkAnswers(&stage, &ws, expected), c.results);
        EXPECT_TRUE(stage.isEOF());

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        // The set-up call answers T without being counted as needed time, so the count is the
        // inputs plus one for the end of input, one less than the T answers expected above.
        checkFinishedStats(*stats, STAGE_SORT, expected.size(), c.results.size(), c.inputs.size() + 1, 0, 1);
        // Stops the test here on a null pointer, which the next line would otherwise follow.
        ASSERT_NE(stats->specific, nullptr);
        EXPECT_EQ(static_cast<const SortStats&>(*stats->specific).forcedFetches, 0u);
        // A member that loses its place is freed at once, so at most one
        // more than the limit is ever allocated.
        if (c.params.limit > 0 && c.inputs.size() > static_cast<std::size_t>(c.params.limit)) {
            // The id of a new member shows how many slots were opened. With limit 3 the ids 0 to 3
            // suffice for three kept members and one arrival, so a higher id would mean that a
            // displaced member still held its slot.
            EXPECT_LE(ws.allocate(), static_cast<WorkingSetID>(c.params.limit));
        }
    }
}

// Keys of one number compare as woCompare compares them, whatever their
// types: same-type and mixed, NaN, signed zeros, beyond 2^53.
TEST(SortStageTest, OrdersNumberKeysAsTheGeneralComparison) {
    // Several values tie across types: 3 with 3LL, -0.0 with 0.0 and 0, and the long long 2^53
    // with the same double. 2^53 + 1 must stay above both of these, although it would round to
    // 2^53 if it were turned into a double.
    const std::vector<BSONObj> values = {
        DOC("k" << 3), DOC("k" << -7), DOC("k" << 3LL), DOC("k" << (1LL << 53) + 1), DOC("k" << (1LL << 53)),
        DOC("k" << 2.5), DOC("k" << -0.0), DOC("k" << 0.0), DOC("k" << 0), DOC("k" << std::nan("")),
        DOC("k" << 9007199254740992.0), DOC("k" << "text"), DOC("k" << -1e300)};
    for (const char* pattern : {"{k: 1}", "{k: -1}"}) {
        SCOPED_TRACE(pattern);
        WorkingSet ws;
        auto* child = new QueuedDataStage(&ws);
        // Locations rise with "a", so here the order by location among equal keys is the same as
        // ascending "a".
        for (size_t i = 0; i < values.size(); ++i)
            child->pushBack(DiskLoc(0, 8 * static_cast<int>(i + 1)),
                            BSONObjBuilder().append("a", static_cast<int>(i) + 1).appendElements(values[i]).obj());
        SortStage stage(params(pattern), &ws, child);
        std::vector<State> expected(values.size() + 2, T);
        expected.insert(expected.end(), values.size(), A);
        expected.push_back(E);
        const std::vector<int> results = checkAnswers(&stage, &ws, expected);

        // The order of the general comparison, ties by location.
        const BSONObj direction = fromjson(pattern);
        std::vector<int> wanted;
        for (size_t i = 0; i < values.size(); ++i)
            wanted.push_back(static_cast<int>(i) + 1);
        // The list starts in ascending "a", and a stable sort leaves equal keys in that order,
        // which gives the ties by location without comparing locations. Its entries count from 1,
        // hence the x - 1 and y - 1.
        std::stable_sort(wanted.begin(), wanted.end(), [&](int x, int y) {
            // Both keys get the empty field name and woCompare is told to ignore names, so the
            // value and the direction alone decide.
            const BSONObj kx = BSONObjBuilder().appendAs(values[x - 1].firstElement(), "").obj();
            const BSONObj ky = BSONObjBuilder().appendAs(values[y - 1].firstElement(), "").obj();
            return kx.woCompare(ky, direction, false) < 0;
        });
        EXPECT_EQ(results, wanted);
    }
}

// The nine answers are the set-up, the child's own T and F passed through, one T for each of the
// two results taken in, one for the end of input, the two results in sorted order and the end.
TEST(SortStageTest, PassesUpTheChildsOtherAnswersAndNeverWorksItFirst) {
    WorkingSet ws;
    SortStage stage(params("{a: 1}"), &ws, scriptedChild(&ws, {{T}, {F}, R(2), R(1)}));
    EXPECT_EQ(checkAnswers(&stage, &ws, {T, T, F, T, T, T, A, A, E}), std::vector<int>({1, 2}));
    std::unique_ptr<PlanStageStats> stats = stage.getStats();
    checkFinishedStats(*stats, STAGE_SORT, 9, 2, 4, 1, 1);
    // The child is worked for T, F, two results and its end: five calls. The stage's set-up call
    // and the calls that hand out results do not reach it.
    EXPECT_EQ(stats->children[0]->common.works, 5u);

    // Either failing state of the child must come up unchanged on the very call that met it, with
    // the caller's id still invalid. The set-up call before it has not touched the child yet.
    for (State failure : {D, X}) {
        WorkingSet failingWs;
        QueuedDataStage* failing = scriptedChild(&failingWs, {{failure}});
        SortStage failingStage(params("{a: 1}"), &failingWs, failing);
        WorkingSetID id = WorkingSet::INVALID_ID;
        EXPECT_EQ(failingStage.work(&id), T);
        EXPECT_EQ(failing->worksCalled(), 0);
        EXPECT_EQ(failingStage.work(&id), failure);
        EXPECT_EQ(id, WorkingSet::INVALID_ID);
        // Neither the set-up nor the failing call counts as needed time.
        EXPECT_EQ(failingStage.getStats()->common.needTime, 0u);
    }
}

// The child has nothing to answer, so no record is buffered and this covers the forwarding alone.
// What happens to buffered records is checked with a collection further down.
TEST(SortStageTest, YieldsAndInvalidationsReachTheChild) {
    WorkingSet ws;
    SortStage stage(params("{a: 1}"), &ws, scriptedChild(&ws, {}));
    checkYieldAndInvalidationReachChildren(&stage);
}

// A document {a: a, s: "x..."} whose BSON size is exactly bytes.
BSONObj documentOfSize(int a, int bytes) {
    // Measures the document with an empty string; each x then adds one byte. The int field has a
    // fixed width, so the overhead is the same for every a. bytes must not be below the overhead,
    // or the string length would go negative.
    const int overhead = DOC("a" << a << "s" << "").objsize();
    return DOC("a" << a << "s" << std::string(bytes - overhead, 'x'));
}

// The limit is crossed at more than 32 MiB, not at it: 32 charges of 1048576 bytes make 33554432
// and pass, while one extra byte in the last document makes the sort fail.
TEST(SortStageTest, FailsOnceTheBufferedDocumentsAreChargedMoreThan32MiB) {
    // 32 documents charged 1 MiB each (size plus 8) fill the budget exactly.
    const int oneMiBDoc = 1024 * 1024 - 8;
    const int count = 32;
    const struct {
        const char* name;
        int lastExtraBytes;
        int limit;
        bool fails;
    } cases[] = {
        {"exactly the budget", 0, 0, false},
        {"one byte more", 1, 0, true},
        {"with a limit only the kept documents count", 1, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        auto* child = new QueuedDataStage(&ws);
        const BSONObj doc = documentOfSize(1, oneMiBDoc);
        // The first 31 documents are the same one with "a" 1, at rising locations. The last has
        // "a" 2 and so sorts behind them, which makes it the one refused when a limit of 3 is set.
        for (int i = 1; i < count; ++i)
            child->pushBack(DiskLoc(0, 8 * i), doc);
        child->pushBack(DiskLoc(0, 8 * count), documentOfSize(2, oneMiBDoc + c.lastExtraBytes));
        // Leaves the child one more result to give, so the count of its calls further down can
        // show that the stage stopped asking.
        if (c.fails)
            child->pushBack(DiskLoc(0, 8 * (count + 1)), DOC("a" << 3));
        SortStage stage(params("{a: 1}", c.limit), &ws, child);

        // The set-up and one call per document. The document that crosses the budget is still
        // answered with T.
        std::vector<State> loading(count + 1, T);
        checkAnswers(&stage, &ws, loading);
        if (c.fails) {
            // The failure comes on the call after the crossing document,
            // before the child is asked again, and stays.
            WorkingSetID id = WorkingSet::INVALID_ID;
            EXPECT_EQ(stage.work(&id), X);
            EXPECT_EQ(stage.work(&id), X);
            EXPECT_EQ(id, WorkingSet::INVALID_ID);
            EXPECT_EQ(child->worksCalled(), count);
            // A failed sort is not a finished one, so isEOF must not claim that the results have
            // run out.
            EXPECT_FALSE(stage.isEOF());
            continue;
        }
        // With the limit of 3 about 3 MiB is held at the end, although the child delivered a byte
        // more than the whole budget allows.
        const size_t results = c.limit == 0 ? count : c.limit;
        // One more T for the call that meets the child's end, before the first result.
        std::vector<State> rest = {T};
        rest.insert(rest.end(), results, A);
        rest.push_back(E);
        const std::vector<int> answered = checkAnswers(&stage, &ws, rest);
        // Stops the test on a wrong count, since front() on an empty vector is undefined.
        ASSERT_EQ(answered.size(), results);
        EXPECT_EQ(answered.front(), 1);
    }
}

// Fixture for sorts over records that really exist in a collection, which the invalidation and
// batch cases need because the stage may have to fetch a document or scan for it.
class SortStageCollectionTest : public unittest::StageCollectionTest {
protected:
    // The child answers the records in the order of locs.
    QueuedDataStage* childOver(WorkingSet* ws, const std::vector<DiskLoc>& locs) {
        auto* child = new QueuedDataStage(ws);
        for (const DiskLoc& loc : locs)
            child->pushBack(loc, collection()->docFor(loc));
        return child;
    }

    // Works stage until its first result; answers its id.
    static WorkingSetID firstResult(PlanStage* stage) {
        // Gives up after 100 calls, so a stage that never produces a result is reported as a
        // failure; the answer is then INVALID_ID. The id returned on success is not freed, so the
        // caller can still look at the member.
        for (int i = 0; i < 100; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = stage->work(&id);
            if (state == PlanStage::ADVANCED)
                return id;
            EXPECT_EQ(state, PlanStage::NEED_TIME);
        }
        ADD_FAILURE() << "no result";
        return WorkingSet::INVALID_ID;
    }
};

// Uses the locations the collection itself assigned, and expects the same ascending order for both
// directions of the pattern.
TEST_F(SortStageCollectionTest, EqualKeysComeOutInAscendingRecordOrder) {
    std::vector<DiskLoc> locs;
    for (int i = 0; i < 5; ++i)
        locs.push_back(insert(DOC("_id" << i << "k" << 1)));
    std::vector<DiskLoc> ascending = locs;
    std::sort(ascending.begin(), ascending.end());
    std::vector<DiskLoc> arrival(locs.rbegin(), locs.rend());
    // Turns the arrival order 4, 3, 2, 1, 0 into 4, 1, 2, 3, 0, so that neither keeping the
    // arrival order nor reversing it gives the wanted answer.
    std::swap(arrival[1], arrival[3]);

    for (const char* pattern : {"{k: 1}", "{k: -1}"}) {
        SCOPED_TRACE(pattern);
        WorkingSet ws;
        SortStage stage(params(pattern), &ws, childOver(&ws, arrival));
        std::vector<DiskLoc> answered;
        // Set-up, five inputs, the end of input and five results need 12 calls; the bound of 20
        // keeps a stage that never ends from hanging the test.
        for (int i = 0; i < 20 && !stage.isEOF(); ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            if (stage.work(&id) == PlanStage::ADVANCED)
                answered.push_back(ws.get(id)->loc);
        }
        EXPECT_EQ(answered, ascending);
    }
}

// The keys 3, 1 and 2 make the result order _id 2, 3, 1. One result is taken first, so that at the
// time of the invalidations one record is already returned and two are still buffered.
TEST_F(SortStageCollectionTest, AnInvalidatedBufferedRecordIsFetchedAndKeepsItsPlace) {
    const std::vector<DiskLoc> locs = insert({DOC("_id" << 1 << "k" << 3), DOC("_id" << 2 << "k" << 1),
                                              DOC("_id" << 3 << "k" << 2)});
    // Its k of 0 would put it first if it ever reached the sort, but the child is built from locs
    // alone.
    const DiskLoc neverBuffered = insert(DOC("_id" << 4 << "k" << 0));
    // Both kinds of invalidation must have the same effect on a buffered record. The test does not
    // change the collection itself, so the same records serve both rounds.
    for (InvalidationType type : {INVALIDATION_DELETION, INVALIDATION_MUTATION}) {
        SCOPED_TRACE(type);
        WorkingSet ws;
        QueuedDataStage* child = childOver(&ws, locs);
        SortStage stage(params("{k: 1}"), &ws, child);
        const WorkingSetID first = firstResult(&stage);
        EXPECT_EQ(ws.get(first)->obj.getField("_id").numberInt(), 2);

        // Buffered and not yet returned: the record with k 3 goes last.
        stage.prepareToYield();
        // The stage has to take its own copy of the document now, since the record may be gone or
        // changed by the time the sort returns it. The sort key was made earlier, so the place in
        // the order does not move.
        stage.invalidate(locs[0], type);
        // Already returned, or never buffered: only the child hears of it.
        stage.invalidate(locs[1], type);
        stage.invalidate(neverBuffered, type);
        stage.recoverFromYield();
        // The child is told of all three invalidations, while just one of them cost the stage a
        // fetch.
        EXPECT_EQ(child->invalidatesCalled(), 3);
        EXPECT_EQ(static_cast<const SortStats&>(*stage.getStats()->specific).forcedFetches, 1u);

        std::vector<int> rest;
        std::vector<WorkingSetID> restIds;
        // The ids are kept and not freed, because the state of the two members is examined after
        // the loop.
        for (int i = 0; i < 10 && !stage.isEOF(); ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            if (stage.work(&id) == PlanStage::ADVANCED) {
                rest.push_back(ws.get(id)->obj.getField("_id").numberInt());
                restIds.push_back(id);
            }
        }
        ASSERT_EQ(rest, std::vector<int>({3, 1}));
        // The second of the remaining results is _id 1, the invalidated record. It now owns its
        // document and has no location, as the old location can no longer be relied on. It is not
        // flagged either: the sort returns it in its place like any other result.
        const WorkingSetMember* fetched = ws.get(restIds[1]);
        EXPECT_EQ(fetched->state, WorkingSetMember::OWNED_OBJ);
        EXPECT_FALSE(fetched->hasLoc());
        EXPECT_TRUE(fetched->obj.isOwned());
        EXPECT_FALSE(ws.isFlagged(restIds[1]));
        EXPECT_TRUE(ws.getFlagged().empty());
        // The record that was not invalidated while buffered keeps its location.
        EXPECT_TRUE(ws.get(restIds[0])->hasLoc());
        EXPECT_EQ(ws.get(restIds[0])->loc, locs[2]);

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        EXPECT_EQ(stats->common.invalidates, 3u);
        EXPECT_EQ(static_cast<const SortStats&>(*stats->specific).forcedFetches, 1u);
        // Returned records are forgotten: invalidating them again fetches nothing.
        stage.invalidate(locs[2], type);
        EXPECT_EQ(static_cast<const SortStats&>(*stage.getStats()->specific).forcedFetches, 1u);
    }
}

// Documents {_id: i, b: <value>} whose values repeat, mix number types and
// hold other types, arrays and gaps, so that a limited sort both refuses
// results from their number alone and compares their keys in full.
// distinctValues: how many values, from -10 up, the numbers are drawn from.
std::vector<BSONObj> generatedSortDocuments(int count, int distinctValues = 40) {
    // The fixed seed gives the same documents on every run, so the calls with equal arguments
    // agree.
    std::mt19937 random(11);
    std::vector<BSONObj> docs;
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        // 40 values give -10 to 29 and 8 give -10 to -3. The remainder is cast to int before 10 is
        // taken off, since the generator's numbers are unsigned and would wrap around below zero.
        const int v = static_cast<int>(random() % distinctValues) - 10;
        switch (random() % 12) {
            case 0: doc.append("b", static_cast<long long>(v)); break;
            case 1: doc.append("b", v + 0.5); break;
            case 2: doc.append("b", std::nan("")); break;
            // The remainder keeps the sign of v, so the letters run from 'g' to 'o': v of -7 gives
            // -2 and thus 'i'.
            case 3: doc.append("b", std::string(1, static_cast<char>('k' + v % 5))); break;
            case 4: doc.appendNull("b"); break;
            // Two elements, v and v - 3. For v of 1 they are 1 and -2, and of these just -2
            // satisfies a query for values below 0.
            case 5: doc.appendArray("b", DOC("0" << v << "1" << v - 3)); break;
            // Leaves "b" out altogether, unlike the null of case 4.
            case 6: break;
            default: doc.append("b", v); break;
        }
        docs.push_back(doc.obj());
    }
    return docs;
}

// A limited sort over a collection scan worked in batches of workOffering
// hands out the results, and answers, reports and yields (with its child)
// as the same sort worked one call at a time, for every limit, both
// directions and a query that picks among array elements.
TEST_F(SortStageCollectionTest, OfferingInBatchesAnswersAsWork) {
    // The 300 documents are inserted once and read by all the combinations below; each sort gets a
    // scan and a working set of its own, because working a stage uses it up.
    insert(generatedSortDocuments(300));
    const unittest::TakesResult takesAll = [](const BSONObj&) { return true; };
    for (const char* pattern : {"{b: 1}", "{b: -1}"}) {
        for (const char* query : {"{}", "{b: {$lt: 0}}"}) {
            for (const int limit : {0, 1, 3, 10, 500}) {
                for (const int batch : {1, 7, 64, 1000}) {
                    SCOPED_TRACE(testing::Message() << pattern << " query " << query << " limit " << limit
                                                    << " batch " << batch);
                    CollectionScanParams scanParams;
                    scanParams.ns = kNs;
                    WorkingSet batchedSet;
                    SortStage batched(params(pattern, limit, query), &batchedSet,
                                      new CollectionScan(scanParams, &batchedSet, nullptr));
                    const unittest::OfferingOutcome byBatches =
                        unittest::offerByBatches(&batched, &batchedSet, batch, batch == 7 ? 3 : 0, takesAll);
                    WorkingSet plainSet;
                    SortStage plain(params(pattern, limit, query), &plainSet,
                                    new CollectionScan(scanParams, &plainSet, nullptr));
                    // The plain run repeats the yields at the points recorded by the batched one,
                    // so the batched run has to come first. Without the same yields the two
                    // outcomes could not be compared.
                    const unittest::OfferingOutcome byWork =
                        unittest::offerByWork(&plain, &plainSet, byBatches.yieldsAt, takesAll);
                    unittest::expectSameOffering(byBatches, byWork);
                    EXPECT_EQ(byBatches.last, PlanStage::IS_EOF);
                    // No limit and the limit of 500 both hand out all 300 documents; the limits
                    // below that hand out exactly their number.
                    const int results = limit == 0 ? 300 : std::min(limit, 300);
                    EXPECT_EQ(byBatches.taken.size(), static_cast<std::size_t>(results));
                }
            }
        }
    }
}

// The sort key a document's "b" gives, its field found by the iterator and
// keyed alone: what the stage's own finding of the field must agree with.
BSONObj keyOfFieldB(const SortStageKeyGenerator& keys, const BSONObj& doc) {
    // Keeps "b" alone in a new document, so the fields around it cannot influence the key. The
    // name must match in full, which passes over "bb", and a document without "b" gives the key of
    // an empty document.
    BSONObjBuilder alone;
    BSONObjIterator it(doc);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (std::strcmp(e.fieldName(), "b") == 0) {
            alone.append(e);
            break;
        }
    }
    return keys.makeSortKey(alone.obj(), 0);
}

// A limited sort, which refuses most results from their key's one number
// found without building the key, hands out the first results of the full
// order of every key (ties by location, unlocated first in arrival order),
// for limits 1, 2, 100 and none. The field comes first or after others:
// one sharing its first letter, a string, one named longer than a short
// walk reads at once, one sized out of line; some have no location.
TEST(SortStageTest, LimitedSortsHandOutTheFirstOfTheFullOrder) {
    // Seeds the shapes and locations; the documents themselves come from the generator's own seed.
    std::mt19937 random(7);
    std::vector<BSONObj> docs;
    // With 8 distinct values among 400 documents equal keys are plentiful, so the order often
    // rests on the location.
    for (const BSONObj& generated : generatedSortDocuments(400, 8)) {
        BSONObjBuilder doc;
        // Shape 0 copies the document as it is, with _id before "b". Shapes 1, 2, 3 and 5 put
        // another field in front, and shape 4 moves "b" itself to the front. Two of them use the
        // text "b" as a value, which must not be mistaken for the field's name.
        const unsigned shape = random() % 6;
        if (shape == 1)
            doc.append("bb", 1.5);
        if (shape == 2)
            doc.append("a_name_longer_than_sixteen_bytes", 2);
        if (shape == 3)
            doc.appendRegex("r", "b");
        // A document without "b" has nothing to move; the loop below then copies its remaining
        // fields unchanged.
        if (shape == 4 && generated.hasFieldNamed("b"))
            doc.append(generated.getField("b"));
        if (shape == 5)
            doc.append("s", "b");
        // Under shape 4 "b" is already in place and is skipped here, so that no document holds it
        // twice.
        for (BSONObjIterator it(generated); it.hasMore();) {
            const BSONElement e = it.next();
            if (shape != 4 || std::strcmp(e.fieldName(), "b") != 0)
                doc.append(e);
        }
        docs.push_back(doc.obj());
    }
    std::vector<int> locs(docs.size());
    // About one document in eight gets no location and the others get distinct ones. The shuffle
    // afterwards separates location order from arrival order.
    for (std::size_t i = 0; i < locs.size(); ++i)
        locs[i] = random() % 8 == 0 ? 0 : 8 * static_cast<int>(i + 1);
    std::shuffle(locs.begin(), locs.end(), random);
    // Among numbers alone, NaN aside, the kept worst is a number far more
    // often, so that equal numbers at other locations meet the refusal.
    std::vector<bool> numbersOnly(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const BSONElement b = docs[i].getField("b");
        // NaN counts as a number, so it has to be excluded separately; the && keeps numberDouble
        // from being asked of other types.
        numbersOnly[i] = b.isNumber() && !std::isnan(b.numberDouble());
    }

    for (const bool onlyNumbers : {false, true}) {
        for (const char* pattern : {"{b: 1}", "{b: -1}"}) {
            for (const char* query : {"{}", "{b: {$lt: 0}}"}) {
                const SortStageKeyGenerator keys(fromjson(pattern), fromjson(query));
                // Holds indexes into docs. These equal the _id of each document, since the
                // generator numbers them from 0 and the reshaping keeps their order, so the list
                // can be compared directly with the _id values handed out.
                std::vector<int> fullOrder;
                for (std::size_t i = 0; i < docs.size(); ++i) {
                    if (!onlyNumbers || numbersOnly[i])
                        fullOrder.push_back(static_cast<int>(i));
                }
                const DiskLoc unlocated;
                auto locOf = [&](int i) { return locs[i] == 0 ? unlocated : DiskLoc(0, locs[i]); };
                // Orders by key, then by location, where a default DiskLoc has to come before any
                // real one. Two documents without a location compare equal there and stay in
                // arrival order because the sort is stable. The order is computed once for all
                // limits, as keys are built again at every comparison.
                std::stable_sort(fullOrder.begin(), fullOrder.end(), [&](int x, int y) {
                    const int order = keyOfFieldB(keys, docs[x]).woCompare(keyOfFieldB(keys, docs[y]),
                                                                           keys.comparisonPattern(), false);
                    return order != 0 ? order < 0 : locOf(x) < locOf(y);
                });
                for (const int limit : {0, 1, 2, 100}) {
                    SCOPED_TRACE(testing::Message() << pattern << " query " << query << " limit " << limit
                                                    << (onlyNumbers ? " numbers only" : ""));
                    WorkingSet ws;
                    auto* child = new QueuedDataStage(&ws);
                    for (std::size_t i = 0; i < docs.size(); ++i) {
                        // Leaves out the same documents as fullOrder does, or the two sides would
                        // sort different sets.
                        if (onlyNumbers && !numbersOnly[i])
                            continue;
                        if (locs[i] == 0)
                            child->pushBack(docs[i]);
                        else
                            child->pushBack(DiskLoc(0, locs[i]), docs[i]);
                    }
                    SortStage stage(params(pattern, limit, query), &ws, child);
                    std::vector<int> handedOut;
                    for (;;) {
                        WorkingSetID id = WorkingSet::INVALID_ID;
                        const PlanStage::StageState state = stage.work(&id);
                        if (state == PlanStage::IS_EOF)
                            break;
                        ASSERT_TRUE(state == PlanStage::ADVANCED || state == PlanStage::NEED_TIME) << state;
                        if (state == PlanStage::ADVANCED) {
                            // Reads the _id before the member is freed, and frees it at once as a
                            // parent stage would when done with a result.
                            handedOut.push_back(ws.get(id)->obj.getField("_id").numberInt());
                            ws.free(id);
                        }
                    }
                    const std::size_t results =
                        limit == 0 ? fullOrder.size() : std::min(fullOrder.size(), static_cast<std::size_t>(limit));
                    // The wanted results are the head of the full order, so a limited sort that
                    // keeps the wrong one of two tied documents fails here.
                    const std::vector<int> wanted(fullOrder.begin(), fullOrder.begin() + results);
                    EXPECT_EQ(handedOut, wanted);
                }
            }
        }
    }
}

// The copy comes back as the base type, so the count has to survive through it; 4 tells a real
// copy from the 0 of a sort that fetched nothing.
TEST(SortStatsTest, CloneCopiesForcedFetches) {
    SortStats stats;
    stats.forcedFetches = 4;
    std::unique_ptr<SpecificStats> copy = stats.clone();
    EXPECT_EQ(static_cast<const SortStats&>(*copy).forcedFetches, 4u);
}

}  // namespace
}  // namespace telvo
