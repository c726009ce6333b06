/*
 * Tests elections from vote counting up to a whole attempt. Sets are built from a list of members,
 * this member first, and their state is seeded through heartbeats, the electable set and the last
 * written op time. The answering side is driven through real command requests, while electSelf
 * talks to far members with scripted replies. Time, sleeping and the random draw go through the
 * replaceable functions of Consensus, so lease limits are tested to the second without waiting.
 */
#include "telvo/db/repl/replset/consensus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using unittest::answerElections;
using unittest::FarMember;
using unittest::freshAnswer;
using unittest::LogCapture;
using unittest::makeReplSet;
using unittest::setHeartbeat;
using unittest::withOpTimeDate;

// ---- Vote arithmetic.

struct VoteCase {
    const char* name;
    const char* members;  // the own member first
    // Matched by position: entry i is the health of the member with id i + 1, so the ids in
    // members must run 0, 1, 2 and so on. A value of -1 stands for a member not yet heard of.
    std::vector<double> otherHealths;
    int total;
    bool majorityUp;
};

void PrintTo(const VoteCase& c, std::ostream* os) {
    *os << c.name;
}

class VoteArithmeticTest : public ::testing::TestWithParam<VoteCase> {};

TEST_P(VoteArithmeticTest, TotalsAndMajorities) {
    const VoteCase& c = GetParam();
    auto rs = makeReplSet(c.members);
    for (std::size_t i = 0; i < c.otherHealths.size(); ++i)
        setHeartbeat(*rs, static_cast<unsigned>(i + 1), c.otherHealths[i]);
    EXPECT_EQ(c.total, rs->elect.totalVotes());
    EXPECT_EQ(c.majorityUp, rs->elect.majorityUp());
    EXPECT_EQ(!c.majorityUp, rs->elect.lostMajority());
}

// A majority needs twice the votes that are up to exceed the total. ThreeOneUp has 2 of 3, so 4 >
// 3 holds; FiveOneUp has 2 of 5, and 4 > 5 fails. In UnknownHealthIsNotUp the -1 adds nothing but
// 0.5 counts as up, which again gives 2 of 3. NonVotingMemberCountsNothing has b:1 up with no
// votes, leaving 1 of 2, and ExtraVotes has 2 of 4 from this member alone; both are exact halves
// and so no majority.
INSTANTIATE_TEST_SUITE_P(
    Sets,
    VoteArithmeticTest,
    ::testing::Values(
        VoteCase{"ThreeOneUp", "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}", {1, 0}, 3,
                 true},
        VoteCase{"ThreeNoneUp", "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}", {0, -1}, 3,
                 false},
        VoteCase{"UnknownHealthIsNotUp", "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}",
                 {-1, 0.5}, 3, true},
        VoteCase{"FiveTwoUp",
                 "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}, {_id: 3, host: 'd:1'}, "
                 "{_id: 4, host: 'e:1'}",
                 {1, 1, 0, 0}, 5, true},
        VoteCase{"FiveOneUp",
                 "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}, {_id: 3, host: 'd:1'}, "
                 "{_id: 4, host: 'e:1'}",
                 {1, 0, 0, 0}, 5, false},
        VoteCase{"FourHalfIsNoMajority",
                 "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}, {_id: 3, host: 'd:1'}",
                 {1, 0, 0}, 4, false},
        VoteCase{"NonVotingMemberCountsNothing",
                 "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1', votes: 0, priority: 0}, {_id: 2, host: 'c:1'}",
                 {1, 0}, 2, false},
        VoteCase{"ExtraVotes", "{_id: 0, host: 'a:1', votes: 2}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}",
                 {0, 0}, 4, false},
        VoteCase{"Alone", "{_id: 0, host: 'a:1'}", {}, 1, true}),
    [](const ::testing::TestParamInfo<VoteCase>& info) { return std::string(info.param.name); });

