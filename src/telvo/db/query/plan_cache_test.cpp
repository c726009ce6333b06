/*
 * Checks the plan cache and the records it keeps through their public calls alone. Helpers
 * canonicalize small queries, build ranked solutions and a decision of the matching or a
 * deliberately wrong size, and store them by either add overload. The tests then look the shape up
 * again and compare codes, texts, counts and log lines. Looking up is not neutral: get and
 * getEntry move the entry to the recent end, so the eviction and listing tests depend on the exact
 * order of their calls. The last tests leave the cache out and exercise the text forms and deep
 * copies of the cache data directly.
 */
#include "telvo/db/query/plan_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/log_to_stderr.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// Serves as the namespace of the canonicalized queries and, in the tests that read log lines, as
// the prefix the cache is given for them.
const std::string kCachedNs = "test.collection";

// Takes filter, sort and projection as JSON text; the default "{}" leaves that part empty. It
// returns a value, so it can only use EXPECT, and a failed parse is reported with its filter while
// the test goes on.
std::unique_ptr<CanonicalQuery> canonicalizeForCache(const char* filter, const char* sort = "{}",
                                             const char* proj = "{}") {
    std::unique_ptr<CanonicalQuery> cq;
    Status status = CanonicalQuery::canonicalize(kCachedNs, fromjson(filter), fromjson(sort),
                                                 fromjson(proj), &cq);
    EXPECT_TRUE(status.isOK()) << filter << " " << status.toString();
    return cq;
}

// A query of its own shape for every n.
std::unique_ptr<CanonicalQuery> shape(int n) {
    // The field name carries n, not the value: 1 gives {f1: 1}, the text the eviction test later
    // looks for in the log.
    const std::string filter = "{f" + std::to_string(n) + ": 1}";
    return canonicalizeForCache(filter.c_str());
}

// Ranked solutions, each a collection scan that sorts in memory when asked.
class Solutions {
public:
    // The position in blockingSorts is the solution's rank, so element 0 is the winner.
    explicit Solutions(std::vector<bool> blockingSorts) {
        for (bool blocking : blockingSorts) {
            auto soln = std::make_unique<QuerySolution>();
            soln->hasBlockingSort = blocking;
            soln->cacheData = std::make_unique<SolutionCacheData>();
            // A collection scan needs no tree. The default kind, a tagged tree, would fail a
            // verify as soon as its text was asked for, since no tree is set here.
            soln->cacheData->solutionType = SolutionCacheData::COLLECTION_SCAN_SOLUTION;
            _owned.push_back(std::move(soln));
        }
    }
    explicit Solutions(size_t count) : Solutions(std::vector<bool>(count, false)) {}

    // The pointers stay owned by this object and are valid only while it lives. The list is built
    // anew on each call, but it points to the same solutions, so changes made through it last.
    std::vector<QuerySolution*> list() const {
        std::vector<QuerySolution*> solns;
        for (const auto& soln : _owned)
            solns.push_back(soln.get());
        return solns;
    }

private:
    std::vector<std::unique_ptr<QuerySolution>> _owned;
};

// Stats, scores and order are counted separately so that a test can make one of them disagree with
// the number of solutions. The first score is winnerScore and the rest are 2.0, so three scores by
// default are 2.5, 2.0, 2.0.
std::unique_ptr<PlanRankingDecision> decision(size_t stats, size_t scores, size_t order,
                                              double winnerScore = 2.5) {
    auto why = std::make_unique<PlanRankingDecision>();
    for (size_t i = 0; i < stats; ++i)
        why->stats.push_back(std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN));
    for (size_t i = 0; i < scores; ++i)
        why->scores.push_back(i == 0 ? winnerScore : 2.0);
    // The order is the identity, which keeps the k-th stats and score in line with the k-th
    // solution.
    for (size_t i = 0; i < order; ++i)
        why->candidateOrder.push_back(i);
    return why;
}

// The well-formed decision for n solutions: all three lists have n elements.
std::unique_ptr<PlanRankingDecision> decision(size_t n, double winnerScore = 2.5) {
    return decision(n, n, n, winnerScore);
}

