/*
 * Checks the replica-set object from its state names and lock up to the values it publishes to
 * readers. A typical test builds a set from a short configuration text, drives it through a step
 * of its driver or changes a record directly, then reads the result back through the set, its view
 * or a captured log. The global set pointer, the registered view slot, the named in-memory log and
 * the last-logged time of heartbeat messages outlive a single test. For that reason tests that
 * replace the pointers put them back, log counts allow for older lines, and message tests use
 * times of their own.
 */
#include "telvo/db/repl/replset/rs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/ramlog.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using unittest::linesContaining;
using unittest::makeReplSet;

// The log is looked up by name and not made for one test, so it may already hold matching lines
// from earlier tests. Callers therefore ask for at least one line here and take exact counts from
// a LogCapture, which covers just its own lifetime.
RamLog* rsLog() {
    return RamLog::get("rs");
}

TEST(MemberStateTest, NamesAndHelpTexts) {
    struct Case {
        int value;
        const char* name;
        const char* help;
    };
    // The numbers are written out so that a renumbered state fails the test. A null help means
    // that stateAsHtml gives an empty string even though the state has a name, as for 6 and 10.
    // The values 11 and -1 lie outside the named states and give empty text from both functions.
    const Case cases[] = {
        {0, "STARTUP", "serving still starting up, or still trying to initiate the set"},
        {1, "PRIMARY", "this server thinks it is primary"},
        {2, "SECONDARY", "this server thinks it is a secondary (slave mode)"},
        {3, "RECOVERING", "recovering/resyncing; after recovery usually auto-transitions to secondary"},
        {4, "FATAL",
         "something bad has occurred and server is not completely offline with regard to the replica set.  fatal "
         "error."},
        {5, "STARTUP2", "loaded config, still determining who is primary"},
        {6, "UNKNOWN", nullptr},
        {7, "ARBITER", "this server is an arbiter only"},
        {8, "DOWN", "member is down, slow, or unreachable"},
        {9, "ROLLBACK", "rolling back operations to get in sync"},
        {10, "REMOVED", nullptr},
        {11, "", nullptr},
        {-1, "", nullptr},
    };
    for (const Case& c : cases) {
        const MemberState state = static_cast<MemberState>(c.value);
        EXPECT_EQ(std::string(c.name), toString(state)) << c.value;
        // For value 1 this builds <a title="this server thinks it is primary">PRIMARY</a>. The
        // conversion to std::string comes first because two character pointers cannot be joined
        // with +.
        const std::string expectedHtml =
            c.help ? "<a title=\"" + std::string(c.help) + "\">" + c.name + "</a>" : std::string();
        EXPECT_EQ(expectedHtml, ReplSetImpl::stateAsHtml(state)) << c.value;
    }
}

TEST(RSBaseTest, TheLockIsReentrantForItsThread) {
    ReplSet rs;
    EXPECT_EQ(ReplSetImpl::kMagic, rs.magic);
    EXPECT_FALSE(rs.lockedByMe());
    {
        RSBase::lock outer(&rs);
        EXPECT_TRUE(rs.lockedByMe());
        {
            RSBase::lock inner(&rs);
            // Two holders are alive here and the count is 1, so it must not be read as the number
            // of holders.
            EXPECT_EQ(1, rs.lockedCount());
        }
        EXPECT_TRUE(rs.lockedByMe()) << "the inner holder does not release the outer one's lock";
        // Starts as true so that the false expected below can come only from the other thread. The
        // join orders that write before the read, which is why a plain bool is enough.
        bool otherThreadHolds = true;
        std::thread([&] { otherThreadHolds = rs.lockedByMe(); }).join();
        EXPECT_FALSE(otherThreadHolds);
        // The lock serialises callers that take it themselves: isElectable
        // and fillIsMaster run here without blocking.
        EXPECT_FALSE(rs.isElectable(0));
    }
    EXPECT_FALSE(rs.lockedByMe());
    EXPECT_EQ(0, rs.lockedCount());
    // If the lock were still held, the thread below would block in its constructor and the join
    // would not return, so a failure to release shows up as a hang and not as a failed check.
    std::atomic<bool> taken{false};
    std::thread([&] {
        RSBase::lock lk(&rs);
        taken = rs.lockedByMe();
    }).join();
    EXPECT_TRUE(taken.load()) << "a released lock is free for another thread";
}

