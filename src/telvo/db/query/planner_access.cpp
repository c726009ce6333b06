#include "telvo/db/query/planner_access.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_text.h"
#include "telvo/db/matcher/expression_tree.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/db/query/parsed_projection.h"
#include "telvo/db/query/planner_ixselect.h"
#include "telvo/db/query/query_planner_common.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

typedef IndexBoundsBuilder::BoundsTightness BoundsTightness;
typedef SolutionNodeVector NodeVector;

// The indexes the tags number, with the memo of the planning, if any.
struct AccessIndexes {
    std::size_t size() const {
        return entries.size();
    }
    const IndexEntry& operator[](std::size_t i) const {
        return entries[i];
    }

    // The key fields of index number i.
    IndexKeyFields::Fields keyFieldsOf(std::size_t i) const {
        return keyFields->of(i, entries[i].keyPattern);
    }

    const std::vector<IndexEntry>& entries;
    LeafBoundsMemo* memo;
    IndexKeyFields* keyFields;
};

// Bit pos of a scan's known-ascending fields (see alignBounds); none past
// the mask's width.
std::uint64_t ascendingBit(std::size_t pos) {
    return pos < 64 ? std::uint64_t{1} << pos : 0;
}

// IndexBoundsBuilder::translate into the empty oil, through memo when given.
// True when the list is known to run ascending under keyElt's name.
bool translateLeaf(LeafBoundsMemo* memo, const MatchExpression* expr, const BSONElement& keyElt,
                   const IndexEntry& index, OrderedIntervalList* oil, BoundsTightness* tightnessOut) {
    if (memo)
        return memo->translate(expr, keyElt, index, oil, tightnessOut);
    IndexBoundsBuilder::translate(expr, keyElt, index, oil, tightnessOut);
    return false;
}

IndexTag* indexTagOf(const MatchExpression* node) {
    return asIndexTag(node->getTag());
}

bool indexIs2D(const IndexEntry& index) {
    BSONElement first = index.keyPattern.firstElement();
    return first.type() == String && first.String() == "2d";
}

std::unique_ptr<MatchExpression> removeChild(MatchExpression* parent, std::size_t position) {
    std::vector<std::unique_ptr<MatchExpression>>* children = parent->getChildVector();
    std::unique_ptr<MatchExpression> child = std::move((*children)[position]);
    children->erase(children->begin() + position);
    return child;
}

std::unique_ptr<QuerySolutionNode> fetchOver(std::unique_ptr<MatchExpression> filter,
                                             std::unique_ptr<QuerySolutionNode> child) {
    auto fetch = std::make_unique<FetchNode>();
    fetch->filter = std::move(filter);
    fetch->children.push_back(std::move(child));
    return fetch;
}

// The bounds a leaf collects its predicates' intervals into.
IndexBounds* leafBounds(QuerySolutionNode* node) {
    const StageType type = node->getType();
    if (type == STAGE_GEO_NEAR_2DSPHERE) {
        return &static_cast<GeoNear2DSphereNode*>(node)->baseBounds;
    }
    verify(type == STAGE_IXSCAN);
    return &static_cast<IndexScanNode*>(node)->bounds;
}

