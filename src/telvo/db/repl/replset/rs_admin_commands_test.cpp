/*
 * Tests the replica-set admin commands by running them as requests and comparing the reply with
 * the calls they made. Most tests install a small replica set, put it into a state and swap the
 * real operations for a recorder, so no step-down or reconfiguration really happens. Tables of
 * cases pair a request with its outcome text and the expected calls, which shows both what was
 * passed on and where a refused command stopped. Later fixtures turn authorization on to test the
 * required roles, and run the test-only command in a child process because it changes process-wide
 * state.
 */
#include "telvo/db/repl/replset/rs_admin_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_installed_test_support.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using unittest::hasField;

using unittest::InstalledReplSet;

// Records what the commands hand on, and answers as a test sets it.
class RecordingAdminActions : public ReplSetAdminActions {
public:
    // The text holds the number as the command passed it on, after its conversions and defaults:
    // {replSetStepDown: 0} shows up as "stepDown 60".
    bool stepDown(ReplSetImpl&, int seconds) override {
        calls.push_back("stepDown " + std::to_string(seconds));
        return answer;
    }
    bool freeze(ReplSetImpl&, int seconds) override {
        calls.push_back("freeze " + std::to_string(seconds));
        return answer;
    }
    bool setMaintenanceMode(ReplSetImpl&, bool on) override {
        calls.push_back(std::string("maintenance ") + (on ? "on" : "off"));
        return answer;
    }
    // Uses the real parser, so later steps record the true version and member count of the
    // request. The host error is thrown before parsing and takes the command's separate catch
    // branch for that type.
    std::unique_ptr<ReplSetConfig> configFromDocument(const BSONObj& doc, bool force) override {
        calls.push_back(std::string("fromDocument") + (force ? " forced" : ""));
        if (!hostError.empty())
            throw ReplSetConfigHostError(hostError);
        auto cfg = std::make_unique<ReplSetConfig>();
        cfg->parse(doc);
        return cfg;
    }
    // Records the current version first, then the proposed one: "checkChangeAllowed 3 4". An empty
    // changeRefusal means that the change is allowed.
    bool checkChangeAllowed(const ReplSetConfig& current, const ReplSetConfig& proposed, std::string& errmsg) override {
        calls.push_back("checkChangeAllowed " + std::to_string(current.version) + " " +
                        std::to_string(proposed.version));
        errmsg = changeRefusal;
        return changeRefusal.empty();
    }
    // The field is added before the failure is thrown, since the real check may also have written
    // to the reply by then.
    void checkMembersReachable(const ReplSetConfig& proposed, BSONObjBuilder& result) override {
        calls.push_back("checkMembersReachable " + std::to_string(proposed.members.size()));
        result.append("reachable", true);
        if (!unreachable.empty())
            uassertFailed(13144, unreachable);
    }
    // Returns at once unless holdInstallation is set; then it blocks the command in the middle of
    // its work until a test clears the flag. The calls list is not guarded by the mutex: the
    // competing request in the two-thread test is turned away before it reaches these actions.
    void haveNewConfig(ReplSetImpl&, ReplSetConfig& proposed) override {
        calls.push_back("haveNewConfig " + std::to_string(proposed.version));
        std::unique_lock<std::mutex> lk(mutex);
        installing = true;
        changed.notify_all();
        changed.wait(lk, [this] { return !holdInstallation; });
    }

    // The result of stepDown, freeze and setMaintenanceMode. The three texts below steer the
    // reconfiguration steps, where empty text means that the step succeeds.
    bool answer = true;
    std::string hostError;
    std::string changeRefusal;
    std::string unreachable;
    std::vector<std::string> calls;
    // haveNewConfig waits while holdInstallation is set; installing tells
    // that one has begun.
    std::mutex mutex;
    // Serves both directions, "an installation has begun" and "it may finish", so each waiter
    // tests its own flag under the mutex.
    std::condition_variable changed;
    bool holdInstallation = false;
    bool installing = false;
};

