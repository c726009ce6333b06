/*
 * Runs shard connections against fake servers on loopback and checks where each connection ends
 * up: idle in the thread, in the shared pool, or closed. The fixture registers two shards, and
 * most test bodies run on a fresh thread, whose table starts empty and is given up when the thread
 * ends. Results are read from the thread's statistics, the shared pool's counters and the servers'
 * view of open connections. A recording version manager is hooked in where the checks and resets
 * themselves matter. Tests that raise the shutdown flag or risk a throwing destructor run in a
 * child process.
 */
#include "telvo/s/routing/shard_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/connpool.h"
#include "telvo/client/connpool_test_support.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

using sharding_test::clearShardRegistry;
using sharding_test::FakeCatalog;
using sharding_test::FakeServer;
using sharding_test::registerShard;
using unittest::failsVerify;
using unittest::jsonArray;

// A version manager that records the checks it is asked for and calls
// connections versionable when told to.
class RecordingManager : public VersionManager {
public:
    bool isVersionableCB(DBClientBase*) override {
        return versionable;
    }
    // The overload the per-thread check of a namespace uses. Each call leaves a line made of
    // address, namespace, flag and try number, ending for example in " a.b false 1".
    bool checkShardVersionCB(DBClientBase* conn, const std::string& ns, bool authoritative,
                             int tryNumber) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _checks.push_back(conn->getServerAddress() + " " + ns + (authoritative ? " true " : " false ") +
                          std::to_string(tryNumber));
        return false;
    }
    // The overload a handle's first get() uses. Its true is what setVersion() then reports.
    bool checkShardVersionCB(ShardConnection*, bool, int) override {
        ++connectionChecks;
        return true;
    }
    void resetShardVersionCB(DBClientBase*) override {
        // Counted before the failure, so a reset that throws still shows as tried.
        ++resets;
        verify(!resetFails);
    }

    // The checks asked for, sorted.
    std::vector<std::string> checks() const {
        std::lock_guard<std::mutex> lk(_mutex);
        // Sorted so that the tests do not depend on the order in which the registry lists the
        // shards.
        std::vector<std::string> sorted = _checks;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    bool versionable = false;
    bool resetFails = false;
    int connectionChecks = 0;
    int resets = 0;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _checks;
};

// Two shards on loopback, s0 and s1, registered at their addresses. Each
// test uses the connections of a thread of its own, which end with it.
class ShardConnectionTest : public ::testing::Test {
protected:
    // Uses the address of _config, which therefore has to be declared before _catalog.
    ShardConnectionTest() : _catalog(_config.host()) {
        clearShardRegistry();
        registerShard("s0", addr(0));
        registerShard("s1", addr(1));
        // A port may come again in a later test; the pool's counts of its
        // address go on.
        for (int shard = 0; shard < 2; ++shard)
            _createdBefore[shard] = shardPoolCreated(addr(shard));
    }
    ~ShardConnectionTest() override {
        // The shared pool outlives the test, so connections left in it would count in the next
        // test's shardPoolAvailable().
        shardConnectionPool().clear();
        clearShardRegistry();
    }

    std::string addr(int shard) const {
        return _shards[shard].host();
    }
    // The statistics list hosts in string order, not by port number: "x:10000" comes before
    // "x:9000". Expected arrays for both shards are built from this.
    std::vector<std::string> sortedAddrs() const {
        std::vector<std::string> all = {addr(0), addr(1)};
        std::sort(all.begin(), all.end());
        return all;
    }

