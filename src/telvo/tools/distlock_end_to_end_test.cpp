// End-to-end tests of the distributed lock against test servers acting as
// config servers: the first acquisition, a second holder refused, the
// takeover of a holder that stopped pinging, the release conditioned on its
// acquisition, the lazy unlocks each pinger frees on its own config servers
// only once they are confirmed, and the test commands over three config
// servers with skewed clocks.
//
// The lock runs in this test process; the holders are threads built with
// the per-thread flag, each its own holder identity with its own pinger,
// which every test stops before its servers go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/catalog/distlock.h"
#include "telvo/s/catalog/types/type_lockpings.h"
#include "telvo/s/catalog/types/type_locks.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;
using unittest::waitUntil;
using unittest::waitUntilPaced;

const std::vector<std::string> kTestCommands = {"--setParameter", "enableTestCommands=1"};

// A short lock timeout: pings every 100 ms, takeover after 3 s of silence.
constexpr unsigned long long kShortTimeoutMillis = 3000;

// Runs body on a thread of its own, so that its per-thread locks have a
// holder identity of their own, and waits for it. An exception the body
// lets out (a config server gone, say) fails the test.
template <typename Body>
void onOwnThread(Body body) {
    platform::startThread([&] {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the holder's thread ended with an exception: " << e.what();
        }
    }).join();
}

// Stops the pingers of the locks at the end of a test, before its servers
// go, and empties the pool.
class PingerStopper {
public:
    void add(DistributedLock* lock) {
        _locks.push_back(lock);
    }
    ~PingerStopper() {
        for (DistributedLock* lock : _locks) {
            try {
                DistributedLock::killPinger(*lock);
            } catch (const DBException&) {
                // Already stopped through another lock of the same holder.
            }
        }
        ScopedDbConnection::clearGlobalPool();
    }

private:
    std::vector<DistributedLock*> _locks;
};

BSONObj lockDocument(DBClientBase& conn, const std::string& name) {
    return conn.findOne(LocksType::ConfigNS, Query(BSONObjBuilder().append("_id", name).obj())).getOwned();
}

class DistLockEndToEndTest : public ::testing::Test {
protected:
    ~DistLockEndToEndTest() override {
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Log());
    }
};