// Installs the recorder for each test and puts back the process-wide values that the commands
// write: the start-up message and the stored configuration.
class ReplSetAdminCommandTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        // The fixture needs the start-up initializers, which may run just once in a process, hence
        // a helper that remembers their result.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        _savedMessage = startupStatusMsg.get();
        _savedReconfig = replSettings.reconfig();
    }
    void TearDown() override {
        // Without this, a message or a forced configuration left by one test would be visible to
        // the next.
        startupStatusMsg.set(_savedMessage);
        replSettings.setReconfig(_savedReconfig);
        CommandTest::TearDown();
    }

    BSONObj admin(const std::string& json) {
        // The commands are admin-only, so the requests go to the admin database.
        return run(fromjson(json), "admin");
    }
    // "ok", then the text of errmsg (none when absent), as a short text.
    static std::string outcome(const BSONObj& reply) {
        // An errmsg that is present but empty still adds the colon, so a refusal without a reason
        // reads "failed: ".
        return std::string(reply.getField("ok").trueValue() ? "ok" : "failed") +
            (hasField(reply, "errmsg") ? ": " + reply.getField("errmsg").str() : "");
    }
    std::vector<std::string>& calls() {
        return actions->calls;
    }

    // While this member lives, replSetAdminActions() returns the recorder. GoogleTest builds a new
    // fixture for each test, so the recorded calls and preset answers start afresh.
    unittest::ScopedHook<ReplSetAdminActions, RecordingAdminActions> actions;

private:
    std::string _savedMessage;
    BSONObj _savedReconfig;
};

// Member 0 is this server; the other two exist only as configuration entries whose heartbeats a
// test may set.
constexpr const char* kThreeMembers = "{_id: 0, host: 'self:1'}, {_id: 1, host: 'b:2'}, {_id: 2, host: 'c:3'}";

TEST_F(ReplSetAdminCommandTest, EveryCommandRefusesBeforeTheReplicaSetExists) {
    // The arguments are otherwise well formed. The reconfiguration needs an object, for instance,
    // or it would fail earlier with "no configuration specified", and it is not forced, as a
    // forced one may be stored without a set.
    const char* const commands[] = {
        "{replSetGetRBID: 1}",          "{replSetGetStatus: 1}",       "{replSetReconfig: {_id: 'rs0'}}",
        "{replSetFreeze: 10}",          "{replSetStepDown: 10}",       "{replSetMaintenance: true}",
        "{replSetSyncFrom: 'b:2'}",     "{replSetUpdatePosition: 1, optimes: []}",
    };
    // Cleared so that the expected texts do not depend on a message set earlier.
    startupStatusMsg.set("");
    for (const char* command : commands) {
        EXPECT_EQ("failed: not running with --replSet", outcome(admin(command))) << command;
        // Replica-set mode is on from here but there is no set object yet, which gives a different
        // refusal. The guard ends with each round, so the next command starts outside replica-set
        // mode again.
        const unittest::ScopedReplSet starting(false);
        EXPECT_EQ("failed: replset unknown error 2", outcome(admin(command))) << command;
    }
    // None of the refused commands got as far as an action.
    EXPECT_TRUE(calls().empty());
}

TEST_F(ReplSetAdminCommandTest, GetStatusRepliesWithTheStatusDocument) {
    const InstalledReplSet rs(kThreeMembers);
    const BSONObj reply = admin("{replSetGetStatus: 1, forShell: true}");
    EXPECT_EQ("ok", outcome(reply));
    EXPECT_EQ("rs0", reply.getField("set").str());
    // One entry for each member in the configuration, including those that were never heard from.
    EXPECT_EQ(3, reply.getObjectField("members").nFields());
    EXPECT_EQ("ok", std::string(reply.getField("ok").fieldName())) << "ok comes last";
}

TEST_F(ReplSetAdminCommandTest, TheRollbackIdIsReportedAsIs) {
    const InstalledReplSet rs(kThreeMembers);
    // The id starts from the clock, so only its change can be tested. Raising it affects the whole
    // process and is not undone; other tests must not count on a fixed value.
    const int before = rollbackId();
    EXPECT_EQ(before, admin("{replSetGetRBID: 1}").getField("rbid").numberInt());
    incRollbackId();
    EXPECT_EQ(before + 1, admin("{replSetGetRBID: 1}").getField("rbid").numberInt());
}

