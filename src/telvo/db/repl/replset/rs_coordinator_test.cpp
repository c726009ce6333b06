/*
 * Drives ReplCoordinator by hand, one call at a time, and checks what it decides. buildCoordinator
 * turns a description of the set into a coordinator, and the actions it returns are mostly
 * compared as short strings through actionSummary. Nothing carries these actions out, so a test
 * makes the next call itself: checkNewState opens an election, startElection asks for the
 * freshness round, onFreshReplies may ask for the vote round and onElectReplies settles it. Time
 * is an argument too, in seconds, except the second argument of onHeartbeat, which is in
 * milliseconds.
 */
#include "telvo/db/repl/replset/rs_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/db/repl/replset/rs_coordinator_test_support.h"

namespace telvo {
namespace {

using namespace coordinator_test;

// Each case is one check on a fresh coordinator. The order of the rules matters: a primary is
// dealt with before an election is thought of, and a majority is needed before this member tries.
TEST(ReplCoordinatorCheckNewState, DecidesInTheManagersOrder) {
    // This member is id 0 unless a setup says otherwise; ids 1 and 2 are the others, all with
    // priority 1.
    const std::vector<CoordinatorMemberConfig> three = {memberCfg(0), memberCfg(1), memberCfg(2)};
    struct Case {
        const char* name;
        // Filled by position: members, own state, recorded primary, the others as seen, own
        // optime, own id, own election time. A seen member is id, health, state, optime, election
        // time and authorization issue.
        CoordSetup setup;
        // Between two primaries the later election wins. This member was elected at 50: against 90
        // it steps down to SECONDARY, against 40 it stays PRIMARY.
        MemberState state;
        // Empty also when two other primaries are seen: neither is recorded until one of them
        // gives way.
        std::optional<unsigned> primary;
        std::vector<std::string> actions;
    };
    // The lag cases use a limit of 10 seconds: at 150 this member is 50 behind the member at 200,
    // so it neither runs nor logs. For the priority cases member 1 has priority 2 and is 0 seconds
    // behind: a primary then steps down by itself, while a third member sends the request to h2:1.
    const Case cases[] = {
        {"a secondary records the one primary it sees",
         {three, kAsSecondary, {}, {{1, 1, kAsPrimary}, {2, 1, kAsSecondary}}},
         kAsSecondary, 1, {"state SECONDARY"}},
        {"an arbiter that sees a primary becomes ARBITER",
         {{memberCfg(0, 0, true), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 1, kAsPrimary}, {2, 1, kAsSecondary}}},
         MemberState::kArbiter, 1, {"state ARBITER"}},
        {"a primary that sees a later primary gives way",
         {three, kAsPrimary, 0, {{1, 1, kAsPrimary, 100, 90}, {2, 1, kAsSecondary}}, 100, 0, 50},
         kAsSecondary, 1,
         {"log: stepping down; another primary seen in replicaset",
          "relinquish sockets sharding", "state SECONDARY"}},
        {"a primary that sees an earlier primary stays",
         {three, kAsPrimary, 0, {{1, 1, kAsPrimary, 100, 40}, {2, 1, kAsSecondary}}, 100, 0, 50},
         kAsPrimary, 0,
         {"log: another primary seen in replicaset, h1:1 was elected before this member; staying primary"}},
        {"two other primaries change nothing",
         {three, kAsSecondary, {}, {{1, 1, kAsPrimary}, {2, 1, kAsPrimary}}},
         kAsSecondary, std::nullopt, {"rs: replSet info two primaries (transiently)"}},
        {"a recorded primary that went down is forgotten and an election starts",
         {three, kAsSecondary, 1, {{1, 0, kAsDown}, {2, 1, kAsSecondary}}},
         kAsSecondary, std::nullopt, {"state SECONDARY", "startElection"}},
        {"a primary that lost its majority relinquishes",
         {three, kAsPrimary, 0, {{1, 0, kAsDown}, {2, 0, kAsDown}}, 100, 0, 50},
         kAsSecondary, std::nullopt,
         {"rs: can't see a majority of the set, relinquishing primary",
          "relinquish sockets sharding"}},
        {"a primary that can reach no authorized member relinquishes and blocks sync",
         {three, kAsPrimary, 0, {{1, 0, MemberState::kUnknown, 100, 0, true}, {2, 0, kAsDown}}, 100, 0, 50},
         MemberState::kRecovering, std::nullopt,
         {"log: replset error could not reach/authenticate against any members",
          "rs: auth problems, relinquishing primary", "relinquish sockets sharding", "blockSync on",
          "state RECOVERING", "log: replSet I don't see a primary and I can't elect myself"}},
        {"a member of priority 0 does not elect itself",
         {{memberCfg(0, 0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}},
         kAsSecondary, std::nullopt, {"log: replSet I don't see a primary and I can't elect myself"}},
        {"without a majority no election",
         {three, kAsSecondary, {}, {{1, 0, kAsDown}, {2, 0, kAsDown}}},
         kAsSecondary, std::nullopt, {"rs: replSet can't see a majority, will not try to elect self"}},
        {"a member more than 10 seconds behind is not electable",
         {three, kAsSecondary, {}, {{1, 1, kAsSecondary, 200}, {2, 1, kAsSecondary, 100}}, 150},
         kAsSecondary, std::nullopt, {}},
        {"a primary relinquishes for a member of higher priority",
         {{memberCfg(0), memberCfg(1, 2), memberCfg(2)}, kAsPrimary, 0, {{1, 1, kAsSecondary, 100}, {2, 1, kAsSecondary}}, 100, 0,
          50},
         kAsSecondary, std::nullopt,
         {"log: stepping down h0:1 (priority 1), h1:1 is priority 2 and 0 seconds behind",
          "relinquish sockets sharding"}},
        {"a third member asks the primary of lower priority to step down",
         {{memberCfg(0), memberCfg(1, 2), memberCfg(2)}, kAsSecondary, 2, {{1, 1, kAsSecondary}, {2, 1, kAsPrimary}}, 100, 0},
         kAsSecondary, 2,
         {"log: stepping down h2:1 (priority 1), h1:1 is priority 2 and 0 seconds behind", "stepDown h2:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplCoordinator coordinator = buildCoordinator(c.setup);
        const CoordinatorActions actions = coordinator.checkNewState(kCoordNow);
        // The whole list is compared in order, so an extra action fails as well. The log level is
        // not part of the summary.
        EXPECT_EQ(c.actions, actionSummary(actions));
        EXPECT_EQ(c.state, coordinator.state());
        EXPECT_EQ(c.primary, coordinator.primary());
    }
}

// Without this rule, a check that comes while replies are awaited would start a second election on
// top of the first.
TEST(ReplCoordinatorCheckNewState, ElectionInProgressDecidesNothing) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}});
    ASSERT_EQ((std::vector<std::string>{"startElection"}), actionSummary(c.checkNewState(kCoordNow)));
    // Only asks for the round; the election stays open until the replies are handed in.
    EXPECT_EQ((std::vector<std::string>{"fresh h1:1,h2:1"}), actionSummary(c.startElection(kCoordNow)));
    EXPECT_TRUE(c.electionInProgress());
    EXPECT_TRUE(c.checkNewState(kCoordNow).empty());
}

