/*
 * Checks the builder from two sides: solutions that must fail, and solutions that are built and
 * run to their end. The failing cases compare the logged warning and require untouched outputs;
 * the running cases compare the stage types of the statistics tree and the values that come out.
 * Node trees are composed from the leaves up, each parent taking ownership of its children. Stages
 * point into the solution, so a solution has to stay alive until its stage tree is gone. One test
 * stops a fetch halfway to see what the scans below it passed up.
 */
#include "telvo/db/runner/stage_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/fail_point_on.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// Fixture for solutions that fail. One collection with one index is enough: a lookup of {a: 1} in
// test.c passes, {b: 1} misses the index, and test.none misses the collection.
class StageBuilderTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        unittest::DatabaseTest::SetUp();
        appendDocuments("test.c", {});
        addIndexSlot("test.c", fromjson("{a: 1}"), "a_1");
    }

    // The solution takes over root. Its ns is independent of the context that build opens, which
    // lets a case name a collection the current database does not have.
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
        // With the default context on test.c, a solution over test.none still finds a database, so
        // the collection is the only thing missing.
        Client::ReadContext ctx(contextNs);
        PlanStage* root = nullptr;
        WorkingSet* ws = nullptr;
        // The null checks below run whatever the result is, so this helper fits failing solutions
        // only; a successful build would trip them.
        const bool built = StageBuilder::build(solution, &root, &ws);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(ws, nullptr);
        return built;
    }
};

