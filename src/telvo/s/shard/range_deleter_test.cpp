/*
 * Runs the range deleter against the in-memory environment, which lets a test stop time at a
 * chosen point: an open cursor keeps a deletion waiting, and a paused delete keeps it in progress.
 * Tests set up such a hold, wait for the environment's query or pause count to show that the
 * deleter has reached it, and then compare counters and queues as whole documents. Releasing the
 * hold lets the deletion finish. Separate tests use an environment that fails, a child process
 * that shuts down, and the mock environment by itself.
 */
#include "telvo/s/shard/range_deleter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telvo/foundation/shutdown.h"
#include "telvo/s/shard/range_deleter_mock_env_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"
#include "telvo/util/concurrency/notification.h"

namespace telvo {
namespace {

using unittest::waitUntil;

constexpr const char* kDeleterTestNs = "test.user";

BSONObj key(int x) {
    return DOC("x" << x);
}

const BSONObj kPattern = BSONObjBuilder().append("x", 1).obj();

// Expected description of one queued task. The completion appears as its address in a 64-bit
// integer, so a task queued without one has 0 there.
BSONObj taskDoc(int min, int max, const Notification* completion) {
    return DOC("ns" << kDeleterTestNs << "min" << key(min) << "max" << key(max) << "notifyDoneAddr"
                    << static_cast<long long>(reinterpret_cast<std::uintptr_t>(completion)));
}

BSONObj queuesDoc(const std::vector<BSONObj>& notReady, const std::vector<BSONObj>& ready) {
    BSONObjBuilder b;
    b.appendArrayOfObjects("notReady", notReady);
    b.appendArrayOfObjects("ready", ready);
    return b.obj();
}

// A deleter over a mock environment; the worker, when a test starts it, is
// stopped at the end of the test.
class RangeDeleterTest : public ::testing::Test {
protected:
    // The raw pointer is taken before ownership moves into the deleter, because the tests keep
    // steering the environment afterwards.
    RangeDeleterTest() {
        auto env = std::make_unique<RangeDeleterMockEnv>();
        _env = env.get();
        _deleter = std::make_unique<RangeDeleter>(std::move(env));
    }

    void TearDown() override {
        // The release has to come before the stop: stopping joins the worker, and a worker still
        // held in deleteRange would never return. With nothing held back, the call merely clears
        // the pause.
        _env->releaseOnePausedDelete();
        _deleter->stopWorkerThread();
    }

    BSONObj counters() {
        return _deleter->counters().toBSON();
    }

    // The total covers queued and running tasks alike, so in each expected document it equals
    // pending plus inProgress, as in 1, 0, 1 for a single task under way.
    static BSONObj counterDoc(int total, int pending, int inProgress) {
        return DOC("totalDeletes" << total << "pendingDeletes" << pending << "inProgressDeletes" << inProgress);
    }

    // Queues [min, max) with secondary throttling on, which the mock environment ignores. Both
    // trailing pointers may be left null.
    bool queue(const std::string& ns, int min, int max, std::string* errMsg = nullptr,
               Notification* completion = nullptr) {
        return _deleter->queueDelete(ns, key(min), key(max), kPattern, true, completion, errMsg);
    }

    // A total of 0 means that nothing is queued and nothing is running, so it cannot be reached
    // between a task's leaving the queue and its deletion.
    bool allFinished() {
        return _deleter->counters().getTotalDeletes() == 0;
    }