TEST_F(ReplSetAdminCommandTest, FreezeReportsUnfreezingAndWarnsAtOneSecond) {
    const InstalledReplSet rs(kThreeMembers);
    struct Case {
        const char* command;
        bool answer;
        const char* expectedCall;
        const char* expectedFields;  // the reply without "ok"
    };
    // The argument is read as a 32-bit integer: 'soon' gives 0, 10.9 gives 10, and 4294967306 =
    // 2^32 + 10 gives 10. The third case shows that a freeze answering false for 0 still replies
    // ok, but without the "unfreezing" note.
    const Case cases[] = {
        {"{replSetFreeze: 0}", true, "freeze 0", "{ info: \"unfreezing\" }"},
        {"{replSetFreeze: 'soon'}", true, "freeze 0", "{ info: \"unfreezing\" }"},
        {"{replSetFreeze: 0}", false, "freeze 0", "{}"},
        {"{replSetFreeze: 1}", true, "freeze 1", "{ warning: \"you really want to freeze for only 1 second?\" }"},
        {"{replSetFreeze: 10.9}", true, "freeze 10", "{}"},
        {"{replSetFreeze: NumberLong(4294967306)}", true, "freeze 10", "{}"},
    };
    for (const Case& c : cases) {
        calls().clear();
        actions->answer = c.answer;
        BSONObj reply = admin(c.command);
        EXPECT_EQ("ok", outcome(reply)) << c.command;
        EXPECT_EQ(std::vector<std::string>{c.expectedCall}, calls()) << c.command;
        BSONObjBuilder fields;
        // Copies the reply without "ok", so that one text comparison also catches fields that
        // should not be there.
        for (BSONObjIterator it(reply); it.hasMore();) {
            const BSONElement e = it.next();
            if (std::string(e.fieldName()) != "ok")
                fields.append(e);
        }
        EXPECT_EQ(c.expectedFields, fields.obj().toString()) << c.command;
    }
}

TEST_F(ReplSetAdminCommandTest, StepDownNeedsAPrimaryAndACaughtUpSecondary) {
    struct Case {
        const char* command;
        MemberState state;
        double otherHealth;
        std::uint32_t otherSeconds;
        bool answer;
        const char* expectedOutcome;
        const char* expectedCall;  // "" for none
        const char* expectedCatchUp;  // "closest difference", "" when absent
    };
    // This member stands at second 100. The candidate at 90 is 10 behind and just passes, at 89 it
    // is 11 behind and is refused, and at 101 the difference is -1. A candidate with health 0 does
    // not count, so closest falls to 0 and the difference becomes 100. With force there is no
    // comparison, hence no such fields. The last case passes all checks and is refused by the
    // action itself, which leaves errmsg empty.
    const Case cases[] = {
        {"{replSetStepDown: 10}", MemberState::kSecondary, 1, 100, true, "failed: not primary so can't step down", "",
         ""},
        {"{replSetStepDown: 0}", MemberState::kPrimary, 1, 90, true, "ok", "stepDown 60", "90 10"},
        {"{replSetStepDown: 'x'}", MemberState::kPrimary, 1, 100, true, "ok", "stepDown 60", "100 0"},
        {"{replSetStepDown: -5}", MemberState::kPrimary, 1, 100, true, "ok", "stepDown -5", "100 0"},
        {"{replSetStepDown: 30}", MemberState::kPrimary, 1, 89, true,
         "failed: no secondaries within 10 seconds of my optime", "", "89 11"},
        {"{replSetStepDown: 30}", MemberState::kPrimary, 0, 100, true,
         "failed: no secondaries within 10 seconds of my optime", "", "0 100"},
        {"{replSetStepDown: 30}", MemberState::kPrimary, 1, 101, true, "failed: someone is ahead of the primary?",
         "", "101 -1"},
        {"{replSetStepDown: 30, force: true}", MemberState::kPrimary, 0, 0, true, "ok", "stepDown 30", ""},
        {"{replSetStepDown: 30}", MemberState::kPrimary, 1, 95, false, "failed: ", "stepDown 30", "95 5"},
    };
    for (const Case& c : cases) {
        // A new set for each case, so no state or heartbeat carries over. Priority 0 makes the
        // third member unelectable.
        const InstalledReplSet rs("{_id: 0, host: 'self:1'}, {_id: 1, host: 'b:2'}, {_id: 2, host: 'c:3', priority: 0}");
        rs->driver().requestState(c.state);
        rs->setLastOpWrittenValue(OpTime(100, 1), 0);
        rs.heartbeat(1).health = c.otherHealth;
        rs.heartbeat(1).opTime = OpTime(c.otherSeconds, 0);
        // Newer, but it cannot become primary.
        rs.heartbeat(2).health = 1.0;
        // If this member were counted, the difference would be 100 - 200 = -100 and the unforced
        // cases on a primary would report that someone is ahead.
        rs.heartbeat(2).opTime = OpTime(200, 0);
        calls().clear();
        actions->answer = c.answer;

        const BSONObj reply = admin(c.command);
        EXPECT_EQ(c.expectedOutcome, outcome(reply)) << c.command;
        // An empty expectedCall stands for no call at all, so refused cases also prove that the
        // action was not reached.
        EXPECT_EQ(*c.expectedCall ? std::vector<std::string>{c.expectedCall} : std::vector<std::string>(), calls())
            << c.command;
        const std::string catchUp = hasField(reply, "closest")
            ? std::to_string(reply.getField("closest").numberLong()) + " " +
                std::to_string(reply.getField("difference").numberLong())
            : std::string();
        EXPECT_EQ(c.expectedCatchUp, catchUp) << c.command;
        // Both fields must be 64-bit integers in the reply even when their values are small.
        if (hasField(reply, "closest")) {
            EXPECT_EQ(NumberLong, reply.getField("closest").type());
            EXPECT_EQ(NumberLong, reply.getField("difference").type());
        }
    }
}