// The freeze and the missing data are both checked before a request goes out, so neither case may
// produce a freshness round.
TEST(ReplCoordinatorElection, AnAttemptStartsOnlyUnfrozenAndWithData) {
    struct Case {
        const char* name;
        // Used just as a flag: any value but 0 freezes for one second, which gives kCoordNow + 1.
        time_t steppedDownUntil;
        // 0 stands for a member without data and leads to the null optime being set below.
        unsigned ownOpSecs;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"frozen", kCoordNow + 1, 100, {}},
        {"no data", 0, 0,
         {"rs: replSet info not trying to elect self, do not yet have a complete set of data from any point in "
          "time"}},
        {"to the members not known to be down", 0, 100, {"fresh h1:1"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {},
                                              {{1, 1, kAsSecondary}, {2, 0, kAsDown}}, k.ownOpSecs});
        if (k.ownOpSecs == 0)
            c.setLastOpTimeWritten(OpTime());
        // Zero seconds lifts a freeze, so the other two cases run unfrozen. The attempt is made at
        // the same second and finds the one-second freeze still in force.
        c.freeze(k.steppedDownUntil ? 1 : 0, kCoordNow);
        // In the last case member 2 has health 0, so the round goes to h1:1 alone.
        EXPECT_EQ(k.actions, actionSummary(c.startElection(kCoordNow)));
    }
}

// Looks at the log level, because the line itself comes on every check.
TEST(ReplCoordinatorCheckNewState, NoMajorityLogIsQuietAfterTheFirstChecks) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 0, kAsDown}, {2, 0, kAsDown}}});
    std::vector<int> levels;
    // A check one second after the previous one is quiet (level 1), one about a hundred seconds
    // after it is loud (level 0). From the sixth check on the gap no longer helps: +300 and +400
    // are quiet although they are 100 seconds apart.
    const time_t times[] = {kCoordNow, kCoordNow + 1, kCoordNow + 100, kCoordNow + 101, kCoordNow + 200, kCoordNow + 300, kCoordNow + 400};
    for (const time_t t : times)
        levels.push_back(c.checkNewState(t).back().level);
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1, 0, 1, 1}), levels);
}

// The first check logs and the next fifteen return no action at all, so 33 checks give 3 lines:
// the 1st, the 17th and the 33rd.
TEST(ReplCoordinatorCheckNewState, PriorityZeroLogsEverySixteenthCheck) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0, 0), memberCfg(1)}, kAsSecondary, {}, {{1, 1, kAsSecondary}}});
    int logged = 0;
    for (int i = 0; i < 33; i++)
        logged += static_cast<int>(c.checkNewState(kCoordNow).size());
    EXPECT_EQ(3, logged);
}

// The lease counts from the latest yea, and it binds against other candidates only: the same one
// may be told yes again.
TEST(ReplCoordinatorVotes, AYesVoteBindsForThirtySeconds) {
    ReplCoordinator c(0, coordConfig({memberCfg(0), memberCfg(5), memberCfg(7)}));
    struct Step {
        unsigned id;
        time_t at;
        bool yes;
    };
    // At 130 exactly 30 seconds have passed since 100, and 7 is still refused. The yea to 5 at 110
    // then moves the start of the lease, so 140 is refused too, 30 seconds after it. 141 is the
    // first second that is free.
    const Step steps[] = {{5, 100, true}, {7, 130, false}, {5, 110, true}, {7, 140, false}, {7, 141, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.id) + " at " + std::to_string(s.at));
        CoordinatorActions out;
        EXPECT_EQ(s.yes, c.castVote(s.id, s.at, out).has_value());
        // A yes is silent here; a refusal has to say why.
        EXPECT_EQ(s.yes, out.empty());
    }
    CoordinatorActions out;
    // 7 got its yea at 141, so at 150 the line reads 9 secs.
    c.castVote(5, 150, out);
    EXPECT_EQ((std::vector<std::string>{"rs1: replSet not voting yea for 5 voted for 7 9 secs ago"}), actionSummary(out));
    // Releasing frees the vote at once: the same request at the same second now succeeds.
    c.releaseVote(7);
    EXPECT_TRUE(c.castVote(5, 150, out).has_value());
}

// Each member has one vote, and a majority is more than half: 2 of 3 and 3 of 4.
TEST(ReplCoordinatorVotes, VoteArithmetic) {
    ReplCoordinator three = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 1, kAsSecondary}, {2, 0, kAsDown}}});
    EXPECT_EQ(3, three.totalVotes());
    EXPECT_TRUE(three.majorityUp());
    // Changes the record directly instead of through a failed heartbeat. This member is then alone
    // with 1 vote of 3.
    three.mutablePeer(1)->health = 0;
    EXPECT_TRUE(three.lostMajority());
    // An even total is worth a warning, but totalVotes may be called often. Two calls that append
    // to the same list leave one line in it.
    ReplCoordinator four(0, coordConfig({memberCfg(0), memberCfg(1), memberCfg(2), memberCfg(3)}));
    CoordinatorActions out;
    four.totalVotes(&out);
    four.totalVotes(&out);
    EXPECT_EQ(1u, out.size());
    EXPECT_EQ(3, four.majority());
}

