// Tests of the distributed lock that need no config server of the test
// cluster: the lock object's bounds, the exceptions' texts, what the lock
// reads of lock documents and status replies, the config servers' clock over
// loopback servers, the pinger's bookkeeping and the scoped lock's waiting.
// The lock against real config servers is tested end to end in
// src/telvo/tools/distlock_end_to_end_test.cpp.
#include "telvo/s/catalog/distlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/platform/thread.h"
#include "telvo/s/catalog/distlock_identity.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::thrownException;

// A server on loopback whose serverStatus reply carries its clock, offset
// by a skew, or a reply of the test's choosing.
class ClockServer {
public:
    // The handler captures this and may run as soon as _server exists, so all that it reads has to
    // be initialized before.
    explicit ClockServer(long long skewMillis = 0)
        : _skew(skewMillis), _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    std::string host() const {
        return _server.hostText();
    }
    HostAndPort hostAndPort() const {
        return _server.hostAndPort();
    }
    // May be called while the server runs: the reply is guarded by the mutex that answer holds. An
    // empty string brings the clock reply back.
    void setStatusReply(const std::string& json) {
        std::lock_guard<std::mutex> lk(_mutex);
        _statusReply = json;
    }
    int statusRequests() const {
        return _statusRequests.load();
    }

private:
    // Only serverStatus is counted and scripted. Other commands get a plain success that calls the
    // server a master, so that connecting to it works even when its status is set to fail.
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        std::lock_guard<std::mutex> lk(_mutex);
        if (asked.command() == "serverStatus") {
            _statusRequests.fetch_add(1);
            if (!_statusReply.empty()) {
                a.replies.push_back(client_test::commandReply(_statusReply));
            } else {
                BSONObjBuilder reply;
                // The thread's own skew is taken off again, so a test that shifts its local clock
                // does not shift the servers with it.
                reply.appendDate("localTime", Date_t(jsTime().millis - getJsTimeThreadSkew() + _skew));
                reply.append("ok", 1);
                a.replies.push_back(client_test::replyFrame({reply.obj()}));
            }
        } else {
            a.replies.push_back(client_test::commandReply("{ok: 1, ismaster: true}"));
        }
        return a;
    }

    const long long _skew;
    std::mutex _mutex;
    std::string _statusReply;
    std::atomic<int> _statusRequests{0};
    // Declared last on purpose: it is built after the fields its handler uses and destroyed before
    // them.
    LoopbackTestServer _server;
};

// For tests that connect to loopback servers. The pool is cleared after each, so no pooled
// connection to a server that is gone reaches a later test.
class DistLockClockTest : public ::testing::Test {
protected:
    ~DistLockClockTest() override {
        ScopedDbConnection::clearGlobalPool();
    }
};

// A config connection nobody answers: the lock object never sends on it.
const ConnectionString kNowhere(HostAndPort("127.0.0.1", 1));

// The derived bounds are a thirtieth of the timeout in whole milliseconds: 60000 / 30 is 2000, and
// 29 / 30 is 0. A timeout of 0 selects the default of 900000, which gives 30000.
TEST(DistributedLockTest, TheLockTimeoutSetsTheDerivedBounds) {
    struct Case {
        unsigned long long timeout;
        unsigned long long effective;
        unsigned long long derived;
    };
    for (const Case& c : std::vector<Case>{{0, 900000, 30000}, {60000, 60000, 2000}, {29, 29, 0}}) {
        DistributedLock lock(kNowhere, "bounds", c.timeout);
        EXPECT_EQ(lock.lockTimeoutMillis(), c.effective) << c.timeout;
        EXPECT_EQ(lock.maxClockSkewMillis(), c.derived) << c.timeout;
        EXPECT_EQ(lock.maxNetworkDelayMillis(), c.derived) << c.timeout;
        EXPECT_EQ(lock.pingIntervalMillis(), c.derived) << c.timeout;
    }
}

