/*
 * Tests SimpleRWLock with threads made to overlap: readers that must meet inside, writers whose
 * half-done updates would show, and readers churning around a try. Workers count what they observe
 * in atomics, and the main thread checks the totals after joining them. The try forms and the name
 * are checked on one thread, where each step's lock state is known exactly.
 */
#include "telvo/util/concurrency/simple_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(SimpleRWLock, ReadersShareTheLock) {
    SimpleRWLock lock("shared readers");
    constexpr int kReaders = 4;
    std::atomic<int> inside{0};
    std::atomic<int> sawAllInside{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            SimpleRWLock::SharedGuard guard(lock);
            ++inside;
            // The deadline lets a lock that admits one reader at a time fail the test instead of
            // hanging it.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (inside.load() < kReaders && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // inside is never lowered, so once it reaches 4 each reader sees 4. Were readers
            // admitted singly, the first three would time out at 1, 2 and 3, and sawAllInside
            // would end at 1.
            if (inside.load() == kReaders)
                ++sawAllInside;
        });
    }
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(kReaders, sawAllInside.load());
}

TEST(SimpleRWLock, WritersExcludeReadersAndWriters) {
    SimpleRWLock lock("pair");
    // A writer updates the two halves one after the other; a reader that ever
    // sees them differ has overlapped a writer.
    long first = 0;
    // Both halves are plain longs, so the lock alone orders the accesses to them.
    long second = 0;
    std::atomic<int> tornReads{0};
    constexpr int kRounds = 20000;

    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                SimpleRWLock::ExclusiveGuard guard(lock);
                ++first;
                ++second;
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                SimpleRWLock::SharedGuard guard(lock);
                if (first != second)
                    ++tornReads;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, tornReads.load());
    // Two writers of 20000 rounds each must give 40000; overlapping writers could lose increments.
    EXPECT_EQ(2 * kRounds, first);
}

// The try forms take what needs no wait and otherwise leave the lock as it
// was.
TEST(SimpleRWLock, TryFormsTakeOnlyAFreeMode) {
    SimpleRWLock lock("try forms");
    ASSERT_TRUE(lock.try_lock_shared());
    ASSERT_TRUE(lock.try_lock_shared());
    // try_lock needs the word to be exactly 0. Here it is 2, and after one release 1, so both
    // attempts fail.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
}

// A reader's try form is not refused because other readers come and go.
TEST(SimpleRWLock, TrySharedSucceedsWhileOtherReadersChurn) {
    SimpleRWLock lock("churning readers");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                lock.lock_shared();
                lock.unlock_shared();
            }
        });
    }
    int refused = 0;
    for (int i = 0; i < 100000; ++i) {
        // No thread here takes the lock exclusively, so the writer bit stays clear. An exchange
        // lost to another reader is retried inside the call, not reported as a refusal.
        if (lock.try_lock_shared())
            lock.unlock_shared();
        else
            ++refused;
    }
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(refused, 0);
}

TEST(SimpleRWLock, KeepsACopyOfItsName) {
    std::string name = "catalog";
    SimpleRWLock lock(name);
    // The lock built its own string at construction, so this change must not reach it.
    name = "changed";
    EXPECT_EQ("catalog", lock.name());
    lock.lock();
    lock.unlock();
    lock.lock_shared();
    lock.unlock_shared();
}

}  // namespace
}  // namespace telvo
