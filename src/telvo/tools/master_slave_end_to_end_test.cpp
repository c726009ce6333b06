// Master/slave replication between telvo_test_server children: what the
// master does reaches the slave, "local.sources" keeps the slave's source
// and position, --only limits the slave to one database, a slave that fell
// behind the master's oplog halts until a resync clones it again (or, with
// --autoresync, clones again by itself), and a slave killed mid-stream
// resumes without losing or repeating an entry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;
using unittest::waitUntil;
using unittest::waitUntilPaced;

// How long the slave may take to catch up with what the master did, to
// halt, or to answer a command as the test expects: on a loaded machine
// under a sanitizer a pass, a clone or a restart's replay takes many times
// its usual length. A passing test waits only as long as replication takes.
constexpr std::chrono::milliseconds kSlaveWait = std::chrono::seconds(60);

// Test commands on, and every interval of replication at 5% of its length.
std::vector<std::string> withShortIntervals(std::vector<std::string> flags) {
    for (const char* parameter : {"enableTestCommands=1", "replTestIntervalPercent=5"}) {
        flags.push_back("--setParameter");
        flags.push_back(parameter);
    }
    return flags;
}

// A master, and a slave of it with the flags given.
class MasterSlaveEndToEndTest : public ::testing::Test {
protected:
    void startSlave(std::vector<std::string> flags = {}) {
        flags.insert(flags.begin(), {"--slave", "--source", master.host(0)});
        slave = std::make_unique<TestCluster>(std::vector<std::vector<std::string>>{withShortIntervals(flags)});
        ASSERT_TRUE(slave->allListening()) << slave->member(0).log();
        slaveConnection = slave->connect(0);
    }

    // Whether the slave's document of ns with the _id of doc becomes doc
    // (or, for an empty doc, goes away) within kSlaveWait.
    bool slaveReaches(const std::string& ns, const BSONObj& id, const BSONObj& doc) {
        return waitUntilPaced(
            [&] {
                try {
                    const BSONObj found = slaveConnection->findOne(ns, Query(id));
                    return doc.isEmpty() ? found.isEmpty() : found.binaryEqual(doc);
                } catch (const DBException&) {
                    slaveConnection = slave->connect(0);
                    return false;
                }
            },
            kSlaveWait);
    }
    // Whether the slave's log comes to hold text within the wait.
    bool slaveLogs(const std::string& text) {
        return waitUntil([&] { return slave->member(0).log().find(text) != std::string::npos; }, kSlaveWait);
    }
    // Whether the slave's reply to command on "admin" comes to satisfy
    // reached within the wait; the last reply goes to *reply.
    bool slaveAnswers(const BSONObj& command, const std::function<bool(const BSONObj&)>& reached, BSONObj* reply) {
        return slave->commandReaches(0, "admin", command, reached, reply, kSlaveWait);
    }
    bool slaveHolds(const std::string& ns, const BSONObj& doc) {
        return slaveReaches(ns, BSONObjBuilder().append(doc.getField("_id")).obj(), doc);
    }
    bool slaveLacks(const std::string& ns, const BSONObj& id) {
        return slaveReaches(ns, id, BSONObj());
    }
    void insert(const std::string& ns, const BSONObj& doc) {
        ASSERT_TRUE(ledger.insert(*masterConnection, ns, doc)) << doc;
    }
    // An insert that a later write changes, so that the ledger records only
    // the later state.
    void insertUnrecorded(const std::string& ns, const BSONObj& doc) {
        WriteLedger scratch;
        ASSERT_TRUE(scratch.insert(*masterConnection, ns, doc)) << doc;
    }
    void updateOnMaster(const std::string& ns, const BSONObj& id, const BSONObj& update, const BSONObj& result) {
        masterConnection->update(ns, Query(id), update);
        BSONObj reply;
        masterConnection->runCommand("test", fromjson("{getLastError: 1}"), reply);
        ASSERT_EQ(reply.getField("err").type(), Null) << reply;
        ledger.record(ns, result);
    }

    TestCluster master{std::vector<std::vector<std::string>>{withShortIntervals({"--master", "--oplogSize", "1"})}};
    std::unique_ptr<DBClientConnection> masterConnection = master.connect(0);
    std::unique_ptr<TestCluster> slave;
    std::unique_ptr<DBClientConnection> slaveConnection;
    WriteLedger ledger;
};

