/*
 * Turns an access tree into a complete query solution. completeSolution computes the tree's
 * properties and then stacks stages from the bottom up: shard filter, sort, kept mutations,
 * projection, skip and limit. For the sort, provideSort tries the index order as it stands, then
 * reversed, then as a merge of many point scans, and falls back to sorting in memory. What depends
 * on the query alone is built on demand in SharedByQuery, so that several solutions of one query
 * can share it. Trees are passed by unique_ptr, and a step that wraps or replaces a node moves it.
 */
#include "telvo/db/query/planner_analysis.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/db/query/query_planner_common.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/sort_key_generator.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// node with child as its only child.
std::unique_ptr<QuerySolutionNode> over(std::unique_ptr<QuerySolutionNode> node,
                                        std::unique_ptr<QuerySolutionNode> child) {
    // The child is moved in, so the caller's pointer is empty afterwards and the returned node is
    // the new root.
    node->children.push_back(std::move(child));
    return node;
}

std::unique_ptr<QuerySolutionNode> fetchUnlessFetched(std::unique_ptr<QuerySolutionNode> root) {
    // Several steps on the way up need whole documents and call this one after another. A tree
    // that already delivers them passes through unchanged, so the fetches do not pile up.
    if (root->fetched())
        return root;
    return over(std::make_unique<FetchNode>(), std::move(root));
}

bool replaceIn(std::unique_ptr<QuerySolutionNode>* slot,
               const QuerySolutionNode* oldNode,
               std::unique_ptr<QuerySolutionNode>* newNode,
               std::unique_ptr<QuerySolutionNode>* oldOut) {
    // Works on the pointer that owns the node, the root's or a parent's entry in children, because
    // replacing a node means changing its owner. The old node is moved out before the new one
    // moves in; the other way round the assignment would delete it.
    if (slot->get() == oldNode) {
        *oldOut = std::move(*slot);
        *slot = std::move(*newNode);
        return true;
    }
    // The search ends at the first match, as newNode can be moved just once. If false comes back,
    // the tree and newNode are unchanged.
    for (std::unique_ptr<QuerySolutionNode>& child : (*slot)->children) {
        if (replaceIn(&child, oldNode, newNode, oldOut))
            return true;
    }
    return false;
}

// The intervals of oil, each from its lower to its upper end, lowest first,
// whichever way a scan reads them.
IntervalVector ascendingIntervals(const OrderedIntervalList& oil) {
    // Works on a copy, so the scan's own bounds keep their direction. A backward scan's list [9,
    // 7], [3, 1] first becomes [7, 9], [3, 1] and then, with the order of the intervals turned,
    // [1, 3], [7, 9].
    IntervalVector intervals = oil.intervals;
    for (Interval& interval : intervals) {
        if (compareIntervalValues(interval.start, interval.end) > 0)
            interval.reverse();
    }
    // Comparing the first and the last interval is enough, because a list runs in one direction
    // throughout. Lists with no or one interval need no turning.
    if (intervals.size() > 1 && compareIntervalValues(intervals.front().start, intervals.back().start) > 0)
        std::reverse(intervals.begin(), intervals.end());
    return intervals;
}

bool sameIntervals(const IntervalVector& left, const IntervalVector& right) {
    // With both ends given, std::equal also compares the lengths, so a list that is a mere
    // beginning of the other does not count as the same.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](const Interval& l, const Interval& r) { return l.equals(r); });
}

// The index scans in the tree whose order its results may follow: every
// scan, except that a hashed intersection follows its last child alone.
void collectOrderingScans(const QuerySolutionNode* node, std::vector<const IndexScanNode*>* out) {
    // A scan is an end point of the walk. A leaf of another type has no children to follow and
    // adds nothing.
    if (node->getType() == STAGE_IXSCAN) {
        out->push_back(static_cast<const IndexScanNode*>(node));
        return;
    }
    if (node->getType() == STAGE_AND_HASH) {
        if (!node->children.empty())
            collectOrderingScans(node->children.back().get(), out);
        return;
    }
    for (const std::unique_ptr<QuerySolutionNode>& child : node->children)
        collectOrderingScans(child.get(), out);
}