TEST(VoteArithmeticWarningTest, AnEvenTotalIsWarnedAboutOncePerProcess) {
    // A fresh process: the warning is given once in a process's life.
    unittest::expectInChild([] {
        const std::string warning =
            "replSet total number of votes is even - add arbiter or give one member an extra vote";
        LogCapture capture;
        // The odd total has to come first: once the warning has been given, its absence would
        // prove nothing.
        makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}")->elect.totalVotes();
        EXPECT_EQ(0, capture.count(warning)) << "an odd total";
        auto rs = makeReplSet(
            "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}, {_id: 3, host: 'd:1'}");
        rs->elect.totalVotes();
        rs->elect.totalVotes();
        // majorityUp calls totalVotes itself, which makes this the third count of an even total,
        // still with a single warning.
        rs->elect.majorityUp();
        EXPECT_EQ(1, capture.count(warning));
        EXPECT_EQ(1, unittest::linesContaining(RamLog::get("rs"), warning)) << "in the replica-set log";
    });
}

// ---- The vote.

struct VoteStep {
    // The clock is set to this second before the vote is asked for.
    time_t when;
    unsigned candidate;
    // False means that castVote must throw VoteException.
    bool yes;
};

// clockNow has to be the variable that the clock of elect reads; assigning to it is what moves
// time between the steps.
void expectVotes(Consensus& elect, time_t& clockNow, const std::vector<VoteStep>& steps) {
    for (const VoteStep& step : steps) {
        clockNow = step.when;
        if (step.yes) {
            // castVote returns this member's number of votes, which is 1 as the config of the
            // fixture sets no other.
            EXPECT_EQ(1, elect.castVote(step.candidate)) << "at " << step.when << " for " << step.candidate;
        } else {
            EXPECT_THROW(elect.castVote(step.candidate), VoteException)
                << "at " << step.when << " for " << step.candidate;
        }
    }
}

class CastVoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        rs->elect.clock = [this] { return clockNow; };
    }
    // The ids 5 and 7 differ from the positions in the list, so a mix-up of id and index would
    // show.
    std::unique_ptr<ReplSet> rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 5, host: 'b:1'}, {_id: 7, host: 'c:1'}");
    time_t clockNow = 0;
};

// The lease includes its last second: a vote given at 100 still binds at 130, which is 30 seconds
// later, and is free at 131.
TEST_F(CastVoteTest, AYesVoteBindsThisMemberForThirtySeconds) {
    expectVotes(rs->elect, clockNow, {{100, 5, true}, {130, 7, false}, {131, 7, true}});
    EXPECT_EQ(7u, rs->elect.lastVoteValue().who);
    EXPECT_EQ(131, rs->elect.lastVoteValue().when);
}

// The second yes at 110 restarts the 30 seconds. Counted from 100 the vote would be free at 131,
// but it stays bound up to 140 and is free at 141.
TEST_F(CastVoteTest, TheSameCandidateMayAskAgainAndMovesTheLease) {
    expectVotes(rs->elect, clockNow, {{100, 5, true}, {110, 5, true}, {131, 7, false}, {140, 7, false},
                                      {141, 7, true}});
}

// Releasing 7 changes nothing because the vote is bound to 5, so 7 is refused at 101. Releasing 5
// frees it at once, long before the lease would end at 130.
TEST_F(CastVoteTest, ReleasingFreesOnlyTheCandidatesVote) {
    expectVotes(rs->elect, clockNow, {{100, 5, true}});
    rs->elect.releaseVote(7);
    expectVotes(rs->elect, clockNow, {{101, 7, false}});
    rs->elect.releaseVote(5);
    expectVotes(rs->elect, clockNow, {{102, 7, true}});
}

TEST_F(CastVoteTest, ARefusalIsLoggedAtLevelOne) {
    // The refusal is logged at level 1 only, so the level is raised for the length of this test.
    // The 12 seconds in the message are 112 - 100.
    unittest::LogLevel level(1);
    LogCapture capture;
    expectVotes(rs->elect, clockNow, {{100, 5, true}, {112, 7, false}});
    EXPECT_EQ(1, capture.count("replSet not voting yea for 7 voted for 5 12 secs ago"));
}