TEST_F(MasterSlaveEndToEndTest, WritesIndexesDropsAndCommandsOfTheMasterReachTheSlave) {
    insert("test.c", fromjson("{_id: 0, a: 'before the slave'}"));
    ASSERT_NO_FATAL_FAILURE(startSlave());
    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 0, a: 'before the slave'}"))) << slave->member(0).log();

    for (int i = 1; i <= 20; ++i) {
        const BSONObj doc = BSONObjBuilder().append("_id", i).append("a", i).obj();
        if (i >= 3 && i <= 5)
            insertUnrecorded("test.c", doc);
        else
            insert("test.c", doc);
    }
    updateOnMaster("test.c", fromjson("{_id: 3}"), fromjson("{$set: {a: 'three'}}"), fromjson("{_id: 3, a: 'three'}"));
    updateOnMaster("test.c", fromjson("{_id: 4}"), fromjson("{$inc: {a: 10}}"), fromjson("{_id: 4, a: 14}"));
    masterConnection->remove("test.c", Query(fromjson("{_id: 5}")));
    masterConnection->ensureIndex("test.c", fromjson("{a: 1}"));
    insertUnrecorded("test.dropped", fromjson("{_id: 1}"));
    BSONObj reply;
    ASSERT_TRUE(masterConnection->runCommand("test", fromjson("{create: 'made', capped: true, size: 4096}"), reply))
        << reply;
    insert("other.c", fromjson("{_id: 'another database'}"));
    ASSERT_TRUE(slaveHolds("test.dropped", fromjson("{_id: 1}")));
    ASSERT_TRUE(masterConnection->runCommand("test", fromjson("{drop: 'dropped'}"), reply)) << reply;
    insert("test.c", fromjson("{_id: 'last'}"));

    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 'last'}"))) << slave->member(0).log();
    ASSERT_TRUE(slaveHolds("other.c", fromjson("{_id: 'another database'}"))) << slave->member(0).log();
    EXPECT_TRUE(slaveLacks("test.c", fromjson("{_id: 5}")));
    EXPECT_TRUE(ledger.heldBy(*slaveConnection));
    EXPECT_TRUE(slaveConnection->findOne("test.system.indexes", Query(fromjson("{ns: 'test.c', key: {a: 1}}")))
                    .hasFieldNamed("name"));
    EXPECT_FALSE(slaveConnection->exists("test.dropped"));
    EXPECT_TRUE(slaveConnection->exists("test.made"));

    const BSONObj source = slaveConnection->findOne("local.sources", Query());
    EXPECT_EQ(source.getField("host").str(), master.host(0)) << source;
    EXPECT_EQ(source.getField("source").str(), "main") << source;
    EXPECT_EQ(source.getField("syncedTo").type(), Timestamp) << source;
    EXPECT_TRUE(ledger.heldBy(*master.connect(0))) << master.member(0).log();
}

TEST_F(MasterSlaveEndToEndTest, OnlyReplicatesTheOneDatabase) {
    // The database exists before the slave starts, so that its first pass
    // clones it; the later writes reach the slave through the oplog.
    insert("kept.c", fromjson("{_id: 1}"));
    ASSERT_NO_FATAL_FAILURE(startSlave({"--only", "kept"}));
    insert("skipped.c", fromjson("{_id: 1}"));
    insert("keptnot.c", fromjson("{_id: 1}"));
    insert("kept.c", fromjson("{_id: 2}"));
    ASSERT_TRUE(slaveHolds("kept.c", fromjson("{_id: 2}"))) << slave->member(0).log();
    EXPECT_TRUE(slaveHolds("kept.c", fromjson("{_id: 1}")));
    EXPECT_FALSE(slaveConnection->exists("skipped.c"));
    EXPECT_FALSE(slaveConnection->exists("keptnot.c"));
    EXPECT_EQ(slaveConnection->findOne("local.sources", Query()).getField("only").str(), "kept");
    // The master holds every acknowledged write; the slave only those of
    // "kept", checked above. A connection of its own asks, since the
    // test's connection has sat idle through the slave's waits.
    EXPECT_TRUE(ledger.heldBy(*master.connect(0))) << master.member(0).log();
}

