/*
 * Runs isMaster and serverStatus through the command layer and compares whole replies, in each
 * state the server can report: standing alone, master, slave, halted slave, starting, secondary
 * and removed. Scoped settings or a scoped replica set put the state in place, and a direct client
 * writes the "local" collections and the failing inserts. The fixture's helpers strip the changing
 * clock and cut out a single section, so that the rest can be compared exactly.
 */
#include "telvo/db/repl/replication_server_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using unittest::ScopedMasterSlaveSettings;
using unittest::ScopedReplSet;

class ReplicationStatusTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        lastError.initThread();
    }

    // The reply without its clock.
    BSONObj isMaster(const char* json = "{isMaster: 1}") {
        // The clock's type is checked before the field is dropped, since its value differs on each
        // run.
        const BSONObj reply = run(json, "admin");
        EXPECT_EQ(Date, reply.getField("localTime").type()) << reply.toString();
        return reply.filterTopLevelFields(fromjson("{localTime: 1}"), false);
    }

    BSONObj section(const char* name, const std::string& request) {
        const BSONObj reply = run(fromjson(request), "admin");
        EXPECT_TRUE(reply.getField("ok").trueValue()) << reply.toString();
        // A section that is absent and one that is empty both come back as an empty object, so
        // isEmpty() in the tests covers either case. The copy is needed because the reply ends
        // with this method.
        return reply.getField(name).isABSONObj() ? reply.getField(name).Obj().getOwned() : BSONObj();
    }

    DBDirectClient direct{DirectPrivilege::kInternal};
};

// Appended to each expected reply, as isMaster adds these fields whatever the node's state.
// 16777216 is 16 * 1024 * 1024.
constexpr const char* kLimits =
    "maxBsonObjectSize: 16777216, maxMessageSizeBytes: 48000000, maxWriteBatchSize: 1000, maxWireVersion: 2, "
    "minWireVersion: 0, ok: 1.0";

TEST_F(ReplicationStatusTest, IsMasterSaysWhatTheNodeIsAndWhatItAccepts) {
    const std::string limits = kLimits;
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ismaster: true, " + limits + "}"), isMaster()));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ismaster: true, " + limits + "}"), isMaster("{ismaster: 1}")));
    {
        const ScopedMasterSlaveSettings master(ReplSettings::NotSlave, true);
        EXPECT_TRUE(unittest::sameDocument(fromjson("{ismaster: true, " + limits + "}"), isMaster()));
    }
    {
        const ScopedMasterSlaveSettings slave(ReplSettings::SimpleSlave, false);
        EXPECT_TRUE(unittest::sameDocument(fromjson("{ismaster: false, " + limits + "}"), isMaster()));
        // The slave's reply changes from false to the number 0 once replication is halted, and the
        // reason appears behind "dead: ".
        setReplAllDead("data too stale halted replication");
        EXPECT_TRUE(unittest::sameDocument(
            fromjson("{ismaster: 0, info: 'dead: data too stale halted replication', " + limits + "}"), isMaster()));
    }
    {
        // Replica-set mode is on but no member is up yet, so the reply carries the start-up
        // message instead of the set's fields.
        ScopedReplSet starting(false);
        startupStatusMsg.set("loading local.system.replset config (LOADINGCONFIG)");
        EXPECT_TRUE(unittest::sameDocument(
            fromjson("{ismaster: false, secondary: false, info: 'loading local.system.replset config (LOADINGCONFIG)', "
                     "isreplicaset: true, " +
                     limits + "}"),
            isMaster()));
        // The message is process-wide; the removed member at the end expects an empty "info", so
        // it is cleared here.
        startupStatusMsg.set("");
    }
    ScopedReplSet member;
    member->memberState = MemberState::kSecondary;
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{setName: 'rs0', ismaster: false, secondary: true, " + limits + "}"), isMaster()));
    // A removed member no longer answers with the set's name; it falls back to the same fields as
    // a starting one.
    member->memberState = MemberState::kRemoved;
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{ismaster: false, secondary: false, info: '', isreplicaset: true, " + limits + "}"), isMaster()));
}

TEST_F(ReplicationStatusTest, IsMasterForTheShellKeepsTheLastError) {
    direct.insert("test.c", fromjson("{_id: 1}"));
    // The same _id again fails, which leaves the duplicate key error 11000 as the last error.
    direct.insert("test.c", fromjson("{_id: 1}"));
    // With forShell the command takes itself out of last-error tracking, so the insert's error is
    // still there for getLastError.
    run("{isMaster: 1, forShell: true}", "admin");
    EXPECT_EQ(11000, run("{getLastError: 1}").getField("code").numberInt());

    direct.insert("test.c", fromjson("{_id: 1}"));
    // Without forShell the command counts as the latest operation, and the insert's error is gone.
    run("{isMaster: 1}", "admin");
    EXPECT_EQ(Null, run("{getLastError: 1}").getField("err").type());
}

