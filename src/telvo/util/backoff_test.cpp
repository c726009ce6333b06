#include "telvo/util/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"

namespace telvo {
namespace {

// Replays calls that come as soon as each sleep ends, advancing a simulated
// clock by each sleep; a pause is inserted before call number pauseBefore.
std::vector<int> backoffSequence(const Backoff& backoff, int calls, int pauseBefore,
                                 unsigned long long pauseMillis) {
    std::vector<int> sleeps;
    int lastSleep = 0;
    unsigned long long now = 1000000;
    unsigned long long lastErrorTime = now;
    for (int i = 0; i < calls; ++i) {
        if (i == pauseBefore)
            now += pauseMillis;
        const int sleep = backoff.nextSleepMillis(lastSleep, now, lastErrorTime);
        sleeps.push_back(sleep);
        lastErrorTime = now;
        lastSleep = sleep;
        now += static_cast<unsigned long long>(sleep);
    }
    return sleeps;
}

TEST(BackoffTest, DoublesUpToTheCeilingAndRestartsAfterQuiet) {
    const Backoff backoff(2000, 5000);
    const std::vector<int> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2000, 2000,
                                       1, 2};
    EXPECT_EQ(expected, backoffSequence(backoff, 15, 13, 5001));
    // A pause of exactly the reset interval does not restart it.
    EXPECT_EQ(2000, backoffSequence(backoff, 14, 13, 5000 - 2000).back());
}

TEST(BackoffTest, SleepLongerThanTheResetIntervalRestarts) {
    const Backoff backoff(2000, 1000);
    const std::vector<int> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1, 2};
    EXPECT_EQ(expected, backoffSequence(backoff, 13, -1, 0));
}

TEST(BackoffTest, RefusesAnUnusableConfiguration) {
    EXPECT_THROW(Backoff(0, 10).nextSleepMillis(0, 0, 0), AssertionException);
    EXPECT_THROW(Backoff(10, -1).nextSleepMillis(0, 0, 0), AssertionException);
}

TEST(BackoffTest, NextSleepSleeps) {
    Backoff backoff(100, 10000);
    Timer timer;
    backoff.nextSleep();  // 1 ms
    backoff.nextSleep();  // 2 ms
    backoff.nextSleep();  // 4 ms
    EXPECT_GE(timer.millis(), 7);
}

}  // namespace
}  // namespace telvo
