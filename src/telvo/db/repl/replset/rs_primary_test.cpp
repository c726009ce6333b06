// Becoming and leaving primary, step-down, freeze, maintenance mode and the
// block on syncing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::LogCapture;
using unittest::makeReplSet;

// Counts the resets of the sharding state.
class ResetCountingShardingFace : public ShardingFace {
public:
    void resetShardingState() override {
        resets++;
    }
    int resets = 0;
};

// Counts the drains, and whether the global write lock was held.
class DrainRecorder : public DataSyncThreads {
public:
    void startThreads() override {}
    const Member* getSyncTarget() override {
        return nullptr;
    }
    void pauseAndDrain() override {
        drains++;
        // Sampled inside the drain, because assumePrimary takes the global write lock later and a
        // check after it returns could not tell the order.
        drainedUnderGlobalLock = Lock::isW();
    }
    int drains = 0;
    bool drainedUnderGlobalLock = false;
};

// Runs each test on a fresh three-member set in which this server is member 0, the first entry.
// Time stands still unless a test assigns clockNow, so step-down and freeze deadlines can be
// checked to the second.
class PrimaryTransitionTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        // Reads clockNow at each call, so a later assignment takes effect at once.
        rs->elect.clock = [this] { return clockNow; };
    }

    // Asks the driver for the state directly. Unlike assumePrimary, this does not require the
    // member to be an electable SECONDARY first and does not wait for a drain.
    void becomePrimary() {
        rs->driver().requestState(MemberState::kPrimary);
    }

    std::unique_ptr<ReplSet> rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    time_t clockNow = 1000;
    unittest::ScopedHook<ShardingFace, ResetCountingShardingFace> sharding;
};

// Whether a message can still be sent on port.
bool canSay(MessagingPort& port) {
    Message m;
    client_test::frameToMessage(client_test::commandReply("{ok: 1}"), m);
    // A send on a closed connection shows up as a SocketException, which becomes the result here
    // instead of ending the test.
    try {
        port.say(m);
    } catch (const SocketException&) {
        return false;
    }
    return true;
}

TEST_F(PrimaryTransitionTest, StepDownClosesClientConnectionsAndHoldsOffElections) {
    const LoopbackPair clientPair = makeLoopbackPair();
    const LoopbackPair memberPair = makeLoopbackPair();
    MessagingPort client(clientPair.server);
    MessagingPort member(memberPair.server);
    // This tag is the only difference in how the two ports are set up, so it decides which one
    // survives the step-down.
    member.tag |= ScopedConn::keepOpen;
    becomePrimary();

    LogCapture capture;
    // The qualified name runs ReplSetImpl's own stepDown, whatever ReplSet may declare under that
    // name.
    EXPECT_TRUE(rs->ReplSetImpl::stepDown(60));
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_EQ(nullptr, rs->box.getPrimary());
    // The clock's 1000 plus the 60 seconds asked for.
    EXPECT_EQ(1060, rs->elect.steppedDownUntil.load());
    EXPECT_EQ(1, capture.count("replSet info stepping down as primary secs=60"));
    EXPECT_EQ(1, capture.count("replSet closing client sockets after relinquishing primary"));
    EXPECT_FALSE(canSay(client)) << "a client connection is closed";
    EXPECT_TRUE(canSay(member)) << "a connection between members stays";
    EXPECT_EQ(1, sharding->resets);

    // The deadline itself is allowed: iAmPotentiallyHot compares with >=, so 1059 is still too
    // early and 1060 is enough.
    clockNow = 1059;
    EXPECT_FALSE(rs->iAmPotentiallyHot());
    clockNow = 1060;
    EXPECT_TRUE(rs->iAmPotentiallyHot());
    // Back before the deadline of 1060, so that only the freeze(0) below, not the passing of time,
    // can make the member eligible.
    clockNow = 1001;
    EXPECT_TRUE(rs->freeze(0));
    EXPECT_TRUE(rs->iAmPotentiallyHot()) << "unfreezing cancels the wait after a step-down";
}