    // Owned by _deleter and valid only as long as that lives.
    RangeDeleterMockEnv* _env;
    std::unique_ptr<RangeDeleter> _deleter;
};

// Cursor 20 on the other namespace stays open to the end, so the deletion finishing also shows
// that cursors of other namespaces do not hold it back.
TEST_F(RangeDeleterTest, QueuedDeleteWaitsOnlyForTheCursorsOpenWhenItWasQueued) {
    _env->registerCursor(kDeleterTestNs, 10);
    _env->registerCursor("test.other", 20);
    Notification done;
    ASSERT_TRUE(queue(kDeleterTestNs, 0, 10, nullptr, &done));
    EXPECT_TRUE(unittest::sameDocument(queuesDoc({taskDoc(0, 10, &done)}, {}), _deleter->describeQueues()));

    // The task was listed as notReady before any worker ran, so queueDelete itself made the first
    // cursor query; the worker adds the other two awaited below.
    _deleter->startWorkerThread();
    // The worker has looked at the waiting task twice and left it waiting.
    ASSERT_TRUE(_env->waitForCursorQueryCount(3));
    EXPECT_FALSE(_env->hasRecordedDelete());
    EXPECT_TRUE(unittest::sameDocument(counterDoc(1, 1, 0), counters()));

    // A cursor opened after the task was queued does not hold it back.
    _env->registerCursor(kDeleterTestNs, 11);
    // Cursor 11 is still open at this point. Only closing 10, the cursor seen at queueing time,
    // can let the task go.
    _env->unregisterCursor(kDeleterTestNs, 10);
    // Waiting for the counters rather than for the record avoids a race: the record is made inside
    // deleteRange, while the task still counts as in progress.
    ASSERT_TRUE(waitUntil([&] { return allFinished(); }));
    done.waitForNotification();
    const RecordedDelete deleted = _env->lastRecordedDelete();
    EXPECT_EQ(kDeleterTestNs, deleted.ns);
    EXPECT_TRUE(unittest::sameDocument(key(0), deleted.min));
    EXPECT_TRUE(unittest::sameDocument(key(10), deleted.max));
    EXPECT_TRUE(unittest::sameDocument(kPattern, deleted.shardKeyPattern));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(0, 0, 0), counters()));
}

TEST_F(RangeDeleterTest, CountersFollowATaskFromQueueToWorkerToDone) {
    ASSERT_TRUE(queue(kDeleterTestNs, 0, 10));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(1, 1, 0), counters()));
    // With no cursor open the task skips notReady and is ready at once, even before a worker
    // exists.
    EXPECT_TRUE(unittest::sameDocument(queuesDoc({}, {taskDoc(0, 10, nullptr)}), _deleter->describeQueues()));

    // Pausing must precede the worker's start, or the deletion could be over before the
    // in-progress state is observed.
    _env->pauseAllDeletes();
    _deleter->startWorkerThread();
    ASSERT_TRUE(_env->waitForPausedDeleteCount(1));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(1, 0, 1), counters()));
    // A running task is in neither queue; only the counters still show it.
    EXPECT_TRUE(unittest::sameDocument(queuesDoc({}, {}), _deleter->describeQueues()));

    _env->releaseOnePausedDelete();
    ASSERT_TRUE(waitUntil([&] { return allFinished(); }));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(0, 0, 0), counters()));
    // A finished range may be queued again.
    std::string errMsg;
    // The single release left the pause in force, so the worker may be held in this second
    // deletion until TearDown releases it.
    EXPECT_TRUE(queue(kDeleterTestNs, 0, 10, &errMsg)) << errMsg;
}