// A thread's lock identity is fixed for its life, so two fresh threads are needed to see two
// holders. The identity to compare with is read in the same thread that built the lock.
TEST(DistributedLockTest, TheHolderIsTheProcessOrTheConstructingThread) {
    std::string processHolder, threadHolder, otherThreadHolder, threadIdentity;
    platform::startThread([&] {
        processHolder = DistributedLock(kNowhere, "holder", 0, false).getProcessId();
        threadHolder = DistributedLock(kNowhere, "holder", 0, true).getProcessId();
        threadIdentity = getThreadLockIdentity();
    }).join();
    platform::startThread([&] { otherThreadHolder = DistributedLock(kNowhere, "holder", 0, true).getProcessId(); })
        .join();
    EXPECT_EQ(processHolder, getProcessIdentity());
    // Without the last argument the lock is held in the name of the process.
    EXPECT_EQ(DistributedLock(kNowhere, "holder").getProcessId(), getProcessIdentity());
    EXPECT_EQ(threadHolder, threadIdentity);
    EXPECT_NE(threadHolder, otherThreadHolder);
}

TEST(DistributedLockTest, TheCreationLineShowsThePerThreadFlag) {
    unittest::LogCapture capture;
    const LabeledLevel quiet = DistributedLock::lockLogLevel;
    // The creation line is logged at level 1, which the default severity drops, so the level is
    // raised around the constructor and put back for the tests that follow.
    logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(1));
    DistributedLock(kNowhere, "flagged", 0, true);
    logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Log());
    // The last field prints the per-thread flag as 1, not the holder's identity, and a timeout of
    // 0 shows as the effective 900000.
    EXPECT_EQ(capture.count("created new distributed lock for flagged on 127.0.0.1:1 ( lock timeout : 900000, "
                            "ping interval : 30000, process : 1 )"),
              1);
    EXPECT_EQ(quiet.getLevel(), 1);
}

// The pinger depends on this arithmetic: level 1 less 1 gives 0 for what should show by default,
// and 1 plus 2 gives 3 for the line before each ping.
TEST(DistributedLockTest, TheLockLevelMovesByArithmeticAndKeepsItsLabel) {
    EXPECT_EQ((DistributedLock::lockLogLevel - 1).getLevel(), 0);
    EXPECT_EQ((DistributedLock::lockLogLevel + 2).getLevel(), 3);
    EXPECT_EQ((LabeledLevel("pcursor", 2) - 1).getLabel(), "pcursor");
}

// Repeats the two steps of ensurePingThread, where 13650 is caught and wrapped in 13651. causedBy
// puts the inner code before the inner text, so both numbers can be told from the result.
TEST(DistributedLockTest, ExceptionsNestAsTheirCallersCatchThem) {
    const LockException skewed("clock skew of the cluster c is too far out of bounds to allow distributed locking.",
                               13650);
    const LockException wrapped("error checking clock skew of cluster c" + causedBy(skewed), 13651);
    EXPECT_STREQ(wrapped.what(),
                 "error checking clock skew of cluster c :: caused by :: 13650 clock skew of the cluster c is too "
                 "far out of bounds to allow distributed locking.");
    bool caught = false;
    try {
        throw TimeNotFoundException("no time", 13647);
    } catch (const LockException& e) {
        // The code must survive the catch by base class: callers that handle LockException also
        // receive the failures to read a server's time.
        caught = e.getCode() == 13647;
    }
    EXPECT_TRUE(caught);
}

// The last argument is used only when the error text is empty. With an error, the cause takes its
// place, which is why the second note must not appear in the log at all.
TEST(DistributedLockTest, AFailedWriteIsAWarningOnlyWithAnErrorText) {
    unittest::LogCapture capture;
    logLockFailure("could not acquire lock", "n/p", "", "(another update won)");
    logLockFailure("Could not force lock", "n/p", "E11000 duplicate key", "(another force won");
    EXPECT_EQ(capture.count("could not acquire lock 'n/p' (another update won)"), 1);
    EXPECT_EQ(capture.count("Could not force lock 'n/p'  :: caused by :: E11000 duplicate key"), 1);
    EXPECT_EQ(capture.count("another force won"), 0);
}

