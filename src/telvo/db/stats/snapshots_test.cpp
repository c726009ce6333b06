/*
 * Checks the ring's slot arithmetic, the subtraction of usage totals and the measuring of
 * write-lock time. Every snapshot is taken through captureAfterLast, which spins until the clock
 * has moved, since a delta requires strictly increasing times. The usage test records into the
 * process-wide globalTop, so it compares differences and drops its namespaces at the end.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/stats/snapshots.h"
#include "telvo/foundation/time_support.h"
#include "telvo/unittest/storage_fixture.h"

namespace telvo {
namespace {

// Waits until the microsecond clock has moved past t, so that two
// snapshots never share a creation time.
void waitPast(unsigned long long t) {
    while (curTimeMicros64() <= t) {
    }
}

const StatsSnapshot* captureAfterLast(Snapshots& ring) {
    // An empty ring reports -1 and has no earlier time to wait for.
    if (ring.deltaCount() >= 0)
        waitPast(ring.back(0).created());
    return ring.capture();
}

TEST(SnapshotsTest, TheRingFillsFromSlotOneAndOverwritesTheOldest) {
    Snapshots ring(100);
    EXPECT_EQ(-1, ring.deltaCount());
    const StatsSnapshot* first = captureAfterLast(ring);
    EXPECT_EQ(0, ring.deltaCount());
    EXPECT_FALSE(ring.deltaBack(0));
    const StatsSnapshot* second = captureAfterLast(ring);
    EXPECT_EQ(1, ring.deltaCount());
    const auto delta = ring.deltaBack(0);
    ASSERT_TRUE(delta);
    EXPECT_EQ(second->created() - first->created(), delta->elapsedMicros());
    // Adds 99 captures to make 101, so the last lands in slot 1 again. Then back(99) is 1 - 99 +
    // 100 = slot 2, the second capture.
    for (int i = 2; i < 101; ++i)
        captureAfterLast(ring);
    EXPECT_EQ(99, ring.deltaCount());
    EXPECT_EQ(second, &ring.back(99));
    // The slot of the first capture, taken again by the 101st, never moved.
    EXPECT_EQ(first, &ring.back(0));
}

TEST(SnapshotsTest, DeltasSubtractAndKeepNewerCountsAfterAReset) {
    globalTop.record("snap.a", 2002, 1, 10, false);
    globalTop.record("snap.gone", 2002, 1, 10, false);
    Snapshots ring(4);
    captureAfterLast(ring);
    globalTop.record("snap.a", 2002, 1, 5, false);
    globalTop.dropNamespace("snap.gone");
    // The time restarts at 3, below the 10 of the first snapshot, which is how the delta notices
    // the reset.
    globalTop.record("snap.gone", 2002, 1, 3, false);
    globalTop.record("snap.new", 2002, 1, 7, false);
    captureAfterLast(ring);
    const auto delta = ring.deltaBack(0);
    ASSERT_TRUE(delta);
    Top::UsageTable deltas = delta->namespaceDeltas();
    EXPECT_EQ(5, deltas["snap.a"].insert.time);
    EXPECT_EQ(1, deltas["snap.a"].insert.count);
    // Dropped and recreated: the newer counts.
    EXPECT_EQ(3, deltas["snap.gone"].insert.time);
    EXPECT_EQ(7, deltas["snap.new"].total.time);
    // The three inserts made between the captures; dropping a namespace takes nothing off the
    // process totals.
    EXPECT_EQ(3, delta->globalDelta().insert.count);
    globalTop.dropNamespace("snap.a");
    globalTop.dropNamespace("snap.gone");
    globalTop.dropNamespace("snap.new");
}

// The share of an interval under the global write lock is measured: it
// used to be 0 always.
class WriteLockShareTest : public unittest::StorageTest {};

TEST_F(WriteLockShareTest, TimeUnderTheGlobalWriteLockIsCounted) {
    Snapshots ring(4);
    captureAfterLast(ring);
    {
        Lock::GlobalWrite lk;
        // Read once the lock is held, so the 20000 microseconds waited are all lock time.
        const unsigned long long start = curTimeMicros64();
        waitPast(start + 20000);
        EXPECT_GE(globalWriteLockedMicros(), 0);
    }
    // Taken after the lock is released, so the whole hold lies inside the interval and the share
    // cannot pass 1.
    captureAfterLast(ring);
    const auto delta = ring.deltaBack(0);
    ASSERT_TRUE(delta);
    EXPECT_GE(delta->writeLockedMicros(), 20000);
    EXPECT_GT(delta->writeLockedShare(), 0.0);
    EXPECT_LE(delta->writeLockedShare(), 1.0);
    std::ostringstream html;
    ring.writeLockSharesHtml(html);
    EXPECT_TRUE(html.str().starts_with("\n<div>")) << html.str();
    // The space before the closing tag follows an interval's figure, so this also shows that one
    // was written.
    EXPECT_TRUE(html.str().ends_with(" </div>\n")) << html.str();
}

}  // namespace
}  // namespace telvo
