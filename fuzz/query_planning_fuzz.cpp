// Fuzz target: untrusted bytes as a find request, planned over a fixed set
// of indexes. The bytes are validated first; a valid document's fields "q",
// "s", "p", "h", "min" and "max" are the query, sort, projection, hint and
// key range, "n" the skip and "l" the limit. The request either
// canonicalizes or is refused with a Status; a canonical query plans into
// solutions or a refusal; each solution with cache data is rebuilt from it.
// An internal assertion is an exception that abandons the request; a crash,
// an over-read or undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/plan_ranker.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

const QueryPlannerParams& plannerParams() {
    static const QueryPlannerParams* const params = [] {
        auto* p = new QueryPlannerParams();
        p->options = QueryPlannerParams::INCLUDE_COLLSCAN | QueryPlannerParams::INDEX_INTERSECTION |
            QueryPlannerParams::KEEP_MUTATIONS;
        const struct {
            const char* keyPattern;
            bool multikey;
            bool sparse;
            const char* name;
        } indexes[] = {
            {"{_id: 1}", false, false, "_id_"},
            {"{a: 1}", false, false, "a_1"},
            {"{a: 1, b: -1}", true, false, "a_1_b_-1"},
            {"{b: 1}", false, true, "b_1"},
            {"{c: 'hashed'}", false, false, "c_hashed"},
            {"{'d.e': 1, a: 1}", true, false, "d.e_1_a_1"},
        };
        for (const auto& index : indexes)
            p->indices.emplace_back(fromjson(index.keyPattern), index.multikey, index.sparse, index.name,
                                    BSONObj());
        return p;
    }();
    return *params;
}

int intField(const BSONObj& request, const char* name) {
    const BSONElement e = request.getField(name);
    return e.type() == NumberInt ? e.numberInt() : 0;
}

void planRequest(const BSONObj& request) {
    std::unique_ptr<CanonicalQuery> query;
    const Status canonical = CanonicalQuery::canonicalize(
        "fuzz.c", request.getObjectField("q"), request.getObjectField("s"), request.getObjectField("p"),
        intField(request, "n"), intField(request, "l"), request.getObjectField("h"),
        request.getObjectField("min"), request.getObjectField("max"), request.hasFieldNamed("snapshot"), &query);
    if (!canonical.isOK()) {
        (void)canonical.toString();
        return;
    }
    (void)query->toString();
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    if (!QueryPlanner::plan(*query, plannerParams(), &solutions).isOK())
        return;
    // Only a query the plan cache would keep is ever planned from the cache,
    // as the runners and the multi-plan runner decide it.
    const bool cacheable = PlanCache::shouldCacheQuery(*query);
    for (const std::unique_ptr<QuerySolution>& solution : solutions) {
        (void)solution->toString();
        if (!cacheable || !solution->cacheData)
            continue;
        PlanCacheEntry entry(std::make_unique<PlanRankingDecision>());
        entry.plannerData.push_back(solution->cacheData->clone());
        const CachedSolution cached("fuzz", entry);
        std::unique_ptr<QuerySolution> rebuilt;
        std::unique_ptr<QuerySolution> backup;
        if (QueryPlanner::planFromCache(*query, plannerParams(), cached, &rebuilt, &backup).isOK() && rebuilt)
            (void)rebuilt->toString();
    }
}

}  // namespace

// The parsers of the geo operators and of $text are installed by start-up
// initializers, as in the program.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::runStartupInitializers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    try {
        planRequest(BSONObj(bytes.get()));
    } catch (const DBException&) {
        // A refusal raised as an assertion abandons the request.
    }
    return 0;
}