TEST(DistributedLockTest, TheServerTimeIsTheStatusTimeLessHalfTheRoundTrip) {
    const BSONObj status = BSONObjBuilder().appendDate("localTime", Date_t(1000000)).obj();
    // Half of 101 in whole milliseconds is 50, so the result is 999950.
    EXPECT_EQ(distlock_detail::serverTimeFromStatus(status, 101).millis, 1000000u - 50);
    EXPECT_EQ(distlock_detail::serverTimeFromStatus(status, 0).millis, 1000000u);
    // A missing field, a string and a plain number are all refused: only a date counts as a time,
    // even where the number could pass for milliseconds.
    for (const char* bad : {"{}", "{localTime: 'now'}", "{localTime: 5}"}) {
        const auto refused = thrownException([&] { distlock_detail::serverTimeFromStatus(fromjson(bad), 0); });
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->code, 13111) << bad;
    }
}

// Each case gets one step further than the one before: no document, a state other than 2, another
// holder, an id queued for lazy unlock, and at last a lock that is held. A held lock leaves the
// reason as it was, which the starting text "unchanged" makes visible.
TEST(DistributedLockTest, TheStatusVerdictOfALockDocument) {
    OID ts;
    ts.init();
    const std::string tsText = ts.toString();
    struct Case {
        std::string doc;
        bool scheduled;
        bool held;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"{}", false, false, "no lock for L exists in the locks collection"},
        {"{_id: 'L', state: 1, process: 'me', ts: {$oid: '" + tsText + "'}}", false, false,
         "lock L current state is not held (1)"},
        {"{_id: 'L', state: 2, process: 'you', ts: {$oid: '" + tsText + "'}}", false, false,
         "lock L is currently being held by another process (you)"},
        {"{_id: 'L', state: 2, process: 'me', ts: {$oid: '" + tsText + "'}}", true, false,
         "lock L is not held and is currently being scheduled for lazy unlock by " + tsText},
        {"{_id: 'L', state: 2, process: 'me', ts: {$oid: '" + tsText + "'}}", false, true, "unchanged"},
    };
    for (const Case& c : cases) {
        std::string reason = "unchanged";
        // The callback stands in for the pinger's list. It compares the id as well, so the
        // scheduled case passes only if the document's ts is what gets handed over.
        EXPECT_EQ(distlock_detail::lockDocumentHeldBy(
                      fromjson(c.doc), "L", "me", [&](const OID& id) { return c.scheduled && id == ts; }, &reason),
                  c.held)
            << c.doc;
        EXPECT_EQ(reason, c.reason) << c.doc;
    }
    // A peer's document of the wrong types is refused, never read as raw bytes.
    for (const char* bad : {"{_id: 'L', state: 2, process: 7, ts: 1}", "{_id: 'L', state: 2, process: 'me', ts: 'x'}",
                            "{_id: 'L', state: 2, process: 'me'}"}) {
        std::string reason;
        const auto refused = thrownException(
            [&] { distlock_detail::lockDocumentHeldBy(fromjson(bad), "L", "me", [](const OID&) { return false; }, &reason); });
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->code, 13111) << bad;
    }
}

