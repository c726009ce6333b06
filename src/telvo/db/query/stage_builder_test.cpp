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
        appendDocuments("test.c", {});
        addIndexSlot("test.c", fromjson("{a: 1}"), "a_1");
    }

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
    EXPECT_FALSE(StageBuilder::build(solution, &root, &ws));
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(ws, nullptr);
}

// Each lookup failure names what was missing; a node whose lookups pass
// but that has no execution stage is named by its text.
TEST_F(StageBuilderTest, FailuresNameTheMissingIndexCollectionOrNode) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QuerySolutionNode>()> makeNode;
        const char* ns;
        const char* warning;
    };
    const Case cases[] = {
        {"index scan of a missing index",
         [] {
             auto scan = std::make_unique<IndexScanNode>();
             scan->indexKeyPattern = fromjson("{b: 1}");
             return scan;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"index scan of a missing collection",
         [] {
             auto scan = std::make_unique<IndexScanNode>();
             scan->indexKeyPattern = fromjson("{a: 1}");
             return scan;
         },
         "test.none", "Can't ixscan null ns test.none"},
        {"index scan of an existing index",
         [] {
             auto scan = std::make_unique<IndexScanNode>();
             scan->indexKeyPattern = fromjson("{a: 1}");
             return scan;
         },
         "test.c", "Could not build exec tree for node IXSCAN"},
        {"distinct scan of a missing index",
         [] {
             auto distinct = std::make_unique<DistinctNode>();
             distinct->indexKeyPattern = fromjson("{b: 1}");
             distinct->direction = 1;
             distinct->fieldNo = 0;
             return distinct;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"distinct scan of a missing collection",
         [] {
             auto distinct = std::make_unique<DistinctNode>();
             distinct->indexKeyPattern = fromjson("{a: 1}");
             distinct->direction = 1;
             distinct->fieldNo = 0;
             return distinct;
         },
         "test.none", "Can't distinct-scan null ns test.none"},
        {"count of a missing index",
         [] {
             auto count = std::make_unique<CountNode>();
             count->indexKeyPattern = fromjson("{b: 1}");
             count->startKeyInclusive = true;
             count->endKeyInclusive = true;
             return count;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"count of a missing collection",
         [] {
             auto count = std::make_unique<CountNode>();
             count->indexKeyPattern = fromjson("{a: 1}");
             count->startKeyInclusive = true;
             count->endKeyInclusive = true;
             return count;
         },
         "test.none", "Can't fast-count null ns (coll null)test.none"},
        {"text without a text index",
         [] { return std::make_unique<TextNode>(); },
         "test.c", "more than one text idx?"},
        {"collection scan",
         [] {
             auto scan = std::make_unique<CollectionScanNode>();
             scan->name = "test.c";
             return scan;
         },
         "test.c", "Could not build exec tree for node COLLSCAN"},
        {"fetch over a missing index",
         [] {
             auto scan = std::make_unique<IndexScanNode>();
             scan->indexKeyPattern = fromjson("{b: 1}");
             auto fetch = std::make_unique<FetchNode>();
             fetch->children.push_back(std::move(scan));
             return fetch;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QuerySolution> solution = solutionOver(c.makeNode(), c.ns);
        unittest::LogCapture capture;
        EXPECT_FALSE(build(*solution));
        EXPECT_EQ(capture.count(c.warning), 1);
    }
}

}  // namespace
}  // namespace telvo