// The predicates of a filter on one path: how many nodes name the path or
// a prefix of it, and whether the only such node is a comparison-like leaf
// at the top (the root, or a child of a root $and).
struct PathPredicates {
    // Counts nodes, not distinct paths: two predicates on one field make 2.
    int count = 0;
    bool onlyOneAtTop = false;
};

// For the path a.b both a and a.b count, the first because a predicate on a may speak about what
// lies in b. For the path ab the name a does not count, since the next character is not a dot. The
// sizes are compared before that character is read, so an equal name does not read past the end.
bool namesPathOrPrefix(StringData nodePath, StringData path) {
    if (nodePath.empty() || nodePath.size() > path.size() || path.substr(0, nodePath.size()) != nodePath)
        return false;
    return nodePath.size() == path.size() || path[nodePath.size()] == '.';
}

// Logical nodes are walked through without being counted. A node with a path, such as an
// $elemMatch, is judged as a whole and its children are not visited, as their paths are relative
// to it.
void countPathPredicates(const MatchExpression* node, StringData path, bool atTop, PathPredicates* out) {
    const MatchExpression::MatchType type = node->matchType();
    if (type == MatchExpression::AND || type == MatchExpression::OR || type == MatchExpression::NOR ||
        type == MatchExpression::NOT) {
        // Being at the top survives an $and alone. Below $or, $nor or $not a predicate does not
        // bind the whole query, so it is counted but cannot be the plain one.
        const bool childrenAtTop = atTop && type == MatchExpression::AND;
        for (std::size_t i = 0; i < node->numChildren(); ++i)
            countPathPredicates(node->getChild(i), path, childrenAtTop, out);
        return;
    }
    if (!namesPathOrPrefix(node->path(), path))
        return;
    ++out->count;
    // Set anew at each counted node, so a second one, with the count at 2, clears it again. A node
    // that names a mere prefix, such as a for the sort field a.b, is counted but leaves it false.
    out->onlyOneAtTop = out->count == 1 && atTop && node->numChildren() == 0 && node->path() == path;
}

bool holdsEveryValue(const IntervalVector& intervals) {
    // The interval must run upward to equal allValues, so the caller passes lists that went
    // through ascendingIntervals. A backward scan's [MaxKey, MinKey] would not be recognized as it
    // stands.
    return intervals.size() == 1 && intervals[0].equals(IndexBoundsBuilder::allValues());
}