TEST(RSBaseDeathTest, AHolderReleasedOnAnotherThreadAborts) {
    // The statement under test starts a thread, and the threadsafe style runs it in a freshly
    // executed copy of the test program instead of a plain fork. The holder is on the heap so that
    // its destructor can run on a thread other than the one that took the lock. An exception
    // leaving a destructor or a thread function ends in std::terminate, and the pattern is matched
    // against what the child process writes to stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ReplSet rs;
            auto* holder = new RSBase::lock(&rs);
            std::thread([holder] { delete holder; }).join();
        },
        "AssertionException");
}

// The box under test stands alone and is not the one inside rs, which merely supplies real member
// records. The initialisers of self and other read rs, so rs has to stay declared before them.
class StateBoxTest : public ::testing::Test {
protected:
    std::unique_ptr<ReplSet> rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    const Member* self = rs->self();
    const Member* other = rs->findById(1);
    StateBox box;
};

TEST_F(StateBoxTest, PrimaryFollowsTheStateOfThisMember) {
    EXPECT_EQ(MemberState::kStartup, box.getState());
    EXPECT_EQ(nullptr, box.getPrimary());
    box.setSelfPrimary(self);
    EXPECT_EQ(MemberState::kPrimary, box.get().state);
    EXPECT_EQ(self, box.get().primary);
    // change takes the own record so that it can tell whether the recorded primary is this member.
    // Leaving PRIMARY with self recorded clears the primary, while the later change to RECOVERING
    // with other recorded leaves it alone. In contrast, set stores the state and primary exactly
    // as given.
    box.change(MemberState::kSecondary, self);
    EXPECT_EQ(nullptr, box.getPrimary()) << "leaving PRIMARY forgets this member as primary";
    box.setOtherPrimary(other);
    box.change(MemberState::kRecovering, self);
    EXPECT_EQ(other, box.getPrimary()) << "another member recorded as primary stays";
    box.set(MemberState::kFatal, nullptr);
    EXPECT_EQ(MemberState::kFatal, box.getState());
    EXPECT_EQ(nullptr, box.getPrimary());
}

TEST_F(StateBoxTest, OnlyAChangeOfStateIsLogged) {
    const unittest::LogCapture captured;
    box.change(MemberState::kRollback, self);
    box.change(MemberState::kRollback, self);
    EXPECT_EQ(1, captured.count("replSet ROLLBACK"));
    EXPECT_GE(linesContaining(rsLog(), "replSet ROLLBACK"), 1) << "the line goes to the replica-set log too";
    // Going to ARBITER first makes the next set a real change of state. The ROLLBACK count staying
    // at 1 therefore shows that set is silent, not that a repeat was skipped.
    box.set(MemberState::kArbiter, nullptr);
    box.set(MemberState::kRollback, nullptr);
    EXPECT_EQ(1, captured.count("replSet ROLLBACK")) << "set does not log";
    EXPECT_EQ(0, captured.count("replSet ARBITER"));
}

TEST_F(StateBoxTest, AnotherPrimaryIsRefusedWhileThisMemberIsPrimary) {
    box.setSelfPrimary(self);
    // The refusal must come before any write: the check below finds self still recorded. To name
    // another primary, a caller first has to leave PRIMARY, as the first test of this fixture
    // does.
    EXPECT_THROW(box.setOtherPrimary(other), AssertionException);
    EXPECT_EQ(self, box.getPrimary());
}