// ascendingOut gets the fields of the new scan's bounds known to run
// ascending under their key field's name.
// keyFields are the fields of index's key pattern.
std::unique_ptr<QuerySolutionNode> makeLeafScan(const CanonicalQuery& query, const IndexEntry& index,
                                                IndexKeyFields::Fields keyFields, MatchExpression* expr,
                                                BoundsTightness* tightnessOut, LeafBoundsMemo* memo,
                                                std::uint64_t* ascendingOut) {
    *ascendingOut = 0;
    if (expr->matchType() == MatchExpression::GEO_NEAR) {
        *tightnessOut = IndexBoundsBuilder::EXACT;
        // Near predicates on a 2d index are planned without the enumerator.
        verify(!indexIs2D(index));
        auto near = std::make_unique<GeoNear2DSphereNode>();
        near->indexKeyPattern = index.keyPattern;
        near->nearQuery = static_cast<const GeoNearMatchExpression*>(expr)->getData();
        near->baseBounds.fields.resize(keyFields.size());
        if (const ParsedProjection* projection = query.getProj()) {
            near->addPointMeta = projection->returnsGeoNearPoint();
            near->addDistMeta = projection->returnsGeoNearDistance();
        }
        return near;
    }
    if (indexIs2D(index)) {
        *tightnessOut = IndexBoundsBuilder::EXACT;
        verify(MatchExpression::GEO == expr->matchType());
        auto geo = std::make_unique<Geo2DNode>();
        geo->indexKeyPattern = index.keyPattern;
        geo->geoQuery = static_cast<const GeoMatchExpression*>(expr)->getGeoQuery();
        return geo;
    }
    if (expr->matchType() == MatchExpression::TEXT) {
        *tightnessOut = IndexBoundsBuilder::EXACT;
        auto text = std::make_unique<TextNode>();
        text->indexKeyPattern = index.keyPattern;
        const auto* textExpr = static_cast<const TextMatchExpression*>(expr);
        text->query = textExpr->getQuery();
        text->language = textExpr->getLanguage();
        return text;
    }
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = index.keyPattern;
    scan->indexIsMultiKey = index.multikey;
    scan->bounds.fields.resize(keyFields.size());
    scan->maxScan = query.getParsed().getMaxScan();
    scan->addKeyMetadata = query.getParsed().returnKey();
    // The predicate that opens a scan sits on the leading key field: the tag
    // order puts it first.
    if (translateLeaf(memo, expr, index.keyPattern.firstElement(), index, &scan->bounds.fields[0], tightnessOut))
        *ascendingOut = ascendingBit(0);
    return scan;
}

// ascending holds the fields of node's bounds known to run ascending; the
// field at pos is added or taken out as its list is filled or changed.
// indexKeyFields are the fields of index's key pattern.
void mergeIntoLeafScan(MatchExpression* expr, const IndexEntry& index,
                       IndexKeyFields::Fields indexKeyFields, std::size_t pos,
                       BoundsTightness* tightnessOut, QuerySolutionNode* node,
                       MatchExpression::MatchType mergeType, LeafBoundsMemo* memo, std::uint64_t* ascending) {
    const StageType type = node->getType();
    verify(STAGE_GEO_NEAR_2D != type);
    if (type == STAGE_GEO_2D || type == STAGE_TEXT) {
        // These leaves take no further bounds; the predicate is checked on
        // the fetched document.
        *tightnessOut = IndexBoundsBuilder::INEXACT_FETCH;
        return;
    }
    IndexBounds* boundsToFillOut = leafBounds(node);

    KeyFieldCursor keyFields(indexKeyFields.data(), indexKeyFields.size());
    BSONElement keyElt = keyFields.next();
    for (std::size_t i = 0; i < pos; ++i) {
        verify(keyFields.hasMore());
        keyElt = keyFields.next();
    }
    verify(!keyElt.eoo());

    *tightnessOut = IndexBoundsBuilder::INEXACT_FETCH;
    verify(boundsToFillOut->fields.size() > pos);
    OrderedIntervalList* oil = &boundsToFillOut->fields[pos];
    if (oil->name.empty()) {
        if (translateLeaf(memo, expr, keyElt, index, oil, tightnessOut))
            *ascending |= ascendingBit(pos);
        return;
    }
    *ascending &= ~ascendingBit(pos);
    if (mergeType == MatchExpression::AND) {
        IndexBoundsBuilder::translateAndIntersect(expr, keyElt, index, oil, tightnessOut);
    } else {
        verify(MatchExpression::OR == mergeType);
        IndexBoundsBuilder::translateAndUnion(expr, keyElt, index, oil, tightnessOut);
    }
}

