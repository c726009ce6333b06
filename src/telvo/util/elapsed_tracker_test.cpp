#include "telvo/util/elapsed_tracker.h"

#include <gtest/gtest.h>

#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"

namespace telvo {
namespace {

TEST(ElapsedTrackerTest, EveryNthHitEndsAnInterval) {
    // An interval of time that never passes within the test.
    constexpr int kHour = 3600 * 1000;
    ElapsedTracker tracker(128, kHour);
    for (int round = 0; round < 3; ++round) {
        for (int i = 1; i < 128; ++i)
            ASSERT_FALSE(tracker.intervalHasElapsed()) << "hit " << i;
        EXPECT_TRUE(tracker.intervalHasElapsed());
    }
}

// Waits, on the monotonic clock, until more than twice ms milliseconds have
// passed since it was called: longer than the tracker's own interval of ms
// whatever the calibration of its counter.
void waitPastTwiceTheInterval(int ms) {
    const long long start = monotonicMillis();
    while (monotonicMillis() - start <= 2LL * ms + 1)
        sleepmillis(1);
}

TEST(ElapsedTrackerTest, PassingTimeEndsAnIntervalOnTheNextClockReading) {
    constexpr int kIntervalMs = 5;
    constexpr int kBatch = ElapsedTracker::kHitsBetweenClockReads;
    ElapsedTracker tracker(1000000, kIntervalMs);
    for (int round = 0; round < 2; ++round) {
        waitPastTwiceTheInterval(kIntervalMs);
        // The hits of a batch do not read the clock; the last one does.
        for (int i = 1; i < kBatch; ++i)
            ASSERT_FALSE(tracker.intervalHasElapsed()) << "round " << round << " hit " << i;
        EXPECT_TRUE(tracker.intervalHasElapsed()) << "round " << round;
    }
}

TEST(ElapsedTrackerTest, AResetStartsAnewWithNoHits) {
    ElapsedTracker hits(3, 3600 * 1000);
    hits.intervalHasElapsed();
    hits.intervalHasElapsed();
    hits.resetLastTime();
    EXPECT_FALSE(hits.intervalHasElapsed());
    EXPECT_FALSE(hits.intervalHasElapsed());
    EXPECT_TRUE(hits.intervalHasElapsed());
}

TEST(ElapsedTrackerTest, TheHitLimitCountsExactlyBelowAndAboveTheBatch) {
    constexpr int kHour = 3600 * 1000;
    constexpr int kBatch = ElapsedTracker::kHitsBetweenClockReads;
    for (const int limit : {1, 2, kBatch - 1, kBatch, kBatch + 1, 3 * kBatch}) {
        ElapsedTracker tracker(limit, kHour);
        for (int round = 0; round < 3; ++round) {
            for (int i = 1; i < limit; ++i)
                ASSERT_FALSE(tracker.intervalHasElapsed()) << "limit " << limit << " hit " << i;
            ASSERT_TRUE(tracker.intervalHasElapsed()) << "limit " << limit;
        }
    }
}

// quietHits is exactly the hits before the next one that may end the
// interval: they answer false, and the next one ends it at the limit or, a
// clock reading, once the time has passed. Counting them by countQuietHits
// leaves the tracker as the calls would.
TEST(ElapsedTrackerTest, QuietHitsAnswerFalseUpToTheNextHitThatMayEndTheInterval) {
    constexpr int kHour = 3600 * 1000;
    constexpr int kLimit = 40;
    // An hour-long interval ends only at the limit, after two clock readings.
    ElapsedTracker called(kLimit, kHour);
    ElapsedTracker counted(kLimit, kHour);
    int hits = 0;
    for (int round = 0; round < 9; ++round) {
        const int quiet = called.quietHits();
        ASSERT_EQ(counted.quietHits(), quiet);
        for (int i = 0; i < quiet; ++i)
            ASSERT_FALSE(called.intervalHasElapsed()) << "round " << round << " hit " << i;
        counted.countQuietHits(quiet);
        hits += quiet + 1;
        const bool ended = hits == kLimit;
        ASSERT_EQ(called.intervalHasElapsed(), ended) << "round " << round;
        ASSERT_EQ(counted.intervalHasElapsed(), ended) << "round " << round;
        if (ended)
            hits = 0;
    }

    constexpr int kIntervalMs = 1;
    ElapsedTracker timed(1000000, kIntervalMs);
    for (int round = 0; round < 2; ++round) {
        waitPastTwiceTheInterval(kIntervalMs);
        const int quiet = timed.quietHits();
        EXPECT_EQ(quiet, ElapsedTracker::kHitsBetweenClockReads - 1);
        timed.countQuietHits(quiet);
        EXPECT_TRUE(timed.intervalHasElapsed()) << "round " << round;
    }
}

}  // namespace
}  // namespace telvo
