/*
 * Chooses how a query will run and hands back a runner holding the chosen plan. The main selection
 * tries the cheap answers first (missing collection, _id lookup, cached plan) and then asks the
 * planner, taking one solution outright or letting several compete. The count, update and distinct
 * entry points prepare a canonical query and mostly end in that same selection, though update and
 * distinct can also build a runner themselves. Ownership of the canonical query moves along with
 * the calls, so a raw pointer passed in must not be deleted by the caller. The two convert
 * functions rewrite a finished solution in place before its stages are built.
 */
#include "telvo/db/runner/get_runner.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/index_names.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/planner_analysis.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_settings.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/cached_plan_runner.h"
#include "telvo/db/runner/eof_runner.h"
#include "telvo/db/runner/idhack_runner.h"
#include "telvo/db/runner/multi_plan_runner.h"
#include "telvo/db/runner/single_solution_runner.h"
#include "telvo/db/runner/stage_builder.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// "error processing query: <query> <reason>", the text of every selection
// error.
Status queryError(const CanonicalQuery& query, const std::string& reason) {
    return Status(ErrorCode::BadValue, "error processing query: " + query.toString() + " " + reason);
}

// One entry per finished index of the collection, in catalog order; with
// firstField, only the indexes whose key pattern starts with that field.
std::vector<IndexEntry> finishedIndexEntries(const Collection* collection, const std::string* firstField = nullptr) {
    std::vector<IndexEntry> entries;
    const IndexCatalog* catalog = collection->getIndexCatalog();
    // Passing false leaves out indexes that are still being built, which could not yet answer a
    // query completely.
    IndexCatalog::IndexIterator it = catalog->getIndexIterator(false);
    while (it.more()) {
        const IndexDescriptor* desc = it.next();
        // Only the leading field counts: for field "a" the index {a: 1, b: 1} is kept and {b: 1,
        // a: 1} is dropped. The names must match exactly, so "a.b" does not match "a".
        if (firstField && desc->keyPattern().firstElement().fieldNameSlice() != StringData(*firstField))
            continue;
        entries.emplace_back(desc->keyPattern(), catalog->isMultikey(desc), desc->isSparse(), desc->indexName(),
                             desc->infoObj());
    }
    return entries;
}

// Whether a query on ns may scan its collection even under "notablescan".
bool tableScanAlwaysAllowed(const CanonicalQuery& query) {
    // The ".system." test matches anywhere in the name, while rfind with position 0 matches only
    // at the start: "local.x" is exempt and "mylocal.x" is not.
    const std::string& ns = query.getParsed().getNs();
    return query.getParsed().getFilter().isEmpty() || ns.find(".system.") != std::string::npos ||
           ns.rfind("local.", 0) == 0;
}

// A zero or negative number to return does not count as a limit here. Both the cached path and
// full planning use this test to prefer a plan without a blocking sort.
bool hasLimitAndSort(const CanonicalQuery& query) {
    return query.getParsed().getNumToReturn() > 0 && !query.getParsed().getSort().isEmpty();
}

// The query and solution leave their unique_ptrs here, so the caller's pointers are empty
// afterwards. The stages must already have been built from the solution, because the caller can no
// longer reach it once it has been moved in.
Runner* singleSolutionRunner(Collection* collection,
                             std::unique_ptr<CanonicalQuery> query,
                             std::unique_ptr<QuerySolution> soln,
                             PlanStage* root,
                             WorkingSet* ws) {
    return new SingleSolutionRunner(collection, query.release(), soln.release(), root, ws);
}