TEST_F(PrimaryTransitionTest, ASecondaryDoesNotStepDown) {
    rs->driver().requestState(MemberState::kSecondary);
    // The coordinator returns no actions for a member that is not primary, and stepDown reports
    // that as false; the checks below show that no wait and no reset came with it.
    EXPECT_FALSE(rs->ReplSetImpl::stepDown(60));
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_EQ(0, rs->elect.steppedDownUntil.load());
    EXPECT_EQ(0, sharding->resets);
}

TEST_F(PrimaryTransitionTest, FreezeHoldsOffElectionsExceptOnAPrimary) {
    struct Case {
        MemberState state;
        int seconds;
        time_t until;
        const char* logged;
    };
    // A primary ignores a freeze of 30 seconds and keeps the seeded 5, while a secondary gets 1000
    // + 30 = 1030. Zero seconds clears the wait in either role.
    for (const Case& c :
         {Case{MemberState::kPrimary, 30, 5, "replSet info received freeze command but we are primary"},
          Case{MemberState::kSecondary, 30, 1030, "replSet info 'freezing' for 30 seconds"},
          Case{MemberState::kPrimary, 0, 0, "replSet info 'unfreezing'"},
          Case{MemberState::kRecovering, 0, 0, "replSet info 'unfreezing'"}}) {
        unittest::seedState(*rs, c.state);
        // A nonzero start tells a deadline left alone (5) from one that was cleared (0).
        unittest::seedCoordinator(*rs, [](ReplCoordinator::Memory& m) { m.steppedDownUntil = 5; });
        LogCapture capture;
        // freeze returns true even when a primary ignores it, so the deadline and the log line
        // carry the real check.
        EXPECT_TRUE(rs->freeze(c.seconds));
        EXPECT_EQ(c.until, rs->elect.steppedDownUntil.load()) << c.logged;
        EXPECT_EQ(1, capture.count(c.logged));
        EXPECT_EQ(c.state, rs->currentState());
    }
}

TEST_F(PrimaryTransitionTest, PotentiallyHotNeedsAnElectableSecondary) {
    struct Case {
        const char* self;
        MemberState state;
        bool hot;
    };
    // The first row meets every condition; each later row breaks just one of them: the state, the
    // priority or the arbiter flag.
    for (const Case& c : {Case{"{_id: 0, host: 'a:1'}", MemberState::kSecondary, true},
                          Case{"{_id: 0, host: 'a:1'}", MemberState::kRecovering, false},
                          Case{"{_id: 0, host: 'a:1'}", MemberState::kPrimary, false},
                          Case{"{_id: 0, host: 'a:1', priority: 0}", MemberState::kSecondary, false},
                          Case{"{_id: 0, host: 'a:1', arbiterOnly: true}", MemberState::kSecondary, false}}) {
        // A set of its own for each row, since the row's configuration differs. It does not use
        // clockNow, and no step-down wait has been set on it.
        auto set = makeReplSet(std::string(c.self) + ", {_id: 1, host: 'b:1'}");
        unittest::seedState(*set, c.state);
        EXPECT_EQ(c.hot, set->iAmPotentiallyHot()) << c.self << " " << toString(c.state);
    }
}

TEST_F(PrimaryTransitionTest, MaintenanceModeCountsItsRequests) {
    rs->driver().requestState(MemberState::kSecondary);
    LogCapture capture;
    EXPECT_TRUE(rs->setMaintenanceMode(true));
    EXPECT_TRUE(rs->setMaintenanceMode(true));
    EXPECT_TRUE(rs->setMaintenanceMode(false));
    // Two requests to enter and one to leave: 1, 2, then 1. The member stays in RECOVERING until
    // the last request is withdrawn.
    EXPECT_EQ(1, rs->_maintenanceMode.load());
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    // Entering logs the count before the request is added, 0 and then 1; leaving logs what remains
    // after it, 2 - 1 = 1.
    EXPECT_EQ(1, capture.count("replSet going into maintenance mode (0 other tasks)"));
    EXPECT_EQ(1, capture.count("replSet going into maintenance mode (1 other tasks)"));
    EXPECT_EQ(1, capture.count("leaving maintenance mode (1 other tasks)"));

    EXPECT_TRUE(rs->setMaintenanceMode(false));
    EXPECT_EQ(MemberState::kRecovering, rs->currentState()) << "the applier returns the member to SECONDARY";
    // A leave without a matching enter is refused, so the count stays at 0 and does not go
    // negative.
    EXPECT_FALSE(rs->setMaintenanceMode(false)) << "none in force";
    EXPECT_EQ(0, rs->_maintenanceMode.load());

    becomePrimary();
    // A primary refuses both directions, and neither the count nor its role changes.
    EXPECT_FALSE(rs->setMaintenanceMode(true));
    EXPECT_FALSE(rs->setMaintenanceMode(false));
    EXPECT_EQ(0, rs->_maintenanceMode.load());
    EXPECT_EQ(MemberState::kPrimary, rs->currentState());
}