// No worker is started, so whatever is admitted stays queued and later cases are judged against
// it.
TEST_F(RangeDeleterTest, AdmissionRefusesEqualAndBlackListedRanges) {
    ASSERT_TRUE(queue(kDeleterTestNs, 0, 10));
    ASSERT_TRUE(_deleter->blackListRange(kDeleterTestNs, key(20), key(30), nullptr));
    struct Case {
        const char* ns;
        int min, max;
        bool admitted;
        std::string message;
    };
    // Against queued ranges only equality counts: [5, 15) overlaps [0, 10) and is admitted.
    // Against the black list any overlap counts: [25, 40) meets [20, 30) and is refused, while
    // [15, 20) merely touches it, since the upper bound is exclusive. Both checks stay within one
    // namespace.
    for (const Case& c : std::vector<Case>{
             {kDeleterTestNs, 0, 10, false, "ns: test.user, min: { x: 0 }, max: { x: 10 } is already being processed for deletion."},
             {kDeleterTestNs, 5, 15, true, ""},
             {kDeleterTestNs, 25, 40, false,
              "ns: test.user, min: { x: 25 }, max: { x: 40 } intersects with black list min: { x: 20 }, max: { x: 30 }"},
             {kDeleterTestNs, 15, 20, true, ""},
             {"test.other", 20, 30, true, ""},
             {"test.other", 0, 10, true, ""},
         }) {
        SCOPED_TRACE(std::string(c.ns) + " " + std::to_string(c.min));
        std::string errMsg;
        EXPECT_EQ(c.admitted, queue(c.ns, c.min, c.max, &errMsg));
        // An admitted range must leave the message empty, which is why each case starts with a
        // fresh string.
        EXPECT_EQ(c.message, errMsg);
    }
    // deleteNow is refused the same way and leaves the counters alone.
    std::string errMsg;
    EXPECT_FALSE(_deleter->deleteNow(kDeleterTestNs, key(0), key(10), kPattern, false, &errMsg));
    EXPECT_EQ("ns: test.user, min: { x: 0 }, max: { x: 10 } is already being processed for deletion.", errMsg);
    // One shared key is enough for a refusal: [29, 31) meets [20, 30) only from 29 up to 30.
    EXPECT_FALSE(_deleter->deleteNow(kDeleterTestNs, key(29), key(31), kPattern, false, &errMsg));
    EXPECT_NE(std::string::npos, errMsg.find(" intersects with black list"));
    // The five are the range queued first and the four admitted cases.
    EXPECT_TRUE(unittest::sameDocument(counterDoc(5, 5, 0), counters()));
    EXPECT_FALSE(_env->hasRecordedDelete());
}

// Black listing is stricter than queueing: a mere overlap with a queued range refuses it, where
// queueDelete would refuse only the same range.
TEST_F(RangeDeleterTest, BlackListRefusesOverlapsOfItsNamespaceAndUnlistsExactEntries) {
    ASSERT_TRUE(queue(kDeleterTestNs, 0, 10));
    std::string errMsg;
    EXPECT_FALSE(_deleter->blackListRange(kDeleterTestNs, key(5), key(15), &errMsg));
    EXPECT_EQ("Cannot black list ns: test.user, min: { x: 5 }, max: { x: 15 } since it is already queued for deletion.",
              errMsg);
    EXPECT_TRUE(_deleter->blackListRange("test.other", key(0), key(10), &errMsg));
    // [10, 20) begins where the queued [0, 10) ends, so they share no key and the listing
    // succeeds.
    EXPECT_TRUE(_deleter->blackListRange(kDeleterTestNs, key(10), key(20), &errMsg));
    EXPECT_FALSE(_deleter->blackListRange(kDeleterTestNs, key(15), key(25), &errMsg));
    EXPECT_EQ("ns: test.user, min: { x: 15 }, max: { x: 25 } intersects with black list min: { x: 10 }, max: { x: 20 }",
              errMsg);

    // Removal needs the exact bounds. A part of an entry removes nothing, and a second removal of
    // the same entry finds nothing and returns false.
    EXPECT_FALSE(_deleter->unblackListRange(kDeleterTestNs, key(10), key(15)));
    EXPECT_TRUE(_deleter->unblackListRange(kDeleterTestNs, key(10), key(20)));
    EXPECT_FALSE(_deleter->unblackListRange(kDeleterTestNs, key(10), key(20)));
    // [12, 18) lies inside the entry just removed, so its admission shows that the entry is really
    // gone.
    EXPECT_TRUE(queue(kDeleterTestNs, 12, 18, &errMsg)) << errMsg;
}

TEST_F(RangeDeleterTest, DeleteNowWithoutCursorsRunsAtOnceWithoutAWorker) {
    std::string errMsg;
    EXPECT_TRUE(_deleter->deleteNow(kDeleterTestNs, key(0), key(10), kPattern, false, &errMsg)) << errMsg;
    // One look at the cursors is enough when none are open; there is no second poll before the
    // deletion.
    EXPECT_EQ(1u, _env->cursorQueryCount());
    EXPECT_TRUE(unittest::sameDocument(key(10), _env->lastRecordedDelete().max));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(0, 0, 0), counters()));
}

