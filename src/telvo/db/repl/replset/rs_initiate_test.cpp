/*
 * Tests initiation at two levels: through the command, comparing whole replies, stored documents
 * and oplog entries, and through checkMembersReachable directly, with fake members giving chosen
 * heartbeat replies. The fixture puts the process-wide start-up status into the state of a server
 * waiting for its first configuration, and each test departs from there. ScopedSelfHosts decides
 * which addresses count as this server, so configurations can name hosts without regard to the
 * machine the tests run on.
 */
#include "telvo/db/repl/replset/rs_initiate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_startup_test_support.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using unittest::FakeMemberServer;
using unittest::ScopedSelfHosts;
using unittest::thrownException;

constexpr const char* kSaved = "Config now saved locally.  Should come online in about a minute.";

// A server in replica-set mode, without a configuration, as the start-up
// leaves it when no member has one.
class ReplSetInitiateTest : public unittest::OplogTest {
protected:
    // The start-up status, its message, the port and the bind address are globals that tests here
    // overwrite, so their values are kept before the first change.
    void SetUp() override {
        OplogTest::SetUp();
        replSettings.replSet = "rs0";
        replSettings.oplogSize = kSmallOplogSize;
        _savedStatus = startupStatus.load();
        _savedMessage = startupStatusMsg.get();
        _savedPort = serverGlobalParams.port;
        _savedBindIp = serverGlobalParams.bind_ip;
        startupStatus = EMPTYCONFIG;
        startupStatusMsg.set("can't get local.system.replset config from self or any seed (EMPTYCONFIG)");
    }
    // blindTestFlag is cleared for every test although only one sets it, so an early exit from
    // that test cannot carry it into the next.
    void TearDown() override {
        blindTestFlag = false;
        serverGlobalParams.port = _savedPort;
        serverGlobalParams.bind_ip = _savedBindIp;
        startupStatus = _savedStatus;
        startupStatusMsg.set(_savedMessage);
        OplogTest::TearDown();
    }

    // Goes through the command with a parsed object, so the document given is used as it stands
    // and no default is built.
    BSONObj initiate(const char* config) {
        return run(BSONObjBuilder().append("replSetInitiate", fromjson(config)).obj(), "admin");
    }
    // The null value is not an object, which makes the command propose its own configuration.
    BSONObj initiateWithDefaults() {
        return run("{replSetInitiate: null}", "admin");
    }

    // Replica-set mode on, but with no set installed: the state that passes the command's first
    // two checks. Held by pointer so that a test can drop it and set it up again.
    std::unique_ptr<unittest::ScopedReplSet> replSetMode = std::make_unique<unittest::ScopedReplSet>(false);

private:
    int _savedStatus = NOTSTARTED;
    std::string _savedMessage;
    int _savedPort = 0;
    std::string _savedBindIp;
};

// Takes the refusals in the order in which run makes them. The configuration itself is a valid
// one, so each error comes from the state of the server alone.
TEST_F(ReplSetInitiateTest, OnlyAServerWaitingForItsFirstConfigurationIsInitiated) {
    const char* config = "{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1'}]}";
    const ScopedSelfHosts self({"127.0.0.1:1"});

    // Without this object the server is not in replica-set mode.
    replSetMode.reset();
    EXPECT_EQ("{ ok: 0.0, errmsg: \"server is not running with --replSet\" }", initiate(config).toString());

    {
        // Built without the false argument, it stands for a server that already has its set. It
        // must be gone before the mode is set up afresh below.
        const unittest::ScopedReplSet initiated;
        EXPECT_EQ(
            "{ info: \"try querying local.system.replset to see current configuration\", ok: 0.0, errmsg: "
            "\"already initialized\" }",
            initiate(config).toString());
    }
    replSetMode = std::make_unique<unittest::ScopedReplSet>(false);

    startupStatus = BADCONFIG;
    startupStatusMsg.set("replSet error loading set config (BADCONFIG)");
    EXPECT_EQ(
        "{ info: \"replSet error loading set config (BADCONFIG)\", ok: 0.0, errmsg: \"server already in "
        "BADCONFIG state (check logs); not initiating\" }",
        initiate(config).toString());

    // Neither BADCONFIG nor EMPTYCONFIG, so the last status check refuses it and reports the
    // number, 5, with the setting made on the next line.
    startupStatus = STARTED;
    replSettings.replSet = "rs0/127.0.0.1:2";
    EXPECT_EQ(
        "{ startupStatus: 5, info: \"rs0/127.0.0.1:2\", ok: 0.0, errmsg: \"all members and seeds must be "
        "reachable to initiate set\" }",
        initiate(config).toString());

    // None of the four refusals may leave a stored configuration or an oplog entry behind.
    EXPECT_TRUE(documents(kReplSetConfigNs).empty());
    EXPECT_TRUE(rsEntries().empty());
}

