/*
 * Runs StageBuilder::build on hand-made solutions over a small test catalog and checks that it
 * fails and leaves both outputs null. The fixture supplies one collection with one index, so a
 * case picks its outcome by naming that index and collection or others. A table of node factories
 * covers the lookups made under a read context, and expects one particular warning for each row.
 * The tests for a missing root and a missing context call the builder directly.
 */
#include "telvo/db/query/stage_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

class StageBuilderTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        unittest::DatabaseTest::SetUp();
        // An empty list is enough: the builder looks up the collection and its indexes, not its
        // documents.
        appendDocuments("test.c", {});
        addIndexSlot("test.c", fromjson("{a: 1}"), "a_1");
    }

    // ns is where the builder will look for the collection; it is independent of the namespace the
    // read context is opened on.
    static std::unique_ptr<QuerySolution> solutionOver(std::unique_ptr<QuerySolutionNode> root,
                                                       const std::string& ns = "test.c") {
        auto solution = std::make_unique<QuerySolution>();
        solution->ns = ns;
        solution->root = std::move(root);
        return solution;
    }

    // Builds under a read context of ns; the outputs must stay untouched on
    // failure.
    static bool build(const QuerySolution& solution, const std::string& contextNs = "test.c") {
        // The context is on test.c even when the solution names test.none. The database is then
        // found and only the collection is missing, so a count warns "(coll null)" and not "(db
        // null)".
        Client::ReadContext ctx(contextNs);
        PlanStage* root = nullptr;
        WorkingSet* ws = nullptr;
        const bool built = StageBuilder::build(solution, &root, &ws);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(ws, nullptr);
        return built;
    }
};

TEST_F(StageBuilderTest, ASolutionWithoutRootBuildsNothing) {
    QuerySolution solution;
    PlanStage* root = nullptr;
    WorkingSet* ws = nullptr;
    // The builder returns before it creates a WorkingSet, so there is nothing to free here.
    EXPECT_FALSE(StageBuilder::build(solution, &root, &ws));
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(ws, nullptr);
}

// Each lookup failure names what was missing; a node whose lookups pass
// but that has no execution stage is named by its text.
TEST_F(StageBuilderTest, FailuresNameTheMissingIndexCollectionOrNode) {
    struct Case {
        const char* what;
        // A factory and not a node, because the table is const and a unique_ptr in it could not be
        // moved into the solution. std::function also converts the pointers to derived nodes that
        // some of the lambdas return.
        std::function<std::unique_ptr<QuerySolutionNode>()> makeNode;
        const char* ns;
        const char* warning;
    };
    const auto scan = [](const char* keyPattern) {
        // Captures the pointer alone, so the text must outlive the factory, as the string literals
        // in the table do.
        return [keyPattern]() -> std::unique_ptr<QuerySolutionNode> {
            auto node = std::make_unique<IndexScanNode>();
            node->indexKeyPattern = fromjson(keyPattern);
            return node;
        };
    };
    const auto distinct = [](const char* keyPattern) {
        return [keyPattern]() -> std::unique_ptr<QuerySolutionNode> {
            auto node = std::make_unique<DistinctNode>();
            node->indexKeyPattern = fromjson(keyPattern);
            node->direction = 1;
            node->fieldNo = 0;
            return node;
        };
    };
    const auto count = [](const char* keyPattern) {
        return [keyPattern]() -> std::unique_ptr<QuerySolutionNode> {
            auto node = std::make_unique<CountNode>();
            node->indexKeyPattern = fromjson(keyPattern);
            node->startKeyInclusive = true;
            node->endKeyInclusive = true;
            return node;
        };
    };
    // The text row has no text index, yet expects "more than one text idx?": the builder tests for
    // a size other than 1, so 0 and 2 take the same branch. The fetch row expects its child's
    // warning, because the builder makes the child first and returns as soon as that is null.
    const Case cases[] = {
        {"index scan of a missing index", scan("{b: 1}"), "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"index scan of a missing collection", scan("{a: 1}"), "test.none", "Can't ixscan null ns test.none"},
        {"index scan of an existing index", scan("{a: 1}"), "test.c", "Could not build exec tree for node IXSCAN"},
        {"distinct scan of a missing index", distinct("{b: 1}"), "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"distinct scan of a missing collection", distinct("{a: 1}"), "test.none",
         "Can't distinct-scan null ns test.none"},
        {"distinct scan of an existing index", distinct("{a: 1}"), "test.c",
         "Could not build exec tree for node DISTINCT"},
        {"count of a missing index", count("{b: 1}"), "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"count of a missing collection", count("{a: 1}"), "test.none", "Can't fast-count null ns (coll null)test.none"},
        {"count of an existing index", count("{a: 1}"), "test.c", "Could not build exec tree for node COUNT"},
        {"text without a text index",
         [] { return std::make_unique<TextNode>(); },
         "test.c", "more than one text idx?"},
        {"collection scan",
         [] {
             auto node = std::make_unique<CollectionScanNode>();
             node->name = "test.c";
             return node;
         },
         "test.c", "Could not build exec tree for node COLLSCAN"},
        {"fetch over a missing index",
         [&scan] {
             auto fetch = std::make_unique<FetchNode>();
             // The first call yields the factory, the second the node.
             fetch->children.push_back(scan("{b: 1}")());
             return fetch;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QuerySolution> solution = solutionOver(c.makeNode(), c.ns);
        // A new capture for each row keeps the counts apart; four rows expect the same "Can't find
        // idx { b: 1 }" warning.
        unittest::LogCapture capture;
        EXPECT_FALSE(build(*solution));
        EXPECT_EQ(capture.count(c.warning), 1);
    }
}

// Without a current context there is no database to look in.
TEST_F(StageBuilderTest, WithoutAContextNothingIsFound) {
    // Both nodes name the index and collection that SetUp created, so the absent context is the
    // only reason left to fail.
    auto count = std::make_unique<CountNode>();
    count->indexKeyPattern = fromjson("{a: 1}");
    count->startKeyInclusive = true;
    count->endKeyInclusive = true;
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = fromjson("{a: 1}");
    PlanStage* root = nullptr;
    WorkingSet* ws = nullptr;
    unittest::LogCapture capture;
    EXPECT_FALSE(StageBuilder::build(*solutionOver(std::move(count)), &root, &ws));
    EXPECT_FALSE(StageBuilder::build(*solutionOver(std::move(scan)), &root, &ws));
    // The count case checks the database itself and says so. The index scan goes through
    // currentCollection, which turns a missing context into a null collection, so its warning is
    // the one a missing collection gives.
    EXPECT_EQ(capture.count("Can't fast-count null ns (db null)test.c"), 1);
    EXPECT_EQ(capture.count("Can't ixscan null ns test.c"), 1);
}

}  // namespace
}  // namespace telvo
