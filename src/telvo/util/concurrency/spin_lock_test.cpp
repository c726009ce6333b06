/*
 * Checks that the lock excludes other threads, and that a waiter whose spins have run out still
 * gets the lock once the holder releases it.
 */
#include "telvo/util/concurrency/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "telvo/foundation/lock_test_support.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(SpinLock, ExcludesOtherThreads) {
    SpinLock lock;
    expectExcludesOtherThreads(lock);
}

TEST(SpinLock, WaiterBlocksPastItsSpinsUntilAHolderReleases) {
    SpinLock lock;
    lock.lock();
    std::promise<void> acquired;
    std::thread waiter([&] {
        lock.lock();
        acquired.set_value();
        lock.unlock();
    });
    std::future<void> done = acquired.get_future();
    // Held far longer than any spin: the waiter must be blocked, not through.
    EXPECT_EQ(std::future_status::timeout, done.wait_for(100ms));
    // The waiter fulfils its promise while holding the lock, so the future can become ready only
    // after this release.
    lock.unlock();
    EXPECT_EQ(std::future_status::ready, done.wait_for(10s));
    waiter.join();
}

}  // namespace
}  // namespace telvo
