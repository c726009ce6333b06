/*
 * Tests the pool in two ways: with fakes whose state the test sets, and with real connections to a
 * loopback server. The fixture puts fakes in through release, so the pool never connects for them,
 * and the outcome is read from the ids in deleted and the events of a recording hook. A connection
 * got from the pool belongs to the test, which hands it back, deletes it or parks it in taken. The
 * threaded tests stop a thread at a known point, with a blocking hook or a held server, and act
 * while it is stuck there.
 */
#include "telvo/client/connpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/connpool_test_support.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/platform/thread.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/net/socket_exception.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

constexpr std::uint64_t kUnknown = PoolForHost::kUnknownCreationTime;

// A connection without a transport whose state the test sets; it records
// its deletion by id.
class PoolFake : public client_test::FakeDBClient {
public:
    // The destructor writes to this list, so the list must outlive the fake.
    PoolFake(int id, std::vector<int>* deleted) : id(id), _deleted(deleted) {}
    ~PoolFake() override {
        _deleted->push_back(id);
    }

    bool isFailed() const override {
        return failed;
    }
    bool isStillConnected() override {
        return connected;
    }
    double getSoTimeout() const override {
        return timeout;
    }
    std::uint64_t getSockCreationMicroSec() const override {
        return createdAt;
    }
    ConnectionString::ConnectionType type() const override {
        return kind;
    }
    bool isMaster(bool& master, BSONObj* info) override {
        (void)info;
        // Lets a test throw from the isMaster call that flush makes; without it the probe
        // succeeds.
        if (probe)
            probe();
        master = true;
        return true;
    }

    const int id;
    bool failed = false;
    bool connected = true;
    double timeout = 0;
    // Unknown by default, so the minimum set by a purge never makes release refuse a fake that
    // hasn't been given a time.
    std::uint64_t createdAt = kUnknown;
    ConnectionString::ConnectionType kind = ConnectionString::MASTER;
    std::function<void()> probe;

private:
    std::vector<int>* const _deleted;
};

int idOf(DBClientBase* conn) {
    return dynamic_cast<PoolFake&>(*conn).id;
}

// Records the hook calls as "<event>:<id>".
class RecordingHook : public DBConnectionHook {
public:
    void onCreate(DBClientBase* conn) override {
        events.push_back("create:" + std::to_string(idOrZero(conn)));
    }
    void onHandedOut(DBClientBase* conn) override {
        events.push_back("out:" + std::to_string(idOrZero(conn)));
        if (throwOnHandedOut)
            throw std::runtime_error("refused");
    }
    void onDestroy(DBClientBase* conn) override {
        events.push_back("destroy:" + std::to_string(idOrZero(conn)));
    }
    std::vector<std::string> events;
    bool throwOnHandedOut = false;

private:
    static int idOrZero(DBClientBase* conn) {
        auto* fake = dynamic_cast<PoolFake*>(conn);
        return fake ? fake->id : 0;
    }
};

class ConnPoolTest : public ::testing::Test {
protected:
    PoolFake* fake(int id) {
        return new PoolFake(id, &deleted);
    }
    // A fake handed to the pool under host.
    PoolFake* idle(const std::string& host, int id) {
        PoolFake* f = fake(id);
        // Files f under its own time-out, 0 by default, so a plain get(host) finds it. Fields set
        // through the returned pointer change while f is already idle.
        pool.release(host, f);
        return f;
    }

    // The id of a connection the test got from the pool; the connection is
    // the test's to delete, at the end of the test.
    int takenId(DBClientBase* conn) {
        taken.emplace_back(conn);
        return idOf(conn);
    }

    // Members are destroyed in reverse order: taken, then pool, then hook and deleted. The first
    // two delete fakes that still write to deleted, so it has to be declared before them.
    std::vector<int> deleted;
    RecordingHook hook;
    DBConnectionPool pool;
    std::vector<std::unique_ptr<DBClientBase>> taken;
};

