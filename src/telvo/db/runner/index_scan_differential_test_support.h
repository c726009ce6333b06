// IndexScanDifferential: runs one find request as a collection scan (hint
// {$natural: 1}) and holds the other roads against it: every solution the
// planner offers, planned freely and hinted to each index of a fixed set
// (single, multikey, dotted, compound, positional, sparse and hashed), each
// also as the plan rebuilt from its cache data; and the request through the
// runner twice, racing its plans and then from the plan cache. It describes
// the first answer that differs from the scan's. Shared by the differential
// test and its fuzz target.
//
// Callers hold the global write lock and a Client::Context on the
// namespace for every call. For tests only; one thread.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/sort.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/plan_ranking_decision.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/cached_plan_runner.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/runner/stage_builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::unittest {

struct DifferentialRequest {
    BSONObj query;
    BSONObj sort;
    int skip = 0;
    int limit = 0;

    std::string toString() const {
        std::ostringstream text;
        text << "query " << query.toString() << " sort " << sort.toString() << " skip " << skip << " limit "
             << limit;
        return text.str();
    }
};

class IndexScanDifferential {
public:
    struct IndexSpec {
        const char* keyPattern;
        const char* name;
        bool sparse;
    };

    static const std::vector<IndexSpec>& indexes() {
        static const std::vector<IndexSpec> specs = {
            {"{a: 1}", "a", false},
            {"{'a.b': 1}", "ab", false},
            {"{b: 1, 'a.x': -1}", "b_ax", false},
            {"{'a.0': 1}", "a0", false},
            {"{b: 1}", "b_sparse", true},
            {"{c: 'hashed'}", "c_hashed", false},
            {"{c: -1, a: 1}", "c_a", false},
            {"{'b.x': 1}", "bx", false},
            {"{'a.x': 1}", "ax", false},
        };
        return specs;
    }

    explicit IndexScanDifferential(std::string ns) : _ns(std::move(ns)) {}

    // A fresh collection holding every index and those of docs the indexes
    // accept (a hashed field refuses arrays, a compound index parallel
    // arrays), so that the scan and the indexes see the same documents.
    void load(Database* db, const std::vector<BSONObj>& docs) const {
        if (db->getCollection(_ns))
            uassertStatusOK(db->dropCollection(_ns));
        Collection* collection = db->createCollection(_ns);
        for (const IndexSpec& index : indexes()) {
            BSONObjBuilder spec;
            spec.append("key", fromjson(index.keyPattern));
            spec.append("ns", _ns);
            spec.append("name", index.name);
            if (index.sparse)
                spec.appendBool("sparse", true);
            uassertStatusOK(collection->getIndexCatalog()->createIndex(spec.obj(), false, false));
        }
        for (const BSONObj& doc : docs)
            (void)collection->insertDocument(doc, true);
    }

    // The first road whose answer differs from the scan's, described, or
    // empty; also empty when the scan itself refuses the request, which
    // clears *compared when given.
    std::string disagreement(Collection* collection, const DifferentialRequest& request,
                             bool* compared = nullptr) const {
        const std::vector<Road> scans = runPlans(collection, request, fromjson("{$natural: 1}"));
        const bool scanAnswered = scans.size() == 1 && scans.front().answer.ok;
        if (compared)
            *compared = scanAnswered;
        if (!scanAnswered)
            return "";
        const Answer& scan = scans.front().answer;
        std::vector<BSONObj> hints = {BSONObj()};
        for (const IndexSpec& index : indexes()) {
            // A hinted sparse index holds no key for a document without the
            // field, by its contract; only the planner's own choice of it
            // must agree.
            if (!index.sparse)
                hints.push_back(fromjson(index.keyPattern));
        }
        std::vector<Road> roads;
        for (const BSONObj& hint : hints) {
            std::vector<Road> hinted = runPlans(collection, request, hint);
            std::move(hinted.begin(), hinted.end(), std::back_inserter(roads));
        }
        std::vector<Road> runner = runThroughTheRunner(collection, request);
        std::move(runner.begin(), runner.end(), std::back_inserter(roads));
        for (const Road& road : roads) {
            const std::string why = difference(request, scan, road.answer);
            if (!why.empty()) {
                return road.name + "\n  " + why + "\n  answer " + road.answer.toString() + "\n  scan   " +
                    scan.toString();
            }
        }
        return "";
    }