// selfElectable looks up this member's own id, 0, so removing 0 at the end must leave the entry
// for 1 alone.
TEST(ElectabilityTest, TheSetTracksIdsAndSelf) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    EXPECT_FALSE(rs->selfElectable());
    unittest::seedElectable(*rs, 0);
    unittest::seedElectable(*rs, 1);
    EXPECT_TRUE(rs->selfElectable());
    EXPECT_TRUE(rs->isElectable(1));
    unittest::seedElectable(*rs, 0, false);
    EXPECT_FALSE(rs->selfElectable());
    EXPECT_TRUE(rs->isElectable(1));
}

TEST(ElectionTargetsTest, EveryOtherMemberNotKnownDown) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}, {_id: 3, host: 'd:1'}");
    // The three cases side by side: id 1 is up, id 2 is known down, and id 3 gets no heartbeat at
    // all.
    setHeartbeat(*rs, 1, 1);
    setHeartbeat(*rs, 2, 0);
    std::vector<ElectionTarget> targets;
    int version = 0;
    rs->electionTargets(targets, version);
    // makeReplSet builds its config with version 3, the number that the cfgver fields further down
    // are measured against.
    EXPECT_EQ(3, version);
    ASSERT_EQ(2u, targets.size());
    EXPECT_EQ("b:1", targets[0].host);
    EXPECT_EQ("d:1", targets[1].host) << "a member not yet heard of is asked";
    // No command has been sent yet, so ok must still be false.
    EXPECT_FALSE(targets[0].ok);
}

// ---- The answers: replSetFresh and replSetElect.

class ElectionCommandTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        // The commands find their set through theReplSetObject(), so it has to be published before
        // the first request.
        published.emplace(rs.get());
        rs->driver().requestState(MemberState::kSecondary);
        // This member and members 1 and 2 stand at the same op time, so no candidate is behind
        // unless a test changes that. Members 3 and 4 get no heartbeat.
        rs->setLastOpWrittenValue(OpTime(1000, 5), 0);
        for (unsigned id : {1u, 2u})
            setHeartbeat(*rs, id, 1, MemberState::kSecondary, OpTime(1000, 5));
        // Only member 1 is electable at the start, which makes b:1 the candidate that passes
        // unless a test sets something against it.
        unittest::seedElectable(*rs, 1);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the set is withdrawn before the command fixture is
        // taken down.
        published.reset();
        CommandTest::TearDown();
    }

    // 0 makes this member primary, another id records that member, -1
    // none.
    void recordPrimary(int id) {
        // This member becomes primary through the driver, as it would in service. For another
        // member the record is seeded directly and this member's own state is kept.
        if (id == 0)
            rs->driver().requestState(MemberState::kPrimary);
        else if (id > 0)
            unittest::seedState(*rs, rs->currentState(), rs->findById(static_cast<unsigned>(id)));
    }
    // The default op time equals this member's own, so the asker is not behind and a test can look
    // at the veto alone.
    BSONObj fresh(const BSONObj& fields, OpTime askerOpTime = OpTime(1000, 5)) {
        BSONObjBuilder b;
        b.append("replSetFresh", 1);
        b.appendElements(fields);
        return run(withOpTimeDate(b.obj(), "opTime", askerOpTime), "admin");
    }
    // The fixed round lets a test check that the reply echoes it.
    BSONObj elect(const std::string& fields) {
        return run(fromjson("{replSetElect: 1, " + fields + ", round: ObjectId('0123456789abcdef01234567')}"),
                   "admin");
    }

    // The priorities set up the vetoes: c:1 at 0 ranks below b:1, and d:1 at 2 ranks above it as
    // soon as it is electable.
    std::unique_ptr<ReplSet> rs = makeReplSet(
        "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1', priority: 0}, "
        "{_id: 3, host: 'd:1', priority: 2}, {_id: 4, host: 'e:1'}");
    std::optional<unittest::ScopedPublishedReplSet> published;
};