TEST(HostNameLessTest, ComparesUpToTheFirstSlash) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // A name that ends first is less, and "rs0" ends before "rs01" even with a slash after it.
    // Texts of one set tie in both directions.
    const Case cases[] = {
        {"a", "b", true},          {"b", "a", false},        {"a", "ab", true},
        {"ab", "a", false},        {"a", "a", false},        {"rs0/a:1", "rs0/c:3", false},
        {"rs0/c:3", "rs0/a:1", false}, {"rs0/a:1", "rs01/a:1", true}, {"rs0", "rs0/a:1", false},
        {"\x80", "a", true},  // bytes compare as signed values
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostNameLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    // The first two pairs have tying idents, so the time-out decides: 5 against 5 isn't less, 0
    // against 30 is. In the third the idents differ and the time-outs are not looked at.
    EXPECT_FALSE(HostTimeoutKey({"rs0/a:1", 5}) < HostTimeoutKey({"rs0/c:3", 5}));
    EXPECT_TRUE(HostTimeoutKey({"rs0/a:1", 0}) < HostTimeoutKey({"rs0/c:3", 30}));
    EXPECT_TRUE(HostTimeoutKey({"a", 30}) < HostTimeoutKey({"b", 0}));
}

TEST_F(ConnPoolTest, HandsIdleConnectionsOutLastInFirstOut) {
    pool.addHook(&hook);
    idle("h:1", 1);
    idle("h:1", 2);
    EXPECT_EQ(takenId(pool.get("h:1")), 2);
    EXPECT_EQ(takenId(pool.get("h:1")), 1);
    EXPECT_EQ(hook.events, (std::vector<std::string>{"out:2", "out:1"}));
    EXPECT_TRUE(deleted.empty());
}

TEST_F(ConnPoolTest, DestroysDeadIdleConnectionsOnTheWayToALiveOne) {
    pool.addHook(&hook);
    idle("h:1", 1);
    // 2 is on top of the stack, so get meets it first, destroys it and goes on to 1.
    idle("h:1", 2)->connected = false;
    EXPECT_EQ(takenId(pool.get("h:1")), 1);
    EXPECT_EQ(deleted, std::vector<int>{2});
    EXPECT_EQ(hook.events, (std::vector<std::string>{"destroy:2", "out:1"}));
}

TEST_F(ConnPoolTest, FilesAHandedBackConnectionUnderItsCurrentTimeout) {
    PoolFake* f = idle("h:1", 1);
    EXPECT_EQ(pool.get("h:1", 0), f);
    // Changed while the test owns f. release reads the time-out at hand-back, so f moves from the
    // key with 0 to the key with 30, where get's verify of the time-out holds.
    f->timeout = 30;
    pool.release("h:1", f);
    EXPECT_EQ(pool.get("h:1", 30), f);
    delete f;
}

TEST_F(ConnPoolTest, KeepsAtMostFiftyIdleConnectionsPerKey) {
    pool.addHook(&hook);
    for (int id = 1; id <= maxIdlePerHost; ++id)
        idle("h:1", id);
    EXPECT_TRUE(deleted.empty());
    // With 50 idle the key is full, and the newcomer is destroyed rather than an older idle one.
    idle("h:1", 99);
    EXPECT_EQ(deleted, std::vector<int>{99});
    EXPECT_EQ(hook.events, std::vector<std::string>{"destroy:99"});
    // Another key has room of its own; an unknown creation time is kept.
    idle("h:2", 100);
    EXPECT_EQ(deleted.size(), 1u);
}

