// Checks shared by the tests of the mutex types: each holds a lock type
// against several threads.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace telvo {

// Eight threads each add 20000 to one counter under lock, each addition
// inside a Guard of its own: every addition must land.
template <class Lock, class Guard = std::lock_guard<Lock>>
void expectExcludesOtherThreads(Lock& lock) {
    long counter = 0;  // deliberately not atomic: only the lock protects it
    constexpr int kThreads = 8;
    constexpr int kIncrements = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                Guard guard(lock);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(kThreads * kIncrements, counter);
}

}  // namespace telvo
