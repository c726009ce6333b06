/*
 * Checks the explain functions mostly on hand-built statistics trees, and twice on the statistics
 * of stages that really ran. Small helpers build the trees: node is the general one, and plain,
 * collScan, indexScan and shardFilter fill in common shapes. The table tests turn a tree into a
 * BSON document and compare it byte for byte with the expected one, so the order and number type
 * of the fields matter as well as their values. The last tests cover plan summaries and the tree
 * searches.
 */
#include "telvo/db/runner/explain_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "telvo/db/exec/and_hash.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/distinct_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/limit.h"
#include "telvo/db/exec/or.h"
#include "telvo/db/exec/shard_filter.h"
#include "telvo/db/exec/sort.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using StatsPtr = std::unique_ptr<PlanStageStats>;

// The fold over the comma operator appends the values from left to right, so the array keeps the
// order of the arguments. Without arguments it gives an empty array, which emptyArray relies on.
template <class... Values>
BSONObj arrayOf(const Values&... values) {
    BSONArrayBuilder array;
    (array.append(values), ...);
    return array.obj();
}

BSONObj emptyArray() {
    return arrayOf();
}

// The bounds document the scans of these trees carry.
BSONObj boundsOf(const std::string& field) {
    // For the field "a" this is { a: [ "[1, 2]" ] }. The explain code copies the bounds through
    // without reading them, so the scans' counters need not agree with them.
    BSONObjBuilder bounds;
    bounds.appendArray(field, arrayOf(std::string("[1, 2]")));
    return bounds.obj();
}

// Sets only the counters the explain record uses. The others keep the defaults of CommonStats,
// which the document tests expect to be zero.
CommonStats advancing(uint64_t advanced, uint64_t works = 0, uint64_t yields = 0) {
    CommonStats common;
    common.advanced = advanced;
    common.works = works;
    common.yields = yields;
    return common;
}

// Takes the children by value and moves them in, so the new node owns them and keeps their order.
// A null specific stands for a stage without counters of its own, which is also how the broken
// trees are made.
template <class... Children>
StatsPtr node(StageType type, CommonStats common, std::unique_ptr<SpecificStats> specific, Children... children) {
    auto stats = std::make_unique<PlanStageStats>(common, type);
    stats->specific = std::move(specific);
    (stats->children.push_back(std::move(children)), ...);
    return stats;
}

// A node that only passes results on: no specific statistics, and no works or yields.
template <class... Children>
StatsPtr plain(StageType type, uint64_t advanced, Children... children) {
    return node(type, advancing(advanced), nullptr, std::move(children)...);
}

StatsPtr collScan(uint64_t docsTested, uint64_t advanced) {
    auto specific = std::make_unique<CollectionScanStats>();
    specific->docsTested = docsTested;
    return node(STAGE_COLLSCAN, advancing(advanced), std::move(specific));
}

// For the field "a" the index is named a_1, so the cursor label reads "BtreeCursor a_1".
// keysExamined becomes nscanned, while advanced becomes nscannedObjects only under a FETCH.
StatsPtr indexScan(const std::string& field, uint64_t keysExamined, uint64_t advanced, int direction = 1) {
    auto specific = std::make_unique<IndexScanStats>();
    specific->indexType = "BtreeCursor";
    specific->indexName = field + "_1";
    specific->keyPattern = DOC(field << 1);
    specific->indexBounds = boundsOf(field);
    specific->direction = direction;
    specific->keysExamined = keysExamined;
    return node(STAGE_IXSCAN, advancing(advanced), std::move(specific));
}

// The filter's chunkSkips is what should appear as nChunkSkips in the record of the plan above it.
StatsPtr shardFilter(uint64_t chunkSkips, uint64_t advanced, StatsPtr child) {
    auto specific = std::make_unique<ShardingFilterStats>();
    specific->chunkSkips = chunkSkips;
    return node(STAGE_SHARDING_FILTER, advancing(advanced), std::move(specific), std::move(child));
}

BSONObj statsDocument(const PlanStageStats& stats) {
    BSONObjBuilder bob;
    statsToBSON(stats, &bob);
    return bob.obj();
}

// The brief explain record of tree, as its document.
BSONObj explainDocument(const PlanStageStats& tree) {
    // Starts as null so that a failed explain ends in an empty document, which then differs from
    // the expected one, instead of a read through an unset pointer.
    TypeExplain* explain = nullptr;
    const Status status = explainPlan(tree, &explain, false);
    EXPECT_TRUE(status.isOK()) << status.toString();
    std::unique_ptr<TypeExplain> owned(explain);
    return owned ? owned->toBSON() : BSONObj();
}