TEST(MemberTest, ARecordIsOnOneListAtATime) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    List1 list;
    Member* const linked = rs->head();
    // With a:1 as the own record, the member list is b:1 then c:1, so its head has a successor.
    // The assertion makes sure the record really is linked before the push that must refuse it.
    ASSERT_NE(nullptr, linked->next());
    EXPECT_THROW(list.push(linked), AssertionException) << "a record linked on another list";
    Member* const fresh = Member::make(HostAndPort("c", 1), 2, MemberCfg(), false);
    list.push(fresh);
    EXPECT_EQ(fresh, list.head());
    // Detaching unlinks records without destroying them, so the raw pointer is still good for the
    // checks below. A record made for another member starts with health -1, neither up (1) nor
    // down (0), until a heartbeat says more.
    list.detachAll();
    EXPECT_EQ(nullptr, list.head());
    EXPECT_EQ("c:1", fresh->fullName()) << "a detached record stays alive";
    EXPECT_EQ(-1.0, fresh->hbinfo().health);
    EXPECT_EQ(1.0, rs->self()->hbinfo().health) << "the own record is healthy from its creation";
}

TEST(ReplSetLookupTest, FindByIdPrefersTheOwnRecord) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    EXPECT_EQ(rs->self(), rs->findById(0));
    EXPECT_EQ("c:1", rs->findById(2)->fullName());
    EXPECT_EQ(nullptr, rs->findById(7));
    // A second record with the own id 0 goes onto the list, so a lookup that searched the list
    // first would return d:1. The own record has to be compared before the list is walked.
    Member* const sameId = Member::make(HostAndPort("d", 1), 0, MemberCfg(), false);
    rs->addMember(sameId);
    EXPECT_EQ(rs->self(), rs->findById(0));

    std::vector<std::string> hosts;
    // The qualified call picks the base version, which yields HostAndPort values, while the plain
    // call below yields strings. Both give the own host first and then the list with its newest
    // record in front: d:1 was added last, so it comes before b:1 and c:1.
    for (const HostAndPort& h : rs->ReplSetImpl::memberHostnames())
        hosts.push_back(h.toString());
    EXPECT_EQ((std::vector<std::string>{"a:1", "d:1", "b:1", "c:1"}), hosts);
    EXPECT_EQ(hosts, rs->memberHostnames());
}

TEST(ReplSetLookupTest, LastOtherOpTimeCountsHealthyOthersOnly) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    // The own position is far ahead of the others, so counting it by mistake would give 500
    // instead of a null time.
    rs->setLastOpWrittenValue(OpTime(500, 1), 7);
    HeartbeatInfo& b = rs->findById(1)->hbinfoForUpdate();
    HeartbeatInfo& c = rs->findById(2)->hbinfoForUpdate();
    b.opTime = OpTime(40, 2);
    c.opTime = OpTime(40, 9);
    // Both 0 and -1 must count as not healthy. Once b is up the answer is (40, 2) although c's
    // record holds a later time, and once c is up too it becomes (40, 9), where the seconds tie
    // and the second part decides.
    b.health = 0;
    c.health = -1;
    EXPECT_TRUE(rs->lastOtherOpTime().isNull()) << "every other member down; our own position does not count";
    b.health = 1;
    EXPECT_EQ(OpTime(40, 2), rs->lastOtherOpTime());
    c.health = 1;
    EXPECT_EQ(OpTime(40, 9), rs->lastOtherOpTime());
}

// The set's advance of its newest entry under one hold of its mutex answers
// and leaves what the view's reading and setting one after the other do
// (FakeReplSet keeps that default), over generated times that go forward,
// repeat and go back.
TEST(ReplSetLookupTest, AdvancingTheNewestEntryDoesWhatReadingAndSettingDo) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    unittest::FakeReplSet plain;
    // The fixed seed repeats the same generator output in each run, so a reported step can be
    // reached again.
    std::mt19937 random(6807);
    for (int step = 0; step < 2000; ++step) {
        // Four values by three give just 12 different times, so equal and earlier times turn up
        // often among the 2000 steps.
        const OpTime t(static_cast<unsigned>(random() % 4), static_cast<unsigned>(random() % 3));
        // The cast to a signed type comes before the subtraction, since the generator's result is
        // unsigned and would wrap below zero. The hashes run from -50 to 49.
        const std::int64_t h = static_cast<std::int64_t>(random() % 100) - 50;
        // Step 0 lands here and gives both sets the same starting entry. Later multiples of 97 set
        // the entry outright, which can move it back. The comparisons below use ASSERT because,
        // once the two differ, the steps that follow prove nothing.
        if (step % 97 == 0) {
            rs->setLastOpWritten(t, h);
            plain.setLastOpWritten(t, h);
            continue;
        }
        const OpTime before = rs->lastOpTimeWritten();
        ASSERT_EQ(rs->advanceLastOpWritten(t, h), plain.advanceLastOpWritten(t, h))
            << "step " << step << " from " << before.toString() << " with " << t.toString();
        ASSERT_EQ(rs->lastOpTimeWritten(), plain.lastOpTimeWritten()) << "step " << step << " " << t.toString();
        ASSERT_EQ(rs->lastHash(), plain.lastHash()) << "step " << step << " " << t.toString();
    }
}

