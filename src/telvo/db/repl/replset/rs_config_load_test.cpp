/*
 * Exercises how replica-set configurations are built, fetched, saved and compared, judging results
 * by version, ok flag, error code and the documents left in the collection. The fixture names the
 * set "rs0", so a document named "other" is the usual way to fail the set-wide check. Tests of the
 * local copy seed the collection through the in-process client, while fetches from another host
 * talk to a fake member with a scripted heartbeat reply and stored documents. Which hosts count as
 * this server is set per test by ScopedSelfHosts, and the change check also needs a replica-set
 * object in place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/query.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_config_modes.h"
#include "telvo/db/repl/replset/rs_startup_test_support.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/logger/ramlog.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::FakeMemberServer;
using unittest::ScopedSelfHosts;
using unittest::thrownException;

// Valid under both the parse and the set-wide check. Its version 3 differs from every failure
// version and from the 1 given to unversioned documents, so seeing 3 proves the document itself
// was read.
constexpr const char* kThreeMemberConfig =
    "{_id: 'rs0', version: 3, members: [{_id: 0, host: 'h1:1'}, {_id: 1, host: 'h2:2'}, {_id: 2, host: 'h3:3'}]}";

class ConfigLoadTest : public unittest::OplogTest {
protected:
    // check() compares a configuration's _id with this name, and the heartbeat probe sends it.
    void SetUp() override {
        OplogTest::SetUp();
        replSettings.replSet = "rs0";
    }

    std::vector<BSONObj> storedConfigs() {
        return documents(kReplSetConfigNs);
    }
    // Inserts without replacing, so a second call would leave two documents; callers start from an
    // empty collection.
    void storeConfig(const BSONObj& doc) {
        DBDirectClient direct(DirectPrivilege::kInternal);
        direct.insert(kReplSetConfigNs, doc);
    }

    DBDirectClient direct{DirectPrivilege::kInternal};
};

TEST_F(ConfigLoadTest, ADocumentGivenByACallerGetsAVersionOfAtLeastOne) {
    // Without "version" the parse leaves the -5 of reset(), which is then raised to 1.
    const auto unversioned = ReplSetConfig::fromDocument(fromjson("{_id: 'rs0', members: [{_id: 0, host: 'h1'}]}"));
    EXPECT_EQ(1, unversioned->version);
    EXPECT_TRUE(unversioned->ok);
    EXPECT_TRUE(unversioned->constructed);

    // The raise is pseudo-random, so the bounds are tried repeatedly: 4 + 10000 = 10004 at the
    // least, 4 + 10000 + 99999 = 110003 at the most.
    for (int i = 0; i < 20; ++i) {
        const auto forced =
            ReplSetConfig::fromDocument(fromjson("{_id: 'rs0', version: 4, members: [{_id: 0, host: 'h1'}]}"), true);
        EXPECT_GE(forced->version, 10004);
        EXPECT_LE(forced->version, 110003);
    }

    ReplSetConfig reset;
    // Both fields get values that reset() has to change, so the expectations cannot hold by
    // default.
    reset.ok = true;
    reset.version = 7;
    reset.reset();
    EXPECT_EQ(-5, reset.version);
    EXPECT_FALSE(reset.ok);
}

TEST_F(ConfigLoadTest, TheLocalCopyIsReadWithoutTheSetWideCheck) {
    // Nothing is stored yet, which is the -2 case.
    const auto none = ReplSetConfig::loadLocal();
    EXPECT_EQ(ReplSetConfig::kNoConfigVersion, none->version);
    EXPECT_FALSE(none->ok);

    // Another set's name would fail the set-wide check; the local copy is
    // read all the same.
    storeConfig(fromjson("{_id: 'other', version: 2, members: [{_id: 0, host: 'h1:1'}]}"));
    const auto local = ReplSetConfig::loadLocal();
    EXPECT_TRUE(local->ok);
    EXPECT_EQ(2, local->version);
    EXPECT_EQ("other", local->_id);
}

TEST_F(ConfigLoadTest, ALocalCopyThatDoesNotParseFailsTheLoad) {
    // Member _id 300 lies above the limit of 255. The parse's error has to pass through loadLocal,
    // unlike a failure to read another host, which becomes a version.
    storeConfig(fromjson("{_id: 'rs0', version: 2, members: [{_id: 300, host: 'h1:1'}]}"));
    const auto thrown = thrownException([] { ReplSetConfig::loadLocal(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13135, thrown->code);
}

TEST_F(ConfigLoadTest, ThisServerReadsItsOwnCollectionWithoutListening) {
    // The address counts as this server although it is not among the members of the stored
    // configuration; a load does not ask for that.
    const ScopedSelfHosts self({"127.0.0.1:1"});
    storeConfig(fromjson(kThreeMemberConfig));
    unittest::LogCapture logged;
    // The connection attempt is expected to fail, after which the collection is read through the
    // in-process client.
    const auto cfg = ReplSetConfig::loadFromHost(HostAndPort("127.0.0.1:1"));
    EXPECT_TRUE(cfg->ok);
    EXPECT_TRUE(cfg->constructed);
    EXPECT_EQ(3, cfg->version);
    EXPECT_EQ(0, logged.count("trying to contact")) << "this server is not probed";
}

TEST_F(ConfigLoadTest, AHostThatCannotBeReachedGivesNoConfiguration) {
    const RefusingLoopbackPort nobodyListens;
    const std::string unreachable = nobodyListens.hostText();
    const auto cfg = ReplSetConfig::loadFromHost(HostAndPort(unreachable));
    EXPECT_FALSE(cfg->ok);
    // The heartbeat probe fails before any connection for reading is tried, hence -5 and not -4.
    EXPECT_EQ(-5, cfg->version);
}

TEST_F(ConfigLoadTest, AFetchTellsWhyItFoundNoConfiguration) {
    TELVO_REQUIRE_HEARTBEATS();
    const BSONObj valid = fromjson(kThreeMemberConfig);
    // One row per outcome of a fetch: what the fake member replies to the probe, what it has
    // stored, and the version and ok flag that must result. The first two rows store a valid
    // document on purpose, so that -5 shows the probe alone stopped the load. The last row has ok:
    // 0 but rs: true and must still load.
    const struct Case {
        const char* name;
        const char* heartbeat;
        std::vector<BSONObj> stored;
        int version;  // with ok false, unless ok
        bool ok;
    } cases[] = {
        {"not in replica-set mode", "{ok: 1}", {valid}, -5, false},
        {"a refused heartbeat", "{ok: 0, errmsg: 'no'}", {valid}, -5, false},
        {"an empty collection", "{rs: true, ok: 1}", {}, -2, false},
        {"two documents", "{rs: true, ok: 1}", {valid, valid}, -3, false},
        {"one document", "{rs: true, ok: 1}", {valid}, 3, true},
        {"an uninitiated member", "{rs: true, ok: 0, errmsg: 'still initializing'}", {valid}, 3, true},
    };
    for (const Case& c : cases) {
        // A new server for each row keeps the recorded heartbeats apart, so exactly one is
        // expected below.
        FakeMemberServer member;
        member.setHeartbeatReply(c.heartbeat);
        member.setStoredConfigs(c.stored);
        const auto cfg = ReplSetConfig::loadFromHost(member.host());
        EXPECT_EQ(c.version, cfg->version) << c.name;
        EXPECT_EQ(c.ok, cfg->ok) << c.name;
        const std::vector<BSONObj> heartbeats = member.heartbeats();
        ASSERT_EQ(1u, heartbeats.size()) << c.name;
        // Pins the request as sent: the set name comes from the fixture, and v is -2 because the
        // loading object has no configuration to announce.
        EXPECT_EQ("{ replSetHeartbeat: \"rs0\", v: -2, pv: 1, checkEmpty: false, from: \"\" }",
                  heartbeats[0].toString())
            << c.name;
    }
}

TEST_F(ConfigLoadTest, AFetchedDocumentMustPassTheSetWideCheck) {
    TELVO_REQUIRE_HEARTBEATS();
    // Each document parses but breaks one set-wide limit: another set's name, no version (it stays
    // at -1 and is not positive), and no voting member. The error must be thrown to the caller,
    // not turned into a version with ok false.
    const struct Case {
        const char* doc;
        int code;
    } cases[] = {
        {"{_id: 'other', version: 2, members: [{_id: 0, host: 'h1:1'}]}", 13132},
        {"{_id: 'rs0', members: [{_id: 0, host: 'h1:1'}]}", 13308},
        {"{_id: 'rs0', version: 2, members: [{_id: 0, host: 'h1:1', votes: 0}]}", 13613},
    };
    for (const Case& c : cases) {
        // No heartbeat reply is set, so the fake's default one has to pass the probe for the
        // stored document to be reached.
        FakeMemberServer member;
        member.setStoredConfigs({fromjson(c.doc)});
        const auto thrown = thrownException([&] { ReplSetConfig::loadFromHost(member.host()); });
        ASSERT_TRUE(thrown) << c.doc;
        EXPECT_EQ(c.code, thrown->code) << c.doc;
    }
}

TEST_F(ConfigLoadTest, SavingReplacesTheOnlyDocument) {
    // An older document is in place first, so a save that merely inserted would leave two.
    storeConfig(fromjson("{_id: 'rs0', version: 1, members: [{_id: 0, host: 'h1:1'}]}"));
    const auto cfg = ReplSetConfig::fromDocument(fromjson(kThreeMemberConfig));
    unittest::LogCapture logged;
    cfg->saveConfigLocally(BSONObj());
    const std::vector<BSONObj> stored = storedConfigs();
    ASSERT_EQ(1u, stored.size());
    EXPECT_TRUE(stored[0].binaryEqual(cfg->toBSON())) << stored[0];
    EXPECT_EQ(1, logged.count("replSet info saving a newer config version to local.system.replset: "));
    EXPECT_EQ(1, logged.count("replSet saveConfigLocally done"));
    // An empty comment suppresses the note whatever the state of the set.
    EXPECT_TRUE(rsEntries().empty()) << "no comment, no note";
}

TEST_F(ConfigLoadTest, AConfigurationThatFailsTheCheckIsNotSaved) {
    // fromDocument accepts the foreign name because it applies no set-wide check; the refusal has
    // to come from the save, before it writes anything.
    const auto cfg = ReplSetConfig::fromDocument(fromjson("{_id: 'other', members: [{_id: 0, host: 'h1:1'}]}"));
    const auto thrown = thrownException([&] { cfg->saveConfigLocally(BSONObj()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13132, thrown->code);
    EXPECT_TRUE(storedConfigs().empty());
}

TEST_F(ConfigLoadTest, TheCommentGoesToTheOplogOnlyBeforeTheSetExistsOrOnAPrimary) {
    // Gives the note an oplog to go to; the test of a failed note leaves this call out and gets an
    // error.
    startReplicaSet();
    const auto cfg = ReplSetConfig::fromDocument(fromjson(kThreeMemberConfig));
    const BSONObj comment = fromjson("{msg: 'initiating set'}");
    {
        // Lives only for this block. Once it is gone there is no replica-set object, which is the
        // state in which the second save must write its note.
        unittest::ScopedReplSet secondary;
        secondary->memberState = MemberState::kSecondary;
        cfg->saveConfigLocally(comment);
        EXPECT_TRUE(rsEntries().empty()) << "a secondary writes no note";
    }
    cfg->saveConfigLocally(comment);
    const std::vector<BSONObj> entries = rsEntries();
    // Two saves have run, but only the one made without a replica-set object left an entry.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("n", entries[0].getField("op").str());
    EXPECT_TRUE(entries[0].getObjectField("o").binaryEqual(comment)) << entries[0];
    // The second save replaced the document of the first, so the count stays at one.
    EXPECT_EQ(1u, storedConfigs().size());
}

// A member that holds a configuration but not the note that must come with
// it takes itself for an initiated member without an oplog: a failed note
// leaves the collection as it was.
TEST_F(ConfigLoadTest, AFailedNotePutsTheCollectionBack) {
    const BSONObj comment = fromjson("{msg: 'initiating set'}");
    // The same configuration is saved twice, once over an empty collection and once over an older
    // document, because the save undoes itself differently: it empties the collection in the first
    // case and writes the old document back in the second.
    const auto cfg = ReplSetConfig::fromDocument(fromjson(kThreeMemberConfig));
    // Without an oplog the note fails.
    auto thrown = thrownException([&] { cfg->saveConfigLocally(comment); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13347, thrown->code);
    EXPECT_TRUE(storedConfigs().empty());

    const BSONObj previous = fromjson("{_id: 'rs0', version: 1, members: [{_id: 0, host: 'h1:1'}]}");
    storeConfig(previous);
    thrown = thrownException([&] { cfg->saveConfigLocally(comment); });
    ASSERT_TRUE(thrown);
    const std::vector<BSONObj> stored = storedConfigs();
    ASSERT_EQ(1u, stored.size());
    // Compared byte for byte: what is put back must be the old document itself, not a rewritten
    // form of it.
    EXPECT_TRUE(stored[0].binaryEqual(previous)) << stored[0];
}

TEST_F(ConfigLoadTest, AChangeMustKeepTheNameRaiseTheVersionAndKeepEachMembersIdentity) {
    // Two of these names, h1 and me:5, appear together in one proposal below to make this server
    // occur twice.
    const ScopedSelfHosts self({"h1:27017", "127.0.0.1:1", "me:5"});
    // checkChangeAllowed verifies that a replica-set object exists, so this must stay alive
    // through every call.
    unittest::ScopedReplSet replSet;
    // The members h3 and h4 carry the attributes that may not change, buildIndexes: false and
    // arbiterOnly: true; the rows below drop each of them in turn.
    const auto current = ReplSetConfig::fromDocument(fromjson(
        "{_id: 'rs0', version: 3, members: [{_id: 0, host: 'h1'}, {_id: 1, host: 'h2:2'},"
        " {_id: 2, host: 'h3:3', buildIndexes: false, priority: 0}, {_id: 3, host: 'h4:4', arbiterOnly: true}]}"));
    const struct Case {
        const char* doc;
        const char* errmsg;  // result false with this message
        int code;            // or this user error; neither: allowed
    } cases[] = {
        {"{_id: 'rs1', version: 4, members: [{_id: 0, host: 'h1'}]}", "set name may not change", 0},
        {"{_id: 'rs0', version: 3, members: [{_id: 0, host: 'h1'}]}", "version number must increase, old: 3 new: 3", 0},
        {"{_id: 'rs0', version: 4, members: [{_id: 5, host: 'h1:27017'}]}", nullptr, 13432},
        {"{_id: 'rs0', version: 4, members: [{_id: 0, host: 'h1'}, {_id: 2, host: 'h3:3', priority: 0}]}", nullptr,
         13476},
        {"{_id: 'rs0', version: 4, members: [{_id: 0, host: 'h1'}, {_id: 3, host: 'h4:4'}]}", nullptr, 13510},
        {"{_id: 'rs0', version: 4, members: [{_id: 0, host: 'h1'}, {_id: 7, host: 'me:5'}]}", nullptr, 13433},
        {"{_id: 'rs0', version: 4, members: [{_id: 1, host: 'h2:2'}]}", nullptr, 13433},
        {"{_id: 'rs0', version: 4, members: [{_id: 0, host: '127.0.0.1:1'}]}", nullptr, 13645},
        // New members, left-out members and other changes are legal.
        {"{_id: 'rs0', version: 9, members: [{_id: 0, host: 'h1:27017', priority: 5}, {_id: 8, host: 'h8:8'}],"
         " settings: {heartbeatTimeoutSecs: 3}}",
         nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto proposed = ReplSetConfig::fromDocument(fromjson(c.doc));
        std::string errmsg;
        bool allowed = false;
        const auto thrown = thrownException([&] { allowed = current->checkChangeAllowed(*proposed, errmsg); });
        // A row that throws must leave errmsg empty, and a row with a message must not throw, so
        // all three results are checked for every row.
        EXPECT_EQ(c.code, thrown ? thrown->code : 0) << c.doc;
        EXPECT_EQ(c.errmsg ? c.errmsg : "", errmsg) << c.doc;
        EXPECT_EQ(!c.errmsg && !c.code, allowed) << c.doc;
    }

    // Members all on localhost stay on localhost.
    const auto local =
        ReplSetConfig::fromDocument(fromjson("{_id: 'rs0', version: 3, members: [{_id: 0, host: '127.0.0.1:1'}]}"));
    // The opposite direction of the 13645 row above: from localhost to a host name.
    const auto named =
        ReplSetConfig::fromDocument(fromjson("{_id: 'rs0', version: 4, members: [{_id: 0, host: 'h1'}]}"));
    std::string errmsg;
    const auto thrown = thrownException([&] { local->checkChangeAllowed(*named, errmsg); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13645, thrown->code);
}

TEST_F(ConfigLoadTest, TheLiveMembersGetTheValueGroupsOfTheirEntries) {
    // This server is not in the list of live members, so the head of that list is the record for
    // h2:2, the second entry.
    const ScopedSelfHosts self({"h1:1"});
    const char* doc =
        "{_id: 'rs0', version: 3, members: [{_id: 0, host: 'h1:1', tags: {dc: 'a'}}, {_id: 1, host: 'h2:2', tags: "
        "{dc: 'b'}}], settings: {getLastErrorModes: {both: {dc: 2}}}}";
    const std::unique_ptr<ReplSet> replSet = unittest::makeReplSet(fromjson(doc));
    // Parsed separately from the configuration inside replSet, so it has value groups of its own
    // at other addresses.
    const auto compiled = ReplSetConfig::fromDocument(fromjson(doc));
    compiled->copyGroupsToMembers(replSet->head());
    ASSERT_TRUE(replSet->head());
    // The sets hold pointers, so they are equal only if the record now refers to the very groups
    // of compiled, not to equal ones made by another parse.
    EXPECT_EQ(compiled->members[1].groups, replSet->head()->config().groups);
    // The entry has one tag, dc: 'b', and so belongs to a single value group.
    EXPECT_EQ(1u, replSet->head()->config().groups.size());

    const std::vector<HostAndPort> others = compiled->otherMemberHosts();
    ASSERT_EQ(1u, others.size());
    EXPECT_EQ("h2:2", others[0].toString());
}

}  // namespace
}  // namespace telvo
