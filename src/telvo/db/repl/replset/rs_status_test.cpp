/*
 * Compares the status document and the lookups beside it with values worked out by hand. Time is
 * passed in as a fixed second, so uptimes, dates and the age of a message come out exact.
 * InstalledReplSet supplies an object with members, and the tests write heartbeat values straight
 * into the member records in place of real heartbeats. The fixture guards the two globals the
 * document reads, the server's start time and the blind flag; the lookup tests at the end need
 * neither.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_installed_test_support.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using unittest::hasField;

using unittest::InstalledReplSet;
using unittest::sameDocument;

// Every age below is an offset from this second. The start time is set 50 seconds earlier, for
// example, so this member's uptime reads 50.
constexpr time_t kNow = 1700000000;

class ReplSetStatusTest : public testing::Test {
protected:
    void SetUp() override {
        _savedStartTime = serverGlobalParams.startTime;
        serverGlobalParams.startTime = kNow - 50;
        blindTestFlag = false;
    }
    // Both globals outlive the test, so a changed start time or a set blind flag would alter the
    // documents of later tests.
    void TearDown() override {
        serverGlobalParams.startTime = _savedStartTime;
        blindTestFlag = false;
    }

    // Goes through appendStatusAt and not appendStatus, which would read the real clock.
    static BSONObj status(ReplSetImpl& rs) {
        BSONObjBuilder b;
        rs.appendStatusAt(b, kNow);
        return b.obj();
    }

private:
    std::int64_t _savedStartTime = 0;
};

TEST_F(ReplSetStatusTest, EveryMemberHasItsDocumentInIdOrder) {
    // Members 5, 0 and 3 in the list's order; this member is 3.
    const InstalledReplSet rs("{_id: 5, host: 'h5:27017'}, {_id: 0, host: 'h0:27018', arbiterOnly: true}, "
                              "{_id: 3, host: 'h3:27019'}",
                              2);
    rs->driver().requestState(MemberState::kSecondary);
    rs->setLastOpWrittenValue(OpTime(1000, 2), 0);
    unittest::seedCoordinator(*rs, [](ReplCoordinator::Memory& m) { m.maintenanceMode = 1; });
    // Exactly 120 seconds old, the greatest age still reported, so infoMessage is expected below.
    rs->sethbmsgAt("syncing", 0, kNow - 120);

    HeartbeatInfo& arbiter = rs.heartbeat(0);
    arbiter.health = 1.0;
    arbiter.state = MemberState::kArbiter;
    arbiter.upSince = kNow - 100;
    arbiter.lastHeartbeat = kNow - 2;
    arbiter.lastHeartbeatRecv = kNow - 1;
    arbiter.pingMs = 3;
    arbiter.lastHeartbeatMessage.set("peer says hi");
    arbiter.authIssue = true;
    arbiter.syncingTo.set("h5:27017");
    // Set although the document must not show it: member 0 is an arbiter, and arbiters get no
    // optime or optimeDate.
    arbiter.opTime = OpTime(900, 1);

    // The list order 5, 0, 3 becomes 0, 3, 5. Member 0 has been up since 100 seconds before now,
    // hence uptime 100; the write position at second 1000 gives the date 1000000 in milliseconds.
    // Member 5 had no heartbeat, so it shows the starting values: health -1, state UNKNOWN, and an
    // uptime of 0 because its upSince is 0.
    const BSONObj expected = fromjson(
        "{set: 'rs0', date: {$date: 1700000000000}, myState: 2, members: ["
        "{_id: 0, name: 'h0:27018', health: 1.0, state: 7, stateStr: 'ARBITER', uptime: 100, "
        " lastHeartbeat: {$date: 1699999998000}, lastHeartbeatRecv: {$date: 1699999999000}, pingMs: 3, "
        " lastHeartbeatMessage: 'peer says hi', authenticated: false, syncingTo: 'h5:27017'}, "
        "{_id: 3, name: 'h3:27019', health: 1.0, state: 2, stateStr: 'SECONDARY', uptime: 50, "
        " optime: Timestamp(1000, 2), optimeDate: {$date: 1000000}, maintenanceMode: 1, infoMessage: 'syncing', "
        " self: true}, "
        "{_id: 5, name: 'h5:27017', health: -1.0, state: 6, stateStr: 'UNKNOWN', uptime: 0, "
        " optime: Timestamp(0, 0), optimeDate: {$date: 0}, lastHeartbeat: {$date: 0}, "
        " lastHeartbeatRecv: {$date: 0}, pingMs: 0}]}");
    EXPECT_TRUE(sameDocument(expected, status(*rs)));
}

TEST_F(ReplSetStatusTest, TheStateAndTheFlagsDecideTheConditionalFields) {
    // Each row changes what one condition depends on. A sync target is shown to a secondary but
    // not to a primary or a removed member, even though the data sync service still has one.
    struct Case {
        const char* name;
        MemberState myState;
        double otherHealth;
        bool selfArbiter;
        bool withSyncTarget;
        bool blind;
        bool installed;
        const char* expectedTopLevel;  // the fields but "members", as text
        const char* expectedOther;     // the other member's "stateStr"
    };
    const Case cases[] = {
        {"secondary with a target", MemberState::kSecondary, 1.0, false, true, false, true,
         "set date myState syncingTo", "SECONDARY"},
        {"primary with a target", MemberState::kPrimary, 1.0, false, true, false, true, "set date myState",
         "SECONDARY"},
        {"removed with a target", MemberState::kRemoved, 1.0, false, true, false, true, "set date myState",
         "SECONDARY"},
        {"down member", MemberState::kSecondary, 0.0, false, false, false, true, "set date myState",
         "(not reachable/healthy)"},
        {"blind", MemberState::kSecondary, -1.0, false, false, true, true, "set date myState blind", "SECONDARY"},
        {"arbiter", MemberState::kArbiter, 1.0, true, false, false, false, "set date myState", "SECONDARY"},
    };
    for (const Case& c : cases) {
        const InstalledReplSet rs(std::string("{_id: 1, host: 'self:1'") + (c.selfArbiter ? ", arbiterOnly: true" : "") +
                                  "}, {_id: 2, host: 'other:2'}");
        unittest::FakeDataSync sync;
        // The object asks this service for its sync target each time a status is built, so setting
        // the target afterwards is enough.
        rs->setServices(nullptr, nullptr, &sync);
        if (c.withSyncTarget)
            sync.target = &rs.member(2);
        rs->driver().requestState(c.myState);
        rs.heartbeat(2).state = MemberState::kSecondary;
        // Only a health of exactly 0 replaces the state's name with "(not reachable/healthy)". The
        // blind row's -1 still shows SECONDARY.
        rs.heartbeat(2).health = c.otherHealth;
        rs->sethbmsgAt("a message", 0, kNow);
        blindTestFlag = c.blind;
        // With both registrations cleared, the process's oplog position is no longer this
        // object's. The message set just above is then left out although it is fresh.
        if (!c.installed) {
            theReplSet = nullptr;
            registerReplSetView(nullptr);
        }

        const BSONObj doc = status(*rs);
        // Joining the names in the order they were appended checks the order of the fields too,
        // not just their presence.
        std::string topLevel;
        for (BSONObjIterator it(doc); it.hasMore();) {
            const std::string field = it.next().fieldName();
            if (field != "members")
                topLevel += (topLevel.empty() ? "" : " ") + field;
        }
        EXPECT_EQ(c.expectedTopLevel, topLevel) << c.name;
        if (c.withSyncTarget && topLevel.find("syncingTo") != std::string::npos)
            EXPECT_EQ("other:2", doc.getField("syncingTo").str()) << c.name;
        // Members are sorted by id, so this member, id 1, is element 0 and the other, id 2, is
        // element 1.
        const BSONObj self = doc.getObjectField("members").getObjectField("0");
        const BSONObj other = doc.getObjectField("members").getObjectField("1");
        EXPECT_EQ(c.expectedOther, other.getField("stateStr").str()) << c.name;
        // The number stays that of the last known state even in the row where the text says the
        // member cannot be reached.
        EXPECT_EQ(static_cast<int>(MemberState::kSecondary), other.getField("state").numberInt()) << c.name;
        EXPECT_EQ(!c.selfArbiter, hasField(self, "optime")) << c.name;
        EXPECT_EQ(!c.selfArbiter, hasField(self, "optimeDate")) << c.name;
        EXPECT_EQ(c.installed, hasField(self, "infoMessage")) << c.name << ": only the process's object";
        // No row sets a maintenance count, and a count of zero is left out rather than shown as 0.
        EXPECT_FALSE(hasField(self, "maintenanceMode")) << c.name;
    }
}

TEST_F(ReplSetStatusTest, TheRecentMessageLastsTwoMinutes) {
    const InstalledReplSet rs("{_id: 1, host: 'self:1'}");
    // The limit is inclusive: at an age of 120 the message is returned, and one second later it is
    // empty. The status document follows the same rule.
    rs->sethbmsgAt("recent", 0, kNow - 120);
    EXPECT_EQ("recent", rs->recentMessageAt(kNow));
    EXPECT_EQ("", rs->recentMessageAt(kNow + 1));
    EXPECT_TRUE(hasField(status(*rs).getObjectField("members").getObjectField("0"), "infoMessage"));
    rs->sethbmsgAt("recent", 0, kNow - 121);
    EXPECT_FALSE(hasField(status(*rs).getObjectField("members").getObjectField("0"), "infoMessage"));
}

TEST_F(ReplSetStatusTest, WithoutItsOwnRecordTheDocumentIsRefused) {
    // An object with no configuration installed has no record of its own. The check for it comes
    // before the first append, so the caller's builder stays empty.
    ReplSet rs;
    BSONObjBuilder b;
    EXPECT_TRUE(unittest::failsVerify([&] { rs.appendStatusAt(b, kNow); }, "mine"));
    EXPECT_TRUE(b.obj().isEmpty()) << "nothing is appended";
}

TEST(ReplSetStatusLookupTest, TheHostTextMustMatchTheNameExactly) {
    const InstalledReplSet rs("{_id: 1, host: 'self:1'}, {_id: 2, host: 'other:2'}");
    // Puts a second record with the text self:1 into the list. The lookup compares this member's
    // own record before it walks the list, so the added one is never returned.
    rs->addMember(Member::make(HostAndPort("self", 1), 3, MemberCfg(), false));
    EXPECT_EQ(rs->self(), rs->findByHostText("self:1")) << "the own record first";
    EXPECT_EQ(&rs.member(2), rs->findByHostText("other:2"));
    // The comparison is plain text equality with the full name: case counts, and a host without
    // its port does not match.
    EXPECT_EQ(nullptr, rs->findByHostText("OTHER:2"));
    EXPECT_EQ(nullptr, rs->findByHostText("other"));
    EXPECT_EQ(nullptr, rs->findByHostText("other:3"));
}

TEST(ReplSetStatusLookupTest, TheClosestElectablePositionIgnoresMembersThatCannotLead) {
    // Hides the replica set's own Member type within this test; here it is only a row of input
    // values, with extra pasted into the member's configuration text.
    struct Member {
        double health;
        const char* extra;
        std::uint32_t seconds;
    };
    struct Case {
        const char* name;
        Member second;
        Member third;
        std::uint32_t expectedSeconds;
    };
    // A position counts only if its member is up, meaning health above zero, and may be elected.
    // In the first row b is ahead at 20 but has priority 0, so c's 10 wins. When nobody qualifies
    // the result keeps its initial value, whose seconds are 0.
    const Case cases[] = {
        {"priority 0 is newer", {1, ", priority: 0", 20}, {1, "", 10}, 10},
        {"both electable", {1, "", 20}, {1, "", 10}, 20},
        {"the newer is down", {0, "", 20}, {1, "", 10}, 10},
        {"every other member down", {0, "", 20}, {-1, "", 10}, 0},
        {"only an arbiter up", {1, ", arbiterOnly: true", 20}, {0, "", 10}, 0},
    };
    for (const Case& c : cases) {
        const InstalledReplSet rs(std::string("{_id: 1, host: 'self:1'}, {_id: 2, host: 'b:2'") + c.second.extra +
                                  "}, {_id: 3, host: 'c:3'" + c.third.extra + "}");
        rs.heartbeat(2).health = c.second.health;
        rs.heartbeat(2).opTime = OpTime(c.second.seconds, 0);
        rs.heartbeat(3).health = c.third.health;
        rs.heartbeat(3).opTime = OpTime(c.third.seconds, 0);
        EXPECT_EQ(c.expectedSeconds, rs->closestElectableOpTime().getSecs()) << c.name;
    }
}

// A member replaces the closest one so far only when its position is strictly greater, so c at 7:1
// does not displace b at 7:1.
TEST(ReplSetStatusLookupTest, OfTwoEqualPositionsTheFirstIsTakenAndLogged) {
    const InstalledReplSet rs("{_id: 1, host: 'self:1'}, {_id: 2, host: 'b:2'}, {_id: 3, host: 'c:3'}");
    for (unsigned id : {2u, 3u}) {
        rs.heartbeat(id).health = 1.0;
        rs.heartbeat(id).opTime = OpTime(7, 1);
    }
    const unittest::LogCapture log;
    EXPECT_EQ(OpTime(7, 1), rs->closestElectableOpTime());
    // The first count covers any host and the second names b, so together they show one line in
    // all, written for b and none for c.
    EXPECT_EQ(1, log.count(" is now closest at 7:1"));
    EXPECT_EQ(1, log.count("b:2 is now closest at 7:1"));
}

}  // namespace
}  // namespace telvo