// The runner over the plan the collection's plan cache kept for the query's
// shape; null (query still the caller's) when nothing is cached or the
// cached plan no longer fits, and full planning follows.
Runner* runnerFromCache(Collection* collection,
                        std::unique_ptr<CanonicalQuery>& canonicalQuery,
                        const QueryPlannerParams& plannerParams) {
    // Each early return below leaves canonicalQuery untouched, which is why it comes in by
    // reference: the caller goes on to plan with the same object. It is moved or released only
    // once a runner is certain.
    if (!PlanCache::shouldCacheQuery(*canonicalQuery))
        return nullptr;
    std::unique_ptr<CachedSolution> cs;
    if (!getPlanCache(collection)->get(*canonicalQuery, &cs).isOK())
        return nullptr;
    std::unique_ptr<QuerySolution> qs;
    std::unique_ptr<QuerySolution> backupQs;
    if (!QueryPlanner::planFromCache(*canonicalQuery, plannerParams, *cs, &qs, &backupQs).isOK())
        return nullptr;

    PlanStage* root = nullptr;
    WorkingSet* ws = nullptr;
    // This test comes before the count conversion and the ordinary cached run, so a limited sorted
    // query with a backup never starts the main cached solution.
    if (backupQs && hasLimitAndSort(*canonicalQuery)) {
        // The backup avoids the blocking sort, which a limited sorted query
        // prefers outright.
        qs.reset();
        verify(StageBuilder::build(*backupQs, &root, &ws));
        return singleSolutionRunner(collection, std::move(canonicalQuery), std::move(backupQs), root, ws);
    }
    // convertToCountPlan changes qs in place, so the stages are built only after it succeeds. When
    // it refuses, qs is unchanged and runs below as an ordinary cached plan.
    if ((plannerParams.options & QueryPlannerParams::COUNT_QUERY) && convertToCountPlan(qs.get())) {
        verify(StageBuilder::build(*qs, &root, &ws));
        backupQs.reset();
        return singleSolutionRunner(collection, std::move(canonicalQuery), std::move(qs), root, ws);
    }
    verify(StageBuilder::build(*qs, &root, &ws));
    auto* runner = new CachedPlanRunner(collection, canonicalQuery.release(), qs.release(), root, ws);
    // The backup gets its own stage tree and working set, built now and handed over together with
    // its solution, so the runner has both plans complete from the start.
    if (backupQs) {
        PlanStage* backupRoot = nullptr;
        WorkingSet* backupWs = nullptr;
        verify(StageBuilder::build(*backupQs, &backupRoot, &backupWs));
        runner->setBackupPlan(backupQs.release(), backupRoot, backupWs);
    }
    return runner;
}

}  // namespace