TEST_F(ConnPoolTest, AFailedConnectionPurgesItsKeyAndRefusesOlderSockets) {
    pool.addHook(&hook);
    idle("h:1", 0);
    // An entry made by release alone has no name for the log line checked below. The deletion is
    // recorded, hence the resets that follow.
    delete pool.get("h:1");  // records the key's host name
    deleted.clear();
    hook.events.clear();
    idle("h:1", 1)->createdAt = 50;
    // Newer than the failure at 100, yet purged too: a purge empties the whole stack whatever the
    // sockets' ages.
    idle("h:1", 2)->createdAt = 200;
    idle("other:1", 3)->createdAt = 10;

    unittest::LogCapture capture;
    PoolFake* bad = fake(4);
    bad->failed = true;
    bad->createdAt = 100;
    pool.release("h:1", bad);
    EXPECT_EQ(capture.count("Detected bad connection created at 100 microSec, clearing pool for h:1 of 2 connections"),
              1);
    // The purge pops 2 before 1, and the failed connection itself goes last.
    EXPECT_EQ(deleted, (std::vector<int>{2, 1, 4}));
    EXPECT_EQ(hook.events, std::vector<std::string>{"destroy:4"});  // the purge calls no hook

    struct Case {
        std::uint64_t createdAt;
        bool keptByRelease;
        bool usable;
    };
    // The minimum is now 100. release keeps a socket created at that very moment, while
    // isConnectionUsable demands a later one, so 100 is the row where the two differ.
    const Case cases[] = {{99, false, false}, {100, true, false}, {101, true, true}, {kUnknown, true, true}};
    for (const Case& c : cases) {
        PoolFake* f = fake(10);
        f->createdAt = c.createdAt;
        EXPECT_EQ(pool.isConnectionUsable("h:1", f), c.usable) << c.createdAt;
        deleted.clear();
        pool.release("h:1", f);
        EXPECT_EQ(deleted.empty(), c.keptByRelease) << c.createdAt;
        if (c.keptByRelease) {
            // Taken out again so that the key is empty for the next row.
            EXPECT_EQ(pool.get("h:1"), f);
            delete f;
        }
    }
    // The other key was left alone, and an older failure purges nothing.
    PoolFake* older = fake(5);
    older->failed = true;
    // 20 isn't above the minimum of 100, so the report is ignored and the log count stays at 1.
    older->createdAt = 20;
    pool.release("h:1", older);
    EXPECT_EQ(capture.count("Detected bad connection"), 1);
    EXPECT_EQ(takenId(pool.get("other:1")), 3);
}

TEST_F(ConnPoolTest, AFailedConnectionWithAnUnknownCreationTimePurgesNothing) {
    idle("h:1", 1);
    PoolFake* bad = fake(2);
    bad->failed = true;
    pool.release("h:1", bad);
    // Only the failed connection goes. Its creation time is unknown, so there is no moment to
    // purge by, and 1 stays idle.
    EXPECT_EQ(deleted, std::vector<int>{2});
    EXPECT_FALSE(pool.isConnectionUsable("h:1", nullptr));
    PoolFake* failed = fake(3);
    failed->failed = true;
    EXPECT_FALSE(pool.isConnectionUsable("h:1", failed));
    delete failed;
}

