#include "telvo/util/net/connection_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace telvo {
namespace {

// How many services the calling thread has run.
thread_local int servicesOnThisThread = 0;

constexpr auto kConnectionThreadsDeadline = std::chrono::seconds(30);

// Runs one service that counts itself on its thread; answers the count its
// thread had reached.
int serveOne(ConnectionThreads& threads) {
    std::promise<int> done;
    std::future<int> count = done.get_future();
    threads.serve([&done] { done.set_value(++servicesOnThisThread); });
    EXPECT_EQ(count.wait_for(kConnectionThreadsDeadline), std::future_status::ready);
    return count.get();
}

// Whether condition comes to hold within the deadline.
template <typename Condition>
bool holdsWithin(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectionThreadsDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool spareWithin(const ConnectionThreads& threads, std::size_t expected) {
    return holdsWithin([&] { return threads.spareThreads() == expected; });
}

bool countWithin(const std::atomic<int>& count, int expected) {
    return holdsWithin([&] { return count.load() == expected; });
}

TEST(ConnectionThreads, AThreadWhoseConnectionEndedServesTheNext) {
    ConnectionThreads threads;
    EXPECT_EQ(serveOne(threads), 1);
    ASSERT_TRUE(spareWithin(threads, 1));
    EXPECT_EQ(serveOne(threads), 2);
    ASSERT_TRUE(spareWithin(threads, 1));
}

TEST(ConnectionThreads, WithoutSpareThreadsEachConnectionGetsANewThread) {
    ConnectionThreads threads(0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(serveOne(threads), 1);
    EXPECT_EQ(threads.spareThreads(), 0u);
}

// A connection that does not end keeps its thread: the next connection,
// given while it is served, gets a thread of its own, and both then run at
// once.
TEST(ConnectionThreads, ConnectionsServedAtOnceRunOnThreadsOfTheirOwn) {
    ConnectionThreads threads;
    serveOne(threads);
    ASSERT_TRUE(spareWithin(threads, 1));
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    std::promise<void> bothRan[2];
    for (auto& ran : bothRan) {
        threads.serve([&] {
            std::unique_lock<std::mutex> guard(lock);
            ++running;
            changed.notify_all();
            changed.wait_for(guard, kConnectionThreadsDeadline, [&] { return running == 2; });
            if (running == 2)
                ran.set_value();
        });
    }
    for (auto& ran : bothRan)
        EXPECT_EQ(ran.get_future().wait_for(kConnectionThreadsDeadline), std::future_status::ready);
    EXPECT_TRUE(spareWithin(threads, 2));
}

// The thread that began waiting last serves the next connection, and goes
// on serving one connection after another while the others wait.
TEST(ConnectionThreads, TheThreadThatWaitedLastServesTheNextConnection) {
    ConnectionThreads threads;
    std::promise<void> releaseFirst;
    std::promise<void> releaseSecond;
    std::promise<std::thread::id> firstId;
    std::promise<std::thread::id> secondId;
    std::shared_future<void> firstReleased = releaseFirst.get_future().share();
    std::shared_future<void> secondReleased = releaseSecond.get_future().share();
    threads.serve([&firstId, firstReleased] {
        firstId.set_value(std::this_thread::get_id());
        firstReleased.wait();
    });
    threads.serve([&secondId, secondReleased] {
        secondId.set_value(std::this_thread::get_id());
        secondReleased.wait();
    });
    const std::thread::id first = firstId.get_future().get();
    const std::thread::id second = secondId.get_future().get();
    ASSERT_NE(first, second);
    releaseFirst.set_value();
    ASSERT_TRUE(spareWithin(threads, 1));
    releaseSecond.set_value();
    ASSERT_TRUE(spareWithin(threads, 2));
    for (int i = 0; i < 3; ++i) {
        std::promise<std::thread::id> served;
        std::future<std::thread::id> servedId = served.get_future();
        threads.serve([&served] { served.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(servedId.wait_for(kConnectionThreadsDeadline), std::future_status::ready);
        EXPECT_EQ(servedId.get(), second) << "connection " << i;
        ASSERT_TRUE(spareWithin(threads, 2));
    }
}

TEST(ConnectionThreads, SpareThreadsStopAtTheirLimit) {
    ConnectionThreads threads(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 3; ++i)
        threads.serve([released] {
            ++servicesOnThisThread;
            released.wait();
        });
    release.set_value();
    ASSERT_TRUE(spareWithin(threads, 1));
    EXPECT_EQ(serveOne(threads), 2);
}

// Counts, into the counter its thread last marked it with, the end of each
// thread that ran a marked service.
struct ThreadEndMark {
    std::atomic<int>* ended = nullptr;
    ~ThreadEndMark() {
        if (ended)
            ++*ended;
    }
};
thread_local ThreadEndMark threadEndMark;

TEST(ConnectionThreads, DestroyingTheObjectEndsTheWaitingThreads) {
    std::atomic<int> ended{0};
    {
        ConnectionThreads threads;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        for (int i = 0; i < 3; ++i)
            threads.serve([&ended, released] {
                threadEndMark.ended = &ended;
                released.wait();
            });
        release.set_value();
        ASSERT_TRUE(spareWithin(threads, 3));
        EXPECT_EQ(ended.load(), 0);
    }
    EXPECT_TRUE(countWithin(ended, 3)) << ended.load() << " of 3 threads ended";
}

// Connections handed over from several threads at once, while spare
// threads come and go, each run once.
TEST(ConnectionThreads, ConnectionsHandedOverFromSeveralThreadsEachRunOnce) {
    constexpr int kCallers = 4;
    constexpr int kConnectionsEach = 300;
    std::atomic<int> served{0};
    ConnectionThreads threads(2);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&] {
            for (int i = 0; i < kConnectionsEach; ++i)
                threads.serve([&served] { ++served; });
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_TRUE(countWithin(served, kCallers * kConnectionsEach)) << served.load();
    EXPECT_LE(threads.spareThreads(), 2u);
}

}  // namespace
}  // namespace telvo