// Fills the key fields no predicate bounded with all values and orients the
// bounds for a forward scan. ascending holds the fields known to run
// ascending under their key field's name; an all-values list, from MinKey
// to MaxKey, is one. indexKeyFields are the fields of index's key pattern.
void completeLeafScan(QuerySolutionNode* node, const IndexEntry& index,
                      IndexKeyFields::Fields indexKeyFields, std::uint64_t ascending) {
    const StageType type = node->getType();
    verify(STAGE_GEO_NEAR_2D != type);
    if (type == STAGE_GEO_2D || type == STAGE_TEXT) {
        return;
    }
    IndexBounds* bounds = leafBounds(node);

    std::size_t firstEmptyField = 0;
    while (firstEmptyField < bounds->fields.size() && !bounds->fields[firstEmptyField].name.empty()) {
        ++firstEmptyField;
    }
    if (firstEmptyField < bounds->fields.size()) {
        verify(bounds->fields[firstEmptyField].intervals.empty());
        KeyFieldCursor keyFields(indexKeyFields.data(), indexKeyFields.size());
        for (std::size_t i = 0; i < firstEmptyField; ++i) {
            verify(keyFields.hasMore());
            keyFields.next();
        }
        while (keyFields.hasMore()) {
            BSONElement keyElt = keyFields.next();
            OrderedIntervalList* oil = &bounds->fields[firstEmptyField];
            if (oil->name.empty()) {
                verify(bounds->fields[firstEmptyField].intervals.empty());
                IndexBoundsBuilder::allValuesForField(keyElt, oil);
                ascending |= ascendingBit(firstEmptyField);
            }
            ++firstEmptyField;
        }
        verify(firstEmptyField == bounds->fields.size());
    }
    IndexBoundsBuilder::alignBoundsAlong(bounds, index.keyPattern, indexKeyFields.data(), indexKeyFields.size(), 1,
                                         ascending);
}

void attachFilter(QuerySolutionNode* node, std::unique_ptr<MatchExpression> expr,
                  MatchExpression::MatchType type) {
    if (!node->filter) {
        node->filter = std::move(expr);
        return;
    }
    if (node->filter->matchType() == type) {
        node->filter->getChildVector()->push_back(std::move(expr));
        return;
    }
    std::unique_ptr<ListOfMatchExpression> combined;
    if (type == MatchExpression::AND) {
        combined = std::make_unique<AndMatchExpression>();
    } else {
        verify(MatchExpression::OR == type);
        combined = std::make_unique<OrMatchExpression>();
    }
    combined->add(node->filter->shallowClone());
    combined->add(std::move(expr));
    node->filter = std::move(combined);
}

std::unique_ptr<QuerySolutionNode> buildAccess(const CanonicalQuery& query, MatchExpression* root,
                                               bool underArrayOperator,
                                               const AccessIndexes& indices);