TEST(ReplSetStateTest, ChangeStateAndFatal) {
    auto rs = makeReplSet("{_id: 4, host: 'a:1', buildIndexes: false, priority: 0}, {_id: 1, host: 'b:1'}");
    // The id is the _id of the entry, 4, and not its position in the document, which is 0.
    EXPECT_EQ(4u, rs->selfId());
    EXPECT_FALSE(rs->buildIndexes());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{_id: 4, host: 'a:1', priority: 0.0, buildIndexes: false}"),
                                       rs->myConfig()));
    rs->driver().requestState(MemberState::kPrimary);
    EXPECT_TRUE(rs->isPrimary());
    EXPECT_EQ("a:1", rs->primaryHostAndPort());
    // A fatal error also drops the recorded primary: the host goes from a:1 to an empty string
    // because the member no longer counts itself as primary.
    rs->fatal();
    EXPECT_EQ(MemberState::kFatal, rs->state());
    EXPECT_EQ("", rs->primaryHostAndPort());
    EXPECT_GE(linesContaining(rsLog(), "replSet error fatal, stopping replication"), 1);
}

TEST(ReplSetStateTest, IsReplSetPrimaryAsksThePublishedObject) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}");
    // The global pointer and the registered slot are changed in pairs and restored at the end,
    // because rs is destroyed when the test returns. Checks in between must not return early, or
    // the globals would be left pointing at a dead object. This is why they are EXPECT and not
    // ASSERT.
    ReplSetView* const previous = theReplSet.load();
    theReplSet = nullptr;
    registerReplSetView(theReplSet.load());
    EXPECT_FALSE(isReplSetPrimary());
    sethbmsg("nobody hears this");
    // Publishing the object is not enough to be primary. The answer stays false until the driver
    // has moved the member to PRIMARY.
    theReplSet = rs.get();
    registerReplSetView(theReplSet.load());
    EXPECT_EQ(rs.get(), theReplSetObject());
    EXPECT_FALSE(isReplSetPrimary());
    rs->driver().requestState(MemberState::kPrimary);
    EXPECT_TRUE(isReplSetPrimary());
    sethbmsg("published message");
    EXPECT_EQ("published message", rs->hbmsg());
    theReplSet = previous;
    registerReplSetView(theReplSet.load());
}

TEST(ReplSetStateTest, TheDataSyncThreadsFindThePartsOfTheRegisteredSet) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}");
    unittest::FakeReplSet fake;
    ReplSetView* const previous = theReplSet.load();
    // The slot alone names the set: theReplSet is not read.
    theReplSet = nullptr;
    registerReplSetView(rs.get());
    // The casts convert the set to the same interface type that the lookup returns, so both sides
    // point at the same base part of one object.
    EXPECT_EQ(static_cast<SyncSourceChoice*>(rs.get()), replSetSyncSourceChoice());
    EXPECT_EQ(static_cast<ApplierResources*>(rs.get()), replSetApplierResources());
    EXPECT_EQ(static_cast<SyncThreadRequests*>(rs.get()), replSetSyncRequests());
    // A registered view need not offer these three parts: the fake has none, and the lookups must
    // then give null just as they do with nothing registered. Callers have to handle null in both
    // cases.
    for (ReplSetView* const without : {static_cast<ReplSetView*>(&fake), static_cast<ReplSetView*>(nullptr)}) {
        registerReplSetView(without);
        EXPECT_EQ(nullptr, replSetSyncSourceChoice());
        EXPECT_EQ(nullptr, replSetApplierResources());
        EXPECT_EQ(nullptr, replSetSyncRequests());
    }
    theReplSet = previous;
    registerReplSetView(theReplSet.load());
}

