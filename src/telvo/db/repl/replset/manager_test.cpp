/*
 * Runs the state check of `Manager` against a replica-set object whose member states, heartbeats
 * and positions the test plants directly. Each test builds the set from member documents, seeds
 * what the heartbeats would have told, calls the manager on its own thread and then reads the
 * state, the recorded primary and the captured log. A table covers the outcomes that one check can
 * have; the single tests cover repeated checks, priority takeover, new configurations and
 * destruction. Seeding has to come before the check, and the log capture has to be open before the
 * call whose lines are counted.
 */
#include "telvo/db/repl/replset/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using unittest::FarMember;
using unittest::LogCapture;
using unittest::makeReplSet;
using unittest::setHeartbeat;

// Stands for "no member" in the case table; `member()` turns it into a null pointer, which is also
// what the state box holds when no primary is known.
constexpr int kNone = -1;

// Builds the manager of a replica-set object made by the test; the manager's
// thread is never started: the test runs its calls itself.
class ManagerTest : public unittest::CommandTest {
protected:
    // A failed assertion returns from here at once, so the base fixture is not set up when the
    // global initializers did not succeed.
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
    }
    // The manager goes first because its destructor writes to the replica-set object, clearing
    // `mgr`; that object must still be alive then.
    void TearDown() override {
        manager.reset();
        CommandTest::TearDown();
    }

    // `members` is the inside of the members array, as JSON text. The manager keeps a pointer to
    // the set, and the set gets one back through `mgr`, so both must be in place before a check
    // runs.
    void build(const std::string& members) {
        rs = makeReplSet(members);
        manager = std::make_unique<Manager>(rs.get());
        rs->mgr = manager.get();
    }
    // Gives the set's own record, so that tests can compare it by pointer with what the box holds
    // as primary.
    const Member* member(int id) const {
        return id == kNone ? nullptr : rs->findById(static_cast<unsigned>(id));
    }

    // Declared before `manager`, so that even without `TearDown` the manager would be destroyed
    // first.
    std::unique_ptr<ReplSet> rs;
    std::unique_ptr<Manager> manager;
};

// What the heartbeat of one remote member is to report; the test body passes it on to
// `setHeartbeat` field by field.
struct Other {
    unsigned id;
    double health;
    MemberState state;
    bool authIssue = false;
    // When it reports having become primary; null: not reported.
    OpTime electionTime = OpTime();
};

// One row of the table: the situation before a single call of `checkNewState`, and what must hold
// after it.
struct CheckCase {
    const char* name;
    // Pasted into the member document right after the host, so a text that is not empty has to
    // begin with a comma.
    const char* selfFields;  // extra fields of this member, id 0
    MemberState selfState;
    // The primary that the box already holds before the check; used for cases in which an old
    // record has to be dropped.
    int recordedPrimary;  // an other member's id, or kNone
    std::vector<Other> others;
    MemberState wantState;
    int wantPrimary;  // 0 is this member
    // An empty text means that the log is not looked at; otherwise the text must be found exactly
    // once.
    const char* wantLog;
    bool wantBlockSync;
    // When this member became primary; null: never.
    OpTime selfElectionTime = OpTime();
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the structure.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckNewStateTest : public ManagerTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckNewStateTest, Outcome) {
    const CheckCase& c = GetParam();
    // This member has priority 0 wherever it is not primary, so that no
    // case runs an election against the unreachable hosts.
    build(std::string("{_id: 0, host: 'a:1'") + c.selfFields +
          "}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    // The requested state has to be reached before the check, since the outcome depends on the
    // state the member starts from.
    rs->driver().requestState(c.selfState);
    // The election time is planted in the election object and in the coordinator's memory alike,
    // so that both tell the same story when two primaries are compared.
    rs->elect.newElection(c.selfElectionTime);
    unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.electionTime = c.selfElectionTime; });
    // The same position as every heartbeat below, so no case turns on one member being behind
    // another.
    rs->setLastOpWrittenValue(OpTime(100, 1), 0);
    for (const Other& o : c.others)
        setHeartbeat(*rs, o.id, o.health, o.state, OpTime(100, 1), o.authIssue, o.electionTime);
    // Keeps the current state and changes just the recorded primary. It comes after the
    // heartbeats, so the check meets a record that they may contradict.
    if (c.recordedPrimary != kNone)
        unittest::seedState(*rs, rs->currentState(), member(c.recordedPrimary));

    LogCapture capture;
    manager->checkNewState();
    // Compared as text so that a failure shows state names.
    EXPECT_EQ(toString(c.wantState), std::string(toString(rs->currentState())));
    EXPECT_EQ(member(c.wantPrimary), rs->box.getPrimary());
    if (*c.wantLog) {
        EXPECT_EQ(1, capture.count(c.wantLog)) << c.wantLog;
    }
    EXPECT_EQ(c.wantBlockSync, rs->_blockSync.load());
    // No row may leave an election running, whichever branch the check took.
    EXPECT_FALSE(manager->electionInProgress());
}