// Calls the builder directly, with no read context open: a solution without a root has to be
// refused without any help from the catalog.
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
    // Each case holds a factory instead of a node, because the solution takes ownership of its
    // tree and std::function needs a copyable callable. ns goes into the solution; the context
    // stays on test.c.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QuerySolutionNode>()> makeNode;
        const char* ns;
        const char* warning;
    };
    // No bounds are set: the index is looked up by key pattern, and none of these scans is ever
    // run.
    const auto scan = [](const char* keyPattern) {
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
    // The warnings are spelled out in full so that the reasons stay apart: a count over a missing
    // collection says "(coll null)", while the same count without a database says "(db null)" in
    // the next test.
    const Case cases[] = {
        {"index scan of a missing index", scan("{b: 1}"), "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"index scan of a missing collection", scan("{a: 1}"), "test.none", "Can't ixscan null ns test.none"},
        {"distinct scan of a missing index", distinct("{b: 1}"), "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"distinct scan of a missing collection", distinct("{a: 1}"), "test.none",
         "Can't distinct-scan null ns test.none"},
        {"count of a missing index", count("{b: 1}"), "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"count of a missing collection", count("{a: 1}"), "test.none", "Can't fast-count null ns (coll null)test.none"},
        {"text without a text index",
         [] { return std::make_unique<TextNode>(); },
         "test.c", "more than one text idx?"},
        {"a 2d search", [] { return std::make_unique<Geo2DNode>(); }, "test.c",
         "Could not build exec tree for node GEO_2D"},
        {"the second child of an AND-hash",
         [&scan] {
             // The first child can be built, since {a: 1} exists, and the second cannot. The
             // builder therefore fails while it already holds a finished child, and the outputs
             // must still stay null.
             auto node = std::make_unique<AndHashNode>();
             node->children.push_back(scan("{a: 1}")());
             node->children.push_back(scan("{b: 1}")());
             return node;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
        {"fetch over a missing index",
         [&scan] {
             // The failure starts in the leaf and has to pass up through the fetch; the warning
             // still names the index, not the fetch.
             auto fetch = std::make_unique<FetchNode>();
             fetch->children.push_back(scan("{b: 1}")());
             return fetch;
         },
         "test.c", "Can't find idx { b: 1 }in ns test.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QuerySolution> solution = solutionOver(c.makeNode(), c.ns);
        // A new capture for each case, opened before the build. A count of 1 thus also shows that
        // parent nodes do not repeat the warning of a failed child.
        unittest::LogCapture capture;
        EXPECT_FALSE(build(*solution));
        EXPECT_EQ(capture.count(c.warning), 1);
    }
}

// Without a current context there is no database to look in.
TEST_F(StageBuilderTest, WithoutAContextNothingIsFound) {
    // Both nodes ask for {a: 1} in test.c, which the fixture provides, so the missing context is
    // the only reason left to fail.
    auto count = std::make_unique<CountNode>();
    count->indexKeyPattern = fromjson("{a: 1}");
    count->startKeyInclusive = true;
    count->endKeyInclusive = true;
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = fromjson("{a: 1}");
    PlanStage* root = nullptr;
    WorkingSet* ws = nullptr;
    // One capture serves both builds because their texts differ. The index scan has the same text
    // for a missing database as for a missing collection; only the count tells them apart.
    unittest::LogCapture capture;
    EXPECT_FALSE(StageBuilder::build(*solutionOver(std::move(count)), &root, &ws));
    EXPECT_FALSE(StageBuilder::build(*solutionOver(std::move(scan)), &root, &ws));
    EXPECT_EQ(capture.count("Can't fast-count null ns (db null)test.c"), 1);
    EXPECT_EQ(capture.count("Can't ixscan null ns test.c"), 1);
}

// The stage types of a statistics tree, parents before their children.
void collectTypes(const PlanStageStats& stats, std::vector<StageType>* types) {
    // A fetch over an OR of two scans gives FETCH, OR, IXSCAN, IXSCAN. The flat list drops the
    // depth, so a chain and a branching tree with the same order of types would compare equal.
    types->push_back(stats.stageType);
    for (const auto& child : stats.children)
        collectTypes(*child, types);
}

// from and to are pasted as JSON values into an object with two unnamed fields, the lower bound
// first. "2" and "4" become {'': 2, '': 4}, and with both ends inclusive the scan covers the keys
// 2, 3 and 4.
std::unique_ptr<QuerySolutionNode> indexScanOfA(const char* from, const char* to) {
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = fromjson("{a: 1}");
    // The bounds hold one interval list per field of the key pattern, so the single-field index on
    // a gets exactly one.
    OrderedIntervalList list("a");
    list.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(
        fromjson(std::string("{'': ") + from + ", '': " + to + "}"), true, true));
    scan->bounds.fields.push_back(list);
    return scan;
}

// Wraps child in a new Node and returns it as the base type, so calls can be nested. set runs on
// the concrete type, after the child is attached, to fill in fields the base lacks. Node must be
// named at the call, as a lambda passed for set cannot be used to deduce it.
template <class Node>
std::unique_ptr<QuerySolutionNode> over(std::unique_ptr<QuerySolutionNode> child,
                                        const std::function<void(Node*)>& set = nullptr) {
    auto node = std::make_unique<Node>();
    node->children.push_back(std::move(child));
    if (set)
        set(node.get());
    return node;
}

// Keeps first ahead of second in the children, which the merge case depends on. There is no setter
// here: a caller that needs a field of Node casts the returned base pointer back.
template <class Node>
std::unique_ptr<QuerySolutionNode> overBoth(std::unique_ptr<QuerySolutionNode> first,
                                            std::unique_ptr<QuerySolutionNode> second) {
    auto node = std::make_unique<Node>();
    node->children.push_back(std::move(first));
    node->children.push_back(std::move(second));
    return node;
}

// Solutions run as the stages their nodes name, over the documents
// {_id: i, a: i} for i in 1..6 with an index on a.
class StageBuilderRunTest : public unittest::StageCollectionTest {
protected:
    void SetUp() override {
        StageCollectionTest::SetUp();
        for (int i = 1; i <= 6; ++i)
            insert(DOC("_id" << i << "a" << i));
        addIndex(DOC("a" << 1));
    }

    // Adds the documents {_id: 100 + i, a: 151 - i, loc: [i, 0]} for i in
    // 1..count under a {loc: "2d"} index.
    void addPointsOnALine(int count) {
        // a falls as the distance from the origin grows: the point (1, 0) has a = 150 and (150, 0)
        // has a = 1. The _id values start at 101, clear of the six documents from SetUp.
        for (int i = 1; i <= count; ++i) {
            // A BSON array is laid out as an object whose field names are the decimal positions,
            // so the pair is built with "0" and "1" and then appended with the array type.
            BSONObjBuilder loc;
            loc.append("0", i);
            loc.append("1", 0);
            BSONObjBuilder doc;
            doc.append("_id", 100 + i);
            doc.append("a", 151 - i);
            doc.appendArray("loc", loc.obj());
            insert(doc.obj());
        }
        addIndex(DOC("loc" << "2d"));
    }

    // Builds the solution over root and runs it to its end; the types of
    // its stage tree and the "a" (or, for a count, the number) of every
    // result.
    std::pair<std::vector<StageType>, std::vector<int>> run(std::unique_ptr<QuerySolutionNode> root) {
        auto solution = std::make_unique<QuerySolution>();
        solution->ns = kNs;
        solution->root = std::move(root);
        PlanStage* rootStage = nullptr;
        WorkingSet* wsOut = nullptr;
        EXPECT_TRUE(StageBuilder::build(*solution, &rootStage, &wsOut));
        // EXPECT_TRUE does not leave the function, so a failed build has to return here before the
        // null root is used.
        if (!rootStage)
            return {};
        // Declaration order matters: locals are destroyed in reverse, so the stage tree goes
        // first, then the working set it works on, and last the solution whose filters it points
        // at.
        std::unique_ptr<WorkingSet> ws(wsOut);
        std::unique_ptr<PlanStage> stage(rootStage);
        std::vector<int> results;
        int counted = 0;
        // The bound keeps a tree that never reports its end from hanging the test; the results
        // would then be incomplete and the comparison would fail.
        for (int i = 0; i < 1000; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = stage->work(&id);
            if (state == PlanStage::IS_EOF)
                break;
            // States other than ADVANCED carry no result for the caller, so the tree is simply
            // worked again.
            if (state != PlanStage::ADVANCED)
                continue;
            // A count stage advances once for every key it counts without handing out a member.
            // These calls are tallied and become a single result at the end.
            if (id == WorkingSet::INVALID_ID) {
                ++counted;
                continue;
            }
            // The field is read through the member, so it may come from a fetched document or from
            // index keys; the distinct scan below has no fetch and still yields a. A member
            // without the field adds nothing to the results.
            WorkingSetMember* member = ws->get(id);
            BSONElement a;
            if (member->getFieldDotted("a", &a))
                results.push_back(a.numberInt());
            // The member has been handed to this loop and nobody else gives it back; without this
            // the working set would grow with each result.
            ws->free(id);
        }
        // A count of zero adds no entry, so it looks the same as a tree without results.
        if (counted)
            results.push_back(counted);
        std::vector<StageType> types;
        collectTypes(*stage->getStats(), &types);
        return {types, results};
    }
};

TEST_F(StageBuilderRunTest, EveryNodeKindRunsAsItsStage) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QuerySolutionNode>()> makeRoot;
        std::vector<StageType> types;
        std::vector<int> results;
    };
    // Any direction can be passed in; the cases show that 1 runs forward and that 0 does not mean
    // forward but backward.
    const auto collectionScan = [](int direction) {
        auto scan = std::make_unique<CollectionScanNode>();
        scan->name = kNs;
        scan->direction = direction;
        return scan;
    };
    // Ranges in the two-child cases overlap where it matters. The OR of 1..3 and 2..4 meets 2 and
    // 3 twice and must give them once; the AND of 1..4 and 3..6 keeps just 3 and 4. Results are
    // compared in the order the root gives them.
    const Case cases[] = {
        {"a forward collection scan", [&] { return collectionScan(1); }, {STAGE_COLLSCAN}, {1, 2, 3, 4, 5, 6}},
        {"direction 0 scans backward", [&] { return collectionScan(0); }, {STAGE_COLLSCAN}, {6, 5, 4, 3, 2, 1}},
        {"an index scan with fetch", [] { return over<FetchNode>(indexScanOfA("2", "4")); },
         {STAGE_FETCH, STAGE_IXSCAN}, {2, 3, 4}},
        {"limit and skip",
         [] {
             // The nesting decides the result: the skip drops 1 and the limit then lets 2 and 3
             // through. With the limit below the skip, 1 and 2 would pass the limit and only 2
             // would be left.
             return over<LimitNode>(over<SkipNode>(over<FetchNode>(indexScanOfA("1", "6")),
                                                   [](SkipNode* n) { n->skip = 1; }),
                                    [](LimitNode* n) { n->limit = 2; });
         },
         {STAGE_LIMIT, STAGE_SKIP, STAGE_FETCH, STAGE_IXSCAN}, {2, 3}},
        {"a descending sort with a projection",
         [] {
             // The index delivers 2 to 5 ascending, so 5, 4, 3, 2 can only come from the sort.
             auto sorted = over<SortNode>(over<FetchNode>(indexScanOfA("2", "5")),
                                          [](SortNode* n) { n->pattern = fromjson("{a: -1}"); });
             // The projection must keep a, because run reads that field from each result.
             return over<ProjectionNode>(std::move(sorted),
                                         [](ProjectionNode* n) { n->projection = fromjson("{a: 1, _id: 0}"); });
         },
         {STAGE_PROJECTION, STAGE_SORT, STAGE_FETCH, STAGE_IXSCAN}, {5, 4, 3, 2}},
        {"an OR of two ranges, each record once",
         [] { return over<FetchNode>(overBoth<OrNode>(indexScanOfA("1", "3"), indexScanOfA("2", "4"))); },
         {STAGE_FETCH, STAGE_OR, STAGE_IXSCAN, STAGE_IXSCAN}, {1, 2, 3, 4}},
        {"a merge of two ranges in key order",
         [] {
             // The higher range is the first child, so simply running one child after the other
             // would give 4, 5, 1, 2; the expected 1, 2, 4, 5 needs a real merge.
             auto merge = overBoth<MergeSortNode>(indexScanOfA("4", "5"), indexScanOfA("1", "2"));
             static_cast<MergeSortNode*>(merge.get())->sort = fromjson("{a: 1}");
             return over<FetchNode>(std::move(merge));
         },
         {STAGE_FETCH, STAGE_SORT_MERGE, STAGE_IXSCAN, STAGE_IXSCAN}, {1, 2, 4, 5}},
        {"an AND-hash of two ranges",
         [] { return over<FetchNode>(overBoth<AndHashNode>(indexScanOfA("1", "4"), indexScanOfA("3", "6"))); },
         {STAGE_FETCH, STAGE_AND_HASH, STAGE_IXSCAN, STAGE_IXSCAN}, {3, 4}},
        {"an AND-sorted of two points",
         [] { return over<FetchNode>(overBoth<AndSortedNode>(indexScanOfA("3", "3"), indexScanOfA("3", "3"))); },
         {STAGE_FETCH, STAGE_AND_SORTED, STAGE_IXSCAN, STAGE_IXSCAN}, {3}},
        {"keep-mutations and the shard filter of an unsharded collection",
         [] { return over<KeepMutationsNode>(over<ShardingFilterNode>(over<FetchNode>(indexScanOfA("5", "6")))); },
         {STAGE_KEEP_MUTATIONS, STAGE_SHARDING_FILTER, STAGE_FETCH, STAGE_IXSCAN}, {5, 6}},
        {"a count of a range",
         [] {
             // The end key is exclusive, so the range from 2 to 5 covers the keys 2, 3 and 4, and
             // the count is 3.
             auto count = std::make_unique<CountNode>();
             count->indexKeyPattern = fromjson("{a: 1}");
             count->startKey = fromjson("{'': 2}");
             count->startKeyInclusive = true;
             count->endKey = fromjson("{'': 5}");
             count->endKeyInclusive = false;
             return count;
         },
         {STAGE_COUNT}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [types, results] = run(c.makeRoot());
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(results, c.results);
    }
}

TEST_F(StageBuilderRunTest, ScansHandOutKeysOnlyWhereSomethingMayReadThem) {
    // The member of the first NEED_FETCH shows what the scans below the
    // fetch gave it: with every record reported out of memory, the fetch
    // answers it before replacing the keys with the document.
    struct Case {
        // keys is the expected size of the member's key data: 0 where the builder may tell the
        // scan to leave its keys out, 1 where something above the scan may still read them.
        const char* what;
        std::function<std::unique_ptr<QuerySolutionNode>()> makeRoot;
        size_t keys;
    };
    // A parsed expression may refer to the BSON it was parsed from, so the queries are kept here
    // until all solutions of the test are gone.
    std::vector<BSONObj> filterQueries;
    // Parses from the stored query, not from a temporary, and moves the expression into the node.
    // The node owns the filter from then on, while the built stage merely points at it.
    const auto filtered = [&](std::unique_ptr<QuerySolutionNode> node, const char* query) {
        filterQueries.push_back(fromjson(query));
        StatusWithMatchExpression parsed = MatchExpressionParser::parse(filterQueries.back());
        EXPECT_TRUE(parsed.isOK());
        node->filter = std::move(parsed.getValue());
        return node;
    };
    // A fetch replaces the keys with the document, so a plain scan directly below it can omit
    // them. A filter on the way up to the fetch changes that, and so does an AND-hash or OR
    // parent. When a fetch is itself a child of an AND, the scan below it keeps its keys too.
    const Case cases[] = {
        {"a scan under a fetch", [] { return over<FetchNode>(indexScanOfA("2", "4")); }, 0},
        {"a scan under a fetch under a limit",
         [] { return over<LimitNode>(over<FetchNode>(indexScanOfA("2", "4")), [](LimitNode* n) { n->limit = 2; }); },
         0},
        {"the scans of an AND-sorted without a filter under a fetch",
         [] { return over<FetchNode>(overBoth<AndSortedNode>(indexScanOfA("3", "3"), indexScanOfA("3", "3"))); }, 0},
        {"a scan with a filter", [&] { return over<FetchNode>(filtered(indexScanOfA("2", "4"), "{a: 3}")); }, 1},
        {"the scans of an AND-sorted with a filter",
         [&] {
             // The filter sits on the AND, not on the scans. The scans have to keep their keys all
             // the same, for the parent to evaluate it on.
             return over<FetchNode>(
                 filtered(overBoth<AndSortedNode>(indexScanOfA("3", "3"), indexScanOfA("3", "3")), "{a: 3}"));
         },
         1},
        {"the scans of an AND-hash", [] {
             // No filter is involved here: being below an AND-hash is enough for the keys to be
             // kept.
             return over<FetchNode>(overBoth<AndHashNode>(indexScanOfA("1", "4"), indexScanOfA("3", "6")));
         }, 1},
        {"a scan under a fetch under an AND-hash",
         [] { return overBoth<AndHashNode>(over<FetchNode>(indexScanOfA("1", "4")), indexScanOfA("3", "6")); }, 1},
        {"a scan under a fetch under an AND-sorted",
         [] { return overBoth<AndSortedNode>(over<FetchNode>(indexScanOfA("3", "3")), indexScanOfA("3", "3")); }, 1},
        {"the scans of an OR",
         [] { return over<FetchNode>(overBoth<OrNode>(indexScanOfA("1", "3"), indexScanOfA("2", "4"))); }, 1},
    };
    // Stays active for the whole loop, so the first record any fetch touches counts as not in
    // memory.
    unittest::FailPointOn notResident(&fetchInMemoryFail);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto solution = std::make_unique<QuerySolution>();
        solution->ns = kNs;
        solution->root = c.makeRoot();
        PlanStage* rootStage = nullptr;
        WorkingSet* wsOut = nullptr;
        ASSERT_TRUE(StageBuilder::build(*solution, &rootStage, &wsOut));
        // As in run, the stage is declared last and destroyed first, ahead of its working set and
        // its solution.
        const std::unique_ptr<WorkingSet> ws(wsOut);
        const std::unique_ptr<PlanStage> stage(rootStage);
        WorkingSetID id = WorkingSet::INVALID_ID;
        // Starting from NEED_TIME lets the loop begin. Some trees need several rounds before a
        // fetch sees a record, such as an AND-hash that first has to read a child; any other state
        // ends the loop and is checked next.
        PlanStage::StageState state = PlanStage::NEED_TIME;
        for (int i = 0; i < 100 && state == PlanStage::NEED_TIME; ++i)
            state = stage->work(&id);
        ASSERT_EQ(state, PlanStage::NEED_FETCH);
        const WorkingSetMember* member = ws->get(id);
        // This state means a record location without a document, so the fetch has not replaced
        // anything yet. It says nothing about the keys themselves, which may be absent.
        EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_IDX);
        // Both children of an AND scan the same index, yet the expected size for their merged
        // member is 1, not 2.
        EXPECT_EQ(member->keyData.size(), c.keys);
    }
}

TEST_F(StageBuilderRunTest, ADistinctScanAnswersEachValueOnce) {
    // Puts a second 3 into the index; a plain scan of 2..4 would now give 2, 3, 3, 4.
    insert(DOC("_id" << 7 << "a" << 3));
    // Unlike in the failing cases, direction and fieldNo are left at the node's own defaults.
    auto distinct = std::make_unique<DistinctNode>();
    distinct->indexKeyPattern = fromjson("{a: 1}");
    OrderedIntervalList list("a");
    list.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(fromjson("{'': 2, '': 4}"), true, true));
    distinct->bounds.fields.push_back(list);
    const auto [types, results] = run(std::move(distinct));
    EXPECT_EQ(types, std::vector<StageType>{STAGE_DISTINCT});
    EXPECT_EQ(results, (std::vector<int>{2, 3, 4}));
}