    // The requests whose second run through the runner was served by the
    // plan cache.
    int cachedRunnerRuns() const {
        return _cachedRunnerRuns;
    }
    // The solutions rebuilt from their cache data, and those whose rebuild
    // the planner refused.
    int rebuilds() const {
        return _rebuilds;
    }
    int refusedRebuilds() const {
        return _refusedRebuilds;
    }

private:
    // What one road answered: the documents in order, or why it failed.
    struct Answer {
        bool ok = true;
        std::string error;
        std::vector<BSONObj> docs;

        std::string toString() const {
            if (!ok)
                return "error: " + error;
            std::string text = "[";
            for (const BSONObj& doc : docs)
                text += (text.size() > 1 ? ", " : "") + doc.toString();
            return text + "]";
        }
    };
    struct Road {
        std::string name;
        Answer answer;
    };

    static Answer failed(std::string why) {
        Answer answer;
        answer.ok = false;
        answer.error = std::move(why);
        return answer;
    }

    static QueryPlannerParams plannerParams(Collection* collection) {
        QueryPlannerParams params;
        params.options = QueryPlannerParams::INDEX_INTERSECTION;
        IndexCatalog* catalog = collection->getIndexCatalog();
        IndexCatalog::IndexIterator it = catalog->getIndexIterator(false);
        while (it.more()) {
            const IndexDescriptor* desc = it.next();
            params.indices.emplace_back(desc->keyPattern(), catalog->isMultikey(desc), desc->isSparse(),
                                        desc->indexName(), desc->infoObj());
        }
        return params;
    }

