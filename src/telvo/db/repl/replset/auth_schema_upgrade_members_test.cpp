// authSchemaUpgrade's check of the other members' release series on a
// replica-set member: the members are servers on 127.0.0.1 that answer
// buildInfo as each case sets, reached over the replica set's member
// connections; and the fan-out those connections carry.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/user_cache_commands.h"
#include "telvo/db/repl/multi_command.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/rs_installed_test_support.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::FarMember;
using unittest::InstalledReplSet;


// The replica set of this member (127.0.0.1:1, id 0) and the given others, ids
// 1 up in order.
std::string membersWith(const std::vector<std::string>& hosts) {
    // For hosts A and B the text lists ids 0, 1 and 2, separated by commas and without enclosing
    // brackets, so a caller can add further members before closing the array.
    std::string members = "{_id: 0, host: '127.0.0.1:1'}";
    for (std::size_t i = 0; i < hosts.size(); ++i)
        members += ", {_id: " + std::to_string(i + 1) + ", host: '" + hosts[i] + "'}";
    return members;
}

// Gives the same answer whatever the request holds. The text is captured by value, so the rule
// stays valid after the argument is gone.
FarMember::Rule buildInfoAnswer(const std::string& json) {
    return [json](const BSONObj&) { return fromjson(json); };
}

TEST(AuthSchemaUpgradeMembersTest, AServerWithoutAReplicaSetAsksNoOne) {
    // A set left over in the process would make the check ask its members, so the test stops here
    // if there is one.
    ASSERT_EQ(nullptr, theReplSet.load());
    FarMember far;
    // A version this old would fail the check if it were ever asked for.
    far.on("buildInfo", buildInfoAnswer("{version: '1.0.0', ok: 1}"));
    EXPECT_TRUE(verifyMemberReleaseSeries().isOK());
    EXPECT_EQ(0, far.server().connectionsAccepted());
}

