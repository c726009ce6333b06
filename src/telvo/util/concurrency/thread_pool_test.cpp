/*
 * Checks the pool's order, parallelism, failure handling and shutdown, and the one-slot mailbox on
 * its own. Latches hold workers in place where a test needs a known state, and join is the point
 * after which results written by pool functions can be read without a lock.
 */
#include "telvo/util/concurrency/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::threadpool {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolTest, OneWorkerRunsQueuedFunctionsFirstInFirstOut) {
    std::vector<int> order;  // one worker: no two functions run at once
    {
        ThreadPool pool(1);
        for (int i = 0; i < 50; ++i)
            pool.schedule([&order, i] { order.push_back(i); });
        // Without this wait the worker could still be appending to order while it is read below.
        pool.join();
        ASSERT_EQ(50u, order.size());
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(i, order[i]);
    }
}

TEST(ThreadPoolTest, WorkersRunInParallelAndTheRestWaits) {
    constexpr int kThreads = 3;
    ThreadPool pool(kThreads);
    std::latch allRunning(kThreads);
    std::latch release(1);
    std::mutex startedMutex;
    std::vector<int> started;
    for (int i = 0; i < kThreads; ++i) {
        pool.schedule([&] {
            allRunning.count_down();
            release.wait();
        });
    }
    // Only reached when kThreads functions run at once.
    allRunning.wait();
    // All three workers are held at the latch, so these ten functions can only be queued. The
    // check below would find an entry if the pool ran more than kThreads functions at once.
    for (int i = 0; i < 10; ++i) {
        pool.schedule([&, i] {
            std::lock_guard<std::mutex> guard(startedMutex);
            started.push_back(i);
        });
    }
    {
        std::lock_guard<std::mutex> guard(startedMutex);
        EXPECT_TRUE(started.empty());
    }
    release.count_down();
    pool.join();
    // Checks the count and not the order, since three workers may reach the mutex in any sequence.
    ASSERT_EQ(10u, started.size());
}

TEST(ThreadPoolTest, JoinReturnsAlsoWhenFunctionsThrow) {
    const struct {
        const char* what;
        TaskFunction f;
        std::string line;
    } cases[] = {
        {"DBException", [] { uassertFailed(12345, "no such namespace"); },
         "Unhandled DBException: 12345 no such namespace"},
        {"std::exception", [] { throw std::runtime_error("apply failed"); },
         "Unhandled std::exception in worker thread: apply failed"},
        {"anything else", [] { throw 3; }, "Unhandled non-exception in worker thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unittest::LogCapture logs;
        std::atomic<int> ran{0};
        ThreadPool pool(2);
        pool.schedule(c.f);
        for (int i = 0; i < 5; ++i)
            pool.schedule([&ran] { ran++; });
        // Returns only if the throwing function is also taken off the pending count, which the
        // worker does after its catch blocks.
        pool.join();
        EXPECT_EQ(5, ran);
        EXPECT_EQ(1, logs.count(c.line));
    }
}

TEST(ThreadPoolTest, DestructionJoinsFirst) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 8; ++i) {
            pool.schedule([&ran] {
                std::this_thread::sleep_for(2ms);
                ran++;
            });
        }
    }
    // No join was called: the pool's destructor waited for the running and the queued functions.
    // The counter is declared outside the block so that it outlives them.
    EXPECT_EQ(8, ran);
}

TEST(ThreadPoolTest, EmptyFunctionIsRefusedOnTheCallersThread) {
    ThreadPool pool(1);
    // The refusal comes before the function is counted as pending; if it were counted, the join
    // below would wait for ever.
    EXPECT_TRUE(unittest::failsVerify([&] { pool.schedule(TaskFunction()); }, "f != nullptr"));
    std::atomic<bool> ran{false};
    pool.schedule([&ran] { ran = true; });
    pool.join();
    EXPECT_TRUE(ran);
}

TEST(TaskMailboxTest, HoldsOneFunction) {
    TaskMailbox box;
    TaskFunction out;
    EXPECT_FALSE(box.tryFetch(out));
    int calls = 0;
    EXPECT_TRUE(box.tryStore([&calls] { calls += 1; }));
    // The slot is full, so this function is dropped and the first one stays: the call below adds
    // 1, not 10.
    EXPECT_FALSE(box.tryStore([&calls] { calls += 10; }));
    EXPECT_TRUE(box.tryFetch(out));
    EXPECT_FALSE(box.tryFetch(out));
    out();
    EXPECT_EQ(1, calls);

    // Fetches exactly as many functions as are stored below, so neither side is left blocked. The
    // total is 1 from before plus 3 times 100.
    std::thread consumer([&] {
        for (int i = 0; i < 3; ++i)
            box.fetch()();
    });
    for (int i = 0; i < 3; ++i)
        box.store([&calls] { calls += 100; });  // blocks while the slot is full
    consumer.join();
    EXPECT_EQ(301, calls);
}

}  // namespace
}  // namespace telvo::threadpool