// The slave starts while the master has other databases only: its first
// pass finds no entry of "kept", queries the master's oplog from no
// position (the line logged at level 2) and waits seconds on it for new
// entries. The database's first write, made once that line is logged,
// lands in the wait; the database is cloned and followed.
TEST_F(MasterSlaveEndToEndTest, ASlaveStartedBeforeItsOnlyDatabaseExistsReplicatesItOnceItAppears) {
    insert("skipped.c", fromjson("{_id: 1}"));
    ASSERT_NO_FATAL_FAILURE(startSlave({"--only", "kept", "--setParameter", "logLevel=2"}));
    ASSERT_TRUE(slaveLogs("repl: local.oplog.$main.find(")) << slave->member(0).log();
    insert("kept.c", fromjson("{_id: 1}"));
    BSONObj reply;
    ASSERT_TRUE(slaveConnection->runCommand("admin", fromjson("{setParameter: 1, logLevel: 0}"), reply)) << reply;
    insert("keptnot.c", fromjson("{_id: 1}"));
    insert("kept.c", fromjson("{_id: 2}"));
    ASSERT_TRUE(slaveHolds("kept.c", fromjson("{_id: 2}"))) << slave->member(0).log();
    EXPECT_TRUE(slaveHolds("kept.c", fromjson("{_id: 1}")));
    insert("kept.c", fromjson("{_id: 3}"));
    EXPECT_TRUE(slaveHolds("kept.c", fromjson("{_id: 3}"))) << slave->member(0).log();
    EXPECT_EQ(slave->member(0).log().find("data too stale"), std::string::npos) << slave->member(0).log();
    EXPECT_FALSE(slaveConnection->exists("skipped.c"));
    EXPECT_FALSE(slaveConnection->exists("keptnot.c"));
    EXPECT_TRUE(ledger.heldBy(*master.connect(0))) << master.member(0).log();
}

TEST_F(MasterSlaveEndToEndTest, ASlaveBehindTheMastersOplogHaltsUntilAResyncClonesItAgain) {
    insert("test.c", fromjson("{_id: 'first'}"));
    ASSERT_NO_FATAL_FAILURE(startSlave());
    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 'first'}"))) << slave->member(0).log();
    BSONObj reply;
    ASSERT_TRUE(slaveAnswers(fromjson("{resync: 1}"), [](const BSONObj& r) {
        return r.getField("errmsg").str() == "not dead, no need to resync";
    }, &reply)) << reply;

    // While the slave is stopped the master writes more than its 1 MB oplog
    // holds.
    ASSERT_TRUE(slave->stop(0));
    const std::string filler(8 * 1024, 'x');
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(ledger.insert(*masterConnection, "test.big",
                                  BSONObjBuilder().append("_id", i).append("filler", filler).obj()));
    ASSERT_TRUE(slave->resume(0));

    ASSERT_TRUE(slaveLogs("all sources dead: data too stale halted replication")) << slave->member(0).log();
    EXPECT_FALSE(slaveConnection->findOne("test.big", Query(fromjson("{_id: 299}"))).hasFieldNamed("_id"));

    ASSERT_TRUE(slaveAnswers(fromjson("{resync: 1}"), [](const BSONObj& r) {
        return r.getField("ok").trueValue();
    }, &reply)) << reply;
    EXPECT_EQ(reply.getField("info").str(), "triggered resync for all sources") << reply;
    insert("test.c", fromjson("{_id: 'after the resync'}"));
    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 'after the resync'}"))) << slave->member(0).log();
    // The clone copies one collection after the other.
    ASSERT_TRUE(slaveHolds("test.big", BSONObjBuilder().append("_id", 299).append("filler", filler).obj()));
    EXPECT_TRUE(ledger.heldBy(*slaveConnection));
}

TEST_F(MasterSlaveEndToEndTest, WithAutoresyncAStaleSlaveClonesAgainByItself) {
    insert("test.c", fromjson("{_id: 'first'}"));
    ASSERT_NO_FATAL_FAILURE(startSlave({"--autoresync"}));
    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 'first'}"))) << slave->member(0).log();
    ASSERT_TRUE(slave->stop(0));
    const std::string filler(8 * 1024, 'x');
    for (int i = 0; i < 300; ++i)
        insert("test.big", BSONObjBuilder().append("_id", i).append("filler", filler).obj());
    ASSERT_TRUE(slave->resume(0));
    ASSERT_TRUE(slaveHolds("test.big", BSONObjBuilder().append("_id", 299).append("filler", filler).obj()))
        << slave->member(0).log();
    EXPECT_NE(slave->member(0).log().find("auto forcing resync from " + master.host(0)), std::string::npos);
    EXPECT_TRUE(ledger.heldBy(*slaveConnection));
}