TEST_F(DistLockEndToEndTest, OneConfigServerLocksRefusesTakesOverAndReleasesByTs) {
    TestCluster cluster(1);
    ASSERT_TRUE(cluster.allListening());
    const ConnectionString config(HostAndPort("127.0.0.1", cluster.port(0)));
    const std::string name = "test.dropped";
    auto conn = cluster.connect(0);
    WriteLedger ledger;

    std::unique_ptr<DistributedLock> holder;
    std::unique_ptr<DistributedLock> contender;
    // Whether lock's process has a ping on the config server.
    const auto pinged = [&](const DistributedLock& lock) {
        return !conn->findOne(LockpingsType::ConfigNS, Query(BSONObjBuilder().append("_id", lock.getProcessId()).obj()))
                    .isEmpty();
    };
    PingerStopper stopper;
    BSONObj held;
    onOwnThread([&] {
        holder = std::make_unique<DistributedLock>(config, name, kShortTimeoutMillis, true);
        stopper.add(holder.get());
        ASSERT_TRUE(holder->lock_try("drop", false, &held));
    });
    EXPECT_EQ(held.getField("state").numberInt(), 2) << held;
    EXPECT_EQ(held.getField("process").str(), holder->getProcessId()) << held;
    EXPECT_EQ(held.getField("why").str(), "drop") << held;
    EXPECT_EQ(held.getField("ts").type(), ObjectId) << held;
    EXPECT_EQ(held.getField("when").type(), Date) << held;
    EXPECT_TRUE(lockDocument(*conn, name).binaryEqual(held)) << lockDocument(*conn, name);
    EXPECT_TRUE(ledger.insert(*conn, "test.underLock", BSONObjBuilder().append("_id", 1).append("by", "holder").obj()));

    // A second holder identity is refused while the holder pings.
    unittest::LogCapture capture;
    logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(1));
    BSONObj seen;
    onOwnThread([&] {
        contender = std::make_unique<DistributedLock>(config, name, kShortTimeoutMillis, true);
        stopper.add(contender.get());
        EXPECT_FALSE(contender->lock_try("split", false, &seen));
    });
    EXPECT_TRUE(seen.binaryEqual(held)) << seen;
    EXPECT_EQ(capture.count("could not force lock '" + name + "/" + holder->getProcessId() +
                            "' because elapsed time 0 <= takeover time 3000"),
              1);
    logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Log());
    std::string reason;
    EXPECT_TRUE(holder->checkStatus(0, &reason)) << reason;
    EXPECT_FALSE(contender->checkStatus(0, &reason));
    EXPECT_EQ(reason, "lock " + name + " is currently being held by another process (" + holder->getProcessId() + ")");

    // The holder stops pinging, once its pinger has pinged: after a lock
    // timeout on the config server's clock the contender forces the lock and
    // takes it with a new ts.
    ASSERT_TRUE(waitUntil([&] { return pinged(*holder); }));
    ASSERT_TRUE(DistributedLock::killPinger(*holder));
    BSONObj taken;
    onOwnThread([&] {
        EXPECT_TRUE(waitUntilPaced([&] { return contender->lock_try("split", false, &taken); }, std::chrono::seconds(30)));
    });
    ASSERT_EQ(taken.getField("state").numberInt(), 2) << taken;
    EXPECT_EQ(taken.getField("process").str(), contender->getProcessId()) << taken;
    EXPECT_NE(taken.getField("ts").oid(), held.getField("ts").oid());
    EXPECT_TRUE(ledger.insert(*conn, "test.underLock", BSONObjBuilder().append("_id", 2).append("by", "contender").obj()));

    // The old holder's release names its own ts: it frees nothing, and its
    // ts goes to the lazy unlocks, which the contender's pinger settles.
    holder->unlock(&held);
    EXPECT_TRUE(lockDocument(*conn, name).binaryEqual(taken)) << lockDocument(*conn, name);
    EXPECT_FALSE(holder->checkStatus(0, &reason));
    EXPECT_TRUE(waitUntil([&] { return !lockPinger.isScheduledForLazyUnlock(config, held.getField("ts").oid()); }));
    EXPECT_TRUE(lockDocument(*conn, name).binaryEqual(taken)) << lockDocument(*conn, name);

    contender->unlock(&taken);
    const BSONObj freed = lockDocument(*conn, name);
    EXPECT_EQ(freed.getField("state").numberInt(), 0) << freed;
    EXPECT_EQ(freed.getField("ts").oid(), taken.getField("ts").oid()) << freed;
    // Both holders pinged; a pinger writes its pings on its own thread.
    for (DistributedLock* lock : {holder.get(), contender.get()})
        EXPECT_TRUE(waitUntil([&] { return pinged(*lock); })) << lock->getProcessId();
    EXPECT_TRUE(ledger.heldBy(*conn));
}

TEST_F(DistLockEndToEndTest, ReenteringKeepsTheTsAndASecondPlainTryIsRefused) {
    TestCluster cluster(1);
    ASSERT_TRUE(cluster.allListening());
    const ConnectionString config(HostAndPort("127.0.0.1", cluster.port(0)));
    std::unique_ptr<DistributedLock> lock;
    PingerStopper stopper;
    onOwnThread([&] {
        lock = std::make_unique<DistributedLock>(config, "reentered", kShortTimeoutMillis, true);
        stopper.add(lock.get());
        BSONObj first, again;
        ASSERT_TRUE(lock->lock_try("first", false, &first));
        EXPECT_TRUE(lock->lock_try("again", true, &again));
        EXPECT_EQ(again.getField("ts").oid(), first.getField("ts").oid());
        EXPECT_FALSE(lock->lock_try("plain", false));
        lock->unlock(&first);
        EXPECT_EQ(lockDocument(*cluster.connect(0), "reentered").getField("state").numberInt(), 0);
    });
}