// A near node without a number to return gives the nearest 100, nearest
// first.
TEST_F(StageBuilderRunTest, ANearNodeRunsAsTheTwoDNearStage) {
    // There must be more than 100 points, or the default number could not be told from returning
    // everything.
    addPointsOnALine(150);
    auto near = std::make_unique<GeoNear2DNode>();
    near->indexKeyPattern = DOC("loc" << "2d");
    near->nearQuery.centroid.flatPoint = Point(0, 0);
    near->numWanted = 0;
    const auto [types, results] = run(std::move(near));
    EXPECT_EQ(types, std::vector<StageType>{STAGE_GEO_NEAR_2D});
    std::vector<int> expected;
    // The point at distance i has a = 151 - i, so the nearest 100 run from 150 down to 51.
    for (int i = 1; i <= 100; ++i)
        expected.push_back(151 - i);
    EXPECT_EQ(results, expected);
}

TEST_F(StageBuilderRunTest, AWithinNodeRunsAsTheTwoDStage) {
    addPointsOnALine(10);
    auto within = std::make_unique<Geo2DNode>();
    within->indexKeyPattern = DOC("loc" << "2d");
    within->geoQuery = GeoQuery("loc");
    // The box spans x from 2.5 to 5.5 and y from -1 to 1, so it holds the points at x = 3, 4 and
    // 5, whose a values are 148, 147 and 146.
    ASSERT_TRUE(within->geoQuery.parseFrom(fromjson("{$within: {$box: [[2.5, -1], [5.5, 1]]}}")));
    auto [types, results] = run(std::move(within));
    EXPECT_EQ(types, std::vector<StageType>{STAGE_GEO_2D});
    // The order in which the stage finds the points is not part of what is tested, so the values
    // are sorted before comparing.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{146, 147, 148}));
}

}  // namespace
}  // namespace telvo
