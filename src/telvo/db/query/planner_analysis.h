// PlannerAnalysis: completes an access tree (index scans, fetches, AND and OR
// combinations, collection scans) into a QuerySolution that delivers what
// the query asks for: the sharding filter, the sort order (from index order,
// by reversing scans, by splitting a scan into several merged by the sort,
// or with a blocking in-memory sort), the keep-mutations node, the covered
// projection or a fetch, the skip and the limit.
//
// Stateless operations on the caller's thread, but for the SharedByQuery one
// planning may share among its solutions. A tree handed in belongs to the
// operation; when it answers none, the tree has been deleted.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/db/query/interval.h"
#include "telvo/db/query/query_solution.h"

namespace telvo {

class CanonicalQuery;
struct QueryPlannerParams;
class SortStageKeyGenerator;

class PlannerAnalysis {
public:
    // What the solutions of one planning share, each part made the first
    // time a solution needs it: the in-memory sort's key generator and the
    // copy of the query's filter that keep-mutations nodes match with. The
    // query's tree must not change between the calls (the copy carries its
    // tags as the first call found them).
    class SharedByQuery {
    public:
        SharedByQuery();
        ~SharedByQuery();
        SharedByQuery(const SharedByQuery&) = delete;
        SharedByQuery& operator=(const SharedByQuery&) = delete;

        // The generator of query's sort and filter; every call names the
        // same query (verify).
        const SortStageKeyGenerator& sortKeys(const CanonicalQuery& query);

        // A copy of query's tree, held by every node given it; every call
        // names the same query (verify).
        std::shared_ptr<const MatchExpression> filterCopy(const CanonicalQuery& query);

    private:
        void checkQuery(const CanonicalQuery& query);

        const CanonicalQuery* _query = nullptr;
        std::unique_ptr<SortStageKeyGenerator> _keys;
        std::shared_ptr<const MatchExpression> _filterCopy;
    };

    // One point interval for each leading key field of an index scan: it
    // picks one of the scans a split produces.
    typedef std::vector<Interval> PointPrefix;

    // A split may produce at most this many index scans in total.
    static constexpr std::size_t kMaxScansToExplode = 50;

    // The complete solution over solnRoot, or none when the sort would have
    // to be blocking and the parameters forbid it. shared, when given, is
    // shared by the solutions of one planning.
    static std::unique_ptr<QuerySolution> completeSolution(const CanonicalQuery& query,
                                                           const QueryPlannerParams& params,
                                                           std::unique_ptr<QuerySolutionNode> solnRoot,
                                                           SharedByQuery* shared = nullptr);

    // A tree delivering the query's sort order; *blockingSortOut tells
    // whether a SortNode had to be added. Index order serves only where it
    // is the in-memory sort's order: over a multikey index, where the scans
    // hold the bounds the sort keys are chosen within. None under
    // NO_BLOCKING_SORT when only a blocking sort would do.
    static std::unique_ptr<QuerySolutionNode> provideSort(const CanonicalQuery& query,
                                                          const QueryPlannerParams& params,
                                                          std::unique_ptr<QuerySolutionNode> solnRoot,
                                                          bool* blockingSortOut,
                                                          SharedByQuery* shared = nullptr);

    // Replaces the index scans of *solnRoot by merge sorts over one scan per
    // combination of leading point intervals when the remaining key fields
    // are exactly the sort; true when the tree was changed. Leaves the tree
    // as it was otherwise.
    static bool splitScansForSort(const CanonicalQuery& query,
                                  const QueryPlannerParams& params,
                                  std::unique_ptr<QuerySolutionNode>* solnRoot);

    // A merge sort over one copy of scan per point prefix of its first
    // fieldsToExplode bound lists.
    static std::unique_ptr<MergeSortNode> splitScanByPointPrefixes(const IndexScanNode* scan,
                                                                   const BSONObj& sort,
                                                                   std::size_t fieldsToExplode);

    // Every combination of the point intervals of the first fieldsToExplode
    // lists of bounds, the later lists varying slowest.
    static void pointPrefixProduct(const IndexBounds& bounds,
                                   std::size_t fieldsToExplode,
                                   std::vector<PointPrefix>* out);

    // Whether root or a node below it has the type.
    static bool treeHasStage(const QuerySolutionNode* root, StageType type);

    // Appends every node without children, left to right.
    static void collectLeaves(QuerySolutionNode* root, std::vector<QuerySolutionNode*>* out);

    // Puts newNode in the one slot (a child slot, or *root itself) that
    // holds oldNode, searching depth first, and gives oldNode back to the
    // caller; none when oldNode is not in the tree (newNode is then deleted).
    static std::unique_ptr<QuerySolutionNode> replaceNode(std::unique_ptr<QuerySolutionNode>* root,
                                                          const QuerySolutionNode* oldNode,
                                                          std::unique_ptr<QuerySolutionNode> newNode);

    // The list has intervals and every one is a point.
    static bool allIntervalsArePoints(const OrderedIntervalList& oil);

    // An index scan, or a fetch whose first child is one.
    static bool isScanOrFetchOfScan(const QuerySolutionNode* node);
};

}  // namespace telvo