TEST(StatsToBSON, WritesEveryNodeWithItsCountersInOrder) {
    struct Case {
        const char* what;
        std::function<StatsPtr()> tree;
        BSONObj expected;
    };
    // With every counter at zero the table checks the names, types and order of the fields; the
    // values are left to other tests.
    const BSONObj zeroCommon = DOC("works" << 0 << "yields" << 0 << "unyields" << 0 << "invalidates" << 0
                                           << "advanced" << 0 << "needTime" << 0 << "needFetch" << 0);
    // Assembles the expected document in the order statsToBSON writes it: type, common counters,
    // isEOF, the stage's own counters, children.
    const auto withCommon = [&](const char* type, const BSONObj& specific, const BSONObj& children) {
        BSONObjBuilder b;
        b.append("type", type);
        b.appendElements(zeroCommon);
        b.append("isEOF", 0);
        b.appendElements(specific);
        b.appendArray("children", children);
        return b.obj();
    };
    const Case cases[] = {
        {"a leaf keeps an empty children array",
         [] { return plain(STAGE_LIMIT, 0); },
         withCommon("LIMIT", BSONObj(), emptyArray())},
        {"a collection scan writes docsTested",
         [] { return collScan(0, 0); },
         withCommon("COLLSCAN", DOC("docsTested" << 0), emptyArray())},
        {"an index scan writes its pattern as text, its bounds as a document and multikey as 0 or 1",
         [] { return indexScan("a", 0, 0); },
         withCommon("IXSCAN",
                    DOC("keyPattern" << "{ a: 1 }" << "bounds" << boundsOf("a")
                                     << "isMultiKey" << 0 << "yieldMovedCursor" << 0 << "dupsTested" << 0
                                     << "dupsDropped" << 0 << "seenInvalidated" << 0 << "matchTested" << 0
                                     << "keysExamined" << 0),
                    emptyArray())},
        {"an AND_HASH numbers its per-child counters",
         [] {
             // The vector's length decides how many numbered fields appear: two zeros give
             // mapAfterChild_0 and mapAfterChild_1.
             auto specific = std::make_unique<AndHashStats>();
             specific->mapAfterChild = {0, 0};
             return node(STAGE_AND_HASH, CommonStats(), std::move(specific));
         },
         withCommon("AND_HASH",
                    DOC("flaggedButPassed" << 0 << "flaggedInProgress" << 0 << "mapAfterChild_0" << 0
                                           << "mapAfterChild_1" << 0),
                    emptyArray())},
        {"an OR numbers matchTested per child",
         [] {
             // The length of matchTested, not the number of child nodes, sets the numbered fields:
             // this OR has no children yet writes matchTested_0.
             auto specific = std::make_unique<OrStats>();
             specific->matchTested = {0};
             return node(STAGE_OR, CommonStats(), std::move(specific));
         },
         withCommon("OR", DOC("dupsTested" << 0 << "dupsDropped" << 0 << "locsForgotten" << 0 << "matchTested_0" << 0),
                    emptyArray())},
        {"children follow in order, each built the same way",
         [] { return plain(STAGE_FETCH, 0, plain(STAGE_SKIP, 0), plain(STAGE_LIMIT, 0)); },
         withCommon("FETCH", BSONObj(),
                    arrayOf(withCommon("SKIP", BSONObj(), emptyArray()),
                                      withCommon("LIMIT", BSONObj(), emptyArray())))},
        {"the count stage is named COUNT",
         [] { return plain(STAGE_COUNT, 0); },
         withCommon("COUNT", BSONObj(), emptyArray())},
    };
    for (const Case& c : cases) {
        // The temporary tree lives until the end of this statement, long enough for the document
        // to be built from it.
        const BSONObj actual = statsDocument(*c.tree());
        // A byte comparison also tells a 32-bit 0 from a 64-bit 0 and notices fields in another
        // order.
        EXPECT_TRUE(actual.binaryEqual(c.expected)) << c.what << ": " << actual.toString();
    }
}