// Times far from those of other tests: the last-logged time is shared.
constexpr time_t kHbmsgBase = 2000000000;

TEST(HeartbeatMessageTest, ARepeatIsLoggedOnceAMinute) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}");
    const std::string text = "hbmsg repeat";
    const unittest::LogCapture captured;
    rs->sethbmsgAt(text, 0, kHbmsgBase);
    EXPECT_EQ(1, captured.count("replSet " + text));
    // The message is silent at +59 seconds but logged at +60. The minute is thus counted from the
    // last logged line: counted from the last call, just one second would have passed at +60.
    rs->sethbmsgAt(text, 0, kHbmsgBase + 59);
    EXPECT_EQ(1, captured.count("replSet " + text));
    EXPECT_EQ(kHbmsgBase + 59, rs->hbmsgTime()) << "the time moves on even when nothing is logged";
    rs->sethbmsgAt(text, 0, kHbmsgBase + 60);
    EXPECT_EQ(2, captured.count("replSet " + text));
    EXPECT_EQ(text, rs->hbmsg());
    // At +200 the minute is long over, so the missing line is due to level 1 alone.
    rs->sethbmsgAt(text, 1, kHbmsgBase + 200);
    EXPECT_EQ(2, captured.count("replSet " + text)) << "a level the log does not admit";
}

TEST(HeartbeatMessageTest, LongTextsAreCutAndEmptyOnesClearSilently) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}");
    const std::string longText(300, 'x');
    rs->sethbmsgAt(longText, 0, kHbmsgBase + 1000);
    // The 300 characters are cut to 255, and the cut text is what readers get back. The shorter
    // messages that follow must replace it entirely.
    EXPECT_EQ(std::string(255, 'x'), rs->hbmsg());
    {
        const unittest::LogCapture captured;
        rs->sethbmsgAt("", 0, kHbmsgBase + 1001);
        EXPECT_EQ("", rs->hbmsg());
        EXPECT_TRUE(captured.lines().empty());
    }
    rs->sethbmsgAt("short", 0, kHbmsgBase + 1002);
    EXPECT_EQ("short", rs->hbmsg()) << "no bytes of the longer message remain";
}

TEST(HeartbeatMessageTest, ReadersSeeWholeMessagesWhileItIsReplaced) {
    auto rs = makeReplSet("{_id: 0, host: 'a:1'}");
    // The two texts differ in letter and in length, so a mixture shows. For example, 120 of b
    // followed by 80 of a equals neither text.
    const std::string first(200, 'a');
    const std::string second(120, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            rs->sethbmsgAt(i % 2 ? first : second, 5, kHbmsgBase + 2000 + i * 100);
        done = true;
    });
    int torn = 0;
    while (!done.load()) {
        const std::string seen = rs->hbmsg();
        // An empty string is accepted because the reader may run before the first write. Torn
        // reads are counted and checked after the join, so that no early exit leaves the writer
        // thread unjoined.
        torn += !(seen.empty() || seen == first || seen == second);
    }
    writer.join();
    EXPECT_EQ(0, torn);
}

// self is a position in the members text while otherPrimary is an _id; the two agree here because
// the ids run from 0 in order. The expected text is parsed and printed again before the
// comparison, so its spacing is free but the order of its fields is not.
struct IsMasterCase {
    const char* name;
    const char* members;
    std::size_t self;
    MemberState state;
    int otherPrimary;  // the id of another member recorded as primary, or -1
    const char* expected;
};

class FillIsMasterTest : public ::testing::TestWithParam<IsMasterCase> {};