// Takes ownership of the query from the moment it is wrapped below: on an error return the query
// is destroyed and *out stays null, on success it has gone to the runner. The order of the steps
// matters, since the options, index list and shard key must be settled before the cache and the
// planner read them.
Status getRunner(Collection* collection, CanonicalQuery* rawCanonicalQuery, Runner** out, std::uint64_t plannerOptions) {
    verify(rawCanonicalQuery);
    verify(out);
    *out = nullptr;
    std::unique_ptr<CanonicalQuery> canonicalQuery(rawCanonicalQuery);

    if (!collection) {
        // The name is copied before the release, because release() empties canonicalQuery and the
        // order in which constructor arguments are evaluated is not fixed.
        const std::string ns = canonicalQuery->getParsed().getNs();
        *out = new EOFRunner(canonicalQuery.release(), ns);
        return Status::OK();
    }

    // An _id lookup needs neither the planner nor the plan cache. If the collection has no _id
    // index, the query falls through to ordinary planning.
    if (IDHackRunner::qualifies(*canonicalQuery)) {
        if (const IndexDescriptor* const idIndex = collection->getIndexCatalog()->findIdIndex()) {
            *out = new IDHackRunner(collection, canonicalQuery.release(), idIndex);
            return Status::OK();
        }
    }

    QueryPlannerParams plannerParams;
    plannerParams.indices = finishedIndexEntries(collection);

    std::unique_ptr<AllowedIndices> allowedIndices;
    // When an index filter is set for this query, only the listed indexes remain as candidates.
    // The flag records that the list was narrowed, and is copied into the cache data of competing
    // solutions further down.
    if (getQuerySettings(collection)->getAllowedIndices(*canonicalQuery, &allowedIndices)) {
        keepAllowedIndexEntries(allowedIndices->indexKeyPatterns, &plannerParams.indices);
        plannerParams.indexFiltersApplied = true;
    }

    const LiteParsedQuery& parsed = canonicalQuery->getParsed();
    // A tailable cursor follows insertion order, so it needs a capped collection and either no
    // sort or exactly {$natural: 1}; {$natural: -1} is refused, as is {a: 1}.
    if (parsed.getOptions() & IDHackRunner::kQueryOptionCursorTailable) {
        if (!collection->isCapped())
            return queryError(*canonicalQuery, "tailable cursor requested on non capped collection");
        const BSONObj natural = BSONObjBuilder().append("$natural", 1).obj();
        if (!parsed.getSort().isEmpty() && parsed.getSort().woCompare(natural) != 0)
            return queryError(*canonicalQuery,
                              "invalid sort specified for tailable cursor: " + parsed.getSort().toString());
    }

    plannerParams.options = plannerOptions;
    // The exemption only keeps the server-wide setting from adding the flag; a NO_TABLE_SCAN
    // passed in by the caller stays in force. Collection scans are then offered just when the flag
    // is absent, so with the setting on, a filter on "test.users" must be answered from an index.
    if (storageGlobalParams.noTableScan && !tableScanAlwaysAllowed(*canonicalQuery))
        plannerParams.options |= QueryPlannerParams::NO_TABLE_SCAN;
    if (!(plannerParams.options & QueryPlannerParams::NO_TABLE_SCAN))
        plannerParams.options |= QueryPlannerParams::INCLUDE_COLLSCAN;

    // Filtering by shard needs the shard key. Without metadata for the namespace there is no key
    // to filter by, so the option is cleared rather than passed on with an empty pattern.
    if (plannerParams.options & QueryPlannerParams::INCLUDE_SHARD_FILTER) {
        CollectionShardingViewPtr metadata = shardingFace().getCollectionMetadata(canonicalQuery->getParsed().getNs());
        if (metadata)
            plannerParams.shardKey = metadata->getKeyPattern();
        else
            plannerParams.options &= ~static_cast<std::uint64_t>(QueryPlannerParams::INCLUDE_SHARD_FILTER);
    }

    // The cache is consulted before the two options below are added, so they affect full planning
    // only. A null result means canonicalQuery is still owned here.
    if (Runner* cached = runnerFromCache(collection, canonicalQuery, plannerParams)) {
        *out = cached;
        return Status::OK();
    }

    if (indexIntersectionEnabled())
        plannerParams.options |= QueryPlannerParams::INDEX_INTERSECTION;
    plannerParams.options |= QueryPlannerParams::KEEP_MUTATIONS;

    std::vector<std::unique_ptr<QuerySolution>> solutions;
    const Status status = QueryPlanner::plan(*canonicalQuery, plannerParams, &solutions);
    // The planner's reason is kept in the text, but the caller sees BadValue whatever code the
    // planner returned.
    if (!status.isOK())
        return queryError(*canonicalQuery, "planner returned error: " + status.reason());
    if (solutions.empty())
        return queryError(*canonicalQuery, "No query solutions");

    PlanStage* root = nullptr;
    WorkingSet* ws = nullptr;
    // For a count, the first solution that reduces to a key range count wins without any trial
    // against the others. Solutions that refuse the conversion are left unchanged, so they can
    // still be used below.
    if (plannerParams.options & QueryPlannerParams::COUNT_QUERY) {
        for (std::size_t i = 0; i < solutions.size(); ++i) {
            if (convertToCountPlan(solutions[i].get())) {
                verify(StageBuilder::build(*solutions[i], &root, &ws));
                *out = singleSolutionRunner(collection, std::move(canonicalQuery), std::move(solutions[i]), root, ws);
                return Status::OK();
            }
        }
    }

    // With one solution there is nothing to compare, so it runs directly.
    if (solutions.size() == 1) {
        verify(StageBuilder::build(*solutions[0], &root, &ws));
        *out = singleSolutionRunner(collection, std::move(canonicalQuery), std::move(solutions[0]), root, ws);
        return Status::OK();
    }

    // A blocking sort must read its whole input before giving the first result, which wastes the
    // limit. For a limit of 10, a plan that already yields sorted order can stop after 10 results,
    // so the first such plan is taken without a trial.
    if (hasLimitAndSort(*canonicalQuery)) {
        for (std::size_t i = 0; i < solutions.size(); ++i) {
            if (!solutions[i]->hasBlockingSort) {
                verify(StageBuilder::build(*solutions[i], &root, &ws));
                *out = singleSolutionRunner(collection, std::move(canonicalQuery), std::move(solutions[i]), root, ws);
                return Status::OK();
            }
        }
    }

    // The query is released into the runner here, so canonicalQuery is null from this line on and
    // the loop must not use it.
    auto mpr = std::make_unique<MultiPlanRunner>(collection, canonicalQuery.release());
    for (std::size_t i = 0; i < solutions.size(); ++i) {
        // Not every solution need carry cache data, hence the test. The flag has to be set before
        // the solution is released to the runner below.
        if (solutions[i]->cacheData)
            solutions[i]->cacheData->indexFilterApplied = plannerParams.indexFiltersApplied;
        verify(StageBuilder::build(*solutions[i], &root, &ws));
        mpr->addPlan(solutions[i].release(), root, ws);
    }
    *out = mpr.release();
    return Status::OK();
}

