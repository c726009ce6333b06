/*
 * Turns a tree of stage statistics into a document or a TypeExplain record, and a query solution
 * into a summary line. explainPlan first sends trees with an intersection to explainIntersectPlan;
 * otherwise it walks down the first children to a leaf or to a union. Unions and intersections
 * call explainPlan again for their clauses or leaves and add up the counts. Records are built in a
 * unique_ptr and released to the caller at the end, so a failure on the way leaves the output
 * untouched.
 */
#include "telvo/db/runner/explain_plan.h"

#include <memory>

#include "telvo/db/exec/and_hash.h"
#include "telvo/db/exec/and_sorted.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/distinct_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/merge_sort.h"
#include "telvo/db/exec/or.h"
#include "telvo/db/exec/shard_filter.h"
#include "telvo/db/exec/sort.h"
#include "telvo/db/exec/text.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Counters below 2^30 are written as 32-bit integers, larger ones as 64-bit.
constexpr uint64_t kMaxInt32Counter = 1ULL << 30;

// The cast to int cannot lose anything, as values below 2^30 fit: 1073741823 is written as an int,
// 1073741824 as a long long.
void appendCounter(BSONObjBuilder* bob, StringData name, uint64_t value) {
    if (value < kMaxInt32Counter)
        bob->append(name, static_cast<int>(value));
    else
        bob->append(name, static_cast<long long>(value));
}

// The count stage has no explain name of its own; its document form and
// plan summary call it "COUNT".
const char* stageName(StageType type) {
    // Must come before the general lookup, whose name for this stage is not the one wanted here.
    if (type == STAGE_COUNT)
        return "COUNT";
    const char* name = stageTypeString(type);
    // Callers build a std::string or a BSON field from the result, so it must never be null.
    return name ? name : "UNKNOWN";
}

// Writes one field per child position: the prefix "failedAnd_" with counters {4, 0} gives
// failedAnd_0: 4 and failedAnd_1: 0. An empty vector writes nothing.
template <class Counter>
void appendNumberedCounters(BSONObjBuilder* bob, const std::string& prefix, const std::vector<Counter>& counters) {
    for (size_t i = 0; i < counters.size(); ++i)
        appendCounter(bob, prefix + std::to_string(i), counters[i]);
}

// Null both when the stage carries no specific statistics and when they are of another type. Each
// caller decides what that means: the document form leaves the fields out, explainLeaf counts zero
// or fails a verify.
template <class Specific>
const Specific* specificAs(const PlanStageStats& stats) {
    return dynamic_cast<const Specific*>(stats.specific.get());
}

