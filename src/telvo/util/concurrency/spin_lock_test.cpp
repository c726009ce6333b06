#include "telvo/util/concurrency/spin_lock.h"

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
    SpinLock lock;
    long counter = 0;
    constexpr int kThreads = 8;
    constexpr int kIncrements = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                std::lock_guard<SpinLock> guard(lock);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(kThreads * kIncrements, counter);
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
