#include "telvo/db/exec/distinct_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// [MinKey, MaxKey] met in orientation (+1 or -1).
Interval allValues(int orientation) {
    Interval interval = IndexBoundsBuilder::allValues();
    if (orientation < 0)
        interval.reverse();
    return interval;
}

// [start, end], both inclusive, start met first.
Interval range(int start, int end) {
    return IndexBoundsBuilder::makeRangeInterval(DOC("" << start << "" << end), true, true);
}

Interval point(const std::string& value) {
    return IndexBoundsBuilder::makePointInterval(DOC("" << value));
}

// The bounds of a two-field key pattern {a, b}.
IndexBounds boundsOf(std::vector<Interval> a, std::vector<Interval> b) {
    IndexBounds bounds;
    bounds.fields = {OrderedIntervalList("a"), OrderedIntervalList("b")};
    bounds.fields[0].intervals = std::move(a);
    bounds.fields[1].intervals = std::move(b);
    return bounds;
}

// A key's values run together, strings unquoted: {"": 1, "": "x"} is "1x".
std::string valuesOf(const BSONObj& key) {
    std::string text;
    BSONObjIterator it(key);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        text += e.type() == String ? e.str() : std::to_string(e.numberInt());
    }
    return text;
}

class DistinctScanTest : public unittest::StageCollectionTest {
protected:
    std::unique_ptr<DistinctScan> makeScan(const IndexDescriptor* index, int direction, int fieldNo,
                                           const IndexBounds& bounds) {
        DistinctParams params;
        params.descriptor = index;
        params.direction = direction;
        params.bounds = bounds;
        params.fieldNo = fieldNo;
        return std::make_unique<DistinctScan>(params, &_ws);
    }

    // One full-range scan of a one-field index {a: 1}.
    std::unique_ptr<DistinctScan> makeScanOfA(const IndexDescriptor* index, const Interval& a = allValues(1)) {
        IndexBounds bounds;
        bounds.fields = {OrderedIntervalList("a")};
        bounds.fields[0].intervals = {a};
        return makeScan(index, 1, 0, bounds);
    }

    // Works scan once, expecting ADVANCED, and answers the result's key
    // values, checking the member's form.
    std::string next(DistinctScan* scan) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        PlanStage::StageState state;
        while ((state = scan->work(&id)) == PlanStage::NEED_TIME) {
        }
        EXPECT_EQ(state, PlanStage::ADVANCED);
        if (state != PlanStage::ADVANCED)
            return "";
        WorkingSetMember* member = _ws.get(id);
        EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_IDX);
        EXPECT_FALSE(member->loc.isNull());
        EXPECT_EQ(member->keyData.size(), 1u);
        std::string values = valuesOf(member->keyData.at(0).keyData);
        _ws.free(id);
        return values;
    }

    // Works scan to its end, answering the key values of its results.
    std::vector<std::string> drainValues(DistinctScan* scan) {
        std::vector<std::string> values;
        for (int i = 0; i < 1000; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = scan->work(&id);
            if (state == PlanStage::IS_EOF)
                return values;
            if (state == PlanStage::ADVANCED) {
                values.push_back(valuesOf(_ws.get(id)->keyData.at(0).keyData));
                _ws.free(id);
            } else {
                EXPECT_EQ(state, PlanStage::NEED_TIME);
            }
        }
        ADD_FAILURE() << "the scan did not end";
        return values;
    }

    static uint64_t keysExamined(DistinctScan* scan) {
        std::unique_ptr<PlanStageStats> stats = scan->getStats();
        return static_cast<const DistinctScanStats&>(*stats->specific).keysExamined;
    }

    WorkingSet _ws;
};