TEST_F(ReplSetAdminCommandTest, MaintenanceSaysWhyItWasRefused) {
    struct Case {
        const char* command;
        MemberState state;
        bool answer;
        const char* expectedOutcome;
        const char* expectedCall;
    };
    // The recorder gives the verdict and the state decides the text, so each refusal is paired
    // with the state that leads to its message. The argument counts by truth value: 0 switches
    // maintenance off.
    const Case cases[] = {
        {"{replSetMaintenance: true}", MemberState::kSecondary, true, "ok", "maintenance on"},
        {"{replSetMaintenance: 0}", MemberState::kRecovering, true, "ok", "maintenance off"},
        {"{replSetMaintenance: true}", MemberState::kPrimary, false, "failed: primaries can't modify maintenance mode",
         "maintenance on"},
        {"{replSetMaintenance: false}", MemberState::kSecondary, false, "failed: already out of maintenance mode",
         "maintenance off"},
    };
    for (const Case& c : cases) {
        const InstalledReplSet rs(kThreeMembers);
        rs->driver().requestState(c.state);
        calls().clear();
        actions->answer = c.answer;
        EXPECT_EQ(c.expectedOutcome, outcome(admin(c.command))) << c.command;
        // The refused cases list a call too, because the command leaves the decision to the action
        // and does not test the state beforehand.
        EXPECT_EQ(std::vector<std::string>{c.expectedCall}, calls()) << c.command;
    }
}

TEST_F(ReplSetAdminCommandTest, SyncFromNamesTheRequestedMemberInItsReply) {
    const InstalledReplSet rs(kThreeMembers);
    rs->driver().requestState(MemberState::kSecondary);
    // Marks b:2 as up, so that it is acceptable as a source. The request goes to the set itself
    // and not through the recorder, so its real rules apply.
    rs.heartbeat(1).health = 1.0;
    struct Case {
        const char* command;
        const char* expectedOutcome;
        const char* expectedRequested;
    };
    // The two refused targets come first; the set then still has to accept b:2, which the line
    // after the loop confirms.
    const Case cases[] = {
        {"{replSetSyncFrom: 'self:1'}", "failed: I cannot sync from myself", "self:1"},
        {"{replSetSyncFrom: 'z:9'}", "failed: could not find member in replica set", "z:9"},
        {"{replSetSyncFrom: 'b:2'}", "ok", "b:2"},
    };
    for (const Case& c : cases) {
        const BSONObj reply = admin(c.command);
        EXPECT_EQ(c.expectedOutcome, outcome(reply)) << c.command;
        EXPECT_EQ(c.expectedRequested, reply.getField("syncFromRequested").str()) << c.command;
        EXPECT_EQ(String, reply.getField("syncFromRequested").type()) << c.command;
    }
    EXPECT_EQ("b:2", rs->requestedSyncSource());
    // A number reads as empty text, so the request is refused like an unknown member and the reply
    // shows an empty string.
    const BSONObj notAString = admin("{replSetSyncFrom: 7}");
    EXPECT_EQ("failed: could not find member in replica set", outcome(notAString))
        << "a target that names no address is no member";
    EXPECT_EQ("", notAString.getField("syncFromRequested").str());
}

