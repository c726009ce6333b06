/*
 * Exercises both ends of the heartbeat: the replSetHeartbeat command, run against an in-process
 * replica set, and requestHeartbeat, sent to a loopback server with a canned reply. The fixture
 * publishes a three-member set through process-wide globals, and a scoped guard puts those globals
 * back. Tests then change one input, such as a health value, the start-up status or a fail point,
 * and compare the reply's text or field order. Fail points lie outside the guard, so the tests
 * that set one must switch it off themselves.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/unittest/fake_messaging_port.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using client_test::Asked;
using client_test::commandReply;

// The data-sync face of a member that fetches from one member.
class FixedSyncTarget final : public DataSyncThreads {
public:
    // The pointer may be null, which stands for a member that fetches from nobody.
    explicit FixedSyncTarget(const Member* target) : _target(target) {}
    void startThreads() override {}
    const Member* getSyncTarget() override {
        return _target;
    }

private:
    const Member* const _target;
};

// What the heartbeat command and requestHeartbeat read of the process:
// replica-set mode, the command-line set, the published object, the start-up
// status, the blind flag and the discovered seeds, each put back at the end.
class ScopedHeartbeatProcess {
public:
    ScopedHeartbeatProcess()
        : _enabled(replSetEnabled.load()),
          _setting(replSettings.replSet),
          _published(theReplSet.load()),
          _status(startupStatus.load()) {
        // Seeds left by earlier tests would otherwise show up in the exact set comparisons.
        replSettings.clearDiscoveredSeeds();
    }
    // Runs even when an ASSERT leaves the test early, so a failing test does not pass its globals
    // on to the next.
    ~ScopedHeartbeatProcess() {
        replSetEnabled = _enabled;
        replSettings.replSet = _setting;
        theReplSet = _published;
        // The view is registered again after each store to theReplSet, here and in the tests, so
        // that the two keep naming the same object.
        registerReplSetView(theReplSet.load());
        startupStatus = _status;
        // The blind flag is not saved but cleared, whatever it was before.
        blindTestFlag = false;
        replSettings.clearDiscoveredSeeds();
    }
    ScopedHeartbeatProcess(const ScopedHeartbeatProcess&) = delete;
    ScopedHeartbeatProcess& operator=(const ScopedHeartbeatProcess&) = delete;

private:
    const bool _enabled;
    const std::string _setting;
    ReplSetView* const _published;
    const int _status;
};

// This member is a:1 (id 0) of rs0 at version 5; b:1 (id 1) and c:1 (id 3)
// are the others. b:1 is known down, c:1 up.
class HeartbeatCommandTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        replSetEnabled = true;
        // The setting carries a seed list after the set name, so the tests also prove that the
        // command compares just the name part, rs0.
        replSettings.replSet = "rs0/seed:1";
        theReplSet = rs.get();
        registerReplSetView(theReplSet.load());
        startupStatus = STARTED;
        // Health 0.0 counts as down and 1.0 as up; these two values decide which senders get
        // stateDisagreement.
        rs->findById(1)->hbinfoForUpdate().health = 0.0;
        rs->findById(3)->hbinfoForUpdate().health = 1.0;
        rs->setLastOpWrittenValue(OpTime(100, 2), 0);
        unittest::seedState(*rs, MemberState::kSecondary);
        rs->sethbmsg("");
    }

    // The reply to a heartbeat from fields, which follow the set name and
    // protocol version.
    BSONObj heartbeat(const std::string& fields, const std::string& set = "rs0") {
        // The fields are spliced in as JSON text: "v: 5" becomes {replSetHeartbeat: 'rs0', pv: 1,
        // v: 5}. The comma is left out when there are none, since pv then ends the document.
        return run("{replSetHeartbeat: '" + set + "', pv: 1" + (fields.empty() ? "" : ", " + fields) + "}", "admin");
    }
    BSONObj run(const std::string& json, const std::string& db) {
        return CommandTest::run(fromjson(json), db);
    }

    // The reply without "time" and "opTime", whose values the test checks
    // alone.
    static std::string withoutClocks(const BSONObj& reply) {
        // Elements are copied in their original order, so comparing the resulting text also checks
        // the order of the fields that remain.
        BSONObjBuilder b;
        for (BSONObjIterator it(reply); it.hasMore();) {
            const BSONElement e = it.next();
            if (std::string(e.fieldName()) != "time" && std::string(e.fieldName()) != "opTime")
                b.append(e);
        }
        return b.obj().toString();
    }

    static std::vector<std::string> fieldNames(const BSONObj& reply) {
        std::vector<std::string> names;
        for (BSONObjIterator it(reply); it.hasMore();)
            names.push_back(it.next().fieldName());
        return names;
    }

    // Declared ahead of rs, so the globals are captured before the set is built and put back after
    // it is destroyed.
    ScopedHeartbeatProcess process;
    // The ids skip 2, so c:1 has id 3 but stands third in the list; a lookup that mistook ids for
    // positions would miss it.
    std::unique_ptr<ReplSet> rs = unittest::makeReplSet(
        fromjson("{_id: 'rs0', version: 5, members: [{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, "
                 "{_id: 3, host: 'c:1', priority: 0}]}"));
};

TEST_F(HeartbeatCommandTest, ALoadedMemberAnswersItsStateInOrder) {
    unittest::seedElectable(*rs, 0);
    // The clock is read on both sides of the call, in the whole seconds the command uses, so the
    // check holds even if a second passes in between.
    const long long before = static_cast<long long>(curTimeMicros64() / 1000000);
    const BSONObj reply = heartbeat("v: 5, from: 'c:1'");
    const long long after = static_cast<long long>(curTimeMicros64() / 1000000);
    // The optional fields are absent for a reason each: c:1 is up, so no stateDisagreement; the
    // versions are equal, so no config; no sync target is set, so no syncingTo.
    EXPECT_EQ("{ rs: true, set: \"rs0\", state: 2, e: true, hbmsg: \"\", v: 5, ok: 1.0 }", withoutClocks(reply));
    ASSERT_EQ(NumberLong, reply.getField("time").type());
    EXPECT_GE(reply.getField("time").numberLong(), before);
    EXPECT_LE(reply.getField("time").numberLong(), after);
    ASSERT_EQ(Date, reply.getField("opTime").type());
    EXPECT_EQ(OpTime(100, 2).asULL(), reply.getField("opTime").date().millis) << "the eight bytes of the OpTime";
    EXPECT_EQ((std::vector<std::string>{"rs", "set", "state", "e", "hbmsg", "time", "opTime", "v", "ok"}),
              fieldNames(reply));

    rs->driver().requestState(MemberState::kPrimary);
    // Electability is switched off while the member is primary, which shows that e is reported
    // independently of the state.
    unittest::seedElectable(*rs, 0, false);
    rs->elect.newElection(OpTime(90, 4));
    const BSONObj primary = heartbeat("v: 5, from: 'c:1'");
    EXPECT_EQ(1, primary.getField("state").Int());
    EXPECT_FALSE(primary.getField("e").trueValue());
    ASSERT_EQ(Timestamp, primary.getField("electionTime").type()) << "a primary says when it was elected";
    // OpTime(90, 4) is 90 seconds with increment 4; the timestamp accessor gives the seconds as
    // 90000 milliseconds.
    EXPECT_EQ(90000u, primary.getField("electionTime").timestampMillis());
    EXPECT_EQ(4u, primary.getField("electionTime").timestampIncrement());
    EXPECT_EQ((std::vector<std::string>{"rs", "set", "state", "e", "hbmsg", "time", "opTime", "v", "electionTime",
                                        "ok"}),
              fieldNames(primary));
}

TEST_F(HeartbeatCommandTest, TheArrivalIsNotedOnTheManagersThread) {
    // Kept for the process: the manager's thread never ends.
    static ReplSet* const managed = unittest::makeReplSet(rs->config().toBSON()).release();
    static Manager* const manager = [] {
        auto* const m = new Manager(managed);
        managed->mgr = m;
        m->begin();
        return m;
    }();
    theReplSet = managed;
    registerReplSetView(theReplSet.load());
    managed->findById(3)->hbinfoForUpdate().health = 1.0;
    // Taken in whole seconds, the unit of lastHeartbeatRecv; a finer clock could make a note from
    // the same second look too early.
    const time_t before = static_cast<time_t>(curTimeMicros64() / 1000000);
    EXPECT_TRUE(heartbeat("v: 5, from: 'c:1'").getField("ok").trueValue());
    EXPECT_TRUE(heartbeat("v: 5, from: 'z:1'").getField("ok").trueValue()) << "an unknown sender is answered";
    // Calls run in arrival order, so when this empty one returns, the note posted by the first
    // heartbeat has been applied. Without it the next line would race with the manager's thread.
    manager->callAndWait([] {});
    EXPECT_GE(managed->findById(3)->hbinfo().lastHeartbeatRecv, before);
    // Neither heartbeat came from b:1, so its record still holds zero; the unknown z:1 must not be
    // credited to another member.
    EXPECT_EQ(0, managed->findById(1)->hbinfo().lastHeartbeatRecv);
}

TEST_F(HeartbeatCommandTest, TheConfigurationGoesToAskersWithALowerVersion) {
    struct Case {
        int askerVersion;
        bool getsConfig;
    };
    // This member is at version 5. Lower values, negative ones included, get the configuration;
    // the equal 5 and the higher 7 do not.
    const Case cases[] = {{3, true}, {5, false}, {7, false}, {-2, true}, {-1, true}};
    for (const Case& c : cases) {
        const BSONObj reply = heartbeat("v: " + std::to_string(c.askerVersion) + ", from: 'c:1'");
        EXPECT_TRUE(reply.getField("ok").trueValue()) << c.askerVersion;
        EXPECT_EQ(c.getsConfig, reply.hasFieldNamed("config")) << c.askerVersion;
        if (c.getsConfig)
            EXPECT_EQ(rs->config().toBSON().toString(), reply.getField("config").Obj().toString());
    }
}

TEST_F(HeartbeatCommandTest, RefusalsAreOrdinaryFailedReplies) {
    struct Case {
        const char* name;
        const char* request;
        const char* expected;
    };
    // In the mismatch cases the field precedes ok because it was appended before the command
    // returned false. The numeric set name is read as an empty string and so takes the same path
    // as a wrong name.
    const Case cases[] = {
        {"protocol version 2", "{replSetHeartbeat: 'rs0', pv: 2, v: 5}",
         "{ ok: 0.0, errmsg: \"incompatible replset protocol version\" }"},
        {"another set", "{replSetHeartbeat: 'other', pv: 1, v: 5}",
         "{ mismatch: true, ok: 0.0, errmsg: \"repl set names do not match\" }"},
        {"no set name", "{replSetHeartbeat: 1, pv: 1, v: 5}",
         "{ mismatch: true, ok: 0.0, errmsg: \"repl set names do not match\" }"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, run(c.request, "admin").toString()) << c.name;

    // The request still names rs0, so it passes the command-line check and fails at the second
    // one. By then rs and hasData are already in the reply, which tells the two refusals apart.
    rs->setName("rs1");
    EXPECT_EQ("{ rs: true, hasData: false, mismatch: true, ok: 0.0, errmsg: \"repl set names do not match (2)\" }",
              heartbeat("v: 5, checkEmpty: true").toString())
        << "the command line names rs0, the loaded configuration another set";

    // The loaded set is still named rs1, yet no mismatch is reported: the mode check comes before
    // both name checks.
    replSetEnabled = false;
    EXPECT_EQ("{ ok: 0.0, errmsg: \"not running with --replSet\" }", heartbeat("v: 5").toString());
}

TEST_F(HeartbeatCommandTest, NumbersOfTheWrongTypeFailTheCommand) {
    // Each request trips a different integer read: pv as a double, pv missing, v missing, v as a
    // double, and fromId as a string. The last is reached only because v equals this member's
    // version; with another v the id would be skipped.
    const char* requests[] = {
        "{replSetHeartbeat: 'rs0', pv: 1.0, v: 5}",
        "{replSetHeartbeat: 'rs0', v: 5}",
        "{replSetHeartbeat: 'rs0', pv: 1}",
        "{replSetHeartbeat: 'rs0', pv: 1, v: 5.0}",
        "{replSetHeartbeat: 'rs0', pv: 1, v: 5, fromId: 'c:1'}",
    };
    for (const char* request : requests) {
        const BSONObj reply = run(request, "admin");
        EXPECT_FALSE(reply.getField("ok").trueValue()) << request;
        EXPECT_EQ(13111, reply.getField("code").numberInt()) << request << " " << reply;
    }
}

TEST_F(HeartbeatCommandTest, AnotherSetIsLoggedWithBothNames) {
    const unittest::LogCapture captured;
    heartbeat("v: 5", "other");
    // The log shows the whole setting, seed list included, although only its name part was
    // compared.
    EXPECT_EQ(1, captured.count("replSet set names do not match, our cmdline: rs0/seed:1"));
    EXPECT_EQ(1, captured.count("replSet s: other"));
}

TEST_F(HeartbeatCommandTest, AMemberStillLoadingLearnsTheAskerAsASeed) {
    struct Case {
        const char* name;
        bool withObject;
        int status;
        const char* fields;
        std::set<std::string> seeds;
    };
    // The cases share one seed set and depend on their order: h:7 is added, then h:8, and the last
    // three must add nothing. The second shows that a missing object alone counts as loading, even
    // with status STARTED. The last has no v, which is accepted because the early answer goes out
    // before v is read.
    const Case cases[] = {
        {"loading", true, LOADINGCONFIG, "v: 5, from: 'h:7'", {"h:7"}},
        {"no object", false, STARTED, "v: 5, from: 'h:8'", {"h:7", "h:8"}},
        {"empty from", false, NOTSTARTED, "v: 5, from: ''", {"h:7", "h:8"}},
        {"no from", false, NOTSTARTED, "v: 5", {"h:7", "h:8"}},
        {"from of another type", false, NOTSTARTED, "from: 7", {"h:7", "h:8"}},
    };
    for (const Case& c : cases) {
        theReplSet = c.withObject ? rs.get() : nullptr;
        registerReplSetView(theReplSet.load());
        startupStatus = c.status;
        EXPECT_EQ("{ rs: true, hbmsg: \"still initializing\", ok: 1.0 }", heartbeat(c.fields).toString()) << c.name;
        EXPECT_EQ(c.seeds, replSettings.discoveredSeeds()) << c.name;
    }
}

TEST_F(HeartbeatCommandTest, ASenderThisMemberThinksDownHearsOfTheDisagreement) {
    struct Case {
        const char* name;
        const char* fields;
        bool disagreement;
    };
    // b:1 is down and c:1 (id 3) is up. With equal versions fromId 3 wins over the name b:1, so
    // there is no disagreement; at version 4 the id is ignored and b:1 is found by name. Id 9
    // belongs to nobody and falls back to the name. A sender that cannot be found gets no such
    // field, since there is no record to disagree with.
    const Case cases[] = {
        {"down by name", "v: 5, from: 'b:1'", true},
        {"up by name", "v: 5, from: 'c:1'", false},
        {"by id with an equal version", "v: 5, from: 'b:1', fromId: 3", false},
        {"by name with another version", "v: 4, from: 'b:1', fromId: 3", true},
        {"unknown id, known name", "v: 5, from: 'b:1', fromId: 9", true},
        {"unknown sender", "v: 5, from: 'z:1'", false},
        {"no sender", "v: 5", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.disagreement, heartbeat(c.fields).hasFieldNamed("stateDisagreement")) << c.name;
    // Health -1.0 is the third state besides up and down.
    rs->findById(3)->hbinfoForUpdate().health = -1.0;
    EXPECT_TRUE(heartbeat("v: 5, from: 'c:1'").getField("stateDisagreement").trueValue()) << "not yet known is not up";
}

TEST_F(HeartbeatCommandTest, SyncingToNamesTheSyncTargetOnly) {
    EXPECT_FALSE(heartbeat("v: 5").hasFieldNamed("syncingTo")) << "no data-sync threads registered";
    FixedSyncTarget none(nullptr);
    // A registered service with a null target has to give the same answer as no service at all.
    rs->setServices(nullptr, nullptr, &none);
    EXPECT_FALSE(heartbeat("v: 5").hasFieldNamed("syncingTo"));
    FixedSyncTarget fromC(rs->findById(3));
    rs->setServices(nullptr, nullptr, &fromC);
    const BSONObj reply = heartbeat("v: 5");
    EXPECT_EQ("c:1", reply.getField("syncingTo").String());
    EXPECT_EQ((std::vector<std::string>{"rs", "set", "state", "e", "hbmsg", "time", "opTime", "syncingTo", "v", "ok"}),
              fieldNames(reply));
    // The set outlives the local sync targets, so they are unregistered before they go out of
    // scope.
    rs->setServices(nullptr, nullptr, nullptr);
}

TEST_F(HeartbeatCommandTest, TheMessageIsTheRecentOne) {
    const time_t now = static_cast<time_t>(curTimeMicros64() / 1000000);
    rs->sethbmsgAt("syncing from: c:1", 5, now);
    EXPECT_EQ("syncing from: c:1", heartbeat("v: 5").getField("hbmsg").String());
    rs->sethbmsgAt("an old message", 5, now - 121);
    // The expected text comes from recentMessage itself, so this pins that the reply passes on its
    // result, not what it makes of a message 121 seconds old.
    EXPECT_EQ(rs->recentMessage(), heartbeat("v: 5").getField("hbmsg").String());
}

TEST_F(HeartbeatCommandTest, ABlindMemberNeitherAnswersNorAsks) {
    blindTestFlag = true;
    EXPECT_EQ("{ ok: 0.0, errmsg: \"a:1 is blind\" }", heartbeat("v: 5").toString());
    // With no object there is no name to put before "is blind", but the command must still fail.
    theReplSet = nullptr;
    registerReplSetView(theReplSet.load());
    const BSONObj reply = heartbeat("v: 5");
    EXPECT_FALSE(reply.getField("ok").trueValue());
    EXPECT_EQ("", reply.getField("errmsg").str()) << "no replica-set object: the empty message";

    // Starts with a field of its own so that a reply overwritten with an empty document would be
    // noticed.
    BSONObj untouched = fromjson("{left: 'alone'}");
    EXPECT_FALSE(requestHeartbeat("rs0", "a:1", "127.0.0.1:1", untouched, 5, false));
    EXPECT_EQ("{ left: \"alone\" }", untouched.toString());
}

TEST_F(HeartbeatCommandTest, TheCommandTagsItsConnectionToStayOpen) {
    unittest::FakeMessagingPort port(41);
    Command* const command = Command::findCommand("replSetHeartbeat");
    ASSERT_NE(nullptr, command);
    bool ok = false;
    // The client belongs to its thread, so a fresh thread can be given one with the fake port
    // without disturbing the fixture's. The command is called directly, and join makes ok and the
    // port's tag readable here.
    std::thread([&] {
        Client::initThread("conn41", &port);
        BSONObj cmd = fromjson("{replSetHeartbeat: 'rs0', pv: 1, v: 5}");
        std::string errmsg;
        BSONObjBuilder result;
        ok = command->run("admin", cmd, 0, errmsg, result, false);
        Client::detachThread(std::string());
    }).join();
    EXPECT_TRUE(ok);
    // Masked, because the tag is a set of bits and others may be set too.
    EXPECT_EQ(ScopedConn::keepOpen, static_cast<unsigned>(port.tag) & ScopedConn::keepOpen);

    bool refusedWithoutClient = false;
    // This thread never calls initThread, so the command's client check throws. The exception is
    // caught inside the thread, since one that escaped a std::thread would end the process.
    std::thread([&] {
        BSONObj cmd = fromjson("{replSetHeartbeat: 'rs0', pv: 1, v: 5}");
        std::string errmsg;
        BSONObjBuilder result;
        try {
            command->run("admin", cmd, 0, errmsg, result, false);
        } catch (const AssertionException&) {
            refusedWithoutClient = true;
        }
    }).join();
    EXPECT_TRUE(refusedWithoutClient);
}

TEST_F(HeartbeatCommandTest, TheDelayFailPointHoldsTheAnswer) {
    std::vector<Privilege> privileges;
    Command::findCommand("replSetHeartbeat")->addRequiredPrivileges("admin", BSONObj(), &privileges);
    // Stands before the fail point is switched on, so the early return of a failed ASSERT cannot
    // leave the delay active.
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::internal));

    rsDelayHeartbeatResponse.setMode(FailPoint::alwaysOn, 0, fromjson("{delay: 1.9}"));
    const Timer timer;
    const BSONObj reply = heartbeat("v: 5");
    // Measured before the fail point is switched off, so that the interval covers the heartbeat
    // alone.
    const long long waited = timer.millis();
    rsDelayHeartbeatResponse.setMode(FailPoint::off);
    EXPECT_TRUE(reply.getField("ok").trueValue());
    EXPECT_GE(waited, 1000) << "1.9 seconds is truncated to one whole second";
}

// The far side of requestHeartbeat: a server that answers each heartbeat
// with a fixed reply and keeps what it was asked.
class HeartbeatFarSide {
public:
    // The reply is a member declared before the server, so it exists before the first request can
    // arrive and is destroyed after the server. The handler captures this, so the object must stay
    // where it was built.
    explicit HeartbeatFarSide(const std::string& reply)
        : _reply(commandReply(reply)), _server([this](const LoopbackRequest&) {
              LoopbackAnswer answer;
              answer.replies.push_back(_reply);
              return answer;
          }) {}
    std::string host() const {
        return _server.hostText();
    }
    std::vector<Asked> asked() const {
        return client_test::asked(_server);
    }

private:
    const std::string _reply;
    LoopbackTestServer _server;
};

TEST_F(HeartbeatCommandTest, TheRequestNamesTheSenderAndItsVersion) {
    HeartbeatFarSide farSide("{ok: 1, rs: true, hbmsg: 'hello'}");
    BSONObj reply;
    // The first request is sent with no object published, the second with one; the difference to
    // look for is fromId.
    theReplSet = nullptr;
    registerReplSetView(theReplSet.load());
    EXPECT_TRUE(requestHeartbeat("rs0", "", farSide.host(), reply, -2, true));
    EXPECT_EQ("hello", reply.getField("hbmsg").String());
    theReplSet = rs.get();
    registerReplSetView(theReplSet.load());
    EXPECT_TRUE(requestHeartbeat("rs0", "a:1", farSide.host(), reply, 5, false));

    const std::vector<Asked> asked = farSide.asked();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("admin.$cmd", asked[0].ns);
    EXPECT_EQ(0, asked[0].options);
    EXPECT_EQ("{ replSetHeartbeat: \"rs0\", v: -2, pv: 1, checkEmpty: true, from: \"\" }", asked[0].query.toString())
        << "no replica-set object: no fromId";
    // The added fromId 0 is this member's own id, a:1, not the id of the member asked.
    EXPECT_EQ("{ replSetHeartbeat: \"rs0\", v: 5, pv: 1, checkEmpty: false, from: \"a:1\", fromId: 0 }",
              asked[1].query.toString());
}

TEST_F(HeartbeatCommandTest, ARefusedHeartbeatIsFalseWithTheReply) {
    HeartbeatFarSide farSide("{ok: 0, errmsg: 'repl set names do not match', mismatch: true}");
    BSONObj reply;
    // False can also mean that an answer came: the reply is filled in all the same, so a caller
    // can look for mismatch.
    EXPECT_FALSE(requestHeartbeat("rs0", "a:1", farSide.host(), reply, 5, false));
    EXPECT_TRUE(reply.getField("mismatch").trueValue());
}

TEST_F(HeartbeatCommandTest, TheStopFailPointSilencesOneMember) {
    HeartbeatFarSide stopped("{ok: 1, hbmsg: ''}");
    HeartbeatFarSide heard("{ok: 1, hbmsg: ''}");
    // The fail point picks its target by host text, so a second server shows that other members
    // are still reached.
    rsStopHeartbeatRequest.setMode(FailPoint::alwaysOn, 0, fromjson("{member: '" + stopped.host() + "'}"));
    BSONObj reply;
    const bool toStopped = requestHeartbeat("rs0", "a:1", stopped.host(), reply, 5, false);
    const bool toHeard = requestHeartbeat("rs0", "a:1", heard.host(), reply, 5, false);
    // Stays switched on but without a usable name, so the host silenced a moment ago must now be
    // reached.
    rsStopHeartbeatRequest.setMode(FailPoint::alwaysOn, 0, fromjson("{member: 7}"));
    const bool withoutName = requestHeartbeat("rs0", "a:1", stopped.host(), reply, 5, false);
    // Switched off before the results are checked; the three outcomes were stored for that
    // purpose.
    rsStopHeartbeatRequest.setMode(FailPoint::off);
    EXPECT_FALSE(toStopped);
    EXPECT_TRUE(toHeard);
    EXPECT_TRUE(withoutName) << "a member that is not a string names no member";
    EXPECT_EQ(1u, stopped.asked().size()) << "only the request after the name changed reached it";
    EXPECT_EQ(1u, heard.asked().size());
}

}  // namespace
}  // namespace telvo
