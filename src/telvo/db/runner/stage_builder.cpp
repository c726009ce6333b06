#include "telvo/db/runner/stage_builder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/exec/2d.h"
#include "telvo/db/exec/2dnear.h"
#include "telvo/db/exec/and_hash.h"
#include "telvo/db/exec/and_sorted.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/count.h"
#include "telvo/db/exec/distinct_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/keep_mutations.h"
#include "telvo/db/exec/limit.h"
#include "telvo/db/exec/merge_sort.h"
#include "telvo/db/exec/or.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/projection.h"
#include "telvo/db/exec/s2near.h"
#include "telvo/db/exec/shard_filter.h"
#include "telvo/db/exec/skip.h"
#include "telvo/db/exec/sort.h"
#include "telvo/db/exec/text.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/index/fts_access_method.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The current operation's database, or null without a context or database.
Database* currentDatabase() {
    Client::Context* context = cc().getContext();
    return context ? context->db() : nullptr;
}

// The current operation's collection ns, or null.
Collection* collectionForNs(const std::string& ns) {
    Database* db = currentDatabase();
    return db ? db->getCollection(ns) : nullptr;
}

// The finished index of the collection whose key pattern is keyPattern; a
// warning naming both and null when there is none.
const IndexDescriptor* findIndex(const Collection* collection, const BSONObj& keyPattern, const std::string& ns) {
    const IndexDescriptor* descriptor = collection->getIndexCatalog()->findIndexByKeyPattern(keyPattern);
    if (!descriptor)
        warning() << "Can't find idx " << keyPattern.toString() << "in ns " << ns;
    return descriptor;
}

// The same in the collection of the solution's ns; without that collection
// the warning is noCollection followed by the ns.
const IndexDescriptor* findIndex(const QuerySolution& solution, const BSONObj& keyPattern, const char* noCollection) {
    Collection* collection = collectionForNs(solution.ns);
    if (!collection) {
        warning() << noCollection << solution.ns;
        return nullptr;
    }
    return findIndex(collection, keyPattern, solution.ns);
}

// The node has no execution stage to become: a warning naming the node.
PlanStage* noStageFor(const QuerySolutionNode* node) {
    warning() << "Could not build exec tree for node " << node->toString();
    return nullptr;
}

// Who may read the index keys of the members a node's stage hands out.
// kKeysUnread: nobody; the fetch above replaces them with the document
// before any filter or stage looks at them, and no AND stage sits above
// that fetch (an AND's memory charge and merge read the keys a member keeps
// when its record is invalidated while being paged in). kInsideAnd: the
// node is below an AND stage, so everything below keeps its keys.
enum class KeyReaders { kKeysRead, kKeysUnread, kInsideAnd };

// The readers of a child's keys under a node that reads them itself or
// hands them on to readers: kInsideAnd stays so, anything else reads.
KeyReaders keysReadBelow(KeyReaders readers) {
    return readers == KeyReaders::kInsideAnd ? KeyReaders::kInsideAnd : KeyReaders::kKeysRead;
}

PlanStage* buildStages(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                       KeyReaders readers);

// The results of a 2d near search whose query sets no number to return.
constexpr int kDefaultNearResults = 100;

// The stage over the node's first child, made by make from the child's stage
// (which it takes over); null when the child fails.
template <class Make>
PlanStage* overChild(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                     KeyReaders childReaders, Make make) {
    PlanStage* child = buildStages(solution, node->children[0].get(), ws, childReaders);
    if (!child)
        return nullptr;
    return make(child);
}

// Adds the stages of every child of node, in order, to the stage parent;
// parent and whatever it was given are deleted when a child fails.
template <class Stage>
PlanStage* withChildren(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                        KeyReaders childReaders, std::unique_ptr<Stage> parent) {
    for (const auto& childNode : node->children) {
        PlanStage* child = buildStages(solution, childNode.get(), ws, childReaders);
        if (!child)
            return nullptr;
        parent->addChild(child);
    }
    return parent.release();
}

