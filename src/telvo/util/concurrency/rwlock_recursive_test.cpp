/*
 * Checks the per-thread nesting counts, what a nested hold means to other threads, and the polling
 * writer. A future still not ready after a short wait shows blocking; one ready within a long wait
 * shows progress. A future from std::async waits for its task when destroyed, so each must be
 * declared where the lock its task needs is released first.
 */
#include "telvo/util/concurrency/rwlock_recursive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// The long bound returns as soon as the task ends; the blocked wait is spent in full whenever the
// lock holds correctly.
constexpr auto kBoundedWait = 10s;
constexpr auto kRecursiveLockBlockedWait = 100ms;

TEST(RWLockRecursive, NestingCountsPerThread) {
    RWLockRecursive lock("test");
    EXPECT_EQ(lock.threadState(), 0);
    {
        RWLockRecursive::Shared s1(lock);
        RWLockRecursive::Shared s2(lock);
        EXPECT_EQ(lock.threadState(), 2);
        // Another thread sees its own count, and may share the lock.
        std::async(std::launch::async, [&] {
            EXPECT_EQ(lock.threadState(), 0);
            RWLockRecursive::Shared s(lock);
            EXPECT_EQ(lock.threadState(), 1);
        }).get();
    }
    EXPECT_EQ(lock.threadState(), 0);
    {
        RWLockRecursive::Exclusive x1(lock);
        RWLockRecursive::Exclusive x2(lock);
        EXPECT_EQ(lock.threadState(), -2);
        {
            // Shared inside exclusive takes nothing and keeps the count.
            RWLockRecursive::Shared s(lock);
            EXPECT_EQ(lock.threadState(), -2);
        }
        EXPECT_EQ(lock.threadState(), -2);
    }
    EXPECT_EQ(lock.threadState(), 0);
}

TEST(RWLockRecursive, ExclusiveExcludesOtherThreadsUntilOutermostRelease) {
    RWLockRecursive lock("test");
    std::promise<void> released;
    std::future<void> otherGotIt;
    {
        RWLockRecursive::Exclusive outer(lock);
        {
            // Takes the count from -1 to -2 and back; the underlying lock is given up only at 0,
            // so the other thread must still block.
            RWLockRecursive::Exclusive inner(lock);
        }
        otherGotIt = std::async(std::launch::async, [&] { RWLockRecursive::Shared s(lock); });
        EXPECT_EQ(otherGotIt.wait_for(kRecursiveLockBlockedWait), std::future_status::timeout);
    }
    EXPECT_EQ(otherGotIt.wait_for(kBoundedWait), std::future_status::ready);
}

TEST(RWLockRecursive, SharedAfterExclusiveIsRefused) {
    RWLockRecursive lock("test");
    RWLockRecursive::Shared s(lock);
    // The count is 1, so the check for s <= 0 throws before anything is taken, and s can still
    // release its hold normally.
    EXPECT_THROW(lock.lockExclusive(), AssertionException);
    EXPECT_EQ(lock.threadState(), 1);
}

TEST(RWLockRecursiveNongreedy, WaitingWriterDoesNotHoldBackNewReaders) {
    // A budget of 600000 ms in summed sleeps keeps the writer polling for the whole test, so it
    // never queues in the underlying lock.
    RWLockRecursiveNongreedy lock("test", 600000);
    std::promise<void> firstReaderMayLeave;
    std::promise<void> firstReaderIn;
    auto firstReader = std::async(std::launch::async, [&] {
        RWLockRecursive::Shared s(lock);
        firstReaderIn.set_value();
        firstReaderMayLeave.get_future().wait();
    });
    firstReaderIn.get_future().wait();

    std::atomic<bool> writerIn{false};
    std::promise<void> writerAsks;
    auto writer = std::async(std::launch::async, [&] {
        // Signalled before the request, which blocks; the timed wait below gives the writer time
        // to start polling.
        writerAsks.set_value();
        RWLockRecursive::Exclusive x(lock);
        writerIn = true;
    });
    writerAsks.get_future().wait();
    EXPECT_EQ(writer.wait_for(kRecursiveLockBlockedWait), std::future_status::timeout);
    EXPECT_FALSE(writerIn);

    // A reader arriving while the writer polls gets in at once.
    auto secondReader = std::async(std::launch::async, [&] { RWLockRecursive::Shared s(lock); });
    EXPECT_EQ(secondReader.wait_for(kBoundedWait), std::future_status::ready);

    // The writer sleeps 1 ms a round until 30000 ms are counted, so it notices the free lock soon
    // after this.
    firstReaderMayLeave.set_value();
    EXPECT_EQ(writer.wait_for(kBoundedWait), std::future_status::ready);
    EXPECT_TRUE(writerIn);
}

}  // namespace
}  // namespace telvo