TEST(StatsToBSON, CountersPassTo64BitsAt2To30AndIsEOFIsAnInteger) {
    CommonStats common;
    // The largest counter still written as 32-bit, followed by the smallest one written as 64-bit.
    common.works = 1073741823;
    common.advanced = 1073741824;
    common.isEOF = true;
    const BSONObj doc = statsDocument(*node(STAGE_SKIP, common, nullptr));
    EXPECT_EQ(doc.getField("works").type(), NumberInt);
    EXPECT_EQ(doc.getField("works").numberLong(), 1073741823);
    EXPECT_EQ(doc.getField("advanced").type(), NumberLong);
    EXPECT_EQ(doc.getField("advanced").numberLong(), 1073741824);
    EXPECT_EQ(doc.getField("isEOF").type(), NumberInt);
    EXPECT_EQ(doc.getField("isEOF").numberInt(), 1);
}

TEST(ExplainPlan, DescribesEachPlanShapeByItsLeafAndPath) {
    struct Case {
        const char* what;
        std::function<StatsPtr()> tree;
        BSONObj expected;
    };
    const BSONObj boundsA = boundsOf("a");
    const BSONObj boundsB = boundsOf("b");
    // The counts within a case differ where it matters, so that a number read from the wrong node
    // shows up. In the first case the scan tested 7 documents and passed on 5, and the LIMIT
    // passed on 3: nscanned must be 7 and n must be 3.
    const Case cases[] = {
        {"a collection scan under a LIMIT counts documents tested and the LIMIT's results",
         [] { return plain(STAGE_LIMIT, 3, collScan(7, 5)); },
         DOC("cursor" << "BasicCursor" << "n" << 3 << "nscannedObjects" << 7 << "nscanned" << 7 << "scanAndOrder"
                      << false << "indexOnly" << false << "nChunkSkips" << 0)},
        {"an index scan under a FETCH is not covered and counts the scan's results as objects",
         [] { return plain(STAGE_FETCH, 2, indexScan("a", 9, 4)); },
         DOC("cursor" << "BtreeCursor a_1" << "isMultiKey" << false << "n" << 2 << "nscannedObjects" << 4
                      << "nscanned" << 9 << "scanAndOrder" << false << "indexOnly" << false << "nChunkSkips" << 0
                      << "indexBounds" << boundsA)},
        {"an index scan alone is covered",
         [] { return indexScan("a", 9, 4); },
         DOC("cursor" << "BtreeCursor a_1" << "isMultiKey" << false << "n" << 4 << "nscannedObjects" << 0
                      << "nscanned" << 9 << "scanAndOrder" << false << "indexOnly" << true << "nChunkSkips" << 0
                      << "indexBounds" << boundsA)},
        {"a backward index scan is labelled reverse",
         [] { return indexScan("a", 1, 1, -1); },
         DOC("cursor" << "BtreeCursor a_1 reverse" << "isMultiKey" << false << "n" << 1 << "nscannedObjects" << 0
                      << "nscanned" << 1 << "scanAndOrder" << false << "indexOnly" << true << "nChunkSkips" << 0
                      << "indexBounds" << boundsA)},
        {"a SORT above the scan and a sharding filter on the path",
         [] { return plain(STAGE_SORT, 2, shardFilter(6, 2, collScan(8, 8))); },
         DOC("cursor" << "BasicCursor" << "n" << 2 << "nscannedObjects" << 8 << "nscanned" << 8 << "scanAndOrder"
                      << true << "indexOnly" << false << "nChunkSkips" << 6)},
        {"an OR of two index scans gives two clauses and summed counts, a SORT below it stays in its clause",
         [] {
             // The clauses examined 3 and 4 keys, so the outer nscanned is 7. The FETCH above the
             // OR does not reach the clauses: both stay indexOnly with 0 objects. Only the second
             // clause has a SORT on its path, so scanAndOrder is true there and false outside.
             return plain(STAGE_FETCH, 5,
                          plain(STAGE_OR, 5, indexScan("a", 3, 2), plain(STAGE_SORT, 3, indexScan("b", 4, 3))));
         },
         [&] {
             // A lambda called on the spot, because the clauses array has to stand ahead of the
             // other fields in the expected document.
             BSONObjBuilder b;
             b.appendArray("clauses",
                      arrayOf(DOC("cursor" << "BtreeCursor a_1" << "isMultiKey" << false << "n" << 2
                                                     << "nscannedObjects" << 0 << "nscanned" << 3 << "scanAndOrder"
                                                     << false << "indexOnly" << true << "nChunkSkips" << 0
                                                     << "indexBounds" << boundsA),
                                        DOC("cursor" << "BtreeCursor b_1" << "isMultiKey" << false << "n" << 3
                                                     << "nscannedObjects" << 0 << "nscanned" << 4 << "scanAndOrder"
                                                     << true << "indexOnly" << true << "nChunkSkips" << 0
                                                     << "indexBounds" << boundsB)));
             b.appendElements(DOC("n" << 5 << "nscannedObjects" << 0 << "nscanned" << 7 << "scanAndOrder" << false
                                      << "nChunkSkips" << 0));
             return b.obj();
         }()},
        {"a clause no cursor describes is left out of the union",
         [] { return plain(STAGE_SORT_MERGE, 1, collScan(2, 1), plain(STAGE_GEO_2D, 0)); },
         [] {
             // The GEO_2D child has no cursor, so only the collection scan becomes a clause, and
             // the sums are its own 2 and 2. The union as a whole still succeeds.
             BSONObjBuilder b;
             b.appendArray("clauses", arrayOf(DOC("cursor" << "BasicCursor" << "n" << 1 << "nscannedObjects" << 2
                                                           << "nscanned" << 2 << "scanAndOrder" << false
                                                           << "indexOnly" << false << "nChunkSkips" << 0)));
             b.appendElements(DOC("n" << 1 << "nscannedObjects" << 2 << "nscanned" << 2 << "scanAndOrder" << false
                                      << "nChunkSkips" << 0));
             return b.obj();
         }()},
        {"an intersection anywhere is a Complex Plan summing its leaves",
         [] {
             // The leaves examined 5 and 6 keys, giving nscanned 11. Their objects sum to 0
             // because each leaf is explained alone, without the FETCH above it. The sharding
             // filter is the root here, which takes the direct branch when its skips are looked
             // up.
             return shardFilter(4, 1,
                                plain(STAGE_FETCH, 1,
                                      node(STAGE_AND_HASH, advancing(1), std::make_unique<AndHashStats>(),
                                           indexScan("a", 5, 3), indexScan("b", 6, 2))));
         },
         DOC("cursor" << "Complex Plan" << "n" << 1 << "nscannedObjects" << 0 << "nscanned" << 11 << "nChunkSkips"
                      << 4)},
        {"a distinct scan reads its keys examined",
         [] {
             // Carries 12 keys examined against 3 results, so nscanned and n cannot be mixed up
             // unnoticed.
             auto specific = std::make_unique<DistinctScanStats>();
             specific->keysExamined = 12;
             return node(STAGE_DISTINCT, advancing(3), std::move(specific));
         },
         DOC("cursor" << "DistinctCursor" << "n" << 3 << "nscannedObjects" << 0 << "nscanned" << 12 << "scanAndOrder"
                      << false << "nChunkSkips" << 0)},
        {"a 2dsphere near scan counts its works",
         [] { return node(STAGE_GEO_NEAR_2DSPHERE, advancing(2, 10), nullptr); },
         DOC("cursor" << "S2NearCursor" << "isMultiKey" << false << "n" << 2 << "nscannedObjects" << 10 << "nscanned"
                      << 10 << "scanAndOrder" << false << "indexOnly" << false << "nChunkSkips" << 0)},
    };
    for (const Case& c : cases) {
        // Explained without full details, so neither the yields nor the statistics document
        // belongs in the expected records.
        const BSONObj actual = explainDocument(*c.tree());
        EXPECT_TRUE(actual.binaryEqual(c.expected)) << c.what << ": " << actual.toString();
    }
}

