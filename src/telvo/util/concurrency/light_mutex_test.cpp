/*
 * Checks LightMutex's exclusion, its try form and its sleeping waiters. Threads started here are
 * joined before their stack-allocated lock goes away, since an unlock touches the word after
 * freeing it.
 */
#include "telvo/util/concurrency/light_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "telvo/foundation/lock_test_support.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(LightMutex, ExcludesOtherThreads) {
    LightMutex lock;
    expectExcludesOtherThreads(lock);
}

TEST(LightMutex, TryLockFailsWhileHeldAndSucceedsOnceFree) {
    LightMutex lock;
    ASSERT_TRUE(lock.try_lock());
    // Joined before the unlock below, so this attempt finds the word at kLocked and its exchange
    // from kFree fails.
    std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
    lock.unlock();
    std::thread again([&] {
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
    });
    again.join();
}

TEST(LightMutex, WaitersSleepUntilEachIsHandedTheLock) {
    LightMutex lock;
    lock.lock();
    constexpr int kWaiters = 3;
    std::vector<std::promise<void>> acquired(kWaiters);
    std::vector<std::future<void>> done;
    for (std::promise<void>& p : acquired)
        done.push_back(p.get_future());
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        // w is copied because the loop changes it while the threads run; the lock and the promises
        // are shared by reference.
        waiters.emplace_back([&, w] {
            lock.lock();
            acquired[w].set_value();
            lock.unlock();
        });
    }
    // While the lock is held no waiter gets through.
    for (std::future<void>& f : done)
        EXPECT_EQ(std::future_status::timeout, f.wait_for(50ms));
    lock.unlock();
    // Each waiter's unlock wakes the next: all get through.
    for (std::future<void>& f : done)
        EXPECT_EQ(std::future_status::ready, f.wait_for(10s));
    for (std::thread& t : waiters)
        t.join();
    // With every waiter joined the word must be back at kFree, or this single attempt fails.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace telvo