// Writes the counters that belong to one kind of stage. The order of the appends is the order of
// the fields in the document, and the tests compare documents byte for byte, so moving a line
// changes the output. Stage types without a case, such as LIMIT or SKIP, add no fields.
void appendSpecificStats(const PlanStageStats& stats, BSONObjBuilder* bob) {
    switch (stats.stageType) {
        case STAGE_AND_HASH:
            if (const auto* spec = specificAs<AndHashStats>(stats)) {
                appendCounter(bob, "flaggedButPassed", spec->flaggedButPassed);
                appendCounter(bob, "flaggedInProgress", spec->flaggedInProgress);
                appendNumberedCounters(bob, "mapAfterChild_", spec->mapAfterChild);
            }
            break;
        case STAGE_AND_SORTED:
            if (const auto* spec = specificAs<AndSortedStats>(stats)) {
                appendCounter(bob, "flagged", spec->flagged);
                appendCounter(bob, "matchTested", spec->matchTested);
                appendNumberedCounters(bob, "failedAnd_", spec->failedAnd);
            }
            break;
        case STAGE_COLLSCAN:
            if (const auto* spec = specificAs<CollectionScanStats>(stats))
                appendCounter(bob, "docsTested", spec->docsTested);
            break;
        case STAGE_FETCH:
            if (const auto* spec = specificAs<FetchStats>(stats)) {
                appendCounter(bob, "alreadyHasObj", spec->alreadyHasObj);
                appendCounter(bob, "forcedFetches", spec->forcedFetches);
                appendCounter(bob, "matchTested", spec->matchTested);
            }
            break;
        case STAGE_IXSCAN:
            if (const auto* spec = specificAs<IndexScanStats>(stats)) {
                // The key pattern goes in as text, while the bounds stay a nested document.
                bob->append("keyPattern", spec->keyPattern.toString());
                bob->append("bounds", spec->indexBounds);
                bob->append("isMultiKey", spec->isMultiKey ? 1 : 0);
                appendCounter(bob, "yieldMovedCursor", spec->yieldMovedCursor);
                appendCounter(bob, "dupsTested", spec->dupsTested);
                appendCounter(bob, "dupsDropped", spec->dupsDropped);
                appendCounter(bob, "seenInvalidated", spec->seenInvalidated);
                appendCounter(bob, "matchTested", spec->matchTested);
                appendCounter(bob, "keysExamined", spec->keysExamined);
            }
            break;
        case STAGE_OR:
            if (const auto* spec = specificAs<OrStats>(stats)) {
                appendCounter(bob, "dupsTested", spec->dupsTested);
                appendCounter(bob, "dupsDropped", spec->dupsDropped);
                appendCounter(bob, "locsForgotten", spec->locsForgotten);
                appendNumberedCounters(bob, "matchTested_", spec->matchTested);
            }
            break;
        case STAGE_SHARDING_FILTER:
            if (const auto* spec = specificAs<ShardingFilterStats>(stats))
                appendCounter(bob, "chunkSkips", spec->chunkSkips);
            break;
        case STAGE_SORT:
            if (const auto* spec = specificAs<SortStats>(stats))
                appendCounter(bob, "forcedFetches", spec->forcedFetches);
            break;
        case STAGE_TEXT:
            if (const auto* spec = specificAs<TextStats>(stats)) {
                appendCounter(bob, "keysExamined", spec->keysExamined);
                appendCounter(bob, "fetches", spec->fetches);
            }
            break;
        case STAGE_SORT_MERGE:
            if (const auto* spec = specificAs<MergeSortStats>(stats)) {
                appendCounter(bob, "dupsTested", spec->dupsTested);
                appendCounter(bob, "dupsDropped", spec->dupsDropped);
                appendCounter(bob, "forcedFetches", spec->forcedFetches);
            }
            break;
        default:
            break;
    }
}

BSONObj statsDocument(const PlanStageStats& stats) {
    BSONObjBuilder bob;
    statsToBSON(stats, &bob);
    return bob.obj();
}

// Counts 0 for a node without sharding filter statistics, so callers need no check of their own.
long long chunkSkipsOf(const PlanStageStats& stats) {
    const auto* spec = specificAs<ShardingFilterStats>(stats);
    return spec ? static_cast<long long>(spec->chunkSkips) : 0;
}

Status cannotInterpret() {
    return Status(ErrorCode::InternalError, "cannot interpret execution plan");
}

