// The state manager's check as ReplCoordinator decides it, in memory: one
// check from what heartbeats taught (the state adopted, the primary
// recorded, the sync block and every action in order), and successive
// checks as heartbeats, positions, freezes and configurations change
// between them.
#include "telvo/db/repl/replset/rs_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/repl/replset/rs_coordinator_test_support.h"

namespace telvo::coordinator_check_test {
namespace {

using namespace coordinator_test;

// These aliases keep the case tables narrow; the tables also use other names of the same form that
// the support header provides.
constexpr auto kAsUnknown = MemberState::kUnknown;
constexpr auto kAsRecovering = MemberState::kRecovering;
// As an input this means no primary is recorded yet; as an expectation it means the check must
// leave none recorded, which differs from recording this member as 0.
constexpr std::optional<unsigned> kNoPrimary = std::nullopt;
// Expected lines are compared as whole strings with what actionSummary renders, so the prefix and
// the wording both have to match. This one is expected where the check ends with no primary and
// this member may not stand; where it may stand, "startElection" is expected instead.
const std::string kCannotElect = "log: replSet I don't see a primary and I can't elect myself";
const std::string kGiveWay = "log: stepping down; another primary seen in replicaset";
// The two trailing words stand for the closeSockets and resetSharding flags of a kRelinquish
// action. The action itself carries the move to SECONDARY, so a row that only relinquishes expects
// no separate "state SECONDARY" line.
const std::string kRelinquish = "relinquish sockets sharding";

// One starting position and everything a single check must make of it. Rows are filled by
// position, so a new field belongs at the end with a default, as the last two have, or the
// existing rows change meaning.
struct CheckCase {
    // Also becomes the suffix of the generated test name, so it has to be unique in the table and
    // made of characters GoogleTest accepts there.
    const char* name;
    // This member, id 0; the others are ids 1 and 2 of priority 1 unless
    // given.
    CoordinatorMemberConfig self;
    MemberState selfState;
    // Read only when selfState is not PRIMARY; the test records this member itself for a primary,
    // whatever the row says here.
    std::optional<unsigned> recordedPrimary;
    // Each entry gives id, health, state, and optionally the position in seconds, the election
    // time and the authorization flag. The position decides electability: with the newest at 100,
    // a member at 90 is 10 seconds behind and still makes a lower-priority primary step down,
    // while one at 89 is 11 behind and does not.
    std::vector<PeerSeen> others;
    MemberState wantState;
    // When two other members both claim to be primary, the check must leave the record as it was:
    // none stays none, and 1 stays 1. A recorded primary that is down or no longer reports PRIMARY
    // is cleared.
    std::optional<unsigned> wantPrimary;
    // The complete list in order, so an extra, missing or swapped action fails the row. A "state
    // SECONDARY" entry can appear although the state was SECONDARY before, because kStateChanged
    // also announces a change of the recorded primary.
    std::vector<std::string> wantActions;
    // True only in the rows where both other members are down and at least one of them has an
    // authorization issue. One member up, or all down without such an issue, must leave syncing
    // alone.
    bool wantBlockSync;
    // When this member became primary; 0: never.
    unsigned selfElectedSecs = 0;
    // Override this to vary votes, priorities or the size of the set. Majority counts votes, not
    // members: with votes 1, 0 and 2 and the last member down, the primary sees 1 of 3 and
    // relinquishes although two of three members are up. With four single votes, 2 of 4 is not
    // enough either.
    std::vector<CoordinatorMemberConfig> otherConfigs = {memberCfg(1), memberCfg(2)};
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplCoordinatorStateCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Builds the coordinator from the row, runs exactly one check, and compares the actions first and
// then what the check left behind.
TEST_P(ReplCoordinatorStateCheckTest, OneCheckDecides) {
    const CheckCase& k = GetParam();
    CoordSetup setup;
    setup.members = {k.self};
    setup.members.insert(setup.members.end(), k.otherConfigs.begin(), k.otherConfigs.end());
    setup.state = k.selfState;
    // A primary has itself as the recorded primary, so rows for a primary can leave
    // recordedPrimary empty. Without this the check would start from a state PRIMARY that the
    // record contradicts.
    setup.primary = k.selfState == kAsPrimary ? std::optional<unsigned>(0) : k.recordedPrimary;
    setup.seen = k.others;
    // Two primaries are settled by election time. Elected at 200 against a peer's 300, this member
    // gives way; at 300 against 200 it stays. A peer that reports no time (0) is given way to,
    // even when this member has one.
    setup.electedSecs = k.selfElectedSecs;
    ReplCoordinator c = buildCoordinator(setup);

    // The check runs inside this expectation, and the ones below read the state it left, so it
    // must come first and run only once.
    EXPECT_EQ(k.wantActions, actionSummary(c.checkNewState(kCoordNow)));
    EXPECT_EQ(k.wantState, c.state());
    EXPECT_EQ(k.wantPrimary, c.primary());
    EXPECT_EQ(k.wantBlockSync, c.blockSync());
    // A check that started an election would leave this set until endElection, which the test
    // never calls; it therefore catches a row that slips into an election.
    EXPECT_FALSE(c.electionInProgress());
}

// Every row but the primaries' has this member at priority 0, so that no
// row starts an election.
const CoordinatorMemberConfig kPassive = memberCfg(0, 0);
// Used for the primaries, and for the RECOVERING row, where the state and not the priority must be
// what prevents an election.
const CoordinatorMemberConfig kHot = memberCfg(0);

// The rows also fix the order of actions when several rules apply in one check. A primary with
// authorization issues relinquishes first, then blocks syncing, then announces RECOVERING, and
// only then reports that it cannot elect itself. A primary giving way to another relinquishes
// before "state SECONDARY" announces the new recorded primary.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReplCoordinatorStateCheckTest,
    ::testing::Values(
        CheckCase{"RemotePrimaryRecorded", kPassive, kAsSecondary, kNoPrimary,
                  {{1, 1, kAsPrimary}, {2, 1, kAsSecondary}}, kAsSecondary, 1, {"state SECONDARY"}, false},
        CheckCase{"ArbiterSeesPrimary", memberCfg(0, 0, true), MemberState::kStartup2, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 1, kAsPrimary}}, MemberState::kArbiter, 2, {"state ARBITER"}, false},
        CheckCase{"TwoPrimaries", kPassive, kAsSecondary, kNoPrimary, {{1, 1, kAsPrimary}, {2, 1, kAsPrimary}},
                  kAsSecondary, kNoPrimary, {"rs: replSet info two primaries (transiently)"}, false},
        CheckCase{"TwoPrimariesLeaveTheRecordedOneAlone", kPassive, kAsSecondary, 1,
                  {{1, 1, kAsPrimary}, {2, 1, kAsPrimary}}, kAsSecondary, 1,
                  {"rs: replSet info two primaries (transiently)"}, false},
        CheckCase{"DownPrimaryIsNotACandidate", kPassive, kAsSecondary, kNoPrimary,
                  {{1, 0, kAsPrimary}, {2, 1, kAsSecondary}}, kAsSecondary, kNoPrimary, {kCannotElect}, false},
        CheckCase{"StalePrimaryForgotten", kPassive, kAsSecondary, 1, {{1, 0, kAsPrimary}, {2, 1, kAsSecondary}},
                  kAsSecondary, kNoPrimary, {"state SECONDARY", kCannotElect}, false},
        CheckCase{"PrimaryNoLongerReportingPrimaryForgotten", kPassive, kAsSecondary, 1,
                  {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}, kAsSecondary, kNoPrimary,
                  {"state SECONDARY", kCannotElect}, false},
        CheckCase{"APrimarySeeingAnotherStepsDown", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsPrimary}, {2, 1, kAsSecondary}}, kAsSecondary, 1,
                  {kGiveWay, kRelinquish, "state SECONDARY"}, false},
        CheckCase{"APrimaryElectedEarlierStepsDown", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsPrimary, 100, 300}, {2, 1, kAsSecondary}}, kAsSecondary, 1,
                  {kGiveWay, kRelinquish, "state SECONDARY"}, false, 200},
        CheckCase{"APrimaryElectedLaterStays", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsPrimary, 100, 200}, {2, 1, kAsSecondary}}, kAsPrimary, 0,
                  {"log: another primary seen in replicaset, h1:1 was elected before this member; staying primary"},
                  false, 300},
        CheckCase{"APrimaryNotSayingWhenItWasElectedIsGivenWay", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsPrimary}, {2, 1, kAsSecondary}}, kAsSecondary, 1,
                  {kGiveWay, kRelinquish, "state SECONDARY"}, false, 300},
        CheckCase{"LostMajorityRelinquishes", kHot, kAsPrimary, kNoPrimary, {{1, 0, kAsDown}, {2, 0, kAsDown}},
                  kAsSecondary, kNoPrimary, {"rs: can't see a majority of the set, relinquishing primary", kRelinquish},
                  false},
        CheckCase{"APrimaryWithAMajorityStays", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 0, kAsDown}}, kAsPrimary, 0, {}, false},
        CheckCase{"ANonVotingMemberDownCostsNoMajority", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 0, kAsDown}}, kAsPrimary, 0, {}, false, 0,
                  {memberCfg(1), memberCfg(2, 1, false, 0)}},
        CheckCase{"AVotingMajorityDownIsLostWhateverTheCountOfMembers", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 0, kAsDown}}, kAsSecondary, kNoPrimary,
                  {"rs: can't see a majority of the set, relinquishing primary", kRelinquish}, false, 0,
                  {memberCfg(1, 1, false, 0), memberCfg(2, 1, false, 2)}},
        CheckCase{"HalfTheVotesIsNoMajority", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 0, kAsDown}, {3, 0, kAsDown}}, kAsSecondary, kNoPrimary,
                  {"rs: can't see a majority of the set, relinquishing primary", kRelinquish}, false, 0,
                  {memberCfg(1), memberCfg(2), memberCfg(3)}},
        CheckCase{"AuthIssuesBlockSync", kPassive, kAsSecondary, kNoPrimary,
                  {{1, 0, kAsDown, 100, 0, true}, {2, 0, kAsDown}}, kAsRecovering, kNoPrimary,
                  {"log: replset error could not reach/authenticate against any members", "blockSync on",
                   "state RECOVERING", kCannotElect},
                  true},
        CheckCase{"AuthIssuesRelinquishPrimary", kHot, kAsPrimary, kNoPrimary,
                  {{1, 0, kAsUnknown, 100, 0, true}, {2, 0, kAsUnknown, 100, 0, true}}, kAsRecovering, kNoPrimary,
                  {"log: replset error could not reach/authenticate against any members",
                   "rs: auth problems, relinquishing primary", kRelinquish, "blockSync on", "state RECOVERING",
                   kCannotElect},
                  true},
        CheckCase{"AuthIssueOfAnUpMemberBlocksNothing", kPassive, kAsSecondary, kNoPrimary,
                  {{1, 0, kAsDown, 100, 0, true}, {2, 1, kAsSecondary}}, kAsSecondary, kNoPrimary, {kCannotElect},
                  false},
        CheckCase{"AllDownWithoutAuthIssuesBlocksNothing", kPassive, kAsSecondary, kNoPrimary,
                  {{1, 0, kAsDown}, {2, 0, kAsDown}}, kAsSecondary, kNoPrimary, {kCannotElect}, false},
        // Given priority 1 here, so that only being an arbiter stops it.
        CheckCase{"AnArbiterNeverElectsItself", memberCfg(0, 1, true), kAsSecondary, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}, kAsSecondary, kNoPrimary, {kCannotElect}, false},
        CheckCase{"AMemberInMaintenanceDoesNotElectItself", kHot, kAsRecovering, kNoPrimary,
                  {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}, kAsRecovering, kNoPrimary, {kCannotElect}, false},
        CheckCase{"APrimaryRelinquishesForAHigherPriorityMemberTenSecondsBehind", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary, 90}, {2, 1, kAsSecondary, 100}}, kAsSecondary, kNoPrimary,
                  {"log: stepping down h0:1 (priority 1), h1:1 is priority 2 and 10 seconds behind", kRelinquish},
                  false, 0, {memberCfg(1, 2), memberCfg(2)}},
        CheckCase{"AHigherPriorityMemberElevenSecondsBehindLeavesThePrimaryAlone", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary, 89}, {2, 1, kAsSecondary, 100}}, kAsPrimary, 0, {}, false, 0,
                  {memberCfg(1, 2), memberCfg(2)}},
        CheckCase{"AnEqualPriorityMemberLeavesThePrimaryAlone", kHot, kAsPrimary, kNoPrimary,
                  {{1, 1, kAsSecondary, 100}, {2, 1, kAsSecondary, 100}}, kAsPrimary, 0, {}, false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// One step of a sequence: what changes before the check, and what the check
// must then show.
struct CheckStep {
    // May be empty, in which case the step only runs the check again. Actions the change produces
    // go into the second argument, so that they are searched together with those of the check.
    std::function<void(ReplCoordinator&, CoordinatorActions&)> change;
    MemberState state;
    std::optional<unsigned> primary;
    bool blockSync;
    // Whether this member's own id is in the electable set after the check. It is expected false
    // while this member is primary and also right after the check in which it steps down; the
    // following check may add it again.
    bool selfElectable;
    // Each appears once among the actions of the change and the check.
    std::vector<std::string> lines;
};

struct SequenceCase {
    const char* name;
    CoordSetup setup;
    // Steps run on the same coordinator, so each starts from what the earlier ones left; inserting
    // or reordering one changes the premises of those after it.
    std::vector<CheckStep> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplCoordinatorCheckSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// Applies each step's change, runs a check and compares the result. Unlike the single-check test
// it does not compare the full action list, so an action missing from a step's lines goes
// unnoticed, and empty lines assert nothing about actions.
TEST_P(ReplCoordinatorCheckSequenceTest, EachCheckDecides) {
    const SequenceCase& k = GetParam();
    ReplCoordinator c = buildCoordinator(k.setup);
    int n = 0;
    for (const CheckStep& step : k.steps) {
        // Steps have no names, so the index counted from 0 is what identifies the failing one.
        SCOPED_TRACE("step " + std::to_string(n++));
        CoordinatorActions actions;
        // Calling an empty std::function throws std::bad_function_call, and several steps have no
        // change.
        if (step.change)
            step.change(c, actions);
        // The clock stands still at kCoordNow for the whole sequence. A 30-second freeze therefore
        // never runs out by itself and ends only when a later step unfreezes.
        const CoordinatorActions check = c.checkNewState(kCoordNow);
        actions.insert(actions.end(), check.begin(), check.end());
        const std::vector<std::string> summary = actionSummary(actions);
        // Puts the whole list of actions into the message of any expectation below that fails,
        // since those compare only parts of it.
        SCOPED_TRACE(::testing::PrintToString(summary));
        EXPECT_EQ(step.state, c.state());
        EXPECT_EQ(step.primary, c.primary());
        EXPECT_EQ(step.blockSync, c.blockSync());
        EXPECT_EQ(step.selfElectable, c.electableSet().count(c.self().id) == 1);
        // Exactly one, not at least one: a failed heartbeat may already run the state check inside
        // onHeartbeat, and the check after it must not announce the same state or start the
        // election a second time.
        for (const std::string& line : step.lines)
            EXPECT_EQ(1, std::count(summary.begin(), summary.end(), line)) << line;
    }
}

// What a heartbeat round taught of member id.
std::function<void(ReplCoordinator&, CoordinatorActions&)> seen(unsigned id, double health, MemberState state,
                                                                unsigned opSecs = 100, bool authIssue = false) {
    // Writes straight into the member's record, bypassing the heartbeat rules, so no state check
    // runs until the test's own. The capture is by value because the function is stored in the
    // table and called long after this one has returned.
    return [=](ReplCoordinator& c, CoordinatorActions&) {
        // Null when the configuration has no such member, so id must be one that the sequence's
        // current configuration contains.
        CoordinatorPeer* const p = c.mutablePeer(id);
        p->health = health;
        p->state = state;
        p->opTime = OpTime(opSecs, 1);
        p->authIssue = authIssue;
    };
}

// A failed heartbeat round to member id, as health polling reports it.
std::function<void(ReplCoordinator&, CoordinatorActions&)> failedHeartbeat(unsigned id) {
    return [=](ReplCoordinator& c, CoordinatorActions& out) {
        // ok and authIssue keep their default of false, which makes this a plain failure: the
        // member is marked down with the message, without an authorization issue.
        HeartbeatOutcome h;
        h.id = id;
        h.message = "timeout";
        h.lastHeartbeat = kCoordNow;
        // onHeartbeat takes milliseconds while kCoordNow is in seconds. The failure counts only if
        // the member's own last heartbeat to this one is more than two seconds old at that time;
        // otherwise justHeartbeated leaves the record unchanged.
        const CoordinatorActions a = c.onHeartbeat(h, kCoordNow * 1000);
        out.insert(out.end(), a.begin(), a.end());
    };
}

// Sets this member's position and its freeze together. Lag is judged in whole seconds: against a
// newest position of 1000, 989 is 11 behind and not electable, while OpTime(990, 0) is exactly 10
// behind and electable.
std::function<void(ReplCoordinator&, CoordinatorActions&)> ownOp(OpTime op, time_t frozenFor = 0) {
    return [=](ReplCoordinator& c, CoordinatorActions&) {
        c.setLastOpTimeWritten(op);
        // Called even with 0, which lifts a freeze set by an earlier step. The returned actions
        // are dropped, so a step cannot expect lines from the freeze itself.
        c.freeze(static_cast<int>(frozenFor), kCoordNow);
    };
}

std::function<void(ReplCoordinator&, CoordinatorActions&)> reconfigure(std::vector<CoordinatorMemberConfig> members,
                                                                       int version) {
    return [=](ReplCoordinator& c, CoordinatorActions& out) {
        // Not a full installation: members that stay keep their health, state and position, which
        // lets a sequence carry a down member across the change.
        const CoordinatorActions a = c.installConfig(coordConfig(members, version));
        out.insert(out.end(), a.begin(), a.end());
    };
}

const std::vector<CoordinatorMemberConfig> kThree = {memberCfg(0), memberCfg(1), memberCfg(2)};
// Going from three members to these five with member 2 down, the primary sees 4 of 5, then 3 of 5
// once member 3 fails, still a majority, and 2 of 5 once member 4 fails. In the opposite
// direction, losing member 2 after the change leaves 2 of 3.
const std::vector<CoordinatorMemberConfig> kFive = {memberCfg(0), memberCfg(1), memberCfg(2), memberCfg(3),
                                                    memberCfg(4)};
const std::string kLostMajority = "rs: can't see a majority of the set, relinquishing primary";

// In the first sequence the answer from member 1 lifts the block on syncing but the state stays
// RECOVERING, as returning to SECONDARY is a separate step, goLiveAsSecondary. In the last one the
// new configuration drops the recorded primary, and this member, now one of two that are up, may
// stand for election.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReplCoordinatorCheckSequenceTest,
    ::testing::Values(
        SequenceCase{"SyncIsUnblockedOnceAMemberAnswersAgain",
                     {{memberCfg(0, 0), memberCfg(1)}, kAsSecondary, {}, {{1, 0, kAsDown, 100, 0, true}}},
                     {{{}, kAsRecovering, kNoPrimary, true, false, {"blockSync on", "state RECOVERING"}},
                      {seen(1, 1, kAsSecondary), kAsRecovering, kNoPrimary, false, false, {"blockSync off"}}}},
        SequenceCase{"APrimaryOfLowerPriorityRelinquishesForAnElectableMember",
                     {{memberCfg(0), memberCfg(1, 2), memberCfg(2)},
                      kAsPrimary,
                      0,
                      {{1, 1, kAsSecondary, 95}, {2, 1, kAsSecondary, 100}},
                      100},
                     {{{},
                       kAsSecondary,
                       kNoPrimary,
                       false,
                       false,
                       {"log: stepping down h0:1 (priority 1), h1:1 is priority 2 and 5 seconds behind", kRelinquish}},
                      // Stepped down for the member of higher priority, this
                      // one is electable again at the next check.
                      {{}, kAsSecondary, kNoPrimary, false, true, {"startElection"}}}},
        SequenceCase{"AMemberTooFarBehindIsNotElectable",
                     {{memberCfg(0), memberCfg(1, 0), memberCfg(2, 0)},
                      kAsSecondary,
                      {},
                      {{1, 1, kAsPrimary, 1000}, {2, 1, kAsSecondary, 990}}},
                     {{ownOp(OpTime(989, 9)), kAsSecondary, 1, false, false, {"state SECONDARY"}},
                      {ownOp(OpTime(990, 0)), kAsSecondary, 1, false, true, {}},
                      {ownOp(OpTime(1000, 1), 3600), kAsSecondary, 1, false, false, {}}}},
        SequenceCase{"ARecordedPrimaryThatWentDownIsForgottenAndAnElectionConsidered",
                     {kThree, kAsSecondary, 1, {{1, 1, kAsPrimary}, {2, 1, kAsSecondary}}},
                     {{{}, kAsSecondary, 1, false, true, {}},
                      {failedHeartbeat(1), kAsSecondary, kNoPrimary, false, true,
                       {"rs: replSet info h1:1 is down (or slow to respond): timeout", "state SECONDARY",
                        "startElection"}}}},
        SequenceCase{"AFrozenSecondaryRunsNoElectionUntilUnfrozen",
                     {kThree, kAsSecondary, {}, {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}},
                     {{ownOp(OpTime(100, 1), 30), kAsSecondary, kNoPrimary, false, false, {kCannotElect}},
                      {ownOp(OpTime(100, 1), 0), kAsSecondary, kNoPrimary, false, true, {"startElection"}}}},
        // The two members added to the set count as up until their first
        // heartbeats fail; then the primary sees two of five.
        SequenceCase{"AReconfigurationWithAMemberDownKeepsThePrimaryUntilItsMajorityIsGone",
                     {kThree, kAsPrimary, 0, {{1, 1, kAsSecondary}, {2, 0, kAsDown}}, 100, 0, 50},
                     {{reconfigure(kFive, 4), kAsPrimary, 0, false, false, {}},
                      {failedHeartbeat(3), kAsPrimary, 0, false, false,
                       {"rs: replSet info h3:1 is down (or slow to respond): timeout"}},
                      {failedHeartbeat(4), kAsSecondary, kNoPrimary, false, false, {kLostMajority, kRelinquish}}}},
        // Under five members the primary would lose its majority with
        // member 2; under the three left it keeps it.
        SequenceCase{"AReconfigurationThatDropsTheDownMembersKeepsThePrimary",
                     {kFive, kAsPrimary, 0,
                      {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}, {3, 0, kAsDown}, {4, 0, kAsDown}}, 100, 0, 50},
                     {{reconfigure(kThree, 4), kAsPrimary, 0, false, false, {}},
                      {failedHeartbeat(2), kAsPrimary, 0, false, false,
                       {"rs: replSet info h2:1 is down (or slow to respond): timeout"}}}},
        SequenceCase{"ARemotePrimaryLeftOutOfANewConfigurationIsForgotten",
                     {kThree, kAsSecondary, 2, {{1, 1, kAsSecondary}, {2, 1, kAsPrimary}}},
                     {{{}, kAsSecondary, 2, false, true, {}},
                      {reconfigure({memberCfg(0), memberCfg(1)}, 4), kAsSecondary, kNoPrimary, false, true,
                       {"state SECONDARY", "startElection"}}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::coordinator_check_test