TEST_F(RangeDeleterTest, DeleteNowWaitsForOpenCursorsAndCountsItselfInProgress) {
    _env->registerCursor(kDeleterTestNs, 7);
    // Written by the caller thread and read only after the join, so it needs no synchronisation.
    bool deleted = false;
    std::thread caller([&] { deleted = _deleter->deleteNow(kDeleterTestNs, key(0), key(10), kPattern, false, nullptr); });
    // Three queries mean that the call keeps polling for the cursor instead of giving up or
    // deleting.
    ASSERT_TRUE(_env->waitForCursorQueryCount(3));
    EXPECT_FALSE(_env->hasRecordedDelete());
    EXPECT_TRUE(unittest::sameDocument(counterDoc(1, 0, 1), counters()));

    // The pause is set before the cursor closes, so the deletion is sure to be caught in
    // deleteRange and the counters can be compared there. They read the same as during the cursor
    // wait.
    _env->pauseAllDeletes();
    _env->unregisterCursor(kDeleterTestNs, 7);
    ASSERT_TRUE(_env->waitForPausedDeleteCount(1));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(1, 0, 1), counters()));
    _env->releaseOnePausedDelete();
    caller.join();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(unittest::sameDocument(counterDoc(0, 0, 0), counters()));
}

TEST_F(RangeDeleterTest, StopEndsACursorWaitAndRefusesEveryLaterDeletion) {
    _env->registerCursor(kDeleterTestNs, 7);
    std::string waitMessage;
    // Starts as true so that the later check can pass only if deleteNow really returned false.
    bool deleted = true;
    std::thread caller([&] { deleted = _deleter->deleteNow(kDeleterTestNs, key(0), key(10), kPattern, false, &waitMessage); });
    ASSERT_TRUE(_env->waitForCursorQueryCount(2));
    // No worker was ever started here; stopping must still wake the waiting caller and take its
    // deletion out of the counters.
    _deleter->stopWorkerThread();
    caller.join();
    EXPECT_FALSE(deleted);
    EXPECT_EQ("deleter was stopped.", waitMessage);
    EXPECT_TRUE(unittest::sameDocument(counterDoc(0, 0, 0), counters()));

    std::string errMsg;
    // The text differs from the one above: "was stopped" ends a call already waiting, "is already
    // stopped" refuses a new one.
    EXPECT_FALSE(queue(kDeleterTestNs, 0, 10, &errMsg));
    EXPECT_EQ("deleter is already stopped.", errMsg);
    errMsg.clear();
    EXPECT_FALSE(_deleter->deleteNow(kDeleterTestNs, key(20), key(30), kPattern, false, &errMsg));
    EXPECT_EQ("deleter is already stopped.", errMsg);
    EXPECT_FALSE(_env->hasRecordedDelete());
}

TEST_F(RangeDeleterTest, StopJoinsTheWorkerAfterItsTaskAndLeavesQueuedTasks) {
    _env->pauseAllDeletes();
    ASSERT_TRUE(queue(kDeleterTestNs, 0, 10));
    _deleter->startWorkerThread();
    ASSERT_TRUE(_env->waitForPausedDeleteCount(1));
    // Opened after the first task was queued, this cursor holds back only the second. That task
    // therefore cannot run even if the release below takes effect before the stop does.
    _env->registerCursor(kDeleterTestNs, 1);
    ASSERT_TRUE(queue(kDeleterTestNs, 10, 20));

    // Stopping needs its own thread because it joins the worker, which is held until this thread
    // releases it.
    std::thread stopper([&] { _deleter->stopWorkerThread(); });
    _env->releaseOnePausedDelete();
    stopper.join();
    EXPECT_TRUE(unittest::sameDocument(key(0), _env->lastRecordedDelete().min));
    EXPECT_TRUE(unittest::sameDocument(counterDoc(1, 1, 0), counters()));
    // With its cursor gone the remaining task could run, so only the absence of a worker keeps it
    // queued during the wait below.
    _env->unregisterCursor(kDeleterTestNs, 1);

    // A stopped deleter starts no worker again.
    _deleter->startWorkerThread();
    EXPECT_FALSE(waitUntil([&] { return allFinished(); }, std::chrono::milliseconds(500)));
    EXPECT_EQ(1u, _env->recordedDeletes().size());
}