TEST_F(ReplSetAdminCommandTest, UpdatePositionTakesAnArrayOrAHandshake) {
    const InstalledReplSet rs(kThreeMembers);
    unittest::FakeFeedback feedback;
    // The fake counts how often handshakes are forwarded, so the test needs no upstream member.
    rs->setServices(nullptr, &feedback, nullptr);
    rs->driver().requestState(MemberState::kSecondary);

    // An object is not enough and a missing field is no better: both end with code 16888. An empty
    // array is valid and reports nothing.
    BSONObj reply = admin("{replSetUpdatePosition: 1, optimes: {a: 1}}");
    EXPECT_EQ(16888, reply.getField("code").numberInt());
    EXPECT_EQ("failed: exception: optimes field should be an array with an object for each secondary",
              outcome(reply));
    EXPECT_EQ(16888, admin("{replSetUpdatePosition: 1}").getField("code").numberInt());
    EXPECT_EQ("ok", outcome(admin("{replSetUpdatePosition: 1, optimes: []}")));

    OID rid;
    rid.init();
    BSONObjBuilder handshake;
    handshake.append("replSetUpdatePosition", 1);
    {
        // The inner builder writes into the outer one's buffer, so it has to be finished before
        // the outer obj() is called; the block makes sure of that.
        BSONObjBuilder inner(handshake.subobjStart("handshake"));
        inner.append("handshake", rid);
        inner.append("member", 1);
        inner.done();
    }
    EXPECT_EQ("ok", outcome(run(handshake.obj(), "admin")));
    EXPECT_EQ(1, feedback.handshakeForwardings) << "a secondary whose source takes updates";

    rs->driver().requestState(MemberState::kPrimary);
    // The handshake is still accepted, but the counter must stay at the 1 left by the secondary
    // above. The check after the next state change relies on the same running total.
    EXPECT_EQ("ok", outcome(admin("{replSetUpdatePosition: 1, handshake: {handshake: 1}}")));
    EXPECT_EQ(1, feedback.handshakeForwardings) << "a primary forwards nothing";
    rs->driver().requestState(MemberState::kSecondary);
    feedback.upstreamSupports = false;
    EXPECT_EQ("ok", outcome(admin("{replSetUpdatePosition: 1, handshake: {handshake: 1}}")));
    EXPECT_EQ(1, feedback.handshakeForwardings) << "a source that does not take updates";
}

TEST_F(ReplSetAdminCommandTest, ReconfigChecksBeforeItHandsOnTheConfiguration) {
    // Version 4 follows the installed version 3, and the two members tell this document from the
    // installed set of three in the recorded calls.
    const std::string newConfig = "{_id: 'rs0', version: 4, members: [{_id: 0, host: 'self:1'}, {_id: 1, host: 'b:2'}]}";
    struct Case {
        const char* name;
        std::string command;
        MemberState state;
        std::string hostError;
        std::string changeRefusal;
        std::string unreachable;
        const char* expectedOutcome;
        std::vector<std::string> expectedCalls;
    };
    // The length of expectedCalls shows how far a request got: none for a bad argument or wrong
    // state, one for a bad host, two for a refused change, three for a member that is down, four
    // when installed. The refusal texts are preset in the recorder, which is why one says "new: 3"
    // although the document has version 4; the test is that they arrive unchanged.
    const Case cases[] = {
        {"no document", "{replSetReconfig: 1}", MemberState::kPrimary, "", "", "",
         "failed: no configuration specified", {}},
        {"not primary", "{replSetReconfig: " + newConfig + "}", MemberState::kSecondary, "", "", "",
         "failed: replSetReconfig command must be sent to the current replica set primary.", {}},
        {"accepted", "{replSetReconfig: " + newConfig + "}", MemberState::kPrimary, "", "", "", "ok",
         {"fromDocument", "checkChangeAllowed 3 4", "checkMembersReachable 2", "haveNewConfig 4"}},
        {"forced on a secondary", "{replSetReconfig: " + newConfig + ", force: true}", MemberState::kSecondary, "",
         "", "", "ok",
         {"fromDocument forced", "checkChangeAllowed 3 4", "checkMembersReachable 2", "haveNewConfig 4"}},
        {"change refused", "{replSetReconfig: " + newConfig + "}", MemberState::kPrimary, "",
         "version number must increase, old: 3 new: 3", "", "failed: version number must increase, old: 3 new: 3",
         {"fromDocument", "checkChangeAllowed 3 4"}},
        {"a member down", "{replSetReconfig: " + newConfig + "}", MemberState::kPrimary, "", "", "need all members up",
         "failed: exception: need all members up", {"fromDocument", "checkChangeAllowed 3 4", "checkMembersReachable 2"}},
        {"a bad host", "{replSetReconfig: " + newConfig + "}", MemberState::kPrimary,
         "bad or missing host field? { _id: 1 }", "", "", "failed: bad or missing host field? { _id: 1 }",
         {"fromDocument"}},
    };
    for (const Case& c : cases) {
        const InstalledReplSet rs(kThreeMembers);
        rs->driver().requestState(c.state);
        // Emptied for each case, so that the text found afterwards can only come from this
        // request.
        startupStatusMsg.set("");
        calls().clear();
        actions->hostError = c.hostError;
        actions->changeRefusal = c.changeRefusal;
        actions->unreachable = c.unreachable;

        const BSONObj reply = run(fromjson(c.command), "admin");
        EXPECT_EQ(c.expectedOutcome, outcome(reply)) << c.name;
        EXPECT_EQ(c.expectedCalls, calls()) << c.name;
        // Four calls mean that haveNewConfig was reached. Only then may the start-up message
        // change; a failure on the way must leave it empty.
        const bool installed = c.expectedCalls.size() == 4;
        EXPECT_EQ(installed ? "replSetReconfig'd" : "", startupStatusMsg.get()) << c.name;
        if (!c.unreachable.empty()) {
            // The code survives because the command rethrows such exceptions and does not turn
            // them into a plain refusal.
            EXPECT_EQ(13144, reply.getField("code").numberInt()) << c.name;
        }
    }
}

