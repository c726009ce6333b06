/*
 * Checks the writeback queues through managers of their own, with a clock the test sets by hand,
 * so an hour of idleness takes no real time. The fixture's helper queues small numbered documents,
 * and the tests then read them back through the record queueFor returns or look at the statistics.
 * Covered are id order, the reply's exact form, the cleaner's one-hour limit, waking a waiting
 * listener and the refusal of writebacks past the bound. Since these managers are not the
 * process's own, their lookups register no cleaner.
 */
#include "telvo/s/shard/writeback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace writeback_test {

const std::string kRouterA = "5a0000000000000000000001";
const std::string kRouterB = "5a0000000000000000000002";

// Compares bytes, so field order and number types count as well as values: a 64-bit 0 would not
// match the 32-bit 0 of the expected text.
void expectDocument(const std::string& expected, const BSONObj& actual) {
    EXPECT_TRUE(fromjson(expected).binaryEqual(actual)) << actual.toString();
}

// A manager on a clock the test moves.
class WriteBackManagerTest : public testing::Test {
protected:
    explicit WriteBackManagerTest(std::uint64_t maxQueueBytes = WriteBackManager::kMaxQueueBytes)
        : manager(maxQueueBytes, [this] { return clock.load(); }) {}

    // Each document takes 40 bytes: 4 for the length, 12 for "writeBack", 7 for "n", 16 for the
    // "id" the manager appends and 1 for the end. The bounded tests below rest on this size.
    OID queue(const std::string& remote, int n) {
        BSONObjBuilder b;
        b.append("writeBack", true);
        b.append("n", n);
        return manager.queueWriteBack(remote, b);
    }

    // Declared before the manager, whose clock function reads it, so it is built first and
    // destroyed last.
    std::atomic<long long> clock{0};
    WriteBackManager manager;
};

TEST_F(WriteBackManagerTest, WritebacksOfOneRouterComeOutInIdOrderWithTheirIdLast) {
    const OID first = queue(kRouterA, 1);
    const OID second = queue(kRouterA, 2);
    // Leaves out the first four of the twelve bytes, so the ids must differ in the rest even if
    // those four agree. The comparison of the hex forms then checks that the later id sorts
    // higher.
    EXPECT_NE(0, std::memcmp(first.data() + 4, second.data() + 4, 8));
    EXPECT_LT(first.toString(), second.toString());

    const auto info = manager.queueFor(kRouterA);
    BSONObj doc;
    ASSERT_TRUE(info->queue.popWithin(doc, 0));
    EXPECT_EQ(1, doc.getField("n").numberInt());
    EXPECT_EQ(first, doc.getField("id").oid());
    std::string lastField;
    for (BSONObjIterator it(doc); it.hasMore();)
        lastField = it.next().fieldName();
    EXPECT_EQ("id", lastField);
    ASSERT_TRUE(info->queue.popWithin(doc, 0));
    EXPECT_EQ(second, doc.getField("id").oid());
    // With zero seconds the deadline has passed at once, so an empty queue answers false without a
    // real wait.
    EXPECT_FALSE(info->queue.popWithin(doc, 0));
}

TEST_F(WriteBackManagerTest, StatisticsListEveryQueueAndTheMetricFollowsThem) {
    BSONObjBuilder none;
    manager.appendQueueStats(none);
    expectDocument("{hasOpsQueued: false, totalOpsQueued: 0, queues: {}, totalOpsDropped: 0}", none.obj());
    EXPECT_TRUE(manager.allQueuesEmpty());

    manager.queueFor(kRouterB);
    // 239999 ms, one short of four minutes, must be reported as 3.
    clock = 3 * 60000 + 59999;
    BSONObjBuilder emptyQueue;
    manager.appendQueueStats(emptyQueue);
    expectDocument("{hasOpsQueued: false, totalOpsQueued: 0, queues: {'" + kRouterB +
                       "': {n: 0, minutesSinceLastCall: 3}}, totalOpsDropped: 0}",
                   emptyQueue.obj());
    // A queue that exists but holds nothing still counts as empty, though the statistics list it.
    EXPECT_TRUE(manager.allQueuesEmpty());

    queue(kRouterA, 1);
    queue(kRouterA, 2);
    BSONObjBuilder two;
    manager.appendQueueStats(two);
    const BSONObj stats = two.obj();
    EXPECT_TRUE(stats.getField("hasOpsQueued").trueValue());
    EXPECT_EQ(2, stats.getField("totalOpsQueued").numberInt());
    EXPECT_EQ(2, stats.getField("queues").Obj().getField(kRouterA).Obj().getField("n").numberInt());
    EXPECT_FALSE(manager.allQueuesEmpty());
}