// A node's maxScan as the scans take it: widened with its sign, so that a
// negative bound is never reached.
uint64_t widenedMaxScan(int maxScan) {
    return static_cast<uint64_t>(static_cast<int64_t>(maxScan));
}

// The stage of a scan over the collection, an index or an index's distinct
// values.
PlanStage* buildScanStage(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                          KeyReaders readers) {
    switch (node->getType()) {
        case STAGE_COLLSCAN: {
            const auto* scan = static_cast<const CollectionScanNode*>(node);
            CollectionScanParams params;
            params.ns = scan->name;
            params.direction = scan->direction == 1 ? CollectionScanParams::FORWARD : CollectionScanParams::BACKWARD;
            params.tailable = scan->tailable;
            params.maxScan = widenedMaxScan(scan->maxScan);
            return new CollectionScan(params, ws, scan->filter.get());
        }
        case STAGE_IXSCAN: {
            const auto* scan = static_cast<const IndexScanNode*>(node);
            IndexScanParams params;
            params.descriptor = findIndex(solution, scan->indexKeyPattern, "Can't ixscan null ns ");
            if (!params.descriptor)
                return nullptr;
            params.bounds = scan->bounds;
            params.direction = scan->direction;
            params.maxScan = widenedMaxScan(scan->maxScan);
            params.addKeyMetadata = scan->addKeyMetadata;
            params.withoutKeys = readers == KeyReaders::kKeysUnread && !scan->filter && !scan->addKeyMetadata;
            return new IndexScan(std::move(params), ws, scan->filter.get());
        }
        case STAGE_DISTINCT: {
            // A distinct scan without its index would walk nothing and
            // answer no values: refused like an index scan.
            const auto* distinct = static_cast<const DistinctNode*>(node);
            DistinctParams params;
            params.descriptor = findIndex(solution, distinct->indexKeyPattern, "Can't distinct-scan null ns ");
            if (!params.descriptor)
                return nullptr;
            params.direction = distinct->direction;
            params.bounds = distinct->bounds;
            params.fieldNo = distinct->fieldNo;
            return new DistinctScan(params, ws);
        }
        default:
            return noStageFor(node);
    }
}

// A count read off an index alone: its collection and index must exist.
PlanStage* buildCountStage(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws) {
    const auto* count = static_cast<const CountNode*>(node);
    Database* db = currentDatabase();
    if (!db) {
        warning() << "Can't fast-count null ns (db null)" << solution.ns;
        return nullptr;
    }
    Collection* collection = db->getCollection(solution.ns);
    if (!collection) {
        warning() << "Can't fast-count null ns (coll null)" << solution.ns;
        return nullptr;
    }
    // A count without its index would report 0 for any range.
    CountParams params;
    params.descriptor = findIndex(collection, count->indexKeyPattern, solution.ns);
    if (!params.descriptor)
        return nullptr;
    params.startKey = count->startKey;
    params.startKeyInclusive = count->startKeyInclusive;
    params.endKey = count->endKey;
    params.endKeyInclusive = count->endKeyInclusive;
    return new Count(params, ws);
}

// A text search over the collection's one text index.
PlanStage* buildTextStage(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws) {
    Collection* collection = collectionForNs(solution.ns);
    if (!collection) {
        warning() << "null collection for text?";
        return nullptr;
    }
    std::vector<const IndexDescriptor*> textIndexes;
    collection->getIndexCatalog()->findIndexByType("text", textIndexes);
    if (textIndexes.size() != 1) {
        warning() << "more than one text idx?";
        return nullptr;
    }
    const auto* text = static_cast<const TextNode*>(node);
    const auto* access =
        static_cast<const FTSAccessMethod*>(collection->getIndexCatalog()->getIndex(textIndexes[0]));
    TextStageParams params(access->getSpec());
    params.ns = solution.ns;
    params.index = textIndexes[0];
    if (!params.spec.buildIndexPrefix(solution.filterData, &params.indexPrefix).isOK()) {
        warning() << "can't get text index prefix??";
        return nullptr;
    }
    const std::string language =
        text->language.empty() ? params.spec.defaultLanguage().canonicalName() : text->language;
    if (!params.query.parse(text->query, language).isOK()) {
        warning() << "cant parse fts query";
        return nullptr;
    }
    return new TextStage(params, ws, node->filter.get());
}