// Each refused document is wrong in a single field, by type or by absence, so every field's check
// is exercised separately and none can hide behind another.
TEST(DistributedLockTest, TheHolderAndPingReadOfPeersDocuments) {
    const BSONObj lock = fromjson("{_id: 'L', state: 2, process: 'p', ts: {$oid: '0123456789abcdef01234567'}}");
    const distlock_detail::HeldLock held = distlock_detail::heldLockOf(lock);
    EXPECT_EQ(held.name, "L");
    EXPECT_EQ(held.process, "p");
    EXPECT_EQ(held.state, 2);
    EXPECT_EQ(held.ts.toString(), "0123456789abcdef01234567");
    // The number in $date is in milliseconds, so the ping reads back as 5.
    const distlock_detail::HolderPing ping = distlock_detail::holderPingOf(fromjson("{_id: 'p', ping: {$date: 5}}"));
    EXPECT_EQ(ping.process, "p");
    EXPECT_EQ(ping.ping.millis, 5u);
    for (const char* bad : {"{_id: 5, state: 2, process: 'p', ts: {$oid: '0123456789abcdef01234567'}}",
                            "{_id: 'L', state: 2, ts: {$oid: '0123456789abcdef01234567'}}",
                            "{_id: 'L', state: 2, process: 'p', ts: true}"}) {
        const auto refused = thrownException([&] { distlock_detail::heldLockOf(fromjson(bad)); });
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->code, 13111) << bad;
    }
    for (const char* bad : {"{_id: 'p', ping: 5}", "{_id: 'p'}", "{_id: 7, ping: {$date: 5}}"}) {
        const auto refused = thrownException([&] { distlock_detail::holderPingOf(fromjson(bad)); });
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->code, 13111) << bad;
    }
}

// The text of a lock document's ts is read from an object id only: a
// document re-read without one (an empty reply among them) is shown as it
// is, never read as twelve bytes past its end.
TEST(DistributedLockTest, TheTsTextReadsOnlyAnObjectId) {
    // A value that is not an object id is printed as BSON shows it, so the string keeps its
    // quotes, and a missing field gives EOO.
    const std::pair<const char*, const char*> cases[] = {
        {"{ts: {$oid: '0123456789abcdef01234567'}}", "0123456789abcdef01234567"},
        {"{ts: 'x'}", "\"x\""},
        {"{ts: true}", "true"},
        {"{}", "EOO"},
    };
    for (const auto& [json, text] : cases)
        EXPECT_EQ(distlock_detail::lockIdText(fromjson(json)), text) << json;
    EXPECT_EQ(distlock_detail::lockIdText(BSONObj()), "EOO");
}

// The spread is the highest server average less the lowest. In the third case the averages are
// 200, -100 and 0, so it is 200 - (-100) = 300. No servers, or a single one, give 0.
TEST(DistributedLockTest, TheSpreadOfTheServersAverageSkews) {
    const long long kMax = std::numeric_limits<long long>::max();
    const long long kMin = std::numeric_limits<long long>::min();
    struct Case {
        std::vector<std::vector<long long>> skews;
        long long spread;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{{}, {}, {}}, 0},
        {{{100, 200, 300}, {-100, -100, -100}, {0}}, 300},
        {{{5}}, 0},
        // A server without readings averages 0.
        {{{}, {-40}}, 40},
        // A server's absurd time neither wraps its sum nor the spread.
        {{{kMax, kMax}, {0}}, kMax},
        {{{kMax}, {kMin}}, kMax},
        {{{kMin, kMin}, {kMin}}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(distlock_detail::averageSkewSpread(c.skews), c.spread) << c.spread;
    // The skew is the first time less the second and keeps its sign: 1000 - 1500 is -500.
    EXPECT_EQ(distlock_detail::skewOf(Date_t(1000), Date_t(1500)), -500);
    EXPECT_EQ(distlock_detail::skewOf(Date_t(1500), Date_t(1000)), 500);
}

TEST_F(DistLockClockTest, AServerTimeIsReadFromTheFirstServer) {
    ClockServer ahead(600000);
    ClockServer other;
    // The second server is listed twice to fill the three places of the cluster text.
    const ConnectionString cluster(ConnectionString::SYNC, ahead.host() + "," + other.host() + "," + other.host(), "");
    const long long before = static_cast<long long>(jsTime().millis);
    const long long read = static_cast<long long>(DistributedLock::readServerTime(cluster, 30000).millis);
    // The tolerance of 1000 ms covers the time that the request takes, as the server reads its
    // clock a little after before was taken.
    EXPECT_GE(read - before, 600000 - 1000);
    EXPECT_LE(read - before, 600000 + 1000);
    // Only the first server of the list is asked, so its offset alone decides the result.
    EXPECT_EQ(other.statusRequests(), 0);
}

TEST_F(DistLockClockTest, AFailedStatusIsTimeNotFound) {
    ClockServer refusing;
    // The server is reachable and answers, but the command itself fails; the reply's errmsg has to
    // reach the exception's text.
    refusing.setStatusReply("{ok: 0, errmsg: 'no status'}");
    const ConnectionString cluster(refusing.hostAndPort());
    try {
        DistributedLock::readServerTime(cluster, 30000);
        FAIL() << "no exception";
    } catch (const TimeNotFoundException& e) {
        EXPECT_EQ(e.getCode(), 13647);
        // With one server, the server's text and the cluster's text are the same, so it appears
        // twice in the message.
        EXPECT_NE(std::string(e.what()).find("could not get status from server " + cluster.toString() + " in cluster " +
                                             cluster.toString() + " to check time :: caused by :: "),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("no status"), std::string::npos) << e.what();
    }
    // Nobody listening is the same failure.
    const auto unreachable = thrownException([] { DistributedLock::readServerTime(kNowhere, 30000); });
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->code, 13647);
}

