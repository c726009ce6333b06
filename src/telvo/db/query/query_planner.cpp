#include "telvo/db/query/query_planner.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/db/query/parsed_projection.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/plan_enumerator.h"
#include "telvo/db/query/planner_access.h"
#include "telvo/db/query/planner_analysis.h"
#include "telvo/db/query/planner_ixselect.h"
#include "telvo/db/query/query_planner_common.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The wire option bit of a tailable cursor.
constexpr int kQueryOptionCursorTailable = 2;

// One field "_id" whose value is the number 1 or -1.
bool isIdIndex(const BSONObj& keyPattern) {
    if (keyPattern.nFields() != 1)
        return false;
    const BSONElement elt = keyPattern.firstElement();
    if (elt.fieldNameSlice() != "_id" || !elt.isNumber())
        return false;
    const int value = elt.numberInt();
    return value == 1 || value == -1;
}

// The near search of a 2d index: the near predicate's query, the rest of the
// tree as the filter, the query's skip plus its limit (100 when it has none).
std::unique_ptr<QuerySolutionNode> geoNear2DSolution(const CanonicalQuery& query, const MatchExpression& near,
                                                     const IndexEntry& index) {
    auto node = std::make_unique<GeoNear2DNode>();
    node->nearQuery = static_cast<const GeoNearMatchExpression&>(near).getData();
    if (const ParsedProjection* projection = query.getProj()) {
        node->addPointMeta = projection->returnsGeoNearPoint();
        node->addDistMeta = projection->returnsGeoNearDistance();
    }
    const MatchExpression* root = query.root();
    if (&near != root) {
        std::unique_ptr<MatchExpression> filterTree = root->shallowClone();
        verify(MatchExpression::AND == filterTree->matchType());
        bool foundChild = false;
        std::vector<std::unique_ptr<MatchExpression>>& children = *filterTree->getChildVector();
        for (auto it = children.begin(); it != children.end(); ++it) {
            if ((*it)->matchType() == MatchExpression::GEO_NEAR) {
                children.erase(it);
                foundChild = true;
                break;
            }
        }
        verify(foundChild);
        filterTree->resetTag();
        node->filter = std::move(filterTree);
    }
    // The skip stage above drops the first results: the search finds them
    // as well as the number to return.
    const int numToReturn = query.getParsed().getNumToReturn();
    const long long numWanted =
        static_cast<long long>(std::max(query.getParsed().getSkip(), 0)) + (numToReturn == 0 ? 100 : numToReturn);
    node->numWanted = static_cast<int>(std::min<long long>(numWanted, std::numeric_limits<int>::max()));
    node->indexKeyPattern = index.keyPattern;
    return node;
}

// Some field of the key pattern has the string value "2d".
bool is2DIndex(const BSONObj& keyPattern) {
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const BSONElement elt = it.next();
        if (elt.type() == String && std::strcmp(elt.valuestr(), "2d") == 0)
            return true;
    }
    return false;
}

// The document's field names are the key pattern's, in order.
bool compatibleWithMinMax(const BSONObj& minMax, const BSONObj& keyPattern) {
    BSONObjIterator kpIt(keyPattern);
    BSONObjIterator objIt(minMax);
    while (kpIt.hasMore() && objIt.hasMore()) {
        if (kpIt.next().fieldNameSlice() != objIt.next().fieldNameSlice())
            return false;
    }
    return !kpIt.hasMore() && !objIt.hasMore();
}

// The query's sort is a prefix of pattern, names and values.
bool providesSort(const CanonicalQuery& query, const BSONObj& pattern) {
    BSONObjIterator sortIt(query.getParsed().getSort());
    BSONObjIterator patternIt(pattern);
    while (sortIt.hasMore()) {
        if (!patternIt.hasMore())
            return false;
        if (sortIt.next().woCompare(patternIt.next(), true) != 0)
            return false;
    }
    return true;
}