TEST_F(PrimaryTransitionTest, RelinquishDependsOnTheState) {
    struct Case {
        MemberState from;
        MemberState to;
        int resets;
    };
    // Leaving STARTUP2 is the one case without a reset of the sharding state. SECONDARY and
    // RECOVERING keep their state but still reset it once.
    for (const Case& c : {Case{MemberState::kPrimary, MemberState::kSecondary, 1},
                          Case{MemberState::kStartup2, MemberState::kRecovering, 0},
                          Case{MemberState::kSecondary, MemberState::kSecondary, 1},
                          Case{MemberState::kRecovering, MemberState::kRecovering, 1}}) {
        if (c.from == MemberState::kPrimary)
            becomePrimary();
        else
            unittest::seedState(*rs, c.from);
        // The counter runs on through all the rows, so each row is judged by the difference.
        const int before = sharding->resets;
        rs->relinquish();
        EXPECT_EQ(c.to, rs->currentState()) << toString(c.from);
        EXPECT_EQ(c.resets, sharding->resets - before) << toString(c.from);
    }
}

TEST_F(PrimaryTransitionTest, ForgetPrimaryRelinquishesOnlyItsOwnRole) {
    rs->driver().requestState(MemberState::kSecondary);
    // Records member 1 as the primary while this member stays SECONDARY; forgetting it must clear
    // the pointer and nothing else.
    unittest::seedState(*rs, rs->currentState(), rs->findById(1));
    rs->forgetPrimary();
    EXPECT_EQ(nullptr, rs->box.getPrimary());
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_EQ(0, sharding->resets);

    // Now the recorded primary is this member, so forgetting it also gives up the role, with the
    // move to SECONDARY and the reset that relinquish brings.
    becomePrimary();
    rs->forgetPrimary();
    EXPECT_EQ(nullptr, rs->box.getPrimary());
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_EQ(1, sharding->resets);
}

TEST_F(PrimaryTransitionTest, BlockingSyncMovesToRecovering) {
    rs->driver().requestState(MemberState::kSecondary);
    // Lifting a block that is not in force must not disturb a SECONDARY.
    rs->blockSync(false);
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    rs->blockSync(true);
    EXPECT_TRUE(rs->_blockSync.load());
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    // Lifting the block clears the flag only; the member does not return to SECONDARY by this
    // call.
    rs->blockSync(false);
    EXPECT_FALSE(rs->_blockSync.load());
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
}