TEST_F(DistLockClockTest, TheClockCheckBoundsTheSpreadOfTheServersSkews) {
    ClockServer ahead(300);
    ClockServer behind(-300);
    const ConnectionString cluster(ConnectionString::SYNC, ahead.host() + "," + behind.host() + "," + behind.host(),
                                   "");
    // The skews of 300 and -300 lie 600 ms apart. Bounds of 500 and 700 leave about 100 ms on
    // either side for the time the requests take.
    EXPECT_FALSE(DistributedLock::checkClockSkew(cluster, 3, 500, 30000));
    EXPECT_TRUE(DistributedLock::checkClockSkew(cluster, 3, 700, 30000));
    // A local clock far off, but equally far from every server, passes.
    setJsTimeThreadSkew(-3600000);
    ClockServer same1, same2;
    const ConnectionString agreeing(ConnectionString::SYNC, same1.host() + "," + same2.host() + "," + same1.host(),
                                    "");
    EXPECT_TRUE(DistributedLock::checkClockSkew(agreeing, 3, 500, 30000));
    // The skew stays with the thread, so it is put back before later checks read the clock.
    setJsTimeThreadSkew(0);
    // No repetitions: no request, in bounds.
    const int asked = ahead.statusRequests();
    // With a bound of 0, readings from these servers would fail by 600 ms; passing shows that none
    // were taken.
    EXPECT_TRUE(DistributedLock::checkClockSkew(cluster, 0, 0, 30000));
    EXPECT_EQ(ahead.statusRequests(), asked);
}

TEST_F(DistLockClockTest, APingThreadStartsOnlyOverAgreeingClocks) {
    ClockServer ahead(300000);
    ClockServer behind;
    const ConnectionString cluster(ConnectionString::SYNC, ahead.host() + "," + behind.host() + "," + behind.host(),
                                   "");
    // The default timeout allows 30000 ms of skew, and these servers are 300000 ms apart.
    DistributedLock lock(cluster, "skewed");
    // The second round shows that a failed check is not remembered as a running thread: it must
    // throw again, not return the ping id.
    for (int round = 0; round < 2; ++round) {
        try {
            lockPinger.ensurePingThread(lock, lock.pingIntervalMillis());
            FAIL() << "no exception";
        } catch (const LockException& e) {
            EXPECT_EQ(e.getCode(), 13651);
            EXPECT_EQ(std::string(e.what()),
                      "error checking clock skew of cluster " + cluster.toString() +
                          " :: caused by :: 13650 clock skew of the cluster " + cluster.toString() +
                          " is too far out of bounds to allow distributed locking.");
        }
    }
    // Nothing was recorded: no thread to stop.
    EXPECT_FALSE(DistributedLock::killPinger(lock));
    // The id is not in _seen, so the verify in requestKill throws.
    EXPECT_TRUE(thrownException([&] { lockPinger.requestKill(cluster, lock.getProcessId()); }));
}

