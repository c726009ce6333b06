#include "telvo/util/elapsed_tracker.h"

#include <gtest/gtest.h>

#include "telvo/foundation/time_support.h"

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

TEST(ElapsedTrackerTest, PassingTimeEndsAnIntervalAndAResetStartsAnew) {
    ElapsedTracker tracker(1000000, 50);
    sleepmillis(100);
    EXPECT_TRUE(tracker.intervalHasElapsed());

    ElapsedTracker hits(3, 3600 * 1000);
    hits.intervalHasElapsed();
    hits.intervalHasElapsed();
    hits.resetLastTime();
    EXPECT_FALSE(hits.intervalHasElapsed());
    EXPECT_FALSE(hits.intervalHasElapsed());
    EXPECT_TRUE(hits.intervalHasElapsed());
}

}  // namespace
}  // namespace telvo