TEST(ExplainPlan, ALeafNoCursorDescribesFailsAndStoresNothing) {
    // LIMIT and COUNT normally have a scan beneath them or stand for one; as bare leaves they fall
    // to the default of explainLeaf just as GEO_2D does.
    for (StageType leaf : {STAGE_GEO_2D, STAGE_LIMIT, STAGE_COUNT}) {
        TypeExplain* explain = nullptr;
        // The SKIP on top shows that the walk goes down to the leaf before it gives up, and asking
        // for full details shows that nothing is stored even then.
        const Status status = explainPlan(*plain(STAGE_SKIP, 0, plain(leaf, 0)), &explain, true);
        EXPECT_EQ(status.code(), ErrorCode::InternalError) << leaf;
        EXPECT_EQ(status.reason(), "cannot interpret execution plan") << leaf;
        EXPECT_EQ(explain, nullptr) << leaf;
    }
}

TEST(ExplainPlan, BrokenTreesFailTheirInternalChecks) {
    TypeExplain* explain = nullptr;
    // The expected texts are the expressions inside the verify calls of explain_plan.cpp, so
    // renaming leaf, indexStats or dss there breaks this test. The FETCH with two children fails
    // on the walk, while the two scans without statistics fail at the leaf.
    EXPECT_TRUE(unittest::failsVerify(
        [&] { explainPlan(*plain(STAGE_FETCH, 0, collScan(1, 1), collScan(1, 1)), &explain, false); },
        "isOrStage(leaf->stageType)"));
    EXPECT_TRUE(unittest::failsVerify([&] { explainPlan(*plain(STAGE_IXSCAN, 0), &explain, false); }, "indexStats"));
    EXPECT_TRUE(unittest::failsVerify([&] { explainPlan(*plain(STAGE_DISTINCT, 0), &explain, false); }, "dss"));
    // The output must still be null after all three failures.
    EXPECT_EQ(explain, nullptr);
}