// Shutdown is begun in a child process, which then exits.
TEST(ConnPoolShutdownTest, GetFailsOnceShutdownHasBegun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Raising exitCallCount is what begins shutdown here, and the change dies with the child.
    // Expectations that fail in the child reach the parent through the exit code, 1 instead of 0.
    EXPECT_EXIT(
        {
            DBConnectionPool pool;
            std::vector<int> deleted;
            pool.release("h:1", new PoolFake(1, &deleted));
            exitCallCount.fetch_add(1);
            EXPECT_TRUE(unittest::failsVerify([&] { pool.get("h:1"); }, "! inShutdown()"));
            EXPECT_TRUE(deleted.empty());
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConnPoolTest, AHookThatThrowsDeletesTheConnection) {
    pool.addHook(&hook);
    hook.throwOnHandedOut = true;
    idle("h:1", 1);
    EXPECT_THROW(pool.get("h:1"), std::runtime_error);
    EXPECT_EQ(deleted, std::vector<int>{1});
    // No destroy event: handOut deletes the connection without calling onDestroy.
    EXPECT_EQ(hook.events, std::vector<std::string>{"out:1"});
}

TEST_F(ConnPoolTest, TheCleanerDestroysOnlyDisconnectedIdleConnections) {
    pool.addHook(&hook);
    EXPECT_EQ(pool.getTaskName(), "DBConnectionPool-cleaner");
    idle("h:1", 1);
    idle("h:1", 2)->connected = false;
    idle("h:1", 3);
    // The stack is popped as 3, 2, 1; 2 is deleted and the others are pushed as 3, then 1, which
    // leaves 1 on top.
    pool.doPeriodicWork();
    EXPECT_EQ(deleted, std::vector<int>{2});
    EXPECT_EQ(hook.events, std::vector<std::string>{"destroy:2"});
    // The survivors went back in the order they were popped.
    EXPECT_EQ(takenId(pool.get("h:1")), 1);
    EXPECT_EQ(takenId(pool.get("h:1")), 3);
}

TEST_F(ConnPoolTest, RemoveHostClearsEveryKeyOfTheSetAtEveryTimeout) {
    idle("rs0/a:1", 1);
    idle("rs0/b:2", 2);
    PoolFake* timed = fake(3);
    timed->timeout = 30;
    pool.release("rs0/b:2", timed);
    idle("rs01/a:1", 4);
    // The fakes sit in three keys: rs0 at 0, holding 1 and 2 although their host lists differ; rs0
    // at 30; and rs01 at 0. The first two match, the third has a longer name.
    pool.removeHost("rs0");
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
    pool.clear();
    EXPECT_EQ(deleted.size(), 4u);
}

TEST_F(ConnPoolTest, FlushDeletesConnectionsWhoseProbeThrowsAndKeepsTheOthers) {
    pool.addHook(&hook);
    idle("h:1", 1);
    idle("h:1", 2)->probe = [] { throw SocketException(SocketException::RECV_ERROR, "h:1"); };
    idle("h:1", 3);
    pool.flush();
    EXPECT_EQ(deleted, std::vector<int>{2});
    // The failed probe deletes its connection directly, without onDestroy.
    EXPECT_TRUE(hook.events.empty());
    EXPECT_EQ(takenId(pool.get("h:1")), 1);
    EXPECT_EQ(takenId(pool.get("h:1")), 3);
}

TEST_F(ConnPoolTest, FlushHandsBackTheUnprobedWhenAProbeThrowsSomethingElse) {
    idle("h:1", 1);
    // 2 is on top and is probed first, so its exception leaves 1 unprobed; both must return to the
    // pool. A runtime_error isn't a DBException, so nothing is deleted.
    idle("h:1", 2)->probe = [] { throw std::runtime_error("unexpected"); };
    EXPECT_THROW(pool.flush(), std::runtime_error);
    EXPECT_TRUE(deleted.empty());
    pool.clear();
    EXPECT_EQ(deleted.size(), 2u);
}

// A single-server connection (never connected) whose probe records the
// socket time-out it runs under.
class ProbedConnection : public DBClientConnection {
public:
    bool isMaster(bool& master, BSONObj* info) override {
        (void)info;
        timeoutDuringProbe = getSoTimeout();
        master = true;
        return true;
    }
    double timeoutDuringProbe = -1;
};

TEST_F(ConnPoolTest, FlushNeverProbesWithoutASocketTimeout) {
    auto* none = new ProbedConnection;
    auto* own = new ProbedConnection;
    // With different time-outs the two are filed under separate keys, 0 and 2.5.
    own->setSoTimeout(2.5);
    pool.release("h:1", none);
    pool.release("h:1", own);
    pool.flush();
    EXPECT_EQ(none->timeoutDuringProbe, DBConnectionPool::kFlushProbeTimeoutSeconds);
    // The borrowed time-out is gone again; otherwise the get at time-out 0 below would fail its
    // verify.
    EXPECT_EQ(none->getSoTimeout(), 0);
    EXPECT_EQ(own->timeoutDuringProbe, 2.5);
    EXPECT_EQ(pool.get("h:1", 0), none);
    EXPECT_EQ(pool.get("h:1", 2.5), own);
    delete none;
    delete own;
}

// Holds the thread that calls onHandedOut until released.
class BlockingHook : public DBConnectionHook {
public:
    void onHandedOut(DBClientBase*) override {
        std::unique_lock<std::mutex> lk(_mutex);
        _entered = true;
        _changed.notify_all();
        // The wait gives up the mutex, so waitEntered and release can get in; the predicate covers
        // a release that came before.
        _changed.wait(lk, [this] { return _released; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lk(_mutex);
        return _changed.wait_for(lk, std::chrono::seconds(10), [this] { return _entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _entered = false;
    bool _released = false;
};

TEST_F(ConnPoolTest, HooksAddedDuringAWalkAreReachedByIt) {
    BlockingHook first;
    pool.addHook(&first);
    idle("h:1", 1);
    platform::Thread walker([&] { pool.release("h:1", pool.get("h:1")); });
    const bool entered = first.waitEntered();
    std::vector<std::unique_ptr<RecordingHook>> added;
    // The walker is stuck inside the first hook meanwhile. It reads the next node only after that
    // hook returns, so it must find the whole chain.
    for (int i = 0; i < 1000; ++i) {
        added.push_back(std::make_unique<RecordingHook>());
        pool.addHook(added.back().get());
    }
    first.release();
    walker.join();
    // Checked only after the join, so that leaving the test early can't destroy hooks the walker
    // still calls.
    ASSERT_TRUE(entered);
    for (const auto& h : added)
        ASSERT_EQ(h->events, std::vector<std::string>{"out:1"});
}

// ---- against the loopback server

using client_test::okReply;

TEST(ConnPoolLoopbackTest, ReusesAHandedBackConnection) {
    LoopbackTestServer server(okReply);
    ASSERT_TRUE(server.listening());
    DBConnectionPool pool;
    DBClientBase* first = pool.get(server.hostText());
    BSONObj info;
    EXPECT_TRUE(first->runCommand("admin", fromjson("{ping: 1}"), info));
    pool.release(server.hostText(), first);
    DBClientBase* again = pool.get(server.hostText());
    EXPECT_EQ(again, first);
    EXPECT_TRUE(again->runCommand("admin", fromjson("{ping: 1}"), info));
    // One accepted connection for two gets shows that the second came from the pool.
    EXPECT_EQ(server.connectionsAccepted(), 1);
    DBClientBase* second = pool.get(server.hostText(), 30);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->getSoTimeout(), 30);
    // Only again goes back; second stays out, so time-out 0 shows one available and time-out 30
    // none, while both count as created.
    pool.release(server.hostText(), again);

    BSONObjBuilder b;
    pool.appendInfo(b);
    const BSONObj stats = b.obj();
    const BSONObj hosts = stats.getObjectField("hosts");
    EXPECT_EQ(hosts.getObjectField(server.hostText() + "::0").getField("available").numberInt(), 1);
    EXPECT_EQ(hosts.getObjectField(server.hostText() + "::0").getField("created").numberInt(), 1);
    EXPECT_EQ(hosts.getObjectField(server.hostText() + "::30").getField("available").numberInt(), 0);
    EXPECT_EQ(stats.getObjectField("createdByType").getField("master").numberInt(), 2);
    EXPECT_EQ(stats.getField("totalAvailable").numberInt(), 1);
    EXPECT_EQ(stats.getField("totalCreated").numberInt(), 2);
    delete second;
}

TEST(ConnPoolLoopbackTest, ReportsConnectFailuresAndBadHostTexts) {
    const RefusingLoopbackPort refusing;
    const std::string closedHost = refusing.hostText();
    DBConnectionPool pool;
    try {
        // The text overload reports a failed connect as a SocketException, the ConnectionString
        // overload below as a UserException.
        pool.get(closedHost);
        FAIL() << "connected to a closed port";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getCode(), 11002);
        EXPECT_NE(e.toString().find("dbconnectionpool error: "), std::string::npos) << e.toString();
    }
    try {
        pool.get(ConnectionString(HostAndPort(closedHost)));
        FAIL() << "connected to a closed port";
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13328);
        EXPECT_NE(std::string(e.what()).find("dbconnectionpool: connect failed " + closedHost + " : couldn't connect"),
                  std::string::npos)
            << e.what();
    }
    try {
        // Four hosts without a set name parse to INVALID, so this fails before a connect is tried.
        pool.get("a:1,b:1,c:1,d:1");
        FAIL() << "accepted four hosts";
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13071);
        EXPECT_NE(std::string(e.what()).find("invalid hostname [a:1,b:1,c:1,d:1]"), std::string::npos);
    }
    BSONObjBuilder b;
    pool.appendInfo(b);
    // registerNew is reached only after a successful connect, so the failures count nothing.
    EXPECT_EQ(b.obj().getField("totalCreated").numberInt(), 0);
}

TEST(ConnPoolLoopbackTest, PurgesIdleConnectionsAfterAFailedOne) {
    // Attached before the server's threads log, detached after they end.
    unittest::LogCapture capture;
    LoopbackTestServer server(okReply);
    ASSERT_TRUE(server.listening());
    DBConnectionPool pool;
    const std::string host = server.hostText();
    DBClientBase* failing = pool.get(host);
    DBClientBase* a = pool.get(host);
    DBClientBase* b = pool.get(host);
    pool.release(host, a);
    pool.release(host, b);
    ASSERT_TRUE(server.waitForConnections(3));

    ASSERT_TRUE(client_test::failThroughServerClose(server, *failing));
    pool.release(host, failing);
    EXPECT_EQ(capture.count("clearing pool for " + host + " of 2 connections"), 1);

    DBClientBase* fresh = pool.get(host);
    BSONObj info;
    EXPECT_TRUE(fresh->runCommand("admin", fromjson("{ping: 1}"), info));
    // The purge left nothing idle, so this get had to make a fourth connection.
    EXPECT_EQ(server.connectionsAccepted(), 4);
    delete fresh;
}

// A server whose handler holds every request while held is set.
class HangingServer {
public:
    HangingServer()
        : server([this](const LoopbackRequest& r) {
              std::unique_lock<std::mutex> lk(mutex);
              if (held) {
                  // Counts up only, so waitUntilHolding also returns true for a request that has
                  // since been let go.
                  ++waiting;
                  changed.notify_all();
                  changed.wait(lk, [this] { return !held; });
              }
              return okReply(r);
          }) {}
    ~HangingServer() {
        // Lets blocked handlers go before the server member is destroyed.
        release();
    }
    void hold() {
        std::lock_guard<std::mutex> lk(mutex);
        held = true;
    }
    void release() {
        std::lock_guard<std::mutex> lk(mutex);
        held = false;
        changed.notify_all();
    }
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lk(mutex);
        return changed.wait_for(lk, std::chrono::seconds(10), [this] { return waiting > 0; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
    // Declared last: it is built after the mutex and flag its handler uses, and destroyed before
    // them.
    LoopbackTestServer server;
};

TEST(ConnPoolLoopbackTest, FlushWithAHungServerBlocksNoOtherPoolUser) {
    HangingServer hung;
    LoopbackTestServer healthy(okReply);
    ASSERT_TRUE(hung.server.listening());
    ASSERT_TRUE(healthy.listening());
    DBConnectionPool pool;
    // Leaves one idle connection per server for flush to probe. The hold starts afterwards, so the
    // request it catches is flush's probe.
    pool.release(hung.server.hostText(), pool.get(hung.server.hostText()));
    pool.release(healthy.hostText(), pool.get(healthy.hostText()));

    hung.hold();
    std::atomic<bool> flushed{false};
    platform::Thread flusher([&] {
        pool.flush();
        flushed.store(true);
    });
    ASSERT_TRUE(hung.waitUntilHolding());

    // While the probe of the hung server waits, another thread gets a
    // connection to the healthy one (the limit only bounds a failure).
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    platform::Thread user([&] {
        // flush has taken every idle connection out of the pool, so this get makes a new one, and
        // both it and the release need the pool mutex. If flush kept that mutex during its probe,
        // this thread would still be blocked.
        DBClientBase* conn = pool.get(healthy.hostText());
        pool.release(healthy.hostText(), conn);
        std::lock_guard<std::mutex> lk(m);
        got = true;
        cv.notify_all();
    });
    bool gotWhileHung;
    {
        std::unique_lock<std::mutex> lk(m);
        gotWhileHung = cv.wait_for(lk, std::chrono::seconds(10), [&] { return got; });
    }
    // Read before the server is released, since flush may finish at any time after that.
    const bool flushedBeforeRelease = flushed.load();
    hung.release();
    user.join();
    flusher.join();
    EXPECT_TRUE(gotWhileHung);
    EXPECT_FALSE(flushedBeforeRelease);
    EXPECT_TRUE(flushed.load());
}

}  // namespace
}  // namespace telvo