// A geo search: within a legacy shape, or near a point on a 2d or 2dsphere
// index.
PlanStage* buildGeoStage(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws) {
    switch (node->getType()) {
        case STAGE_GEO_2D: {
            const auto* geo = static_cast<const Geo2DNode*>(node);
            const GeometryContainer& geometry = geo->geoQuery.getGeometry();
            const PolygonWithCRS* polygon = geometry.getPolygonGeometry();
            // The within stage searches a legacy shape; a node without one
            // has no stage to become.
            if (!geometry.getCapGeometry() && !geometry.getBoxGeometry() && !(polygon && polygon->crs == FLAT))
                return noStageFor(node);
            TwoDParams params;
            params.gq = geo->geoQuery;
            params.filter = geo->filter.get();
            params.indexKeyPattern = geo->indexKeyPattern;
            params.ns = solution.ns;
            return new TwoD(params, ws);
        }
        case STAGE_GEO_NEAR_2D: {
            const auto* near = static_cast<const GeoNear2DNode*>(node);
            TwoDNearParams params;
            params.origin = near->nearQuery.centroid.flatPoint;
            params.maxDistance = near->nearQuery.maxDistance;
            params.isNearSphere = near->nearQuery.isNearSphere;
            params.ns = solution.ns;
            params.indexKeyPattern = near->indexKeyPattern;
            params.filter = near->filter.get();
            params.maxResults = near->numWanted != 0 ? near->numWanted : kDefaultNearResults;
            params.wantPoint = near->addPointMeta;
            params.wantDistance = near->addDistMeta;
            return new TwoDNear(params, ws);
        }
        case STAGE_GEO_NEAR_2DSPHERE: {
            const auto* near = static_cast<const GeoNear2DSphereNode*>(node);
            S2NearParams params;
            params.ns = solution.ns;
            params.indexKeyPattern = near->indexKeyPattern;
            params.nearQuery = near->nearQuery;
            params.baseBounds = near->baseBounds;
            params.filter = near->filter.get();
            params.wantPoint = near->addPointMeta;
            params.wantDistance = near->addDistMeta;
            return makeS2NearStage(params, ws);
        }
        default:
            return noStageFor(node);
    }
}

// A stage over the one child it filters, orders, shapes or bounds.
PlanStage* buildSingleChildStage(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                                 KeyReaders readers) {
    switch (node->getType()) {
        case STAGE_FETCH: {
            const KeyReaders childReaders =
                readers == KeyReaders::kInsideAnd ? KeyReaders::kInsideAnd : KeyReaders::kKeysUnread;
            return overChild(solution, node, ws, childReaders, [&](PlanStage* child) {
                return new FetchStage(ws, child, node->filter.get());
            });
        }
        case STAGE_SORT: {
            const auto* sort = static_cast<const SortNode*>(node);
            return overChild(solution, node, ws, keysReadBelow(readers), [&](PlanStage* child) {
                SortStageParams params;
                params.pattern = sort->pattern;
                params.query = sort->query;
                params.limit = sort->limit;
                return new SortStage(params, ws, child);
            });
        }
        case STAGE_PROJECTION: {
            const auto* projection = static_cast<const ProjectionNode*>(node);
            return overChild(solution, node, ws, keysReadBelow(readers), [&](PlanStage* child) {
                return new ProjectionStage(projection->projection, projection->fullExpression, ws, child);
            });
        }
        case STAGE_LIMIT:
            return overChild(solution, node, ws, keysReadBelow(readers), [&](PlanStage* child) {
                return new LimitStage(static_cast<const LimitNode*>(node)->limit, ws, child);
            });
        case STAGE_SKIP:
            return overChild(solution, node, ws, keysReadBelow(readers), [&](PlanStage* child) {
                return new SkipStage(static_cast<const SkipNode*>(node)->skip, ws, child);
            });
        case STAGE_SHARDING_FILTER:
            return overChild(solution, node, ws, keysReadBelow(readers), [&](PlanStage* child) {
                return new ShardFilterStage(shardingFace().getCollectionMetadata(solution.ns), ws, child);
            });
        case STAGE_KEEP_MUTATIONS:
            return overChild(solution, node, ws, keysReadBelow(readers), [&](PlanStage* child) {
                return new KeepMutationsStage(static_cast<const KeepMutationsNode*>(node)->matchFilter(), ws, child);
            });
        default:
            return noStageFor(node);
    }
}