// Each tagged predicate must be answered on the index field of its own
// path, by an index that can answer it. Cached data that names the wrong
// field would give the predicate bounds it does not mean and then drop it
// as answered; an index that cannot answer it (a sparse index for equality
// with null, a hashed one for a regular expression) would miss matches.
Status checkTaggedPaths(MatchExpression* node,
                        std::string prefix,
                        const std::vector<IndexEntry>& indices) {
    if (usesIndexOnOwnField(node)) {
        const IndexTag* tag = asIndexTag(node->getTag());
        if (!tag)
            return Status::OK();
        const std::string fullPath = prefix + node->path().toString();
        if (tag->index >= indices.size())
            return Status(ErrorCode::BadValue,
                          "cached plan tags the predicate over " + fullPath + " to a missing index");
        const BSONObj& keyPattern = indices[tag->index].keyPattern;
        BSONObjIterator it(keyPattern);
        for (std::size_t i = 0; i < tag->pos && it.hasMore(); ++i)
            it.next();
        const BSONElement keyField = it.hasMore() ? it.next() : BSONElement();
        if (keyField.eoo() || keyField.fieldNameSlice() != fullPath) {
            return Status(ErrorCode::BadValue,
                          "cached plan tags the predicate over " + fullPath + " to another field of index " +
                              keyPattern.toString());
        }
        // Queries of one shape may differ in values that decide whether an
        // index can answer them: equality with 5 and with null, $in with and
        // without a regular expression.
        if (!PlannerIXSelect::compatible(keyField, indices[tag->index], node)) {
            return Status(ErrorCode::BadValue,
                          "cached plan tags the predicate over " + fullPath + " to index " +
                              keyPattern.toString() + ", which cannot answer it");
        }
        return Status::OK();
    }
    if ((node->matchType() == MatchExpression::ALL ||
         node->matchType() == MatchExpression::ELEM_MATCH_OBJECT) &&
        !node->path().empty()) {
        prefix += node->path().toString() + ".";
    }
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        Status status = checkTaggedPaths(node->getChild(i), prefix, indices);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// The cache data of a tagged tree walked through nodeOf, childCountOf and
// childOf, so that a tree and a differently ordered view of it share the
// walk.
template <typename Node, typename NodeOf, typename ChildCountOf, typename ChildOf>
Status cacheDataFromTree(const Node& tree,
                         const NodeOf& nodeOf,
                         const ChildCountOf& childCountOf,
                         const ChildOf& childOf,
                         const std::vector<IndexEntry>& relevantIndices,
                         std::unique_ptr<PlanCacheIndexTree>* out) {
    out->reset();
    auto indexTree = std::make_unique<PlanCacheIndexTree>();

    if (const IndexTag* tag = asIndexTag(nodeOf(tree)->getTag())) {
        if (tag->index >= relevantIndices.size()) {
            return Status(ErrorCode::BadValue,
                          "Index number is " + std::to_string(tag->index) + " but there are only " +
                              std::to_string(relevantIndices.size()) + " relevant indices.");
        }
        const IndexEntry& index = relevantIndices[tag->index];
        if (is2DIndex(index.keyPattern))
            return Status(ErrorCode::BadValue, "can't cache '2d' index");
        indexTree->setIndexEntry(index);
        indexTree->indexPosition = tag->pos;
    }

    const std::size_t childCount = childCountOf(tree);
    indexTree->children.reserve(childCount);
    for (std::size_t i = 0; i < childCount; ++i) {
        std::unique_ptr<PlanCacheIndexTree> child;
        Status status = cacheDataFromTree(childOf(tree, i), nodeOf, childCountOf, childOf, relevantIndices, &child);
        if (!status.isOK())
            return status;
        indexTree->children.push_back(std::move(child));
    }

    *out = std::move(indexTree);
    return Status::OK();
}

// The cache data of an enumerated tree, in the compact form of
// SolutionCacheData::setPendingTree, appended to *out. It describes the tree
// in the canonical child order (CanonicalQuery::sortTree) whatever order the
// tree has, and refuses what cacheDataFromTree refuses, with its messages,
// checking the nodes in the same order. any2D tells whether some relevant
// index is a 2d index.
Status canonicalPendingTree(const CanonicalQuery::SortedView& view,
                            const std::vector<IndexEntry>& relevantIndices,
                            bool any2D,
                            std::vector<SolutionCacheData::PendingNode>* out) {
    SolutionCacheData::PendingNode node;
    if (const IndexTag* tag = asIndexTag(view.node->getTag())) {
        if (tag->index >= relevantIndices.size()) {
            return Status(ErrorCode::BadValue,
                          "Index number is " + std::to_string(tag->index) + " but there are only " +
                              std::to_string(relevantIndices.size()) + " relevant indices.");
        }
        if (any2D && is2DIndex(relevantIndices[tag->index].keyPattern))
            return Status(ErrorCode::BadValue, "can't cache '2d' index");
        node.index = tag->index;
        node.position = tag->pos;
    }
    node.childCount = view.children.size();
    out->push_back(node);
    for (const CanonicalQuery::SortedView& child : view.children) {
        Status status = canonicalPendingTree(child, relevantIndices, any2D, out);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// Every list in the tree (the children of AND, OR and NOR) is in the order
// CanonicalQuery::sortTree gives, with no two children tied. A tagged copy
// of such a tree, in whatever order, has that order as its canonical one.
bool listsInStrictCanonicalOrder(const MatchExpression* node) {
    const std::size_t childCount = node->numChildren();
    if (const_cast<MatchExpression*>(node)->getChildVector()) {
        for (std::size_t i = 1; i < childCount; ++i) {
            if (!CanonicalQuery::matchExpressionLessThan(node->getChild(i - 1), node->getChild(i)))
                return false;
        }
    }
    for (std::size_t i = 0; i < childCount; ++i) {
        if (!listsInStrictCanonicalOrder(node->getChild(i)))
            return false;
    }
    return true;
}

// One node with the index tag it carries.
SolutionCacheData::PendingNode pendingNodeOf(const MatchExpression* node) {
    SolutionCacheData::PendingNode pending;
    pending.childCount = node->numChildren();
    if (const IndexTag* tag = asIndexTag(node->getTag())) {
        pending.index = tag->index;
        pending.position = tag->pos;
    }
    return pending;
}

// Appends node and the nodes under it, in their own order, each with the
// index tag it carries.
void appendOwnTags(const MatchExpression* node, std::vector<SolutionCacheData::PendingNode>* out) {
    out->push_back(pendingNodeOf(node));
    for (std::size_t i = 0; i < node->numChildren(); ++i)
        appendOwnTags(node->getChild(i), out);
}

// Appends the nodes under node, in its own order, with the tags a tagged
// copy of it has once tagInnerNodesForSort has run: a predicate and what is
// under it keep their own; an inner node takes the least index among its
// children's, at position 0, when one of them has one. Returns node's index,
// kNoIndex for none.
std::size_t appendTaggedNodes(const MatchExpression* node, std::vector<SolutionCacheData::PendingNode>* out) {
    const std::size_t at = out->size();
    if (usesIndexOnOwnField(node)) {
        appendOwnTags(node, out);
        return (*out)[at].index;
    }
    out->push_back(pendingNodeOf(node));
    std::size_t least = SolutionCacheData::PendingNode::kNoIndex;
    for (std::size_t i = 0; i < node->numChildren(); ++i)
        least = std::min(least, appendTaggedNodes(node->getChild(i), out));
    if (least != SolutionCacheData::PendingNode::kNoIndex) {
        (*out)[at].index = least;
        (*out)[at].position = 0;
    }
    return (*out)[at].index;
}

// The cache data of the tagged copies of one tree, read off each copy as
// the enumerator tags it, before it is put in tag order: the copies have the
// tree's nodes in the tree's order and differ only in their tags, so what
// depends on the nodes alone (their number of children, which of them keep
// their own tags) is found once, from the tree, when a second copy comes.
// From then on only the nodes the enumerator tagged are read: every other
// node of a copy is untagged. For each copy the nodes in pre-order get the
// tags appendTaggedNodes gives them: a predicate on its own field and what
// is under it keep their own; any other node takes the least index among
// its children's, at position 0, when one of them has one.
class TaggedNodesReader {
public:
    explicit TaggedNodesReader(const MatchExpression* root) : _root(root) {}

    // The cache data of copy, a copy of the tree in its order whose tagged
    // nodes are those of tagged, into the empty *out.
    void read(const MatchExpression* copy,
              std::span<const PlanEnumerator::TaggedNode> tagged,
              std::vector<SolutionCacheData::PendingNode>* out) {
        if (_copiesRead++ == 0) {
            appendTaggedNodes(copy, out);
            return;
        }
        if (_shape.empty()) {
            addShape(_root, kNoParent, false);
            _untagged.reserve(_shape.size());
            for (const Shape& shape : _shape)
                _untagged.push_back(untaggedNode(shape.childCount));
        }
        // Every copy has the tree's node count: each list is allocated once
        // at its size.
        out->assign(_untagged.begin(), _untagged.end());
        SolutionCacheData::PendingNode* const nodes = out->data();
        for (const PlanEnumerator::TaggedNode& node : tagged) {
            verify(node.preorder < _shape.size());
            // The enumerator tags predicates alone.
            verify(_shape[node.preorder].ownTags);
            readTag(node.node, &nodes[node.preorder]);
        }
        // A node that does not keep its own tag has none and takes the least
        // index among its children's: that of the tagged nodes it reaches
        // through such nodes alone, the topmost nodes that keep their own.
        // The nodes above a node that does not keep its own do not either.
        for (const PlanEnumerator::TaggedNode& node : tagged) {
            const std::size_t index = nodes[node.preorder].index;
            if (index == SolutionCacheData::PendingNode::kNoIndex)
                continue;
            for (std::size_t k = _shape[node.preorder].parent; k != kNoParent && !_shape[k].ownTags;
                 k = _shape[k].parent) {
                if (index < nodes[k].index) {
                    nodes[k].index = index;
                    nodes[k].position = 0;
                }
            }
        }
    }

private:
    static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

    struct Shape {
        std::size_t childCount;
        // The parent's place in pre-order, kNoParent for the root.
        std::size_t parent;
        // The node keeps the tag it carries.
        bool ownTags;
    };

    void addShape(const MatchExpression* node, std::size_t parent, bool ownTags) {
        const std::size_t at = _shape.size();
        const std::size_t childCount = node->numChildren();
        ownTags = ownTags || usesIndexOnOwnField(node);
        _shape.push_back(Shape{childCount, parent, ownTags});
        for (std::size_t i = 0; i < childCount; ++i)
            addShape(node->getChild(i), at, ownTags);
    }

    static SolutionCacheData::PendingNode untaggedNode(std::size_t childCount) {
        SolutionCacheData::PendingNode pending;
        pending.childCount = childCount;
        return pending;
    }

    // The index tag node carries into *pending, which holds an untagged
    // node.
    static void readTag(const MatchExpression* node, SolutionCacheData::PendingNode* pending) {
        if (const IndexTag* tag = asIndexTag(node->getTag())) {
            pending->index = tag->index;
            pending->position = tag->pos;
        }
    }

    const MatchExpression* const _root;
    std::size_t _copiesRead = 0;
    std::vector<Shape> _shape;
    // The pending nodes of a copy without tags, by _shape.
    std::vector<SolutionCacheData::PendingNode> _untagged;
};

// What canonicalPendingTree refuses in a compact tree, with its messages,
// at the first node in pre-order.
Status checkPendingTree(const std::vector<SolutionCacheData::PendingNode>& nodes,
                        const std::vector<IndexEntry>& relevantIndices,
                        bool any2D) {
    for (const SolutionCacheData::PendingNode& node : nodes) {
        if (node.index == SolutionCacheData::PendingNode::kNoIndex)
            continue;
        if (node.index >= relevantIndices.size()) {
            return Status(ErrorCode::BadValue,
                          "Index number is " + std::to_string(node.index) + " but there are only " +
                              std::to_string(relevantIndices.size()) + " relevant indices.");
        }
        if (any2D && is2DIndex(relevantIndices[node.index].keyPattern))
            return Status(ErrorCode::BadValue, "can't cache '2d' index");
    }
    return Status::OK();
}

// A whole-index-scan solution's cache data: the index as a lone leaf.
std::unique_ptr<SolutionCacheData> wholeIndexScanCacheData(const IndexEntry& index, int direction) {
    auto tree = std::make_unique<PlanCacheIndexTree>();
    tree->setIndexEntry(index);
    auto data = std::make_unique<SolutionCacheData>();
    data->tree = std::move(tree);
    data->solutionType = SolutionCacheData::WHOLE_INDEX_SCAN_SOLUTION;
    data->wholeIndexScanDirection = direction;
    return data;
}

// Rebuilds one cached solution into *out.
Status rebuildFromCacheData(const CanonicalQuery& query,
                            const QueryPlannerParams& params,
                            const SolutionCacheData& data,
                            std::unique_ptr<QuerySolution>* out) {
    if (data.solutionType == SolutionCacheData::WHOLE_INDEX_SCAN_SOLUTION) {
        *out = QueryPlanner::buildWholeIndexScanSolution(*data.tree->entry, query, params,
                                                         data.wholeIndexScanDirection);
        if (!*out)
            return Status(ErrorCode::BadValue, "plan cache error: soln that uses index to provide sort");
        return Status::OK();
    }
    if (data.solutionType == SolutionCacheData::COLLECTION_SCAN_SOLUTION) {
        *out = QueryPlanner::buildCollectionScanSolution(query, false, params);
        if (!*out)
            return Status(ErrorCode::BadValue, "plan cache error: collection scan soln");
        return Status::OK();
    }

    std::unique_ptr<MatchExpression> clone = query.root()->shallowClone();
    if (verboseQueryLogging()) {
        log() << "Tagging the match expression according to cache data: " << std::endl
              << "Filter:" << std::endl
              << clone->toString() << "Cache data:" << std::endl
              << data.toString();
    }

    QueryPlanner::IndexMap indexMap;
    for (std::size_t i = 0; i < params.indices.size(); ++i) {
        indexMap[params.indices[i].keyPattern] = i;
        if (verboseQueryLogging())
            log() << "Index " << i << ": " << params.indices[i].keyPattern.toString();
    }

    Status status = QueryPlanner::tagAccordingToCache(clone.get(), data.tree.get(), indexMap);
    if (!status.isOK())
        return status;
    status = checkTaggedPaths(clone.get(), "", params.indices);
    if (!status.isOK())
        return status;

    sortChildrenByTag(clone.get());
    if (verboseQueryLogging())
        log() << "Tagged tree:" << std::endl << clone->toString();

    std::unique_ptr<QuerySolutionNode> access =
        PlannerAccess::buildAccessFromTaggedTree(query, clone.release(), false, params.indices);
    if (access) {
        std::unique_ptr<QuerySolution> soln = PlannerAnalysis::completeSolution(query, params, std::move(access));
        if (soln) {
            if (verboseQueryLogging())
                log() << "Planner: adding cached solution:\n" << soln->toString();
            *out = std::move(soln);
            return Status::OK();
        }
    }
    return Status(ErrorCode::BadValue, "couldn't plan from cache");
}

// Drops the planner's tags from the query's tree when planning ends, so
// that the same query can be planned again.
class TagReset {
public:
    explicit TagReset(MatchExpression* root) : _root(root) {}
    ~TagReset() {
        _root->resetTag();
    }
    TagReset(const TagReset&) = delete;
    TagReset& operator=(const TagReset&) = delete;

private:
    MatchExpression* _root;
};

// The min/max plan: a key-range scan of the chosen index.
Status planMinMax(const CanonicalQuery& query,
                  const QueryPlannerParams& params,
                  const BSONObj& hintIndex,
                  std::size_t hintIndexNumber,
                  std::vector<std::unique_ptr<QuerySolution>>* out) {
    const BSONObj& minObj = query.getParsed().getMin();
    const BSONObj& maxObj = query.getParsed().getMax();

    const IndexEntry* chosen = nullptr;
    if (hintIndex.isEmpty()) {
        const BSONObj& finder = minObj.isEmpty() ? maxObj : minObj;
        for (const IndexEntry& index : params.indices) {
            if (compatibleWithMinMax(finder, index.keyPattern)) {
                chosen = &index;
                break;
            }
        }
        if (!chosen) {
            if (verboseQueryLogging())
                log() << "Can't find relevant index to use for max/min query";
            return Status(ErrorCode::BadValue, "unable to find relevant index for max/min query");
        }
    } else {
        chosen = &params.indices[hintIndexNumber];
        if (!minObj.isEmpty() && !compatibleWithMinMax(minObj, hintIndex)) {
            if (verboseQueryLogging())
                log() << "minobj doesnt work w hint";
            return Status(ErrorCode::BadValue, "hint provided does not work with min query");
        }
        if (!maxObj.isEmpty() && !compatibleWithMinMax(maxObj, hintIndex)) {
            if (verboseQueryLogging())
                log() << "maxobj doesnt work w hint";
            return Status(ErrorCode::BadValue, "hint provided does not work with max query");
        }
    }

    BSONObj startKey;
    if (minObj.isEmpty()) {
        BSONObjBuilder builder;
        builder.appendMinKey("");
        startKey = builder.obj();
    } else {
        startKey = QueryPlanner::stripFieldNames(minObj);
    }
    // An empty end key scans to the end of the index.
    const BSONObj endKey = maxObj.isEmpty() ? BSONObj() : QueryPlanner::stripFieldNames(maxObj);

    if (verboseQueryLogging())
        log() << "max/min query using index " << chosen->toString();

    std::unique_ptr<QuerySolutionNode> access =
        PlannerAccess::buildKeyRangeScan(*chosen, query, params, startKey, endKey);
    if (access) {
        std::unique_ptr<QuerySolution> soln = PlannerAnalysis::completeSolution(query, params, std::move(access));
        if (soln)
            out->push_back(std::move(soln));
    }
    return Status::OK();
}

}  // namespace

BSONObj QueryPlanner::stripFieldNames(const BSONObj& document) {
    BSONObjBuilder builder;
    BSONObjIterator it(document);
    while (it.hasMore())
        builder.appendAs(it.next(), "");
    return builder.obj();
}

std::unique_ptr<QuerySolution> QueryPlanner::buildCollectionScanSolution(const CanonicalQuery& query,
                                                                         bool tailable,
                                                                         const QueryPlannerParams& params) {
    std::unique_ptr<QuerySolutionNode> scan = PlannerAccess::buildCollectionScan(query, tailable, params);
    return PlannerAnalysis::completeSolution(query, params, std::move(scan));
}

std::unique_ptr<QuerySolution> QueryPlanner::buildWholeIndexScanSolution(const IndexEntry& index,
                                                                         const CanonicalQuery& query,
                                                                         const QueryPlannerParams& params,
                                                                         int direction) {
    std::unique_ptr<QuerySolutionNode> scan = PlannerAccess::buildWholeIndexScan(index, query, params, direction);
    return PlannerAnalysis::completeSolution(query, params, std::move(scan));
}

Status QueryPlanner::tagAccordingToCache(MatchExpression* filter,
                                         const PlanCacheIndexTree* indexTree,
                                         const IndexMap& indexMap) {
    if (!filter)
        return Status(ErrorCode::BadValue, "Cannot tag tree: filter is NULL.");
    if (!indexTree)
        return Status(ErrorCode::BadValue, "Cannot tag tree: indexTree is NULL.");

    verify(NULL == filter->getTag());

    if (filter->numChildren() != indexTree->children.size()) {
        return Status(ErrorCode::BadValue,
                      "Cache topology and query did not match: query has " +
                          std::to_string(filter->numChildren()) + " children " + "and cache has " +
                          std::to_string(indexTree->children.size()) + " children.");
    }

    for (std::size_t i = 0; i < filter->numChildren(); ++i) {
        Status status = tagAccordingToCache(filter->getChild(i), indexTree->children[i].get(), indexMap);
        if (!status.isOK())
            return status;
    }

    if (indexTree->entry) {
        const IndexMap::const_iterator found = indexMap.find(indexTree->entry->keyPattern);
        if (found == indexMap.end()) {
            return Status(ErrorCode::BadValue,
                          "Did not find index with keyPattern: " + indexTree->entry->keyPattern.toString());
        }
        filter->setTag(new IndexTag(found->second, indexTree->indexPosition));
    }
    return Status::OK();
}

Status QueryPlanner::cacheDataFromTaggedTree(const MatchExpression* taggedTree,
                                             const std::vector<IndexEntry>& relevantIndices,
                                             std::unique_ptr<PlanCacheIndexTree>* out) {
    out->reset();
    if (!taggedTree)
        return Status(ErrorCode::BadValue, "Cannot produce cache data: tree is NULL.");
    return cacheDataFromTree(
        taggedTree, [](const MatchExpression* node) { return node; },
        [](const MatchExpression* node) { return node->numChildren(); },
        [](const MatchExpression* node, std::size_t i) { return node->getChild(i); }, relevantIndices, out);
}

Status QueryPlanner::planFromCache(const CanonicalQuery& query,
                                   const QueryPlannerParams& params,
                                   const CachedSolution& cachedSoln,
                                   std::unique_ptr<QuerySolution>* out,
                                   std::unique_ptr<QuerySolution>* backupOut) {
    verify(!cachedSoln.plannerData.empty());
    verify(out);
    verify(backupOut);
    verify(PlanCache::shouldCacheQuery(query));

    backupOut->reset();

    Status status = rebuildFromCacheData(query, params, *cachedSoln.plannerData[0], out);
    if (!status.isOK())
        return status;

    if (cachedSoln.backupSolution) {
        const std::size_t backup = *cachedSoln.backupSolution;
        verify(backup < cachedSoln.plannerData.size());
        return rebuildFromCacheData(query, params, *cachedSoln.plannerData[backup], backupOut);
    }
    return Status::OK();
}

namespace {

// A tailable query, or one hinted to $natural, is answered by a collection
// scan alone (none when a table scan is refused): whether the query is one.
bool planForcedCollectionScan(const CanonicalQuery& query, const QueryPlannerParams& params, bool canTableScan,
                              std::vector<std::unique_ptr<QuerySolution>>* out) {
    const LiteParsedQuery& parsed = query.getParsed();
    if (parsed.getOptions() & kQueryOptionCursorTailable) {
        if (!QueryPlannerCommon::hasNode(query.root(), MatchExpression::GEO_NEAR) && canTableScan) {
            std::unique_ptr<QuerySolution> soln = QueryPlanner::buildCollectionScanSolution(query, true, params);
            if (soln)
                out->push_back(std::move(soln));
        }
        return true;
    }

    // A $natural hint forces a collection scan, index filters or not.
    if (!parsed.getHint().isEmpty() && parsed.getHint().hasFieldNamed("$natural")) {
        if (verboseQueryLogging())
            log() << "forcing a table scan due to hinted $natural\n";
        if (canTableScan && parsed.getMin().isEmpty() && parsed.getMax().isEmpty()) {
            std::unique_ptr<QuerySolution> soln = QueryPlanner::buildCollectionScanSolution(query, false, params);
            if (soln)
                out->push_back(std::move(soln));
        }
        return true;
    }
    return false;
}

// The hint the planner follows: the query's unless index filters apply, and
// the _id index for a snapshot query.
BSONObj hintedKeyPattern(const LiteParsedQuery& parsed, const QueryPlannerParams& params) {
    BSONObj hintIndex;
    if (!params.indexFiltersApplied)
        hintIndex = parsed.getHint();
    if (parsed.isSnapshot()) {
        for (const IndexEntry& index : params.indices) {
            if (isIdIndex(index.keyPattern)) {
                hintIndex = index.keyPattern;
                break;
            }
        }
    }
    return hintIndex;
}

// A hinted query with no indexed solution scans the whole hinted index.
void addHintedIndexScanSolution(const CanonicalQuery& query, const QueryPlannerParams& params,
                                std::size_t hintIndexNumber, std::vector<std::unique_ptr<QuerySolution>>* out) {
    std::unique_ptr<QuerySolution> wholeScan =
        QueryPlanner::buildWholeIndexScanSolution(params.indices[hintIndexNumber], query, params, 1);
    const QuerySolution* soln = wholeScan.get();
    verify(NULL != soln);
    if (verboseQueryLogging())
        log() << "Planner: outputting soln that uses hinted index as scan.";
    out->push_back(std::move(wholeScan));
}

// The indexes the planner may use: those relevant to the predicates' fields,
// or the one the hint selects (hintIndex becomes its key pattern and
// hintIndexNumber its position). "bad hint" when no index matches the hint.
Status findRelevantIndices(const std::unordered_set<std::string>& fields, const QueryPlannerParams& params,
                           BSONObj* hintIndex, std::vector<IndexEntry>* relevantIndices,
                           std::size_t* hintIndexNumber) {
    if (hintIndex->isEmpty()) {
        PlannerIXSelect::findRelevantIndices(fields, params.indices, relevantIndices);
        return Status::OK();
    }
    const BSONElement firstHintElt = hintIndex->firstElement();
    if (firstHintElt.fieldNameSlice() == "$hint" && firstHintElt.type() == String) {
        const std::string hintName = firstHintElt.String();
        for (std::size_t i = 0; i < params.indices.size(); ++i) {
            if (params.indices[i].name == hintName) {
                if (verboseQueryLogging()) {
                    log() << "hint by name specified, restricting indices to "
                          << params.indices[i].keyPattern.toString();
                }
                relevantIndices->push_back(params.indices[i]);
                *hintIndexNumber = i;
                *hintIndex = params.indices[i].keyPattern;
                break;
            }
        }
    } else {
        for (std::size_t i = 0; i < params.indices.size(); ++i) {
            if (params.indices[i].keyPattern.woCompare(*hintIndex, BSONObj(), true) == 0) {
                relevantIndices->push_back(params.indices[i]);
                if (verboseQueryLogging())
                    log() << "hint specified, restricting indices to " << hintIndex->toString();
                *hintIndexNumber = i;
                break;
            }
        }
    }
    if (*hintIndexNumber == IndexTag::kNoIndex)
        return Status(ErrorCode::BadValue, "bad hint");
    return Status::OK();
}

// A near search on a 2d index is a solution of its own: one per such index
// of the near node's tag, which then keeps the other candidate indexes for
// the enumerator. done: no candidate is left to enumerate.
Status planGeoNear2D(const CanonicalQuery& query, const QueryPlannerParams& params, const MatchExpression* geoNear,
                     const std::vector<IndexEntry>& relevantIndices,
                     std::vector<std::unique_ptr<QuerySolution>>* out, bool* done) {
    const RelevantTag* tag = static_cast<const RelevantTag*>(geoNear->getTag());
    if (!tag || (tag->first.empty() && tag->notFirst.empty())) {
        if (verboseQueryLogging())
            log() << "unable to find index for $geoNear query";
        return Status(ErrorCode::BadValue, "unable to find index for $geoNear query");
    }
    RelevantTag* nearTag = static_cast<RelevantTag*>(geoNear->getTag());
    std::vector<std::size_t> kept;
    for (const std::size_t k : nearTag->first) {
        if (!is2DIndex(relevantIndices[k].keyPattern)) {
            kept.push_back(k);
            continue;
        }
        std::unique_ptr<QuerySolution> soln =
            PlannerAnalysis::completeSolution(query, params, geoNear2DSolution(query, *geoNear, relevantIndices[k]));
        if (soln)
            out->push_back(std::move(soln));
    }
    nearTag->first = std::move(kept);
    *done = nearTag->first.empty() && nearTag->notFirst.empty();
    return Status::OK();
}

// One solution per tagged tree the enumerator hands out over the rated
// tree, each with its cache data when the tree can be cached.
Status enumerateIndexedSolutions(const CanonicalQuery& query, const QueryPlannerParams& params,
                                 MatchExpression* root,
                                 const std::shared_ptr<std::vector<IndexEntry>>& relevantIndexList,
                                 std::vector<std::unique_ptr<QuerySolution>>* out) {
    std::vector<IndexEntry>& relevantIndices = *relevantIndexList;
    EnumeratorParams enumParams;
    enumParams.intersect = params.options & QueryPlannerParams::INDEX_INTERSECTION;
    enumParams.root = root;
    enumParams.indices = &relevantIndices;

    PlanEnumerator enumerator(enumParams);
    Status status = enumerator.init();
    if (!status.isOK())
        return status;

    const bool any2D = std::any_of(relevantIndices.begin(), relevantIndices.end(),
                                   [](const IndexEntry& index) { return is2DIndex(index.keyPattern); });

    // The cache data describes the tree in canonical order; the
    // solution is built from the tree in tag order. A canonical query's
    // tree is in canonical order: unless two of its children tie, the
    // cache data is read off it as the enumerator tags it, instead of
    // sorting each tagged copy.
    const bool readOffRoot = listsInStrictCanonicalOrder(root);
    std::vector<SolutionCacheData::PendingNode> rootCacheData;
    TaggedNodesReader cacheDataReader(root);
    const auto readCacheData = [&rootCacheData, &cacheDataReader, &enumerator](const MatchExpression& tagged) {
        rootCacheData.clear();
        cacheDataReader.read(&tagged, enumerator.taggedNodes(), &rootCacheData);
    };
    const std::function<void(const MatchExpression&)> visitTagged =
        readOffRoot ? std::function<void(const MatchExpression&)>(readCacheData) : nullptr;

    PlannerAnalysis::SharedByQuery sharedByQuery;
    LeafBoundsMemo leafBounds;
    std::unique_ptr<MatchExpression> taggedTree;
    const bool verbose = verboseQueryLogging();
    while (enumerator.getNext(&taggedTree, visitTagged)) {
        if (verbose)
            log() << "about to build solntree from tagged tree:\n" << taggedTree->toString();

        std::vector<SolutionCacheData::PendingNode> cacheData;
        Status cacheStatus = Status::OK();
        if (readOffRoot) {
            cacheData = std::move(rootCacheData);
            cacheStatus = checkPendingTree(cacheData, relevantIndices, any2D);
        } else {
            cacheStatus = canonicalPendingTree(CanonicalQuery::sortedView(taggedTree.get()), relevantIndices,
                                               any2D, &cacheData);
        }
        if (!cacheStatus.isOK() && verbose)
            log() << "Query is not cachable: " << cacheStatus.reason();

        std::unique_ptr<QuerySolutionNode> access = PlannerAccess::buildAccessFromTaggedTree(
            query, taggedTree.release(), false, relevantIndices, &leafBounds);
        if (!access)
            continue;

        std::unique_ptr<QuerySolution> soln =
            PlannerAnalysis::completeSolution(query, params, std::move(access), &sharedByQuery);
        if (!soln)
            continue;
        if (verbose)
            log() << "Planner: adding solution:\n" << soln->toString();
        if (cacheStatus.isOK()) {
            auto data = std::make_unique<SolutionCacheData>();
            data->setPendingTree(std::move(cacheData), relevantIndexList);
            data->solutionType = SolutionCacheData::TAGGED_TREE_SOLUTION;
            data->wholeIndexScanDirection = 1;
            data->indexFilterApplied = false;
            soln->cacheData = std::move(data);
        }
        out->push_back(std::move(soln));
    }
    return Status::OK();
}

// When every solution sorts in memory (or there is none), the whole scan of
// the first index whose order, forward or reversed, provides the sort.
void addIndexSortSolution(const CanonicalQuery& query, const QueryPlannerParams& params,
                          std::vector<std::unique_ptr<QuerySolution>>* out) {
    bool hasNonBlockingSolution = false;
    for (const std::unique_ptr<QuerySolution>& soln : *out)
        hasNonBlockingSolution = hasNonBlockingSolution || !soln->hasBlockingSort;

    for (std::size_t i = 0; !hasNonBlockingSolution && i < params.indices.size(); ++i) {
        const IndexEntry& index = params.indices[i];
        if (index.sparse)
            continue;
        const BSONObj keyPattern = LiteParsedQuery::normalizeSortOrder(index.keyPattern);
        if (providesSort(query, keyPattern)) {
            if (verboseQueryLogging())
                log() << "Planner: outputting soln that uses index to provide sort.";
            std::unique_ptr<QuerySolution> soln =
                QueryPlanner::buildWholeIndexScanSolution(index, query, params, 1);
            if (soln) {
                soln->cacheData = wholeIndexScanCacheData(index, 1);
                out->push_back(std::move(soln));
                break;
            }
        }
        if (providesSort(query, QueryPlannerCommon::negateSortPattern(keyPattern))) {
            if (verboseQueryLogging())
                log() << "Planner: outputting soln that uses (reverse) index "
                      << "to provide sort.";
            std::unique_ptr<QuerySolution> soln =
                QueryPlanner::buildWholeIndexScanSolution(index, query, params, -1);
            if (soln) {
                soln->cacheData = wholeIndexScanCacheData(index, -1);
                out->push_back(std::move(soln));
                break;
            }
        }
    }
}

// The collection scan among the solutions, with its cache data.
void addCollectionScanSolution(const CanonicalQuery& query, const QueryPlannerParams& params,
                               std::vector<std::unique_ptr<QuerySolution>>* out) {
    std::unique_ptr<QuerySolution> soln = QueryPlanner::buildCollectionScanSolution(query, false, params);
    if (soln) {
        auto data = std::make_unique<SolutionCacheData>();
        data->solutionType = SolutionCacheData::COLLECTION_SCAN_SOLUTION;
        soln->cacheData = std::move(data);
        if (verboseQueryLogging()) {
            log() << "Planner: outputting a collscan:\n";
            log() << soln->toString();
        }
        out->push_back(std::move(soln));
    }
}

}  // namespace

Status QueryPlanner::plan(const CanonicalQuery& query,
                          const QueryPlannerParams& params,
                          std::vector<std::unique_ptr<QuerySolution>>* out) {
    const LiteParsedQuery& parsed = query.getParsed();
    MatchExpression* root = query.root();

    if (verboseQueryLogging()) {
        log() << "=============================\n"
              << "Beginning planning, options = " << optionString(params.options) << "\n"
              << "Canonical query:\n"
              << query.toString() << "\n"
              << "=============================" << "\n";
        for (std::size_t i = 0; i < params.indices.size(); ++i)
            log() << "idx " << i << " is " << params.indices[i].toString();
    }

    const bool canTableScan = !(params.options & QueryPlannerParams::NO_TABLE_SCAN);

    if (planForcedCollectionScan(query, params, canTableScan, out))
        return Status::OK();

    std::unordered_set<std::string> fields;
    PlannerIXSelect::getFields(root, "", &fields);
    if (verboseQueryLogging()) {
        for (const std::string& field : fields)
            log() << "predicate over field " << field;
    }

    BSONObj hintIndex = hintedKeyPattern(parsed, params);

    // Shared with the cache data of the enumerated solutions.
    const auto relevantIndexList = std::make_shared<std::vector<IndexEntry>>();
    std::vector<IndexEntry>& relevantIndices = *relevantIndexList;
    std::size_t hintIndexNumber = IndexTag::kNoIndex;
    Status status = findRelevantIndices(fields, params, &hintIndex, &relevantIndices, &hintIndexNumber);
    if (!status.isOK())
        return status;

    if (!parsed.getMin().isEmpty() || !parsed.getMax().isEmpty())
        return planMinMax(query, params, hintIndex, hintIndexNumber, out);

    if (verboseQueryLogging()) {
        for (std::size_t i = 0; i < relevantIndices.size(); ++i)
            log() << "relevant idx " << i << " is " << relevantIndices[i].toString();
    }

    const TagReset tagReset(root);
    PlannerIXSelect::rateIndices(root, "", relevantIndices);
    if (verboseQueryLogging())
        log() << "rated tree" << std::endl << root->toString();

    const MatchExpression* geoNear = nullptr;
    if (QueryPlannerCommon::hasNode(root, MatchExpression::GEO_NEAR, &geoNear)) {
        bool done = false;
        status = planGeoNear2D(query, params, geoNear, relevantIndices, out, &done);
        if (!status.isOK() || done)
            return status;
    }

    const MatchExpression* text = nullptr;
    if (QueryPlannerCommon::hasNode(root, MatchExpression::TEXT, &text)) {
        const RelevantTag* tag = static_cast<const RelevantTag*>(text->getTag());
        if (!tag || (tag->first.empty() && tag->notFirst.empty()))
            return Status::OK();
    }

    if (!relevantIndices.empty()) {
        status = enumerateIndexedSolutions(query, params, root, relevantIndexList, out);
        if (!status.isOK())
            return status;
    }

    if (verboseQueryLogging())
        log() << "Planner: outputted " << out->size() << " indexed solutions.\n";

    if (!hintIndex.isEmpty()) {
        if (out->empty())
            addHintedIndexScanSolution(query, params, hintIndexNumber, out);
        return Status::OK();
    }

    const bool geoOrText = geoNear || text;

    if (!parsed.getSort().isEmpty() && !geoOrText)
        addIndexSortSolution(query, params, out);

    if (!geoOrText && ((params.options & QueryPlannerParams::INCLUDE_COLLSCAN) || (out->empty() && canTableScan)))
        addCollectionScanSolution(query, params, out);

    return Status::OK();
}

}  // namespace telvo