TEST_F(DistinctScanTest, ReturnsTheFirstEntryOfEachRunWithinTheBounds) {
    struct Case {
        std::string name;
        BSONObj keyPattern;
        int direction;
        int fieldNo;
        IndexBounds bounds;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"first field", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({allValues(1)}, {allValues(1)}),
         {"1x", "2x", "3z"}},
        {"second field", DOC("a" << 1 << "b" << 1), 1, 1, boundsOf({allValues(1)}, {allValues(1)}),
         {"1x", "1y", "2x", "3z"}},
        {"backwards", DOC("a" << 1 << "b" << 1), -1, 0, boundsOf({allValues(-1)}, {allValues(-1)}),
         {"3z", "2x", "1y"}},
        {"descending field", DOC("a" << -1 << "b" << 1), 1, 0, boundsOf({allValues(-1)}, {allValues(1)}),
         {"3z", "2x", "1x"}},
        {"range of the first field", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({range(2, 3)}, {allValues(1)}),
         {"2x", "3z"}},
        {"two ranges of the first field", DOC("a" << 1 << "b" << 1), 1, 0,
         boundsOf({range(0, 1), range(3, 4)}, {allValues(1)}), {"1x", "3z"}},
        {"point of the second field", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({allValues(1)}, {point("y")}),
         {"1y"}},
        {"point of the first field, second field wanted", DOC("a" << 1 << "b" << 1), 1, 1,
         boundsOf({range(1, 1)}, {allValues(1)}), {"1x", "1y"}},
        {"nothing in bounds", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({range(7, 9)}, {allValues(1)}), {}},
        // The leading values fall within a and rise across it: the runs
        // come in no one order of their values.
        {"second field descending", DOC("a" << 1 << "b" << -1), 1, 1, boundsOf({allValues(1)}, {allValues(-1)}),
         {"1y", "1x", "2x", "3z"}},
        {"second field descending, backwards", DOC("a" << 1 << "b" << -1), -1, 1,
         boundsOf({allValues(-1)}, {allValues(1)}), {"3z", "2x", "1x", "1y"}},
    };
    insert({DOC("_id" << 1 << "a" << 1 << "b" << "x"), DOC("_id" << 2 << "a" << 1 << "b" << "y"),
            DOC("_id" << 3 << "a" << 2 << "b" << "x"), DOC("_id" << 4 << "a" << 3 << "b" << "z")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IndexDescriptor* index = collection()->getIndexCatalog()->findIndexByKeyPattern(c.keyPattern);
        if (!index)
            index = addIndex(c.keyPattern);
        std::unique_ptr<DistinctScan> scan = makeScan(index, c.direction, c.fieldNo, c.bounds);
        EXPECT_FALSE(scan->isEOF());
        EXPECT_EQ(drainValues(scan.get()), c.expected);

        std::unique_ptr<PlanStageStats> stats = scan->getStats();
        EXPECT_EQ(stats->stageType, STAGE_DISTINCT);
        EXPECT_TRUE(stats->common.isEOF);
        EXPECT_EQ(stats->common.advanced, c.expected.size());
        EXPECT_TRUE(stats->children.empty());
        ASSERT_NE(stats->specific, nullptr);
        EXPECT_GE(static_cast<const DistinctScanStats&>(*stats->specific).keysExamined, c.expected.size());
    }
}

TEST_F(DistinctScanTest, BoundsWithAnEmptyFieldEndAtTheFirstWorkUnexamined) {
    insert(DOC("_id" << 1 << "a" << 1 << "b" << 1));
    std::unique_ptr<DistinctScan> scan =
        makeScan(addIndex(DOC("a" << 1 << "b" << 1)), 1, 0, boundsOf({allValues(1)}, {}));
    WorkingSetID id;
    EXPECT_EQ(scan->work(&id), PlanStage::IS_EOF);
    EXPECT_TRUE(scan->isEOF());
    EXPECT_EQ(keysExamined(scan.get()), 0u);
}

