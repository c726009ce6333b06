/*
 * Checks the decisions behind the sync thread on a three-member set, calling them directly without
 * starting the thread. One table drives the choice of the next step, another the comparison of a
 * source's position with the other members' heartbeats. Between them, a test follows a requested
 * sync source from being set to being taken. The fixture installs the configuration, and the tests
 * then write state, positions and heartbeats straight into the member.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/data_sync_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"

namespace telvo {
namespace {

using ThreadStep = ReplSetImpl::SyncStep;

// A member of a three-member set with a small oplog.
class SyncThreadTest : public unittest::ReplicaSetMemberTest {
protected:
    void SetUp() override {
        ReplicaSetMemberTest::SetUp();
        install("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:2'}, {_id: 2, host: 'c:3'}");
    }

    // Gives write access to a member's heartbeat data; id must be one of the installed 0, 1 or 2,
    // as the lookup result is not checked.
    HeartbeatInfo& heartbeat(unsigned id) {
        return rs->findById(id)->hbinfoForUpdate();
    }
};

// One row of inputs to nextSyncStep and the step it must return.
struct StepCase {
    MemberState state;
    bool blocked;
    bool haveOplog;
    bool initialSyncFlag;
    bool resyncRequested;
    ThreadStep expected;
};

// The first row sets every other condition as well, to show that being primary wins. The kStartup
// and kStartup2 rows differ only in state: both lack an oplog, but only the second may begin an
// initial sync.
TEST_F(SyncThreadTest, EachPassChoosesBetweenWaitingInitialSyncAndTheApplier) {
    const std::vector<StepCase> cases = {
        {MemberState::kPrimary, true, false, true, true, ThreadStep::kWaitAsPrimary},
        {MemberState::kSecondary, true, true, false, false, ThreadStep::kWait},
        {MemberState::kFatal, false, true, false, false, ThreadStep::kWait},
        {MemberState::kStartup, false, false, false, false, ThreadStep::kWait},
        {MemberState::kStartup2, false, false, false, false, ThreadStep::kInitialSync},
        {MemberState::kRecovering, false, true, true, false, ThreadStep::kInitialSync},
        {MemberState::kSecondary, false, true, false, true, ThreadStep::kInitialSync},
        {MemberState::kSecondary, false, true, false, false, ThreadStep::kApply},
        {MemberState::kRecovering, false, true, false, false, ThreadStep::kApply},
        {MemberState::kRollback, false, true, false, false, ThreadStep::kApply},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const StepCase& c = cases[i];
        SCOPED_TRACE(i);
        // Every input is set in each round, so nothing carries over from the row before.
        rs->driver().requestState(c.state);
        unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.blockSync = c.blocked; });
        // A default OpTime is the null position and stands for an empty oplog.
        rs->setLastOpWrittenValue(c.haveOplog ? OpTime(100, 1) : OpTime(), 0);
        if (c.initialSyncFlag)
            setInitialSyncFlag();
        else
            clearInitialSyncFlag();
        rs->setInitialSyncRequested(c.resyncRequested);
        EXPECT_EQ(c.expected, rs->nextSyncStep());
    }
}

TEST_F(SyncThreadTest, ARequestedSyncSourceIsTakenOnce) {
    rs->driver().requestState(MemberState::kSecondary);
    EXPECT_FALSE(rs->syncTargetRequestPending());
    EXPECT_EQ(nullptr, rs->takeForcedSyncSource());

    std::string errmsg;
    BSONObjBuilder reply;
    ASSERT_TRUE(rs->setRequestedSyncSource("c:3", errmsg, reply)) << errmsg;
    EXPECT_TRUE(rs->syncTargetRequestPending());
    EXPECT_EQ(rs->findById(2), rs->takeForcedSyncSource());
    EXPECT_FALSE(rs->syncTargetRequestPending());
    // The second take finds nothing, since the first one used up the request.
    EXPECT_EQ(nullptr, rs->takeForcedSyncSource());
}

TEST_F(SyncThreadTest, ASourceMoreThanThirtySecondsBehindAHealthyMemberShouldChange) {
    struct Case {
        unsigned otherSeconds;
        double health;
        MemberState state;
        bool expected;
    };
    // The source stands at second 1000: 1031 is 31 seconds ahead and counts, 1030 is exactly 30
    // and does not. The last two rows are far enough ahead but fail on health or state.
    const std::vector<Case> cases = {
        {1031, 1.0, MemberState::kSecondary, true},
        {1030, 1.0, MemberState::kSecondary, false},
        {1031, 1.0, MemberState::kPrimary, true},
        {1031, 0.0, MemberState::kSecondary, false},
        {1031, 1.0, MemberState::kRecovering, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.otherSeconds);
        heartbeat(2).opTime = OpTime(c.otherSeconds, 1);
        heartbeat(2).health = c.health;
        heartbeat(2).state = c.state;
        EXPECT_EQ(c.expected, rs->memberFarAhead(OpTime(1000, 7)));
    }
}

}  // namespace
}  // namespace telvo