// Equal op times are not fresher, since the comparison is strict. The first field is opTime
// because info is put ahead of it only for a stale config.
TEST_F(ElectionCommandTest, FreshAnswersFreshnessInOrder) {
    const BSONObj reply = fresh(fromjson("{set: 'rs0', who: 'b:1', cfgver: 3, id: 1}"));
    EXPECT_EQ(std::string("opTime"), reply.firstElement().fieldName()) << reply;
    EXPECT_EQ(Date, reply.getField("opTime").type());
    EXPECT_EQ(OpTime(1000, 5), opTimeOf(reply.getField("opTime")));
    EXPECT_EQ(Bool, reply.getField("fresher").type());
    EXPECT_EQ(Bool, reply.getField("veto").type());
    EXPECT_FALSE(reply.getField("fresher").trueValue()) << reply;
    EXPECT_FALSE(reply.getField("veto").trueValue()) << reply;
    EXPECT_TRUE(reply.getField("errmsg").eoo());
    EXPECT_TRUE(reply.getField("ok").trueValue());
}

struct FreshCase {
    const char* name;
    // No id is given in these requests, so the veto check has no candidate to judge and freshness
    // is tested alone.
    const char* fields;
    OpTime askerOpTime;
    bool fresher;
    bool configStale;
};

void PrintTo(const FreshCase& c, std::ostream* os) {
    *os << c.name;
}

class FreshnessTest : public ElectionCommandTest, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(FreshnessTest, Fresher) {
    const FreshCase& c = GetParam();
    // With this member at (1000, 7) and another up member at (1000, 9), an asker can be behind
    // both, behind the other only, or level with the newest.
    setHeartbeat(*rs, 2, 1, MemberState::kSecondary, OpTime(1000, 9));
    rs->setLastOpWrittenValue(OpTime(1000, 7), 0);
    const BSONObj reply = fresh(fromjson(c.fields), c.askerOpTime);
    EXPECT_EQ(c.fresher, reply.getField("fresher").trueValue()) << reply;
    EXPECT_EQ(c.configStale, reply.getField("info").str() == "config version stale") << reply;
}

// StaleConfig asks with the newest op time of all, (2000, 1), and is still told fresher because
// its version 2 is below 3. (1000, 6) is behind this member, (1000, 8) only behind c:1, and (1000,
// 9) behind nobody. A version above ours, 4, is not held against the asker.
INSTANTIATE_TEST_SUITE_P(
    Askers,
    FreshnessTest,
    ::testing::Values(FreshCase{"StaleConfig", "{set: 'rs0', who: 'b:1', cfgver: 2}", OpTime(2000, 1), true, true},
                      FreshCase{"OlderThanOurs", "{set: 'rs0', who: 'b:1', cfgver: 3}", OpTime(1000, 6), true, false},
                      FreshCase{"OlderThanAnotherUpMember", "{set: 'rs0', who: 'b:1', cfgver: 3}", OpTime(1000, 8),
                                true, false},
                      FreshCase{"Freshest", "{set: 'rs0', who: 'b:1', cfgver: 3}", OpTime(1000, 9), false, false},
                      FreshCase{"NewerConfig", "{set: 'rs0', who: 'b:1', cfgver: 4}", OpTime(1000, 9), false,
                                false}),
    [](const ::testing::TestParamInfo<FreshCase>& info) { return std::string(info.param.name); });

struct VetoCase {
    const char* name;
    const char* fields;
    // The recorded primary's id, or -1; 0 is this member.
    int primary;
    const char* reason;  // empty: no veto
};

void PrintTo(const VetoCase& c, std::ostream* os) {
    *os << c.name;
}

class VetoTest : public ElectionCommandTest, public ::testing::WithParamInterface<VetoCase> {};

TEST_P(VetoTest, Vetoes) {
    const VetoCase& c = GetParam();
    recordPrimary(c.primary);
    const BSONObj reply = fresh(fromjson(c.fields));
    // Besides the flag, the full reason is compared, so a veto given on other grounds than the
    // expected ones fails the test.
    EXPECT_EQ(std::string(c.reason) != "", reply.getField("veto").trueValue()) << reply;
    EXPECT_EQ(c.reason, reply.getField("errmsg").str()) << reply;
    EXPECT_TRUE(reply.getField("ok").trueValue());
}

