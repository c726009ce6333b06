#include "telvo/db/exec/oplog_start.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "telvo/db/catalog/capped_test_fixture.h"
#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using namespace stage_answers;

constexpr const char* kOplogNs = "local.oplog.rs";
// Three documents of this size fill one of the oplog's 4096-byte extents.
constexpr int kOplogEntrySize = 1000;
// Backward-scan time limits: switch to hopping once a match is seen, or
// never.
constexpr int kHopAtOnce = 0;
constexpr int kNeverHop = INT_MAX;

// An oplog of three 4096-byte extents: documents {_id: n, a: n} 1 .. 9 fill
// it (extents [1 2 3] [4 5 6] [7 8 9]); a tenth wraps into the first extent,
// dropping 1 and 2, and makes the first extent the one inserts fill.
class OplogStartTest : public unittest::CollectionScanTest {
protected:
    void SetUp() override {
        unittest::CollectionScanTest::SetUp();
        _ctx = std::make_unique<Client::Context>(kOplogNs);
        remakeOplog();
    }
    void TearDown() override {
        _ctx.reset();
        unittest::CollectionScanTest::TearDown();
    }

    // A new, empty oplog in place of the old one.
    void remakeOplog() {
        _ctx->db()->dropCollection(kOplogNs);
        locs.clear();
        _oplog = createCapped(kOplogNs, {4096, 4096, 4096});
    }

    void insertThrough(int last) {
        for (int n = 1; n <= last; ++n) {
            const BSONObj bare = DOC("_id" << n << "a" << n << "s" << "");
            const BSONObj doc =
                DOC("_id" << n << "a" << n << "s" << std::string(kOplogEntrySize - bare.objsize(), 'x'));
            const StatusWith<DiskLoc> loc = _oplog->insertDocument(doc, false);
            ASSERT_TRUE(loc.isOK()) << loc.getStatus().toString();
            locs[n] = loc.getValue();
        }
    }

    Collection* _oplog = nullptr;
    std::unique_ptr<Client::Context> _ctx;
    std::map<int, DiskLoc> locs;
};

struct OplogStartCase {
    const char* name;
    // Documents 1 .. docs.
    int docs;
    const char* filter;
    int timeLimitSeconds;
    // Answers, then (when invalidateAt is not 0) the DELETION of that
    // document, then the answers after it.
    std::vector<State> answers;
    int invalidateAt;
    std::vector<State> answersAfter;
    // The a of the start point, when there is one.
    std::vector<int> result;
};

const OplogStartCase kOplogStartCases[] = {
    {"an empty oplog has no start point", 0, "{a: {$gte: 1}}", kNeverHop, {T, E}, 0, {}, {}},
    {"a newest record that does not match is the start", 9, "{a: {$gte: 10}}", kHopAtOnce, {T, A}, 0, {}, {9}},
    {"the backward scan stops at the first record that does not match",
     9, "{a: {$gte: 3}}", kNeverHop, {T, T, T, T, T, T, T, T, A}, 0, {}, {2}},
    {"every record matching gives no start point",
     9, "{a: {$gte: 0}}", kNeverHop, {T, T, T, T, T, T, T, T, T, T, E}, 0, {}, {}},
    {"hopping starts at the first record of the last match's extent",
     9, "{a: {$gte: 8}}", kHopAtOnce, {T, T, A}, 0, {}, {7}},
    {"hopping tests one record per extent going back",
     9, "{a: {$gte: 6}}", kHopAtOnce, {T, T, T, A}, 0, {}, {4}},
    {"hopping past the first extent gives no start point",
     9, "{a: {$gte: 0}}", kHopAtOnce, {T, T, T, T, T, E}, 0, {}, {}},
    {"a wrapped oplog hops from its first new record, then around the ring",
     10, "{a: {$gte: 8}}", kHopAtOnce, {T, T, T, A}, 0, {}, {7}},
    {"a wrapped oplog's hopping ends on reaching the extent inserts fill",
     10, "{a: {$gte: 0}}", kHopAtOnce, {T, T, T, T, T, E}, 0, {}, {}},
    {"deleting the record under test while hopping ends the search",
     9, "{a: {$gte: 2}}", kHopAtOnce, {T, T, T}, 4, {E, E}, {}},
    {"deleting the last match while scanning back scans on to the next match",
     9, "{a: {$gte: 2}}", kHopAtOnce, {T, T}, 9, {T, T, T, A}, {1}},
};

