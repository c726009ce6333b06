// The test cluster itself: members that listen, crash, hang, continue and
// restart as the tests of replication need them, children that never
// outlive a failing test, the proxy that partitions a member, and the
// ledger that notices a lost write.
#include "telvo/tools/test_cluster_test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/tools/loopback_proxy_test_support.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::kJournaled;
using unittest::LoopbackProxy;
using unittest::RestartPort;
using unittest::TestCluster;
using unittest::TestServer;
using unittest::WriteLedger;

// A stopped member answers nothing: a call to it gives up after this. Only
// a call that must go unanswered uses it.
constexpr double kUnansweredSeconds = 0.3;
// The client takes its time-out in seconds as a double, so the bounded wait is converted: 1500 ms
// would become 1.5.
const double kAnsweredSeconds = std::chrono::duration<double>(unittest::kBoundedWait).count();

// Proves only that the port accepts a connection, not that a server answers: no command is sent.
// Use answersPing to tell a hung member from a working one.
bool connects(int port) {
    DBClientConnection connection;
    std::string errmsg;
    return connection.connect(HostAndPort("127.0.0.1", port), errmsg);
}

// Whether a ping over a fresh connection to port answers ok within the
// time-out.
bool answersPing(int port, double timeoutSeconds = kAnsweredSeconds) {
    DBClientConnection connection(false, nullptr, timeoutSeconds);
    std::string errmsg;
    // A failed connect is reported by the return value, a failure during the command by a
    // DBException; both count as no answer.
    if (!connection.connect(HostAndPort("127.0.0.1", port), errmsg))
        return false;
    try {
        BSONObj reply;
        return connection.runCommand("admin", fromjson("{ping: 1}"), reply);
    } catch (const DBException&) {
        return false;
    }
}

bool pingOk(const BSONObj& reply) {
    return reply.getField("ok").trueValue();
}

// The ledger compares documents byte for byte, so the order and types of these fields matter; the
// fault texts expected in the ledger test also show _id first.
BSONObj document(int id, const std::string& text) {
    return BSONObjBuilder().append("_id", id).append("text", text).obj();
}

TEST(TestClusterTest, MembersCrashHangContinueAndRestartOverTheirData) {
    // Each member plays one part: 1 crashes, 2 hangs and continues, 0 is restarted while it hangs.
    TestCluster cluster(3);
    ASSERT_TRUE(cluster.allListening());
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_TRUE(cluster.commandReaches(i, "admin", fromjson("{ping: 1}"), pingOk)) << cluster.member(i).log();
        EXPECT_EQ(cluster.dbpath(i).string(), cluster.member(i).dbpath());
    }
    EXPECT_NE(cluster.port(0), cluster.port(1));

    WriteLedger ledger;
    {
        // The write is journaled before it is acknowledged, so it must survive SIGKILL. The block
        // closes the connection before the member is killed.
        std::unique_ptr<DBClientConnection> connection = cluster.connect(1);
        ASSERT_TRUE(ledger.insert(*connection, "test.c", document(1, "before the crash"), kJournaled));
    }
    // Kept for the comparison below, since restart replaces the TestServer that knows this port.
    const int crashedPort = cluster.port(1);
    // Ended by a signal, the member answers 128 + the signal: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(unittest::kKilledServerExitCode, cluster.kill(1));
    EXPECT_FALSE(connects(crashedPort));
    ASSERT_TRUE(cluster.restart(1)) << cluster.member(1).log();
    EXPECT_EQ(crashedPort, cluster.port(1));
    EXPECT_TRUE(ledger.heldBy(*cluster.connect(1)));

    ASSERT_TRUE(cluster.stop(2));
    // The system still accepts connections on a stopped process's listening socket, so connecting
    // works while the ping below runs into its short time-out.
    EXPECT_TRUE(connects(cluster.port(2)));
    EXPECT_FALSE(answersPing(cluster.port(2), kUnansweredSeconds));
    ASSERT_TRUE(cluster.resume(2));
    EXPECT_TRUE(cluster.commandReaches(2, "admin", fromjson("{ping: 1}"), pingOk));

    // A hung member restarted: ended in order once continued.
    ASSERT_TRUE(cluster.stop(0));
    // The member has not ended, so restart first shuts it down with SIGTERM; kAny then starts the
    // new server with port 0.
    ASSERT_TRUE(cluster.restart(0, RestartPort::kAny)) << cluster.member(0).log();
    EXPECT_EQ("127.0.0.1:" + std::to_string(cluster.port(0)), cluster.host(0));
    EXPECT_TRUE(cluster.commandReaches(0, "admin", fromjson("{ping: 1}"), pingOk));
    // Exit code 0 shows an orderly end; a member that had to be killed after the wait would answer
    // 137.
    EXPECT_EQ(0, cluster.shutdown(0)) << cluster.member(0).log();
}

