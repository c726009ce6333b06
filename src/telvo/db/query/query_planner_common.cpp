/*
 * Reverses a solution tree in place, each node before its children, so that the plan yields its
 * results in the opposite order. A failed check undoes nothing: nodes already visited stay
 * reversed.
 */
#include "telvo/db/query/query_planner_common.h"

#include <algorithm>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

void QueryPlannerCommon::reverseScanDirections(QuerySolutionNode* node) {
    const StageType type = node->getType();
    if (type == STAGE_IXSCAN) {
        auto* scan = static_cast<IndexScanNode*>(node);
        scan->direction *= -1;
        IndexBounds& bounds = scan->bounds;
        if (bounds.isSimpleRange) {
            std::swap(bounds.startKey, bounds.endKey);
            // The old start key was included; it is now the end.
            bounds.endKeyInclusive = true;
        } else {
            // The fields keep their key pattern order; within each, both the list and every
            // interval turn. For a scan going from 1 to -1, [1, 3], [5, 8] becomes [8, 5], [3, 1].
            for (OrderedIntervalList& oil : bounds.fields) {
                std::reverse(oil.intervals.begin(), oil.intervals.end());
                for (Interval& interval : oil.intervals) {
                    interval.reverse();
                }
            }
        }
        // Must follow both changes, as the bounds are checked against the new direction.
        if (!bounds.isValidFor(scan->indexKeyPattern, scan->direction)) {
            if (verboseQueryLogging()) {
                log() << "invalid bounds: " << bounds.toString() << '\n';
            }
            verify(0);
        }
        scan->computeProperties();
    } else if (type == STAGE_SORT_MERGE) {
        auto* merge = static_cast<MergeSortNode*>(node);
        // The children's streams are turned around below, so the merge must compare in the
        // opposite order too.
        merge->sort = negateSortPattern(merge->sort);
    } else {
        // A sort fixes its own output order, so reversing the scans beneath it would not reverse
        // the result.
        verify(STAGE_SORT != type);
    }
    for (const std::unique_ptr<QuerySolutionNode>& child : node->children) {
        reverseScanDirections(child.get());
    }
}

BSONObj QueryPlannerCommon::negateSortPattern(const BSONObj& pattern) {
    BSONObjBuilder builder(512);
    BSONObjIterator fields(pattern);
    while (fields.hasMore()) {
        BSONElement field = fields.next();
        // Negated in unsigned arithmetic: the smallest integer stays itself
        // instead of overflowing.
        const unsigned value = static_cast<unsigned>(field.numberInt());
        // For 1, 0u - 1 is 4294967295, which the cast turns into -1; 0 stays 0. Field names and
        // their order are kept.
        builder.append(field.fieldNameSlice(), static_cast<int>(0u - value));
    }
    return builder.obj();
}

}  // namespace telvo