// A scan over a multikey index delivers each document at its first key
// within the scan's bounds, while the in-memory sort (the collection scan's
// road) orders it by its first key within the bounds SortStageKeyGenerator
// plans over the sort fields, which hold one predicate of the first sort
// field, not always the one the scan was given. The index order stands for
// the sort only where each multikey scan's bounds hold the same values as
// the sort key's on every sort field. Where the filter leaves no doubt (no
// predicate on the first sort field, or exactly one at the top, the only
// source of the scan's bounds there) the sort key's bounds are not planned.
bool indexOrderMatchesSortKeys(const CanonicalQuery& query, const QuerySolutionNode* root,
                               PlannerAnalysis::SharedByQuery* shared) {
    std::vector<const IndexScanNode*> scans;
    collectOrderingScans(root, &scans);
    // Scans over indexes that are not multikey drop out, as a document has one key there and no
    // choice of key can differ. A simple range keeps a start and an end key instead of the lists
    // per field that are compared below, so it drops out too.
    scans.erase(std::remove_if(scans.begin(), scans.end(),
                               [](const IndexScanNode* scan) {
                                   return !scan->indexIsMultiKey || scan->bounds.isSimpleRange;
                               }),
                scans.end());
    if (scans.empty())
        return true;

    const LiteParsedQuery& parsed = query.getParsed();
    std::vector<const char*> sortFields;
    // Keeps the sort fields that carry a direction; a field with another kind of value, such as a
    // $meta object, is not ordered by an index key.
    for (BSONObjIterator it(parsed.getSort()); it.hasMore();) {
        const BSONElement sortField = it.next();
        if (sortField.isNumber())
            sortFields.push_back(sortField.fieldName());
    }
    if (sortFields.empty())
        return true;
    PathPredicates firstFieldPredicates;
    countPathPredicates(query.root(), sortFields[0], true, &firstFieldPredicates);

    for (const IndexScanNode* scan : scans) {
        for (std::size_t i = 0; i < sortFields.size(); ++i) {
            // Looked up by name and not by position, as the scan may have fields in front of the
            // sort fields: a scan of {a: 1, x: 1} under the sort {x: 1} has x second.
            const auto scanned = std::find_if(
                scan->bounds.fields.begin(), scan->bounds.fields.end(),
                [&](const OrderedIntervalList& oil) { return oil.name == sortFields[i]; });
            // Without bounds for a sort field nothing can be compared, and the answer falls to the
            // side of sorting in memory.
            if (scanned == scan->bounds.fields.end())
                return false;
            const IntervalVector scannedIntervals = ascendingIntervals(*scanned);
            const bool everyValue = holdsEveryValue(scannedIntervals);
            // Without a predicate on the first sort field the sort key has
            // no bounds; with one plain predicate there, it has that
            // predicate's bounds on the first field and every value on the
            // others.
            if (everyValue && firstFieldPredicates.count == 0)
                continue;
            // For the query {a: {$gt: 1}} sorted by {a: 1, b: 1}, the scan is bounded on a and
            // open on b, which is what both rounds of the loop expect here. If the query also
            // holds b: 3, the scan has [3, 3] on b, everyValue is false at i = 1, and the lists
            // have to be compared below.
            if (firstFieldPredicates.onlyOneAtTop && everyValue == (i > 0))
                continue;
            // Reached just for the fields still in doubt, and the generator is built on the first
            // such call. A null result means that the sort key has no bounds, which equals every
            // value. Position i is shared by sortFields and the fields of these bounds.
            const IndexBounds* keyBounds = shared->sortKeys(query).keyBounds();
            const IntervalVector keyIntervals = keyBounds
                ? ascendingIntervals(keyBounds->fields[i])
                : IntervalVector{IndexBoundsBuilder::allValues()};
            if (!sameIntervals(scannedIntervals, keyIntervals))
                return false;
        }
    }
    return true;
}

}  // namespace

// The constructor and destructor are defined in this file because it includes the header that
// completes the type _keys points to.
PlannerAnalysis::SharedByQuery::SharedByQuery() = default;

PlannerAnalysis::SharedByQuery::~SharedByQuery() = default;

// Binds the object to the first query it is used with. The check compares addresses, not contents,
// so an equal query in another object is refused too; otherwise a sort generator or filter of one
// query could end up in the plans of another.
void PlannerAnalysis::SharedByQuery::checkQuery(const CanonicalQuery& query) {
    if (!_query)
        _query = &query;
    verify(_query == &query);
}

// Built on the first call and reused after that. The reference, and the bounds read through it,
// live as long as this object.
const SortStageKeyGenerator& PlannerAnalysis::SharedByQuery::sortKeys(const CanonicalQuery& query) {
    checkQuery(query);
    if (!_keys) {
        const LiteParsedQuery& parsed = query.getParsed();
        _keys = std::make_unique<SortStageKeyGenerator>(parsed.getSort(), parsed.getFilter());
    }
    return *_keys;
}

// Cloned once on demand. The result is a shared pointer, so plans that hold the copy can outlive
// this object.
std::shared_ptr<const MatchExpression> PlannerAnalysis::SharedByQuery::filterCopy(const CanonicalQuery& query) {
    checkQuery(query);
    if (!_filterCopy)
        _filterCopy = query.root()->shallowClone();
    return _filterCopy;
}