    // The join waits for the end of the thread and of its connection table, so afterwards the idle
    // connections have already been released or closed. A failed ASSERT inside the body leaves
    // only the body, and the test goes on after the call.
    static void onOwnThread(const std::function<void()>& body) {
        std::thread(body).join();
    }
    // The calling thread's statistics.
    static BSONObj threadInfo() {
        BSONObjBuilder b;
        // Meant to be called inside a body of onOwnThread; elsewhere it would make a table for the
        // test's main thread.
        ClientConnections::threadInstance()->appendInfo(b);
        return b.obj();
    }
    // The documents are compared byte by byte, so field order and types must match appendInfo:
    // created is a long long, as in the entry.
    static BSONObj hostInfo(const std::string& host, long long created, bool avail) {
        return BSONObjBuilder().append("host", host).append("created", created).append("avail", avail).obj();
    }
    static BSONObj arrayOf(const std::vector<BSONObj>& docs) {
        BSONArrayBuilder array;
        for (const BSONObj& doc : docs)
            array.append(doc);
        return array.arr();
    }
    // The connections shardConnectionPool made for the shard in this test.
    long long shardPoolCreated(int shard) const {
        // With 3 connections counted for the address when the fixture was built and 4 now, this
        // gives 1.
        return shardPoolCreated(addr(shard)) - _createdBefore[shard];
    }
    // The connections shardConnectionPool made for addr.
    static long long shardPoolCreated(const std::string& addr) {
        BSONObjBuilder b;
        shardConnectionPool().appendInfo(b);
        // The pool lists an address under a key ending in "::0". One it has not met has to read as
        // 0, which the fixture's constructor counts on.
        return b.obj().getObjectField("hosts").getObjectField(addr + "::0").getField("created").numberLong();
    }
    // Idle connections in the shared pool for all addresses together; those idle in a thread's
    // table are not among them.
    static int shardPoolAvailable() {
        BSONObjBuilder b;
        shardConnectionPool().appendInfo(b);
        return b.obj().getField("totalAvailable").numberInt();
    }

    // Declared first because the catalog hook is built from its address.
    FakeServer _config;
    unittest::ScopedHook<CatalogFace, FakeCatalog> _catalog;
    FakeServer _shards[2];
    long long _createdBefore[2] = {0, 0};
};

TEST_F(ShardConnectionTest, AThreadChecksANamespaceOnEveryShardOnceUntilItIsForgotten) {
    unittest::ScopedHook<VersionManager, RecordingManager> manager;
    onOwnThread([&] {
        // The constructor alone runs the namespace check, which asks both shards although only
        // shard 0 is wanted.
        ShardConnection first(addr(0), "a.b");
        EXPECT_NE(first.get(), nullptr);
        first.done();
        const std::vector<std::string> once = {sortedAddrs()[0] + " a.b false 1", sortedAddrs()[1] + " a.b false 1"};
        EXPECT_EQ(manager->checks(), once);

        // Neither another shard under the same namespace nor an empty namespace brings a new
        // check, so the record stays at two lines.
        ShardConnection again(addr(1), "a.b");
        again.done();
        ShardConnection noNamespace(addr(0), "");
        noNamespace.done();
        EXPECT_EQ(manager->checks(), once);

        ShardConnection::forgetNamespace("a.b");
        ShardConnection afterForget(addr(0), "a.b");
        afterForget.done();
        // Two checks from the first use and two after forgetting, one per shard each time.
        EXPECT_EQ(manager->checks().size(), 4u);

        // One connection per shard, made by the first check and idle again.
        BSONObjBuilder expected;
        expected.appendArray("hosts", arrayOf({hostInfo(sortedAddrs()[0], 1, true), hostInfo(sortedAddrs()[1], 1, true)}));
        expected.appendArray("seenNS", jsonArray("['a.b']"));
        EXPECT_TRUE(threadInfo().binaryEqual(expected.obj())) << threadInfo();
        for (int shard = 0; shard < 2; ++shard)
            EXPECT_EQ(shardPoolCreated(shard), 1);

        // sync asks each idle connection for its last error.
        ShardConnection::sync();
        // One command per server also shows that connecting and the recorded checks sent no
        // command of their own.
        for (const FakeServer& shard : _shards) {
            const std::vector<client_test::Asked> commands = shard.commands();
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0].ns, "admin.$cmd");
            EXPECT_EQ(commands[0].command(), "getlasterror");
        }
    });
}