TEST_P(FillIsMasterTest, FieldsInOrder) {
    const IsMasterCase& c = GetParam();
    auto rs = makeReplSet(c.members, c.self);
    // seedState can record another member as primary, but a PRIMARY case needs the own one
    // recorded. The driver's request does both, which is where primary: 'a:1' in the expected
    // reply comes from.
    if (c.state == MemberState::kPrimary) {
        rs->driver().requestState(MemberState::kPrimary);
    } else {
        unittest::seedState(*rs, c.state, c.otherPrimary >= 0 ? rs->findById(c.otherPrimary) : nullptr);
    }
    // The election is set in all cases, yet electionTime is expected only in the reply of the
    // primary. A reply that leaked it in another state would fail.
    rs->elect.newElection(OpTime(1234, 5));
    // What the driver does at the end of each step, which these writes of
    // the object's fields stand in for.
    rs->publishView();
    BSONObjBuilder result;
    rs->fillIsMaster(result);
    const BSONObj reply = result.obj();
    EXPECT_EQ(fromjson(c.expected).toString(), reply.toString()) << c.name;
}

// The text holds seven members, differing in the settings that shape a reply. Hosts a and b have
// the default priority and go under hosts, c under arbiters, and d and g, with priority 0, under
// passives. The hidden e and the delayed f appear in none of these lists and are seen just as me
// in their own replies.
constexpr const char* kFiveMembers =
    "{_id: 0, host: 'a:1', tags: {dc: 'east', rack: 'r1'}}, {_id: 1, host: 'b:1'}, "
    "{_id: 2, host: 'c:1', arbiterOnly: true}, {_id: 3, host: 'd:1', priority: 0}, "
    "{_id: 4, host: 'e:1', priority: 0, hidden: true}, {_id: 5, host: 'f:1', priority: 0, slaveDelay: 3600}, "
    "{_id: 6, host: 'g:1', priority: 0, buildIndexes: false}";

// The answering member leads its own list: b:1 reports hosts b, a, and g:1 reports passives g, d.
// Tags, delay and the other settings describe the answering member alone, so a:1's tags are
// missing from the other replies. RECOVERING and ARBITER give false for both ismaster and
// secondary.
INSTANTIATE_TEST_SUITE_P(
    Members,
    FillIsMasterTest,
    ::testing::Values(
        IsMasterCase{"primary", kFiveMembers, 0, MemberState::kPrimary, -1,
                     "{setName: 'rs0', setVersion: 3, ismaster: true, secondary: false, hosts: ['a:1', 'b:1'], "
                     "passives: ['d:1', 'g:1'], arbiters: ['c:1'], primary: 'a:1', electionTime: Timestamp(1234, 5), "
                     "tags: {dc: 'east', rack: 'r1'}, "
                     "me: 'a:1'}"},
        IsMasterCase{"secondary knowing the primary", kFiveMembers, 1, MemberState::kSecondary, 0,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: true, hosts: ['b:1', 'a:1'], "
                     "passives: ['d:1', 'g:1'], arbiters: ['c:1'], primary: 'a:1', me: 'b:1'}"},
        IsMasterCase{"secondary without a primary", kFiveMembers, 1, MemberState::kSecondary, -1,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: true, hosts: ['b:1', 'a:1'], "
                     "passives: ['d:1', 'g:1'], arbiters: ['c:1'], me: 'b:1'}"},
        IsMasterCase{"arbiter", kFiveMembers, 2, MemberState::kArbiter, 0,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: false, hosts: ['a:1', 'b:1'], passives: ['d:1', 'g:1'], arbiters: ['c:1'], "
                     "primary: 'a:1', arbiterOnly: true, "
                     "me: 'c:1'}"},
        IsMasterCase{"hidden", kFiveMembers, 4, MemberState::kSecondary, -1,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: true, hosts: ['a:1', 'b:1'], "
                     "passives: ['d:1', 'g:1'], arbiters: ['c:1'], passive: true, hidden: true, me: 'e:1'}"},
        IsMasterCase{"passive", kFiveMembers, 3, MemberState::kSecondary, -1,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: true, hosts: ['a:1', 'b:1'], passives: ['d:1', 'g:1'], arbiters: ['c:1'], "
                     "passive: true, me: 'd:1'}"},
        IsMasterCase{"delayed", kFiveMembers, 5, MemberState::kSecondary, -1,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: true, hosts: ['a:1', 'b:1'], "
                     "passives: ['d:1', 'g:1'], arbiters: ['c:1'], passive: true, slaveDelay: 3600, me: 'f:1'}"},
        IsMasterCase{"no indexes", kFiveMembers, 6, MemberState::kRecovering, -1,
                     "{setName: 'rs0', setVersion: 3, ismaster: false, secondary: false, hosts: ['a:1', 'b:1'], passives: ['g:1', 'd:1'], arbiters: ['c:1'], "
                     "passive: true, buildIndexes: false, me: 'g:1'}"}),
    [](const ::testing::TestParamInfo<IsMasterCase>& info) {
        // GoogleTest does not accept spaces in a parameter name, so "no indexes" becomes
        // "no_indexes". Two case names that differ just in such characters would collide, and
        // names must be unique. The cast to unsigned char is needed because isalnum is undefined
        // for negative values.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });


class InternalAuthorizationTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        // The global initializers run before the base fixture is set up, and a failure returns
        // here without calling it.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
    }
};

