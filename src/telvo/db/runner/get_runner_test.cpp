/*
 * Exercises runner selection against a real test collection and checks which runner class comes
 * back, which documents it yields and what the status and out-pointers hold afterwards. A typical
 * test canonicalizes a query, gives it away with release(), puts the raw runner it receives into a
 * unique_ptr, classifies it with kindOf and drains it with results. Some tests also read the plan
 * summary, mostly after the drain, since a race has no winner earlier. Index filtering and the
 * conversion of bounds to one key range are tested directly, without a runner. Settings and the
 * plan cache influence selection, so tests that depend on them set them up themselves.
 */
#include "telvo/db/runner/get_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/collection_info_cache.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/cached_plan_runner.h"
#include "telvo/db/runner/eof_runner.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/idhack_runner.h"
#include "telvo/db/runner/multi_plan_runner.h"
#include "telvo/db/runner/plan_ranker.h"
#include "telvo/db/runner/single_solution_runner.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// Names the runner classes the tests tell apart, so that a case table can state its expected class
// as a plain value.
enum class Kind { kEof, kIdHack, kSingle, kMulti, kCached };

// Tries the classes in turn with dynamic_cast. A null runner or an unlisted class falls through to
// the last check, which records a failure but still returns kCached, so the caller's own
// comparison runs as well and prints its label.
Kind kindOf(Runner* runner) {
    if (dynamic_cast<EOFRunner*>(runner))
        return Kind::kEof;
    if (dynamic_cast<IDHackRunner*>(runner))
        return Kind::kIdHack;
    if (dynamic_cast<SingleSolutionRunner*>(runner))
        return Kind::kSingle;
    if (dynamic_cast<MultiPlanRunner*>(runner))
        return Kind::kMulti;
    EXPECT_NE(dynamic_cast<CachedPlanRunner*>(runner), nullptr);
    return Kind::kCached;
}

// Sets "notablescan" for a scope.
class NoTableScan {
public:
    // The initializer saves the old value before the body overwrites it, so guards can nest: an
    // inner one restores what the outer one had set.
    explicit NoTableScan(bool on) : _before(storageGlobalParams.noTableScan) {
        storageGlobalParams.noTableScan = on;
    }
    // Runs on each way out of the scope, including the early return of a failed ASSERT, so the
    // process-wide setting does not leak into the next test.
    ~NoTableScan() {
        storageGlobalParams.noTableScan = _before;
    }

private:
    const bool _before;
};

// Adds to the collection fixture the steps these tests share: building a query, draining a runner,
// reading its plan summary and seeding the plan cache.
class GetRunnerTest : public unittest::StageCollectionTest {
protected:
    static constexpr const char* kCappedNs = "test.capped";

    // A query message on ns: filter and the $-modifiers as one document in
    // wire form, with the wire options and number to return.
    static std::unique_ptr<CanonicalQuery> query(const char* wireQuery, int options = 0, int ntoreturn = 0,
                                                 const char* ns = kNs) {
        QueryMessage qm;
        qm.ns = ns;
        qm.ntoreturn = ntoreturn;
        qm.queryOptions = options;
        qm.query = fromjson(wireQuery);
        std::unique_ptr<CanonicalQuery> cq;
        const Status status = CanonicalQuery::canonicalize(qm, &cq);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // so do not compile in a function that returns one.
        EXPECT_TRUE(status.isOK()) << status.toString();
        return cq;
    }

    // Creates the collection on the first call and finds it by name on later ones, so a test may
    // call this repeatedly and get the same collection with its contents.
    Collection* cappedCollection() {
        Collection* c = db()->getCollection(kCappedNs);
        if (!c) {
            // Held in a local because createCollection takes a pointer to it, which must stay
            // valid for the length of the call.
            const BSONObj options = fromjson("{capped: true, size: 100000}");
            c = db()->createCollection(kCappedNs, true, &options);
        }
        EXPECT_NE(c, nullptr);
        return c;
    }