// Writes one prefix for each combination of points in the first fieldsToExplode fields. With a at
// 1 and 2 and b at 5 and 6, the first field seeds (1) and (2), and the second turns them into (1,
// 5), (2, 5), (1, 6), (2, 6): the earlier field changes fastest. The fields must hold at least one
// interval and nothing but points; the checks fail otherwise.
void PlannerAnalysis::pointPrefixProduct(const IndexBounds& bounds,
                                         std::size_t fieldsToExplode,
                                         std::vector<PointPrefix>* out) {
    verify(fieldsToExplode >= 1);
    const OrderedIntervalList& firstOil = bounds.fields[0];
    verify(firstOil.intervals.size() >= 1);

    std::vector<PointPrefix> prefixes;
    for (const Interval& ival : firstOil.intervals) {
        verify(ival.isPoint());
        prefixes.push_back(PointPrefix{ival});
    }

    for (std::size_t i = 1; i < fieldsToExplode; ++i) {
        const OrderedIntervalList& oil = bounds.fields[i];
        verify(oil.intervals.size() >= 1);
        // The longer prefixes go into a list of their own, as the shorter ones are read again for
        // each interval of this field.
        std::vector<PointPrefix> next;
        next.reserve(prefixes.size() * oil.intervals.size());
        for (const Interval& ival : oil.intervals) {
            verify(ival.isPoint());
            for (const PointPrefix& prefix : prefixes) {
                next.push_back(prefix);
                next.back().push_back(ival);
            }
        }
        prefixes.swap(next);
    }
    // Replaces whatever the caller's vector held before.
    out->swap(prefixes);
}

// Replaces one scan by a merge of scans that each hold the leading fields at one point. For the
// index {a: 1, x: 1} with a at 1 and 2 and the sort {x: 1}, the scan as a whole is not in order of
// x, but the part with a = 1 and the part with a = 2 are, and merging them keeps that order. The
// given scan is left as it is.
std::unique_ptr<MergeSortNode> PlannerAnalysis::splitScanByPointPrefixes(const IndexScanNode* scan,
                                                                         const BSONObj& sort,
                                                                         std::size_t fieldsToExplode) {
    std::vector<PointPrefix> prefixes;
    pointPrefixProduct(scan->bounds, fieldsToExplode, &prefixes);

    auto merge = std::make_unique<MergeSortNode>();
    merge->sort = sort;

    for (const PointPrefix& prefix : prefixes) {
        verify(prefix.size() == fieldsToExplode);
        auto child = std::make_unique<IndexScanNode>();
        // The child is put together field by field rather than copied, so a new setting of a scan
        // that affects what it reads or returns has to be added here as well.
        child->indexKeyPattern = scan->indexKeyPattern;
        child->direction = scan->direction;
        child->maxScan = scan->maxScan;
        child->addKeyMetadata = scan->addKeyMetadata;
        child->indexIsMultiKey = scan->indexIsMultiKey;
        // A clone for each child, because the original filter stays with the scan that is being
        // replaced.
        if (scan->filter)
            child->filter = scan->filter->shallowClone();

        const auto& fields = scan->bounds.fields;
        child->bounds.fields.resize(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The fields up to the split get the single point of this prefix, and the name has to
            // be set along with it. The later fields keep their full lists.
            if (i < fieldsToExplode) {
                child->bounds.fields[i].intervals.push_back(prefix[i]);
                child->bounds.fields[i].name = fields[i].name;
            } else {
                child->bounds.fields[i] = fields[i];
            }
        }
        merge->children.push_back(std::move(child));
    }

    // Comes after the last child is in place. The merge is made after the tree's own properties
    // were computed, so it has to compute its own.
    merge->computeProperties();
    return merge;
}