    static Answer runSolution(const QuerySolution& solution) {
        PlanStage* rawRoot = nullptr;
        WorkingSet* rawWs = nullptr;
        if (!StageBuilder::build(solution, &rawRoot, &rawWs))
            return failed("no stage tree");
        const std::unique_ptr<WorkingSet> ws(rawWs);
        const std::unique_ptr<PlanStage> root(rawRoot);
        Answer answer;
        for (;;) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = root->work(&id);
            if (state == PlanStage::IS_EOF)
                return answer;
            if (state == PlanStage::ADVANCED) {
                answer.docs.push_back(ws->get(id)->obj.getOwned());
                ws->free(id);
            } else if (state != PlanStage::NEED_TIME) {
                return failed("stage state " + std::to_string(state));
            }
        }
    }

    // Every solution the planner gives for the request under hint, each
    // with its answer; a refusal or an exception is one failed road.
    std::vector<Road> runPlans(Collection* collection, const DifferentialRequest& request,
                               const BSONObj& hint) const {
        const std::string name = hint.isEmpty() ? "planned" : "hint " + hint.toString();
        std::vector<Road> roads;
        try {
            std::unique_ptr<CanonicalQuery> query;
            const Status canonical = CanonicalQuery::canonicalize(_ns, request.query, request.sort, BSONObj(),
                                                                  request.skip, request.limit, hint, &query);
            if (!canonical.isOK())
                return {{name, failed("canonicalize: " + canonical.toString())}};
            std::vector<std::unique_ptr<QuerySolution>> solutions;
            const Status planned = QueryPlanner::plan(*query, plannerParams(collection), &solutions);
            if (!planned.isOK())
                return {{name, failed("plan: " + planned.toString())}};
            for (const std::unique_ptr<QuerySolution>& solution : solutions) {
                roads.push_back({name + " " + solution->toString(), runSolution(*solution)});
                if (solution->cacheData && PlanCache::shouldCacheQuery(*query)) {
                    std::optional<Road> rebuilt = rebuiltFromCacheData(*query, collection, *solution);
                    if (rebuilt)
                        roads.push_back(std::move(*rebuilt));
                }
            }
        } catch (const DBException& e) {
            roads.push_back({name, failed(e.toString())});
        }
        return roads;
    }

    // The plan the planner rebuilds from the solution's own cache data, as
    // the plan cache hands it to a cached plan, with its answer; none when
    // the planner refuses to rebuild it, which sends the runner back to
    // planning the query.
    std::optional<Road> rebuiltFromCacheData(const CanonicalQuery& query, Collection* collection,
                                             QuerySolution& solution) const {
        const std::string name = "rebuilt from the cache data of " + solution.toString();
        PlanCache cache(_ns);
        auto why = std::make_unique<PlanRankingDecision>();
        why->stats.push_back(std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN));
        why->scores.push_back(1.0);
        why->candidateOrder.push_back(0);
        const Status added = cache.add(query, {&solution}, std::move(why));
        if (!added.isOK())
            return Road{name, failed("cache: " + added.toString())};
        std::unique_ptr<CachedSolution> cached;
        const Status found = cache.get(query, &cached);
        if (!found.isOK())
            return Road{name, failed("cache: " + found.toString())};
        std::unique_ptr<QuerySolution> rebuilt;
        std::unique_ptr<QuerySolution> backup;
        if (!QueryPlanner::planFromCache(query, plannerParams(collection), *cached, &rebuilt, &backup).isOK()) {
            ++_refusedRebuilds;
            return std::nullopt;
        }
        ++_rebuilds;
        return Road{name + "\n  as " + rebuilt->toString(), runSolution(*rebuilt)};
    }

    // The request through the runner with the collection's plan cache
    // empty, which races the plans and caches the winner, then again, which
    // a cached plan may serve.
    std::vector<Road> runThroughTheRunner(Collection* collection, const DifferentialRequest& request) const {
        getPlanCache(collection)->clear();
        std::vector<Road> roads;
        for (const char* run : {"runner", "runner again"}) {
            try {
                std::unique_ptr<CanonicalQuery> query;
                const Status canonical = CanonicalQuery::canonicalize(_ns, request.query, request.sort, BSONObj(),
                                                                      request.skip, request.limit, BSONObj(), &query);
                if (!canonical.isOK())
                    return {{run, failed("canonicalize: " + canonical.toString())}};
                Runner* raw = nullptr;
                const Status selected = getRunner(collection, query.release(), &raw);
                if (!selected.isOK())
                    return {{run, failed("get runner: " + selected.toString())}};
                const std::unique_ptr<Runner> runner(raw);
                if (dynamic_cast<CachedPlanRunner*>(runner.get()))
                    ++_cachedRunnerRuns;
                Answer answer;
                BSONObj doc;
                Runner::RunnerState state;
                while ((state = runner->getNext(&doc, nullptr)) == Runner::RUNNER_ADVANCED)
                    answer.docs.push_back(doc.getOwned());
                if (state != Runner::RUNNER_EOF)
                    answer = failed("runner state " + std::to_string(state));
                roads.push_back({run, std::move(answer)});
            } catch (const DBException& e) {
                roads.push_back({run, failed(e.toString())});
            }
        }
        return roads;
    }

    // How the answer differs from the scan's, or empty. Without a sort the
    // order is free and, under a skip or a limit, so is which documents
    // come; under a sort the sort keys come in the scan's order; with
    // neither skip nor limit the documents are the scan's.
    //
    // The limit is the number wanted, which only a blocking sort enforces
    // inside the plan; the caller stops reading after it otherwise, as
    // done here.
    static std::string difference(const DifferentialRequest& request, Answer scan, Answer other) {
        if (!other.ok)
            return "failed";
        for (Answer* answer : {&scan, &other}) {
            if (request.limit > 0 && answer->docs.size() > static_cast<std::size_t>(request.limit))
                answer->docs.resize(static_cast<std::size_t>(request.limit));
        }
        if (scan.docs.size() != other.docs.size()) {
            return "answers " + std::to_string(other.docs.size()) + " documents, the scan " +
                std::to_string(scan.docs.size());
        }
        if (request.skip == 0 && request.limit == 0) {
            std::multiset<int> scanIds;
            std::multiset<int> otherIds;
            for (const BSONObj& doc : scan.docs)
                scanIds.insert(doc.getField("_id").numberInt());
            for (const BSONObj& doc : other.docs)
                otherIds.insert(doc.getField("_id").numberInt());
            if (scanIds != otherIds)
                return "answers other documents";
        }
        if (!request.sort.isEmpty()) {
            const SortStageKeyGenerator keys(request.sort, request.query);
            const BSONObj pattern = keys.comparisonPattern();
            for (std::size_t i = 0; i < scan.docs.size(); ++i) {
                if (keys.pickIndexKey(scan.docs[i]).woCompare(keys.pickIndexKey(other.docs[i]), pattern, false) != 0)
                    return "answers another order at position " + std::to_string(i);
            }
        }
        return "";
    }

    std::string _ns;
    mutable int _cachedRunnerRuns = 0;
    mutable int _rebuilds = 0;
    mutable int _refusedRebuilds = 0;
};

}  // namespace telvo::unittest
