#include "telvo/db/query/stage_builder.h"

#include <memory>
#include <string>
#include <vector>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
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
Collection* currentCollection(const std::string& ns) {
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
    Collection* collection = currentCollection(solution.ns);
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

PlanStage* buildStages(const QuerySolution& solution, const QuerySolutionNode* node, WorkingSet* ws) {
    switch (node->getType()) {
        case STAGE_IXSCAN: {
            const IndexScanNode* scan = static_cast<const IndexScanNode*>(node);
            if (!findIndex(solution, scan->indexKeyPattern, "Can't ixscan null ns "))
                return nullptr;
            return noStageFor(node);
        }
        case STAGE_DISTINCT: {
            // A distinct scan without its index would walk nothing and
            // answer no values: refused like an index scan.
            const DistinctNode* distinct = static_cast<const DistinctNode*>(node);
            if (!findIndex(solution, distinct->indexKeyPattern, "Can't distinct-scan null ns "))
                return nullptr;
            return noStageFor(node);
        }
        case STAGE_COUNT: {
            const CountNode* count = static_cast<const CountNode*>(node);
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
            if (!findIndex(collection, count->indexKeyPattern, solution.ns))
                return nullptr;
            return noStageFor(node);
        }
        case STAGE_TEXT: {
            Collection* collection = currentCollection(solution.ns);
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
            return noStageFor(node);
        }
        case STAGE_FETCH:
        case STAGE_SORT:
        case STAGE_PROJECTION:
        case STAGE_LIMIT:
        case STAGE_SKIP:
        case STAGE_SHARDING_FILTER:
        case STAGE_KEEP_MUTATIONS: {
            std::unique_ptr<PlanStage> child(buildStages(solution, node->children[0].get(), ws));
            if (!child)
                return nullptr;
            return noStageFor(node);
        }
        default:
            return noStageFor(node);
    }
}

}  // namespace

bool StageBuilder::build(const QuerySolution& solution, PlanStage** rootOut, WorkingSet** wsOut) {
    if (!solution.root)
        return false;

    auto ws = std::make_unique<WorkingSet>();
    PlanStage* root = buildStages(solution, solution.root.get(), ws.get());
    if (!root)
        return false;

    *rootOut = root;
    *wsOut = ws.release();
    return true;
}

}  // namespace telvo
