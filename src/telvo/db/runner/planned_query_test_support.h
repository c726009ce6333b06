// PlannedQueryTest: StageCollectionTest with the steps that turn a query on
// "test.c" into runnable plans: a canonical query, the planner's parameters
// from the collection's indexes, the planner's solutions and their stage
// trees, and the collection's plan cache. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/stage_builder.h"

namespace telvo::unittest {

class PlannedQueryTest : public StageCollectionTest {
protected:
    // One solution with the stage tree built from it; the caller hands the
    // three to a runner, which takes them over.
    struct BuiltPlan {
        QuerySolution* solution = nullptr;
        PlanStage* root = nullptr;
        WorkingSet* ws = nullptr;
    };

    std::unique_ptr<CanonicalQuery> canonicalize(const BSONObj& filter, const BSONObj& sort = BSONObj()) {
        std::unique_ptr<CanonicalQuery> query;
        const Status status = CanonicalQuery::canonicalize(kNs, filter, sort, BSONObj(), &query);
        EXPECT_TRUE(status.isOK()) << status.toString();
        return query;
    }

    // Every ready index of the collection, in catalog order.
    QueryPlannerParams plannerParams() {
        QueryPlannerParams params;
        IndexCatalog* catalog = collection()->getIndexCatalog();
        IndexCatalog::IndexIterator it = catalog->getIndexIterator(false);
        while (it.more()) {
            const IndexDescriptor* desc = it.next();
            params.indices.emplace_back(desc->keyPattern(), catalog->isMultikey(desc), desc->isSparse(),
                                        desc->indexName(), desc->infoObj());
        }
        return params;
    }

    BuiltPlan build(std::unique_ptr<QuerySolution> solution) {
        BuiltPlan plan;
        EXPECT_TRUE(StageBuilder::build(*solution, &plan.root, &plan.ws));
        plan.solution = solution.release();
        return plan;
    }

    // The planner's solutions for query, each with its stage tree, in the
    // planner's order.
    std::vector<BuiltPlan> planAll(const CanonicalQuery& query) {
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        const Status status = QueryPlanner::plan(query, plannerParams(), &solutions);
        EXPECT_TRUE(status.isOK()) << status.toString();
        std::vector<BuiltPlan> plans;
        for (auto& solution : solutions)
            plans.push_back(build(std::move(solution)));
        return plans;
    }

    PlanCache* planCache() {
        return getPlanCache(collection());
    }

    // The cached entry of the query's shape, or null.
    std::unique_ptr<PlanCacheEntry> cachedEntry(const CanonicalQuery& query) {
        std::unique_ptr<PlanCacheEntry> entry;
        planCache()->getEntry(query, &entry);
        return entry;
    }
};

}  // namespace telvo::unittest