TEST_F(ShardConnectionTest, ASecondConnectionToOneHostGoesToTheSharedPoolWithAWarning) {
    onOwnThread([&] {
        unittest::LogCapture logs;
        ShardConnection first(addr(0), "");
        // The first handle still holds its connection, so nothing is idle and a second one is
        // made.
        ShardConnection second(addr(0), "");
        EXPECT_NE(first.get(), second.get());
        // Order decides the outcome: the first one back becomes idle, and the second finds the
        // place taken and goes to the shared pool.
        first.done();
        second.done();
        EXPECT_EQ(logs.count("Detected additional sharded connection in the thread local pool for " + addr(0)), 1);
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 2, true)})));
        EXPECT_EQ(shardPoolAvailable(), 1);

        // The idle one is taken again; nothing new is made.
        ShardConnection third(addr(0), "");
        third.done();
        EXPECT_EQ(shardPoolCreated(0), 2);
    });
}

// After each response the thread gives its idle connections to the shared
// pool; clearing the pools forgets them altogether.
TEST_F(ShardConnectionTest, AThreadReleasesItsIdleConnectionsToTheSharedPool) {
    onOwnThread([&] {
        ShardConnection c(addr(0), "");
        c.done();
        ShardConnection::releaseThreadConnections();
        // The entry stays after the release with its count of 1; only the idle connection has left
        // it.
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 1, false)})));
        EXPECT_EQ(shardPoolAvailable(), 1);

        // The next use takes it from the shared pool: the thread makes one
        // more, the shared pool none.
        ShardConnection again(addr(0), "");
        again.done();
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 2, true)})));
        EXPECT_EQ(shardPoolCreated(0), 1);
        EXPECT_EQ(shardPoolAvailable(), 0);

        ShardConnection::clearPools();
        // Unlike a release, clearing removes the entries too, so the host is gone from the
        // statistics and its count starts again.
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().isEmpty());
        // The shared pool was already empty, so the connection that closes here is the one that
        // was idle in the thread.
        EXPECT_TRUE(_shards[0].loopback().waitForNoOpenConnections());
    });
}

TEST_F(ShardConnectionTest, ABadConnectionHandedBackNeverBecomesIdle) {
    onOwnThread([&] {
        ShardConnection c(addr(0), "");
        // The server must have accepted the connection before it can close it from its side.
        ASSERT_TRUE(_shards[0].loopback().waitForConnections(1));
        ASSERT_TRUE(client_test::failThroughServerClose(_shards[0].loopback(), *c.get()));
        c.done();
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 1, false)})));
        // The bad connection was handed to the shared pool, which did not keep it for reuse
        // either.
        EXPECT_EQ(shardPoolAvailable(), 0);
        // After done() the handle holds nothing, so get() fails its verify rather than returning
        // null.
        EXPECT_TRUE(failsVerify([&] { c.get(); }, "_conn"));
    });
}

TEST_F(ShardConnectionTest, OneDestroyedWithoutDoneClosesAHealthyConnectionAndPoolsAFailedOne) {
    onOwnThread([&] {
        const std::string line = "sharded connection to " + addr(0) + " not being returned to the pool";
        {
            // Lives longer than the handle in the inner block, so the line written by the
            // destructor is still caught.
            unittest::LogCapture logs;
            {
                ShardConnection c(addr(0), "");
                c.get();
            }
            EXPECT_EQ(logs.count(line), 1);
            EXPECT_TRUE(_shards[0].loopback().waitForNoOpenConnections());
        }
        {
            unittest::LogCapture logs;
            {
                ShardConnection c(addr(0), "");
                // Waits for 2 because the count includes the connection that was closed in the
                // first block.
                ASSERT_TRUE(_shards[0].loopback().waitForConnections(2));
                ASSERT_TRUE(client_test::failThroughServerClose(_shards[0].loopback(), *c.get()));
            }
            // A failed connection is given up without this line, which is kept for healthy ones
            // that someone forgot to hand back.
            EXPECT_EQ(logs.count(line), 0);
        }
        // The count of 2 is one connection from each block, and neither became idle.
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 2, false)})));
        EXPECT_EQ(shardPoolAvailable(), 0);
    });
}