TEST_F(ReplicationStatusTest, TheReplSectionShowsOnlyWhereReplicationRunsAndListsTheSourcesByLevel) {
    // Replication is off, so the section is empty before the level is even looked at.
    EXPECT_TRUE(section("repl", "{serverStatus: 1, repl: 2}").isEmpty());

    const ScopedMasterSlaveSettings slave(ReplSettings::SimpleSlave, false);
    // Seconds become milliseconds in the reply: Timestamp(5, 2) is shown as Date(5000) with inc 2.
    // The name "main" is left out, "other" is kept.
    direct.insert("local.sources", fromjson("{host: 'm1:27017', source: 'main', syncedTo: Timestamp(5, 2)}"));
    direct.insert("local.sources", fromjson("{host: 'm2:27017', source: 'other', syncedTo: Timestamp(7, 0)}"));
    // The request does not name the section, so its level is 0 and no sources are listed although
    // two are stored.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ismaster: false}"), section("repl", "{serverStatus: 1}")));
    const BSONObj sources = fromjson(
        "{ismaster: false, sources: ["
        " {host: 'm1:27017', syncedTo: {time: new Date(5000), inc: 2}},"
        " {host: 'm2:27017', source: 'other', syncedTo: {time: new Date(7000), inc: 0}}]}");
    // Level 1 lists the sources without contacting them, so the hosts need not exist.
    EXPECT_TRUE(unittest::sameDocument(sources, section("repl", "{serverStatus: 1, repl: 1}")));

    // A damaged document is listed with what it has.
    direct.insert("local.sources", fromjson("{syncedTo: 'never'}"));
    const BSONObj repl = section("repl", "{serverStatus: 1, repl: 1}");
    // Sources keep their natural order, so the third document inserted is at index "2".
    const BSONObj damaged = repl.getField("sources").Obj().getField("2").Obj();
    EXPECT_TRUE(unittest::sameDocument(fromjson("{syncedTo: {time: new Date(0), inc: 0}}"), damaged));
    direct.remove("local.sources", fromjson("{syncedTo: 'never'}"));
}

TEST_F(ReplicationStatusTest, TheOplogSectionShowsAMembersOplogSpanWhenAskedFor) {
    EXPECT_TRUE(section("oplog", "{serverStatus: 1, oplog: 1}").isEmpty());
    ScopedReplSet member;
    // The latest optime comes from the member's own record, not from the collection, which is
    // still empty at this point.
    member->lastWritten = OpTime(30, 4);
    EXPECT_TRUE(section("oplog", "{serverStatus: 1}").isEmpty()) << "not shown by default";

    // Uses run() directly, because section() expects the command to succeed, and an empty oplog
    // fails the whole serverStatus.
    const BSONObj empty = run("{serverStatus: 1, oplog: 1}", "admin");
    EXPECT_FALSE(empty.getField("ok").trueValue());
    EXPECT_NE(std::string::npos, empty.getField("errmsg").str().find("Problem reading earliest entry from oplog"))
        << empty.toString();

    direct.insert("local.oplog.rs", fromjson("{ts: Timestamp(10, 1), op: 'n'}"));
    direct.insert("local.oplog.rs", fromjson("{ts: Timestamp(30, 4), op: 'n'}"));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{latestOptime: Timestamp(30, 4), earliestOptime: Timestamp(10, 1)}"),
                                       section("oplog", "{serverStatus: 1, oplog: 1}")));
}

// The counters belong to the process and may already have counted, so the test compares the
// difference, not an absolute value. The field order is checked as well.
TEST_F(ReplicationStatusTest, OpcountersReplCountsWhatReplicationApplied) {
    const BSONObj before = section("opcountersRepl", "{serverStatus: 1}");
    std::vector<std::string> names;
    for (BSONObjIterator it(before); it.hasMore();)
        names.push_back(it.next().fieldName());
    EXPECT_EQ((std::vector<std::string>{"insert", "query", "update", "delete", "getmore", "command"}), names);
    replOpCounters.gotInsert();
    EXPECT_EQ(before.getField("insert").numberLong() + 1,
              section("opcountersRepl", "{serverStatus: 1}").getField("insert").numberLong());
}

}  // namespace
}  // namespace telvo