// Finds the collection through the current client context, so the caller must have one open on a
// database. A collection missing from that database gives the end-of-file runner of the other
// overload.
Status getRunner(CanonicalQuery* rawCanonicalQuery, Runner** out, std::uint64_t plannerOptions) {
    verify(rawCanonicalQuery);
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    // This function already owns the query, so it is deleted before the verify that is bound to
    // fail; otherwise it would leak.
    if (!db) {
        delete rawCanonicalQuery;
        verify(db);
    }
    return getRunner(db->getCollection(rawCanonicalQuery->getParsed().getNs()), rawCanonicalQuery, out, plannerOptions);
}

// A query that cannot be canonicalized throws through uassertStatusOK, while planning errors come
// back as the returned Status. Callers must expect both.
Status getRunnerForCount(Collection* collection, const BSONObj& query, const BSONObj& hintObj, Runner** out) {
    verify(collection);
    std::unique_ptr<CanonicalQuery> cq;
    uassertStatusOK(CanonicalQuery::canonicalize(collection->ns(), query, BSONObj(), BSONObj(), 0, 0, hintObj, &cq));
    return getRunner(collection, cq.release(), out, QueryPlannerParams::COUNT_QUERY);
}

// Works out the kind of _id query itself, for callers that have not already done so, and passes it
// to the overload below.
Status getRunnerForUpdate(Collection* collection,
                          const std::string& ns,
                          const BSONObj& query,
                          Runner** outRunner,
                          CanonicalQuery** outCanonicalQuery,
                          std::uint64_t plannerOptions) {
    const UpdateIdQuery idQuery =
        CanonicalQuery::isSimpleIdQuery(query) ? UpdateIdQuery::kSimple : UpdateIdQuery::kNotSimple;
    return getRunnerForUpdate(collection, ns, query, idQuery, outRunner, outCanonicalQuery, plannerOptions);
}

Status getRunnerForUpdate(Collection* collection,
                          const std::string& ns,
                          const BSONObj& query,
                          UpdateIdQuery idQuery,
                          Runner** outRunner,
                          CanonicalQuery** outCanonicalQuery,
                          std::uint64_t plannerOptions) {
    verify(outRunner);
    verify(outCanonicalQuery);
    *outRunner = nullptr;
    *outCanonicalQuery = nullptr;

    // On this path and the _id path no canonical query is made, so *outCanonicalQuery stays null
    // even though the call succeeds. Callers have to test it before use.
    if (!collection) {
        *outRunner = new EOFRunner(nullptr, ns);
        return Status::OK();
    }

    // The index is looked up only for a simple _id query. A null result, for either reason, leads
    // to canonicalizing and ordinary selection below.
    const IndexDescriptor* const idIndex =
        idQuery != UpdateIdQuery::kNotSimple ? collection->getIndexCatalog()->findIdIndex() : nullptr;
    if (idIndex) {
        // A query of the _id equality alone is a key as it stands, which the
        // runner copies as it would the key made of its element. The caller
        // holds its lock until the runner's lookup, which reads the index
        // found here.
        const bool idEqualityAlone =
            idQuery == UpdateIdQuery::kIdEqualityAlone || CanonicalQuery::isIdEqualityAlone(query);
        *outRunner =
            new IDHackRunner(collection, idEqualityAlone ? query : query.getField("_id").wrapInObject(), idIndex);
        return Status::OK();
    }

    std::unique_ptr<CanonicalQuery> cq;
    const Status canonStatus = CanonicalQuery::canonicalize(collection->ns(), query, &cq);
    if (!canonStatus.isOK())
        return canonStatus;

    // Keeps a plain pointer to the query, since release() empties cq. It owns nothing: the query
    // belongs to the runner after success.
    CanonicalQuery* owned = cq.get();
    const Status status = getRunner(collection, cq.release(), outRunner, plannerOptions);
    // After an error the query is gone: the caller must not be left holding
    // a pointer to it.
    if (status.isOK())
        *outCanonicalQuery = owned;
    return status;
}