TEST_F(ShardConnectionTest, KillResetsAVersionableConnectionAndClosesIt) {
    unittest::ScopedHook<VersionManager, RecordingManager> manager;
    manager->versionable = true;
    onOwnThread([&] {
        ShardConnection c(addr(0), "");
        // Killed without a get(), so no version was set through the handle; the reset depends only
        // on the connection being versionable.
        c.kill();
        EXPECT_FALSE(c.ok());
        EXPECT_EQ(manager->resets, 1);
        EXPECT_TRUE(_shards[0].loopback().waitForNoOpenConnections());
        // Making the connection stays counted, but a killed one is not kept idle.
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 1, false)})));
    });
}

TEST_F(ShardConnectionTest, AStaleConfigReplyGivesTheConnectionBackAndThrows) {
    // Both replies are refusals. Only the code tells a stale version, which throws, from an
    // ordinary failure, which returns false.
    _shards[0].setReplyTo("count", "{ok: 0, code: 13388, errmsg: 'stale here', ns: 'a.b'}");
    _shards[0].setReplyTo("distinct", "{ok: 0, code: 2, errmsg: 'other'}");
    onOwnThread([&] {
        ShardConnection c(addr(0), "");
        BSONObj reply;
        EXPECT_FALSE(c.runCommand("test", fromjson("{distinct: 'x'}"), reply));
        EXPECT_EQ(reply.getField("errmsg").str(), "other");
        // After an ordinary refusal the handle keeps its connection, so the next command can run
        // on it.
        EXPECT_TRUE(c.ok());
        try {
            c.runCommand("test", fromjson("{count: 'x'}"), reply);
            ADD_FAILURE() << "nothing thrown";
        } catch (const RecvStaleConfigException& e) {
            // The exception carries a code of its own, not the 13388 of the reply.
            EXPECT_EQ(e.getCode(), 9996);
            // Searching backwards from position 0 can match only at the start, so the reply's
            // message has to open the exception's text.
            EXPECT_EQ(std::string(e.what()).rfind("stale here", 0), 0u) << e.what();
        }
        EXPECT_FALSE(c.ok());
        // The stale reply came over a healthy connection, so it went back to the thread as idle
        // instead of being closed.
        EXPECT_TRUE(threadInfo().getField("hosts").Obj().binaryEqual(arrayOf({hostInfo(addr(0), 1, true)})));
    });
}