TEST_F(ReplSetAdminCommandTest, ASecondReconfigFailsAtOnceWhileTheFirstRuns) {
    const InstalledReplSet rs(kThreeMembers);
    rs->driver().requestState(MemberState::kPrimary);
    const BSONObj command = fromjson("{replSetReconfig: {_id: 'rs0', version: 4, members: [{_id: 0, host: 'self:1'}]}}");
    // Set before the thread starts, so the first request is certain to stop inside haveNewConfig
    // with the reconfiguration lock held.
    actions->holdInstallation = true;
    BSONObj firstReply;
    // The thread needs a client of its own and gives it up before it ends. It calls the command
    // directly and adds the status fields itself, so that firstReply has the same form as a reply
    // from the fixture's run(). The main thread reads firstReply only after join().
    std::thread first([&] {
        Client::initThread("firstReconfig");
        BSONObj cmdObj = command;
        std::string errmsg;
        BSONObjBuilder result;
        const bool ok = Command::findCommand("replSetReconfig")->run("admin", cmdObj, 0, errmsg, result, false);
        Command::appendCommandStatus(result, ok, errmsg);
        firstReply = result.obj();
        Client::detachThread(std::string());
    });
    {
        std::unique_lock<std::mutex> lk(actions->mutex);
        // Waits until the first request really holds the lock; otherwise the second could win it.
        // The limit of 10 seconds turns a hang into a failure.
        EXPECT_TRUE(actions->changed.wait_for(lk, std::chrono::seconds(10), [this] { return actions->installing; }));
    }
    EXPECT_EQ("failed: a replSetReconfig is already in progress", outcome(run(command, "admin")));
    {
        std::lock_guard<std::mutex> lk(actions->mutex);
        // Changed under the mutex, so the waiting thread cannot miss it between testing its
        // condition and going to sleep.
        actions->holdInstallation = false;
        actions->changed.notify_all();
    }
    first.join();
    EXPECT_EQ("ok", outcome(firstReply));
    // The same version 4 is accepted again because the recorder does not install anything and
    // refuses no change by itself.
    EXPECT_EQ("ok", outcome(run(command, "admin"))) << "the lock ends with the command";
}

TEST_F(ReplSetAdminCommandTest, AForcedReconfigBeforeTheSetExistsWaitsForTheLoader) {
    // Replica-set mode without a set object: the one situation in which a forced document is
    // stored and not applied.
    const unittest::ScopedReplSet starting(false);
    const BSONObj reply = admin("{replSetReconfig: {_id: 'rs0', version: 9, members: []}, force: true}");
    EXPECT_EQ("ok", outcome(reply));
    EXPECT_EQ("will try this config momentarily, try running rs.conf() again in a few seconds",
              reply.getField("msg").str());
    // The document is kept as given; its empty member list is not examined at this point. That no
    // calls were recorded confirms that it was not parsed.
    EXPECT_EQ(9, replSettings.reconfig().getField("version").numberInt());
    EXPECT_TRUE(calls().empty());
}

TEST_F(ReplSetAdminCommandTest, AForcedReconfigIsRefusedWithoutReplicaSetMode) {
    // The same request as in the test above, but outside replica-set mode. Here it has to fail and
    // store nothing, since an ok would promise an attempt that no loader makes.
    const BSONObj reply = admin("{replSetReconfig: {_id: 'rs0', version: 9, members: []}, force: true}");
    EXPECT_EQ("failed: not running with --replSet", outcome(reply));
    EXPECT_FALSE(hasField(reply, "msg"));
    EXPECT_TRUE(replSettings.reconfig().isEmpty()) << "nothing would ever load it";
}