TEST_F(PrimaryTransitionTest, AssumingPrimaryDrainsContinuesTheOplogAndDropsTemporaryCollections) {
    DrainRecorder drain;
    // assumePrimary drains only when dataSync() gives it an object, so the recorder has to be
    // installed first.
    rs->setServices(nullptr, nullptr, &drain);
    // The large increment matters: within the same second, a time stamp with a smaller increment
    // would sort before this entry. The election time can be relied on to come later only if the
    // generator was first moved on to the oplog's newest entry.
    const OpTime newest(static_cast<std::uint32_t>(std::time(nullptr)), 1000000);
    {
        BSONObjBuilder entry;
        entry.appendTimestamp("ts", newest.asULL());
        entry.append("op", "n");
        DBDirectClient client(DirectPrivilege::kInternal);
        // An older entry goes in first, so that reading the oplog from the wrong end would yield
        // Timestamp(1, 1) and not the newest.
        client.insert("local.oplog.rs", fromjson("{ts: Timestamp(1, 1), op: 'n'}"));
        client.insert("local.oplog.rs", entry.obj());
    }
    // Three collections separate the conditions for dropping: temporary in test, which goes; not
    // temporary, which stays; and temporary in local, which dropTempCollections skips.
    EXPECT_TRUE(run("{create: 'scratch', temp: true}").getField("ok").trueValue());
    EXPECT_TRUE(run("{create: 'kept'}").getField("ok").trueValue());
    EXPECT_TRUE(run("{create: 'scratch', temp: true}", "local").getField("ok").trueValue());

    // assumePrimary verifies that the member is an electable SECONDARY before it does anything
    // else.
    rs->driver().requestState(MemberState::kSecondary);
    const OID before = rs->elect.electionId();
    rs->assumePrimary();
    EXPECT_EQ(1, drain.drains);
    EXPECT_FALSE(drain.drainedUnderGlobalLock);
    EXPECT_EQ(MemberState::kPrimary, rs->currentState());
    EXPECT_EQ(rs->self(), rs->box.getPrimary());
    EXPECT_NE(before, rs->elect.electionId());
    EXPECT_LT(newest, rs->elect.electionTime()) << "elected after the newest entry it holds";
    {
        // lastIssued takes the guard as its argument, so the generator's mutex has to be held for
        // the read.
        mutex::Guard lk(OpTime::generatorMutex());
        EXPECT_GE(OpTime::lastIssued(lk), newest) << "the next time stamp follows the newest entry";
    }
    DBDirectClient client(DirectPrivilege::kInternal);
    EXPECT_FALSE(client.exists("test.scratch"));
    EXPECT_TRUE(client.exists("test.kept"));
    EXPECT_TRUE(client.exists("local.scratch")) << "local keeps its temporary collections";
    // The recorder is a local object and the set belongs to the fixture, which outlives it;
    // without this the set would keep a dangling pointer.
    rs->setServices(nullptr, nullptr, nullptr);
}

// A command that runs in maintenance mode and records what it saw.
class MaintenanceProbe final : public unittest::DispatchTestCommand {
public:
    MaintenanceProbe() : DispatchTestCommand("maintenanceProbe", 0) {}
    bool entersMaintenanceMode() const override {
        return true;
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        // The command has no access to the fixture, so it finds the set through the global object
        // and notes the state while it is still running.
        ReplSet* const rs = theReplSetObject();
        sawState = rs->currentState();
        sawCount = rs->_maintenanceMode.load();
        return true;
    }
    MemberState sawState = MemberState::kUnknown;
    // Neither -1 nor UNKNOWN is a value the test expects, so a probe that never ran cannot pass.
    int sawCount = -1;
} maintenanceProbe;

TEST_F(PrimaryTransitionTest, ACommandOfMaintenanceModeRunsWithTheMemberRecovering) {
    // Makes the fixture's set the one theReplSetObject() returns to the probe.
    unittest::ScopedPublishedReplSet published(rs.get());
    rs->driver().requestState(MemberState::kSecondary);
    EXPECT_TRUE(run("{maintenanceProbe: 1}").getField("ok").trueValue());
    EXPECT_EQ(MemberState::kRecovering, maintenanceProbe.sawState);
    EXPECT_EQ(1, maintenanceProbe.sawCount);
    EXPECT_EQ(0, rs->_maintenanceMode.load()) << "left after the command";

    // A primary refuses maintenance mode, yet the command still runs. The probe's fields are
    // overwritten by this second run, so 0 here is not left over from the first, which saw 1.
    becomePrimary();
    EXPECT_TRUE(run("{maintenanceProbe: 1}").getField("ok").trueValue());
    EXPECT_EQ(MemberState::kPrimary, maintenanceProbe.sawState);
    EXPECT_EQ(0, maintenanceProbe.sawCount);
    EXPECT_EQ(0, rs->_maintenanceMode.load()) << "a primary enters nothing, so it leaves nothing";
}

TEST_F(PrimaryTransitionTest, OnlyAPotentiallyHotMemberAssumesPrimary) {
    rs->driver().requestState(MemberState::kRecovering);
    // The verify comes ahead of the drain, the locks and the election, so the failure leaves the
    // state as it was.
    EXPECT_THROW(rs->assumePrimary(), AssertionException);
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
}

}  // namespace
}  // namespace telvo