// Builds the children of an AND or OR into nodeOut: runs of children
// tagged with one non-multikey index become one scan, logical and array
// children their own subtrees. Children answered by their scan's bounds
// leave the parent. False when a child cannot be built.
bool gatherIndexScans(const CanonicalQuery& query, MatchExpression* parent,
                      bool underArrayOperator, const AccessIndexes& indices,
                      NodeVector* nodesOut) {
    const MatchExpression::MatchType mergeType = parent->matchType();
    std::unique_ptr<QuerySolutionNode> currentScan;
    std::size_t currentIndexNumber = IndexTag::kNoIndex;
    // The fields of currentScan's bounds known to run ascending.
    std::uint64_t currentAscending = 0;
    // The key fields of index currentIndexNumber, when there is one.
    IndexKeyFields::Fields currentKeyFields(nullptr, 0, 0);
    BoundsTightness tightness = IndexBoundsBuilder::INEXACT_FETCH;

    std::size_t cursor = 0;
    // Under an array operator the enclosing $elemMatch or $all becomes the
    // filter of the fetch above, so an OR there keeps every branch: a
    // branch taken out would make that filter stricter and drop matches.
    // Its children stay and the nodes built for them get copies.
    const bool keepChildren = underArrayOperator && mergeType == MatchExpression::OR;
    // A child taken out leaves an empty slot behind the cursor; the slots
    // are closed up once, on every way out, rather than the list shifting
    // at each child taken.
    struct CloseSlots {
        std::vector<std::unique_ptr<MatchExpression>>* children;
        ~CloseSlots() {
            if (children)
                std::erase_if(*children, [](const std::unique_ptr<MatchExpression>& child) { return !child; });
        }
    };
    const CloseSlots closeSlots{parent->getChildVector()};
    auto takeOut = [&]() { return std::move((*closeSlots.children)[cursor++]); };
    auto takeChild = [&]() -> std::unique_ptr<MatchExpression> {
        if (keepChildren) {
            return parent->getChild(cursor++)->shallowClone();
        }
        return takeOut();
    };
    // Under an array operator a predicate's path is relative to the array
    // member, naming neither a field of the index key nor one of the
    // document: it is checked by the enclosing operator's filter above, and
    // never on a key or a fetched document here.
    //
    // A finished scan whose predicate must be checked on the document.
    auto emitFetchedScan = [&](const IndexEntry& index) {
        completeLeafScan(currentScan.get(), index, currentKeyFields, currentAscending);
        std::unique_ptr<MatchExpression> filter = takeChild();
        if (underArrayOperator) {
            nodesOut->push_back(std::move(currentScan));
        } else {
            nodesOut->push_back(fetchOver(std::move(filter), std::move(currentScan)));
        }
        currentIndexNumber = IndexTag::kNoIndex;
    };
    // Opens a scan for the leaf at the cursor.
    auto startScan = [&](MatchExpression* child, IndexTag* tag) {
        const IndexEntry& index = indices[tag->index];
        currentIndexNumber = tag->index;
        currentKeyFields = indices.keyFieldsOf(tag->index);
        tightness = IndexBoundsBuilder::INEXACT_FETCH;
        currentScan = makeLeafScan(query, index, currentKeyFields, child, &tightness, indices.memo, &currentAscending);
        if (tightness == IndexBoundsBuilder::EXACT && !underArrayOperator) {
            takeChild();
        } else if (tightness == IndexBoundsBuilder::INEXACT_COVERED && !index.multikey && !underArrayOperator) {
            attachFilter(currentScan.get(), takeChild(), mergeType);
        } else if (mergeType == MatchExpression::OR) {
            emitFetchedScan(index);
        } else {
            ++cursor;
        }
    };

    while (cursor < parent->numChildren()) {
        MatchExpression* child = parent->getChild(cursor);
        IndexTag* tag = indexTagOf(child);
        if (tag == nullptr) {
            // Tag order puts the untagged children last.
            break;
        }
        verify(IndexTag::kNoIndex != tag->index);
        verify(tag->index < indices.size());

        if (!usesIndexOnOwnField(child)) {
            std::unique_ptr<MatchExpression> owned;
            if (underArrayOperator) {
                ++cursor;
            } else {
                owned = takeOut();
            }
            std::unique_ptr<QuerySolutionNode> childSolution =
                buildAccess(query, owned ? owned.release() : child, underArrayOperator, indices);
            if (!childSolution) {
                return false;
            }
            nodesOut->push_back(std::move(childSolution));
            continue;
        }

        const IndexEntry& index = indices[tag->index];
        // Under an OR each child keeps a scan of its own: a key filter or a
        // fetch filter left by one child would otherwise also judge the keys
        // the others' bounds brought in, and drop their matches.
        if (currentScan && tag->index == currentIndexNumber && !index.multikey &&
            mergeType != MatchExpression::OR) {
            tightness = IndexBoundsBuilder::INEXACT_FETCH;
            mergeIntoLeafScan(child, index, currentKeyFields, tag->pos, &tightness,
                              currentScan.get(), mergeType, indices.memo, &currentAscending);
            if (tightness == IndexBoundsBuilder::EXACT) {
                takeChild();
            } else if (tightness == IndexBoundsBuilder::INEXACT_COVERED && !underArrayOperator) {
                attachFilter(currentScan.get(), takeChild(), mergeType);
            } else if (mergeType == MatchExpression::OR) {
                emitFetchedScan(index);
            } else {
                ++cursor;
            }
            continue;
        }
        if (currentScan) {
            completeLeafScan(currentScan.get(), indices[currentIndexNumber], currentKeyFields, currentAscending);
            nodesOut->push_back(std::move(currentScan));
        } else {
            verify(IndexTag::kNoIndex == currentIndexNumber);
        }
        startScan(child, tag);
    }
    if (currentScan) {
        completeLeafScan(currentScan.get(), indices[currentIndexNumber], currentKeyFields, currentAscending);
        nodesOut->push_back(std::move(currentScan));
    }
    return true;
}