TEST_F(ReplSetInitiateTest, AnInitiationSavesTheConfigurationAfterTheOplogsFirstEntry) {
    // The only member is this server, so no heartbeat is sent and the member check passes by
    // itself.
    const ScopedSelfHosts self({"127.0.0.1:1"});
    unittest::LogCapture logged;
    const BSONObj reply = initiate("{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1'}]}");
    EXPECT_EQ(std::string("{ info: \"") + kSaved + "\", ok: 1.0 }", reply.toString());
    EXPECT_EQ(INITIATING, startupStatus.load());
    EXPECT_EQ("Received replSetInitiate - should come online shortly.", startupStatusMsg.get());
    EXPECT_EQ(1, logged.count("replSet replSetInitiate config object parses ok, 1 members specified"));
    EXPECT_EQ(1, logged.count("replSet replSetInitiate all members seem up"));

    const std::vector<BSONObj> stored = documents(kReplSetConfigNs);
    ASSERT_EQ(1u, stored.size());
    // The version was not given in the command; it is filled in as 1 when the configuration is
    // stored.
    EXPECT_EQ("{ _id: \"rs0\", version: 1, members: [ { _id: 0, host: \"127.0.0.1:1\" } ] }", stored[0].toString());
    const std::vector<BSONObj> entries = rsEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("{ msg: \"initiating set\" }", entries[0].getObjectField("o").toString());

    // The member is coming online: a second initiation finds the note.
    startupStatus = EMPTYCONFIG;
    // The oplog is examined before the start-up status, so it is the entry written by the first
    // initiation that causes this refusal.
    EXPECT_EQ("{ ok: 0.0, errmsg: \"local.oplog.rs is not empty on the initiating member.  cannot initiate.\" }",
              initiate("{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1'}]}").toString());
}

TEST_F(ReplSetInitiateTest, AConfigurationThatCannotBeAdoptedIsRefusedBeforeAnythingIsWritten) {
    const ScopedSelfHosts self({"127.0.0.1:1"});
    // The start of errmsg shows how far a case got: "couldn't parse cfg object" for a rejected
    // document, "couldn't initiate : " for a failed member check. The version limit and the
    // missing host are reported without either prefix.
    const struct Case {
        const char* config;
        std::string errmsg;
    } cases[] = {
        {"{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}]}",
         "can't initiate with a version number greater than 1"},
        {"{_id: 'rs0', members: [{_id: 300, host: '127.0.0.1:1'}]}",
         "couldn't parse cfg object bad config for member[0] bad Member config"},
        {"{_id: 'rs0', members: [{_id: 0}]}", "bad or missing host field? { _id: 0 }"},
        {"{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1', priority: 0}]}",
         "couldn't initiate : initiation and reconfiguration of a replica set must be sent to a node that can become "
         "primary"},
        {"{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1', arbiterOnly: true}, {_id: 1, host: '127.0.0.1:2'}]}",
         "couldn't initiate : initiation and reconfiguration of a replica set must be sent to a node that can become "
         "primary"},
        {"{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:2'}]}",
         "couldn't initiate : can't find self in the replset config"},
        // Nothing answers there.
        {"{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:3'}]}",
         "couldn't initiate : need all members up to initiate, not ok : 127.0.0.1:3"},
    };
    for (const Case& c : cases) {
        // All cases run against the same server, so each also shows that the one before wrote
        // nothing: an oplog entry left over would change the next errmsg to the one about a
        // non-empty oplog.
        const BSONObj reply = initiate(c.config);
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << c.config;
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str()) << c.config;
    }

    // The port is added to the message only when it differs from the default, which is why the
    // same configuration gave the shorter text in the table above.
    serverGlobalParams.port = 5;
    EXPECT_EQ("couldn't initiate : can't find self in the replset config my port: 5",
              initiate("{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:2'}]}").getField("errmsg").str());
    // Now both addresses count as this server. Both members can become primary, so the check gets
    // past 13420 and fails on the count, naming them in configuration order.
    const ScopedSelfHosts twice({"127.0.0.1:1", "127.0.0.1:2"});
    EXPECT_EQ("couldn't initiate : bad config: isSelf is true for multiple hosts: 127.0.0.1:1,127.0.0.1:2",
              initiate("{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}")
                  .getField("errmsg")
                  .str());

    EXPECT_TRUE(documents(kReplSetConfigNs).empty());
    // A refused server must stay open to a later, corrected initiation.
    EXPECT_EQ(EMPTYCONFIG, startupStatus.load());
}