TEST(ExplainPlan, FullDetailsAddTheRootsYieldsAndTheStatisticsDocument) {
    // The details are added in two places, once for ordinary plans and once for intersections; the
    // loop covers both.
    for (bool intersect : {false, true}) {
        // Only the root has yields, 3 of them, while the scans have none, so the value also shows
        // which node is read.
        const StatsPtr tree =
            intersect ? node(STAGE_AND_SORTED, advancing(0, 4, 3), nullptr, collScan(1, 1), collScan(1, 1))
                      : node(STAGE_LIMIT, advancing(0, 4, 3), nullptr, collScan(1, 1));
        TypeExplain* explain = nullptr;
        ASSERT_TRUE(explainPlan(*tree, &explain, true).isOK());
        std::unique_ptr<TypeExplain> owned(explain);
        EXPECT_EQ(owned->getNYields(), 3) << intersect;
        // The nested document must equal what statsToBSON gives for the same tree.
        EXPECT_TRUE(owned->stats.binaryEqual(statsDocument(*tree))) << intersect;
    }
}

// Runs real stages over stored documents, so the names and counters come from the stages
// themselves and not from the helpers above.
class ExplainRealPlanTest : public unittest::StageCollectionTest {};

// A fetch over a forward index scan on a_1 in [2, 4] of five documents,
// worked to its end.
TEST_F(ExplainRealPlanTest, AFetchOverAnIndexScanExplainsItsCounts) {
    for (int a = 1; a <= 5; ++a)
        insert(DOC("_id" << a << "a" << a));
    IndexScanParams params;
    params.descriptor = addIndex(DOC("a" << 1));
    params.bounds.isSimpleRange = true;
    params.bounds.startKey = DOC("" << 2);
    params.bounds.endKey = DOC("" << 4);
    // With the end included the scan returns 2, 3 and 4; without it the drain below would give two
    // results.
    params.bounds.endKeyInclusive = true;
    WorkingSet ws;
    FetchStage fetch(&ws, new IndexScan(params, &ws, nullptr), nullptr);
    // Stops the test if the scan went wrong, since every count below assumes three results. The
    // statistics are read only after this drain has worked the stages to their end.
    ASSERT_EQ(drain(&fetch, &ws).size(), 3u);

    const std::unique_ptr<PlanStageStats> stats = fetch.getStats();
    TypeExplain* explain = nullptr;
    ASSERT_TRUE(explainPlan(*stats, &explain, true).isOK());
    std::unique_ptr<TypeExplain> owned(explain);
    EXPECT_EQ(owned->getCursor(), "BtreeCursor a_1");
    EXPECT_EQ(owned->getN(), 3);
    // The FETCH makes the scan uncovered, so the three entries it passed up count as objects.
    EXPECT_EQ(owned->getNScannedObjects(), 3);
    // The key 5 beyond the end of the range is not counted as examined.
    EXPECT_EQ(owned->getNScanned(), 3);
    EXPECT_FALSE(owned->getIndexOnly());
    EXPECT_FALSE(owned->getIsMultiKey());
    EXPECT_FALSE(owned->getScanAndOrder());
    EXPECT_EQ(owned->stats.getField("type").str(), "FETCH");
    // Reaches into the first child, the index scan, to show that the document form holds the
    // counters of the stages below the root.
    EXPECT_EQ(owned->stats.getField("children").embeddedObject().firstElement().embeddedObject()
                  .getField("keysExamined").numberLong(),
              3);
}