    // The runner's results in order, to its end.
    static std::vector<BSONObj> results(Runner* runner) {
        std::vector<BSONObj> docs;
        BSONObj obj;
        Runner::RunnerState state;
        // Stops at the first state other than ADVANCED. Each document is kept as an owned copy, so
        // the vector stays valid after the runner has moved on or been destroyed.
        while ((state = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
            docs.push_back(obj.getOwned());
        // A runner that died or failed midway also ends the loop; without this check its short
        // result would pass for a complete one.
        EXPECT_EQ(state, Runner::RUNNER_EOF);
        return docs;
    }

    // Returns the one-line plan description, or an empty string when the runner supplies no plan
    // info. getInfo hands over a heap object through a raw pointer, which the unique_ptr frees.
    static std::string planSummary(const Runner& runner) {
        PlanInfo* info = nullptr;
        const Status status = runner.getInfo(nullptr, &info);
        EXPECT_TRUE(status.isOK()) << status.toString();
        std::unique_ptr<PlanInfo> owned(info);
        return owned ? owned->planSummary : std::string();
    }

    // Caches, for the query's shape, the planner's solutions with the first
    // one as the winner.
    void cacheFirstSolution(const CanonicalQuery& cq) {
        QueryPlannerParams params;
        IndexCatalog::IndexIterator it = collection()->getIndexCatalog()->getIndexIterator(false);
        while (it.more()) {
            const IndexDescriptor* desc = it.next();
            params.indices.emplace_back(desc->keyPattern(), false, false, desc->indexName(), desc->infoObj());
        }
        // Asks for the collection scan next to the indexed plans, so that a query one index can
        // answer still has two solutions, as the size check below requires.
        params.options = QueryPlannerParams::INCLUDE_COLLSCAN;
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        ASSERT_TRUE(QueryPlanner::plan(cq, params, &solutions).isOK());
        ASSERT_GE(solutions.size(), 2u);
        auto why = std::make_unique<PlanRankingDecision>();
        std::vector<QuerySolution*> raw;
        // The decision carries parallel lists with one entry per solution. The statistics are
        // placeholders and the scores are all equal, so it is the order 0, 1, 2... that puts the
        // first solution in front as the winner.
        for (std::size_t i = 0; i < solutions.size(); ++i) {
            // Borrowed pointers: the solutions vector keeps ownership and destroys the plans when
            // this function returns, so raw is good only up to the add call.
            raw.push_back(solutions[i].get());
            why->stats.push_back(std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN));
            why->scores.push_back(2.0);
            why->candidateOrder.push_back(i);
        }
        ASSERT_TRUE(getPlanCache(collection())->add(cq, raw, std::move(why)).isOK());
    }
};

// Runs one query per selection outcome over the same three documents, checking both the class
// chosen and the ids returned, since a right class with wrong bounds would otherwise go unnoticed.
TEST_F(GetRunnerTest, EachQueryGetsTheRunnerItsShapeCallsFor) {
    addIndex(fromjson("{a: 1}"));
    addIndex(fromjson("{b: 1}"));
    insert({fromjson("{_id: 1, a: 1, b: 3}"), fromjson("{_id: 2, a: 2, b: 2}"), fromjson("{_id: 3, a: 3, b: 1}")});

    struct Case {
        const char* label;
        const char* wireQuery;
        int ntoreturn;
        Kind kind;
        std::vector<int> ids;
    };
    // The data makes the outcomes distinct. Field b falls 3, 2, 1 as _id rises, so ascending b
    // yields ids 3, 2, 1. $min is inclusive and $max exclusive, so the range from 2 to 3 holds a:
    // 2 alone. The snapshot case filters on b, which has an index of its own, and yet must come
    // out as a single plan rather than a race.
    const std::vector<Case> cases = {
        {"simple _id query", "{_id: 2}", 0, Kind::kIdHack, {2}},
        {"unindexed field: the collection scan alone", "{c: 1}", 0, Kind::kSingle, {}},
        {"a hint leaves one plan", "{$query: {a: {$gte: 2}}, $hint: {a: 1}}", 0, Kind::kSingle, {2, 3}},
        {"an index and the collection scan race", "{a: {$gte: 2}}", 0, Kind::kMulti, {2, 3}},
        {"a limited sort takes the plan that provides it",
         "{$query: {a: {$gte: 1}}, $orderby: {b: 1}}", 10, Kind::kSingle, {3, 2, 1}},
        {"min and max scan the hinted index alone",
         "{$query: {}, $min: {a: 2}, $max: {a: 3}, $hint: {a: 1}}", 0, Kind::kSingle, {2}},
        {"snapshot reads the _id index alone", "{$query: {b: {$gte: 2}}, $snapshot: true}", 0, Kind::kSingle, {1, 2}},
    };
    for (const Case& c : cases) {
        Runner* raw = nullptr;
        // getRunner owns the query from here on and destroys it on failure, so the test has
        // nothing to free if the next assertion returns.
        const Status status = getRunner(collection(), query(c.wireQuery, 0, c.ntoreturn).release(), &raw);
        ASSERT_TRUE(status.isOK()) << c.label << ": " << status.toString();
        std::unique_ptr<Runner> runner(raw);
        EXPECT_EQ(kindOf(runner.get()), c.kind) << c.label;
        std::vector<int> ids;
        for (const BSONObj& doc : results(runner.get()))
            ids.push_back(doc.getField("_id").numberInt());
        // Without a sort the order depends on which plan runs, so those ids are sorted before
        // comparing. The one case with a limit also has a sort, and its order is left as delivered
        // so that it is checked.
        if (c.ntoreturn == 0)
            std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.label;
    }
}

// With the tailable option set, a null collection must still give an end-of-file runner and not
// the error for a collection that is not capped, so the null check has to come before the tailable
// checks.
TEST_F(GetRunnerTest, AMissingCollectionAnswersNothingEvenWhenTailable) {
    for (int options : {0, IDHackRunner::kQueryOptionCursorTailable}) {
        Runner* raw = nullptr;
        ASSERT_TRUE(getRunner(nullptr, query("{a: 1}", options).release(), &raw).isOK());
        std::unique_ptr<Runner> runner(raw);
        EXPECT_EQ(kindOf(runner.get()), Kind::kEof);
        // There is no collection to take a name from, so the namespace reported here has to come
        // from the query.
        EXPECT_EQ(runner->ns(), kNs);
        EXPECT_TRUE(results(runner.get()).empty());
    }
}

TEST_F(GetRunnerTest, TheContextFormFindsTheCollectionOfTheNamespace) {
    insert(fromjson("{_id: 1, a: 1}"));
    Runner* raw = nullptr;
    ASSERT_TRUE(getRunner(query("{a: 1}").release(), &raw).isOK());
    std::unique_ptr<Runner> runner(raw);
    EXPECT_EQ(runner->collection(), collection());
    EXPECT_EQ(results(runner.get()).size(), 1u);

    // This namespace has no collection, so the lookup comes back empty and selection must end in
    // the end-of-file runner. The first runner stays owned by the unique_ptr until the reset below
    // replaces it.
    ASSERT_TRUE(getRunner(query("{a: 1}", 0, 0, "test.none").release(), &raw).isOK());
    runner.reset(raw);
    EXPECT_EQ(kindOf(runner.get()), Kind::kEof);
}

TEST_F(GetRunnerTest, TailableQueriesNeedACappedCollectionAndNaturalOrder) {
    const int tailable = IDHackRunner::kQueryOptionCursorTailable;
    // Called for its effect: the collection exists before the first query on its namespace is
    // canonicalized.
    cappedCollection();
    struct Case {
        const char* label;
        bool capped;
        const char* ns;
        const char* wireQuery;
        const char* errorTail;
    };
    const std::vector<Case> cases = {
        {"not capped", false, kNs, "{a: 1}",
         " tailable cursor requested on non capped collection"},
        {"capped, natural order", true, kCappedNs,
         "{$query: {a: 1}, $orderby: {$natural: 1}}", nullptr},
        {"capped, no sort", true, kCappedNs, "{a: 1}", nullptr},
        {"capped, reverse natural order", true, kCappedNs,
         "{$query: {a: 1}, $orderby: {$natural: -1}}", " invalid sort specified for tailable cursor: { $natural: -1 }"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CanonicalQuery> cq = query(c.wireQuery, tailable, 0, c.ns);
        // Taken before release(), because a refused query is destroyed inside getRunner while the
        // expected message still has to quote its text.
        const std::string text = cq->toString();
        // A deliberately non-null start value: the null check for failed cases then proves that
        // getRunner cleared the pointer and did not merely leave it alone.
        Runner* raw = reinterpret_cast<Runner*>(0x1);
        const Status status = getRunner(c.capped ? cappedCollection() : collection(), cq.release(), &raw);
        std::unique_ptr<Runner> runner(raw);
        if (!c.errorTail) {
            EXPECT_TRUE(status.isOK()) << c.label << ": " << status.toString();
            EXPECT_NE(runner, nullptr) << c.label;
            continue;
        }
        EXPECT_EQ(status.code(), ErrorCode::BadValue) << c.label;
        // Compares the whole message, so the prefix, the quoted query and the reason are all
        // fixed; changing the wording in the selection code means changing it here.
        EXPECT_EQ(status.reason(), "error processing query: " + text + c.errorTail) << c.label;
        EXPECT_EQ(runner, nullptr) << c.label;
    }
}

TEST_F(GetRunnerTest, NoTableScanRefusesOnlyQueriesThatWouldScan) {
    addIndex(fromjson("{a: 1}"));
    insert({fromjson("{_id: 1, a: 1, b: 1}"), fromjson("{_id: 2, a: 2, b: 2}")});
    // Declared after the data is in place and kept to the end of the test, so all selections below
    // run with table scans forbidden.
    const NoTableScan on(true);
    struct Case {
        const char* label;
        const char* wireQuery;
        bool ok;
        std::size_t count;
    };
    // With only {a: 1} added, the filter on b has no indexed plan and is left without a solution.
    // The empty filter is let through although it returns both documents: the setting refuses
    // filters that lack an index, not reads of a whole collection.
    const std::vector<Case> cases = {
        {"unindexed filter", "{b: 1}", false, 0},
        {"indexed filter", "{a: 2}", true, 1},
        {"empty filter", "{}", true, 2},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CanonicalQuery> cq = query(c.wireQuery);
        const std::string text = cq->toString();
        Runner* raw = nullptr;
        const Status status = getRunner(collection(), cq.release(), &raw);
        std::unique_ptr<Runner> runner(raw);
        if (!c.ok) {
            EXPECT_EQ(status.code(), ErrorCode::BadValue) << c.label;
            EXPECT_EQ(status.reason(), "error processing query: " + text + " No query solutions") << c.label;
            EXPECT_EQ(runner, nullptr) << c.label;
            continue;
        }
        ASSERT_TRUE(status.isOK()) << c.label << ": " << status.toString();
        EXPECT_EQ(results(runner.get()).size(), c.count) << c.label;
    }
}

// Runs an unindexed filter like the one the previous test sees refused, but on a system namespace,
// where the setting must not apply.
TEST_F(GetRunnerTest, NoTableScanSparesSystemCollections) {
    const char* systemNs = "test.system.c";
    Collection* system = db()->createCollection(systemNs);
    ASSERT_NE(system, nullptr);
    ASSERT_TRUE(system->insertDocument(fromjson("{_id: 1, b: 1}"), true).isOK());
    const NoTableScan on(true);
    Runner* raw = nullptr;
    const Status status = getRunner(system, query("{b: 1}", 0, 0, systemNs).release(), &raw);
    ASSERT_TRUE(status.isOK()) << status.toString();
    std::unique_ptr<Runner> runner(raw);
    EXPECT_EQ(results(runner.get()).size(), 1u);
}

TEST_F(GetRunnerTest, ACachedShapeRunsItsCachedPlan) {
    addIndex(fromjson("{a: 1}"));
    insert({fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 2}")});
    // Seeds the cache with the constant 2, while the query below asks for 5. Both have the same
    // shape, so the entry is found, but the bounds must come from the new query: reusing the
    // cached ones would return _id 2 instead of nothing.
    cacheFirstSolution(*query("{a: {$gte: 2}}"));

    Runner* raw = nullptr;
    ASSERT_TRUE(getRunner(collection(), query("{a: {$gte: 5}}").release(), &raw).isOK());
    std::unique_ptr<Runner> runner(raw);
    EXPECT_EQ(kindOf(runner.get()), Kind::kCached);
    EXPECT_TRUE(results(runner.get()).empty());

    // A count of the same shape turns the cached index plan into a count.
    ASSERT_TRUE(getRunnerForCount(collection(), fromjson("{a: {$gte: 2}}"), BSONObj(), &raw).isOK());
    runner.reset(raw);
    // The cached plan is not run as it stands here: conversion to a count yields a single-solution
    // runner, so the kind differs from the one above although the cache entry is the same.
    EXPECT_EQ(kindOf(runner.get()), Kind::kSingle);
    EXPECT_EQ(planSummary(*runner), "COUNT { a: 1 }");
}

// Fills the plan cache by a real race, without cacheFirstSolution, and so covers the path from a
// finished race to the cache and back into selection.
TEST_F(GetRunnerTest, TheWinnerOfARaceServesTheNextQueryOfItsShape) {
    addIndex(fromjson("{a: 1}"));
    addIndex(fromjson("{b: 1}"));
    for (int i = 0; i < 20; ++i)
        insert(BSONObjBuilder().append("_id", i).append("a", i).append("b", i % 2).obj());

    Runner* raw = nullptr;
    ASSERT_TRUE(getRunner(collection(), query("{a: {$gte: 18}, b: 0}").release(), &raw).isOK());
    std::unique_ptr<Runner> runner(raw);
    ASSERT_EQ(kindOf(runner.get()), Kind::kMulti);
    // Draining matters beyond the count, since the race is decided while the runner runs and the
    // next selection relies on the winner being cached. Of a: 18 and a: 19 only 18 is even, hence
    // one result.
    EXPECT_EQ(results(runner.get()).size(), 1u);

    ASSERT_TRUE(getRunner(collection(), query("{a: {$gte: 10}, b: 1}").release(), &raw).isOK());
    runner.reset(raw);
    EXPECT_EQ(kindOf(runner.get()), Kind::kCached);
    // From 10 to 19 the odd values are 11, 13, 15, 17 and 19, so the cached plan must return five
    // documents with the constants of this query.
    EXPECT_EQ(results(runner.get()).size(), 5u);
}

TEST_F(GetRunnerTest, IndexFiltersKeepOnlyTheAllowedIndexes) {
    std::vector<IndexEntry> entries;
    // The pattern text doubles as the index name, so the checks below can tell which entries
    // survived, and in what order.
    for (const char* kp : {"{a: 1}", "{b: 1}", "{a: 1, b: 1}", "{a: -1}"})
        entries.emplace_back(fromjson(kp), false, false, kp, BSONObj());

    // The allowed list is in the opposite order to the entries, yet the result keeps the entries'
    // order. {a: 1, b: 1} goes because whole patterns are compared, not prefixes, and the allowed
    // {c: 1} adds nothing because no entry has it.
    keepAllowedIndexEntries({fromjson("{a: -1}"), fromjson("{a: 1}"), fromjson("{c: 1}")}, &entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "{a: 1}");
    EXPECT_EQ(entries[1].name, "{a: -1}");

    // Filtering may leave no entry at all; nothing falls back to the full list.
    keepAllowedIndexEntries({fromjson("{c: 1}")}, &entries);
    EXPECT_TRUE(entries.empty());
}

TEST_F(GetRunnerTest, CountsReadAnIndexRangeWhenTheBoundsAreOneRange) {
    addIndex(fromjson("{a: 1}"));
    for (int i = 0; i < 6; ++i)
        insert(BSONObjBuilder().append("_id", i).append("a", i).obj());
    struct Case {
        const char* label;
        const char* query;
        const char* summary;
        std::size_t count;
    };
    // With a from 0 to 5, the range from 2 up to but not including 5 holds 2, 3 and 4. The points
    // 1 and 4 have other keys between them, so they are not one range. The last case matches a
    // from 2 to 5, as a missing b equals null, but that can be told only from the documents, so no
    // count of keys will do.
    const std::vector<Case> cases = {
        {"one range", "{a: {$gte: 2, $lt: 5}}", "COUNT { a: 1 }", 3},
        {"two disjoint ranges", "{a: {$in: [1, 4]}}", nullptr, 2},
        {"a filter beyond the index", "{a: {$gte: 2}, b: null}", nullptr, 4},
    };
    for (const Case& c : cases) {
        Runner* raw = nullptr;
        ASSERT_TRUE(getRunnerForCount(collection(), fromjson(c.query), BSONObj(), &raw).isOK()) << c.label;
        std::unique_ptr<Runner> runner(raw);
        std::size_t n = 0;
        // Passes null for both outputs, since a count needs only the number of advances; a runner
        // that serves counts has to accept that.
        while (runner->getNext(nullptr, nullptr) == Runner::RUNNER_ADVANCED)
            ++n;
        EXPECT_EQ(n, c.count) << c.label;
        // Read once the runner ran: a race names its winner only then.
        if (c.summary)
            EXPECT_EQ(planSummary(*runner), c.summary) << c.label;
        else
            EXPECT_EQ(planSummary(*runner).find("COUNT"), std::string::npos) << c.label;
    }
}

TEST_F(GetRunnerTest, ACountOfABadQueryThrows) {
    // Unlike the update variant, which returns BadValue for such a query, this one reports it by
    // exception. The status is discarded because a normal return already fails the test.
    EXPECT_THROW(
        {
            Runner* raw = nullptr;
            (void)getRunnerForCount(collection(), fromjson("{a: {$bad: 1}}"), BSONObj(), &raw);
        },
        UserException);
}

// Bounds from lists of intervals, one list per field of {a: 1, b: 1, c: 1}.
IndexBounds boundsOf(const std::vector<std::vector<Interval>>& lists) {
    IndexBounds bounds;
    // Names are taken by position, so the outer list may hold at most three fields.
    const char* names[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        OrderedIntervalList list(names[i]);
        list.intervals.assign(lists[i].begin(), lists[i].end());
        bounds.fields.push_back(list);
    }
    return bounds;
}

// ends holds two values, the start first and the end second, in scan order: a descending range
// puts the larger value first, as in 5 then 2.
Interval jsonRange(const char* ends, bool startIncl, bool endIncl) {
    return Interval(fromjson(ends), startIncl, endIncl);
}

// Bounds convert when they are points, then at most one range, then fields that take all values;
// any other form would include keys the bounds exclude.
TEST(IndexBoundsSingleKeyRange, OnlyOneContiguousRangeOfKeysConverts) {
    const Interval all = IndexBoundsBuilder::allValues();
    // Copied first and then reversed in place, so that all itself stays ascending for the first
    // case.
    Interval reversed = all;
    reversed.reverse();
    const Interval one = jsonRange("{'': 1, '': 1}", true, true);
    struct Case {
        const char* label;
        IndexBounds bounds;
        bool converts;
        const char* start;
        bool startIncl;
        const char* end;
        bool endIncl;
    };
    // In the first case {1, 2, MinKey} is the lowest possible key with b: 2, and {1, 5, MinKey}
    // the lowest with b: 5, so excluding that end stops before all keys with b: 5. The third case
    // scans downwards, where MinKey comes last: excluding {5, MinKey} skips all keys with a: 5. In
    // the last case {1, 9} lies between {1, 1} and {3, 3} yet fails the bounds on b, so there is
    // no single range.
    const std::vector<Case> cases = {
        {"point, range, all values", boundsOf({{one}, {jsonRange("{'': 2, '': 5}", true, false)}, {all}}), true,
         "{ : 1, : 2, : MinKey }", true, "{ : 1, : 5, : MinKey }", false},
        {"points only", boundsOf({{one}, {one}}), true, "{ : 1, : 1 }", true, "{ : 1, : 1 }", true},
        {"exclusive start, reversed all values", boundsOf({{jsonRange("{'': 5, '': 2}", false, true)}, {reversed}}),
         true, "{ : 5, : MinKey }", false, "{ : 2, : MinKey }", true},
        {"two intervals on the first field",
         boundsOf({{jsonRange("{'': 1, '': 1}", true, true), jsonRange("{'': 4, '': 4}", true, true)}}), false, nullptr,
         false, nullptr, false},
        {"a range after the range", boundsOf({{jsonRange("{'': 1, '': 3}", true, true)}, {jsonRange("{'': 1, '': 3}", true, true)}}),
         false, nullptr, false, nullptr, false},
    };
    for (const Case& c : cases) {
        BSONObj start;
        BSONObj end;
        bool startIncl = false;
        bool endIncl = false;
        ASSERT_EQ(c.bounds.toSingleKeyRange(&start, &startIncl, &end, &endIncl), c.converts) << c.label;
        // The outputs are compared only after a successful conversion; for a refused one the test
        // makes no demand on their contents.
        if (!c.converts)
            continue;
        EXPECT_EQ(start.toString(), c.start) << c.label;
        EXPECT_EQ(end.toString(), c.end) << c.label;
        EXPECT_EQ(startIncl, c.startIncl) << c.label;
        EXPECT_EQ(endIncl, c.endIncl) << c.label;
    }
}

TEST_F(GetRunnerTest, DistinctReadsValuesFromAnIndexThatStartsWithTheField) {
    // Added first so that the first index in the catalog does not start with a: selection has to
    // look for a fitting index and cannot simply take the first.
    addIndex(fromjson("{b: 1}"));
    addIndex(fromjson("{a: 1, b: 1}"));
    addIndex(fromjson("{a: -1}"));
    insert({fromjson("{_id: 1, a: 1, b: 1}"), fromjson("{_id: 2, a: 1, b: 2}"), fromjson("{_id: 3, a: 2, b: 2}")});
    struct Case {
        const char* label;
        const char* field;
        const char* query;
        const char* summary;
        std::size_t results;
    };
    // Field a holds 1, 1 and 2, so a distinct scan gives 2 results. For c the ordinary plan
    // returns one result per document, 3 in all, so removing duplicates is left to the caller. The
    // last filter matches nothing, and what counts there is that its plan is not a distinct scan.
    const std::vector<Case> cases = {
        {"empty query: the first index starting with the field", "a", "{}", "DISTINCT", 2},
        {"covered range", "a", "{a: {$gte: 1}}", "DISTINCT", 2},
        {"no index starts with the field", "c", "{}", "COLLSCAN", 3},
        {"a filter the index cannot answer", "a", "{c: 1}", nullptr, 0},
    };
    for (const Case& c : cases) {
        Runner* raw = nullptr;
        const Status status = getRunnerForDistinct(collection(), fromjson(c.query), c.field, &raw);
        ASSERT_TRUE(status.isOK()) << c.label << ": " << status.toString();
        std::unique_ptr<Runner> runner(raw);
        EXPECT_EQ(results(runner.get()).size(), c.results) << c.label;
        const std::string summary = planSummary(*runner);
        if (c.summary)
            EXPECT_NE(summary.find(c.summary), std::string::npos) << c.label << ": " << summary;
        else
            EXPECT_EQ(summary.find("DISTINCT"), std::string::npos) << c.label << ": " << summary;
    }

    // The empty query reads the first index in catalog order, {a: 1, b: 1}
    // (not {a: -1}), forwards.
    Runner* raw = nullptr;
    ASSERT_TRUE(getRunnerForDistinct(collection(), BSONObj(), "a", &raw).isOK());
    std::unique_ptr<Runner> runner(raw);
    std::string values;
    for (const BSONObj& doc : results(runner.get()))
        values += doc.toString();
    // Checks order as well as content: each value appears once, ascending and without _id. Reading
    // {a: -1} forwards would have given 2 before 1.
    EXPECT_EQ(values, "{ a: 1 }{ a: 2 }");
}

// A multikey index holds one key per array element, and undefined for an
// empty array: read as distinct values it would report a value no document
// holds. The documents are read instead, each giving its whole array.
TEST_F(GetRunnerTest, DistinctOverAMultikeyIndexReadsTheDocuments) {
    addIndex(fromjson("{a: 1}"));
    // The array in _id 1 is what makes the index multikey; the option is not set when the index is
    // created.
    insert({fromjson("{_id: 1, a: [1, 2]}"), fromjson("{_id: 2, a: []}"), fromjson("{_id: 3, a: 3}")});
    struct Case {
        const char* label;
        const char* query;
        std::vector<std::string> docs;
    };
    // In the range case _id 1 matches through its element 2, yet is returned with the whole array,
    // including the 1 outside the range. The empty array has no element to match and drops out.
    const std::vector<Case> cases = {
        {"empty query", "{}", {"{ a: 3 }", "{ a: [ 1, 2 ] }", "{ a: [] }"}},
        {"a range within the array's values", "{a: {$gte: 2}}", {"{ a: 3 }", "{ a: [ 1, 2 ] }"}},
    };
    for (const Case& c : cases) {
        Runner* raw = nullptr;
        ASSERT_TRUE(getRunnerForDistinct(collection(), fromjson(c.query), "a", &raw).isOK()) << c.label;
        std::unique_ptr<Runner> runner(raw);
        std::vector<std::string> docs;
        for (const BSONObj& doc : results(runner.get()))
            docs.push_back(doc.toString());
        // The order of the documents depends on the plan, so the texts are sorted. The expected
        // lists are in text order, where a digit comes before a bracket.
        std::sort(docs.begin(), docs.end());
        EXPECT_EQ(docs, c.docs) << c.label;
        EXPECT_EQ(planSummary(*runner).find("DISTINCT"), std::string::npos) << c.label;
    }
}

TEST_F(GetRunnerTest, UpdateSelectionAndItsOutPointers) {
    insert({fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 2}")});
    struct Case {
        const char* label;
        Collection* collection;
        const char* query;
        bool noTableScan;
        bool ok;
        bool hasQuery;
        Kind kind;
    };
    // The last two rows run the same query and differ only in the table scan setting, which turns
    // a planned query into an error. The kind in the error row is never compared, because the loop
    // moves on first.
    const std::vector<Case> cases = {
        {"no collection", nullptr, "{a: 1}", false, true, false, Kind::kEof},
        {"simple _id query", collection(), "{_id: 2}", false, true, false, Kind::kIdHack},
        {"planned query", collection(), "{a: 2}", false, true, true, Kind::kSingle},
        {"selection error", collection(), "{a: 2}", true, false, false, Kind::kEof},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the setting is back to its earlier value before the next
        // row runs.
        const NoTableScan noTableScan(c.noTableScan);
        Runner* raw = reinterpret_cast<Runner*>(0x1);
        // Starts non-null like raw, so a variant that forgets to clear it is noticed. After a
        // success it is a borrowed pointer into the runner: it must not be freed here, nor read
        // once the runner is gone.
        CanonicalQuery* cq = reinterpret_cast<CanonicalQuery*>(0x1);
        const Status status = getRunnerForUpdate(c.collection, kNs, fromjson(c.query), &raw, &cq);
        EXPECT_EQ(status.isOK(), c.ok) << c.label << ": " << status.toString();
        std::unique_ptr<Runner> runner(raw);
        // After an error neither pointer may point at anything.
        EXPECT_EQ(cq != nullptr, c.hasQuery) << c.label;
        if (!c.ok) {
            EXPECT_EQ(runner, nullptr) << c.label;
            continue;
        }
        EXPECT_EQ(kindOf(runner.get()), c.kind) << c.label;
        if (cq) {
            EXPECT_EQ(cq->getQueryObj().toString(), fromjson(c.query).toString()) << c.label;
        }
    }

    CanonicalQuery* cq = nullptr;
    Runner* raw = nullptr;
    // Covers the earlier failure, in canonicalization, whereas the table's error row fails later,
    // in selection.
    EXPECT_EQ(getRunnerForUpdate(collection(), kNs, fromjson("{a: {$bad: 1}}"), &raw, &cq).code(),
              ErrorCode::BadValue);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(cq, nullptr);
}

// An update's _id query of that field alone is the runner's key as it
// stands; the key made of its element, as for a query with $isolated too,
// must find the same document for every value, and so must the runner of a
// caller that knows the query to be the _id equality alone.
TEST_F(GetRunnerTest, AnUpdateByIdAloneFindsWhatTheKeyOfItsElementFinds) {
    std::vector<BSONObj> docs;
    for (int i = 0; i < 20; ++i)
        docs.push_back(DOC("_id" << i << "a" << i));
    for (const char* text : {"a", "b", "ab"})
        docs.push_back(DOC("_id" << text << "a" << text));
    docs.push_back(fromjson("{_id: {k: 1}, a: 'doc'}"));
    insert(docs);

    const int rounds = unittest::differentialCases(300);
    // The seed is fixed and the raw generator output is reduced by remainders, so a failing round
    // comes up again on the next run.
    std::mt19937 random(20261219);
    int knownAlone = 0;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder query;
        // Gives -2 to 21, while the stored ids are 0 to 19, so lookups that miss on either side
        // occur along with hits.
        const int n = static_cast<int>(random() % 24) - 2;
        switch (random() % 5) {
            case 0:
                query.append("_id", n);
                break;
            case 1:
                query.append("_id", static_cast<long long>(n));
                break;
            case 2:
                // Adding 0.5 gives a number that equals no stored integer, while adding 0.0 gives
                // the same number as a double.
                query.append("_id", n + (random() % 2 ? 0.0 : 0.5));
                break;
            case 3: {
                static const char* const texts[] = {"a", "b", "ab", "c", ""};
                query.append("_id", texts[random() % 5]);
                break;
            }
            default:
                // The remainder keeps the sign of n, so k runs from -2 to 2, and just k: 1 is
                // stored.
                query.append("_id", DOC("k" << n % 3));
                break;
        }
        // With a second field the query is no key: its element's is.
        if (random() % 4 == 0)
            query.append("$isolated", 1);
        const BSONObj idQuery = query.obj();
        Runner* raw = nullptr;
        CanonicalQuery* cq = nullptr;
        ASSERT_TRUE(getRunnerForUpdate(collection(), kNs, idQuery, &raw, &cq).isOK()) << idQuery.toString();
        std::unique_ptr<Runner> byQuery(raw);
        ASSERT_EQ(kindOf(byQuery.get()), Kind::kIdHack) << idQuery.toString();
        // The reference result: a runner built by hand from the _id element, bypassing selection,
        // so a wrong key choice in getRunnerForUpdate shows up as a difference.
        IDHackRunner byElement(collection(), idQuery.getField("_id").wrapInObject());
        const std::vector<BSONObj> found = results(byQuery.get());
        const std::vector<BSONObj> expected = results(&byElement);
        // Fatal on purpose, since the comparison below indexes both vectors at 0.
        ASSERT_EQ(found.size(), expected.size()) << idQuery.toString();
        if (!found.empty()) {
            EXPECT_TRUE(found[0].binaryEqual(expected[0])) << idQuery.toString();
        }
        // A caller that knows the query to be the _id equality alone finds
        // what the plain road finds.
        if (CanonicalQuery::isIdEqualityToSimpleValue(idQuery)) {
            ++knownAlone;
            Runner* rawKnown = nullptr;
            CanonicalQuery* cqKnown = nullptr;
            ASSERT_TRUE(getRunnerForUpdate(collection(), kNs, idQuery, UpdateIdQuery::kIdEqualityAlone, &rawKnown,
                                           &cqKnown)
                            .isOK())
                << idQuery.toString();
            std::unique_ptr<Runner> known(rawKnown);
            ASSERT_EQ(kindOf(known.get()), Kind::kIdHack) << idQuery.toString();
            EXPECT_EQ(cqKnown, nullptr) << idQuery.toString();
            const std::vector<BSONObj> foundKnown = results(known.get());
            ASSERT_EQ(foundKnown.size(), expected.size()) << idQuery.toString();
            if (!foundKnown.empty()) {
                EXPECT_TRUE(foundKnown[0].binaryEqual(expected[0])) << idQuery.toString();
            }
        }
    }
    // Guards against a hollow pass: if the condition above rarely held, the third route would go
    // nearly untested. With 300 rounds, more than 75 must have taken it.
    EXPECT_GT(knownAlone, rounds / 4);
}

}  // namespace
}  // namespace telvo