// The two ways of storing an entry: the cache copies each solution's data,
// or the caller hands the data over, taking it out of the solutions.
enum class Road { kCopied, kHandedOver };
// Tests that loop over both roads hold the two add overloads to the same results.
const Road kRoads[] = {Road::kCopied, Road::kHandedOver};

// Handing over leaves every solution in solns with null cache data, although solns is const: only
// the list of owners is protected, not the solutions. A Solutions can therefore go through the
// kHandedOver road only once.
Status addBy(Road road, PlanCache* cache, const CanonicalQuery& cq, const Solutions& solns,
             std::unique_ptr<PlanRankingDecision> why) {
    if (road == Road::kCopied)
        return cache->add(cq, solns.list(), std::move(why));
    std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
    for (QuerySolution* soln : solns.list())
        plannerData.push_back(std::move(soln->cacheData));
    return cache->add(cq, solns.list(), std::move(plannerData), std::move(why));
}

// The solution dies when this returns, so what later look-ups find must be the cache's own copy. A
// failed ASSERT leaves only this helper, not the calling test.
void addOne(PlanCache* cache, const CanonicalQuery& cq, double winnerScore = 2.5) {
    Solutions solns(1);
    ASSERT_TRUE(cache->add(cq, solns.list(), decision(1, winnerScore)).isOK());
}

// Asks by a real get, so a hit also makes the shape the most recently used one and shields it from
// the next eviction. A miss changes nothing in the order.
bool cached(PlanCache* cache, const CanonicalQuery& cq) {
    std::unique_ptr<CachedSolution> cs;
    return cache->get(cq, &cs).isOK();
}

// The score is set by hand instead of being computed from the stats, so a test can place a run
// exactly where it wants it relative to the mean.
std::unique_ptr<PlanCacheEntryFeedback> feedbackItem(double score) {
    auto item = std::make_unique<PlanCacheEntryFeedback>();
    item->stats = std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN);
    item->score = score;
    return item;
}