// Tries to answer from index keys alone, and hands the query to ordinary selection when no index
// fits. That fallback uses the overload that reads the client context, so one must be open on the
// database even though a collection is passed in.
Status getRunnerForDistinct(Collection* collection, const BSONObj& query, const std::string& field, Runner** out) {
    verify(collection);
    verify(out);
    *out = nullptr;

    QueryPlannerParams plannerParams;
    plannerParams.options = QueryPlannerParams::NO_TABLE_SCAN;
    // A multikey index holds a key per array element and undefined for an
    // empty array, and a special index (hashed, geo, text) keys derived
    // values, so their keys are not the field's values: only B-tree indexes
    // that are not multikey may answer from their keys.
    for (IndexEntry& entry : finishedIndexEntries(collection, &field)) {
        if (!entry.multikey && IndexTypeNames::pluginNameFor(entry.keyPattern) == IndexTypeNames::kBtree)
            plannerParams.indices.push_back(std::move(entry));
    }

    // _id is returned unless excluded, and it would force a document fetch with most indexes.
    // Field "a" therefore gives {_id: 0, a: 1}, which an index on a can cover, leaving the
    // projection directly over the index scan as convertToDistinctPlan requires.
    const BSONObj projection = field == "_id" ? BSONObjBuilder().append("_id", 1).obj()
                                              : BSONObjBuilder().append("_id", 0).append(field, 1).obj();
    std::unique_ptr<CanonicalQuery> cq;
    const Status canonStatus = CanonicalQuery::canonicalize(collection->ns(), query, BSONObj(), projection, &cq);
    if (!canonStatus.isOK())
        return canonStatus;

    if (plannerParams.indices.empty())
        return getRunner(cq.release(), out);

    PlanStage* root = nullptr;
    WorkingSet* ws = nullptr;
    if (!query.isEmpty()) {
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        // Failure here is not an error for the caller: collection scans were forbidden and only
        // the chosen indexes offered, so ordinary selection may still find a plan.
        if (!QueryPlanner::plan(*cq, plannerParams, &solutions).isOK())
            return getRunner(cq.release(), out);
        // The ordinary selection plans this query again from an untagged
        // tree.
        cq->root()->resetTag();
        for (std::size_t i = 0; i < solutions.size(); ++i) {
            if (convertToDistinctPlan(solutions[i].get(), field)) {
                verify(StageBuilder::build(*solutions[i], &root, &ws));
                *out = singleSolutionRunner(collection, std::move(cq), std::move(solutions[i]), root, ws);
                return Status::OK();
            }
        }
        solutions.clear();
        return getRunner(cq.release(), out);
    }

    // With no filter, any of the remaining indexes lists all the needed keys, and the first in
    // catalog order is taken. Each of them starts with the field, so its position in the key is 0,
    // and the bounds cover the whole index.
    const IndexEntry& index = plannerParams.indices.front();
    auto dn = std::make_unique<DistinctNode>();
    dn->indexKeyPattern = index.keyPattern;
    dn->direction = 1;
    IndexBoundsBuilder::allValuesBounds(dn->indexKeyPattern, &dn->bounds);
    dn->fieldNo = 0;

    std::unique_ptr<QuerySolution> soln = PlannerAnalysis::completeSolution(*cq, QueryPlannerParams(), std::move(dn));
    verify(soln);
    verify(StageBuilder::build(*soln, &root, &ws));
    *out = singleSolutionRunner(collection, std::move(cq), std::move(soln), root, ws);
    return Status::OK();
}

