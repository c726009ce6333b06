/*
 * Exercises the path from the command-line text of a replica set to an installed configuration,
 * with no real peers behind the addresses used. Self detection is replaced by a chosen list of
 * hosts, and the configuration documents go to the fixture's data directory, where start-up finds
 * them as the local copy. ReplSetStartupTest saves and restores the process-wide start-up status
 * and makes objects that are deliberately never destroyed; ReplSetInstallTest adds one such object
 * and installs successive configurations on it. Most checks compare record addresses, versions,
 * log lines and user error codes before and after a step.
 */
#include "telvo/db/repl/replset/rs_startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/index_rebuilder.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/master_slave/master_slave.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_startup_test_support.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::ScopedSelfHosts;
using unittest::thrownException;

TEST(ReplSetCmdLineTest, TheTextNamesTheSetAndItsSeeds) {
    const ScopedSelfHosts self({"me:7"});
    // The seeds and the seed set are checked apart because this server is dropped from the first
    // but kept in the second: "rs0/me:7,b:2" gives one seed and a set of two. Reading stops at an
    // empty element, so "rs0/a:1,,b:2" yields a:1 and never reaches b:2. A host without a port
    // gets 27017, which is why a:1 and a are two different seeds.
    const struct Case {
        const char* text;
        const char* setname;
        std::vector<std::string> seeds;
        std::size_t seedSetSize;
        int code;  // a user error instead
    } cases[] = {
        {"rs0", "rs0", {}, 0, 0},
        {"rs0/", "rs0", {}, 0, 0},
        {"rs0/a:1,b", "rs0", {"a:1", "b:27017"}, 2, 0},
        {"rs0/a:1,,b:2", "rs0", {"a:1"}, 1, 0},
        {"rs0/a:1,", "rs0", {"a:1"}, 1, 0},
        // This server is no seed, but it is in the seed set.
        {"rs0/me:7,b:2", "rs0", {"b:2"}, 2, 0},
        {"/a:1", "", {}, 0, 13093},
        {"", "", {}, 0, 13093},
        {"rs0/a:1,a:1", "", {}, 0, 13096},
        {"rs0/a:1,a", "rs0", {"a:1", "a:27017"}, 2, 0},
        {"rs0/me:7,me:7", "", {}, 0, 13096},
        {"rs0/a:x", "", {}, 0, 13114},
        {"rs0/a:0", "", {}, 0, 13114},
        {"rs0/a:-1", "", {}, 0, 13114},
        {"rs0/:5", "", {}, 0, 13114},
    };
    for (const Case& c : cases) {
        // The outputs are declared inside the loop so that no row sees seeds left by the one
        // before.
        std::string setname;
        std::vector<HostAndPort> seeds;
        std::set<HostAndPort> seedSet;
        const auto thrown = thrownException([&] { parseReplSetCmdLine(c.text, setname, seeds, seedSet); });
        // Zero stands for no exception. After an expected error the outputs are not looked at, so
        // the rows with a code leave their other columns empty.
        EXPECT_EQ(c.code, thrown ? thrown->code : 0) << c.text;
        if (c.code)
            continue;
        EXPECT_EQ(c.setname, setname) << c.text;
        std::vector<std::string> seedTexts;
        for (const HostAndPort& seed : seeds)
            seedTexts.push_back(seed.toString());
        EXPECT_EQ(c.seeds, seedTexts) << c.text;
        EXPECT_EQ(c.seedSetSize, seedSet.size()) << c.text;
    }
    // a and a:27017 name one host.
    const ReplSetCmdline* parsed = nullptr;
    // The constructor throws inside the new expression, so the assignment never runs and parsed
    // stays null; the language releases the allocated memory itself.
    const auto thrown = thrownException([&] { parsed = new ReplSetCmdline("rs0/a,a:27017"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13096, thrown->code);
    EXPECT_FALSE(parsed);
}

// Builds the replica-set object as start-up does, over the fixture's data
// directory.
class ReplSetStartupTest : public unittest::OplogTest {
protected:
    // The start-up status and its message are globals that the tests overwrite, so their values
    // are taken here and put back in TearDown. Otherwise a BADCONFIG left by one test would be
    // seen by the next.
    void SetUp() override {
        OplogTest::SetUp();
        replSettings.replSet = "rs0";
        _savedStatus = startupStatus.load();
        _savedMessage = startupStatusMsg.get();
    }
    void TearDown() override {
        startupStatus = _savedStatus;
        startupStatusMsg.set(_savedMessage);
        OplogTest::TearDown();
    }

    // Inserts and does not replace: a second call in one test would leave two documents in the
    // configuration collection.
    static void storeConfig(const char* json) {
        DBDirectClient direct(DirectPrivilege::kInternal);
        direct.insert(kReplSetConfigNs, fromjson(json));
    }

    // The records of the other members, in list order, as "id:host:port".
    static std::vector<std::string> otherRecords(const ReplSet& replSet) {
        // This member is not in the list that starts at head(); it is reached through self(). A
        // set of two members therefore gives one text here.
        std::vector<std::string> out;
        for (const Member* m = replSet.head(); m; m = m->next())
            out.push_back(std::to_string(m->id()) + ":" + m->fullName());
        return out;
    }
    // Gives null for this member's own id as well as for an unknown one, since the walk covers the
    // other members only. Tests that may mean this member have to use self() instead.
    static const Member* record(const ReplSet& replSet, unsigned id) {
        for (const Member* m = replSet.head(); m; m = m->next()) {
            if (m->id() == id)
                return m;
        }
        return nullptr;
    }

    // Keeps an object for the life of the process, as start-up does: the
    // health-poll tasks its installations started hold it and its records.
    static ReplSet& keep(ReplSet* replSet) {
        // The vector is allocated once and never deleted, so no destructor at process exit touches
        // the objects while a poll task may still use them.
        static auto* const kept = new std::vector<ReplSet*>();
        kept->push_back(replSet);
        return *replSet;
    }
    // A new object with a state manager that is never started, kept.
    static ReplSet& newReplSet() {
        ReplSet& replSet = keep(new ReplSet());
        replSet.mgr.store(new Manager(&replSet));
        return replSet;
    }

private:
    int _savedStatus = NOTSTARTED;
    std::string _savedMessage;
};

TEST_F(ReplSetStartupTest, StartUpInstallsTheLocalCopy) {
    const ScopedSelfHosts self({"127.0.0.1:1"});
    // Port 1 is this server and port 2 the other member. Of the two seeds given below, port 2 is
    // in this configuration and port 9 is not, so exactly one seed warning is expected.
    storeConfig("{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}");
    const ReplSetCmdline cmdline("rs0/127.0.0.1:2,127.0.0.1:9");
    unittest::LogCapture logged;
    ReplSet& replSet = keep(ReplSet::make(cmdline));
    // Installing a configuration with another member starts polling it. The tasks are ended before
    // the checks, as nothing in this test answers on that address.
    replSet.endOldHealthTasks();
    EXPECT_EQ(STARTED, startupStatus.load());
    EXPECT_EQ("? started", startupStatusMsg.get());
    EXPECT_TRUE(replSet.mgr.load()) << "the state manager is made with the object";
    EXPECT_EQ("rs0", replSet.name());
    EXPECT_EQ(2, replSet.config().version);
    ASSERT_TRUE(replSet.self());
    EXPECT_EQ("127.0.0.1:1", replSet.self()->fullName());
    // This member's own health is 1.0 straight after installation, without any heartbeat.
    EXPECT_EQ(1.0, replSet.self()->hbinfo().health);
    EXPECT_EQ(std::vector<std::string>{"1:127.0.0.1:2"}, otherRecords(replSet));
    // Making the object installs the configuration but does not move the state on; the test of the
    // start thread below is the one that waits for kStartup2.
    EXPECT_EQ(MemberState::kStartup, replSet.currentState());
    EXPECT_EQ(1, logged.count("replSet I am 127.0.0.1:1"));
    EXPECT_EQ(
        1, logged.count("replSet warning command line seed 127.0.0.1:9 is not present in the current repl set config"));
    EXPECT_EQ(0, logged.count("command line seed 127.0.0.1:2"));
}

// In a child: the object start-up publishes is never taken back.
TEST_F(ReplSetStartupTest, TheStartThreadPublishesTheObjectAndFinishesStartUp) {
    unittest::expectInChild([&] {
        const ScopedSelfHosts self({"127.0.0.1:1"});
        // Without a name before the slash the text is refused with 13093. The exception reaches
        // the caller of startReplication, so a bad command line is not lost on a background
        // thread.
        replSettings.replSet = "/127.0.0.1:2";
        const auto malformed = thrownException([] { startReplication(); });
        ASSERT_TRUE(malformed);
        EXPECT_EQ(13093, malformed->code) << "refused on the calling thread";

        // A set of one member lets start-up finish without an answer from any other server.
        storeConfig("{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}]}");
        replSettings.replSet = "rs0";
        indexRebuilder.go();
        startReplication();
        EXPECT_TRUE(replSetEnabled.load());
        // startReplication returns before its thread is done, so the object, its state and the
        // oplog writer have to be polled for. The null check comes first because the object may
        // not be published yet.
        EXPECT_TRUE(unittest::waitUntil([] {
            const ReplSet* const replSet = theReplSetObject();
            return replSet && replSet->currentState() == MemberState::kStartup2 &&
                   activeOplogWriter() == &logOpRS;
        }));
        EXPECT_EQ(STARTED, startupStatus.load());
    });
}

TEST_F(ReplSetStartupTest, AnErrorWhileInstallingIsFinal) {
    // Both members of the stored configuration count as this server, which installation refuses
    // with 13302. The exception leaves make(), so there is no object to keep, and the status must
    // already say BADCONFIG by then.
    const ScopedSelfHosts self({"127.0.0.1:1", "127.0.0.1:2"});
    storeConfig("{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}");
    const ReplSetCmdline cmdline("rs0");
    unittest::LogCapture logged;
    const auto thrown = thrownException([&] { ReplSet::make(cmdline); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13302, thrown->code);
    EXPECT_EQ(BADCONFIG, startupStatus.load());
    EXPECT_EQ("replSet error loading set config (BADCONFIG)", startupStatusMsg.get());
    EXPECT_EQ(1, logged.count("replSet error replication will not start"));
    EXPECT_EQ(1, logged.count("replSet ~RSBase called")) << "the object that failed is destroyed";
}

TEST_F(ReplSetStartupTest, ANewerCandidateIsSavedLocally) {
    const ScopedSelfHosts self({"127.0.0.1:1"});
    const char* local = "{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}]}";
    const char* remote =
        "{_id: 'rs0', version: 5, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}";
    const char* other =
        "{_id: 'rs0', version: 5, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:3'}]}";
    // The object that installed the candidates; null stands for an empty
    // one.
    const auto finish = [](const std::vector<const char*>& docs) -> ReplSet& {
        std::vector<std::unique_ptr<ReplSetConfig>> candidates;
        for (const char* doc : docs)
            candidates.push_back(doc ? ReplSetConfig::fromDocument(fromjson(doc)) : std::make_unique<ReplSetConfig>());
        // Each call works on a new object, so the second one below cannot pass merely because the
        // first had installed version 5 on it.
        ReplSet& replSet = newReplSet();
        EXPECT_TRUE(replSet.loadConfigFinish(candidates));
        replSet.endOldHealthTasks();
        return replSet;
    };
    {
        // The enclosing block ends this capture before the next begins, so the zero count at the
        // end covers the second call alone.
        unittest::LogCapture logged;
        // The versions are 2, none, 5 and 5. The empty candidate is passed over, remote beats
        // local, and other does not displace remote because its version is equal and not higher.
        // The installed member is therefore port 2 and not port 3.
        const ReplSet& replSet = finish({local, nullptr, remote, other});
        EXPECT_EQ(5, replSet.config().version);
        EXPECT_EQ(std::vector<std::string>{"1:127.0.0.1:2"}, otherRecords(replSet)) << "the first of equal versions";
        EXPECT_EQ(1, logged.count("replSet got config version 5 from a remote, saving locally"));
        const std::vector<BSONObj> stored = documents(kReplSetConfigNs);
        // One stored document with version 5 shows that the winning candidate itself was written
        // to the local collection.
        ASSERT_EQ(1u, stored.size());
        EXPECT_EQ(5, stored[0].getField("version").numberInt());
    }
    // The same version as the local copy is installed, not saved.
    unittest::LogCapture logged;
    EXPECT_EQ(5, finish({remote, other}).config().version);
    EXPECT_EQ(0, logged.count("saving locally"));
}

// Installs doc on the object, first as a start-up does, then each later one
// as a reconfiguration.
class ReplSetInstallTest : public ReplSetStartupTest {
protected:
    // The poll tasks must end before the base class takes down the fixture they ran under. The
    // object itself stays, as it was handed to keep().
    void TearDown() override {
        replSet.endOldHealthTasks();
        ReplSetStartupTest::TearDown();
    }

    // The parsed configuration lives only until this returns, so initFromConfig must copy whatever
    // the object goes on using. With reconf false the call stands for the first installation, with
    // true for a later change.
    bool install(const char* json, bool reconf) {
        const auto cfg = ReplSetConfig::fromDocument(fromjson(json));
        return replSet.initFromConfig(*cfg, reconf);
    }

    // Declared before replSet so that the chosen host already counts as this server when the
    // object is made. It outlives TearDown, because members are destroyed after it.
    ScopedSelfHosts self{{"127.0.0.1:1"}};
    ReplSet& replSet = newReplSet();
};

TEST_F(ReplSetInstallTest, AddingMembersKeepsTheRecordsAndTheNewOnesCountAsUp) {
    ASSERT_TRUE(install(
        "{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}", false));
    // The addresses are noted before the change: an additive change must leave these very records
    // in place, and equal contents alone would not show that.
    const Member* const self = replSet.self();
    const Member* const second = record(replSet, 1);
    ASSERT_TRUE(second);
    unittest::LogCapture logged;
    ASSERT_TRUE(
        install("{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'},"
                " {_id: 2, host: '127.0.0.1:3'}]}",
                true));
    EXPECT_EQ(1, logged.count("replSet info : additive change to configuration"));
    EXPECT_EQ(self, replSet.self());
    EXPECT_EQ(second, record(replSet, 1)) << "the record is kept";
    // The record added last stands first in the list, so member 2 comes before member 1.
    EXPECT_EQ((std::vector<std::string>{"2:127.0.0.1:3", "1:127.0.0.1:2"}), otherRecords(replSet));
    // A member not yet heard from starts at 0.1: above zero, so it counts as up, yet distinct from
    // the 1.0 of a member that has answered.
    EXPECT_EQ(0.1, record(replSet, 2)->hbinfo().health);
    EXPECT_EQ(2, replSet.config().version);
}

TEST_F(ReplSetInstallTest, ChangingOnlyTagsRebuildsTheRecordsWithoutRepeatingNewOnes) {
    ASSERT_TRUE(install(
        "{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}", false));
    const Member* const second = record(replSet, 1);
    // Two changes meet in one step: member 1 gains a tag and member 2 is new. Rebuilding the
    // records for the tag must not add member 2 a second time.
    ASSERT_TRUE(
        install("{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2',"
                " tags: {dc: 'x'}}, {_id: 2, host: '127.0.0.1:3'}], settings: {getLastErrorModes: {dcs: {dc: 1}}}}",
                true));
    const Member* const rebuilt = record(replSet, 1);
    ASSERT_TRUE(rebuilt);
    // Records are never freed, so the new one cannot reuse the old address and comparing the
    // pointers is reliable.
    EXPECT_NE(second, rebuilt) << "rebuilt from its new entry";
    EXPECT_EQ("x", rebuilt->config().tags.at("dc"));
    // The mode dcs counts values of the tag dc. Member 1 carries the one value x, which puts it in
    // one group.
    EXPECT_EQ(1u, rebuilt->config().groups.size()) << "with the value groups of the new configuration";
    EXPECT_EQ((std::vector<std::string>{"2:127.0.0.1:3", "1:127.0.0.1:2"}), otherRecords(replSet))
        << "each member once";
    EXPECT_EQ(0.1, record(replSet, 2)->hbinfo().health);
}

TEST_F(ReplSetInstallTest, ChangingOnlyTagsMovesTheRecordedPrimaryToItsNewRecord) {
    ASSERT_TRUE(install("{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'},"
                        " {_id: 2, host: '127.0.0.1:3'}]}",
                        false));
    // With primaryId 1, member 1 reports primary and member 2 secondary; with 0 both report
    // secondary and this member leads. Both cases run on the same object, one after the other.
    struct Case {
        const char* name;
        int primaryId;  // 0 is this member
    };
    const Case cases[] = {{"another member", 1}, {"this member", 0}};
    int version = 1;
    for (const Case& c : cases) {
        for (unsigned id : {1u, 2u}) {
            HeartbeatInfo info(id);
            info.health = 1.0;
            info.state = id == static_cast<unsigned>(c.primaryId) ? MemberState::kPrimary : MemberState::kSecondary;
            replSet.updateHeartbeatInfo(info);
        }
        if (c.primaryId == 0) {
            unittest::seedState(replSet, MemberState::kPrimary, replSet.self());
        } else {
            unittest::seedState(replSet, MemberState::kSecondary, record(replSet, c.primaryId));
        }
        // Each pass needs a higher version and a changed tag, or there would be nothing to
        // rebuild: the first installs version 2 with tag value 2, the second version 3 with 3.
        ++version;
        ASSERT_TRUE(install(("{_id: 'rs0', version: " + std::to_string(version) +
                             ", members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2', tags: {v: '" +
                             std::to_string(version) + "'}}, {_id: 2, host: '127.0.0.1:3'}]}")
                                .c_str(),
                            true))
            << c.name;
        // Looked up after the installation, because a pointer taken earlier may name a record that
        // has since been replaced.
        const Member* const primary = c.primaryId == 0 ? replSet.self() : record(replSet, c.primaryId);
        EXPECT_EQ(primary, replSet.box.getPrimary()) << c.name << ": the primary's new record";
        EXPECT_EQ(std::to_string(version), record(replSet, 1)->config().tags.at("v")) << c.name;
        EXPECT_TRUE(record(replSet, 1)->hbinfo().up()) << c.name << ": what heartbeats learned is kept";
        EXPECT_EQ(c.primaryId == 1 ? MemberState::kPrimary : MemberState::kSecondary, record(replSet, 1)->state())
            << c.name;
        // Two of three members make a majority, so at least one other member must still count as
        // up after the rebuild.
        EXPECT_TRUE(replSet.elect.majorityUp()) << c.name;
    }
    // The last case made this member primary, and changing tags must not cost it that state.
    EXPECT_EQ(MemberState::kPrimary, replSet.currentState());
}

TEST_F(ReplSetInstallTest, ChangingAPriorityRebuildsEveryRecordAndKeepsThePrimary) {
    ASSERT_TRUE(install(
        "{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}", false));
    // Records member 1 as primary while leaving this member's own state as it is, so the last
    // check can tell whether the pointer followed the rebuild.
    unittest::seedState(replSet, replSet.currentState(), record(replSet, 1));
    const Member* const self = replSet.self();
    unittest::LogCapture logged;
    ASSERT_TRUE(
        install("{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2',"
                " priority: 3}]}",
                true));
    EXPECT_EQ(0, logged.count("additive change"));
    EXPECT_EQ(0, logged.count("replSet I am")) << "said once, at start-up";
    // Unlike an added member or a changed tag on another one, a changed priority replaces this
    // member's own record too. Pointers held from before no longer name the current records.
    EXPECT_NE(self, replSet.self());
    ASSERT_TRUE(record(replSet, 1));
    EXPECT_EQ(3.0, record(replSet, 1)->config().priority);
    EXPECT_EQ(record(replSet, 1), replSet.box.getPrimary()) << "the primary's new record";
}

TEST_F(ReplSetInstallTest, ThisServerMayAppearOnlyOnce) {
    // Replaces the fixture's host list, which is shared by all such objects. When this one is
    // destroyed the command layer's detector returns, not the fixture's list, so nothing after
    // this scope may count on port 1 being this server.
    const ScopedSelfHosts twice({"127.0.0.1:1", "127.0.0.1:2"});
    const auto thrown = thrownException([&] {
        install("{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}",
                false);
    });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13302, thrown->code);
    // The duplicate is found before the configuration is taken over, so the object is left with
    // none.
    EXPECT_FALSE(replSet.haveConfig());
}

TEST_F(ReplSetInstallTest, ANewConfigurationIsSavedAndInstalled) {
    ASSERT_TRUE(install("{_id: 'rs0', version: 1, members: [{_id: 0, host: '127.0.0.1:1'}]}", false));
    auto next = ReplSetConfig::fromDocument(
        fromjson("{_id: 'rs0', version: 2, members: [{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '127.0.0.1:2'}]}"));
    unittest::LogCapture logged;
    // Unlike install(), this goes through saving as well, so both the object and the stored
    // document must show version 2.
    replSet.haveNewConfig(*next, false);
    EXPECT_EQ(1, logged.count("replSet replSetReconfig new config saved locally"));
    EXPECT_EQ(2, replSet.config().version);
    const std::vector<BSONObj> stored = documents(kReplSetConfigNs);
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(2, stored[0].getField("version").numberInt());

    // One that cannot be saved is neither saved nor installed.
    auto foreign =
        ReplSetConfig::fromDocument(fromjson("{_id: 'rs1', version: 3, members: [{_id: 0, host: '127.0.0.1:1'}]}"));
    // Version 3 would be newer than the installed 2; what differs is the set name, rs1 against
    // rs0. The exception comes before the installation, so the object keeps version 2.
    const auto thrown = thrownException([&] { replSet.haveNewConfig(*foreign, false); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13132, thrown->code);
    EXPECT_EQ(2, replSet.config().version);
}

}  // namespace
}  // namespace telvo