// A stage that merges, intersects or unions its children.
PlanStage* buildMultiChildStage(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                                KeyReaders readers) {
    switch (node->getType()) {
        case STAGE_AND_HASH:
            return withChildren(solution, node, ws, KeyReaders::kInsideAnd, std::make_unique<AndHashStage>(ws, node->filter.get()));
        case STAGE_AND_SORTED: {
            // Without a filter the stage reads only its children's
            // locations; the keys it merges go where its own go.
            const KeyReaders childReaders = readers == KeyReaders::kKeysUnread && !node->filter
                ? KeyReaders::kKeysUnread
                : KeyReaders::kInsideAnd;
            return withChildren(solution, node, ws, childReaders,
                                std::make_unique<AndSortedStage>(ws, node->filter.get()));
        }
        case STAGE_OR: {
            const auto* orNode = static_cast<const OrNode*>(node);
            return withChildren(solution, node, ws, keysReadBelow(readers),
                                std::make_unique<OrStage>(ws, orNode->dedup, node->filter.get()));
        }
        case STAGE_SORT_MERGE: {
            const auto* merge = static_cast<const MergeSortNode*>(node);
            MergeSortStageParams params;
            params.pattern = merge->sort;
            params.dedup = merge->dedup;
            return withChildren(solution, node, ws, keysReadBelow(readers), std::make_unique<MergeSortStage>(params, ws));
        }
        default:
            return noStageFor(node);
    }
}

PlanStage* buildStages(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws,
                       KeyReaders readers) {
    switch (node->getType()) {
        case STAGE_COLLSCAN:
        case STAGE_IXSCAN:
        case STAGE_DISTINCT:
            return buildScanStage(solution, node, ws, readers);
        case STAGE_COUNT:
            return buildCountStage(solution, node, ws);
        case STAGE_TEXT:
            return buildTextStage(solution, node, ws);
        case STAGE_GEO_2D:
        case STAGE_GEO_NEAR_2D:
        case STAGE_GEO_NEAR_2DSPHERE:
            return buildGeoStage(solution, node, ws);
        case STAGE_FETCH:
        case STAGE_SORT:
        case STAGE_PROJECTION:
        case STAGE_LIMIT:
        case STAGE_SKIP:
        case STAGE_SHARDING_FILTER:
        case STAGE_KEEP_MUTATIONS:
            return buildSingleChildStage(solution, node, ws, readers);
        case STAGE_AND_HASH:
        case STAGE_AND_SORTED:
        case STAGE_OR:
        case STAGE_SORT_MERGE:
            return buildMultiChildStage(solution, node, ws, readers);
        default:
            return noStageFor(node);
    }
}

}  // namespace

bool StageBuilder::build(const QuerySolution& solution, PlanStage** rootOut, WorkingSet** wsOut) {
    if (!solution.root)
        return false;

    auto ws = std::make_unique<WorkingSet>();
    PlanStage* root = buildStages(solution, solution.root.get(), ws.get(), KeyReaders::kKeysRead);
    if (!root)
        return false;

    *rootOut = root;
    *wsOut = ws.release();
    return true;
}

}  // namespace telvo