// The checks run from the set name through the versions and the candidate to the primary, and the
// vote itself is cast last. A request that fails early thus leaves the own vote free.
TEST(ReplCoordinatorElection, AnswersElectRequestsInOrder) {
    struct Case {
        const char* name;
        std::string set;
        unsigned whoid;
        // This member's configuration has version 3. A request with 4 shows that this member is
        // behind, and it abstains with 0; one with 2 shows that the candidate is behind, which is
        // a veto.
        int cfgver;
        std::optional<unsigned> primary;
        MemberState state;
        // 0 merely adds nothing to the candidate's sum, while kVeto makes the sum so low that no
        // number of yeas in these sets can make up for it.
        int vote;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"another set", "other", 1, 3, {}, kAsSecondary, 0,
         {"rs: replSet error received an elect request for 'other' but our set name is 'rs0'"}},
        {"this member is stale", "rs0", 1, 4, {}, kAsSecondary, 0, {}},
        {"the candidate is stale", "rs0", 1, 2, {}, kAsSecondary, ReplCoordinator::kVeto,
         {"rs: replSet electCmdReceived info got stale version # during election"}},
        {"unknown candidate", "rs0", 9, 3, {}, kAsSecondary, ReplCoordinator::kVeto,
         {"rs: replSet electCmdReceived couldn't find member with id 9"}},
        {"this member is primary", "rs0", 1, 3, 0, kAsPrimary, ReplCoordinator::kVeto,
         {"rs: I am already primary, h1:1 can try again once I've stepped down"}},
        {"another primary", "rs0", 1, 3, 2, kAsSecondary, ReplCoordinator::kVeto,
         {"rs: h1:1 is trying to elect itself but h2:1 is already primary"}},
        {"a yes vote", "rs0", 1, 3, {}, kAsSecondary, 1,
         {"rs: replSet info voting yea for h1:1 (1)", "leaveSyncSource h1:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplCoordinator coordinator = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, c.state, c.primary});
        CoordinatorActions out;
        EXPECT_EQ(c.vote, coordinator.electCmdReceived(c.set, c.whoid, c.cfgver, kCoordNow, out));
        EXPECT_EQ(c.actions, actionSummary(out));
    }

    // Member 1 asks while member 2, with priority 2, could be elected. The veto comes before the
    // vote is cast.
    ReplCoordinator lowPriority = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2, 2)}, kAsSecondary, {}, {{2, 1, kAsSecondary}}});
    CoordinatorActions out;
    EXPECT_EQ(ReplCoordinator::kVeto, lowPriority.electCmdReceived("rs0", 1, 3, kCoordNow, out));
    EXPECT_EQ((std::vector<std::string>{"log: h1:1 has lower priority than h2:1"}), actionSummary(out));

    // A request from member 2 ten seconds after the yea to member 1 falls within the lease. The
    // answer is 0 and not a veto, and both the lease line and the refusal are logged.
    ReplCoordinator voted = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary});
    out.clear();
    voted.electCmdReceived("rs0", 1, 3, kCoordNow, out);
    // electCmdReceived appends to the list it is given, so the actions of the first request have
    // to go before the second is compared.
    out.clear();
    EXPECT_EQ(0, voted.electCmdReceived("rs0", 2, 3, kCoordNow + 10, out));
    EXPECT_EQ((std::vector<std::string>{"rs1: replSet not voting yea for 2 voted for 1 10 secs ago",
                                        "rs: replSet voting no for h2:1 already voted for another"}),
              actionSummary(out));
}

// Changes one coordinator step by step, so that each objection is removed before the next can
// show. The order of the steps matters.
TEST(ReplCoordinatorElection, VetoesInOrder) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2, 2), memberCfg(3)},
                               kAsSecondary,
                               {},
                               {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}, {3, 1, kAsSecondary}}});
    std::string reason;
    // A request that names no candidate cannot be judged by these rules and is not vetoed.
    EXPECT_FALSE(c.checkVeto(std::nullopt, reason));
    EXPECT_TRUE(c.checkVeto(9u, reason));
    EXPECT_EQ("replSet couldn't find member with id 9", reason);
    EXPECT_TRUE(c.checkVeto(1u, reason));
    EXPECT_EQ("h1:1 has lower priority than h2:1", reason);
    // Takes away the higher priority of member 2. Otherwise that objection would be given first
    // and the one about electability would never be reached.
    c.mutablePeer(2)->config.priority = 1;
    // The ninth value says that member 3 is not electable, which takes it out of the electable set
    // though the heartbeat succeeded.
    c.onHeartbeat({3, true, false, "", kCoordNow, kAsSecondary, OpTime(100, 1), {}, false, "", ""}, 0);
    EXPECT_TRUE(c.checkVeto(3u, reason));
    EXPECT_EQ("I don't think h3:1 is electable", reason);
}