// Fills the cursor label and counts of a plan whose first-child path ends in
// leaf; false when no cursor describes the leaf.
bool explainLeaf(const PlanStageStats& leaf, bool covered, TypeExplain* explain) {
    switch (leaf.stageType) {
        case STAGE_COLLSCAN: {
            // A collection scan without statistics is explained with zero counts, whereas the
            // index and distinct scans below insist on theirs.
            const auto* spec = specificAs<CollectionScanStats>(leaf);
            const long long docsTested = spec ? static_cast<long long>(spec->docsTested) : 0;
            explain->setCursor("BasicCursor");
            explain->setNScanned(docsTested);
            explain->setNScannedObjects(docsTested);
            explain->setIndexOnly(false);
            return true;
        }
        case STAGE_DISTINCT: {
            const auto* dss = specificAs<DistinctScanStats>(leaf);
            verify(dss);
            // Neither isMultiKey nor indexOnly is set for this cursor, so both fields are absent
            // from the record's document.
            explain->setCursor("DistinctCursor");
            explain->setNScanned(static_cast<long long>(dss->keysExamined));
            explain->setNScannedObjects(0);
            return true;
        }
        case STAGE_GEO_NEAR_2DSPHERE:
            explain->setCursor("S2NearCursor");
            // This leaf has no counter of its own read here; its units of work stand in for both
            // keys and objects scanned.
            explain->setNScanned(static_cast<long long>(leaf.common.works));
            explain->setNScannedObjects(static_cast<long long>(leaf.common.works));
            explain->setIsMultiKey(false);
            explain->setIndexOnly(false);
            return true;
        case STAGE_IXSCAN: {
            const auto* indexStats = specificAs<IndexScanStats>(leaf);
            verify(indexStats);
            std::string label = indexStats->indexType + " " + indexStats->indexName;
            // Direction 1 gives "BtreeCursor a_1", direction -1 gives "BtreeCursor a_1 reverse".
            if (indexStats->direction <= 0)
                label += " reverse";
            explain->setCursor(label);
            explain->setNScanned(static_cast<long long>(indexStats->keysExamined));
            // Without a FETCH above the scan no documents were loaded, hence 0. With one, every
            // result the scan passed up counts as a document: 9 keys examined and 4 results give
            // nscanned 9 and nscannedObjects 4.
            explain->setNScannedObjects(covered ? 0 : static_cast<long long>(leaf.common.advanced));
            explain->setIndexBounds(indexStats->indexBounds);
            explain->setIsMultiKey(indexStats->isMultiKey);
            explain->setIndexOnly(covered);
            return true;
        }
        default:
            return false;
    }
}

// Only the yields of the given root are taken; those of the stages below it appear in the document
// form.
void addFullDetails(const PlanStageStats& stats, TypeExplain* explain) {
    explain->setNYields(static_cast<long long>(stats.common.yields));
    explain->stats = statsDocument(stats);
}

// A node without children is its own leaf, so a one-node tree yields that node. The pointers are
// borrowed from the tree and are valid only as long as it lives.
void collectLeaves(const PlanStageStats& node, std::vector<const PlanStageStats*>* leaves) {
    if (node.children.empty()) {
        leaves->push_back(&node);
        return;
    }
    for (const auto& child : node.children)
        collectLeaves(*child, leaves);
}

}  // namespace

// Recurses once per level of the tree and leaves bob open, so the caller may append more fields
// and has to finish it.
void statsToBSON(const PlanStageStats& stats, BSONObjBuilder* bob) {
    invariant(bob);

    bob->append("type", stageName(stats.stageType));

    appendCounter(bob, "works", stats.common.works);
    appendCounter(bob, "yields", stats.common.yields);
    appendCounter(bob, "unyields", stats.common.unyields);
    appendCounter(bob, "invalidates", stats.common.invalidates);
    appendCounter(bob, "advanced", stats.common.advanced);
    appendCounter(bob, "needTime", stats.common.needTime);
    appendCounter(bob, "needFetch", stats.common.needFetch);
    bob->append("isEOF", stats.common.isEOF ? 1 : 0);

    appendSpecificStats(stats, bob);

    BSONArrayBuilder children(bob->subarrayStart("children"));
    // Each child document is built in place inside the array, so childBob must be done before the
    // next child is started, and the array must be done before anything else is appended to bob.
    for (const auto& child : stats.children) {
        BSONObjBuilder childBob(children.subobjStart());
        statsToBSON(*child, &childBob);
        childBob.done();
    }
    children.done();
}