std::unique_ptr<QuerySolutionNode> buildAndAccess(const CanonicalQuery& query,
                                                  MatchExpression* root, bool underArrayOperator,
                                                  const AccessIndexes& indices) {
    std::unique_ptr<MatchExpression> autoRoot;
    if (!underArrayOperator) {
        autoRoot.reset(root);
    }
    NodeVector ixscanNodes;
    // An AND mostly makes one scan, or the two of an intersection, which the
    // list holds in place; more make it grow.
    if (!gatherIndexScans(query, root, underArrayOperator, indices, &ixscanNodes)) {
        return nullptr;
    }
    verify(ixscanNodes.size() >= 1);

    std::unique_ptr<QuerySolutionNode> andResult;
    if (ixscanNodes.size() == 1) {
        andResult = std::move(ixscanNodes.front());
    } else {
        const bool allSortedByDiskLoc =
            std::all_of(ixscanNodes.begin(), ixscanNodes.end(),
                        [](const std::unique_ptr<QuerySolutionNode>& node) {
                            return node->sortedByDiskLoc();
                        });
        if (allSortedByDiskLoc) {
            auto andSorted = std::make_unique<AndSortedNode>();
            andSorted->children = std::move(ixscanNodes);
            andResult = std::move(andSorted);
        } else {
            auto andHash = std::make_unique<AndHashNode>();
            andHash->children = std::move(ixscanNodes);
            // A hashed intersection delivers its last child's order: put a
            // child that provides the query's sort there. Without a sort no
            // child provides one (no node's orders hold an empty pattern);
            // completeSolution computes every node's properties afterwards.
            const BSONObj& sort = query.getParsed().getSort();
            NodeVector& children = andHash->children;
            for (std::size_t i = 0; !sort.isEmpty() && i < children.size(); ++i) {
                children[i]->computeProperties();
                if (children[i]->getSort().count(sort) > 0) {
                    std::swap(children[i], children.back());
                    break;
                }
            }
            andResult = std::move(andHash);
        }
    }

    if (underArrayOperator) {
        return andResult;
    }
    if (root->numChildren() == 0) {
        return andResult;
    }
    verify(NULL != autoRoot.get());
    if (root->numChildren() == 1) {
        return fetchOver(removeChild(root, 0), std::move(andResult));
    }
    return fetchOver(std::move(autoRoot), std::move(andResult));
}

