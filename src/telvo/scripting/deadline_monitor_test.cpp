#include "telvo/scripting/deadline_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
    // The kill took the task's deadline.
    EXPECT_FALSE(monitor.clearDeadline(&task));
    EXPECT_EQ(1, task.killCount());
}

TEST(DeadlineMonitorTest, AClearedOrReplacedDeadlineKillsNothing) {
    DeadlineMonitor<CountingTask> monitor;
    CountingTask cleared;
    CountingTask shortened;
    CountingTask extended;
    CountingTask witness;
    monitor.setDeadline(&cleared, 60 * 60 * 1000);
    EXPECT_TRUE(monitor.clearDeadline(&cleared));
    // The new deadline holds whichever way it moves; the one it replaced
    // leaves far enough ahead that the replacement always comes first.
    monitor.setDeadline(&shortened, 60 * 60 * 1000);
    monitor.setDeadline(&shortened, 20);
    monitor.setDeadline(&extended, 2000);
    monitor.setDeadline(&extended, 60 * 60 * 1000);
    shortened.waitForKills(1);
    // A deadline later than the replaced one ends after it would have.
    monitor.setDeadline(&witness, 2500);
    witness.waitForKills(1);
    EXPECT_EQ(0, cleared.killCount());
    EXPECT_EQ(1, shortened.killCount());
    EXPECT_EQ(0, extended.killCount());
    EXPECT_FALSE(monitor.clearDeadline(&shortened));
    EXPECT_TRUE(monitor.clearDeadline(&extended));
    EXPECT_FALSE(monitor.clearDeadline(&extended));
}

// A task cleared after each run keeps its entry: its next deadline still
// kills it, and a forgotten task has no deadline left.
TEST(DeadlineMonitorTest, ATaskClearedAfterEachRunIsKilledByItsNextDeadline) {
    DeadlineMonitor<CountingTask> monitor;
    CountingTask task;
    CountingTask forgotten;
    for (int run = 0; run < 3; ++run) {
        monitor.setDeadline(&task, 60 * 60 * 1000);
        EXPECT_TRUE(monitor.clearDeadline(&task));
    }
    monitor.setDeadline(&forgotten, 60 * 60 * 1000);
    monitor.forget(&forgotten);
    EXPECT_FALSE(monitor.clearDeadline(&forgotten));
    monitor.setDeadline(&task, 10);
    task.waitForKills(1);
    EXPECT_FALSE(monitor.clearDeadline(&task));
    EXPECT_EQ(1, task.killCount());
    EXPECT_EQ(0, forgotten.killCount());
}

// A task's own thread sets and clears its deadline through its entry: a
// deadline later than the one the monitor waits for is met without waking
// it, an earlier one wakes it, and each clear that finds its deadline taken
// comes back after the kill, as the entries of every other road.
TEST(DeadlineMonitorTest, DeadlinesSetThroughTheEntryAreMetAsThoseSetByTask) {
    DeadlineMonitor<CountingTask> monitor;
    CountingTask nearer;
    CountingTask later;
    CountingTask sooner;
    monitor.setDeadline(&nearer, 30);
    monitor.setDeadline(monitor.entryFor(&later), 60);
    monitor.setDeadline(monitor.entryFor(&sooner), 60 * 60 * 1000);
    monitor.setDeadline(monitor.entryFor(&sooner), 10);
    sooner.waitForKills(1);
    later.waitForKills(1);
    EXPECT_EQ(1, nearer.killCount());
    EXPECT_FALSE(monitor.clearDeadline(monitor.entryFor(&later)));

    CountingTask racing;
    DeadlineMonitor<CountingTask>::Entry& entry = monitor.entryFor(&racing);
    int taken = 0;
    for (int run = 0; run < 200; ++run) {
        monitor.setDeadline(entry, 1);
        std::this_thread::yield();
        if (!monitor.clearDeadline(entry)) {
            ++taken;
            EXPECT_EQ(taken, racing.killCount());
        }
    }
    EXPECT_EQ(taken, racing.killCount());
    monitor.forget(&racing);
}

}  // namespace
}  // namespace telvo