// Between two primaries the later election wins: with 200 here and 300 there this member steps
// down, with 300 here and 200 there it stays, and when the other reports no time this member gives
// way even with 300. Two remote primaries leave none recorded. Sync is blocked when no other
// member is up and at least one has an authentication issue; one member that is up is enough to
// prevent that, as the last row shows. The names become parts of test names, so they must be
// unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    CheckNewStateTest,
    ::testing::Values(
        CheckCase{"RemotePrimaryRecorded", ", priority: 0", MemberState::kSecondary, kNone,
                  {{1, 1, MemberState::kPrimary}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary, 1, "",
                  false},
        CheckCase{"ArbiterSeesPrimary", ", arbiterOnly: true", MemberState::kStartup2, kNone,
                  {{1, 1, MemberState::kSecondary}, {2, 1, MemberState::kPrimary}}, MemberState::kArbiter, 2, "",
                  false},
        CheckCase{"TwoPrimaries", ", priority: 0", MemberState::kSecondary, kNone,
                  {{1, 1, MemberState::kPrimary}, {2, 1, MemberState::kPrimary}}, MemberState::kSecondary, kNone,
                  "replSet info two primaries (transiently)", false},
        CheckCase{"DownPrimaryIsNotACandidate", ", priority: 0", MemberState::kSecondary, kNone,
                  {{1, 0, MemberState::kPrimary}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary, kNone,
                  "", false},
        CheckCase{"StalePrimaryForgotten", ", priority: 0", MemberState::kSecondary, 1,
                  {{1, 0, MemberState::kPrimary}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary, kNone,
                  "", false},
        CheckCase{"PrimaryNoLongerReportingPrimaryForgotten", ", priority: 0", MemberState::kSecondary, 1,
                  {{1, 1, MemberState::kSecondary}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary,
                  kNone, "", false},
        CheckCase{"APrimarySeeingAnotherStepsDown", "", MemberState::kPrimary, kNone,
                  {{1, 1, MemberState::kPrimary}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary, 1,
                  "stepping down; another primary seen in replicaset", false},
        CheckCase{"APrimaryElectedEarlierStepsDown", "", MemberState::kPrimary, kNone,
                  {{1, 1, MemberState::kPrimary, false, OpTime(300, 1)}, {2, 1, MemberState::kSecondary}},
                  MemberState::kSecondary, 1, "stepping down; another primary seen in replicaset", false,
                  OpTime(200, 1)},
        CheckCase{"APrimaryElectedLaterStays", "", MemberState::kPrimary, kNone,
                  {{1, 1, MemberState::kPrimary, false, OpTime(200, 1)}, {2, 1, MemberState::kSecondary}},
                  MemberState::kPrimary, 0, "was elected before this member; staying primary", false,
                  OpTime(300, 1)},
        CheckCase{"APrimaryNotSayingWhenItWasElectedIsGivenWay", "", MemberState::kPrimary, kNone,
                  {{1, 1, MemberState::kPrimary}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary, 1,
                  "stepping down; another primary seen in replicaset", false, OpTime(300, 1)},
        CheckCase{"LostMajorityRelinquishes", "", MemberState::kPrimary, kNone,
                  {{1, 0, MemberState::kDown}, {2, 0, MemberState::kDown}}, MemberState::kSecondary, kNone,
                  "can't see a majority of the set, relinquishing primary", false},
        CheckCase{"APrimaryWithAMajorityStays", "", MemberState::kPrimary, kNone,
                  {{1, 1, MemberState::kSecondary}, {2, 0, MemberState::kDown}}, MemberState::kPrimary, 0, "",
                  false},
        CheckCase{"AuthIssuesBlockSync", ", priority: 0", MemberState::kSecondary, kNone,
                  {{1, 0, MemberState::kDown, true}, {2, 0, MemberState::kDown}}, MemberState::kRecovering, kNone,
                  "replset error could not reach/authenticate against any members", true},
        CheckCase{"AuthIssuesRelinquishPrimary", "", MemberState::kPrimary, kNone,
                  {{1, 0, MemberState::kDown, true}, {2, 0, MemberState::kDown, true}}, MemberState::kRecovering,
                  kNone, "auth problems, relinquishing primary", true},
        CheckCase{"AuthIssueOfAnUpMemberBlocksNothing", ", priority: 0", MemberState::kSecondary, kNone,
                  {{1, 0, MemberState::kDown, true}, {2, 1, MemberState::kSecondary}}, MemberState::kSecondary,
                  kNone, "", false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The block is not permanent: each check works it out afresh from the heartbeats.
TEST_F(ManagerTest, SyncIsUnblockedOnceAMemberAnswersAgain) {
    build("{_id: 0, host: 'a:1', priority: 0}, {_id: 1, host: 'b:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    // The only other member is down with an authentication issue, which leaves nobody to sync
    // from.
    setHeartbeat(*rs, 1, 0, MemberState::kDown, OpTime(), true);
    manager->checkNewState();
    EXPECT_TRUE(rs->_blockSync.load());
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    // Up again and without the issue, since the argument for it is left at its default.
    setHeartbeat(*rs, 1, 1, MemberState::kSecondary);
    manager->checkNewState();
    EXPECT_FALSE(rs->_blockSync.load());
}

TEST_F(ManagerTest, APrimaryOfLowerPriorityRelinquishesForAnElectableMember) {
    build("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1', priority: 2}, {_id: 2, host: 'c:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    rs->driver().requestState(MemberState::kPrimary);
    rs->setLastOpWrittenValue(OpTime(100, 3), 0);
    // The lag is counted in whole seconds against the newest position: 100 - 95 = 5, the number
    // expected in the log line below.
    setHeartbeat(*rs, 1, 1, MemberState::kSecondary, OpTime(95, 1));
    setHeartbeat(*rs, 2, 1, MemberState::kSecondary, OpTime(100, 3));
    // Higher priority alone is not enough for a takeover; the member must also be marked as
    // electable.
    unittest::seedElectable(*rs, 1);
    LogCapture capture;
    manager->checkNewState();
    EXPECT_EQ(1, capture.count("stepping down a:1 (priority 1), b:1 is priority 2 and 5 seconds behind"));
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_FALSE(rs->selfElectable()) << "a primary is not potentially hot";
}

TEST_F(ManagerTest, AMemberOfHigherPriorityTooFarBehindLeavesThePrimaryAlone) {
    build("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1', priority: 2}, {_id: 2, host: 'c:1'}");
    rs->driver().requestState(MemberState::kPrimary);
    // Here 100 comes from member 2's heartbeat, so member 1 is 100 - 89 = 11 seconds behind. With
    // 5 seconds, as in the test before, the primary would have stepped down.
    setHeartbeat(*rs, 1, 1, MemberState::kSecondary, OpTime(89, 1));
    setHeartbeat(*rs, 2, 1, MemberState::kSecondary, OpTime(100, 3));
    unittest::seedElectable(*rs, 1);
    manager->checkNewState();
    EXPECT_EQ(MemberState::kPrimary, rs->currentState());
}

TEST_F(ManagerTest, AThirdMemberAsksTheRemotePrimaryToStepDown) {
    FarMember primary;
    // The remote primary refuses, which lets the test see both that it was asked and what follows
    // from a failure.
    primary.on("replSetStepDown", [](const BSONObj&) { return fromjson("{ok: 0, errmsg: 'not now'}"); });
    build("{_id: 0, host: '127.0.0.1:1', priority: 0}, {_id: 1, host: '" + primary.host() +
          "'}, {_id: 2, host: '127.0.0.1:2', priority: 2}");
    rs->driver().requestState(MemberState::kSecondary);
    setHeartbeat(*rs, 1, 1, MemberState::kPrimary, OpTime(100, 1));
    setHeartbeat(*rs, 2, 1, MemberState::kSecondary, OpTime(100, 1));
    // The primary must be on record already, for the request goes to another host and not to this
    // member.
    unittest::seedState(*rs, rs->currentState(), member(1));
    unittest::seedElectable(*rs, 2);
    LogCapture capture;
    manager->checkNewState();
    EXPECT_EQ(1, primary.receivedCount("replSetStepDown"));
    // The text ends before the reason, which is the remote's to word.
    EXPECT_EQ(1, capture.count("stepping down " + primary.host() + " failed: "));
    EXPECT_EQ(member(1), rs->box.getPrimary()) << "its next heartbeat tells what happened";
}

TEST_F(ManagerTest, AMemberTooFarBehindIsNotElectable) {
    // A remote primary is seen, so no check runs an election.
    build("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1', priority: 0}, {_id: 2, host: 'c:1', priority: 0}");
    rs->driver().requestState(MemberState::kSecondary);
    setHeartbeat(*rs, 1, 1, MemberState::kPrimary, OpTime(1000, 1));
    setHeartbeat(*rs, 2, 1, MemberState::kSecondary, OpTime(990, 1));

    struct Step {
        OpTime ours;
        bool steppedDown;
        bool electable;
    };
    // The newest position elsewhere is 1000. At 989 this member is 11 seconds behind and not
    // electable, the increment of 9 making no difference; at 990 it is exactly 10 behind, which is
    // still allowed. At 1000 it is level, but the step-down period rules it out.
    for (const Step& step : {Step{OpTime(989, 9), false, false}, Step{OpTime(990, 0), false, true},
                             Step{OpTime(1000, 1), true, false}}) {
        rs->setLastOpWrittenValue(step.ours, 0);
        // An hour ahead on the election's own clock; zero ends the period, so that no step
        // inherits it from another.
        const time_t until = step.steppedDown ? rs->elect.clock() + 3600 : 0;
        unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.steppedDownUntil = until; });
        manager->checkNewState();
        EXPECT_EQ(step.electable, rs->selfElectable()) << step.ours.toString();
        EXPECT_EQ(member(1), rs->box.getPrimary());
    }
}

TEST_F(ManagerTest, AMemberThatCannotBecomePrimaryLogsEverySixteenthCheck) {
    build("{_id: 0, host: 'a:1', priority: 0}, {_id: 1, host: 'b:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    setHeartbeat(*rs, 1, 1, MemberState::kSecondary);
    LogCapture capture;
    // 32 checks must give 32 / 16 = 2 lines. Priority 0 keeps each of them from starting an
    // election.
    for (int i = 0; i < 32; ++i)
        manager->checkNewState();
    EXPECT_EQ(2, capture.count("replSet I don't see a primary and I can't elect myself"));
    EXPECT_FALSE(rs->selfElectable());
}

TEST_F(ManagerTest, WithoutAMajorityNoElectionAndRepeatsAreQuieter) {
    build("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    rs->setLastOpWrittenValue(OpTime(100, 1), 0);
    // With both others down, this member sees 1 of 3, short of the majority of 2.
    setHeartbeat(*rs, 1, 0, MemberState::kDown);
    setHeartbeat(*rs, 2, 0, MemberState::kDown);
    const std::string line = "replSet can't see a majority, will not try to elect self";
    {
        // At this level the repeat is visible too, so both checks count. The block ends before the
        // last check, which then runs at the ordinary level.
        unittest::LogLevel level(2);
        LogCapture capture;
        manager->checkNewState();
        manager->checkNewState();
        EXPECT_EQ(2, capture.count(line));
    }
    LogCapture capture;
    manager->checkNewState();
    EXPECT_EQ(0, capture.count(line)) << "a repeat within a minute is at a debug level";
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
}

TEST_F(ManagerTest, ANewConfigurationMustHaveAHigherVersion) {
    build("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    LogCapture capture;
    // The set built by the fixture has version 3 as well; an equal version is turned down just
    // like a lower one.
    manager->msgReceivedNewConfig(fromjson("{_id: 'rs0', version: 3, members: [{_id: 0, host: 'a:1'}]}"));
    EXPECT_EQ(1, capture.count("replset msgReceivedNewConfig version: version: 3"));
    EXPECT_EQ(1, capture.count("replSet info msgReceivedNewConfig but version isn't higher 3 3"));

    // Version 5 would be high enough, but the member has no `_id`, so parsing throws before the
    // versions are compared.
    EXPECT_ANY_THROW(manager->msgReceivedNewConfig(fromjson("{_id: 'rs0', version: 5, members: [{host: 'a:1'}]}")));
    EXPECT_EQ(3, rs->config().version);
    EXPECT_EQ(0, capture.count("but version isn't higher 5")) << "a document that does not parse changes nothing";
}

TEST_F(ManagerTest, TheDestructorClearsTheObjectsManager) {
    build("{_id: 0, host: 'a:1'}");
    LogCapture capture;
    // Leaves the pointer empty, so the reset in `TearDown` has nothing more to do.
    manager.reset();
    EXPECT_EQ(nullptr, rs->mgr.load());
    EXPECT_EQ(1, capture.count("info: ~Manager called"));
}

}  // namespace
}  // namespace telvo
