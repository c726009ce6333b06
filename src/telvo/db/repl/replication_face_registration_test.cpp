/*
 * Asks replicationFace() the same questions under different process states: nothing replicating,
 * master/slave settings, and an installed replica set. Scoped helpers put a state in place and
 * take it away again, while the tests mostly keep one reference to the face, so they rely on it
 * reading the current state at each call. The fixture at the end goes through the getLastError
 * command instead; there a child process first times out, then records a slave's position in the
 * process-wide tracker and sees the same wait succeed.
 */
#include "telvo/db/operation/replication_face.h"

#include <gtest/gtest.h>


#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::Node;
using unittest::ScopedMasterSlaveSettings;
using unittest::ScopedReplSet;

// The baseline with no settings or set in place: "test" and "local" are both writable. The table
// test further down shows that "local" stays writable where "test" does not.
TEST(ReplicationFaceRegistrationTest, ThisNodeReplicatesNothingAndTakesEveryWrite) {
    ReplicationFace& replication = replicationFace();
    EXPECT_EQ(replication.mode(), ReplicationMode::kNone);
    EXPECT_FALSE(replication.isReplicating());
    EXPECT_FALSE(replication.isReplicaSetMember());
    EXPECT_TRUE(replication.isMasterForDatabase("test"));
    EXPECT_TRUE(replication.isMasterForDatabase("local"));
}

// Both calls pass a null database, so the outcome rests on the lock alone: without it the verify
// naming Lock::isW() fails, with it the same call returns. The failing call has to come first,
// because the lock is held until the end of the test.
TEST(ReplicationFaceRegistrationTest, ADatabaseClosesOnlyUnderTheGlobalWriteLock) {
    const unittest::ClientScope client("closing");
    EXPECT_TRUE(unittest::failsVerify([] { replicationFace().oplogCheckCloseDatabase(nullptr); }, "Lock::isW()"));
    Lock::GlobalWrite lock;
    replicationFace().oplogCheckCloseDatabase(nullptr);
}

// Neither the mode nor the member state decides alone whether writes are taken: the first three
// rows share kMasterSlave and kStartup, yet only the master accepts writes to "test". Among the
// replica-set rows only the primary does.
TEST(ReplicationFaceRegistrationTest, TheModeAndTheWritesTakenFollowTheSettingsAndTheReplicaSet) {
    const struct {
        Node node;
        ReplicationMode mode;
        MemberState state;
        bool takesWrites;
    } cases[] = {
        {Node::kMaster, ReplicationMode::kMasterSlave, MemberState::kStartup, true},
        {Node::kSlave, ReplicationMode::kMasterSlave, MemberState::kStartup, false},
        {Node::kDeadMasterSlave, ReplicationMode::kMasterSlave, MemberState::kStartup, false},
        {Node::kStartingMember, ReplicationMode::kReplicaSet, MemberState::kStartup, false},
        {Node::kPrimary, ReplicationMode::kReplicaSet, MemberState::kPrimary, true},
        {Node::kSecondary, ReplicationMode::kReplicaSet, MemberState::kSecondary, false},
    };
    for (const auto& row : cases) {
        // A failing row is named by the number of its Node value: the enum has no text form here.
        SCOPED_TRACE(static_cast<int>(row.node));
        // The scope ends with each pass, so the next row starts without the previous row's node.
        const unittest::ScopedNode scope(row.node);
        ReplicationFace& replication = replicationFace();
        EXPECT_EQ(row.mode, replication.mode());
        EXPECT_EQ(row.state, replication.memberState());
        EXPECT_EQ(row.takesWrites, replication.isMasterForDatabase("test"));
        // Holds for every row, also for those that refuse "test".
        EXPECT_TRUE(replication.isMasterForDatabase("local"));
    }
}

TEST(ReplicationFaceRegistrationTest, TheMajorityAndThePrefetchModeComeFromTheReplicaSet) {
    // The reference is taken before the set exists and used again after, so the face has to look
    // the set up on each call. Without a set the majority is empty, not 0, while the prefetch mode
    // is 0.
    ReplicationFace& replication = replicationFace();
    EXPECT_EQ(std::nullopt, replication.majorityCount());
    EXPECT_EQ(0, replication.indexPrefetchConfig());
    ScopedReplSet replSet;
    replSet->majority = 3;
    replSet->prefetchConfig = 1;
    EXPECT_EQ(std::optional<int>(3), replication.majorityCount());
    EXPECT_EQ(1, replication.indexPrefetchConfig());
}

