// The plan cache under the query threads of one collection: each lookup of a
// cached shape and each add of a ranked result takes the cache's mutex, so
// eight threads planning queries of a few dozen shapes contend on it. The
// anchor is a std::unordered_map from the same keys guarded by a std::mutex,
// whose get copies the same plan data out and whose add stores an entry
// built the same way: the difference is the cache's bounded recency store.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"

namespace telvo {
namespace {

constexpr int kShapes = 64;
// One add for every this many operations; the rest are gets.
constexpr int kGetsPerAdd = 8;

// The shapes, their ranked solutions and a decision to copy for each add.
struct Workload {
    Workload() {
        const IndexEntry index(fromjson("{a: 1, b: 1}"), false, false, "a_1_b_1", BSONObj());
        for (int i = 0; i < kShapes; ++i) {
            const std::string filter = "{a: " + std::to_string(i) + ", f" + std::to_string(i) +
                                       ": {$gt: 1}, b: {$in: [1, 2]}}";
            std::unique_ptr<CanonicalQuery> cq;
            Status status = CanonicalQuery::canonicalize("bench.plancache", fromjson(filter.c_str()),
                                                         fromjson("{b: 1}"), BSONObj(), &cq);
            if (!status.isOK())
                throw std::runtime_error(status.toString());
            queries.push_back(std::move(cq));
        }
        for (int i = 0; i < 2; ++i) {
            auto soln = std::make_unique<QuerySolution>();
            soln->cacheData = std::make_unique<SolutionCacheData>();
            soln->cacheData->tree = std::make_unique<PlanCacheIndexTree>();
            for (int child = 0; child < 3; ++child) {
                soln->cacheData->tree->children.push_back(std::make_unique<PlanCacheIndexTree>());
                soln->cacheData->tree->children.back()->setIndexEntry(index);
            }
            solutions.push_back(std::move(soln));
        }
        for (const auto& soln : solutions) {
            ranked.push_back(soln.get());
            decision.stats.push_back(std::make_unique<PlanStageStats>(CommonStats(), STAGE_FETCH));
            decision.scores.push_back(2.5);
            decision.candidateOrder.push_back(decision.candidateOrder.size());
        }
    }

    std::vector<std::unique_ptr<CanonicalQuery>> queries;
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    std::vector<QuerySolution*> ranked;
    PlanRankingDecision decision;
};

const Workload& workload() {
    static const Workload instance;
    return instance;
}

// The entry PlanCache::add builds, for the anchor's map.
std::unique_ptr<PlanCacheEntry> makeEntry(const Workload& w, const CanonicalQuery& cq) {
    auto entry = std::make_unique<PlanCacheEntry>(w.decision.clone());
    for (const QuerySolution* soln : w.ranked)
        entry->plannerData.push_back(soln->cacheData->clone());
    entry->query = cq.getParsed().getFilter().getOwned();
    entry->sort = cq.getParsed().getSort().getOwned();
    entry->projection = cq.getParsed().getProj().getOwned();
    return entry;
}

PlanCache sharedCache("bench.plancache");

void BM_PlanCacheGetAndAdd(benchmark::State& state) {
    const Workload& w = workload();
    if (state.thread_index() == 0) {
        for (const auto& cq : w.queries)
            sharedCache.add(*cq, w.ranked, w.decision.clone());
    }
    int op = state.thread_index() * 7;
    for (auto _ : state) {
        const CanonicalQuery& cq = *w.queries[op % kShapes];
        if (op % kGetsPerAdd == 0) {
            benchmark::DoNotOptimize(sharedCache.add(cq, w.ranked, w.decision.clone()));
        } else {
            std::unique_ptr<CachedSolution> cs;
            benchmark::DoNotOptimize(sharedCache.get(cq, &cs));
            benchmark::DoNotOptimize(cs.get());
        }
        ++op;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlanCacheGetAndAdd)->Threads(8)->UseRealTime();

// The anchor: the same keys in a plain map under one std::mutex.
std::mutex anchorMutex;
std::unordered_map<std::string, std::unique_ptr<PlanCacheEntry>> anchorMap;

void BM_MutexMapGetAndAdd(benchmark::State& state) {
    const Workload& w = workload();
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> lk(anchorMutex);
        for (const auto& cq : w.queries)
            anchorMap[cq->getPlanCacheKey()] = makeEntry(w, *cq);
    }
    int op = state.thread_index() * 7;
    for (auto _ : state) {
        const CanonicalQuery& cq = *w.queries[op % kShapes];
        const std::string& key = cq.getPlanCacheKey();
        if (op % kGetsPerAdd == 0) {
            std::unique_ptr<PlanCacheEntry> entry = makeEntry(w, cq);
            std::lock_guard<std::mutex> lk(anchorMutex);
            anchorMap.insert_or_assign(key, std::move(entry));
        } else {
            std::unique_ptr<CachedSolution> cs;
            {
                std::lock_guard<std::mutex> lk(anchorMutex);
                auto found = anchorMap.find(key);
                if (found != anchorMap.end())
                    cs = std::make_unique<CachedSolution>(key, *found->second);
            }
            benchmark::DoNotOptimize(cs.get());
        }
        ++op;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapGetAndAdd)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace telvo
