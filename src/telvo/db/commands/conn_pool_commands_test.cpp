/*
 * Checks connPoolStats and connPoolSync through the process-wide connection pool, with a loopback
 * server as the remote end. The tests read the pool's state from the stats reply before and after
 * a sync, and look up both commands in the command registry. Since the pool outlives a single
 * test, the fixture empties it afterwards.
 */
#include <gtest/gtest.h>

#include "telvo/client/connpool.h"
#include "telvo/client/connpool_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"

namespace telvo {
namespace {

using unittest::CommandTest;

class ConnPoolCommandsTest : public CommandTest {
protected:
    void TearDown() override {
        globalConnectionPool().clear();
        CommandTest::TearDown();
    }
};

TEST_F(ConnPoolCommandsTest, StatsOfAnEmptyPoolHoldNoHostsAndTheTwoCounters) {
    // Hosts may be left from earlier work in the same process; the empty "hosts" and the zero
    // below need a cleared pool.
    globalConnectionPool().clear();
    const BSONObj reply = run("{connPoolStats: 1}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_TRUE(reply.getField("hosts").embeddedObject().isEmpty()) << reply;
    EXPECT_EQ(NumberInt, reply.getField("numDBClientConnection").type()) << reply;
    EXPECT_EQ(NumberInt, reply.getField("numAScopedConnection").type()) << reply;
    EXPECT_EQ(0, reply.getField("totalAvailable").numberInt()) << reply;
    std::vector<std::string> names;
    for (BSONObjIterator it(reply); it.hasMore();)
        names.push_back(it.next().fieldName());
    // The last three fields are compared by position: the command appends its two counters after
    // the pool's own fields, and "ok" follows them.
    const std::vector<std::string> tail(names.end() - 3, names.end());
    EXPECT_EQ((std::vector<std::string>{"numDBClientConnection", "numAScopedConnection", "ok"}), tail);
}

TEST_F(ConnPoolCommandsTest, SyncDropsIdleConnectionsWhoseProbeFailsAndStillAnswersOk) {
    LoopbackTestServer server(client_test::okReply);
    ASSERT_TRUE(server.listening());
    DBConnectionPool& pool = globalConnectionPool();
    DBClientBase* conn = pool.get(server.hostText());
    // Giving the connection back makes it idle, which is why the stats then count one as
    // available.
    pool.release(server.hostText(), conn);
    EXPECT_EQ(1, run("{connPoolStats: 1}", "admin").getField("totalAvailable").numberInt());

    // A working server: the probe passes and the connection stays.
    EXPECT_EQ(1.0, run("{connPoolSync: 1}", "admin").getField("ok").numberDouble());
    EXPECT_EQ(1, run("{connPoolStats: 1}", "admin").getField("totalAvailable").numberInt());

    // The server hangs up: the probe fails, the connection goes; the old
    // name reaches the same command.
    server.closeConnections();
    // Without this wait the probe could still meet an open connection and pass, and the count
    // below would stay at 1.
    ASSERT_TRUE(server.waitForNoOpenConnections());
    EXPECT_EQ(1.0, run("{connpoolsync: 1}", "admin").getField("ok").numberDouble());
    EXPECT_EQ(0, run("{connPoolStats: 1}", "admin").getField("totalAvailable").numberInt());
}

TEST(ConnPoolCommandsRegistryTest, TheOldNameNamesTheSameCommand) {
    // Checked first because two failed lookups would both give null and compare equal.
    ASSERT_NE(nullptr, Command::findCommand("connPoolSync"));
    EXPECT_EQ(Command::findCommand("connPoolSync"), Command::findCommand("connpoolsync"));
    // Zero stands for a command that has no lock taken for it.
    EXPECT_EQ(0, Command::lockTypeOfCommand("connPoolStats"));
}

}  // namespace
}  // namespace telvo