TEST(ReplicationFaceRegistrationTest, AReplicaSetAnswersForItsConfigurationElectionAndShutdown) {
    ReplicationFace& replication = replicationFace();
    EXPECT_FALSE(replication.isConfiguredMember("other:27017"));
    // No set is there to receive this. The count of 1 checked after the second associateSlave()
    // shows that only the later call reached the set.
    replication.associateSlave(fromjson("{_id: 1}"), 2);
    {
        const ScopedMasterSlaveSettings slave(ReplSettings::SimpleSlave, false);
        // The source is a process-wide setting that this test changes by hand, so it also puts it
        // back by hand. The checks between are EXPECTs, which go on after a failure, so the
        // restoring line is still reached.
        const std::string previousSource = replSettings.source;
        replSettings.source = "master:27017";
        // A slave has one configured member, its source; "other:27017" is known only once the
        // replica set below is installed.
        EXPECT_TRUE(replication.isConfiguredMember("master:27017"));
        EXPECT_FALSE(replication.isConfiguredMember("other:27017"));
        replSettings.source = previousSource;
    }

    ScopedReplSet replSet;
    replSet->lastErrorDefaults = fromjson("{w: 'majority'}");
    replSet->election = OID("0123456789abcdef01234567");
    replSet->lastOther = OpTime(8, 1);
    EXPECT_TRUE(replication.isConfiguredMember("other:27017"));
    EXPECT_FALSE(replication.isConfiguredMember("stranger:27017"));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{w: 'majority'}"), replication.getLastErrorDefaults()));
    EXPECT_EQ(OID("0123456789abcdef01234567"), replication.electionId());

    replication.associateSlave(fromjson("{_id: 1}"), 2);
    // An ASSERT, because the next line indexes the first element and must not run on an empty
    // list.
    ASSERT_EQ(1u, replSet->percolated.size());
    EXPECT_EQ(2, replSet->percolated[0].second);

    EXPECT_TRUE(replication.isPrimaryOfSeveralMembers());
    EXPECT_EQ(OpTime(8, 1), replication.lastOtherOpTime());
    replication.stepDown(120);
    EXPECT_EQ(120, replSet->steppedDownFor);
    // Being primary of several needs both conditions, so each is broken alone: first a single
    // member while still primary, then three members again but secondary.
    replSet->memberCount = 1;
    EXPECT_FALSE(replication.isPrimaryOfSeveralMembers());
    replSet->memberCount = 3;
    replSet->memberState = MemberState::kSecondary;
    EXPECT_FALSE(replication.isPrimaryOfSeveralMembers());
}

// getLastError's wait for other members, through the registered face and
// the process's slave tracking.
class ReplicationWaitTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        // The writer thread of slave tracking runs as the internal user,
        // which the initializer graph makes.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        // getLastError answers from a record kept for the calling thread, so the thread that runs
        // the test body gets one here.
        lastError.initThread();
    }
};

// With w: 1 this node's own write is enough, so the command succeeds; w: 2 needs a second member
// and is refused at once instead of waiting.
TEST_F(ReplicationWaitTest, MoreThanOneMemberIsRefusedWhereNothingReplicates) {
    const BSONObj reply = run("{getLastError: 1, w: 2}");
    EXPECT_FALSE(reply.getField("ok").trueValue()) << reply.toString();
    EXPECT_EQ("cannot use 'w' > 1 when a host is not replicated", reply.getField("errmsg").str());
    EXPECT_TRUE(run("{getLastError: 1, w: 1}").getField("ok").trueValue());
}

TEST_F(ReplicationWaitTest, AMasterWaitsForItsSlavesPositionsUntilTheTimeout) {
    // Positions recorded in the process's tracker start its writer thread:
    // the test runs in a process of its own.
    unittest::expectInChild([&] {
        const ScopedMasterSlaveSettings master(ReplSettings::NotSlave, true);
        // w: 2 means the master and one slave, and no slave has reported yet, so the 20 ms run
        // out. The optime is given explicitly because the test itself writes nothing to wait for.
        const BSONObj timedOut = run("{getLastError: 1, w: 2, wtimeout: 20, wOpTime: Timestamp(50, 1)}");
        // A timeout is not a failed command: "ok" stays true and the timeout shows in "wtimeout",
        // "err" and "errmsg". "waited" marks a wait that ran out, "wtime" one that was met.
        EXPECT_TRUE(timedOut.getField("ok").trueValue()) << timedOut.toString();
        EXPECT_TRUE(timedOut.hasFieldNamed("waited")) << timedOut.toString();
        EXPECT_FALSE(timedOut.hasFieldNamed("wtime")) << timedOut.toString();
        EXPECT_TRUE(timedOut.getField("wtimeout").trueValue()) << timedOut.toString();
        EXPECT_EQ("timeout", timedOut.getField("err").str());
        EXPECT_EQ(Null, timedOut.getField("writtenTo").type());
        EXPECT_EQ("timed out waiting for slaves", timedOut.getField("errmsg").str());

        const BSONObj slave = fromjson("{host: '127.0.0.1:40001', upgradeNeeded: true}");
        // The recorded position equals the awaited optime (50, 1), and equal is enough: the same
        // request now succeeds.
        ASSERT_TRUE(globalSlaveTracking.recordPosition(fromjson("{_id: ObjectId('000000000000000000000001')}"),
                                                       slave, "local.oplog.$main", OpTime(50, 1)));
        const BSONObj replicated = run("{getLastError: 1, w: 2, wtimeout: 5000, wOpTime: Timestamp(50, 1)}");
        EXPECT_TRUE(replicated.getField("ok").trueValue()) << replicated.toString();
        EXPECT_TRUE(replicated.hasFieldNamed("wtime")) << replicated.toString();
        EXPECT_FALSE(replicated.hasFieldNamed("wtimeout")) << replicated.toString();
        EXPECT_EQ(Null, replicated.getField("err").type());
        // "writtenTo" lists the slave that has the write, not the master itself.
        EXPECT_TRUE(unittest::sameDocument(unittest::jsonArray("[{host: '127.0.0.1:40001', upgradeNeeded: true}]"),
                                           replicated.getField("writtenTo").Obj()));

        // The process-wide wait answers the same.
        EXPECT_TRUE(waitForReplication(OpTime(50, 1), 2, 0));
        // Same second, one increment later: the slave's (50, 1) does not reach (50, 2), so the
        // answer is false.
        EXPECT_FALSE(waitForReplication(OpTime(50, 2), 2, 0));
    });
}

}  // namespace
}  // namespace telvo