TEST_F(ReplSetAdminCommandTest, TheCommandsShareTheBaseProperties) {
    const char* const names[] = {"replSetGetRBID",     "replSetGetStatus", "replSetReconfig",
                                 "replSetFreeze",      "replSetStepDown",  "replSetMaintenance",
                                 "replSetSyncFrom",    "replSetUpdatePosition"};
    for (const char* name : names) {
        Command* const command = Command::findCommand(name);
        ASSERT_NE(nullptr, command) << name;
        // The commands ask for no lock around run(); the reconfiguration, for one, takes the
        // global write lock itself.
        EXPECT_EQ(0, command->lockType()) << name;
        EXPECT_TRUE(command->adminOnly()) << name;
        EXPECT_TRUE(command->slaveOk()) << name;
        EXPECT_FALSE(command->logTheOp()) << name;
        // One comparison covers both directions: replSetGetStatus must be among the web commands
        // and the others must not. The std::string makes it compare text, not pointers.
        EXPECT_EQ(std::string("replSetGetStatus") == name, Command::webCommands->count(name) == 1) << name;
    }
}

// Who may run each command: a user with roles that lack its action is
// refused ("unauthorized" stands for a reply with that code); one with them
// gets past the authorization check (and then finds no replica set).
class ReplSetAdminAuthorizationTest : public unittest::AuthorizedCommandTest {
protected:
    void SetUp() override {
        AuthorizedCommandTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    }
    std::string errmsg(const char* json) {
        const BSONObj reply = run(fromjson(json), "admin");
        // The refusal is recognised by its code, so the tests do not depend on its wording. A
        // successful reply gives empty text.
        if (reply.getField("code").numberInt() == ErrorCode::Unauthorized)
            return "unauthorized";
        return reply.getField("errmsg").str();
    }
};

// A request with two role lists: one that must be refused and one that must be let through.
struct PrivilegeCase {
    const char* command;
    const char* lacking;
    const char* granting;
};

const char* const kClusterMonitor = "[{role: 'clusterMonitor', db: 'admin'}]";
const char* const kClusterManager = "[{role: 'clusterManager', db: 'admin'}]";
const char* const kInternal = "[{role: '__system', db: 'admin'}]";

TEST_F(ReplSetAdminAuthorizationTest, EachCommandRequiresItsClusterAction) {
    // The lacking role is a real one where possible: a monitor may read the status but not change
    // the set, and even a cluster manager may not use the internal commands. A row therefore fails
    // if a command asks for too little as well as for too much.
    const PrivilegeCase cases[] = {
        {"{replSetGetStatus: 1}", "[]", kClusterMonitor},
        {"{replSetReconfig: {}}", kClusterMonitor, kClusterManager},
        {"{replSetFreeze: 1}", kClusterMonitor, kClusterManager},
        {"{replSetStepDown: 1}", kClusterMonitor, kClusterManager},
        {"{replSetMaintenance: true}", kClusterMonitor, kClusterManager},
        {"{replSetSyncFrom: 'b:2'}", kClusterMonitor, kClusterManager},
        {"{replSetGetRBID: 1}", kClusterManager, kInternal},
        {"{replSetUpdatePosition: 1}", kClusterManager, kInternal},
    };
    int user = 0;
    for (const PrivilegeCase& c : cases) {
        // Each login uses a new name, such as lacking1 and granted1, so that no user is defined
        // twice with different roles.
        const std::string lacking = "lacking" + std::to_string(++user);
        logInWithRoles(lacking.c_str(), c.lacking);
        EXPECT_EQ("unauthorized", errmsg(c.command)) << c.command << " with " << c.lacking;
        // Logging out drops the roles just tested. Otherwise they would remain in the session and
        // add to those of the next user.
        cc().getAuthorizationSession()->logoutDatabase("test");
        const std::string granted = "granted" + std::to_string(user);
        logInWithRoles(granted.c_str(), c.granting);
        // This refusal comes from check() inside run(), so seeing it proves that authorization was
        // passed. The empty document for replSetReconfig is enough, as only its type is tested
        // before that.
        EXPECT_EQ("not running with --replSet", errmsg(c.command)) << c.command << " with " << c.granting;
        cc().getAuthorizationSession()->logoutDatabase("test");
    }
}