TEST(PlanCacheTest, ShouldCacheQuery) {
    struct Case {
        const char* filter;
        const char* sort;
        BSONObj hint, min, max;
        bool cacheable;
    };
    // The first three rows vary filter and sort, showing that either one is enough. The last three
    // take the cacheable {a: 1} and add a hint, a min or a max, so each of these is seen to rule
    // the query out by itself.
    const Case cases[] = {
        {"{}", "{}", {}, {}, {}, false},
        {"{}", "{a: 1}", {}, {}, {}, true},
        {"{a: 1}", "{}", {}, {}, {}, true},
        {"{a: 1}", "{}", fromjson("{a: 1}"), {}, {}, false},
        {"{a: 1}", "{}", {}, fromjson("{a: 1}"), {}, false},
        {"{a: 1}", "{}", {}, {}, fromjson("{a: 5}"), false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CanonicalQuery> cq;
        ASSERT_TRUE(CanonicalQuery::canonicalize(kCachedNs, fromjson(c.filter), fromjson(c.sort),
                                                 BSONObj(), 0, 0, c.hint, c.min, c.max, false, &cq)
                        .isOK())
            << c.filter;
        EXPECT_EQ(PlanCache::shouldCacheQuery(*cq), c.cacheable) << c.filter << " " << c.sort;
    }
}

TEST(PlanCacheTest, AddRefusesADecisionThatDoesNotDescribeTheSolutions) {
    struct Case {
        size_t solutions, stats, scores, order;
        const char* message;
    };
    // Each row breaks one rule. In the first, the empty decision does match the zero solutions, so
    // the refusal comes from the lack of solutions. In the others, one list has 2 elements for 3
    // solutions and the message must name that list.
    const Case cases[] = {
        {0, 0, 0, 0, "no solutions provided"},
        {3, 2, 3, 3, "number of stats in decision must match solutions"},
        {3, 3, 2, 3, "number of scores in decision must match solutions"},
        {3, 3, 3, 2, "candidate ordering entries in decision must match solutions"},
    };
    auto cq = canonicalizeForCache("{a: 1}");
    for (const Road road : kRoads) {
        for (const Case& c : cases) {
            // A new cache for each row, so that a size of 0 afterwards shows that this very add
            // stored nothing.
            PlanCache cache;
            Solutions solns(c.solutions);
            Status status = addBy(road, &cache, *cq, solns, decision(c.stats, c.scores, c.order));
            EXPECT_EQ(status.code(), ErrorCode::BadValue);
            EXPECT_EQ(status.reason(), c.message);
            EXPECT_EQ(cache.size(), 0u);
        }
    }
}

TEST(PlanCacheTest, TheBackupIsTheFirstSolutionWithoutABlockingSort) {
    struct Case {
        std::vector<bool> blockingSorts;
        std::optional<uint64_t> backup;
    };
    // A backup is needed only when the winner, at index 0, sorts in memory. Then it is the first
    // later solution that does not: index 1 in the first row, 3 in the second. It is unset when
    // all of them block, when the winner does not, and when the winner stands alone.
    const Case cases[] = {
        {{true, false, false}, 1},
        {{true, true, true, false}, 3},
        {{true, true}, std::nullopt},
        {{false, true, false}, std::nullopt},
        {{true}, std::nullopt},
    };
    auto cq = canonicalizeForCache("{a: 1}");
    for (const Road road : kRoads) {
        for (const Case& c : cases) {
            PlanCache cache;
            Solutions solns(c.blockingSorts);
            ASSERT_TRUE(addBy(road, &cache, *cq, solns, decision(c.blockingSorts.size())).isOK());
            std::unique_ptr<CachedSolution> cs;
            ASSERT_TRUE(cache.get(*cq, &cs).isOK());
            EXPECT_EQ(cs->backupSolution, c.backup) << c.blockingSorts.size();
            EXPECT_EQ(cs->plannerData.size(), c.blockingSorts.size());
        }
    }
}

TEST(PlanCacheTest, HandedOverDataMakesTheSameEntryAsCopiedData) {
    auto cq = canonicalizeForCache("{a: {$gt: 5}}", "{b: -1}", "{_id: 0, a: 1}");
    // One text per road, gathering the entry, its planner data, the backup index and the scores,
    // so that a single comparison covers them all.
    std::vector<std::string> texts;
    for (const Road road : kRoads) {
        PlanCache cache(kCachedNs);
        Solutions solns({true, false, false});
        solns.list()[1]->cacheData->solutionType = SolutionCacheData::TAGGED_TREE_SOLUTION;
        // An empty node is enough here: the tagged kind needs some tree to print, and a node
        // without children or entry prints as "Leaf ".
        solns.list()[1]->cacheData->tree = std::make_unique<PlanCacheIndexTree>();
        ASSERT_TRUE(addBy(road, &cache, *cq, solns, decision(3)).isOK());
        std::unique_ptr<PlanCacheEntry> entry;
        ASSERT_TRUE(cache.getEntry(*cq, &entry).isOK());
        std::string text = entry->toString();
        for (const auto& data : entry->plannerData)
            text += data->toString();
        text += entry->backupSolution ? std::to_string(*entry->backupSolution) : "none";
        for (const double score : entry->decision->scores)
            text += " " + std::to_string(score);
        texts.push_back(text);
    }
    EXPECT_EQ(texts[0], texts[1]);
    // Guards against two texts that agree only because both lost the tree.
    EXPECT_NE(texts[0].find("(index-tagged expression tree: tree=Leaf \n)"), std::string::npos);
}

// Two solutions with the given handed-over data.
void addTwoWith(std::vector<std::unique_ptr<SolutionCacheData>> plannerData) {
    // The decision fits the two solutions, so the BadValue checks pass and the call gets as far as
    // the invariants on plannerData.
    auto cq = canonicalizeForCache("{a: 1}");
    PlanCache cache;
    Solutions solns(2);
    (void)cache.add(*cq, solns.list(), std::move(plannerData), decision(2));
}

TEST(PlanCacheDeathTest, HandedOverDataMustMatchTheSolutions) {
    // EXPECT_DEATH matches its pattern against what the dying process writes to stderr, so the
    // invariant message has to be sent there.
    unittest::LogToStderr toStderr;
    EXPECT_DEATH(
        {
            std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
            plannerData.push_back(std::make_unique<SolutionCacheData>());
            addTwoWith(std::move(plannerData));
        },
        "Invariant failure plannerData.size\\(\\) == solns.size\\(\\)");
    // The size is right this time, 2 for 2, so only the null second element can stop the add.
    EXPECT_DEATH(
        {
            std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
            plannerData.push_back(std::make_unique<SolutionCacheData>());
            plannerData.push_back(nullptr);
            addTwoWith(std::move(plannerData));
        },
        "Invariant failure data.get\\(\\)");
}

TEST(PlanCacheTest, GetHandsOutACopyOfTheEntry) {
    PlanCache cache(kCachedNs);
    auto cq = canonicalizeForCache("{a: {$gt: 5}}", "{b: -1}", "{_id: 0, a: 1}");
    Solutions solns(2);
    solns.list()[1]->cacheData->solutionType = SolutionCacheData::TAGGED_TREE_SOLUTION;
    solns.list()[1]->cacheData->tree = std::make_unique<PlanCacheIndexTree>();
    ASSERT_TRUE(cache.add(*cq, solns.list(), decision(2)).isOK());
    // The cache copied the solutions' data.
    solns.list()[1]->cacheData.reset();

    std::unique_ptr<CachedSolution> cs;
    ASSERT_TRUE(cache.get(*cq, &cs).isOK());
    // The key comes from the canonical query, while the filter, sort and projection below must
    // read as they were sent.
    EXPECT_EQ(cs->key, cq->getPlanCacheKey());
    EXPECT_EQ(cs->toString(), "key: " + cq->getPlanCacheKey() + "\n");
    EXPECT_EQ(cs->query.toString(), fromjson("{a: {$gt: 5}}").toString());
    EXPECT_EQ(cs->sort.toString(), fromjson("{b: -1}").toString());
    EXPECT_EQ(cs->projection.toString(), fromjson("{_id: 0, a: 1}").toString());
    ASSERT_EQ(cs->plannerData.size(), 2u);
    EXPECT_EQ(cs->plannerData[0]->toString(), "(collection scan)");
    EXPECT_EQ(cs->plannerData[1]->toString(), "(index-tagged expression tree: tree=Leaf \n)");

    std::unique_ptr<PlanCacheEntry> entry;
    ASSERT_TRUE(cache.getEntry(*cq, &entry).isOK());
    EXPECT_EQ(entry->toString(),
              "(query: { a: { $gt: 5 } };sort: { b: -1 };projection: { _id: 0, a: 1 };solutions: 2)");
    EXPECT_EQ(entry->decision->scores, (std::vector<double>{2.5, 2.0}));
}

// A missing shape gives the same reason text from get and remove but different codes: NoSuchKey
// for get, BadValue for remove. Callers that test the code must not treat the two alike.
TEST(PlanCacheTest, AbsentShapesAnswerNoSuchKeyAndBadValue) {
    PlanCache cache;
    auto cq = canonicalizeForCache("{a: 1}");
    std::unique_ptr<CachedSolution> cs;
    Status got = cache.get(*cq, &cs);
    EXPECT_EQ(got.code(), ErrorCode::NoSuchKey);
    EXPECT_EQ(got.reason(), "no such key in LRU key-value store");
    // Still null, since a failed look-up leaves the out argument as it was.
    EXPECT_EQ(cs, nullptr);
    std::unique_ptr<PlanCacheEntry> entry;
    EXPECT_EQ(cache.getEntry(*cq, &entry).code(), ErrorCode::NoSuchKey);
    EXPECT_EQ(entry, nullptr);
    Status removed = cache.remove(*cq);
    EXPECT_EQ(removed.code(), ErrorCode::BadValue);
    EXPECT_EQ(removed.reason(), "no such key in LRU key-value store");
    Status fed = cache.feedback(*cq, feedbackItem(2.0));
    EXPECT_EQ(fed.code(), ErrorCode::NoSuchKey);
    // The shape is absent too, so BadValue rather than NoSuchKey shows that the missing item is
    // noticed before the look-up.
    Status none = cache.feedback(*cq, nullptr);
    EXPECT_EQ(none.code(), ErrorCode::BadValue);
    EXPECT_EQ(none.reason(), "feedback is NULL");

    addOne(&cache, *cq);
    EXPECT_TRUE(cache.remove(*cq).isOK());
    EXPECT_EQ(cache.size(), 0u);
}

TEST(PlanCacheTest, EvictsTheLeastRecentlyUsedShapePastItsSize) {
    PlanCache cache(kCachedNs);
    std::vector<std::unique_ptr<CanonicalQuery>> shapes;
    // Makes 202 shapes, 0 to 201: 200 to fill the cache and two more, each of which pushes one
    // out.
    for (int i = 0; i <= static_cast<int>(PlanCache::kMaxCacheSize) + 1; ++i)
        shapes.push_back(shape(i));
    for (uint64_t i = 0; i < PlanCache::kMaxCacheSize; ++i)
        addOne(&cache, *shapes[i]);
    EXPECT_EQ(cache.size(), 200u);

    // Adding a cached shape again replaces its entry without evicting.
    addOne(&cache, *shapes[5]);
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_TRUE(cached(&cache, *shapes[5]));

    // A look-up of the oldest saves it; the second oldest goes instead.
    EXPECT_TRUE(cached(&cache, *shapes[0]));
    unittest::LogLevel debug(1);
    unittest::LogCapture logs;
    addOne(&cache, *shapes[200]);
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_TRUE(cached(&cache, *shapes[0]));
    EXPECT_FALSE(cached(&cache, *shapes[1]));
    EXPECT_TRUE(cached(&cache, *shapes[200]));
    // The line has to name the evicted entry, {f1: 1}, and not the one just added.
    EXPECT_EQ(logs.count(kCachedNs + ": plan cache maximum size exceeded - removed least recently used entry "
                         "(query: { f1: 1 };sort: {};projection: {};solutions: 1)"),
              1);

    // With shape 1 gone and shape 0 refreshed, shape 2 is now the oldest.
    addOne(&cache, *shapes[201]);
    EXPECT_FALSE(cached(&cache, *shapes[2]));
    EXPECT_EQ(cache.size(), 200u);
}

TEST(PlanCacheTest, EmptiesItselfAfterItsWriteCount) {
    PlanCache cache(kCachedNs);
    auto cq = canonicalizeForCache("{a: 1}");
    addOne(&cache, *cq);
    // One short of kPlanCacheMaxWriteOperations, so the entry must survive; the single write
    // further down is the 1000th.
    for (int i = 0; i < 999; ++i)
        cache.noteWriteOperation();
    EXPECT_EQ(cache.writeOperationCount(), 999);
    EXPECT_EQ(cache.size(), 1u);

    unittest::LogLevel debug(1);
    unittest::LogCapture logs;
    cache.noteWriteOperation();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.writeOperationCount(), 0);
    EXPECT_EQ(logs.count(kCachedNs + ": clearing collection plan cache - 1000 write operations on "
                         "detected since last refresh."),
              1);

    // A clear asked for restarts the count.
    addOne(&cache, *cq);
    for (int i = 0; i < 500; ++i)
        cache.noteWriteOperation();
    cache.clear();
    EXPECT_EQ(cache.writeOperationCount(), 0);
    addOne(&cache, *cq);
    // Had clear not restarted the count, the 500 earlier writes would make the 500th of these the
    // 1000th in all, and the entry would be gone before the size is checked.
    for (int i = 0; i < 999; ++i)
        cache.noteWriteOperation();
    EXPECT_EQ(cache.size(), 1u);
    cache.noteWriteOperation();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(PlanCacheTest, ListingGoesMostRecentFirstAndKeepsTheOrder) {
    PlanCache cache;
    auto a = canonicalizeForCache("{a: 1}");
    auto b = canonicalizeForCache("{b: 1}");
    auto c = canonicalizeForCache("{c: 1}");
    addOne(&cache, *a);
    addOne(&cache, *b);
    addOne(&cache, *c);

    auto queriesOf = [](const std::vector<std::unique_ptr<PlanCacheEntry>>& entries) {
        std::vector<std::string> queries;
        for (const auto& entry : entries)
            queries.push_back(entry->query.toString());
        return queries;
    };
    const std::vector<std::string> newestFirst = {"{ c: 1 }", "{ b: 1 }", "{ a: 1 }"};
    EXPECT_EQ(queriesOf(cache.listEntries()), newestFirst);
    // Listing twice shows that the first listing did not itself count as use and reorder the
    // entries.
    EXPECT_EQ(queriesOf(cache.listEntries()), newestFirst);

    std::unique_ptr<PlanCacheEntry> entry;
    // Unlike listing, getEntry is a use: a moves to the front, and c and b keep their order behind
    // it.
    ASSERT_TRUE(cache.getEntry(*a, &entry).isOK());
    EXPECT_EQ(queriesOf(cache.listEntries()), (std::vector<std::string>{"{ a: 1 }", "{ c: 1 }", "{ b: 1 }"}));
}

// Feeds the entry of cq scores and answers whether it is still cached after
// each one.
std::vector<bool> feed(PlanCache* cache, const CanonicalQuery& cq, const std::vector<double>& scores) {
    std::vector<bool> stillCached;
    for (double score : scores) {
        // Expects OK even for the run that drops the entry, because the shape is still cached when
        // the item arrives. A further score would get NoSuchKey, so a list of scores may cause a
        // drop only at its last element.
        EXPECT_TRUE(cache->feedback(cq, feedbackItem(score)).isOK());
        stillCached.push_back(cached(cache, cq));
    }
    return stillCached;
}

TEST(PlanCacheTest, FeedbackDropsAnEntryWhosePlanDegraded) {
    // Twenty runs with mean 2.5 and sample standard deviation 0.1.
    std::vector<double> runs;
    // The sample deviation divides by n - 1. Twenty scores, each this far from 2.5, give a
    // variance of 20 * 0.01 * (19/20) / 19 = 0.01, hence a deviation of exactly 0.1 and limits at
    // 2.3 and 2.7.
    const double spread = 0.1 * std::sqrt(19.0 / 20.0);
    for (int i = 0; i < 10; ++i) {
        runs.push_back(2.5 + spread);
        runs.push_back(2.5 - spread);
    }
    const std::vector<double> equalRuns(20, 2.0);

    struct Case {
        const char* what;
        std::vector<double> runs;
        double trialScore;
        std::vector<double> later;
        std::vector<bool> cachedAfterEach;
    };
    // In the first three rows the limits are 2.3 for a run and 2.7 for the trial score: 2.31 stays
    // and 2.29 drops, while a trial of 2.65 stays and 2.71 drops whatever the run scored. Equal
    // runs have deviation 0, so anything beyond the mean of 2.0 counts: a trial of 2.5 or a run of
    // 1.99 drops the entry, and a score equal to the mean does not.
    const Case cases[] = {
        {"a run within two deviations keeps it", runs, 2.65, {2.31, 2.7}, {true, true}},
        {"a run more than two deviations below drops it", runs, 2.65, {2.31, 2.29}, {true, false}},
        {"a trial score far above the runs drops it at once", runs, 2.71, {2.5}, {false}},
        {"equal runs, trial higher: the next run drops it", equalRuns, 2.5, {2.0}, {false}},
        {"equal runs, trial equal: a lower run drops it", equalRuns, 2.0, {2.0, 2.0, 1.99},
         {true, true, false}},
    };
    for (const Case& c : cases) {
        PlanCache cache(kCachedNs);
        auto cq = canonicalizeForCache("{a: 1}");
        addOne(&cache, *cq, c.trialScore);
        // None of the first twenty runs may drop the entry, not even with the trial score of 2.71,
        // because there are no statistics to judge by yet.
        EXPECT_EQ(feed(&cache, *cq, c.runs), std::vector<bool>(20, true)) << c.what;

        std::unique_ptr<PlanCacheEntry> entry;
        ASSERT_TRUE(cache.getEntry(*cq, &entry).isOK());
        EXPECT_EQ(entry->feedback.size(), 20u);
        // Twenty items fill the list, but the mean is set only when the twenty-first arrives.
        EXPECT_FALSE(entry->averageScore);

        unittest::LogLevel debug(1);
        unittest::LogCapture logs;
        std::vector<bool> after = feed(&cache, *cq, c.later);
        EXPECT_EQ(after, c.cachedAfterEach) << c.what;
        // The last answer is enough, since in each row only the last score can drop the entry.
        const bool dropped = !after.back();
        EXPECT_EQ(logs.count(" - detected degradation in performance of cached solution."), dropped ? 1 : 0)
            << c.what;
        if (!dropped) {
            ASSERT_TRUE(cache.getEntry(*cq, &entry).isOK());
            // The later scores are judged but not kept, so the list stays at kMaxFeedback.
            EXPECT_EQ(entry->feedback.size(), 20u) << c.what;
            ASSERT_TRUE(entry->averageScore);
            ASSERT_TRUE(entry->stdDevScore);
        }
    }
}

TEST(PlanCacheTest, StatisticsComeFromTheFirstTwentyRuns) {
    PlanCache cache;
    auto cq = canonicalizeForCache("{a: 1}");
    addOne(&cache, *cq, 2.5);
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(i % 2 ? 2.4 : 2.6);
    feed(&cache, *cq, runs);
    // These would leave the mean at 2.5 but narrow the deviation, so it is the deviation below
    // that shows they were not counted.
    feed(&cache, *cq, {2.5, 2.5, 2.5});

    std::unique_ptr<PlanCacheEntry> entry;
    ASSERT_TRUE(cache.getEntry(*cq, &entry).isOK());
    ASSERT_TRUE(entry->averageScore);
    EXPECT_DOUBLE_EQ(*entry->averageScore, 2.5);
    // Twenty squared differences of 0.01 add up to 0.2; divided by 19 that is a deviation of about
    // 0.1026. With the three later runs included it would be 0.2 / 22, about 0.0953.
    EXPECT_NEAR(*entry->stdDevScore, 0.1 * std::sqrt(20.0 / 19.0), 1e-12);

    // The copy carries the feedback and the statistics.
    std::unique_ptr<PlanCacheEntry> copy = entry->clone();
    EXPECT_EQ(copy->feedback.size(), 20u);
    EXPECT_DOUBLE_EQ(copy->feedback[1]->score, 2.4);
    EXPECT_EQ(copy->averageScore, entry->averageScore);
    EXPECT_EQ(copy->stdDevScore, entry->stdDevScore);
}

// Pins the exact texts, down to the newline that ends each tree line and so comes before the
// closing bracket of a solution's text.
TEST(PlanCacheDataTest, TextForms) {
    const IndexEntry ab(fromjson("{a: 1, b: 1}"), false, false, "a_1_b_1", BSONObj());

    auto leaf = std::make_unique<PlanCacheIndexTree>();
    leaf->setIndexEntry(ab);
    EXPECT_EQ(leaf->toString(), "Leaf { a: 1, b: 1 }, pos: 0\n");

    PlanCacheIndexTree node;
    node.children.push_back(std::make_unique<PlanCacheIndexTree>());
    node.children[0]->setIndexEntry(IndexEntry(fromjson("{a: 1}"), false, false, "a_1", BSONObj()));
    node.children.push_back(std::make_unique<PlanCacheIndexTree>());
    // A node without children prints as a leaf even when it has no entry; then nothing follows
    // "Leaf ".
    EXPECT_EQ(node.toString(), "Node\n---Leaf { a: 1 }, pos: 0\n---Leaf \n");
    // The argument shifts the whole tree: one level puts three dashes before the root and six
    // before its children.
    EXPECT_EQ(node.toString(1), "---Node\n------Leaf { a: 1 }, pos: 0\n------Leaf \n");

    SolutionCacheData data;
    data.solutionType = SolutionCacheData::COLLECTION_SCAN_SOLUTION;
    EXPECT_EQ(data.toString(), "(collection scan)");
    data.solutionType = SolutionCacheData::WHOLE_INDEX_SCAN_SOLUTION;
    data.wholeIndexScanDirection = -1;
    data.tree = std::move(leaf);
    EXPECT_EQ(data.toString(), "(whole index scan solution: dir=-1; tree=Leaf { a: 1, b: 1 }, pos: 0\n)");
    // Only the kind changes. The tree is kept, and the direction set above no longer shows, since
    // the tagged form does not print it.
    data.solutionType = SolutionCacheData::TAGGED_TREE_SOLUTION;
    EXPECT_EQ(data.toString(), "(index-tagged expression tree: tree=Leaf { a: 1, b: 1 }, pos: 0\n)");
}

// Covers both kinds that need a tree, with neither a built nor a pending one; the collection scan
// prints without any.
TEST(PlanCacheDataTest, AKindThatNeedsATreeFailsToPrintWithoutOne) {
    for (auto type : {SolutionCacheData::WHOLE_INDEX_SCAN_SOLUTION, SolutionCacheData::TAGGED_TREE_SOLUTION}) {
        SolutionCacheData data;
        data.solutionType = type;
        EXPECT_TRUE(unittest::failsVerify([&] { data.toString(); }, "this->tree.get()")) << type;
    }
}

TEST(PlanCacheDataTest, ClonesAreDeepCopies) {
    SolutionCacheData data;
    data.solutionType = SolutionCacheData::WHOLE_INDEX_SCAN_SOLUTION;
    data.wholeIndexScanDirection = -1;
    data.indexFilterApplied = true;
    data.tree = std::make_unique<PlanCacheIndexTree>();
    // One child gets an entry and the other stays without, so the copy has to handle a null entry
    // as well.
    data.tree->children.push_back(std::make_unique<PlanCacheIndexTree>());
    data.tree->children[0]->setIndexEntry(IndexEntry(fromjson("{x: 1}"), true, true, "x_1", BSONObj()));
    data.tree->children[0]->indexPosition = 2;
    data.tree->children.push_back(std::make_unique<PlanCacheIndexTree>());

    std::unique_ptr<SolutionCacheData> copy = data.clone();
    // Taken before the source is changed, so the copy is compared with what the source was when it
    // was cloned.
    const std::string text = data.toString();
    // Replacing an entry and removing a child would both show in the copy if it shared any node
    // with the source.
    data.tree->children[0]->setIndexEntry(IndexEntry(fromjson("{y: 1}"), false, false, "y_1", BSONObj()));
    data.tree->children.pop_back();

    EXPECT_EQ(copy->solutionType, SolutionCacheData::WHOLE_INDEX_SCAN_SOLUTION);
    EXPECT_EQ(copy->wholeIndexScanDirection, -1);
    EXPECT_TRUE(copy->indexFilterApplied);
    EXPECT_EQ(copy->toString(), text);
    ASSERT_EQ(copy->tree->children.size(), 2u);
    const IndexEntry& entry = *copy->tree->children[0]->entry;
    // The tree text shows only the key pattern and the position, so the remaining members of the
    // entry are compared one by one.
    EXPECT_TRUE(entry.multikey);
    EXPECT_TRUE(entry.sparse);
    EXPECT_EQ(entry.name, "x_1");
    EXPECT_EQ(copy->tree->children[0]->indexPosition, 2u);
}

}  // namespace
}  // namespace telvo