TEST(DistributedLockPingerTest, DisabledPingingStartsNothing) {
    setPingingEnabled(false);
    DistributedLock lock(kNowhere, "disabled");
    // Nobody listens at kNowhere, so a clock check would throw; the empty string shows that the
    // call returned before it.
    EXPECT_EQ(lockPinger.ensurePingThread(lock, 10), "");
    // The switch is global to the process and must be on again for other tests.
    setPingingEnabled(true);
    EXPECT_FALSE(lockPinger.killRequested(kNowhere, lock.getProcessId()));
}

// The second pair names the same three servers in another order. The ids differ because the
// connection text is not normalized.
TEST(DistributedLockPingerTest, PingIdsNameTheConnectionTextAndTheProcess) {
    EXPECT_EQ(DistributedLockPinger::makePingId(kNowhere, "p"), "127.0.0.1:1/p");
    EXPECT_NE(DistributedLockPinger::makePingId(ConnectionString(ConnectionString::SYNC, "a:1,b:1,c:1", ""), "p"),
              DistributedLockPinger::makePingId(ConnectionString(ConnectionString::SYNC, "b:1,a:1,c:1", ""), "p"));
}

TEST(DistributedLockPingerTest, LazyUnlocksBelongToTheirConfigServers) {
    OID ts;
    ts.init();
    // The pinger is shared by the whole process and the queued entry stays in it, so this test
    // uses ports of its own.
    const ConnectionString mine(HostAndPort("127.0.0.1", 2));
    const ConnectionString theirs(HostAndPort("127.0.0.1", 3));
    EXPECT_FALSE(lockPinger.isScheduledForLazyUnlock(mine, ts));
    lockPinger.addLazyUnlock(mine, ts);
    EXPECT_TRUE(lockPinger.isScheduledForLazyUnlock(mine, ts));
    // The id alone is not enough: the connection text has to match too, or a ping thread would
    // free acquisitions on servers that never held them.
    EXPECT_FALSE(lockPinger.isScheduledForLazyUnlock(theirs, ts));
}

TEST(DistributedLockPingCacheTest, AnUnknownLockGetsTheDefaultEntry) {
    const ConnectionString conn(HostAndPort("127.0.0.1", 4));
    const DistributedLock::LastPingEntry fresh = DistributedLock::pingCache.get(conn, "cached");
    EXPECT_EQ(fresh.pingProcess, "");
    EXPECT_EQ(fresh.pingDate.millis, 0u);
    EXPECT_EQ(fresh.observedRemoteTime.millis, 0u);
    EXPECT_EQ(fresh.lockTs, OID());
    OID ts;
    ts.init();
    // Only the pair of this connection and this name changes; the two lookups at the end vary one
    // part of the key each and still get default entries.
    DistributedLock::pingCache.set(conn, "cached", {"p", Date_t(5), Date_t(6), ts});
    EXPECT_EQ(DistributedLock::pingCache.get(conn, "cached").lockTs, ts);
    EXPECT_EQ(DistributedLock::pingCache.get(conn, "other").pingProcess, "");
    EXPECT_EQ(DistributedLock::pingCache.get(ConnectionString(HostAndPort("127.0.0.1", 5)), "cached").pingDate.millis,
              0u);
}

