// PlannerAccess turns a match tree whose predicates the enumerator has
// tagged with indexes into the data-access part of a query solution: index
// scans with their bounds, fetches that re-check what the bounds do not
// answer, index intersections (AND_HASH, AND_SORTED), unions (OR,
// MERGE_SORT) and the geo and text leaves. It also builds the access paths
// that need no tags: the collection scan, the scan of a whole index and the
// scan between two keys of an index.
//
// The operations keep no state and run on the planning thread. A tagged
// tree handed to buildAccessFromTaggedTree is consumed: its predicates move
// into node filters or are deleted. Every tree returned is new and owned by
// the caller; "none" (a null pointer) means the tagged tree cannot be
// answered through its indexes, and nothing built for it is left behind.
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class CanonicalQuery;
class MatchExpression;
struct IndexEntry;
struct QueryPlannerParams;
class QuerySolutionNode;

class PlannerAccess {
public:
    // root is owned by the call unless underArrayOperator: an enclosing
    // $elemMatch or $all keeps its subtree to become a fetch's filter.
    // Index numbers of the tags are positions in indices.
    static std::unique_ptr<QuerySolutionNode> buildAccessFromTaggedTree(
        const CanonicalQuery& query, MatchExpression* root, bool underArrayOperator,
        const std::vector<IndexEntry>& indices);

    // A collection scan filtered by a copy of the whole query, its
    // direction taken from a $natural sort or hint.
    static std::unique_ptr<QuerySolutionNode> buildCollectionScan(const CanonicalQuery& query,
                                                                  bool tailable,
                                                                  const QueryPlannerParams& params);

    // A scan of every key of the index in direction 1 or -1, under a fetch
    // filtered by the query unless the query is empty.
    static std::unique_ptr<QuerySolutionNode> buildWholeIndexScan(const IndexEntry& index,
                                                                  const CanonicalQuery& query,
                                                                  const QueryPlannerParams& params,
                                                                  int direction);

    // A forward scan from startKey (included) to endKey (excluded; empty
    // means the end of the index), fetched like buildWholeIndexScan.
    static std::unique_ptr<QuerySolutionNode> buildKeyRangeScan(const IndexEntry& index,
                                                                const CanonicalQuery& query,
                                                                const QueryPlannerParams& params,
                                                                const BSONObj& startKey,
                                                                const BSONObj& endKey);
};

}  // namespace telvo