TEST_F(OplogStartTest, FindsTheStartOfAForwardReadThatMeetsEveryMatch) {
    for (const OplogStartCase& tc : kOplogStartCases) {
        SCOPED_TRACE(tc.name);
        remakeOplog();
        insertThrough(tc.docs);
        ParsedFilter filter(tc.filter);
        WorkingSet ws;
        OplogStart stage(kOplogNs, filter.get(), &ws, tc.timeLimitSeconds);
        std::vector<int> result = checkAnswers(&stage, &ws, tc.answers);
        if (tc.invalidateAt != 0) {
            stage.prepareToYield();
            stage.invalidate(locs[tc.invalidateAt], INVALIDATION_DELETION);
            stage.recoverFromYield();
            result = checkAnswers(&stage, &ws, tc.answersAfter);
        }
        EXPECT_EQ(result, tc.result);
        EXPECT_TRUE(stage.isEOF());
        EXPECT_EQ(stage.getStats(), nullptr);
    }
}

TEST_F(OplogStartTest, HoppingRefusesExtentLinksThatLoop) {
    // In each case the middle extent is emptied and made its own
    // predecessor: hopping back from the last extent, or around the ring
    // from the first, never reaches an end.
    const struct {
        const char* name;
        int docs;
    } cases[] = {
        {"an oplog that has not wrapped", 9},
        {"a wrapped oplog", 10},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        remakeOplog();
        insertThrough(tc.docs);
        ASSERT_EQ(_oplog->details()->capLooped(), tc.docs == 10);
        const DiskLoc middle = extents(_oplog)[1];
        const DiskLoc middleFirst = middle.ext()->firstRecord;
        middle.ext()->firstRecord = DiskLoc();
        middle.ext()->xprev = middle;
        ParsedFilter filter("{a: {$gte: 0}}");
        WorkingSet ws;
        OplogStart stage(kOplogNs, filter.get(), &ws, kHopAtOnce);
        WorkingSetID id = WorkingSet::INVALID_ID;
        unittest::expectLinksRefused(
            [&] {
                while (stage.work(&id) == PlanStage::NEED_TIME) {
                }
            },
            "local.0", "more than the data files can hold, so the extent links loop");
        // The ring as it was, so that the oplog can be dropped.
        middle.ext()->xprev = extents(_oplog)[0];
        middle.ext()->firstRecord = middleFirst;
    }
}

TEST_F(OplogStartTest, TheStartPointIsABorrowedMemberAtItsRecord) {
    insertThrough(9);
    ParsedFilter filter("{a: {$gte: 5}}");
    WorkingSet ws;
    OplogStart stage(kOplogNs, filter.get(), &ws, kHopAtOnce);
    WorkingSetID id = WorkingSet::INVALID_ID;
    PlanStage::StageState state = PlanStage::NEED_TIME;
    while (state == PlanStage::NEED_TIME)
        state = stage.work(&id);
    ASSERT_EQ(state, PlanStage::ADVANCED);
    const WorkingSetMember* member = ws.get(id);
    EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_UNOWNED_OBJ);
    EXPECT_EQ(member->loc, locs[4]);
    EXPECT_EQ(member->obj.getField("a").numberInt(), 4);
}

TEST_F(OplogStartTest, AMutationNoticeChangesNothing) {
    insertThrough(9);
    ParsedFilter filter("{a: {$gte: 2}}");
    WorkingSet ws;
    OplogStart stage(kOplogNs, filter.get(), &ws, kHopAtOnce);
    stage.invalidate(locs[9], INVALIDATION_DELETION);  // before the first work: nothing
    checkAnswers(&stage, &ws, {T, T, T});
    stage.invalidate(locs[4], INVALIDATION_MUTATION);
    EXPECT_EQ(checkAnswers(&stage, &ws, {T, A}), std::vector<int>{1});
}

}  // namespace
}  // namespace telvo