TEST(TestClusterTest, EachMemberStartsWithItsOwnFlags) {
    TestCluster cluster(std::vector<std::vector<std::string>>{
        {"--setParameter", "enableTestCommands=1"}, {"--setParameter", "enableTestCommands=0"}});
    ASSERT_TRUE(cluster.allListening());
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        // The two members get opposite values, so flags that were shared or swapped would fail for
        // at least one of them.
        const int expected = i == 0 ? 1 : 0;
        BSONObj reply;
        EXPECT_TRUE(cluster.commandReaches(
            i, "admin", fromjson("{getParameter: 1, enableTestCommands: 1}"),
            [expected](const BSONObj& r) { return r.getField("enableTestCommands").numberInt() == expected; }, &reply))
            << reply;
    }
}

// In a child, a test fails half way with one member stopped and one
// crashed: the cluster still ends and reaps every member, so that no port
// of it is left listening once the child is gone.
TEST(TestClusterTest, NoMemberOutlivesAFailingTest) {
    unittest::TempDir dir("reaped");
    const std::string portsFile = dir.file("ports");
    // Differs from the 1 the child exits with when it recorded anything other than exactly one
    // fatal failure, so an unexpected extra failure is not taken for the intended one.
    constexpr int kChildFailed = 7;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                [&] {
                    // Lives inside the lambda because ASSERT_TRUE returns from it: that return
                    // destroys the cluster before std::_Exit, which runs no destructors.
                    TestCluster cluster(3);
                    std::ofstream ports(portsFile);
                    for (std::size_t i = 0; i < cluster.size(); ++i)
                        ports << cluster.port(i) << "\n";
                    ports.close();
                    // With member 0 left running, the cluster's end meets a running, a stopped and
                    // a crashed member at once.
                    cluster.stop(1);
                    cluster.kill(2);
                    ASSERT_TRUE(false) << "the test fails here";
                }();
            }
            std::_Exit(results.size() == 1 && results.GetTestPartResult(0).fatally_failed() ? kChildFailed : 1);
        },
        ::testing::ExitedWithCode(kChildFailed), "");
    std::ifstream ports(portsFile);
    std::vector<int> listed;
    for (int port = 0; ports >> port;)
        listed.push_back(port);
    // Without this check an empty or short list would let the loop below pass without testing
    // every port.
    ASSERT_EQ(3u, listed.size());
    for (const int port : listed)
        EXPECT_FALSE(connects(port)) << port;
}

TEST(TestClusterTest, TheProxyCutsAndRestoresAMember) {
    TestServer server;
    LoopbackProxy proxy(server.port());
    EXPECT_TRUE(answersPing(proxy.port()));

    DBClientConnection held(false, nullptr, kAnsweredSeconds);
    std::string errmsg;
    ASSERT_TRUE(held.connect(HostAndPort("127.0.0.1", proxy.port()), errmsg)) << errmsg;
    BSONObj reply;
    EXPECT_TRUE(held.runCommand("admin", fromjson("{ping: 1}"), reply)) << reply;

    proxy.cut();
    // This connection worked before the cut, so the failure shows that established connections are
    // cut too, not just new ones refused.
    EXPECT_THROW(held.runCommand("admin", fromjson("{ping: 1}"), reply), DBException);
    EXPECT_FALSE(answersPing(proxy.port()));
    // Reached directly, the server still answers: only the way through the proxy is gone.
    EXPECT_TRUE(answersPing(server.port()));
    EXPECT_LE(1u, proxy.refused());

    proxy.restore();
    EXPECT_TRUE(answersPing(proxy.port()));
    // The three are the first ping, the held connection and the ping after restore; the attempt
    // during the cut and the direct ping do not count.
    EXPECT_EQ(3u, proxy.forwarded());
}

TEST(TestClusterTest, TheLedgerCatchesAMissingOrChangedWrite) {
    TestServer server;
    DBClientConnection connection;
    unittest::connectTo(server, &connection);

    WriteLedger ledger;
    for (int id = 1; id <= 3; ++id)
        ASSERT_TRUE(ledger.insert(connection, "test.c", document(id, "kept"), kJournaled));
    EXPECT_EQ(3u, ledger.size());
    EXPECT_TRUE(ledger.heldBy(connection));

    BSONObj refused;
    // The duplicate key sets err in the getLastError reply, so the ledger records nothing and its
    // size stays 3.
    EXPECT_FALSE(ledger.insert(connection, "test.c", document(1, "a duplicate _id"), kJournaled, &refused));
    EXPECT_EQ(11000, refused.getField("code").numberInt()) << refused;
    EXPECT_EQ(3u, ledger.size());

    // Both changes go round the ledger, which still expects "kept" for all three: document 2 is
    // now missing, 3 differs and 1 is intact.
    connection.remove("test.c", Query(fromjson("{_id: 2}")));
    connection.update("test.c", Query(fromjson("{_id: 3}")), document(3, "changed"));
    const ::testing::AssertionResult held = ledger.heldBy(connection);
    ASSERT_FALSE(held);
    const std::string faults = held.message();
    EXPECT_NE(std::string::npos, faults.find("missing from test.c: { _id: 2, text: \"kept\" }")) << faults;
    EXPECT_NE(std::string::npos, faults.find("holds { _id: 3, text: \"changed\" } instead of")) << faults;
    // The intact document must not be listed; the comma ends the number, so an _id such as 10
    // would not match.
    EXPECT_EQ(std::string::npos, faults.find("_id: 1,")) << faults;
}

}  // namespace
}  // namespace telvo