// Works in two passes: the first judges the leaves and counts the scans they would become, the
// second replaces them. If a leaf does not qualify or the sum is too high, false comes back with
// the tree untouched.
bool PlannerAnalysis::splitScansForSort(const CanonicalQuery& query,
                                        const QueryPlannerParams& params,
                                        std::unique_ptr<QuerySolutionNode>* solnRoot) {
    (void)params;
    QuerySolutionNode* root = solnRoot->get();
    // This check is also what allows the leaves to be cast to IndexScanNode below.
    if (!isScanOrFetchOfScan(root))
        return false;

    std::vector<QuerySolutionNode*> leaves;
    if (root->children.empty()) {
        leaves.push_back(root);
    } else {
        for (const std::unique_ptr<QuerySolutionNode>& child : root->children)
            collectLeaves(child.get(), &leaves);
    }

    const BSONObj& sort = query.getParsed().getSort();
    std::size_t totalScans = 0;
    std::vector<std::size_t> fieldsToExplode;

    for (QuerySolutionNode* leaf : leaves) {
        const IndexScanNode* scan = static_cast<const IndexScanNode*>(leaf);
        // A simple range has no interval lists per field, so there are no points to split by.
        if (scan->bounds.isSimpleRange)
            return false;

        // Walks the key pattern and the bounds side by side for as long as the fields hold points
        // alone. With three points on the first field and four on the second, scanCount becomes 12
        // and pointFields 2.
        BSONObjIterator kpIt(scan->indexKeyPattern);
        std::size_t pointFields = 0;
        std::size_t scanCount = 1;
        while (kpIt.hasMore() && pointFields < scan->bounds.fields.size() &&
               allIntervalsArePoints(scan->bounds.fields[pointFields])) {
            scanCount *= scan->bounds.fields[pointFields].intervals.size();
            kpIt.next();
            ++pointFields;
        }
        // With points on the whole key nothing is left over that could give an order.
        if (!kpIt.hasMore())
            return false;

        // What follows the point fields must be the sort pattern itself, names and directions
        // included. Points on a and b in {a: 1, b: 1, x: 1} leave {x: 1}, which serves the sort
        // {x: 1} but not {x: -1}. It does not serve {b: 1, x: 1} either, as b has already been
        // taken as a point field.
        BSONObjBuilder suffixBuilder(512);
        while (kpIt.hasMore())
            suffixBuilder.append(kpIt.next());
        const BSONObj suffix = suffixBuilder.obj();
        if (suffix.woCompare(sort, BSONObj(), true) != 0)
            return false;

        totalScans += scanCount;
        fieldsToExplode.push_back(pointFields);
    }

    // The limit applies to the sum over the leaves, so it can be tested just after the last of
    // them has been counted.
    if (totalScans > kMaxScansToExplode) {
        if (verboseQueryLogging()) {
            log() << "Could expand ixscans to pull out sort order but resulting scan count"
                  << "(" << totalScans << ") is too high.";
        }
        return false;
    }

    // Each replacement changes one owning pointer, so the other leaf pointers stay valid. If the
    // root is itself the scan, *solnRoot changes here, and the root pointer taken above must not
    // be used from then on.
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const IndexScanNode* scan = static_cast<const IndexScanNode*>(leaves[i]);
        std::unique_ptr<QuerySolutionNode> merge = splitScanByPointPrefixes(scan, sort, fieldsToExplode[i]);
        // The replaced scan comes back here and is deleted.
        replaceNode(solnRoot, scan, std::move(merge));
    }
    return true;
}