// The veto of a freshness request, rule by rule: member 1 asks; member 2 is
// the other; this member is at 100 unless given.
TEST(ReplCoordinatorElection, VetoTable) {
    struct Case {
        const char* name;
        MemberState state;
        // The same optimes give different answers depending on who is recorded here. When the
        // candidate itself is the recorded primary, the rule about another primary does not apply.
        std::optional<unsigned> primary;
        unsigned ownSecs;
        // 100 equals the primary and is vetoed, since the primary is at least as fresh. 101 puts
        // the candidate ahead, and then even a living primary is no objection.
        unsigned hopefulSecs;
        unsigned otherSecs;
        double otherPriority;
        bool hopefulElectable;
        // No value means no veto; the reason string must then be left empty.
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"no objection", kAsSecondary, {}, 100, 100, 100, 1, true, std::nullopt},
        {"this primary is as fresh", kAsPrimary, 0, 100, 100, 100, 1, true,
         "I am already primary, h1:1 can try again once I've stepped down"},
        {"this primary is behind the candidate", kAsPrimary, 0, 100, 101, 100, 1, true, std::nullopt},
        {"another primary is as fresh", kAsSecondary, 2, 100, 100, 100, 1, true,
         "h1:1 is trying to elect itself but h2:1 is already primary and more up-to-date"},
        {"another primary is behind the candidate", kAsSecondary, 2, 100, 101, 100, 1, true, std::nullopt},
        {"the candidate is the recorded primary", kAsSecondary, 1, 100, 100, 100, 1, true, std::nullopt},
        {"a member of higher priority is electable", kAsSecondary, {}, 100, 100, 100, 2, true,
         "h1:1 has lower priority than h2:1"},
        {"the candidate is not electable", kAsSecondary, {}, 100, 100, 100, 1, false,
         "I don't think h1:1 is electable"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2, k.otherPriority)},
                                              k.state,
                                              k.primary,
                                              {{1, 1, kAsSecondary, k.hopefulSecs}, {2, 1, kAsSecondary, k.otherSecs}},
                                              k.ownSecs});
        // buildCoordinator leaves a healthy member electable, so the case needs a heartbeat that
        // says otherwise. It repeats the member's state and optime to change nothing else.
        if (!k.hopefulElectable) {
            c.onHeartbeat({1, true, false, "", kCoordNow, kAsSecondary, OpTime(k.hopefulSecs, 1), {}, false, "", ""},
                          kCoordNow * 1000);
        }
        std::string reason;
        EXPECT_EQ(k.reason.has_value(), c.checkVeto(1u, reason));
        // Compares the text also when there is no veto, so a reason filled in without one is
        // caught.
        EXPECT_EQ(k.reason.value_or(""), reason);
    }
}

// Runs an election from its freshness round: the replies of the fresh round,
// then of the vote round, at the given times.
struct ElectionCase {
    const char* name;
    // The replies are host, answered, fresher, veto, reason, optime and vote. Fields left out take
    // their defaults, as for a member that did not answer.
    std::vector<ElectionReply> fresh;
    // Left empty when the freshness round is meant to end the election; the vote round is then not
    // played.
    std::vector<ElectionReply> votes;
    // Measured against the start of the vote at kCoordNow: 31 seconds later the result is dropped,
    // even with every member voting yes.
    time_t votesAt;
    std::vector<std::string> freshActions;
    std::vector<std::string> voteActions;
};

// Member 1 of five runs the election, and a sum of 3 votes, its own included, is needed to win.
TEST(ReplCoordinatorElection, FreshnessAndVoteRoundsDecide) {
    // The optime of this member. A reply with it is a tie, while the default of 90 is simply
    // older.
    const OpTime ours(100, 1);
    const auto up = [&](unsigned id, OpTime op = OpTime(90, 1)) { return ElectionReply{coordHost(id), true, false, false, {}, op, 0}; };
    const auto vote = [](unsigned id, int v) { return ElectionReply{coordHost(id), true, false, false, {}, {}, v}; };
    // What a freshness round without objection leads to: four good replies, no tie, an empty
    // heartbeat message and the vote request to the same four members.
    const std::vector<std::string> elect = {"rs1: replSet dev we are freshest of up nodes, nok:4 nTies:0", "hbmsg: ",
                                            "rs: replSet info electSelf 1", "elect h0:1,h2:1,h3:1,h4:1"};
    // The sums include the own vote: 1 + 1 + 1 = 3 wins, 1 + 1 = 2 loses, and three yeas with a
    // veto give 1 + 3 - 10000 = -9996. For the tie the number 1007 passed below gives 1007 % 1000
    // + 50 = 57. With h2:1 silent nok is 3 of 4, and 120 seconds since the start are under five
    // minutes.
    const ElectionCase cases[] = {
        {"three of five win",
         {up(0), up(2), up(3), up(4)}, {vote(0, 1), vote(2, 1), vote(3, 0), vote(4, 0)}, kCoordNow, elect,
         {"rs1: replSet election succeeded, assuming primary role", "assumePrimary"}},
        {"two of five lose",
         {up(0), up(2), up(3), up(4)}, {vote(0, 1), vote(2, 0), vote(3, 0), vote(4, 0)}, kCoordNow, elect,
         {"rs: replSet couldn't elect self, only received 2 votes"}},
        {"a veto loses",
         {up(0), up(2), up(3), up(4)}, {vote(0, 1), vote(2, 1), vote(3, 1), vote(4, ReplCoordinator::kVeto)}, kCoordNow,
         elect, {"rs: replSet couldn't elect self, only received -9996 votes"}},
        {"too slow a vote round is ignored",
         {up(0), up(2), up(3), up(4)}, {vote(0, 1), vote(2, 1), vote(3, 1), vote(4, 1)}, kCoordNow + 31, elect,
         {"rs: replSet too much time passed during our election, ignoring result"}},
        {"a fresher member ends it",
         {up(0), {coordHost(2), true, true, false, {}, OpTime(90, 1), 0}}, {}, kCoordNow,
         {"rs: not electing self, we are not freshest"}, {}},
        {"a veto with a reason ends it",
         {up(0), {coordHost(2), true, false, true, std::string("no"), OpTime(90, 1), 0}}, {}, kCoordNow,
         {"rs: not electing self, h2:1 would veto with 'no'"}, {}},
        {"a tie sleeps once",
         {up(0, ours), up(2), up(3), up(4)}, {}, kCoordNow,
         {"rs1: replSet dev we are freshest of up nodes, nok:4 nTies:1", "hbmsg: ", "sleep 57"}, {}},
        {"not all up within five minutes of start",
         {up(0), {coordHost(2), false}, up(3), up(4)}, {}, kCoordNow,
         {"rs1: replSet dev we are freshest of up nodes, nok:3 nTies:0", "hbmsg: ",
          "hbmsg: not electing self, not all members up and we have been up less than 5 minutes"},
         {}},
    };
    for (const ElectionCase& e : cases) {
        SCOPED_TRACE(e.name);
        ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2), memberCfg(3), memberCfg(4)},
                                   kAsSecondary,
                                   {},
                                   {{0, 1, kAsSecondary, 90}, {2, 1, kAsSecondary, 90}, {3, 1, kAsSecondary, 90},
                                    {4, 1, kAsSecondary, 90}},
                                   100,
                                   1});
        // Opens the election, as the rounds are played inside one. Each case has a new
        // coordinator, so a tie is always the first one it meets.
        ASSERT_EQ((std::vector<std::string>{"startElection"}), actionSummary(c.checkNewState(kCoordNow)));
        ASSERT_EQ((std::vector<std::string>{"fresh h0:1,h2:1,h3:1,h4:1"}),
                  actionSummary(c.startElection(kCoordNow)));
        // The last argument is the start time, 120 seconds ago. That stops the attempt only when a
        // member is missing; the cases with all members up go on.
        EXPECT_EQ(e.freshActions, actionSummary(c.onFreshReplies(e.fresh, kCoordNow, 1007, kCoordNow - 120)));
        if (!e.votes.empty()) {
            EXPECT_EQ(e.voteActions, actionSummary(c.onElectReplies(e.votes, e.votesAt)));
            // A win is told by its last expected action, which saves a separate field in the
            // table.
            const bool won = e.voteActions.back() == "assumePrimary";
            // A lost election frees the own vote at once.
            CoordinatorActions out;
            // Candidate 3 asks one second later. After a win the own vote is still held and the
            // answer is no; after a loss, or a result that came too late, it is yes.
            EXPECT_EQ(!won, c.castVote(3, kCoordNow + 1, out).has_value());
        }
        EXPECT_FALSE(c.electionInProgress());
    }
}

