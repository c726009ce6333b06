// QueryPlanner: turns a canonical query and the collection's indexes into
// candidate solutions: every way it finds to answer the query through the
// indexes, the plans some queries force (tailable cursors, a $natural hint,
// min/max key ranges, 2d near searches), a whole-index scan that provides
// the sort, and a collection scan when allowed. It also rebuilds solutions
// from the data the plan cache kept for a query shape.
//
// Stateless operations on the caller's thread, under the caller's
// collection lock; the solutions handed out belong to the caller.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/foundation/status.h"

namespace telvo {

class CachedSolution;
class CanonicalQuery;
class MatchExpression;
class PlanCacheIndexTree;
class QuerySolution;

class QueryPlanner {
public:
    // Orders key patterns by value, field names included.
    struct KeyPatternLess {
        bool operator()(const BSONObj& left, const BSONObj& right) const {
            return left.woCompare(right, BSONObj(), true) < 0;
        }
    };
    typedef std::map<BSONObj, std::size_t, KeyPatternLess> IndexMap;

    // Appends new solutions to *out. On failure nothing has been appended.
    // OK with no solution means the query cannot be answered under these
    // options.
    static Status plan(const CanonicalQuery& query,
                       const QueryPlannerParams& params,
                       std::vector<std::unique_ptr<QuerySolution>>* out);

    // Rebuilds the winner into *out and, when the cache recorded one, the
    // backup into *backupOut (none otherwise). A failure means the cached
    // data does not fit this query (an index gone, a different tree, a
    // predicate tagged to an index field of another path): the caller plans
    // the query afresh with plan(). When only the backup fails, *out is set
    // and is the caller's.
    static Status planFromCache(const CanonicalQuery& query,
                                const QueryPlannerParams& params,
                                const CachedSolution& cachedSoln,
                                std::unique_ptr<QuerySolution>* out,
                                std::unique_ptr<QuerySolution>* backupOut);

    // Puts the cached index assignments of indexTree back on the untagged
    // filter tree; indexMap gives each key pattern's position in the
    // planner's index list.
    static Status tagAccordingToCache(MatchExpression* filter,
                                      const PlanCacheIndexTree* indexTree,
                                      const IndexMap& indexMap);

    // The cache data of an enumerated tagged tree; tag numbers are positions
    // in relevantIndices.
    static Status cacheDataFromTaggedTree(const MatchExpression* taggedTree,
                                          const std::vector<IndexEntry>& relevantIndices,
                                          std::unique_ptr<PlanCacheIndexTree>* out);

    // A completed collection scan; none when completion refuses it.
    static std::unique_ptr<QuerySolution> buildCollectionScanSolution(const CanonicalQuery& query,
                                                                      bool tailable,
                                                                      const QueryPlannerParams& params);

    // A completed scan of the whole index, direction 1 or -1; none when
    // completion refuses it.
    static std::unique_ptr<QuerySolution> buildWholeIndexScanSolution(const IndexEntry& index,
                                                                      const CanonicalQuery& query,
                                                                      const QueryPlannerParams& params,
                                                                      int direction);

    // The same values in the same order under empty field names.
    static BSONObj stripFieldNames(const BSONObj& document);
};

}  // namespace telvo