// Returns the tree in the order the sort asks for, or null if that needs a sort in memory and the
// options forbid one. *blockingSortOut becomes true just when a SortNode was added, which the
// caller needs to place the limit.
std::unique_ptr<QuerySolutionNode> PlannerAnalysis::provideSort(const CanonicalQuery& query,
                                                                const QueryPlannerParams& params,
                                                                std::unique_ptr<QuerySolutionNode> solnRoot,
                                                                bool* blockingSortOut,
                                                                SharedByQuery* shared) {
    *blockingSortOut = false;
    const LiteParsedQuery& parsed = query.getParsed();
    const BSONObj& sort = parsed.getSort();
    if (sort.isEmpty())
        return solnRoot;
    // A collection scan's direction already follows a $natural sort.
    if (sort.hasFieldNamed("$natural"))
        return solnRoot;

    // Taken as a copy, because the steps below may turn or replace the nodes it comes from.
    const BSONObjSet sorts = solnRoot->getSort();
    const BSONObj reverseSort = QueryPlannerCommon::negateSortPattern(sort);
    bool indexOrdered = sorts.find(sort) != sorts.end();
    // An index scan read the other way delivers the opposite order. With {a: 1} on offer and {a:
    // -1} wanted, the negated sort {a: 1} is found and the scans are turned.
    if (!indexOrdered && sorts.find(reverseSort) != sorts.end()) {
        QueryPlannerCommon::reverseScanDirections(solnRoot.get());
        if (verboseQueryLogging()) {
            log() << "Reversing ixscan to provide sort.  Result: " << solnRoot->toString() << std::endl;
        }
        indexOrdered = true;
    }
    if (!indexOrdered)
        indexOrdered = splitScansForSort(query, params, &solnRoot);
    // Stands in when the caller shares nothing. It stays empty unless the comparison below needs
    // the sort key's bounds.
    SharedByQuery ownShared;
    // A fitting order may still be refused because of a multikey index. The tree keeps the
    // reversal or split made above and goes under the sort in that form.
    if (indexOrdered && indexOrderMatchesSortKeys(query, solnRoot.get(), shared ? shared : &ownShared))
        return solnRoot;

    if (params.options & QueryPlannerParams::NO_BLOCKING_SORT)
        return nullptr;

    solnRoot = fetchUnlessFetched(std::move(solnRoot));

    auto sortNode = std::make_unique<SortNode>();
    sortNode->pattern = sort;
    sortNode->query = parsed.getFilter();
    // The sort keeps the results skipped and those returned; a sum past the
    // int range keeps them all.
    const long long kept = static_cast<long long>(parsed.getSkip()) + parsed.getNumToReturn();
    // With a skip of 10 and a count of 5 the sort keeps 15 results, of which the skip stage above
    // then drops 10. The sum is formed as long long, so it cannot overflow before it is compared.
    // A limit of 0 stands for no limit.
    sortNode->limit = parsed.getNumToReturn() == 0 || kept > std::numeric_limits<int>::max()
                          ? 0
                          : static_cast<int>(kept);
    *blockingSortOut = true;
    return over(std::move(sortNode), std::move(solnRoot));
}

namespace {

// The stage types that occur in a solution tree.
class StageTypeSet {
public:
    // Stage types are kept as bits of one word, so adding a type twice changes nothing and a
    // question costs one test.
    void add(StageType type) {
        _bits |= bit(type);
    }
    bool has(StageType type) const {
        return (_bits & bit(type)) != 0;
    }

private:
    static std::uint64_t bit(StageType type) {
        const auto position = static_cast<unsigned>(type);
        // Shifting a 64-bit value by 64 or more is undefined, so a stage type whose number grows
        // past 63 fails here instead.
        verify(position < 64);
        return std::uint64_t{1} << position;
    }

    std::uint64_t _bits = 0;
};

void addStageTypes(const QuerySolutionNode* node, StageTypeSet* out) {
    out->add(node->getType());
    for (const std::unique_ptr<QuerySolutionNode>& child : node->children)
        addStageTypes(child.get(), out);
}

StageTypeSet stageTypesOf(const QuerySolutionNode* root) {
    StageTypeSet stages;
    addStageTypes(root, &stages);
    return stages;
}

}  // namespace