TEST_F(ExplainRealPlanTest, ALimitedCollectionScanExplainsItsCounts) {
    for (int a = 1; a <= 5; ++a)
        insert(DOC("_id" << a));
    CollectionScanParams params;
    params.ns = kNs;
    WorkingSet ws;
    // The limit is met after two of the five documents, so the scan beneath it is not worked
    // further and reports 2 tested, not 5.
    LimitStage limit(2, &ws, new CollectionScan(params, &ws, nullptr));
    ASSERT_EQ(drain(&limit, &ws).size(), 2u);

    const BSONObj doc = explainDocument(*limit.getStats());
    EXPECT_TRUE(doc.binaryEqual(DOC("cursor" << "BasicCursor" << "n" << 2 << "nscannedObjects" << 2 << "nscanned" << 2
                                             << "scanAndOrder" << false << "indexOnly" << false << "nChunkSkips"
                                             << 0)))
        << doc.toString();
}

TEST(GetPlanInfo, NamesEveryLeafWithItsKeyPattern) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QuerySolutionNode>()> root;
        const char* summary;
    };
    // Builds an index leaf with nothing but its key pattern, the only part of it the summary
    // reads.
    const auto scan = [](const BSONObj& keyPattern) {
        auto ixscan = std::make_unique<IndexScanNode>();
        ixscan->indexKeyPattern = keyPattern;
        return ixscan;
    };
    const Case cases[] = {
        {"a collection scan", [] { return std::make_unique<CollectionScanNode>(); }, "COLLSCAN"},
        {"an OR of two index scans under a fetch",
         [&] {
             // Neither the OR nor the FETCH may appear in the summary; only the two leaves do, in
             // the order they were added.
             auto orNode = std::make_unique<OrNode>();
             orNode->children.push_back(scan(DOC("a" << 1)));
             orNode->children.push_back(scan(DOC("b" << 1)));
             auto fetch = std::make_unique<FetchNode>();
             fetch->children.push_back(std::move(orNode));
             return fetch;
         },
         "IXSCAN { a: 1 }, IXSCAN { b: 1 }"},
        {"a distinct scan shows no pattern",
         [] {
             // The pattern is set on purpose: it must stay out of the summary, since
             // getLeafStrings reads no pattern from a distinct node.
             auto distinct = std::make_unique<DistinctNode>();
             distinct->indexKeyPattern = DOC("a" << 1);
             return distinct;
         },
         "STAGE_DISTINCT"},
        {"a text leaf shows its pattern",
         [] {
             // The pattern's value is a string, which the summary shows in quotes.
             auto text = std::make_unique<TextNode>();
             text->indexKeyPattern = DOC("_fts" << "text");
             return text;
         },
         "TEXT { _fts: \"text\" }"},
    };
    for (const Case& c : cases) {
        QuerySolution solution;
        // The solution owns the root, so each case's nodes are freed at the end of its pass.
        solution.root = c.root();
        PlanInfo* info = nullptr;
        getPlanInfo(solution, &info);
        // An ASSERT, because the summary is read through this pointer two lines on.
        ASSERT_NE(info, nullptr) << c.what;
        std::unique_ptr<PlanInfo> owned(info);
        EXPECT_EQ(owned->planSummary, c.summary) << c.what;
    }
    QuerySolution solution;
    // With no place for the result the call must return without building anything, here even for a
    // solution that has no root.
    getPlanInfo(solution, nullptr);
}

TEST(StatsTrees, LeavesAndNodesAreFoundDepthFirst) {
    // Three branches, each ending in a leaf of a different type, so the order of the leaves can be
    // read off their types. Two sharding filters sit side by side to show which one a search
    // returns.
    const StatsPtr tree =
        plain(STAGE_OR, 0, plain(STAGE_FETCH, 0, collScan(1, 1)), shardFilter(1, 0, plain(STAGE_LIMIT, 0)),
              shardFilter(2, 0, plain(STAGE_SKIP, 0)));
    std::vector<const PlanStageStats*> leaves;
    getLeaves(*tree, &leaves);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0]->stageType, STAGE_COLLSCAN);
    EXPECT_EQ(leaves[1]->stageType, STAGE_LIMIT);
    EXPECT_EQ(leaves[2]->stageType, STAGE_SKIP);
    // Both the second and the third child match; the earlier one must be returned.
    EXPECT_EQ(findNode(tree.get(), STAGE_SHARDING_FILTER), tree->children[1].get());
    EXPECT_EQ(findNode(tree.get(), STAGE_SORT), nullptr);
    EXPECT_FALSE(isIntersectPlan(*tree));
    EXPECT_TRUE(isOrStage(STAGE_SORT_MERGE));
    // AND_SORTED has several children too, but it intersects their results and does not unite
    // them, so it must not pass for a union.
    EXPECT_FALSE(isOrStage(STAGE_AND_SORTED));
}

}  // namespace
}  // namespace telvo