TEST_F(RangeDeleterTest, StopWaitsForASynchronousDeleteInProgress) {
    _env->pauseAllDeletes();
    bool deleted = false;
    std::thread caller([&] { deleted = _deleter->deleteNow(kDeleterTestNs, key(0), key(10), kPattern, false, nullptr); });
    ASSERT_TRUE(_env->waitForPausedDeleteCount(1));
    // Atomic because this thread reads it while the stopper may be writing it.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        _deleter->stopWorkerThread();
        stopped = true;
    });
    // The stop flag is set, yet the delete already under way goes on.
    ASSERT_TRUE(waitUntil([&] {
        std::string errMsg;
        // The message is compared as well because an early poll may come before the stop and queue
        // [20, 30). The next poll is then refused as a duplicate, which must not end the wait.
        return !queue(kDeleterTestNs, 20, 30, &errMsg) && errMsg == "deleter is already stopped.";
    }));
    EXPECT_FALSE(stopped);
    _env->releaseOnePausedDelete();
    stopper.join();
    caller.join();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(stopped);
}

// An environment whose deletions all fail.
class FailingEnv final : public RangeDeleterEnv {
public:
    void initThread() override {}
    // Writes through errMsg unchecked, relying on the interface's promise that it is never null,
    // even for a task queued with a null errMsg.
    bool deleteRange(StringData, const BSONObj&, const BSONObj&, const BSONObj&, bool, std::string* errMsg) override {
        *errMsg = "no such range";
        return false;
    }
    void getCursorIds(StringData, std::set<RangeDeleterCursorId>*) override {}
};

TEST(RangeDeleterFailureTest, AFailedTaskIsDroppedAndItsCompletionStillTold) {
    RangeDeleter deleter(std::make_unique<FailingEnv>());
    Notification done;
    ASSERT_TRUE(deleter.queueDelete(kDeleterTestNs, key(0), key(10), kPattern, false, &done, nullptr));
    deleter.startWorkerThread();
    // A failure lowers the total just as success does; the task is not put back for another try.
    ASSERT_TRUE(waitUntil([&] { return deleter.counters().getTotalDeletes() == 0; }));
    done.waitForNotification();
    std::string errMsg;
    EXPECT_TRUE(deleter.queueDelete(kDeleterTestNs, key(0), key(10), kPattern, false, nullptr, &errMsg)) << errMsg;
    EXPECT_FALSE(deleter.deleteNow(kDeleterTestNs, key(20), key(30), kPattern, false, &errMsg));
    EXPECT_EQ("no such range", errMsg);
    deleter.stopWorkerThread();
}

TEST(RangeDeleterShutdownTest, AnIdleWorkerEndsOnceTheProcessShutsDown) {
    // exitCallCount belongs to the whole process, so it is raised in a child, where it cannot shut
    // down the other tests.
    unittest::expectInChild([] {
        unittest::LogCapture capture;
        RangeDeleter deleter(std::make_unique<RangeDeleterMockEnv>());
        deleter.startWorkerThread();
        ASSERT_TRUE(deleter.queueDelete(kDeleterTestNs, key(0), key(10), kPattern, false, nullptr, nullptr));
        // Draining the queue first makes sure that the worker is idle when shutdown begins.
        ASSERT_TRUE(waitUntil([&] { return deleter.counters().getTotalDeletes() == 0; }));
        EXPECT_EQ(0, capture.count("stopping range deleter worker"));
        exitCallCount.fetch_add(1);
        EXPECT_TRUE(waitUntil([&] { return capture.count("stopping range deleter worker") == 1; }));
        // Stopping must also work on a worker that has already ended by itself.
        deleter.stopWorkerThread();
    });
}