TEST_F(InternalAuthorizationTest, AReplicationThreadGrantsItsOwnClientTheInternalUser) {
    // The placeholder tells an empty answer from a thread that never reached the assignment:
    // before must have become empty by the end.
    std::string before = "unset";
    std::string after;
    bool refusedWithoutClient = false;
    // A new thread starts without a client, which makes the refusal testable without disturbing
    // the test's own thread. The order matters: the first grant must come before initThread, and
    // the names are read on both sides of the second. The client is detached before the thread
    // ends.
    std::thread([&] {
        try {
            grantInternalAuthorizationToCurrentClient();
        } catch (const AssertionException&) {
            refusedWithoutClient = true;
        }
        Client::initThread("rsTestWorker");
        before = cc().getAuthorizationSession()->authenticatedUserNamesText();
        grantInternalAuthorizationToCurrentClient();
        after = cc().getAuthorizationSession()->authenticatedUserNamesText();
        Client::detachThread(std::string());
    }).join();
    EXPECT_TRUE(refusedWithoutClient);
    EXPECT_EQ("", before);
    EXPECT_NE("", after);
}


TEST(ReplSetHeartbeatRecordTest, HeartbeatsUpdateOnlyOtherMembersRecords) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    HeartbeatInfo learned(1);
    learned.health = 1;
    learned.state = MemberState::kSecondary;
    learned.opTime = OpTime(9, 9);
    learned.lastHeartbeatRecv = 1234;
    // The arrival time goes in through its own call, with 77, and the learned info then carries
    // 1234. That 77 survives shows that the update copies state, time and health but leaves the
    // arrival time alone.
    rs->noteHeartbeatReceived(1, 77);
    rs->updateHeartbeatInfo(learned);
    const HeartbeatInfo& b = rs->findById(1)->hbinfo();
    EXPECT_EQ(MemberState::kSecondary, rs->findById(1)->state());
    EXPECT_EQ(OpTime(9, 9), b.opTime);
    EXPECT_EQ(1.0, b.health);
    EXPECT_EQ(77, b.lastHeartbeatRecv) << "the received time is not taken from the info";

    // The info claims that this member is down. Both calls search the member list, where id 0 is
    // not found, so the own health stays 1 and its arrival time 0.
    HeartbeatInfo aboutSelf(0);
    aboutSelf.health = 0;
    rs->updateHeartbeatInfo(aboutSelf);
    rs->noteHeartbeatReceived(0, 5);
    EXPECT_EQ(1.0, rs->self()->hbinfo().health) << "the own record is not in the member list";
    EXPECT_EQ(0, rs->self()->hbinfo().lastHeartbeatRecv);
    rs->updateHeartbeatInfo(HeartbeatInfo(42));  // no such member: nothing happens
}

}  // namespace
}  // namespace telvo