TEST_F(ShardConnectionTest, PoolStatsListEveryThreadsConnections) {
    Command* const command = Command::findCommand("shardConnPoolStats");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->lockType(), 0);
    EXPECT_TRUE(command->slaveOk());
    EXPECT_FALSE(command->adminOnly());
    std::ostringstream help;
    command->help(help);
    EXPECT_EQ(help.str(), "stats about the shard connection pool");
    std::vector<Privilege> privileges;
    BSONObj request = fromjson("{shardConnPoolStats: 1}");
    command->addRequiredPrivileges("test", request, &privileges);
    ASSERT_EQ(privileges.size(), 1u);
    EXPECT_TRUE(privileges[0].getResourcePattern() == ResourcePattern::forClusterResource());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::connPoolStats));

    // The first latch tells that both threads have handed their connections back. The second keeps
    // the threads alive while the command runs, since a thread that ended would have left the
    // registry.
    std::latch used(2);
    std::latch asked(1);
    auto user = [&](int shard, const std::string& ns) {
        // The shard and namespace are copied because they are parameters of the outer call, which
        // has returned by the time the thread runs. The latches outlive both threads and are taken
        // by reference.
        return [&, shard, ns] {
            ShardConnection c(addr(shard), ns);
            c.done();
            used.count_down();
            asked.wait();
        };
    };
    std::thread one(user(0, "a.one"));
    std::thread two(user(1, "a.two"));
    used.wait();
    BSONObjBuilder result;
    std::string errmsg;
    const bool ran = command->run("test", request, 0, errmsg, result, false);
    // The threads are let go and joined before the result is asserted. An ASSERT that returned
    // earlier would destroy threads still joinable, which ends the process.
    asked.count_down();
    one.join();
    two.join();
    ASSERT_TRUE(ran);

    const BSONObj reply = result.obj();
    std::vector<std::string> fields;
    for (BSONObjIterator it(reply); it.hasMore();)
        fields.push_back(it.next().fieldName());
    // The pool's own fields come first and the threads of the registry are added last.
    EXPECT_EQ(fields, (std::vector<std::string>{"hosts", "replicaSets", "createdByType", "totalAvailable",
                                                 "totalCreated", "threads"}));
    // Each thread used one shard, but the check of its namespace connected it to both, so both
    // threads show the same two hosts.
    const BSONObj everyShard =
        arrayOf({hostInfo(sortedAddrs()[0], 1, true), hostInfo(sortedAddrs()[1], 1, true)});
    int found = 0;
    for (BSONObjIterator it(reply.getObjectField("threads")); it.hasMore();) {
        const BSONObj thread = it.next().Obj();
        const BSONObj seen = thread.getObjectField("seenNS");
        // Other threads of the process may have tables in the registry too, so the two wanted ones
        // are picked out by their namespaces and then counted.
        if (seen.binaryEqual(jsonArray("['a.one']")) || seen.binaryEqual(jsonArray("['a.two']"))) {
            ++found;
            EXPECT_TRUE(thread.getObjectField("hosts").binaryEqual(everyShard)) << thread;
        }
    }
    EXPECT_EQ(found, 2) << reply;
}

TEST_F(ShardConnectionTest, ReleaseConnectionsAfterResponseTakesOnlyTrue) {
    ServerParameter* const parameter =
        ServerParameterSet::getGlobal()->getMap().at("releaseConnectionsAfterResponse");
    EXPECT_TRUE(parameter->allowedToChangeAtStartup());
    EXPECT_TRUE(parameter->allowedToChangeAtRuntime());
    // Reads the value back through the parameter's own output, so the test sees what the
    // statistics of parameters would show.
    auto value = [&] {
        BSONObjBuilder b;
        parameter->append(b, "v");
        return b.obj().getField("v").trueValue();
    };
    EXPECT_TRUE(parameter->set(BSONObjBuilder().append("v", true).obj().firstElement()).isOK());
    EXPECT_TRUE(value());
    const Status refused = parameter->set(BSONObjBuilder().append("v", false).obj().firstElement());
    EXPECT_EQ(refused.code(), ErrorCode::BadValue);
    EXPECT_EQ(refused.reason(), "releaseConnectionAfterResponse is always true in v2.6 and above");
    // The text form must be refused as well as the typed one.
    EXPECT_FALSE(parameter->setFromString("false").isOK());
    // Both refused attempts came after an accepted true, so this shows that they changed nothing.
    EXPECT_TRUE(value());
}

// Every query of a sharded collection passes its chunk manager; with a
// version manager that versions no connection the manager is ignored.
TEST_F(ShardConnectionTest, AChunkManagerIsIgnoredOnAConnectionThatTakesNoVersions) {
    const auto chunkManager = std::make_shared<const ChunkManager>("a.b", ShardKeyPattern(fromjson("{a: 1}")), false);
    onOwnThread([&] {
        // The namespace matches the manager's, but the connection is not versionable, so the
        // comparison of the two is not reached.
        ShardConnection c(addr(0), "a.b", chunkManager);
        EXPECT_NO_THROW(c.get());
        EXPECT_FALSE(c.setVersion());
        c.done();

        ShardConnection noNamespace(addr(0), "", chunkManager);
        // With no namespace, a manager fails the verify. The expected text must match its
        // expression including the space after the exclamation mark.
        EXPECT_TRUE(failsVerify([&] { noNamespace.get(); }, "! _manager"));
        // The failed get() left the connection in the handle, so it still has to be handed back.
        noNamespace.done();
    });
}