// Returns null when provideSort finds no permitted way to sort. The order of the steps below is
// fixed by what each one needs from the tree under it.
std::unique_ptr<QuerySolution> PlannerAnalysis::completeSolution(const CanonicalQuery& query,
                                                                 const QueryPlannerParams& params,
                                                                 std::unique_ptr<QuerySolutionNode> solnRoot,
                                                                 SharedByQuery* shared) {
    const LiteParsedQuery& parsed = query.getParsed();

    auto soln = std::make_unique<QuerySolution>();
    soln->filterData = query.getQueryObj();
    // The solution keeps this object for itself, so it must own its memory and not point into a
    // buffer that belongs to someone else.
    verify(soln->filterData.isOwned());
    soln->ns = parsed.getNs();

    // Must come first: the steps below ask the nodes for their sort orders, fields and fetched
    // state.
    solnRoot->computeProperties();

    // The filter sits below the sort, skip and limit, so documents it removes are not counted by
    // them. With it on top, the root is no longer a scan or a fetch of one, so provideSort does
    // not try to split the scans.
    if (params.options & QueryPlannerParams::INCLUDE_SHARD_FILTER) {
        solnRoot = fetchUnlessFetched(std::move(solnRoot));
        solnRoot = over(std::make_unique<ShardingFilterNode>(), std::move(solnRoot));
    }

    bool hasSortStage = false;
    solnRoot = provideSort(query, params, std::move(solnRoot), &hasSortStage, shared);
    if (!solnRoot)
        return nullptr;
    soln->hasBlockingSort = hasSortStage;

    // Documents that a stage below flagged as changed during the run could
    // otherwise be lost; a sort taken from index order already returns them.
    if (params.options & QueryPlannerParams::KEEP_MUTATIONS) {
        // One walk answers every question below.
        const StageTypeSet stages = stageTypesOf(solnRoot.get());
        const bool mayLoseMutations =
            stages.has(STAGE_GEO_2D) || stages.has(STAGE_AND_HASH) || stages.has(STAGE_AND_SORTED) ||
            stages.has(STAGE_FETCH);
        const bool cannotKeep = stages.has(STAGE_TEXT) || stages.has(STAGE_GEO_NEAR_2D) ||
            stages.has(STAGE_GEO_NEAR_2DSPHERE) || (!parsed.getSort().isEmpty() && !hasSortStage);
        if (mayLoseMutations && !cannotKeep) {
            auto keep = std::make_unique<KeepMutationsNode>();
            // With a shared object the plans of one query refer to one copy of the filter; without
            // it the node gets a clone of its own.
            if (shared)
                keep->sharedFilter = shared->filterCopy(query);
            else
                keep->filter = query.root()->shallowClone();
            // The node goes beneath the sort, so that the documents it gives back are sorted with
            // the rest. Placed on top, they would come out of order.
            if (solnRoot->getType() == STAGE_SORT) {
                verify(1 == solnRoot->children.size());
                keep->children.push_back(std::move(solnRoot->children[0]));
                solnRoot->children[0] = std::move(keep);
            } else {
                solnRoot = over(std::move(keep), std::move(solnRoot));
            }
        }
    }

    if (const ParsedProjection* proj = query.getProj()) {
        if (verboseQueryLogging()) {
            log() << "PROJECTION: fetched status: " << solnRoot->fetched() << std::endl;
            log() << "PROJECTION: Current plan is:\n" << solnRoot->toString() << std::endl;
        }
        // A projection that can do with single fields may be answered from index keys. With an
        // index on a, a projection that needs just a gets by without a fetch, while one that also
        // needs c does not.
        if (!proj->needsWholeDocument()) {
            if (verboseQueryLogging())
                log() << "PROJECTION: requires fields\n";
            bool covered = true;
            for (const std::string& field : proj->fieldsNeeded()) {
                // One missing field decides the matter, as the fetch brings the whole document
                // anyway.
                if (!solnRoot->hasField(field)) {
                    if (verboseQueryLogging())
                        log() << "PROJECTION: not covered cuz doesn't have field " << field << std::endl;
                    covered = false;
                    break;
                }
            }
            if (verboseQueryLogging())
                log() << "PROJECTION: is covered?: = " << covered << std::endl;
            if (!covered)
                solnRoot = over(std::make_unique<FetchNode>(), std::move(solnRoot));
        } else {
            if (verboseQueryLogging())
                log() << "PROJECTION: claims to require doc adding fetch.\n";
            solnRoot = fetchUnlessFetched(std::move(solnRoot));
        }

        auto projNode = std::make_unique<ProjectionNode>();
        // Takes the query's own expression and not a clone, unlike the filter of the
        // keep-mutations node above.
        projNode->fullExpression = query.root();
        projNode->projection = parsed.getProj();
        solnRoot = over(std::move(projNode), std::move(solnRoot));
    } else {
        // Without a projection the caller gets whole documents, so index keys alone do not
        // suffice.
        solnRoot = fetchUnlessFetched(std::move(solnRoot));
    }

    // Comes after the sort, whose limit has room for the skipped results, and before the limit,
    // which must count just what is left. With a skip of 10 and a hard limit of 5 the results 11
    // to 15 are returned.
    if (parsed.getSkip() != 0) {
        auto skip = std::make_unique<SkipNode>();
        skip->skip = parsed.getSkip();
        solnRoot = over(std::move(skip), std::move(solnRoot));
    }

    // With a blocking sort the SortNode's limit covers the count; a positive
    // count asks for batches, not for a hard limit.
    if (parsed.getNumToReturn() != 0 && !soln->hasBlockingSort && !parsed.wantMore()) {
        auto limit = std::make_unique<LimitNode>();
        limit->limit = parsed.getNumToReturn();
        solnRoot = over(std::move(limit), std::move(solnRoot));
    }

    soln->root = std::move(solnRoot);
    return soln;
}