// WithoutIdNeverVetoed runs with this member as primary, which vetoes b:1 in IAmPrimary, and shows
// that a request without an id passes even then. AnotherPrimaryIsAsFresh vetoes although c:1
// stands at the same op time as b:1, not a later one. LowerPriorityThanTheBest compares c:1,
// priority 0, with b:1, the only electable member. In NotElectable e:1 was never seeded into the
// electable set.
INSTANTIATE_TEST_SUITE_P(
    Candidates,
    VetoTest,
    ::testing::Values(
        VetoCase{"Electable", "{set: 'rs0', who: 'b:1', cfgver: 3, id: 1}", -1, ""},
        VetoCase{"WithoutIdNeverVetoed", "{set: 'rs0', who: 'x:1', cfgver: 3}", 0, ""},
        VetoCase{"UnknownMember", "{set: 'rs0', who: 'x:1', cfgver: 3, id: 9}", -1,
                 "replSet couldn't find member with id 9"},
        VetoCase{"IAmPrimary", "{set: 'rs0', who: 'b:1', cfgver: 3, id: 1}", 0,
                 "I am already primary, b:1 can try again once I've stepped down"},
        VetoCase{"AnotherPrimaryIsAsFresh", "{set: 'rs0', who: 'b:1', cfgver: 3, id: 1}", 2,
                 "b:1 is trying to elect itself but c:1 is already primary and more up-to-date"},
        VetoCase{"LowerPriorityThanTheBest", "{set: 'rs0', who: 'c:1', cfgver: 3, id: 2}", -1,
                 "c:1 has lower priority than b:1"},
        VetoCase{"NotElectable", "{set: 'rs0', who: 'e:1', cfgver: 3, id: 4}", -1, "I don't think e:1 is electable"}),
    [](const ::testing::TestParamInfo<VetoCase>& info) { return std::string(info.param.name); });

// The same request passes in the Electable case above; the one change is that d:1, with priority
// 2, is now electable.
TEST_F(ElectionCommandTest, ACandidateOfLowerPriorityIsVetoed) {
    unittest::seedElectable(*rs, 3);
    const BSONObj reply = fresh(fromjson("{set: 'rs0', who: 'b:1', cfgver: 3, id: 1}"));
    EXPECT_TRUE(reply.getField("veto").trueValue());
    EXPECT_EQ("b:1 has lower priority than d:1", reply.getField("errmsg").str());
}

TEST_F(ElectionCommandTest, FreshRefusesAnotherSetAndMistypedFields) {
    BSONObj reply = fresh(fromjson("{set: 'other', who: 'b:1', cfgver: 3, id: 1}"));
    EXPECT_FALSE(reply.getField("ok").trueValue());
    EXPECT_EQ("wrong repl set name", reply.getField("errmsg").str());

    // One fault each: cfgver as a double, who as a number, id as a string, and cfgver left out.
    // The accessors do not convert, so a number of the wrong type fails just like a missing field.
    for (const char* fields : {"{set: 'rs0', who: 'b:1', cfgver: 3.0, id: 1}", "{set: 'rs0', who: 7, cfgver: 3}",
                               "{set: 'rs0', who: 'b:1', cfgver: 3, id: 'one'}", "{set: 'rs0', who: 'b:1'}"}) {
        reply = fresh(fromjson(fields));
        EXPECT_FALSE(reply.getField("ok").trueValue()) << fields;
        EXPECT_EQ(13111, reply.getField("code").numberInt()) << fields << " " << reply;
    }
    // Sent without the helper fresh(), which would put the op time in as a Date and hide the case.
    reply = run(fromjson("{replSetFresh: 1, set: 'rs0', who: 'b:1', cfgver: 3, opTime: Timestamp(1000, 5)}"), "admin");
    EXPECT_EQ(13111, reply.getField("code").numberInt()) << "opTime must be a Date: " << reply;
}

