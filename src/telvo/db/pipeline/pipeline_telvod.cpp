#include "telvo/db/pipeline/pipeline_telvod.h"

#include <memory>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/document_source_cursor.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The local database as the data server offers it to $out and $geoNear.
// The stages run their own requests through the in-process client, with
// the process's rights: the aggregate command checked the caller's rights
// for what the stages do before the pipeline was built.
class TelvodImplementation final : public DocumentSourceNeedsTelvod::TelvodInterface {
public:
    DBClientBase* directClient() override {
        return &_client;
    }

    bool isSharded(const NamespaceString& ns) override {
        return shardingFace().getVersion(ns.ns().toString()).majorNumber() != 0;
    }

    bool isCapped(const NamespaceString& ns) override {
        Client::ReadContext context(ns.ns().toString());
        Collection* const collection = context.ctx().db()->getCollection(ns.ns().toString());
        return collection && collection->isCapped();
    }

private:
    DBDirectClient _client{DirectPrivilege::kInternal};
};

constexpr std::uint64_t kPipelinePlannerOptions = QueryPlannerParams::INCLUDE_COLLSCAN |
                                                  QueryPlannerParams::INCLUDE_SHARD_FILTER |
                                                  QueryPlannerParams::NO_BLOCKING_SORT;

// Drops the leading stages that first absorbs (a $limit after the input).
void coalesceIntoInput(Pipeline::SourceContainer& sources, DocumentSource& first) {
    while (!sources.empty() && first.coalesce(sources.front()))
        sources.pop_front();
}

}  // namespace

void PipelineD::prepareCursorSource(const PipelineHandle& pipeline, const ExpressionContextHandle& context) {
    Pipeline::SourceContainer& sources = pipeline->sources;

    for (const DocumentSourceHandle& stage : sources) {
        if (auto* needsTelvod = dynamic_cast<DocumentSourceNeedsTelvod*>(stage.get()))
            needsTelvod->injectTelvodInterface(std::make_shared<TelvodImplementation>());
    }

    if (!sources.empty() && sources.front()->isValidInitialSource())
        return;

    const BSONObj query = pipeline->leadingMatchQuery();
    if (!query.isEmpty() && !sources.empty())
        sources.pop_front();

    const DependencyTracker deps = pipeline->collectDependencies(query);
    const BSONObj queryProjection = deps.needsTextScore ? deps.asProjection() : BSONObj();

    const std::string ns = context->namespaceString.ns().toString();
    Client::ReadContext readContext(ns);
    Collection* const collection = readContext.ctx().db()->getCollection(ns);
    if (!collection) {
        boost::intrusive_ptr<DocumentSourceBsonArray> empty = DocumentSourceBsonArray::create(BSONObj(), context);
        coalesceIntoInput(sources, *empty);
        pipeline->prependStage(empty);
        return;
    }

    // A leading $sort is handed to the runner when the planner can deliver
    // its order without sorting in memory; otherwise it stays a stage.
    Runner* rawRunner = nullptr;
    bool sortInRunner = false;
    auto* sortStage = sources.empty() ? nullptr : dynamic_cast<DocumentSourceSort*>(sources.front().get());
    const BSONObj sortKey = sortStage ? sortStage->sortKeyDocument(false).toBson() : BSONObj();
    if (sortStage) {
        std::unique_ptr<CanonicalQuery> sortedQuery;
        if (CanonicalQuery::canonicalize(ns, query, sortKey, queryProjection, &sortedQuery).isOK() &&
            getRunner(collection, sortedQuery.release(), &rawRunner, kPipelinePlannerOptions).isOK()) {
            const boost::intrusive_ptr<DocumentSourceLimit> absorbedLimit = sortStage->absorbedLimitStage();
            sources.pop_front();
            if (absorbedLimit)
                sources.push_front(absorbedLimit);
            sortInRunner = true;
        } else {
            rawRunner = nullptr;
        }
    }
    if (!rawRunner) {
        std::unique_ptr<CanonicalQuery> canonicalQuery;
        uassertStatusOK(CanonicalQuery::canonicalize(ns, query, BSONObj(), queryProjection, &canonicalQuery));
        uassertStatusOK(getRunner(collection, canonicalQuery.release(), &rawRunner, kPipelinePlannerOptions));
    }

    // The cursor registers itself with the collection, which owns it (and
    // the runner) from here on.
    auto* cursor = new ClientCursor(collection, rawRunner, 0, BSONObj());
    verify(cursor->getRunner());
    rawRunner->setYieldPolicy(Runner::YIELD_AUTO);
    rawRunner->saveState();

    boost::intrusive_ptr<DocumentSourceCursor> input = DocumentSourceCursor::create(ns, cursor->cursorid(), context);
    input->setQuery(query);
    if (sortInRunner)
        input->setSort(sortKey);
    input->setProjection(deps.asProjection(), deps.asFieldSelection());
    coalesceIntoInput(sources, *input);
    pipeline->prependStage(input);
}

}  // namespace telvo