// The routing layer's locks (a sharded drop's, a split's) come from the
// catalog face, which makes them as the config servers keep them.
TEST_F(DistLockEndToEndTest, TheCatalogFaceMakesTheLocksTheConfigServersKeep) {
    TestCluster cluster(1);
    ASSERT_TRUE(cluster.allListening());
    const ConnectionString config(HostAndPort("127.0.0.1", cluster.port(0)));
    // A lock of the same holder, through which the pinger stops.
    std::unique_ptr<DistributedLock> twin;
    PingerStopper stopper;
    onOwnThread([&] {
        const std::unique_ptr<DistributedLockFace> lock =
            catalogFace().makeDistributedLock(config, "test.routed", kShortTimeoutMillis, true);
        ASSERT_NE(lock, nullptr);
        twin = std::make_unique<DistributedLock>(config, "test.routed", kShortTimeoutMillis, true);
        stopper.add(twin.get());
        BSONObj held;
        ASSERT_TRUE(lock->lock_try("drop", false, &held, 0));
        const BSONObj stored = lockDocument(*cluster.connect(0), "test.routed");
        EXPECT_EQ(stored.getField("state").numberInt(), 2) << stored;
        EXPECT_EQ(stored.getField("why").str(), "drop") << stored;
        EXPECT_EQ(stored.getField("ts").oid(), held.getField("ts").oid()) << stored;
        lock->unlock(held);
        EXPECT_EQ(lockDocument(*cluster.connect(0), "test.routed").getField("state").numberInt(), 0);
    });
}

// A lock document held under ts on the server, written directly.
BSONObj heldLock(DBClientBase& conn, const std::string& name, const OID& ts) {
    const BSONObj doc = BSONObjBuilder()
                            .append("_id", name)
                            .append("state", 2)
                            .append("who", "w")
                            .append("process", "gone:1:1:1")
                            .append("why", "test")
                            .append("ts", ts)
                            .obj();
    conn.insert(LocksType::ConfigNS, doc);
    EXPECT_EQ(conn.getLastError(), "");
    return doc;
}

TEST_F(DistLockEndToEndTest, ALazyUnlockIsFreedOnItsOwnConfigServersOnlyOnceConfirmed) {
    TestCluster cluster(2);
    ASSERT_TRUE(cluster.allListening());
    const ConnectionString configA(HostAndPort("127.0.0.1", cluster.port(0)));
    const ConnectionString configB(HostAndPort("127.0.0.1", cluster.port(1)));
    auto connA = cluster.connect(0);
    auto connB = cluster.connect(1);
    OID lazyTs;
    lazyTs.init();
    heldLock(*connA, "lazy", lazyTs);
    // A free lock and a unique index on the state make A's release fail.
    connA->insert(LocksType::ConfigNS, fromjson("{_id: 'free', state: 0, who: ''}"));
    ASSERT_EQ(connA->getLastError(), "");
    connA->ensureIndex(LocksType::ConfigNS, fromjson("{state: 1}"), true);
    lockPinger.addLazyUnlock(configA, lazyTs);

    std::unique_ptr<DistributedLock> onB;
    std::unique_ptr<DistributedLock> onA;
    // After the locks: it stops their pingers before they go.
    PingerStopper stopper;
    // 0 until the process has pinged.
    const auto pingOf = [](DBClientBase& conn, const std::string& process) -> unsigned long long {
        const BSONObj doc =
            conn.findOne(LockpingsType::ConfigNS, Query(BSONObjBuilder().append("_id", process).obj())).getOwned();
        const BSONElement ping = doc.getField("ping");
        return ping.type() == Date ? ping.date().millis : 0;
    };
    // B's pinger works through its own list only: A's entry stays.
    onOwnThread([&] {
        onB = std::make_unique<DistributedLock>(configB, "b", kShortTimeoutMillis, true);
        stopper.add(onB.get());
        BSONObj doc;
        ASSERT_TRUE(onB->lock_try("b", false, &doc));
    });
    ASSERT_TRUE(waitUntilPaced([&] { return pingOf(*connB, onB->getProcessId()) != 0; }));
    const unsigned long long firstPingB = pingOf(*connB, onB->getProcessId());
    ASSERT_TRUE(waitUntilPaced([&] { return pingOf(*connB, onB->getProcessId()) > firstPingB + 250; }));
    EXPECT_TRUE(lockPinger.isScheduledForLazyUnlock(configA, lazyTs));

    // A's pinger tries, fails on the unique index, and keeps the entry.
    onOwnThread([&] {
        onA = std::make_unique<DistributedLock>(configA, "a", kShortTimeoutMillis, true);
        stopper.add(onA.get());
        BSONObj doc;
        onA->lock_try("a", false, &doc);
    });
    ASSERT_TRUE(waitUntilPaced([&] { return pingOf(*connA, onA->getProcessId()) != 0; }));
    const unsigned long long firstPingA = pingOf(*connA, onA->getProcessId());
    ASSERT_TRUE(waitUntilPaced([&] { return pingOf(*connA, onA->getProcessId()) > firstPingA + 250; }));
    EXPECT_TRUE(lockPinger.isScheduledForLazyUnlock(configA, lazyTs));
    EXPECT_EQ(lockDocument(*connA, "lazy").getField("state").numberInt(), 2);

    // Once the release can succeed, A's pinger frees it and drops the entry.
    connA->remove(LocksType::ConfigNS, Query(fromjson("{_id: 'free'}")));
    ASSERT_EQ(connA->getLastError(), "");
    EXPECT_TRUE(waitUntil([&] { return !lockPinger.isScheduledForLazyUnlock(configA, lazyTs); }));
    EXPECT_EQ(lockDocument(*connA, "lazy").getField("state").numberInt(), 0);
    EXPECT_EQ(lockDocument(*connA, "lazy").getField("ts").oid(), lazyTs);
}