Status explainPlan(const PlanStageStats& stats, TypeExplain** explainOut, bool fullDetails) {
    // Has to come before the walk below, which accepts several children only under a union and
    // would fail its verify on an intersection.
    if (isIntersectPlan(stats))
        return explainIntersectPlan(stats, explainOut, fullDetails);

    // covered holds until a FETCH is met on the way down, and sortPresent and chunkSkips record
    // the other stages passed. A LIMIT or SKIP is walked through without a trace.
    const PlanStageStats* leaf = &stats;
    const PlanStageStats* unionNode = nullptr;
    bool covered = true;
    bool sortPresent = false;
    long long chunkSkips = 0;
    while (!leaf->children.empty()) {
        // Following only the first child would silently drop the others, so a stage with several
        // children must be a union.
        if (leaf->children.size() > 1)
            verify(isOrStage(leaf->stageType));
        // The walk ends at the first union. What lies below it is described by the clauses, so a
        // SORT inside one clause does not set scanAndOrder of the whole plan.
        if (isOrStage(leaf->stageType)) {
            unionNode = leaf;
            break;
        }
        if (leaf->stageType == STAGE_FETCH)
            covered = false;
        else if (leaf->stageType == STAGE_SORT)
            sortPresent = true;
        else if (leaf->stageType == STAGE_SHARDING_FILTER)
            chunkSkips = chunkSkipsOf(*leaf);
        leaf = leaf->children[0].get();
    }

    auto explain = std::make_unique<TypeExplain>();
    if (unionNode) {
        long long nScanned = 0;
        long long nScannedObjects = 0;
        for (const auto& child : unionNode->children) {
            TypeExplain* childExplain = nullptr;
            // The status is not needed: a clause that cannot be explained leaves childExplain null
            // and is skipped. Each clause is explained as a tree of its own, so the stages above
            // the union do not affect its record. Full details are kept for the outermost record.
            explainPlan(*child, &childExplain, false);
            if (!childExplain)
                continue;
            nScanned += childExplain->getNScanned();
            nScannedObjects += childExplain->getNScannedObjects();
            // Passes the raw pointer on to the outer record, so childExplain must not be deleted
            // here, and its counts are read beforehand.
            explain->addToClauses(childExplain);
        }
        explain->setNScanned(nScanned);
        explain->setNScannedObjects(nScannedObjects);
    } else if (!explainLeaf(*leaf, covered, explain.get())) {
        // Returns before *explainOut is assigned; the unfinished record is freed with its
        // unique_ptr.
        return cannotInterpret();
    }

    // The number of results comes from the root, not the leaf: a LIMIT that passed on 3 of a
    // scan's 5 results gives n 3.
    explain->setN(static_cast<long long>(stats.common.advanced));
    explain->setScanAndOrder(sortPresent);
    explain->setNChunkSkips(chunkSkips);
    if (fullDetails)
        addFullDetails(stats, explain.get());

    *explainOut = explain.release();
    return Status::OK();
}

// Does not fail for leaves it cannot describe; they are simply missing from the sums. No clauses,
// bounds, scanAndOrder or indexOnly are set, because no single scan stands for the plan.
Status explainIntersectPlan(const PlanStageStats& stats, TypeExplain** explainOut, bool fullDetails) {
    auto explain = std::make_unique<TypeExplain>();
    explain->setCursor("Complex Plan");
    explain->setN(static_cast<long long>(stats.common.advanced));

    std::vector<const PlanStageStats*> leaves;
    getLeaves(stats, &leaves);
    long long nScanned = 0;
    long long nScannedObjects = 0;
    for (const PlanStageStats* leaf : leaves) {
        TypeExplain* leafExplain = nullptr;
        // A leaf is explained without the stages above it, so an index scan counts as covered here
        // and adds 0 to nScannedObjects even when the plan has a FETCH.
        explainPlan(*leaf, &leafExplain, false);
        if (!leafExplain)
            continue;
        // Unlike a union clause, the leaf's record is only read for its counts and freed at the
        // end of the pass.
        std::unique_ptr<TypeExplain> owned(leafExplain);
        nScanned += owned->getNScanned();
        nScannedObjects += owned->getNScannedObjects();
    }
    explain->setNScanned(nScanned);
    explain->setNScannedObjects(nScannedObjects);

    // Takes the skips of a single sharding filter, the root itself or else the first one found
    // depth first; further filters are not added up.
    const PlanStageStats* shardFilter = nullptr;
    if (stats.stageType == STAGE_SHARDING_FILTER) {
        shardFilter = &stats;
    } else {
        for (const auto& child : stats.children) {
            shardFilter = findNode(child.get(), STAGE_SHARDING_FILTER);
            if (shardFilter)
                break;
        }
    }
    explain->setNChunkSkips(shardFilter ? chunkSkipsOf(*shardFilter) : 0);

    if (fullDetails)
        addFullDetails(stats, explain.get());

    *explainOut = explain.release();
    return Status::OK();
}