TEST_F(WriteBackManagerTest, TheCleanerDropsQueuesIdleForAnHourAndEveryLookupRestartsTheClock) {
    queue(kRouterA, 1);
    manager.queueFor(kRouterB);
    clock = 30 * 60000;
    manager.queueFor(kRouterB);  // a listener that received nothing
    // Router A was last looked up at 0 and is 59 whole minutes idle here; router B was looked up
    // at minute 30.
    clock = 60 * 60000 - 1000;
    manager.dropStaleQueues();
    EXPECT_FALSE(manager.allQueuesEmpty()) << "59 minutes 59 seconds idle survive";

    clock = 60 * 60000;
    EXPECT_TRUE(manager.dropOneStaleQueue()) << "an hour idle, though it still holds a writeback";
    // At minute 60 router B has been idle for only 30 minutes, so a second call finds nothing to
    // drop.
    EXPECT_FALSE(manager.dropOneStaleQueue());
    EXPECT_TRUE(manager.allQueuesEmpty());

    clock = 90 * 60000;
    for (int i = 0; i < 5; ++i)
        manager.queueFor("5b00000000000000000000a" + std::to_string(i));
    // Router B is now 170 minutes idle and the five new queues 110, so a single run must remove
    // all six.
    clock = 200 * 60000;
    manager.dropStaleQueues();
    BSONObjBuilder after;
    manager.appendQueueStats(after);
    EXPECT_TRUE(after.obj().getField("queues").Obj().isEmpty()) << "one run drops every stale queue";
}

TEST_F(WriteBackManagerTest, AWritebackQueuedWhileARouterListensEndsItsWait) {
    const auto info = manager.queueFor(kRouterA);
    BSONObj received;
    std::atomic<bool> got{false};
    // The outcome does not depend on which thread is first: a document pushed before the wait is
    // found at once, and one pushed later wakes the listener. The 60 seconds only limit a failing
    // run.
    std::thread listener([&] { got = info->queue.popWithin(received, 60); });
    queue(kRouterA, 7);
    // The join must come before received is read, because that object is written by the listener's
    // thread without a lock.
    listener.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(7, received.getField("n").numberInt());
}

// A router that stops listening must not make the shard hold its writes
// without bound: past the bound a writeback is refused, counted, and the
// writer sees the refusal.
class BoundedWriteBackManagerTest : public WriteBackManagerTest {
protected:
    BoundedWriteBackManagerTest() : WriteBackManagerTest(100) {}
};

TEST_F(BoundedWriteBackManagerTest, AFullQueueRefusesAndCountsTheWriteback) {
    queue(kRouterA, 1);
    queue(kRouterA, 2);  // 2 x 44 bytes fit in 100
    try {
        // Two documents make 80 bytes; a third would make 120, past the bound of 100.
        queue(kRouterA, 3);
        FAIL() << "a third writeback was queued past the bound";
    } catch (const DBException& e) {
        EXPECT_EQ(17450, e.getCode());
        EXPECT_EQ("writeback queue of " + kRouterA + " is full (2 writebacks queued), the write was not applied",
                  std::string(e.what()));
    }
    EXPECT_EQ(1, manager.droppedCount());
    EXPECT_EQ(2u, manager.queueFor(kRouterA)->queue.size());
    queue(kRouterB, 1);  // other routers' queues are bounded apart

    BSONObjBuilder stats;
    manager.appendQueueStats(stats);
    EXPECT_EQ(1, stats.obj().getField("totalOpsDropped").numberInt());

    BSONObj doc;
    ASSERT_TRUE(manager.queueFor(kRouterA)->queue.popWithin(doc, 0));
    // After the pop 40 bytes remain, so another 40 fit.
    queue(kRouterA, 4);  // room again once the router collects
}

TEST(WriteBackQueueTest, ADocumentAloneAlwaysFitsAnEmptyQueue) {
    WriteBackQueue queue(10);
    const BSONObj big = fromjson("{a: 'more than ten bytes'}");
    EXPECT_TRUE(queue.push(big));
    // The document is 32 bytes, over the bound of 10 by itself. It was accepted because the queue
    // was empty; now that the queue holds it, the same document is refused and the byte count must
    // stay at 32.
    EXPECT_FALSE(queue.push(big));
    EXPECT_EQ(static_cast<std::uint64_t>(big.objsize()), queue.bytes());
}

}  // namespace writeback_test
}  // namespace telvo