struct ElectCase {
    const char* name;
    const char* fields;
    int primary;  // as VetoCase
    // 1 is a yes, 0 an abstention, and -10000 is Consensus::kVeto.
    int vote;
};

void PrintTo(const ElectCase& c, std::ostream* os) {
    *os << c.name;
}

class ElectAnswerTest : public ElectionCommandTest, public ::testing::WithParamInterface<ElectCase> {};

TEST_P(ElectAnswerTest, Votes) {
    const ElectCase& c = GetParam();
    recordPrimary(c.primary);
    const BSONObj reply = elect(c.fields);
    EXPECT_TRUE(reply.getField("ok").trueValue()) << reply;
    // The type matters as much as the value: the electing side reads the vote with Int(), which
    // throws on a double.
    EXPECT_EQ(NumberInt, reply.getField("vote").type());
    EXPECT_EQ(c.vote, reply.getField("vote").numberInt()) << reply;
    EXPECT_EQ("0123456789abcdef01234567", reply.getField("round").oid().toString());
}

// A request this member cannot judge, for another set or with a config newer than its own, gets 0.
// One it knows to be wrong gets the veto: an older config, an id not in the set, or a primary that
// already exists, whether this member or another.
INSTANTIATE_TEST_SUITE_P(
    Requests,
    ElectAnswerTest,
    ::testing::Values(ElectCase{"Yea", "set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3", -1, 1},
                      ElectCase{"AnotherSetAbstains", "set: 'other', who: 'b:1', whoid: 1, cfgver: 3", -1, 0},
                      ElectCase{"NewerConfigAbstains", "set: 'rs0', who: 'b:1', whoid: 1, cfgver: 4", -1, 0},
                      ElectCase{"StaleConfigVetoes", "set: 'rs0', who: 'b:1', whoid: 1, cfgver: 2", -1, -10000},
                      ElectCase{"UnknownMemberVetoes", "set: 'rs0', who: 'x:1', whoid: 9, cfgver: 3", -1, -10000},
                      ElectCase{"PrimaryVetoes", "set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3", 0, -10000},
                      ElectCase{"AnotherPrimaryVetoes", "set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3", 2, -10000}),
    [](const ::testing::TestParamInfo<ElectCase>& info) { return std::string(info.param.name); });

TEST_F(ElectionCommandTest, ElectVetoesLowerPriorityAndVotesOnceInThirtySeconds) {
    time_t clockNow = 5000;
    rs->elect.clock = [&clockNow] { return clockNow; };
    EXPECT_EQ(1, elect("set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3").getField("vote").numberInt());
    LogCapture capture;
    clockNow = 5010;
    // At 5010 the yes given at 5000 still binds, so e:1 gets 0. It gets no veto, although it was
    // never seeded as electable.
    EXPECT_EQ(0, elect("set: 'rs0', who: 'e:1', whoid: 4, cfgver: 3").getField("vote").numberInt());
    EXPECT_EQ(1, capture.count("replSet voting no for e:1 already voted for another"));
    EXPECT_EQ(1, elect("set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3").getField("vote").numberInt())
        << "the same candidate may ask again";

    // Priority weighs more than the lease: b:1 still holds this member's vote, yet is vetoed once
    // d:1 may be elected.
    unittest::seedElectable(*rs, 3);
    EXPECT_EQ(-10000, elect("set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3").getField("vote").numberInt());
    EXPECT_EQ(1, capture.count("b:1 has lower priority than d:1"));

    const BSONObj mistyped = run(fromjson("{replSetElect: 1, set: 'rs0', who: 'b:1', whoid: 1, cfgver: 3, round: 4}"),
                                 "admin");
    EXPECT_EQ(13111, mistyped.getField("code").numberInt()) << mistyped;
}

// ---- electSelf against far members: the requests it sends and how it reads
// the replies. What an attempt decides from the replies is ReplCoordinator's
// and is tested in memory beside it.

class ElectSelfTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
    }

    // This member with id selfId first, then one member per far side, all up
    // and secondaries; this member SECONDARY at ours.
    std::unique_ptr<ReplSet> makeSet(std::vector<FarMember*> far, int selfId = 0) {
        // The far members are numbered from 10 upwards, so selfId must not be one of those ids.
        std::string members = "{_id: " + std::to_string(selfId) + ", host: '127.0.0.1:1'}";
        for (std::size_t i = 0; i < far.size(); ++i)
            members += ", {_id: " + std::to_string(10 + i) + ", host: '" + far[i]->host() + "'}";
        auto rs = makeReplSet(members);
        // The far members stand one operation behind this one, (5000, 1) against (5000, 2), so
        // none of them is fresher.
        for (std::size_t i = 0; i < far.size(); ++i)
            setHeartbeat(*rs, static_cast<unsigned>(10 + i), 1, MemberState::kSecondary, older);
        rs->driver().requestState(MemberState::kSecondary);
        rs->setLastOpWrittenValue(ours, 0);
        // Sleeps are recorded instead of slept, and the random draw is fixed, so an attempt is
        // quick and repeatable.
        rs->elect.sleepMillis = [this](int ms) { slept.push_back(ms); };
        rs->elect.random = [] { return 1234; };
        return rs;
    }

    const OpTime ours{5000, 2};
    const OpTime older{5000, 1};
    std::vector<int> slept;
    unittest::ScopedUptime uptime{1000};
};

TEST_F(ElectSelfTest, AMajorityOfYeasMakesThisMemberPrimary) {
    FarMember b, c;
    for (FarMember* far : {&b, &c}) {
        answerElections(*far, older, 1);
    }
    // Id 4 differs from the default 0, so the id and whoid checked below must really come from
    // this member.
    auto rs = makeSet({&b, &c}, 4);
    const OID before = rs->elect.electionId();
    rs->elect.electSelf();
    EXPECT_EQ(MemberState::kPrimary, rs->currentState());
    EXPECT_EQ(rs->self(), rs->box.getPrimary());
    // Becoming primary must replace the election's identity, which is why the old one was read
    // before the attempt.
    EXPECT_NE(before, rs->elect.electionId());

    // Each far member gets two requests in a fixed order: the freshness question first, then the
    // request for a vote.
    const BSONObj asked = b.received().at(0);
    EXPECT_EQ("replSetFresh", std::string(asked.firstElement().fieldName()));
    EXPECT_EQ("rs0", asked.getField("set").str());
    EXPECT_EQ(ours, opTimeOf(asked.getField("opTime")));
    EXPECT_EQ(Date, asked.getField("opTime").type());
    EXPECT_EQ("127.0.0.1:1", asked.getField("who").str());
    EXPECT_EQ(3, asked.getField("cfgver").Int());
    EXPECT_EQ(4, asked.getField("id").Int());
    const BSONObj elect = b.received().at(1);
    EXPECT_EQ("replSetElect", std::string(elect.firstElement().fieldName()));
    EXPECT_EQ(4, elect.getField("whoid").Int());
    EXPECT_EQ(ObjectId, elect.getField("round").type());
    // A tie would have left an entry here.
    EXPECT_TRUE(slept.empty());
}

TEST_F(ElectSelfTest, AMistypedAnswerIsLoggedAndReleasesTheOwnVote) {
    FarMember b;
    b.on("replSetFresh", freshAnswer(older));
    // The double 1.0 makes voteReplies throw 13111 after the freshness round has passed. The
    // handler in runElection releases the vote and rethrows, and electSelf logs the error instead
    // of letting it out.
    b.on("replSetElect", [](const BSONObj&) { return fromjson("{vote: 1.0, ok: 1}"); });
    auto rs = makeSet({&b}, 4);
    LogCapture capture;
    rs->elect.electSelf();
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_EQ(1, capture.count("replSet warning caught unexpected exception in electSelf() 13111"));
    // A vote still bound would show the second in which it was given; 0 shows that it was
    // released.
    EXPECT_EQ(0, rs->elect.lastVoteValue().when);
}

}  // namespace
}  // namespace telvo