TEST_F(ReplSetInitiateTest, WithoutAConfigurationThisServerAndTheSeedsAreProposed) {
    serverGlobalParams.bind_ip = "127.0.0.1,10.0.0.5";
    serverGlobalParams.port = 27017;
    replSettings.replSet = "rs0/h2:27018,h3";
    // Has to match the address the server proposes for itself; otherwise the check would end with
    // "can't find self" before reaching a seed.
    const ScopedSelfHosts self({"10.0.0.5:27017"});
    // The proposal is refused at the first member, without asking it.
    blindTestFlag = true;
    unittest::LogCapture logged;
    const BSONObj reply = initiateWithDefaults();
    // The fields info2 and me survive the refusal. Only h2 is named, because an initiation stops
    // at the first member that is not up and never gets to h3.
    EXPECT_EQ(
        "{ info2: \"no configuration explicitly specified -- making one\", me: \"10.0.0.5:27017\", ok: 0.0, "
        "errmsg: \"couldn't initiate : need all members up to initiate, not ok : h2:27018\" }",
        reply.toString());
    // The seed h3 was given without a port and appears with 27017, and the ids follow the order of
    // the seeds.
    EXPECT_EQ(1, logged.count("replSet created this configuration for initiation : { _id: \"rs0\", members: [ { _id: "
                              "0, host: \"10.0.0.5:27017\" }, { _id: 1, host: \"h2:27018\" }, { _id: 2, host: "
                              "\"h3:27017\" } ] }"));
}

TEST_F(ReplSetInitiateTest, ThisServerNamesItselfByItsFirstAddressThatIsNotLocal) {
    // The fallback when no usable address is bound, looked up at run time because it depends on
    // the machine.
    const std::string hostName = getHostName();
    const struct Case {
        const char* bindIp;
        int port;
        std::string expected;
    } cases[] = {
        {"127.0.0.1,10.0.0.5", 27017, "10.0.0.5:27017"},
        {"localhost,10.0.0.6,10.0.0.7", 5, "10.0.0.6:5"},
        {"", 27018, hostName + ":27018"},
        {"127.0.0.1,127.0.0.2", 6, hostName + ":6"},
    };
    for (const Case& c : cases) {
        serverGlobalParams.bind_ip = c.bindIp;
        serverGlobalParams.port = c.port;
        EXPECT_EQ(c.expected, HostAndPort::selfAddress().toString()) << c.bindIp;
    }
}