TEST_F(DistinctScanTest, CountsTheKeysTheBoundsCheckerJudged) {
    insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 1), DOC("_id" << 3 << "a" << 2),
            DOC("_id" << 4 << "a" << 3)});
    std::unique_ptr<DistinctScan> scan = makeScanOfA(addIndex(DOC("a" << 1)));
    EXPECT_EQ(drainValues(scan.get()), (std::vector<std::string>{"1", "2", "3"}));
    // The first entry of each run; the second 1 is jumped over.
    EXPECT_EQ(keysExamined(scan.get()), 3u);
    std::unique_ptr<PlanStageStats> stats = scan->getStats();
    EXPECT_EQ(static_cast<const DistinctScanStats&>(*stats->clone()->specific).keysExamined, 3u);
}

TEST_F(DistinctScanTest, ReturnsEveryValueOfAMultikeyIndex) {
    struct Case {
        std::vector<std::string> docs;
        BSONObj keyPattern;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"{_id: 1, a: [1, 2]}"}, DOC("a" << 1), {"1", "2"}},
        {{"{_id: 1, a: [1, 2]}", "{_id: 2, a: [2, 3]}"}, DOC("a" << 1), {"1", "2", "3"}},
        {{"{_id: 1, a: [1, 2], b: 5}"}, DOC("a" << 1 << "b" << 1), {"15", "25"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.docs.back());
        for (const std::string& doc : c.docs)
            insert(fromjson(doc));
        const IndexDescriptor* index = addIndex(c.keyPattern);
        IndexBounds bounds;
        IndexBoundsBuilder::allValuesBounds(c.keyPattern, &bounds);
        std::unique_ptr<DistinctScan> scan = makeScan(index, 1, 0, bounds);
        EXPECT_EQ(drainValues(scan.get()), c.expected);
        scan.reset();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

TEST_F(DistinctScanTest, AYieldWithoutChangesLeavesTheScanWhereItWas) {
    insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 2), DOC("_id" << 3 << "a" << 3)});
    std::unique_ptr<DistinctScan> scan = makeScanOfA(addIndex(DOC("a" << 1)));
    EXPECT_EQ(next(scan.get()), "1");
    const uint64_t examined = keysExamined(scan.get());
    scan->prepareToYield();
    scan->recoverFromYield();
    EXPECT_EQ(keysExamined(scan.get()), examined);
    EXPECT_EQ(drainValues(scan.get()), (std::vector<std::string>{"2", "3"}));
    std::unique_ptr<PlanStageStats> stats = scan->getStats();
    EXPECT_EQ(stats->common.yields, 1u);
    EXPECT_EQ(stats->common.unyields, 1u);
}

TEST_F(DistinctScanTest, AYieldWithDeletionsGoesOnFromTheNextEntryInBounds) {
    struct Case {
        std::string name;
        Interval bounds;
        // Indexes into the documents a = 1, 2, 2, 3, deleted during a yield
        // taken after the first result.
        std::vector<size_t> deleted;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the run's first entry", allValues(1), {1}, {"1", "2", "3"}},
        {"the whole run", allValues(1), {1, 2}, {"1", "3"}},
        {"the whole run, the next value out of bounds", range(1, 2), {1, 2}, {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DiskLoc> locs = insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 2),
                                                   DOC("_id" << 3 << "a" << 2), DOC("_id" << 4 << "a" << 3)});
        std::unique_ptr<DistinctScan> scan = makeScanOfA(addIndex(DOC("a" << 1)), c.bounds);
        std::vector<std::string> values = {next(scan.get())};
        scan->prepareToYield();
        for (size_t i : c.deleted) {
            scan->invalidate(locs[i], INVALIDATION_DELETION);
            collection()->deleteDocument(locs[i]);
        }
        scan->recoverFromYield();
        for (const std::string& value : drainValues(scan.get()))
            values.push_back(value);
        EXPECT_EQ(values, c.expected);
        EXPECT_EQ(scan->getStats()->common.invalidates, c.deleted.size());
        scan.reset();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

}  // namespace
}  // namespace telvo