TEST_F(MasterSlaveEndToEndTest, ASlaveKilledMidStreamResumesWithNothingLostOrAppliedTwice) {
    insertUnrecorded("test.counter", fromjson("{_id: 'n', n: 0}"));
    ASSERT_NO_FATAL_FAILURE(startSlave());
    ASSERT_TRUE(slaveHolds("test.counter", fromjson("{_id: 'n', n: 0}"))) << slave->member(0).log();

    int expected = 0;
    const auto bump = [&](int times) {
        for (int i = 0; i < times; ++i) {
            masterConnection->update("test.counter", Query(fromjson("{_id: 'n'}")), fromjson("{$inc: {n: 1}}"));
            insert("test.c", BSONObjBuilder().append("_id", expected).obj());
            ++expected;
        }
    };
    bump(200);
    EXPECT_EQ(slave->kill(0), 128 + 9);
    bump(200);
    // Nothing names the slave's address, so it comes back on a port the
    // system picks: the one it had may have gone meanwhile to a server of
    // another test running beside this one.
    ASSERT_TRUE(slave->restart(0, unittest::RestartPort::kAny)) << slave->member(0).log();
    slaveConnection = slave->connect(0);
    bump(100);

    ASSERT_TRUE(slaveHolds("test.c", BSONObjBuilder().append("_id", expected - 1).obj())) << slave->member(0).log();
    ASSERT_TRUE(slaveHolds("test.counter", BSONObjBuilder().append("_id", "n").append("n", expected).obj()));
    EXPECT_TRUE(ledger.heldBy(*slaveConnection));
    // A count is a command: a slave answers it to a reader that allows a
    // slave.
    EXPECT_EQ(slaveConnection->count("test.c", BSONObj(), QueryOption_SlaveOk),
              static_cast<unsigned long long>(expected));
}

// A write on the master waits for as many members as its write concern
// names: w 2 returns once the slave has read it, naming the slave; w 3 with
// one slave waits out its timeout and says so.
TEST_F(MasterSlaveEndToEndTest, AWriteWaitsForItsSlaveAndTimesOutForAMemberThatIsNotThere) {
    ASSERT_NO_FATAL_FAILURE(startSlave());
    insert("test.c", fromjson("{_id: 'before'}"));
    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 'before'}"))) << slave->member(0).log();

    insert("test.c", fromjson("{_id: 'waited for'}"));
    BSONObj reply;
    masterConnection->runCommand("test", fromjson("{getLastError: 1, w: 2, wtimeout: 5000}"), reply);
    EXPECT_EQ(reply.getField("err").type(), Null) << reply;
    EXPECT_TRUE(reply.hasFieldNamed("wtime")) << reply;
    ASSERT_EQ(reply.getField("writtenTo").type(), Array) << reply;
    EXPECT_EQ(reply.getObjectField("writtenTo").nFields(), 1) << reply;
    EXPECT_TRUE(slaveHolds("test.c", fromjson("{_id: 'waited for'}")));

    insert("test.c", fromjson("{_id: 'one slave short'}"));
    masterConnection->runCommand("test", fromjson("{getLastError: 1, w: 3, wtimeout: 1000}"), reply);
    EXPECT_TRUE(reply.getField("wtimeout").trueValue()) << reply;
    EXPECT_EQ(reply.getField("err").str(), "timeout") << reply;
    EXPECT_TRUE(reply.hasFieldNamed("waited")) << reply;
    EXPECT_TRUE(ledger.heldBy(*slaveConnection));
}

// At level 2 the slave's "repl" section asks each source for the span of
// its oplog and says how far the slave is behind; level 1 lists the sources
// without contacting them.
TEST_F(MasterSlaveEndToEndTest, TheReplSectionAtLevelTwoGivesEachSourcesSpanAndLag) {
    ASSERT_NO_FATAL_FAILURE(startSlave());
    insert("test.c", fromjson("{_id: 1}"));
    ASSERT_TRUE(slaveHolds("test.c", fromjson("{_id: 1}"))) << slave->member(0).log();
    const auto firstSource = [&](const char* request) {
        BSONObj reply;
        EXPECT_TRUE(slaveConnection->runCommand("admin", fromjson(request), reply)) << reply;
        return reply.getObjectField("repl").getObjectField("sources").getObjectField("0").getOwned();
    };
    const BSONObj listed = firstSource("{serverStatus: 1, repl: 1}");
    EXPECT_EQ(listed.getField("host").str(), master.host(0)) << listed;
    EXPECT_FALSE(listed.hasFieldNamed("lagSeconds")) << listed;

    const BSONObj contacted = firstSource("{serverStatus: 1, repl: 2}");
    ASSERT_EQ(contacted.getField("masterFirst").type(), Date) << contacted;
    ASSERT_EQ(contacted.getField("masterLast").type(), Date) << contacted;
    EXPECT_LE(contacted.getField("masterFirst").date().millis, contacted.getField("masterLast").date().millis);
    ASSERT_EQ(contacted.getField("lagSeconds").type(), NumberDouble) << contacted;
    EXPECT_TRUE(ledger.heldBy(*slaveConnection));
}

}  // namespace
}  // namespace telvo