void getPlanInfo(const QuerySolution& soln, PlanInfo** infoOut) {
    if (!infoOut)
        return;
    auto info = std::make_unique<PlanInfo>();
    std::vector<std::string> leafStrings;
    // A solution without a root yields a PlanInfo with an empty summary, not a null one.
    if (soln.root)
        getLeafStrings(soln.root.get(), &leafStrings);
    for (size_t i = 0; i < leafStrings.size(); ++i) {
        // The separator goes before every text but the first, so a single leaf has none and
        // nothing has to be trimmed at the end.
        if (i > 0)
            info->planSummary += ", ";
        info->planSummary += leafStrings[i];
    }
    *infoOut = info.release();
}

// Searches the whole tree, so an intersection inside one clause of an OR makes the entire plan a
// "Complex Plan".
bool isIntersectPlan(const PlanStageStats& stats) {
    if (stats.stageType == STAGE_AND_HASH || stats.stageType == STAGE_AND_SORTED)
        return true;
    for (const auto& child : stats.children) {
        if (isIntersectPlan(*child))
            return true;
    }
    return false;
}

bool isOrStage(StageType stageType) {
    return stageType == STAGE_OR || stageType == STAGE_SORT_MERGE;
}

void getLeaves(const PlanStageStats& root, std::vector<const PlanStageStats*>* leaves) {
    collectLeaves(root, leaves);
}

// A node is tested before its children and the search stops at the first match. The result points
// into the tree and is not the caller's to delete.
const PlanStageStats* findNode(const PlanStageStats* root, StageType type) {
    if (!root)
        return nullptr;
    if (root->stageType == type)
        return root;
    for (const auto& child : root->children) {
        if (const PlanStageStats* found = findNode(child.get(), type))
            return found;
    }
    return nullptr;
}

void getLeafStrings(const QuerySolutionNode* node, std::vector<std::string>* leafStrings) {
    if (!node)
        return;
    if (!node->children.empty()) {
        for (const auto& child : node->children)
            getLeafStrings(child.get(), leafStrings);
        // Inner nodes add no text of their own: a FETCH over an IXSCAN shows up only as the
        // IXSCAN.
        return;
    }

    std::string text = stageName(node->getType());
    const BSONObj* keyPattern = nullptr;
    // Each cast relies on getType naming the node's real class, so a new case must pair the stage
    // with its own node type. The pointer refers to the pattern inside the node, which avoids a
    // copy. Leaf types without a case, STAGE_DISTINCT among them, are shown by name alone.
    switch (node->getType()) {
        case STAGE_COUNT:
            keyPattern = &static_cast<const CountNode*>(node)->indexKeyPattern;
            break;
        case STAGE_IXSCAN:
            keyPattern = &static_cast<const IndexScanNode*>(node)->indexKeyPattern;
            break;
        case STAGE_GEO_2D:
            keyPattern = &static_cast<const Geo2DNode*>(node)->indexKeyPattern;
            break;
        case STAGE_GEO_NEAR_2D:
            keyPattern = &static_cast<const GeoNear2DNode*>(node)->indexKeyPattern;
            break;
        case STAGE_GEO_NEAR_2DSPHERE:
            keyPattern = &static_cast<const GeoNear2DSphereNode*>(node)->indexKeyPattern;
            break;
        case STAGE_TEXT:
            keyPattern = &static_cast<const TextNode*>(node)->indexKeyPattern;
            break;
        default:
            break;
    }
    if (keyPattern)
        text += " " + keyPattern->toString();
    leafStrings->push_back(text);
}

}  // namespace telvo