TEST(AuthSchemaUpgradeMembersTest, EachAnsweringMemberMustRunThisReleaseSeries) {
    // The expected series is 2.5. A status prints each of the first two version numbers with its
    // array index and joins them with a dot, so 2.4 reads "0: 2.1: 4". The third number does not
    // matter: 2.5.0 and 2.5.6-rc1 both pass. A lone "3" counts as 3.0. A member that refuses
    // buildInfo is only logged and does not block, while one that answers with an unusable version
    // does.
    const struct {
        const char* name;
        // The far member's buildInfo reply.
        const char* reply;
        // The check's status text, with HOST for the far member's address.
        const char* status;
        // A log line the check writes, with HOST; empty for none.
        const char* logged;
    } cases[] = {
        {"same series", "{version: '2.5.0', ok: 1}", "OK", ""},
        {"release candidate of the series", "{version: '2.5.6-rc1', ok: 1}", "OK", ""},
        {"older series", "{version: '2.4.9', ok: 1}",
         "RemoteValidationError To upgrade auth schema in a replica set, all members must be running the same "
         "release series of telvod; found 0: 2.1: 4 on host  HOST but expected 0: 2.1: 5",
         ""},
        {"one number only", "{version: '3', ok: 1}",
         "RemoteValidationError To upgrade auth schema in a replica set, all members must be running the same "
         "release series of telvod; found 0: 3.1: 0 on host  HOST but expected 0: 2.1: 5",
         ""},
        {"no version", "{gitVersion: 'x', ok: 1}",
         "RemoteValidationError Missing or non-string \"version\" field in result of buildInfo command sent to "
         "HOST; found EOO",
         ""},
        {"numeric version", "{version: 2.5, ok: 1}",
         "RemoteValidationError Missing or non-string \"version\" field in result of buildInfo command sent to "
         "HOST; found version: 2.5",
         ""},
        {"empty version", "{version: '', ok: 1}",
         "RemoteValidationError Missing or non-string \"version\" field in result of buildInfo command sent to "
         "HOST; found version: \"\"",
         ""},
        {"version the parser refuses", "{version: '2..5', ok: 1}",
         "RemoteValidationError Unparsable \"version\" field in result of buildInfo command sent to HOST; found "
         "version: \"2..5\"",
         ""},
        {"buildInfo refused", "{ok: 0, errmsg: 'no'}", "OK",
         "During authSchemaUpgrade, could not run buildInfo command on HOST; response was { ok: 0, errmsg: \"no\" "
         "}; ignoring."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FarMember far;
        far.on("buildInfo", buildInfoAnswer(c.reply));
        FarMember fine;
        fine.on("buildInfo", buildInfoAnswer("{version: '2.5.5', ok: 1}"));
        // The far member comes after one that passes, so a check that stopped at the first good
        // answer would miss it.
        const InstalledReplSet rs(membersWith({fine.host(), far.host()}));
        const unittest::LogCapture log;
        // The far member's address is known only at run time, so the table holds HOST and each
        // occurrence is replaced here. The loop ends because the address itself does not contain
        // HOST.
        const auto withHost = [&](std::string text) {
            for (std::size_t at; (at = text.find("HOST")) != std::string::npos;)
                text.replace(at, 4, far.host());
            return text;
        };
        EXPECT_EQ(withHost(c.status), verifyMemberReleaseSeries().toString());
        // An empty text skips the log check; it does not assert that nothing was logged.
        if (*c.logged)
            EXPECT_EQ(1, log.count(withHost(c.logged)));
        // Each member is asked exactly once, also when the far member's answer makes the check
        // fail.
        EXPECT_EQ(1, far.receivedCount("buildInfo"));
        EXPECT_EQ(1, fine.receivedCount("buildInfo"));
    }
}

TEST(AuthSchemaUpgradeMembersTest, MembersThatAreDownUnknownOrUnreachableAreSkipped) {
    FarMember down;
    // An incompatible version, so that the check would fail if this member were asked in spite of
    // being down.
    down.on("buildInfo", buildInfoAnswer("{version: '1.0.0', ok: 1}"));
    FarMember fine;
    fine.on("buildInfo", buildInfoAnswer("{version: '2.5.5', ok: 1}"));
    const RefusingLoopbackPort nobodyListens;
    const std::string unreachable = nobodyListens.hostText();
    const InstalledReplSet rs(membersWith({down.host(), fine.host(), unreachable}));
    // Id 1 is the first host of the list, the member meant to be down; health 0 is what marks it
    // so.
    rs.heartbeat(1).health = 0.0;
    // A configuration naming a member the member list has no record of.
    auto withStranger = std::make_unique<ReplSetConfig>();
    // Ids 0 to 3 repeat the installed members and only id 9 is new. The configuration is replaced
    // after the set was built, so the member list does not know id 9 while the configuration names
    // it.
    withStranger->parse(fromjson("{_id: 'rs0', version: 4, members: [" +
                                 membersWith({down.host(), fine.host(), unreachable}) +
                                 ", {_id: 9, host: '127.0.0.1:9'}]}"));
    rs->setConfig(std::move(withStranger));

    const unittest::LogCapture log;
    // One good answer and three skipped members still give OK: each skipped one leaves its own log
    // line, checked below.
    EXPECT_TRUE(verifyMemberReleaseSeries().isOK());
    EXPECT_EQ(0, down.receivedCount("buildInfo"));
    EXPECT_EQ(1, fine.receivedCount("buildInfo"));
    EXPECT_EQ(1, log.count("During authSchemaUpgrade, replica set member " + down.host() + " is down; ignoring."));
    EXPECT_EQ(1, log.count("During authSchemaUpgrade, could not run buildInfo command on " + unreachable +
                           "; ignoring."));
    EXPECT_EQ(1, log.count("During authSchemaUpgrade, no information about replica set member with id 9; ignoring."));
}

TEST(AuthSchemaUpgradeMembersTest, ASetOfThisMemberAloneAsksNoOne) {
    FarMember notConfigured;
    // An empty host list leaves only this member. The far server runs but is not configured, so it
    // must see no connection.
    const InstalledReplSet rs(membersWith({}));
    EXPECT_TRUE(verifyMemberReleaseSeries().isOK());
    EXPECT_EQ(0, notConfigured.server().connectionsAccepted());
}

// Covers the three outcomes a target can have: a good answer, a reply that refuses, and no reply
// at all.
TEST(MultiCommandTest, EveryTargetGetsItsOwnAnswerInListOrder) {
    FarMember first;
    first.on("ping", buildInfoAnswer("{from: 'first', ok: 1}"));
    FarMember refusing;
    refusing.on("ping", buildInfoAnswer("{ok: 0, errmsg: 'refused'}"));
    const RefusingLoopbackPort nobodyListens;
    std::list<CommandTarget> targets;
    for (const std::string& host : {first.host(), refusing.host(), nobodyListens.hostText()}) {
        CommandTarget target;
        target.host = host;
        targets.push_back(target);
    }
    // Results are written into the elements of the list itself, so they can be read in the order
    // the targets were added.
    runCommandOnTargets(fromjson("{ping: 1}"), targets);
    auto target = targets.begin();
    EXPECT_TRUE(target->ok);
    EXPECT_EQ("{ from: \"first\", ok: 1 }", target->result.toString());
    ++target;
    // A refusal and an unreachable host both leave ok false; the result tells them apart, as it
    // keeps the refusing server's reply and is empty when none came.
    EXPECT_FALSE(target->ok);
    EXPECT_EQ("{ ok: 0, errmsg: \"refused\" }", target->result.toString());
    ++target;
    EXPECT_FALSE(target->ok);
    EXPECT_TRUE(target->result.isEmpty());
    // The command reaches the server unchanged.
    EXPECT_EQ(fromjson("{ping: 1}").toString(), first.received().at(0).toString());
}

// The check inside the command: a member of another series stops the
// upgrade before it starts.
class AuthSchemaUpgradeOnAMemberTest : public unittest::CommandTest {};

TEST_F(AuthSchemaUpgradeOnAMemberTest, AMemberOfAnotherSeriesStopsTheUpgrade) {
    FarMember older;
    older.on("buildInfo", buildInfoAnswer("{version: '2.4.9', ok: 1}"));
    const InstalledReplSet rs(membersWith({older.host()}));
    // Done before either run, so that the two runs differ only in the version the other member
    // reports.
    rs->driver().requestState(MemberState::kPrimary);
    const BSONObj refused = run("{authSchemaUpgrade: 1}", "admin");
    EXPECT_EQ(25, refused.getField("code").numberInt()) << refused.toString();
    EXPECT_FALSE(refused.hasFieldNamed("done"));
    EXPECT_EQ(1, older.receivedCount("buildInfo"));

    // Setting the rule again replaces the earlier answer. 2.5.4 is of this release series, so the
    // same command now completes.
    older.on("buildInfo", buildInfoAnswer("{version: '2.5.4', ok: 1}"));
    const BSONObj done = run("{authSchemaUpgrade: 1}", "admin");
    EXPECT_EQ("{ done: true, ok: 1.0 }", done.toString());
    // 0 and 3 lie just outside the legal range of 1 to 2.
    for (const char* maxSteps : {"0", "3"}) {
        EXPECT_EQ("Legal values for \"maxSteps\" are at least 1 and no more than 2; found " + std::string(maxSteps),
                  run(fromjson("{authSchemaUpgrade: 1, maxSteps: " + std::string(maxSteps) + "}"), "admin")
                      .getField("errmsg")
                      .str());
    }
    // The two requests come from the refused and the completed run above; the out-of-range ones
    // are turned down before any member is asked.
    EXPECT_EQ(2, older.receivedCount("buildInfo")) << "a refused request asks no member";
}

}  // namespace
}  // namespace telvo
