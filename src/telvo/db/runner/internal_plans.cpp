/*
 * Builds stage trees by hand and hands each to an InternalRunner, for callers that know which scan
 * they want. Both builders take the same path: fill in the scan's parameters, make one WorkingSet,
 * make the stages over it, then release tree and set to the runner, which owns them from then on.
 */
#include "telvo/db/runner/internal_plans.h"

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/runner/eof_runner.h"
#include "telvo/db/runner/internal_runner.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

std::unique_ptr<Runner> InternalPlanner::indexScan(Collection* collection,
                                                   const IndexDescriptor* descriptor,
                                                   const BSONObj& startKey,
                                                   const BSONObj& endKey,
                                                   bool endKeyInclusive,
                                                   int direction,
                                                   int options) {
    invariant(collection);
    invariant(descriptor);
    verify(direction == 1 || direction == -1);

    IndexScanParams params;
    params.descriptor = descriptor;
    params.direction = direction;
    // The range is two keys and a flag for the end key. On an index {a: 1}, direction 1 from {"":
    // 3} to {"": 7} without the end covers 3 up to but not including 7. The keys are not swapped
    // for direction -1, so the caller then passes the higher one as startKey.
    params.bounds.isSimpleRange = true;
    params.bounds.startKey = startKey;
    params.bounds.endKey = endKey;
    params.bounds.endKeyInclusive = endKeyInclusive;

    auto ws = std::make_unique<WorkingSet>();
    std::unique_ptr<PlanStage> root = std::make_unique<IndexScan>(params, ws.get(), nullptr);
    // The fetch stage takes over the index scan and works on the same WorkingSet.
    if (options & IXSCAN_FETCH)
        root = std::make_unique<FetchStage>(ws.get(), root.release(), nullptr);
    return std::make_unique<InternalRunner>(collection, root.release(), ws.release());
}

std::unique_ptr<Runner> makeCollectionScanRunner(StringData ns, int direction, const DiskLoc& start) {
    verify(direction == 1 || direction == -1);
    // The database comes from the client's current context, not from ns. A missing context,
    // database or collection gives an EOFRunner, because InternalRunner refuses a null collection.
    Client::Context* context = cc().getContext();
    Database* database = context ? context->db() : nullptr;
    Collection* collection = database ? database->getCollection(ns) : nullptr;
    if (!collection)
        return std::make_unique<EOFRunner>(nullptr, ns.toString());

    CollectionScanParams params;
    params.ns = ns.toString();
    params.start = start;
    params.direction = direction == 1 ? CollectionScanParams::FORWARD : CollectionScanParams::BACKWARD;

    auto ws = std::make_unique<WorkingSet>();
    auto root = std::make_unique<CollectionScan>(params, ws.get(), nullptr);
    return std::make_unique<InternalRunner>(collection, root.release(), ws.release());
}

}  // namespace telvo