TEST_F(ShardConnectionTest, AVersionableConnectionIsVersionedOnceForItsManagersNamespace) {
    unittest::ScopedHook<VersionManager, RecordingManager> manager;
    manager->versionable = true;
    const auto chunkManager = std::make_shared<const ChunkManager>("a.b", ShardKeyPattern(fromjson("{a: 1}")), false);
    onOwnThread([&] {
        ShardConnection c(addr(0), "a.b", chunkManager);
        // Asking for the result runs the deferred set-up, so the get() after it finds the work
        // done and the count stays at 1.
        EXPECT_TRUE(c.setVersion());
        c.get();
        EXPECT_EQ(manager->connectionChecks, 1);
        c.done();

        // The manager is for "a.b" and the handle for "x.y", so the first get() fails before the
        // version manager is asked.
        ShardConnection other(addr(0), "x.y", chunkManager);
        EXPECT_TRUE(failsVerify([&] { other.get(); }, "_manager->getns() == _ns"));
        other.done();
        // Handing a connection back leaves its version alone; only giving it up resets it.
        EXPECT_EQ(manager->resets, 0);
    });
}

TEST_F(ShardConnectionTest, AThreadThatEndsDuringShutdownClosesItsIdleConnections) {
    // The shutdown flag holds for the whole process, so it is raised only in a child, where it
    // cannot reach the other tests.
    unittest::expectInChild([&] {
        onOwnThread([&] {
            ShardConnection c(addr(0), "");
            c.done();
            // Raised after done(), so the connection is already idle in the thread's table when
            // the thread ends and the table meets the shutdown.
            exitCallCount.store(1);
        });
        EXPECT_TRUE(_shards[0].loopback().waitForNoOpenConnections());
        // Without shutdown the ending thread would have released its connection here, and the
        // count would be 1.
        EXPECT_EQ(shardPoolAvailable(), 0);
    });
}

// A destructor that gives a connection up goes on past a failed check of
// the version manager: the failure is logged, the connection closed. Each
// case runs in a child, where a throwing destructor ends the process.
TEST_F(ShardConnectionTest, AFailedResetWhileConnectionsAreGivenUpIsLoggedNotThrown) {
    // The start of the log line to expect, without the address, and the work that leads to it on a
    // thread of its own.
    struct Case {
        const char* logged;
        std::function<void(const std::string& addr)> onThread;
    };
    const std::vector<Case> cases = {
        {"error while resetting connection to ",  // the thread's pool ends during shutdown
         [](const std::string& addr) {
             ShardConnection c(addr, "");
             c.done();
             exitCallCount.store(1);
         }},
        {"error while giving up connection to ",  // a connection never given back
         [](const std::string& addr) {
             // No shutdown here: the handle's destructor kills the healthy connection, and the
             // reset inside fails after ownership has left the handle.
             ShardConnection c(addr, "");
             c.get();
         }},
    };
    for (const Case& c : cases) {
        unittest::expectInChild([&] {
            unittest::ScopedHook<VersionManager, RecordingManager> manager;
            manager->versionable = true;
            manager->resetFails = true;
            unittest::LogCapture logs;
            // Returns after the thread has ended, so the first case's table has been taken apart
            // before the counts are read.
            onOwnThread([&] { c.onThread(addr(0)); });
            // One reset in each case: the thread's end makes it in the first, the handle's
            // destructor in the second, and a failed one is not tried again.
            EXPECT_EQ(manager->resets, 1);
            EXPECT_EQ(logs.count(c.logged + addr(0)), 1);
            EXPECT_TRUE(_shards[0].loopback().waitForNoOpenConnections());
        });
    }
}

}  // namespace
}  // namespace telvo