// Both replies carry this member's own optime, so the round is a tie. One member going ahead
// without a sleep breaks the symmetry in which all of them would wait.
TEST(ReplCoordinatorElection, TheMemberWithIdZeroNeverSleepsOnATie) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}});
    // Just opens the election; the replies are then handed in directly, without a call of
    // startElection.
    c.checkNewState(kCoordNow);
    const auto actions = actionSummary(c.onFreshReplies({{coordHost(1), true, false, false, {}, OpTime(100, 1), 0},
                                                   {coordHost(2), true, false, false, {}, OpTime(100, 1), 0}},
                                                  kCoordNow, 0, kCoordNow - 1000));
    EXPECT_EQ("elect h1:1,h2:1", actions.back());
}

// The sum was asked for under one configuration and must not be judged by the votes and members of
// another.
TEST(ReplCoordinatorElection, ConfigChangeDuringTheVoteIgnoresTheResult) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}});
    c.checkNewState(kCoordNow);
    c.onFreshReplies({{coordHost(1), true}, {coordHost(2), true}}, kCoordNow, 0, kCoordNow - 1000);
    // Version 4 replaces 3 with the same members, so the version alone makes the difference.
    c.installConfig(coordConfig({memberCfg(0), memberCfg(1), memberCfg(2)}, 4));
    // One yea and the own vote would be 2 of 3 and win, were the result not ignored.
    EXPECT_EQ((std::vector<std::string>{"rs: replSet config version changed during our election, ignoring result"}),
              actionSummary(c.onElectReplies({{coordHost(1), true, false, false, {}, {}, 1}}, kCoordNow)));
}

// Follows one member from primary through step-down, freeze and maintenance; each block relies on
// the state left by the one before.
TEST(ReplCoordinatorPrimary, StepDownFreezeAndMaintenance) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsPrimary, 0, {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}, 100, 0, 50});
    EXPECT_EQ((std::vector<std::string>{"rs: replSet info received freeze command but we are primary"}),
              actionSummary(c.freeze(30, kCoordNow)));
    // A primary cannot enter maintenance; it has to step down first. No value means refused, as it
    // does for stepDown.
    EXPECT_FALSE(c.setMaintenanceMode(true).has_value());
    const auto down = c.stepDown(60, kCoordNow);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ((std::vector<std::string>{"rs: replSet info stepping down as primary secs=60",
                                                                      "relinquish sockets sharding"}),
              actionSummary(*down));
    EXPECT_EQ(kAsSecondary, c.state());
    EXPECT_FALSE(c.iAmPotentiallyHot(kCoordNow + 59));
    // The member is a secondary by now, so there is nothing to step down from.
    EXPECT_FALSE(c.stepDown(60, kCoordNow).has_value());
    // Zero also ends the wait left by the step-down, 60 seconds early.
    c.freeze(0, kCoordNow);
    EXPECT_TRUE(c.iAmPotentiallyHot(kCoordNow));
    EXPECT_EQ((std::vector<std::string>{"rs: replSet info 'freezing' for 30 seconds"}), actionSummary(c.freeze(30, kCoordNow)));
    // The end of the freeze is exclusive: 29 seconds in the member still waits, at 30 it may run.
    EXPECT_FALSE(c.iAmPotentiallyHot(kCoordNow + 30 - 1));
    EXPECT_TRUE(c.iAmPotentiallyHot(kCoordNow + 30));

    // Maintenance is counted, not switched. The first entry changes the state to RECOVERING and
    // the second just raises the count.
    EXPECT_EQ((std::vector<std::string>{"rs: replSet going into maintenance mode (0 other tasks)",
                                        "state RECOVERING"}),
              actionSummary(*c.setMaintenanceMode(true)));
    EXPECT_EQ((std::vector<std::string>{"rs: replSet going into maintenance mode (1 other tasks)"}),
              actionSummary(*c.setMaintenanceMode(true)));
    // One task of two has left, so the member has to stay in RECOVERING. Going back to SECONDARY
    // here would end maintenance under the task that remains.
    EXPECT_EQ((std::vector<std::string>{"rs: leaving maintenance mode (1 other tasks)"}),
              actionSummary(*c.setMaintenanceMode(false)));
    EXPECT_EQ(1, c.maintenanceMode());
    EXPECT_EQ(MemberState::kRecovering, c.state());
    // Brings the count to 0. One more leave has no matching entry and is refused, so the count
    // cannot go negative.
    c.setMaintenanceMode(false);
    EXPECT_FALSE(c.setMaintenanceMode(false).has_value());
}

