// What ReplCoordinator marks of a member from its heartbeat rounds, in
// memory: up and down with their log lines, the grace after the member
// heartbeated this one, authorization issues, the member's electability
// and when a round runs the state check.
#include "telvo/db/repl/replset/rs_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/db/repl/replset/rs_coordinator_test_support.h"

namespace telvo::coordinator_heartbeat_test {
namespace {

using namespace coordinator_test;

// A round to member 1 that ended at kCoordNow + at.
struct Round {
    HeartbeatOutcome outcome;
    time_t at = 0;
};

Round ok(time_t at, MemberState state = kAsSecondary, unsigned opSecs = 100,
         std::optional<bool> electable = std::nullopt) {
    HeartbeatOutcome h;
    h.id = 1;
    h.ok = true;
    h.state = state;
    h.opTime = OpTime(opSecs, 1);
    h.electable = electable;
    return {h, at};
}
Round failed(time_t at) {
    HeartbeatOutcome h;
    h.id = 1;
    h.message = "timeout";
    return {h, at};
}
Round unauthorized(time_t at) {
    HeartbeatOutcome h;
    h.id = 1;
    h.authIssue = true;
    return {h, at};
}

struct HeartbeatCase {
    const char* name;
    CoordinatorMemberConfig peer;
    // Member 2 as seen before the rounds.
    PeerSeen other;
    // Member 1 heartbeated this one at kCoordNow + this; none: never.
    std::optional<time_t> heartbeatedUsAt;
    bool electableBefore;
    std::vector<Round> rounds;
    double health;
    MemberState state;
    bool authIssue;
    bool electable;
    // How often each line is among the actions of all rounds.
    std::vector<std::pair<std::string, int>> lines;
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplCoordinatorHeartbeatTest : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(ReplCoordinatorHeartbeatTest, MarksTheMember) {
    const HeartbeatCase& k = GetParam();
    // This member has priority 0, so that no round starts an election.
    ReplCoordinator c = buildCoordinator({{memberCfg(0, 0), k.peer, memberCfg(2)}, kAsSecondary, {}, {k.other}});
    if (k.electableBefore)
        seedElectable(c, 1);
    if (k.heartbeatedUsAt)
        c.noteHeartbeatReceived(1, kCoordNow + *k.heartbeatedUsAt);
    std::vector<std::string> summary;
    for (const Round& r : k.rounds) {
        HeartbeatOutcome outcome = r.outcome;
        outcome.lastHeartbeat = kCoordNow + r.at;
        const std::vector<std::string> s = actionSummary(c.onHeartbeat(outcome, (kCoordNow + r.at) * 1000));
        summary.insert(summary.end(), s.begin(), s.end());
    }
    SCOPED_TRACE(::testing::PrintToString(summary));
    const CoordinatorPeer& p = *c.peer(1);
    EXPECT_EQ(k.health, p.health);
    EXPECT_EQ(k.state, p.state);
    EXPECT_EQ(k.authIssue, p.authIssue);
    EXPECT_EQ(k.electable, c.electableSet().count(1) == 1);
    for (const auto& [line, times] : k.lines)
        EXPECT_EQ(times, std::count(summary.begin(), summary.end(), line)) << line;
}

const PeerSeen kOtherUp{2, 1, kAsSecondary, 100};
const PeerSeen kOtherDown{2, 0, kAsDown, 100};
const std::string kUp = "rs: replSet member h1:1 is up";
const std::string kDown = "rs: replSet info h1:1 is down (or slow to respond): timeout";
const std::string kTwoPrimaries = "rs: replSet info two primaries (transiently)";

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReplCoordinatorHeartbeatTest,
    ::testing::Values(
        HeartbeatCase{"TheFirstReplyMarksTheMemberUpOnce", memberCfg(1), kOtherUp, {}, false, {ok(0), ok(2)}, 1.0,
                      kAsSecondary, false, true,
                      {{kUp, 1}, {"rs: replSet member h1:1 is now in state SECONDARY", 1}}},
        HeartbeatCase{"AFailureJustAfterTheMemberHeartbeatedUsChangesNothing", memberCfg(1), kOtherUp, 9, true,
                      {ok(0), failed(10)}, 1.0, kAsSecondary, false, true,
                      {{"rs: replset info h1:1 just heartbeated us, but our heartbeat failed: timeout, not changing "
                        "state",
                        1},
                       {kDown, 0}}},
        HeartbeatCase{"AFailureThreeSecondsLaterMarksTheMemberDownOnce", memberCfg(1), kOtherUp, 7, true,
                      {ok(0), failed(10), failed(12)}, 0.0, kAsDown, false, false,
                      {{kDown, 1}, {"rs: replSet member h1:1 is now in state DOWN", 1}}},
        HeartbeatCase{"AFirstFailureEverMarksTheMemberDown", memberCfg(1), kOtherUp, {}, false, {failed(0)}, 0.0,
                      kAsDown, false, false, {{kDown, 1}}},
        HeartbeatCase{"AnUnauthorizedReplyIsAnAuthorizationIssue", memberCfg(1), kOtherUp, {}, false,
                      {ok(0), unauthorized(2)}, 0.0, MemberState::kUnknown, true, false, {{kDown, 0}}},
        HeartbeatCase{"ALaterSuccessClearsTheAuthorizationIssue", memberCfg(1), kOtherUp, {}, false,
                      {ok(0), unauthorized(2), ok(4)}, 1.0, kAsSecondary, false, true, {{kUp, 1}}},
        HeartbeatCase{"ElectableButElevenSecondsBehindUsIsRemoved", memberCfg(1), kOtherUp, {}, true,
                      {ok(0, kAsSecondary, 89, true)}, 1.0, kAsSecondary, false, false, {}},
        HeartbeatCase{"ElectableWithinTenSecondsOfTheFreshestIsAdded", memberCfg(1), {2, 1, kAsSecondary, 103}, {},
                      false, {ok(0, kAsSecondary, 95, true)}, 1.0, kAsSecondary, false, true, {}},
        // The freshest other member is taken from the records before the
        // round: with none up the set is left as it is, though the round
        // itself finds member 1 up.
        HeartbeatCase{"ElectableWithNoOtherMemberUpLeavesTheSetAsItIs", memberCfg(1), kOtherDown, {}, false,
                      {ok(0, kAsSecondary, 95, true)}, 1.0, kAsSecondary, false, false, {}},
        HeartbeatCase{"ElectableWithNoOtherMemberUpStaysInTheSet", memberCfg(1), kOtherDown, {}, true,
                      {ok(0, kAsSecondary, 95, true)}, 1.0, kAsSecondary, false, true, {}},
        HeartbeatCase{"ElectableButMoreThanTenSecondsBehindTheFreshestIsLeftOut", memberCfg(1),
                      {2, 1, kAsSecondary, 106}, {}, false, {ok(0, kAsSecondary, 95, true)}, 1.0, kAsSecondary,
                      false, false, {}},
        HeartbeatCase{"NotElectableIsRemoved", memberCfg(1), kOtherUp, {}, true, {ok(0, kAsSecondary, 100, false)},
                      1.0, kAsSecondary, false, false, {}},
        HeartbeatCase{"WithoutAnElectableFieldPriorityZeroIsRemoved", memberCfg(1, 0), kOtherUp, {}, true,
                      {ok(0)}, 1.0, kAsSecondary, false, false, {}},
        HeartbeatCase{"WithoutAnElectableFieldAnArbiterIsRemoved", memberCfg(1, 1, true), kOtherUp, {}, true,
                      {ok(0, MemberState::kArbiter)}, 1.0, MemberState::kArbiter, false, false, {}},
        HeartbeatCase{"WithoutAnElectableFieldPriorityOneIsAdded", memberCfg(1), kOtherUp, {}, false, {ok(0)}, 1.0,
                      kAsSecondary, false, true, {}},
        HeartbeatCase{"AFailedRoundRemovesTheMemberFromTheElectableSet", memberCfg(1), kOtherUp, {}, false,
                      {ok(0), failed(10)}, 0.0, kAsDown, false, false, {{kDown, 1}}},
        // Member 2 reports PRIMARY as member 1 does, so that every state
        // check logs the two primaries: a change checks at once, a round
        // without one only when the last check is more than 4 seconds old
        // (at 8, not at 2 or 4).
        HeartbeatCase{"AChangeChecksAtOnceOtherRoundsEveryFiveSeconds", memberCfg(1), {2, 1, kAsPrimary, 100}, {},
                      false, {ok(0, kAsPrimary), ok(2, kAsPrimary), ok(4, kAsPrimary), ok(8, kAsPrimary)}, 1.0,
                      kAsPrimary, false, true,
                      {{"rs: replSet member h1:1 is now in state PRIMARY", 1}, {kTwoPrimaries, 2}}}),
    [](const ::testing::TestParamInfo<HeartbeatCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::coordinator_heartbeat_test