std::unique_ptr<QuerySolutionNode> buildOrAccess(const CanonicalQuery& query,
                                                 MatchExpression* root, bool underArrayOperator,
                                                 const AccessIndexes& indices) {
    std::unique_ptr<MatchExpression> autoRoot;
    if (!underArrayOperator) {
        autoRoot.reset(root);
    }
    NodeVector ixscanNodes;
    // At most one node for each child: the list is allocated once.
    ixscanNodes.reserve(root->numChildren());
    if (!gatherIndexScans(query, root, underArrayOperator, indices, &ixscanNodes)) {
        return nullptr;
    }
    if (!underArrayOperator && root->numChildren() > 0) {
        warning() << "planner OR error, non-indexed child of OR.";
        return nullptr;
    }

    std::unique_ptr<QuerySolutionNode> orResult;
    if (ixscanNodes.size() == 1) {
        orResult = std::move(ixscanNodes.front());
    } else {
        const BSONObj& sort = query.getParsed().getSort();
        bool shouldMergeSort = false;
        if (!sort.isEmpty() && !ixscanNodes.empty()) {
            ixscanNodes.front()->computeProperties();
            BSONObjSet sharedSort = ixscanNodes.front()->getSort();
            for (std::size_t i = 1; i < ixscanNodes.size() && !sharedSort.empty(); ++i) {
                ixscanNodes[i]->computeProperties();
                const BSONObjSet& childSort = ixscanNodes[i]->getSort();
                BSONObjSet common;
                std::set_intersection(sharedSort.begin(), sharedSort.end(), childSort.begin(),
                                      childSort.end(), std::inserter(common, common.end()),
                                      BSONObjSetCompare());
                sharedSort.swap(common);
            }
            shouldMergeSort = sharedSort.count(sort) > 0;
        }
        if (shouldMergeSort) {
            auto merge = std::make_unique<MergeSortNode>();
            merge->sort = sort;
            merge->children = std::move(ixscanNodes);
            orResult = std::move(merge);
        } else {
            auto orNode = std::make_unique<OrNode>();
            orNode->children = std::move(ixscanNodes);
            orResult = std::move(orNode);
        }
    }

    // A text scan runs before the other branches.
    std::stable_partition(orResult->children.begin(), orResult->children.end(),
                          [](const std::unique_ptr<QuerySolutionNode>& child) {
                              return child->getType() == STAGE_TEXT;
                          });
    return orResult;
}

std::unique_ptr<QuerySolutionNode> buildAccess(const CanonicalQuery& query, MatchExpression* root,
                                               bool underArrayOperator,
                                               const AccessIndexes& indices) {
    const MatchExpression::MatchType type = root->matchType();
    if (type == MatchExpression::AND) {
        return buildAndAccess(query, root, underArrayOperator, indices);
    }
    if (type == MatchExpression::OR) {
        return buildOrAccess(query, root, underArrayOperator, indices);
    }
    std::unique_ptr<MatchExpression> autoRoot;
    if (!underArrayOperator) {
        autoRoot.reset(root);
    }
    if (type == MatchExpression::NOR || type == MatchExpression::NOT) {
        return nullptr;
    }
    IndexTag* tag = indexTagOf(root);
    if (tag == nullptr) {
        return nullptr;
    }

    if (usesIndexOnOwnField(root)) {
        verify(tag->index < indices.size());
        const IndexEntry& index = indices[tag->index];
        const IndexKeyFields::Fields keyFields = indices.keyFieldsOf(tag->index);
        BoundsTightness tightness = IndexBoundsBuilder::INEXACT_FETCH;
        std::uint64_t ascending = 0;
        std::unique_ptr<QuerySolutionNode> soln =
            makeLeafScan(query, index, keyFields, root, &tightness, indices.memo, &ascending);
        verify(NULL != soln);
        completeLeafScan(soln.get(), index, keyFields, ascending);
        if (underArrayOperator || tightness == IndexBoundsBuilder::EXACT) {
            return soln;
        }
        if (tightness == IndexBoundsBuilder::INEXACT_COVERED && !index.multikey) {
            verify(NULL == soln->filter.get());
            soln->filter = std::move(autoRoot);
            return soln;
        }
        verify(NULL != autoRoot.get());
        return fetchOver(std::move(autoRoot), std::move(soln));
    }

    std::unique_ptr<QuerySolutionNode> solution;
    if (type == MatchExpression::ELEM_MATCH_OBJECT) {
        verify(1 == root->numChildren());
        solution = buildAccess(query, root->getChild(0), true, indices);
    } else if (type == MatchExpression::ALL) {
        auto andHash = std::make_unique<AndHashNode>();
        for (std::size_t i = 0; i < root->numChildren(); ++i) {
            std::unique_ptr<QuerySolutionNode> childSolution =
                buildAccess(query, root->getChild(i), true, indices);
            if (childSolution) {
                andHash->children.push_back(std::move(childSolution));
            }
        }
        if (andHash->children.size() == 1) {
            solution = std::move(andHash->children.front());
        } else if (!andHash->children.empty()) {
            solution = std::move(andHash);
        }
    } else {
        return nullptr;
    }
    if (!solution) {
        return nullptr;
    }
    if (underArrayOperator) {
        return solution;
    }
    verify(NULL != autoRoot.get());
    return fetchOver(std::move(autoRoot), std::move(solution));
}