// Step-down and freeze write one time: the later request replaces the
// earlier one, and unfreezing ends the wait of a step-down too.
TEST(ReplCoordinatorPrimary, StepDownAndFreezeShareOneTime) {
    // One call in the sequence of a case: stepDown when the flag is set, freeze otherwise.
    struct Request {
        bool stepDown;
        // For a freeze 0 means unfreeze.
        int seconds;
        time_t at;
    };
    struct Case {
        const char* name;
        MemberState from;
        std::vector<Request> requests;
        // Also the first second at which this member may seek to be
        // primary again; 0: at once.
        time_t steppedDownUntil;
    };
    // The time is the second of the request plus its seconds: a freeze of 10 at kCoordNow + 1
    // gives kCoordNow + 11, although the step-down before it reached to kCoordNow + 60. A refused
    // request writes nothing: a freeze on a primary leaves 0, and a step-down of a secondary
    // leaves the 30 seconds of its freeze.
    const Case cases[] = {
        {"a step-down holds off for its seconds", kAsPrimary, {{true, 60, kCoordNow}}, kCoordNow + 60},
        {"a shorter freeze after a step-down replaces it", kAsPrimary, {{true, 60, kCoordNow}, {false, 10, kCoordNow + 1}},
         kCoordNow + 11},
        {"unfreezing ends the wait of a step-down", kAsPrimary, {{true, 60, kCoordNow}, {false, 0, kCoordNow + 1}}, 0},
        {"a freeze on a primary changes nothing", kAsPrimary, {{false, 30, kCoordNow}}, 0},
        {"a step-down of a secondary leaves its freeze", kAsSecondary, {{false, 30, kCoordNow}, {true, 60, kCoordNow}},
         kCoordNow + 30},
        {"a later freeze replaces an earlier one", kAsSecondary,
         {{false, 30, kCoordNow}, {false, 5, kCoordNow + 1}}, kCoordNow + 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, k.from,
                                              k.from == kAsPrimary ? std::optional<unsigned>(0) : std::nullopt,
                                              {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}});
        for (const Request& r : k.requests) {
            if (r.stepDown)
                c.stepDown(r.seconds, r.at);
            else
                c.freeze(r.seconds, r.at);
        }
        EXPECT_EQ(k.steppedDownUntil, c.steppedDownUntil());
        // The case with the refused freeze is still primary here, and a primary is never
        // potentially hot. Making every case a secondary leaves the time as the deciding point.
        c.changeState(kAsSecondary);
        // With no wait there is no second before its end to look at.
        if (k.steppedDownUntil != 0)
            EXPECT_FALSE(c.iAmPotentiallyHot(k.steppedDownUntil - 1));
        // Asks at kCoordNow when no wait is left, since 0 is not a useful time to ask at.
        EXPECT_TRUE(c.iAmPotentiallyHot(std::max(k.steppedDownUntil, kCoordNow)));
    }
}

// An arbiter answers votes like any member: its yes binds it for the lease
// and it vetoes what any member vetoes; it never asks for votes itself.
TEST(ReplCoordinatorElection, AnArbiterVotes) {
    // Member 0 is the arbiter, in state ARBITER and with priority 0.
    ReplCoordinator c = buildCoordinator({{memberCfg(0, 0, true), memberCfg(1), memberCfg(2)},
                                          MemberState::kArbiter,
                                          {},
                                          {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}});
    CoordinatorActions out;
    EXPECT_EQ(1, c.electCmdReceived("rs0", 1, 3, kCoordNow, out));
    // One second after the yea to member 1 the vote is bound, so member 2 gets 0.
    EXPECT_EQ(0, c.electCmdReceived("rs0", 2, 3, kCoordNow + 1, out));
    // The same candidate with the stale version 2 gets a veto instead: the version is looked at
    // before the vote.
    EXPECT_EQ(ReplCoordinator::kVeto, c.electCmdReceived("rs0", 2, 2, kCoordNow + 1, out));
    EXPECT_FALSE(c.iAmPotentiallyHot(kCoordNow));
    EXPECT_EQ(0u, c.electableSet().count(0));
}

// Where relinquish leads depends on the state it is called in. A primary becomes SECONDARY and its
// sockets are dealt with too; a member in STARTUP2 goes to RECOVERING; the other two stay as they
// are.
TEST(ReplCoordinatorPrimary, RelinquishByState) {
    struct Case {
        MemberState from;
        MemberState to;
        std::string relinquish;
    };
    const Case cases[] = {{kAsPrimary, kAsSecondary, "relinquish sockets sharding"},
                          {MemberState::kStartup2, MemberState::kRecovering, "relinquish"},
                          {kAsSecondary, kAsSecondary, "relinquish sharding"},
                          {MemberState::kRecovering, MemberState::kRecovering, "relinquish sharding"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.from));
        ReplCoordinator coordinator = buildCoordinator({{memberCfg(0), memberCfg(1)}, c.from});
        // Only the last action counts here; log lines or state changes before it are left open.
        EXPECT_EQ(c.relinquish, actionSummary(coordinator.relinquish()).back());
        EXPECT_EQ(c.to, coordinator.state());
    }
}