// replSetTest exists only with enableTestCommands, so its tests run in a
// child process whose start-up registers it.
class ReplSetTestCommandTest : public ReplSetAdminAuthorizationTest {
protected:
    static void SetUpTestSuite() {
        _savedEnable = enableTestCommands;
        // Set before the base class's suite set-up and before any initializer runs, because the
        // command is registered at start-up or not at all.
        enableTestCommands = 1;
        ReplSetAdminAuthorizationTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        enableTestCommands = _savedEnable;
    }

    // Static because the suite-wide set-up and tear-down are static and run without a fixture
    // object.
    static int _savedEnable;
};

int ReplSetTestCommandTest::_savedEnable = 0;

TEST_F(ReplSetTestCommandTest, OnlyTheClusterItselfMayRunIt) {
    // The body runs in the child, so the counter and the flag it changes stay at their old values
    // in the parent process.
    unittest::expectInChild([this] {
        ASSERT_NE(nullptr, Command::findCommand("replSetTest"));
        EXPECT_EQ("unauthorized", errmsg("{replSetTest: 1, blind: true}")) << "unauthenticated";
        logInWithRoles("manager", kClusterManager);
        EXPECT_EQ("unauthorized", errmsg("{replSetTest: 1, forceInitialSyncFailure: 3}"));
        // The refused requests must not have touched the state: authorization comes before run(),
        // which would have set it.
        EXPECT_EQ(0u, forcedInitialSyncFailures.load());
        EXPECT_FALSE(blindTestFlag.load());
        logInWithRoles("member", kInternal);
        // Empty text means success here. No replica set is installed, and the request works
        // because this option is handled before check().
        EXPECT_EQ("", errmsg("{replSetTest: 1, forceInitialSyncFailure: 3}"));
        EXPECT_EQ(3u, forcedInitialSyncFailures.load());
    });
}

TEST_F(ReplSetTestCommandTest, TheTestHooksSetTheProcessWideState) {
    unittest::expectInChild([this] {
        // These requests test what the command does, not who may run it, so they go out without a
        // login.
        authorization.manager().setAuthEnabled(false);
        // Without replica-set mode only the initial-sync failures are set.
        BSONObj reply = run(fromjson("{replSetTest: 1, forceInitialSyncFailure: NumberLong(4294967298)}"), "admin");
        EXPECT_TRUE(reply.getField("ok").trueValue()) << reply.toString();
        // 4294967298 is 2^32 + 2, and the counter keeps the low 32 bits.
        EXPECT_EQ(2u, forcedInitialSyncFailures.load());
        reply = run(fromjson("{replSetTest: 1, forceInitialSyncFailure: 'x'}"), "admin");
        EXPECT_EQ(13118, reply.getField("code").numberInt()) << reply.toString();
        EXPECT_EQ("not running with --replSet",
                  run(fromjson("{replSetTest: 1, blind: true}"), "admin").getField("errmsg").str());

        // Created only now, since the requests above have to run without a set. The blind and
        // sethbmsg options below are refused until one exists.
        const InstalledReplSet rs(kThreeMembers);
        EXPECT_TRUE(run(fromjson("{replSetTest: 1, blind: true}"), "admin").getField("ok").trueValue());
        EXPECT_TRUE(blindTestFlag.load());
        BSONObjBuilder status;
        rs->appendStatus(status);
        EXPECT_TRUE(status.obj().getField("blind").trueValue());
        EXPECT_TRUE(run(fromjson("{replSetTest: 1, blind: 1}"), "admin").getField("ok").trueValue());
        // The request succeeds and switches the flag off again, so this also shows that blind can
        // be cleared without a Boolean false.
        EXPECT_FALSE(blindTestFlag.load()) << "only a true Boolean sets it";
        EXPECT_TRUE(run(fromjson("{replSetTest: 1, sethbmsg: 'from a test'}"), "admin").getField("ok").trueValue());
        EXPECT_EQ("from a test", rs->hbmsg());
        // The message must be a string; a number is thrown out with the type-check code before the
        // set is touched.
        EXPECT_EQ(13111, run(fromjson("{replSetTest: 1, sethbmsg: 5}"), "admin").getField("code").numberInt());
        reply = run(fromjson("{replSetTest: 1}"), "admin");
        // A request that names no known option fails and gives no reason.
        EXPECT_FALSE(reply.getField("ok").trueValue());
        EXPECT_EQ("", reply.getField("errmsg").str());
    });
}

}  // namespace
}  // namespace telvo