// A scoped lock whose tries and clock are the test's.
class ScriptedScopedLock : public ScopedDistributedLock {
public:
    ScriptedScopedLock() : ScopedDistributedLock(kNowhere, "scoped") {
        setLockMessage("testing");
    }
    // Never acquires. A fourth try throws, so a wait that fails to end stops the test instead of
    // looping on. An empty failWith leaves errMsg untouched, as when the lock is simply held by
    // another.
    bool tryAcquire(std::string* errMsg) override {
        ++tries;
        if (tries > 3)
            throw std::runtime_error("tried after the wait was over");
        if (failWith.empty())
            return false;
        *errMsg = failWith;
        return false;
    }
    // Runs the real waiting loop on a scripted clock. Each reading takes the next value and the
    // last one repeats, so clock must hold at least one. Pauses are recorded in slept and take no
    // time.
    bool acquireOver(long long wait, std::string* errMsg, std::vector<long long> clock) {
        std::size_t reading = 0;
        return acquireWith(
            wait, errMsg, [&] { return clock[std::min(reading++, clock.size() - 1)]; },
            [&](long long millis) { slept.push_back(millis); });
    }

    int tries = 0;
    std::string failWith;
    std::vector<long long> slept;
};

TEST(ScopedDistributedLockTest, AWaitLongerThan32BitsOfMillisecondsEnds) {
    ScriptedScopedLock lock;
    std::string errMsg;
    // 2147484648 ms, just more than a signed 32-bit number holds; cut to 32 bits it would turn
    // negative.
    const long long wait = (1LL << 31) + 1000;
    // The clock jumps past the wait after the first try.
    EXPECT_FALSE(lock.acquireOver(wait, &errMsg, {0, 0, (1LL << 31) + 5000}));
    EXPECT_EQ(lock.tries, 1);
    // The message gives the time that passed, not the wait asked for: 2147488648 ms is 2147488
    // whole seconds, while the wait would be 2147484.
    EXPECT_EQ(errMsg.find("could not acquire distributed lock scoped for testing after 2147488s"), 0u) << errMsg;
}

TEST(ScopedDistributedLockTest, ASingleTryReportsTheHolderAndTheTrysError) {
    ScriptedScopedLock lock;
    std::string errMsg;
    // A wait of 0 still makes one try. The empty braces are the other lock's document, of which
    // this scripted try reports none.
    EXPECT_FALSE(lock.acquireOver(0, &errMsg, {0}));
    EXPECT_EQ(lock.tries, 1);
    EXPECT_EQ(errMsg, "could not acquire distributed lock scoped for testing after 0s, other lock may be held: {}");

    ScriptedScopedLock failing;
    failing.failWith = "error acquiring";
    // The scripted try writes its error through the pointer it is given, so a null errMsg from the
    // caller must not be passed on to it.
    EXPECT_FALSE(failing.acquireOver(0, nullptr, {0}));
    EXPECT_FALSE(failing.acquireOver(0, &errMsg, {0}));
    EXPECT_EQ(errMsg, "could not acquire distributed lock scoped for testing after 0s, other lock may be held: {} :: "
                      "caused by :: error acquiring");
}

TEST(ScopedDistributedLockTest, TheLastPauseIsCutToTheRemainingWait) {
    ScriptedScopedLock lock;
    lock.setLockTryIntervalMillis(1000);
    std::string errMsg;
    // Readings: start, check, (try), progress, remaining, check, (try), ...
    EXPECT_FALSE(lock.acquireOver(2500, &errMsg, {0, 0, 0, 0, 1000, 1000, 1000, 2000, 2000, 2000, 2500}));
    // The tries fall at 0, 1000 and 2000 ms, and the check at 2500 ends the wait before a fourth.
    EXPECT_EQ(lock.tries, 3);
    ASSERT_EQ(lock.slept.size(), 3u);
    EXPECT_EQ(lock.slept[0], 1000);
    // At 2000 ms only 2500 - 2000 = 500 ms remain, less than the interval of 1000, so the pause is
    // 500.
    EXPECT_EQ(lock.slept[2], 500);
}

}  // namespace
}  // namespace telvo