// The filter of a scan that stands for the whole query: none for the empty
// query.
std::unique_ptr<QuerySolutionNode> fetchUnlessEmptyQuery(const CanonicalQuery& query,
                                                         std::unique_ptr<QuerySolutionNode> scan) {
    std::unique_ptr<MatchExpression> filter = query.root()->shallowClone();
    if (filter->matchType() == MatchExpression::AND && filter->numChildren() == 0) {
        return scan;
    }
    return fetchOver(std::move(filter), std::move(scan));
}

}  // namespace

std::size_t LeafBoundsMemo::hashOf(const Key& key) {
    std::uint64_t hash = reinterpret_cast<std::uintptr_t>(key.operand) * 0x9E3779B97F4A7C15ull;
    hash ^= reinterpret_cast<std::uintptr_t>(key.index) * 0xC2B2AE3D27D4EB4Full;
    hash ^= reinterpret_cast<std::uintptr_t>(key.keyField) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

void LeafBoundsMemo::reserveSlot() {
    if (2 * (_entries.size() + 1) <= _slots.size())
        return;
    const std::size_t size = _slots.empty() ? 64 : 2 * _slots.size();
    _slots.assign(size, 0);
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        std::size_t slot = hashOf(_entries[i].key) & (size - 1);
        while (_slots[slot] != 0)
            slot = (slot + 1) & (size - 1);
        _slots[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

bool LeafBoundsMemo::translate(const MatchExpression* expr, const BSONElement& keyElt, const IndexEntry& index,
                               OrderedIntervalList* oil, IndexBoundsBuilder::BoundsTightness* tightness) {
    const MatchExpression::MatchType type = expr->matchType();
    const bool comparison = type == MatchExpression::EQ || type == MatchExpression::LT ||
        type == MatchExpression::LTE || type == MatchExpression::GT || type == MatchExpression::GTE;
    if (!comparison) {
        IndexBoundsBuilder::translate(expr, keyElt, index, oil, tightness);
        return false;
    }
    const BSONElement operand = static_cast<const ComparisonMatchExpression*>(expr)->getData();
    const Key key{operand.rawdata(), &index, keyElt.rawdata()};
    const StringData path = expr->path();
    const auto sameLeaf = [&](const Entry& entry) {
        return entry.key == key && entry.matchType == type && path.equals(StringData(entry.path)) &&
            entry.operand.size() == static_cast<std::size_t>(operand.size()) &&
            std::memcmp(entry.operand.data(), operand.rawdata(), entry.operand.size()) == 0;
    };
    reserveSlot();
    const std::size_t mask = _slots.size() - 1;
    std::size_t slot = hashOf(key) & mask;
    for (; _slots[slot] != 0; slot = (slot + 1) & mask) {
        const Entry& entry = _entries[_slots[slot] - 1];
        if (sameLeaf(entry)) {
            *oil = entry.oil;
            *tightness = entry.tightness;
            return entry.ascending;
        }
    }
    IndexBoundsBuilder::translate(expr, keyElt, index, oil, tightness);
    // translate names the list after keyElt.
    const bool ascending = oil->isValidFor(1);
    // A planning keeps a handful of lists or a few dozen: room for the
    // handful at once rather than growing through one, two and four.
    constexpr std::size_t kFirstEntries = 8;
    if (_entries.capacity() < kFirstEntries)
        _entries.reserve(kFirstEntries);
    _entries.push_back(Entry{key, type, path.toString(), std::string(operand.rawdata(), operand.size()), *oil,
                             *tightness, ascending});
    _slots[slot] = static_cast<std::uint32_t>(_entries.size());
    return ascending;
}

IndexKeyFields::Fields IndexKeyFields::read(std::size_t number, const BSONObj& keyPattern) {
    if (_spans.size() <= number) {
        _spans.resize(number + 1);
    }
    Span& span = _spans[number];
    span.pattern = keyPattern.bytes();
    span.begin = static_cast<std::uint32_t>(_elements.size());
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        _elements.push_back(it.next());
    }
    span.count = static_cast<std::uint32_t>(_elements.size() - span.begin);
    return Fields(&_elements, span.begin, span.count);
}

std::unique_ptr<QuerySolutionNode> PlannerAccess::buildAccessFromTaggedTree(
    const CanonicalQuery& query, MatchExpression* root, bool underArrayOperator,
    const std::vector<IndexEntry>& indices, LeafBoundsMemo* memo) {
    IndexKeyFields keyFieldsOfCall;
    IndexKeyFields* keyFields = memo ? &memo->keyFields() : &keyFieldsOfCall;
    return buildAccess(query, root, underArrayOperator, AccessIndexes{indices, memo, keyFields});
}

std::unique_ptr<QuerySolutionNode> PlannerAccess::buildCollectionScan(
    const CanonicalQuery& query, bool tailable, const QueryPlannerParams&) {
    auto scan = std::make_unique<CollectionScanNode>();
    scan->name = query.getParsed().getNs();
    scan->filter = query.root()->shallowClone();
    scan->tailable = tailable;
    scan->maxScan = query.getParsed().getMaxScan();
    scan->direction = 1;

    // A $natural hint overrides a $natural sort.
    const BSONObj& sort = query.getParsed().getSort();
    if (!sort.isEmpty() && sort.hasFieldNamed("$natural")) {
        scan->direction = sort.getField("$natural").numberInt() >= 0 ? 1 : -1;
    }
    const BSONObj& hint = query.getParsed().getHint();
    if (!hint.isEmpty() && hint.hasFieldNamed("$natural")) {
        scan->direction = hint.getField("$natural").numberInt() >= 0 ? 1 : -1;
    }
    return scan;
}

std::unique_ptr<QuerySolutionNode> PlannerAccess::buildWholeIndexScan(
    const IndexEntry& index, const CanonicalQuery& query, const QueryPlannerParams&,
    int direction) {
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = index.keyPattern;
    scan->indexIsMultiKey = index.multikey;
    scan->maxScan = query.getParsed().getMaxScan();
    scan->addKeyMetadata = query.getParsed().returnKey();
    IndexBoundsBuilder::allValuesBounds(index.keyPattern, &scan->bounds);
    if (direction == -1) {
        QueryPlannerCommon::reverseScanDirections(scan.get());
        scan->direction = -1;
    }
    return fetchUnlessEmptyQuery(query, std::move(scan));
}

std::unique_ptr<QuerySolutionNode> PlannerAccess::buildKeyRangeScan(
    const IndexEntry& index, const CanonicalQuery& query, const QueryPlannerParams&,
    const BSONObj& startKey, const BSONObj& endKey) {
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = index.keyPattern;
    scan->indexIsMultiKey = index.multikey;
    scan->direction = 1;
    scan->maxScan = query.getParsed().getMaxScan();
    scan->addKeyMetadata = query.getParsed().returnKey();
    scan->bounds.isSimpleRange = true;
    scan->bounds.startKey = startKey;
    scan->bounds.endKey = endKey;
    scan->bounds.endKeyInclusive = false;
    return fetchUnlessEmptyQuery(query, std::move(scan));
}

}  // namespace telvo