// Hot takes all of these at once: state SECONDARY, a priority above 0 and not being an arbiter.
// Each false case breaks one of them.
TEST(ReplCoordinatorPrimary, PotentiallyHotNeedsAnElectableSecondary) {
    struct Case {
        CoordinatorMemberConfig self;
        MemberState state;
        bool hot;
    };
    // Priority 0.5 is enough, so the value must not be cut to an integer. The arbiter has priority
    // 1, which shows that its role alone rules it out.
    const Case cases[] = {{memberCfg(0), kAsSecondary, true},
                          {memberCfg(0), MemberState::kRecovering, false},
                          {memberCfg(0), kAsPrimary, false},
                          {memberCfg(0), MemberState::kStartup2, false},
                          {memberCfg(0, 0), kAsSecondary, false},
                          {memberCfg(0, 0.5), kAsSecondary, true},
                          {memberCfg(0, 1, true), kAsSecondary, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.self.priority) + (k.self.arbiterOnly ? " arbiter " : " ") + toString(k.state));
        ReplCoordinator c = buildCoordinator({{k.self, memberCfg(1)}, k.state});
        EXPECT_EQ(k.hot, c.iAmPotentiallyHot(kCoordNow));
    }
}

TEST(ReplCoordinatorLookups, MostElectablePrefersPriorityThenTheLowerId) {
    struct Case {
        std::set<unsigned> electable;
        std::optional<unsigned> best;
    };
    // An id without a member (9) is passed over.
    const Case cases[] = {{{}, std::nullopt}, {{0, 2, 1, 9}, 1}, {{0, 2}, 2}, {{0}, 0}, {{9}, std::nullopt}};
    // Priorities are 2, 3 and 3 for ids 0, 1 and 2. With 0, 1 and 2 electable, 1 and 2 share the
    // highest priority and the lower id is taken; without 1, member 2 still beats member 0.
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.electable));
        ReplCoordinator c(0, coordConfig({memberCfg(0, 2), memberCfg(1, 3), memberCfg(2, 3)}));
        for (const unsigned id : k.electable)
            seedElectable(c, id);
        // Null when no electable id belongs to a member, as with an empty set or with 9 alone.
        const CoordinatorMemberConfig* const best = c.mostElectable();
        EXPECT_EQ(k.best, best ? std::optional<unsigned>(best->id) : std::nullopt);
    }
}

// Up means a health above 0: 0.1 counts, while 0 and -1 do not. With no other member up the result
// is the null optime.
TEST(ReplCoordinatorLookups, LastOtherOpTimeCountsMembersUpOnly) {
    struct Case {
        double health1;
        double health2;
        OpTime want;
    };
    // This member's own position (500) never counts.
    const Case cases[] = {{0, -1, OpTime()}, {1, -1, OpTime(40, 2)}, {1, 1, OpTime(40, 9)}, {0.1, 0, OpTime(40, 2)}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.health1) + " " + std::to_string(k.health2));
        ReplCoordinator c(0, coordConfig({memberCfg(0), memberCfg(1), memberCfg(2)}));
        c.setLastOpTimeWritten(OpTime(500, 1));
        c.mutablePeer(1)->opTime = OpTime(40, 2);
        // Same second as member 1 but a higher second part, so with both up (40, 9) is the later
        // of the two.
        c.mutablePeer(2)->opTime = OpTime(40, 9);
        c.mutablePeer(1)->health = k.health1;
        c.mutablePeer(2)->health = k.health2;
        EXPECT_EQ(k.want, c.lastOtherOpTime());
    }
}

// Version 3 is installed at the start. An equal version is refused like a lower one, otherwise
// members could keep installing the same configuration from each other.
TEST(ReplCoordinatorConfig, AConfigurationFromAHeartbeatIsInstalledOnlyWhenNewer) {
    struct Case {
        int version;
        std::vector<std::string> actions;
        int installed;
    };
    const Case cases[] = {
        {4, {"installConfig"}, 4},
        {3, {"rs: replSet info msgReceivedNewConfig but version isn't higher 3 3"}, 3},
        {2, {"rs: replSet info msgReceivedNewConfig but version isn't higher 2 3"}, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1)}, kAsSecondary, {}, {{1, 1, kAsSecondary}}});
        const CoordinatorConfig offered = coordConfig({memberCfg(0), memberCfg(1)}, k.version);
        const std::vector<std::string> actions = actionSummary(c.msgReceivedNewConfig(offered));
        EXPECT_EQ(k.actions, actions);
        // The choice only asks for the installation; the driver takes it
        // as the next step.
        if (actions == std::vector<std::string>{"installConfig"})
            c.installConfig(offered);
        // After a refusal the old version has to stand.
        EXPECT_EQ(k.installed, c.config().version);
        EXPECT_EQ(1.0, c.peer(1)->health) << "a member that stays keeps what heartbeats taught";
    }
}