BSONObj runOn(TestCluster& cluster, std::size_t i, const BSONObj& command) {
    auto conn = cluster.connect(i);
    BSONObj reply;
    conn->runCommand("admin", command, reply);
    return reply.getOwned();
}

BSONObj skewTo(TestCluster& cluster, std::size_t i, long long skew) {
    return runOn(cluster, i, BSONObjBuilder().append("_skewClockCommand", 1).append("skew", skew).obj());
}

TEST_F(DistLockEndToEndTest, TheSyncClusterTestLocksUnderSkewsWithinTheBoundAndRefusesBeyond) {
    // Three config servers and two testers, each tester a fresh holder.
    TestCluster cluster(5, kTestCommands);
    ASSERT_TRUE(cluster.allListening());
    const std::string hosts = cluster.host(0) + "," + cluster.host(1) + "," + cluster.host(2);

    // The default lock allows 30 s of spread between the config servers.
    EXPECT_TRUE(skewTo(cluster, 0, 10000).getField("ok").trueValue());
    EXPECT_TRUE(skewTo(cluster, 1, -10000).getField("ok").trueValue());
    const BSONObj within =
        runOn(cluster, 3, BSONObjBuilder().append("_testDistLockWithSyncCluster", 1).append("host", hosts).append("secs", 2).obj());
    EXPECT_TRUE(within.getField("ok").trueValue()) << within;
    EXPECT_EQ(within.getField("errors").numberInt(), 0) << within;
    EXPECT_GT(within.getField("count").numberInt(), 0) << within;

    // 40 s of spread: the tester may not start pinging, so it takes nothing.
    EXPECT_TRUE(skewTo(cluster, 0, 20000).getField("ok").trueValue());
    EXPECT_TRUE(skewTo(cluster, 1, -20000).getField("ok").trueValue());
    const BSONObj beyond =
        runOn(cluster, 4, BSONObjBuilder().append("_testDistLockWithSyncCluster", 1).append("host", hosts).append("secs", 1).obj());
    EXPECT_TRUE(beyond.getField("ok").trueValue()) << beyond;
    EXPECT_EQ(beyond.getField("count").numberInt(), 0) << beyond;

    // Every config server holds the same lock document.
    const BSONObj first = lockDocument(*cluster.connect(0), "testdistlockwithsync");
    EXPECT_EQ(first.getField("state").numberInt(), 0) << first;
    for (std::size_t i : {1u, 2u})
        EXPECT_TRUE(lockDocument(*cluster.connect(i), "testdistlockwithsync").binaryEqual(first)) << i;
}

