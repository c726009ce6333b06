// An election attempt of ReplCoordinator played in memory against the
// answers of the other members: who becomes primary, what the attempt logs,
// whether the vote round is sent, the sleep after a tie and the own vote
// left behind.
#include "telvo/db/repl/replset/rs_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/repl/replset/rs_coordinator_test_support.h"

namespace telvo::coordinator_election_test {
namespace {

using namespace coordinator_test;

// This member is at kOurs; the others have reported kOlder.
const OpTime kOurs(5000, 1);
// One second behind kOurs, so an answer that carries it is neither fresher than this member nor a
// tie with it. A case that wants a tie passes kOurs instead.
const OpTime kOlder(4999, 1);

// The same answer serves both rounds: the flags and the optime are for the freshness round, the
// number for the vote round. With the default optime the freshness round passes without a tie.
FarAnswer votes(int vote, OpTime op = kOlder) {
    return FarAnswer{false, false, {}, op, vote};
}
// Carries a yea that must never count: the attempt has to end on the fresher flag, before the vote
// round is sent.
FarAnswer fresher() {
    return FarAnswer{true, false, {}, kOlder, 1};
}
// An absent errmsg is not the same as an empty one: with a text the log line ends in "with '...'",
// without one it stops at "would veto".
FarAnswer veto(std::optional<std::string> errmsg) {
    return FarAnswer{false, true, std::move(errmsg), kOlder, 1};
}

// One row of the table below. The rows are filled by position, so a new field in the middle shifts
// the values of every row.
struct AttemptCase {
    const char* name;
    // Also selects the tie rule: the row with id 0 goes ahead on a tie, the rows with ids 3 and 4
    // sleep first.
    unsigned selfId;
    // One per other member, ids 10, 11, ...; none: it does not answer.
    std::vector<std::optional<FarAnswer>> far;
    // One attempt per entry, at that uptime in seconds.
    std::vector<time_t> uptimes;
    // Attempts start from a state check (as the state manager runs them)
    // rather than from the election itself.
    bool viaCheck;
    // Runs once, after the coordinator is built and before the first attempt. An empty function
    // means no preparation and is skipped.
    std::function<void(ReplCoordinator&)> prepare;
    MemberState state;
    // Rounds sent in all attempts.
    int freshRounds;
    // Smaller than freshRounds where an attempt ended between the two rounds, as after a tie, a
    // veto or a fresher member.
    int electRounds;
    // Each appears once among the actions.
    std::vector<std::string> lines;
    // The sleeps of all attempts in order, compared as a whole, so an unexpected sleep fails the
    // case as much as a missing one.
    std::vector<int> slept;
    // The own vote is free after the last attempt: another candidate gets
    // this member's vote at once.
    bool ownVoteFree;
};

// googletest finds this by argument lookup and prints the name on a failure, instead of the raw
// bytes of the struct.
void PrintTo(const AttemptCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplCoordinatorAttemptTest : public ::testing::TestWithParam<AttemptCase> {};

// Builds the set, plays the attempts on one coordinator and then compares the end state with the
// totals of the whole play. State left by one attempt, such as the tie already slept on, is
// therefore seen by the next.
TEST_P(ReplCoordinatorAttemptTest, Outcome) {
    const AttemptCase& k = GetParam();
    CoordSetup setup;
    setup.selfId = k.selfId;
    setup.members.push_back(memberCfg(k.selfId));
    std::map<std::string, FarAnswer> answers;
    for (unsigned i = 0; i < k.far.size(); ++i) {
        const unsigned id = 10 + i;
        setup.members.push_back(memberCfg(id));
        // The member is recorded as up even when it will not answer. The attempt thus learns of
        // its silence from the freshness round and not from the heartbeat records.
        setup.seen.push_back({id, 1, kAsSecondary, kOlder.getSecs()});
        if (k.far[i])
            answers[coordHost(id)] = *k.far[i];
    }
    setup.ownOpSecs = kOurs.getSecs();
    ReplCoordinator c = buildCoordinator(setup);
    if (k.prepare)
        k.prepare(c);

    // Shared by all attempts of the case, so the counts and the sleeps below are sums over them.
    ElectionPlay play;
    for (const time_t uptime : k.uptimes) {
        // The last value feeds the sleep after a tie: 1234 % 1000 + 50 = 284.
        const ElectionClock clock{kCoordNow, uptime, 1234};
        if (k.viaCheck)
            playCheck(c, answers, clock, play);
        else
            playElection(c, answers, clock, play);
        // Checked after each attempt and not just at the end: an election left open would make the
        // next state check decide nothing.
        EXPECT_FALSE(c.electionInProgress());
    }

    SCOPED_TRACE(::testing::PrintToString(play.actions));
    EXPECT_EQ(k.state, c.state());
    // A member that lost must record no primary at all, neither itself nor one of the members it
    // asked.
    EXPECT_EQ(k.state == kAsPrimary ? std::optional<unsigned>(k.selfId) : std::nullopt, c.primary());
    EXPECT_EQ(k.freshRounds, static_cast<int>(play.freshRounds.size()));
    EXPECT_EQ(k.electRounds, static_cast<int>(play.electRounds.size()));
    // Exactly once over all attempts. In the two-attempt cases this shows that the line for
    // winning came from one of them and was not repeated.
    for (const std::string& line : k.lines)
        EXPECT_EQ(1, play.count(line)) << line;
    EXPECT_EQ(k.slept, play.slept);
    // Keeps a case from passing when the play logged an unexpected assertion but the state and the
    // counts happen to match.
    EXPECT_EQ(0, play.count("rs: replSet error unexpected assertion in rs manager"));
    // A time of zero marks a vote that is not held. After a win, or after a yea to another
    // candidate, the time stays set.
    EXPECT_EQ(k.ownVoteFree, c.lastVote().when == 0);
    // Asks at the same second as the attempt. A vote still held for this member would be well
    // within its lease and would refuse candidate 10.
    if (k.ownVoteFree) {
        CoordinatorActions out;
        EXPECT_EQ(std::optional<int>(1), c.castVote(10, kCoordNow, out));
    }
}

// Both other members answered, hence nok:2, and both are at kOlder, hence no tie.
const std::string kFreshest3 = "rs1: replSet dev we are freshest of up nodes, nok:2 nTies:0";
const std::string kWon = "rs1: replSet election succeeded, assuming primary role";

// The own vote is added to the answers. With three members a yea and a veto give 1 + 1 - 10000 =
// -9998. Of five members 1 + 1 + 1 = 3 wins and 2 loses; of four, 2 is just half and loses. The
// unreachable member stops the attempt at an uptime of 120 seconds, under the 300 required, and no
// longer at 420, where 1 + 1 = 2 of 3 wins.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReplCoordinatorAttemptTest,
    ::testing::Values(
        AttemptCase{"AMajorityOfYeasMakesThisMemberPrimary", 4, {votes(1), votes(1)}, {1000}, false, {},
                    kAsPrimary, 1, 1, {kFreshest3, "rs: replSet info electSelf 4", kWon, "state PRIMARY"}, {},
                    false},
        AttemptCase{"TooFewVotesLoseAndFreeTheOwnVote", 4, {votes(0), votes(0)}, {1000}, false, {}, kAsSecondary, 1, 1,
                    {"rs: replSet couldn't elect self, only received 1 votes"}, {}, true},
        AttemptCase{"OneVetoLosesAndFreesTheOwnVote", 4, {votes(1), votes(ReplCoordinator::kVeto)}, {1000}, false, {},
                    kAsSecondary, 1, 1, {"rs: replSet couldn't elect self, only received -9998 votes"}, {}, true},
        AttemptCase{"FiveMembersWinWithThreeVotes", 4, {votes(1), votes(1), votes(0), votes(0)}, {1000}, false, {},
                    kAsPrimary, 1, 1, {kWon}, {}, false},
        AttemptCase{"FiveMembersLoseWithTwoVotes", 4, {votes(1), votes(0), votes(0), votes(0)}, {1000}, false, {},
                    kAsSecondary, 1, 1, {"rs: replSet couldn't elect self, only received 2 votes"}, {}, true},
        AttemptCase{"HalfTheVotesLose", 4, {votes(1), votes(0), votes(0)}, {1000}, false, {}, kAsSecondary, 1, 1,
                    {"rs: replSet couldn't elect self, only received 2 votes",
                     "rs: replSet total number of votes is even - add arbiter or give one member an extra vote"},
                    {}, true},
        AttemptCase{"AFresherMemberEndsTheAttemptBeforeTheVote", 4, {votes(1), fresher()}, {1000}, false, {},
                    kAsSecondary, 1, 0, {"rs: not electing self, we are not freshest"}, {}, true},
        AttemptCase{"AVetoWithAReasonEndsTheAttemptBeforeTheVote", 4, {votes(1), veto("no way")}, {1000}, false, {},
                    kAsSecondary, 1, 0, {"rs: not electing self, h11:1 would veto with 'no way'"}, {}, true},
        AttemptCase{"AVetoWithoutAReasonEndsTheAttemptBeforeTheVote", 4, {votes(1), veto(std::nullopt)}, {1000},
                    false, {}, kAsSecondary, 1, 0, {"rs: not electing self, h11:1 would veto"}, {}, true},
        AttemptCase{"ATieSleepsOnceThenTheNextAttemptGoesAhead", 4, {votes(1, kOurs), votes(1, kOurs)},
                    {1000, 1000}, false, {}, kAsPrimary, 2, 1, {kWon}, {1234 % 1000 + 50}, false},
        AttemptCase{"TheMemberWithIdZeroNeverSleepsOnATie", 0, {votes(1, kOurs), votes(1, kOurs)}, {1000}, false,
                    {}, kAsPrimary, 1, 1, {kWon}, {}, false},
        AttemptCase{"AnUnreachableMemberWaitsOutTheFirstFiveMinutes", 4, {votes(1), std::nullopt}, {120, 420},
                    false, {}, kAsPrimary, 2, 1,
                    {"hbmsg: not electing self, not all members up and we have been up less than 5 minutes", kWon},
                    {}, false},
        AttemptCase{"NoAttemptWhileSteppedDown", 4, {votes(1)}, {1000}, false,
                    [](ReplCoordinator& c) { c.freeze(60, kCoordNow); }, kAsSecondary, 0, 0, {}, {}, true},
        AttemptCase{"NoAttemptWithoutData", 4, {votes(1)}, {1000}, false,
                    [](ReplCoordinator& c) { c.setLastOpTimeWritten(OpTime()); }, kAsSecondary, 0, 0,
                    {"rs: replSet info not trying to elect self, do not yet have a complete set of data from any "
                     "point in time"},
                    {}, true},
        AttemptCase{"AMemberThatVotedForAnotherDoesNotElectItself", 4, {votes(1)}, {1000}, false,
                    [](ReplCoordinator& c) {
                        // The yea is given at the second of the attempt and so still binds. The
                        // freshness round goes out all the same; the refusal comes before the vote
                        // round, and the vote for member 10 stays held.
                        CoordinatorActions out;
                        c.castVote(10, kCoordNow, out);
                    },
                    kAsSecondary, 1, 0,
                    {"rs: replSet not trying to elect self as responded yea to someone else recently"}, {}, false},
        AttemptCase{"NoPrimaryAndAnElectableSelfRunsAnElection", 3, {votes(1), votes(1)}, {1000}, true, {},
                    kAsPrimary, 1, 1, {"startElection", kWon}, {}, false},
        AttemptCase{"ATieEndsTheCheckAndTheNextCheckGoesAhead", 3, {votes(1, kOurs), votes(1, kOurs)}, {1000, 1000},
                    true, {}, kAsPrimary, 2, 1, {kWon}, {1234 % 1000 + 50}, false}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return std::string(info.param.name); });

// A won election leaves this member electable and records when it became
// primary, which decides between two primaries later.
TEST(ReplCoordinatorAttempt, AWonElectionRecordsTheElectionTime) {
    ReplCoordinator c = buildCoordinator({{memberCfg(3), memberCfg(10), memberCfg(11)},
                                          kAsSecondary,
                                          {},
                                          {{10, 1, kAsSecondary, kOlder.getSecs()}, {11, 1, kAsSecondary, kOlder.getSecs()}},
                                          kOurs.getSecs(),
                                          3});
    ElectionPlay play;
    // Seven seconds past kCoordNow, so that the recorded time can be told from the time the
    // coordinator was built with.
    playCheck(c, {{coordHost(10), votes(1)}, {coordHost(11), votes(1)}}, ElectionClock{kCoordNow + 7}, play);
    EXPECT_EQ(kAsPrimary, c.state());
    EXPECT_EQ(1u, c.electableSet().count(3));
    EXPECT_EQ(OpTime(kCoordNow + 7, 1), c.electionTime());
    EXPECT_EQ(OpTime(kCoordNow + 7, 1), c.view().electionTime);
}

// A state check that started an election, followed by a change that keeps
// the attempt from starting (a freeze, or data found missing): the attempt
// ends the election itself, so that the next check may start another.
TEST(ReplCoordinatorAttempt, AnAttemptThatCannotStartEndsTheElection) {
    // The two changes make startElection refuse on different paths; both paths have to close the
    // election.
    struct Case {
        const char* name;
        std::function<void(ReplCoordinator&)> change;
    };
    const Case cases[] = {
        {"frozen meanwhile", [](ReplCoordinator& c) { c.freeze(60, kCoordNow); }},
        {"without data", [](ReplCoordinator& c) { c.setLastOpTimeWritten(OpTime()); }},
    };
    for (const Case& k : cases) {
        ReplCoordinator c = buildCoordinator({{memberCfg(3), memberCfg(10), memberCfg(11)},
                                              kAsSecondary,
                                              {},
                                              {{10, 1, kAsSecondary, kOlder.getSecs()},
                                               {11, 1, kAsSecondary, kOlder.getSecs()}},
                                              kOurs.getSecs(),
                                              3});
        ElectionPlay play;
        // Takes the check alone, without playing the election it asks for, so that the change can
        // be put between the check and the attempt.
        detail::note(play, c.checkNewState(kCoordNow));
        ASSERT_EQ(1, play.count("startElection")) << k.name;
        // The check itself opens the election, before startElection is called. That is why a
        // refused start has something to undo.
        ASSERT_TRUE(c.electionInProgress()) << k.name;
        k.change(c);
        const CoordinatorActions first = c.startElection(kCoordNow);
        EXPECT_EQ(nullptr, detail::actionOf(first, CoordinatorAction::Kind::kSendFresh)) << k.name;
        EXPECT_FALSE(c.electionInProgress()) << k.name;
    }
}

}  // namespace
}  // namespace telvo::coordinator_election_test