// Takes member 1 through a first success, a tolerated failure, a real failure and an authorization
// issue. The record carries over from step to step, so the order matters.
TEST(ReplCoordinatorHeartbeats, RecordsUpDownAndAuthorization) {
    // No other member has been seen yet, so the first reply is what brings a majority.
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary});
    const auto reply = [](MemberState state, std::optional<bool> e) {
        return HeartbeatOutcome{1, true, false, "", kCoordNow, state, OpTime(100, 1), {}, e, "hi", ""};
    };
    const auto summaryOf = [&](const HeartbeatOutcome& h, std::int64_t ms) { return actionSummary(c.onHeartbeat(h, ms)); };
    // With member 1 up this member sees 2 of 3. The change of state runs the state check within
    // the same call, which finds no primary and starts an election.
    EXPECT_EQ((std::vector<std::string>{"rs: replSet member h1:1 is up", "rs: replSet member h1:1 is now in state SECONDARY",
                                        "startElection"}),
              summaryOf(reply(kAsSecondary, std::nullopt), kCoordNow * 1000));
    // The reply had no electable field; the member counts as electable by its configuration, with
    // priority 1 and no arbiter role.
    EXPECT_EQ(1u, c.electableSet().count(1));
    EXPECT_EQ(kCoordNow, c.peer(1)->upSince);

    summaryOf(reply(kAsSecondary, false), kCoordNow * 1000);
    EXPECT_EQ(0u, c.electableSet().count(1));

    // A member that heartbeated this one within two seconds is not marked
    // down for one failed heartbeat.
    c.noteHeartbeatReceived(1, kCoordNow + 9);
    // The failure at +10 comes one second after the heartbeat received at +9, so the member is
    // evidently alive and nothing but a log line results.
    EXPECT_EQ((std::vector<std::string>{
                  "rs: replset info h1:1 just heartbeated us, but our heartbeat failed: timeout, not changing state"}),
              summaryOf({1, false, false, "timeout", kCoordNow + 10}, (kCoordNow + 10) * 1000));
    EXPECT_TRUE(c.peer(1)->up());

    // At +20 the last heartbeat received is 11 seconds old and no longer protects the member.
    EXPECT_EQ((std::vector<std::string>{"rs: replSet info h1:1 is down (or slow to respond): timeout",
                                        "rs: replSet member h1:1 is now in state DOWN"}),
              summaryOf({1, false, false, "timeout", kCoordNow + 20}, (kCoordNow + 20) * 1000));
    EXPECT_EQ(0.0, c.peer(1)->health);
    // In milliseconds, unlike upSince above, which is in seconds.
    EXPECT_EQ((kCoordNow + 20) * 1000, c.peer(1)->downSince);

    // An authorization issue is not the same as being down: the state becomes UNKNOWN and not
    // DOWN.
    summaryOf({1, false, true, "", kCoordNow + 30}, (kCoordNow + 30) * 1000);
    EXPECT_TRUE(c.peer(1)->authIssue);
    EXPECT_EQ(MemberState::kUnknown, c.peer(1)->state);
}

// Being electable by its own word is not enough; the member must also be within 10 seconds of this
// one and of the freshest other member.
TEST(ReplCoordinatorHeartbeats, ElectabilityOfAPeerFollowsItsLag) {
    struct Case {
        const char* name;
        unsigned theirSecs;
        unsigned freshestSecs;
        bool electable;
    };
    // This member is at 100. At 95 member 1 is 5 behind it, which is fine, but 25 behind another
    // member at 120, which is not; at 80 it is 20 behind this member.
    const Case cases[] = {
        {"within ten seconds of us and of the freshest", 95, 100, true},
        {"more than ten seconds behind us", 80, 100, false},
        {"more than ten seconds behind the freshest other", 95, 120, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Member 1 has no record before its heartbeat; member 2 is the freshest other member.
        ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, {}, {{2, 1, kAsSecondary, k.freshestSecs}}, 100});
        c.onHeartbeat({1, true, false, "", kCoordNow, kAsSecondary, OpTime(k.theirSecs, 1), {}, true, "", ""}, kCoordNow * 1000);
        EXPECT_EQ(k.electable, c.electableSet().count(1) == 1);
    }
}

TEST(ReplCoordinatorConfig, ReconfigurationKeepsWhatHeartbeatsTaught) {
    // Member 1 was primary and is down; member 2 is removed.
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsSecondary, 2, {{1, 0, kAsDown}, {2, 1, kAsPrimary}}});
    c.installConfig(coordConfig({memberCfg(0), memberCfg(1), memberCfg(3)}, 4));
    // The primary was member 2, which is gone from the set, so the record goes with it.
    EXPECT_EQ(std::nullopt, c.primary());
    // Member 1 stays and is still known to be down. Starting it afresh would make it count towards
    // a majority.
    EXPECT_EQ(0.0, c.peer(1)->health);
    EXPECT_EQ(kAsDown, c.peer(1)->state);
    EXPECT_EQ(nullptr, c.peer(2));
    // A new member starts with a small positive health, which tells it from one known to be down.
    EXPECT_EQ(0.1, c.peer(3)->health);
    EXPECT_EQ(4, c.view().configVersion);
    EXPECT_EQ(2, c.view().majority);

    // The offered configuration has other members, yet the equal version alone decides.
    EXPECT_EQ((std::vector<std::string>{"rs: replSet info msgReceivedNewConfig but version isn't higher 4 4"}),
              actionSummary(c.msgReceivedNewConfig(coordConfig({memberCfg(0)}, 4))));
}

TEST(ReplCoordinatorConfig, APrimaryRecordWithoutAMemberIsForgotten) {
    // Member 9 was recorded as primary under a configuration that no longer
    // names it; a member of higher priority is electable meanwhile.
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1, 2), memberCfg(2)}, kAsSecondary, 9,
                                          {{1, 1, kAsSecondary}, {2, 1, kAsSecondary}}});
    std::string reason;
    // Member 1, with priority 2, is the reason for the veto of member 2. The record of a primary
    // that is no member must not get in the way of this rule.
    EXPECT_TRUE(c.checkVeto(2u, reason));
    // The check clears the record first, so that an election can start in the same call; a primary
    // that no longer exists would otherwise hold it back.
    EXPECT_EQ((std::vector<std::string>{"state SECONDARY", "startElection"}), actionSummary(c.checkNewState(kCoordNow)));
    EXPECT_EQ(std::nullopt, c.primary());
}

TEST(ReplCoordinatorConfig, APrimaryLeftOutOfTheSetIsRemoved) {
    ReplCoordinator c = buildCoordinator({{memberCfg(0), memberCfg(1), memberCfg(2)}, kAsPrimary, 0, {}, 100, 0, 50});
    // Member 0, this member, is missing from the new list. It has to give up being primary before
    // its state becomes REMOVED.
    const auto actions = actionSummary(c.installConfig(coordConfig({memberCfg(1), memberCfg(2)}, 4)));
    EXPECT_EQ((std::vector<std::string>{"relinquish sockets sharding", "state REMOVED"}), actions);
    EXPECT_EQ(MemberState::kRemoved, c.state());
    // The view handed to readers must not go on naming this member as primary.
    EXPECT_EQ(std::nullopt, c.view().primaryId);
}

}  // namespace
}  // namespace telvo