TEST_F(ReplSetInitiateTest, EveryOtherMemberMustAgreeToJoin) {
    TELVO_REQUIRE_HEARTBEATS();
    const ScopedSelfHosts self({"127.0.0.1:1"});
    // A null errmsg leaves the text unchecked. That is the case without hasData, where the error
    // comes from the type check on the missing field and not from a message of
    // checkMembersReachable.
    const struct Case {
        const char* heartbeat;
        int code;            // 0: the member may join
        const char* errmsg;  // HOST stands for the member's address
    } cases[] = {
        {"{mismatch: true, ok: 0, errmsg: 'repl set names do not match'}", 13145,
         "set name does not match the set name host HOST expects"},
        {"{rs: true, set: 'rs0', v: 1, ok: 1}", 13256, "member HOST is already initiated"},
        {"{rs: true, hasData: true, ok: 1}", 13311,
         "member HOST has data already, cannot initiate set.  All members except initiator must be empty."},
        {"{ok: 0, errmsg: 'unauthorized'}", 13144, "need all members up to initiate, not ok : HOST"},
        {"{rs: true, ok: 1}", 13111, nullptr},
        {"{rs: true, hasData: false, ok: 1}", 0, nullptr},
    };
    for (const Case& c : cases) {
        // A new server for each case, so the heartbeats counted below belong to this case only.
        FakeMemberServer member;
        member.setHeartbeatReply(c.heartbeat);
        // No version is given, so it counts as 1 and the reply that carries a set name fails as
        // already initiated, 13256, rather than on the comparison of versions, 13341.
        const auto cfg = ReplSetConfig::fromDocument(fromjson(
            "{_id: 'rs0', members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '" + member.hostText() + "'}]}"));
        BSONObjBuilder result;
        const auto thrown = thrownException([&] { checkMembersReachable(*cfg, result, true); });
        EXPECT_EQ(c.code, thrown ? thrown->code : 0) << c.heartbeat;
        if (thrown && c.errmsg) {
            std::string expected = c.errmsg;
            // Replaces the four letters of the placeholder; each errmsg in the table contains it
            // once.
            expected.replace(expected.find("HOST"), 4, member.hostText());
            EXPECT_EQ(expected, thrown->message);
        }
        const std::vector<BSONObj> heartbeats = member.heartbeats();
        // One heartbeat is sent whatever the answer, with no second try. Its v of -1 is
        // kInitiatingConfigVersion, and from is the empty string passed by the check.
        ASSERT_EQ(1u, heartbeats.size());
        EXPECT_EQ("{ replSetHeartbeat: \"rs0\", v: -1, pv: 1, checkEmpty: true, from: \"\" }",
                  heartbeats[0].toString());
    }
}

// Five members with one vote each: a majority is 3, so 2 may be down and a third is too many.
TEST_F(ReplSetInitiateTest, AReconfigurationToleratesAMinorityOfMembersDown) {
    TELVO_REQUIRE_HEARTBEATS();
    const ScopedSelfHosts self({"127.0.0.1:1"});
    std::vector<std::unique_ptr<FakeMemberServer>> members;
    std::string entries = "{_id: 0, host: '127.0.0.1:1'}";
    // The fake servers get ids 1 to 4, so members[0] is the member with _id 1 and members[3] the
    // last one asked.
    for (int i = 1; i <= 4; ++i) {
        members.push_back(std::make_unique<FakeMemberServer>());
        entries += ", {_id: " + std::to_string(i) + ", host: '" + members.back()->hostText() + "'}";
    }
    // Version 4 lies above 1, as a reconfiguration needs when members report a set name, and is
    // the value the last case is measured against.
    const auto cfg = ReplSetConfig::fromDocument(fromjson("{_id: 'rs0', version: 4, members: [" + entries + "]}"));
    // A reply of ok: 0 without rs: true counts as down, just like no answer.
    members[0]->setHeartbeatReply("{ok: 0}");
    members[2]->setHeartbeatReply("{ok: 0}");
    BSONObjBuilder result;
    checkMembersReachable(*cfg, result, false);
    // Exactly two votes are missing, which is still allowed, and the hosts are listed in
    // configuration order.
    EXPECT_EQ("{ down: [ \"" + members[0]->hostText() + "\", \"" + members[2]->hostText() + "\" ] }",
              result.obj().toString());

    // The third failure brings the missing votes to 3. The error names the member that crossed the
    // limit, not the two tolerated before it.
    members[3]->setHeartbeatReply("{ok: 0}");
    BSONObjBuilder three;
    auto thrown = thrownException([&] { checkMembersReachable(*cfg, three, false); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13144, thrown->code);
    EXPECT_EQ("need most members up to reconfigure, not ok : " + members[3]->hostText(), thrown->message);

    // This member is up again but already holds version 4, and 4 < 4 is false. The other two are
    // still down and tolerated, so the check reaches it.
    members[3]->setHeartbeatReply("{rs: true, set: 'rs0', v: 4, ok: 1}");
    BSONObjBuilder newer;
    thrown = thrownException([&] { checkMembersReachable(*cfg, newer, false); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13341, thrown->code);
}

}  // namespace
}  // namespace telvo