TEST_F(DistLockEndToEndTest, TheSkewTestTakesOverHungHolders) {
    TestCluster cluster(2, kTestCommands);
    ASSERT_TRUE(cluster.allListening());
    const BSONObj reply = runOn(cluster, 1,
                                BSONObjBuilder()
                                    .append("_testDistLockWithSkew", 1)
                                    .append("host", cluster.host(0))
                                    .append("numThreads", 4)
                                    .append("wait", 4000)
                                    .append("takeoverMS", 1500)
                                    .append("hangThreads", 2)
                                    .append("skewRange", 20)
                                    .append("seed", 7)
                                    .obj());
    EXPECT_TRUE(reply.getField("ok").trueValue()) << reply;
    EXPECT_FALSE(reply.getField("errors").trueValue()) << reply;
    EXPECT_GT(reply.getField("count").numberInt(), 0) << reply;
}

TEST_F(DistLockEndToEndTest, TheTestCommandsBoundTheirRequests) {
    TestCluster cluster(1, kTestCommands);
    ASSERT_TRUE(cluster.allListening());
    const std::string host = cluster.host(0);
    struct Case {
        BSONObj command;
        std::string errmsg;
    };
    const std::vector<Case> cases = {
        {BSONObjBuilder().append("_testDistLockWithSyncCluster", 1).append("host", host).append("secs", -1).obj(),
         "secs must be between 0 and 3600"},
        {BSONObjBuilder().append("_testDistLockWithSyncCluster", 1).append("host", host).append("secs", 1e12).obj(),
         "secs must be between 0 and 3600"},
        {BSONObjBuilder().append("_testDistLockWithSkew", 1).append("host", host).append("wait", -5).obj(),
         "wait must be between 0 and 3600000"},
        {BSONObjBuilder().append("_testDistLockWithSkew", 1).append("host", host).append("wait", 1e15).obj(),
         "wait must be between 0 and 3600000"},
        {BSONObjBuilder().append("_testDistLockWithSkew", 1).append("host", host).append("numThreads", 100000).obj(),
         "numThreads must be between -2147483648 and 64"},
        {BSONObjBuilder().append("_testDistLockWithSkew", 1).append("host", host).append("skewRange", -4).obj(),
         "skewRange must be between 0 and 86400000"},
        {BSONObjBuilder()
             .append("_testDistLockWithSkew", 1)
             .append("host", host)
             .appendAs(fromjson("{a: [1, 2]}").getField("a"), "skewHosts")
             .obj(),
         "skewHosts has 2 values for 1 hosts"},
        {BSONObjBuilder().append("_skewClockCommand", 1).append("skew", 1e18).obj(),
         "skew must be between -86400000 and 86400000"},
    };
    for (const Case& c : cases) {
        const BSONObj reply = runOn(cluster, 0, c.command);
        EXPECT_FALSE(reply.getField("ok").trueValue()) << c.command << " " << reply;
        EXPECT_EQ(reply.getField("errmsg").str(), c.errmsg) << c.command << " " << reply;
    }
    const BSONObj wrongType = runOn(cluster, 0, fromjson("{_skewClockCommand: 1, skew: 'far'}"));
    EXPECT_EQ(wrongType.getField("code").numberInt(), 13118) << wrongType;
    const BSONObj unskewable = runOn(cluster, 0, BSONObjBuilder()
                                                     .append("_testDistLockWithSkew", 1)
                                                     .append("host", host)
                                                     .appendAs(fromjson("{a: ['a']}").getField("a"), "skewHosts")
                                                     .obj());
    EXPECT_EQ(unskewable.getField("errmsg").str().find("Clocks could not be skewed."), 0u) << unskewable;
    EXPECT_NE(unskewable.getField("errmsg").str().find("13118"), std::string::npos) << unskewable;
}

TEST_F(DistLockEndToEndTest, WithoutTestCommandsTheCommandsAreUnknown) {
    TestCluster cluster(1);
    ASSERT_TRUE(cluster.allListening());
    for (const char* name : {"_testDistLockWithSyncCluster", "_skewClockCommand", "_testDistLockWithSkew"}) {
        const BSONObj reply =
            runOn(cluster, 0, BSONObjBuilder().append(name, 1).append("host", cluster.host(0)).obj());
        EXPECT_FALSE(reply.getField("ok").trueValue()) << name << " " << reply;
        EXPECT_NE(reply.getField("errmsg").str().find("no such"), std::string::npos) << name << " " << reply;
    }
}

}  // namespace
}  // namespace telvo
