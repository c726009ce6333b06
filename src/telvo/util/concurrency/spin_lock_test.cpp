#include "telvo/util/concurrency/spin_lock.h"
#include "telvo/util/concurrency/lock_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(SpinLock, ExcludesOtherThreads) {
    expectExcludesOtherThreads<SpinLock>();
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
    lock.unlock();
    EXPECT_EQ(std::future_status::ready, done.wait_for(10s));
    waiter.join();
}

}  // namespace
}  // namespace telvo