TEST(RangeDeleterMockEnvTest, APausedDeleteIsLetThroughOneAtATime) {
    RangeDeleterMockEnv env;
    env.pauseAllDeletes();
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&env, i] { env.deleteRange(kDeleterTestNs, key(i), key(i + 1), kPattern, false, nullptr); });
    ASSERT_TRUE(env.waitForPausedDeleteCount(2));
    EXPECT_FALSE(env.hasRecordedDelete());
    env.releaseOnePausedDelete();
    ASSERT_TRUE(waitUntil([&] { return env.hasRecordedDelete(); }));
    // The first call let through set the pause again on its way out, so the second stays held;
    // this wait is expected to run out.
    EXPECT_FALSE(waitUntil([&] { return env.recordedDeletes().size() == 2; }, std::chrono::milliseconds(200)));
    env.releaseOnePausedDelete();
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(2u, env.recordedDeletes().size());

    // A release with nothing held back lets every later call through.
    env.releaseOnePausedDelete();
    std::string unused;
    EXPECT_TRUE(env.deleteRange(kDeleterTestNs, key(5), key(6), kPattern, false, &unused));
    EXPECT_TRUE(env.deleteRange(kDeleterTestNs, key(6), key(7), kPattern, false, &unused));
    EXPECT_TRUE(unittest::sameDocument(key(6), env.lastRecordedDelete().min));
    // The count is cumulative and never falls on release. It stays at 2 because the last two calls
    // found no pause, and a zero limit checks it without waiting.
    EXPECT_TRUE(env.waitForPausedDeleteCount(2, std::chrono::milliseconds(0)));
    EXPECT_FALSE(env.waitForPausedDeleteCount(3, std::chrono::milliseconds(0)));
}

TEST(RangeDeleterMockEnvTest, CursorTableAndOrderOfRecords) {
    RangeDeleterMockEnv env;
    env.registerCursor(kDeleterTestNs, 5);
    env.registerCursor(kDeleterTestNs, 5);
    env.registerCursor(kDeleterTestNs, 6);
    // Ids form a set, so one removal undoes both registrations of 5. Removing from an unknown
    // namespace does nothing.
    env.unregisterCursor(kDeleterTestNs, 5);
    env.unregisterCursor("test.none", 5);
    std::set<RangeDeleterCursorId> ids{1};
    env.getCursorIds(kDeleterTestNs, &ids);
    // The 1 already in the set survives, since getCursorIds only adds.
    EXPECT_EQ((std::set<RangeDeleterCursorId>{1, 6}), ids);
    std::set<RangeDeleterCursorId> none;
    env.getCursorIds("test.none", &none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(2u, env.cursorQueryCount());

    const RecordedDeleteLess less;
    // The namespace decides before the bounds: a.b sorts ahead of a.c although its range starts at
    // 9 and the other at 0.
    const RecordedDelete ab{"a.b", key(9), key(10), kPattern};
    const RecordedDelete ac{"a.c", key(0), key(1), kPattern};
    EXPECT_TRUE(less(ab, ac));
    EXPECT_FALSE(less(ac, ab));
    // Records that differ only in key pattern are equivalent, so neither is less than the other.
    EXPECT_FALSE(less(ab, RecordedDelete{"a.b", key(9), key(10), DOC("y" << 1)}));
    EXPECT_TRUE(less(RecordedDelete{"a.b", key(9), key(10), kPattern}, RecordedDelete{"a.b", key(9), key(11), kPattern}));

    const TrackedRangeLess trackedLess;
    EXPECT_TRUE(trackedLess(TrackedRange{"a", key(5), key(6)}, TrackedRange{"a.b", key(0), key(1)}));
    EXPECT_TRUE(trackedLess(TrackedRange{"a.b", key(0), key(1)}, TrackedRange{"a.b", key(0), key(2)}));
    EXPECT_FALSE(trackedLess(TrackedRange{"a.b", key(0), key(1)}, TrackedRange{"a.b", key(0), key(1)}));
}

}  // namespace
}  // namespace telvo
