#include "telvo/scripting/deadline_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace telvo {
namespace {

// A task that counts its kills and lets a test wait for the next one.
struct CountingTask {
    void kill() {
        std::lock_guard<std::mutex> lk(lock);
        ++kills;
        killed.notify_all();
    }
    void waitForKills(int n) {
        std::unique_lock<std::mutex> lk(lock);
        killed.wait(lk, [&] { return kills >= n; });
    }
    int killCount() {
        std::lock_guard<std::mutex> lk(lock);
        return kills;
    }
    std::mutex lock;
    std::condition_variable killed;
    int kills = 0;
};

TEST(DeadlineMonitorTest, KillsATaskOnceItsDeadlinePassed) {
    DeadlineMonitor<CountingTask> monitor;
    CountingTask task;
    monitor.setDeadline(&task, 10);
    task.waitForKills(1);
    // The monitor forgot the task when it killed it.
    EXPECT_FALSE(monitor.clearDeadline(&task));
    EXPECT_EQ(1, task.killCount());
}

TEST(DeadlineMonitorTest, AClearedOrReplacedDeadlineKillsNothing) {
    DeadlineMonitor<CountingTask> monitor;
    CountingTask cleared;
    CountingTask replaced;
    CountingTask witness;
    monitor.setDeadline(&cleared, 1);
    EXPECT_TRUE(monitor.clearDeadline(&cleared));
    monitor.setDeadline(&replaced, 1);
    monitor.setDeadline(&replaced, 60 * 60 * 1000);
    // A later deadline than the others' ends after theirs would have.
    monitor.setDeadline(&witness, 50);
    witness.waitForKills(1);
    EXPECT_EQ(0, cleared.killCount());
    EXPECT_EQ(0, replaced.killCount());
    EXPECT_TRUE(monitor.clearDeadline(&replaced));
}

}  // namespace
}  // namespace telvo