// Looks at the node before its children and stops at the first match; the root itself counts.
bool PlannerAnalysis::treeHasStage(const QuerySolutionNode* root, StageType type) {
    if (root->getType() == type)
        return true;
    for (const std::unique_ptr<QuerySolutionNode>& child : root->children) {
        if (treeHasStage(child.get(), type))
            return true;
    }
    return false;
}

// Lists the leaves from left to right; a root without children is its own leaf. The pointers are
// borrowed and end with the node they point to, so a leaf must not be used after it was replaced.
void PlannerAnalysis::collectLeaves(QuerySolutionNode* root, std::vector<QuerySolutionNode*>* out) {
    if (root->children.empty()) {
        out->push_back(root);
        return;
    }
    for (const std::unique_ptr<QuerySolutionNode>& child : root->children)
        collectLeaves(child.get(), out);
}

// Returns the removed subtree, and the caller decides how long it lives. If oldNode is not in the
// tree, null comes back, the tree is unchanged, and newNode is destroyed with the parameter.
std::unique_ptr<QuerySolutionNode> PlannerAnalysis::replaceNode(std::unique_ptr<QuerySolutionNode>* root,
                                                                const QuerySolutionNode* oldNode,
                                                                std::unique_ptr<QuerySolutionNode> newNode) {
    std::unique_ptr<QuerySolutionNode> replaced;
    replaceIn(root, oldNode, &newNode, &replaced);
    return replaced;
}

bool PlannerAnalysis::allIntervalsArePoints(const OrderedIntervalList& oil) {
    // An empty list is refused, although it holds no interval that is not a point:
    // pointPrefixProduct needs at least one interval per field, and zero would also turn the scan
    // count into 0.
    if (oil.intervals.empty())
        return false;
    for (const Interval& ival : oil.intervals) {
        if (!ival.isPoint())
            return false;
    }
    return true;
}

bool PlannerAnalysis::isScanOrFetchOfScan(const QuerySolutionNode* node) {
    if (node->getType() == STAGE_IXSCAN)
        return true;
    // The test for children comes before children[0] is read. Just the direct child counts, so a
    // fetch over an OR of scans gives false.
    return node->getType() == STAGE_FETCH && !node->children.empty() &&
        node->children[0]->getType() == STAGE_IXSCAN;
}

}  // namespace telvo