// Keeps the entries whose key pattern equals one of the allowed patterns, in their existing order.
// With {a: 1} and {a: 1, b: 1} present and only {a: 1} allowed, the compound index is dropped; an
// empty allowed list drops everything.
void keepAllowedIndexEntries(const std::vector<BSONObj>& allowedKeyPatterns, std::vector<IndexEntry>* indexEntries) {
    verify(indexEntries);
    std::vector<IndexEntry> kept;
    for (const IndexEntry& entry : *indexEntries) {
        for (const BSONObj& allowed : allowedKeyPatterns) {
            if (entry.keyPattern.woCompare(allowed) == 0) {
                kept.push_back(entry);
                // Stops at the first match, so a pattern listed twice does not add the same entry
                // twice.
                break;
            }
        }
    }
    indexEntries->swap(kept);
}

namespace {

// The index scan that is the one unfiltered child of node, when it is.
IndexScanNode* onlyUnfilteredIndexScanChild(QuerySolutionNode* node) {
    if (node->children.size() != 1)
        return nullptr;
    QuerySolutionNode* child = node->children[0].get();
    if (child->getType() != STAGE_IXSCAN || child->filter)
        return nullptr;
    auto* scan = static_cast<IndexScanNode*>(child);
    // Bounds marked as a simple range are refused as well, so neither conversion below ever sees
    // them.
    return scan->bounds.isSimpleRange ? nullptr : scan;
}

}  // namespace

// Replaces a fetch over an index scan with a count between two keys, which needs no documents. A
// filter on either node would have to look at each result, so it rules the conversion out. All
// checks come before the first change, so a false return leaves the solution as it was.
bool convertToCountPlan(QuerySolution* soln) {
    QuerySolutionNode* root = soln->root.get();
    if (!root || root->getType() != STAGE_FETCH || root->filter)
        return false;
    IndexScanNode* scan = onlyUnfilteredIndexScanChild(root);
    if (!scan)
        return false;

    BSONObj startKey;
    bool startKeyInclusive = true;
    BSONObj endKey;
    bool endKeyInclusive = true;
    // The bounds must form one unbroken key range. On {a: 1}, the query {a: 5} gives 5 as both
    // start and end, inclusive at each end, whereas {a: {$in: [1, 9]}} has a gap and is refused.
    if (!scan->bounds.toSingleKeyRange(&startKey, &startKeyInclusive, &endKey, &endKeyInclusive))
        return false;

    auto count = std::make_unique<CountNode>();
    count->indexKeyPattern = scan->indexKeyPattern;
    count->startKey = startKey;
    count->startKeyInclusive = startKeyInclusive;
    count->endKey = endKey;
    count->endKeyInclusive = endKeyInclusive;
    // Assigning the new root destroys the old tree, including scan, so everything needed from it
    // has been copied above.
    soln->root = std::move(count);
    return true;
}

// Swaps the index scan under a projection for a distinct scan with the same pattern, direction and
// bounds. The projection stays as the root, and a false return leaves the solution unchanged.
bool convertToDistinctPlan(QuerySolution* soln, const std::string& field) {
    QuerySolutionNode* root = soln->root.get();
    if (!root || root->getType() != STAGE_PROJECTION)
        return false;
    IndexScanNode* scan = onlyUnfilteredIndexScanChild(root);
    if (!scan)
        return false;

    auto distinct = std::make_unique<DistinctNode>();
    distinct->indexKeyPattern = scan->indexKeyPattern;
    distinct->direction = scan->direction;
    distinct->bounds = scan->bounds;
    // Counts the key fields ahead of the wanted one: in {a: 1, b: 1}, "a" gives 0 and "b" gives 1.
    // getRunnerForDistinct offers only indexes that start with the field, so for its plans this is
    // 0.
    int fieldNo = 0;
    BSONObjIterator it(scan->indexKeyPattern);
    while (it.hasMore() && it.next().fieldNameSlice() != StringData(field))
        ++fieldNo;
    distinct->fieldNo = fieldNo;
    // This destroys the old scan, so it has to come after the last read of scan.
    root->children[0] = std::move(distinct);
    return true;
}

}  // namespace telvo