namespace telvo {
namespace {

// Readers outside the replica set's threads see whole published values:
// each step of the driver gives a new one, and a value already taken never
// changes under its reader.
TEST(PublishedReplSetViewTest, EachStepOfTheDriverPublishesAWholeValue) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    ReplSetView& view = *rs;
    // The step takes the coordinator's changes and publishes them even though it returns no
    // actions, so the checks can read the view right after it.
    rs->driver().step([](ReplCoordinator& c) {
        c.setState(MemberState::kSecondary);
        c.setPrimary(1);
        return CoordinatorActions();
    });
    // The shared pointer keeps this value alive and unchanged while later steps publish others.
    // The checks near the end read it again and still find SECONDARY, b:1 and no election time.
    const std::shared_ptr<const ReplSetSnapshot> before = rs->view();
    EXPECT_EQ(MemberState::kSecondary, view.state());
    EXPECT_EQ("b:1", view.primaryHostAndPort());
    EXPECT_EQ(std::optional<unsigned>(1), before->primaryId);
    // A majority of three members is 3 / 2 + 1 = 2.
    EXPECT_EQ(2, view.getMajority());
    EXPECT_EQ(3, view.configMemberCount());

    // Recording an election changes the election object but not the published value, so readers
    // see no election time until the step below has made the member primary.
    rs->elect.newElection(OpTime(1234, 5));
    EXPECT_TRUE(rs->view()->electionTime.isNull()) << "published by the step that makes the member primary";
    rs->driver().step([](ReplCoordinator& c) {
        c.setPrimary(std::nullopt);
        return c.onPrimaryAssumed(OpTime(1234, 5));
    });
    EXPECT_EQ(MemberState::kPrimary, view.state());
    EXPECT_EQ("a:1", view.primaryHostAndPort());
    EXPECT_EQ(OpTime(1234, 5), rs->view()->electionTime);
    EXPECT_EQ(rs->elect.electionId(), view.electionId());

    EXPECT_EQ(MemberState::kSecondary, before->state);
    EXPECT_EQ("b:1", before->primaryHost);
    EXPECT_TRUE(before->electionTime.isNull());

    // A freeze must reach readers as well: the published step-down time has to equal the one kept
    // by the election object.
    rs->freeze(30);
    EXPECT_EQ(rs->elect.steppedDownUntil.load(), rs->view()->steppedDownUntil);
}

// isMaster answers from one published value, without the replica-set lock:
// while a configuration and the member records built from it change
// together, it shows the set as it was, and the whole new set once the
// change ends; a change of state shows at once.
TEST(PublishedReplSetViewTest, IsMasterShowsAReconfigurationWholeOrNotAtAll) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    const auto isMaster = [&rs] {
        BSONObjBuilder result;
        rs->fillIsMaster(result);
        return result.obj().toString();
    };
    const std::string before = isMaster();
    {
        RSBase::lock lk(rs.get());
        // The hold is declared after the lock and so ends before it, which means the combined
        // change is published while the lock is still held. Swapping the two lines would reverse
        // that.
        const ReplSetImpl::PublishHold hold(*rs);
        auto cfg = std::make_unique<ReplSetConfig>();
        cfg->parse(fromjson("{_id: 'rs0', version: 4, members: [{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, "
                            "{_id: 2, host: 'c:1'}]}"));
        rs->setConfig(std::move(cfg));
        EXPECT_EQ(before, isMaster()) << "the new version without its member";
        // The configuration was moved into the set, so cfg is empty now and the entry has to be
        // read back from the set.
        const MemberCfg& added = rs->config().members[2];
        rs->addMember(Member::make(added.h, 2, added, false));
        EXPECT_EQ(before, isMaster());
        // The state and the configuration part ways here: the view already says RECOVERING while
        // its version is still 3 and not 4.
        rs->driver().requestState(MemberState::kRecovering);
        EXPECT_EQ(MemberState::kRecovering, rs->state()) << "a state is never held back";
        EXPECT_EQ(3, rs->view()->configVersion);
    }
    // After the hold ends, the version, the third member and the new state show together. c:1
    // stands before b:1 because the list puts its newest record first.
    EXPECT_EQ(fromjson("{setName: 'rs0', setVersion: 4, ismaster: false, secondary: false, "
                       "hosts: ['a:1', 'c:1', 'b:1'], me: 'a:1'}")
                  .toString(),
              isMaster());
}

}  // namespace
}  // namespace telvo
