#include "telvo/db/operation/global_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

using unittest::Gate;
using unittest::kGrantLimit;
using unittest::kStillWaiting;
using namespace std::chrono_literals;

enum class M { r, w, R, W };

void take(GlobalLock& lock, M mode) {
    switch (mode) {
        case M::r:
            lock.lock_r();
            break;
        case M::w:
            lock.lock_w();
            break;
        case M::R:
            lock.lock_R();
            break;
        case M::W:
            lock.lock_W();
            break;
    }
}

void give(GlobalLock& lock, M mode) {
    switch (mode) {
        case M::r:
            lock.unlock_r();
            break;
        case M::w:
            lock.unlock_w();
            break;
        case M::R:
            lock.unlock_R();
            break;
        case M::W:
            lock.unlock_W();
            break;
    }
}

// A thread that holds a mode of the lock until released.
class GlobalLockHolder : public unittest::HoldingThread {
public:
    GlobalLockHolder(GlobalLock& lock, M mode)
        : HoldingThread([&lock, mode] {
              take(lock, mode);
              return std::shared_ptr<void>(nullptr, [&lock, mode](void*) { give(lock, mode); });
          }) {}
};

struct GlobalCompatibilityCase {
    M held;
    M requested;
    bool grantedAlongside;
};

class GlobalLockCompatibility : public ::testing::TestWithParam<GlobalCompatibilityCase> {};

TEST_P(GlobalLockCompatibility, RequestWaitsOnlyForBlockingModes) {
    const GlobalCompatibilityCase& c = GetParam();
    GlobalLock lock;
    GlobalLockHolder first(lock, c.held);
    ASSERT_TRUE(first.granted());
    GlobalLockHolder second(lock, c.requested);
    unittest::expectGrantedAlongside(first, second, c.grantedAlongside);
}

const GlobalCompatibilityCase kGlobalCompatibilityCases[] = {
    {M::r, M::r, true},  {M::r, M::w, true},  {M::r, M::R, true},  {M::r, M::W, false},
    {M::w, M::r, true},  {M::w, M::w, true},  {M::w, M::R, false}, {M::w, M::W, false},
    {M::R, M::r, true},  {M::R, M::w, false}, {M::R, M::R, true},  {M::R, M::W, false},
    {M::W, M::r, false}, {M::W, M::w, false}, {M::W, M::R, false}, {M::W, M::W, false}};

INSTANTIATE_TEST_SUITE_P(Modes, GlobalLockCompatibility, ::testing::ValuesIn(kGlobalCompatibilityCases));

bool tryTake(GlobalLock& lock, M mode) {
    switch (mode) {
        case M::r:
            return lock.try_lock_r();
        case M::w:
            return lock.try_lock_w();
        case M::R:
            return lock.try_lock_R();
        case M::W:
            return lock.try_lock_W();
    }
    return false;
}

bool sameCounts(const GlobalLock::Counts& a, const GlobalLock::Counts& b) {
    return a.r == b.r && a.w == b.w && a.R == b.R && a.W == b.W && a.X == b.X && a.U == b.U &&
           a.pendingWriters == b.pendingWriters && a.sleepers == b.sleepers && a.batchShared == b.batchShared &&
           a.batchExclusive == b.batchExclusive;
}

class GlobalLockTryCompatibility : public ::testing::TestWithParam<GlobalCompatibilityCase> {};

// A try form grants what the blocking form would grant without waiting, and
// otherwise changes nothing. The lock keeps no per-thread state, so one
// thread can hold both modes.
TEST_P(GlobalLockTryCompatibility, GrantsOnlyWhatNeedsNoWait) {
    const GlobalCompatibilityCase& c = GetParam();
    GlobalLock lock;
    take(lock, c.held);
    const GlobalLock::Counts before = lock.counts();
    ASSERT_EQ(tryTake(lock, c.requested), c.grantedAlongside);
    if (c.grantedAlongside)
        give(lock, c.requested);
    EXPECT_TRUE(sameCounts(lock.counts(), before));
    give(lock, c.held);
    ASSERT_TRUE(tryTake(lock, c.requested));  // free again
    give(lock, c.requested);
}

INSTANTIATE_TEST_SUITE_P(Modes, GlobalLockTryCompatibility, ::testing::ValuesIn(kGlobalCompatibilityCases));

class GlobalLockBatchAndIntent : public ::testing::TestWithParam<GlobalCompatibilityCase> {};

// A batch hold taken with r or w in one exchange is granted exactly when the
// mode's try form would be and no thread holds the batch-apply lock
// exclusively; it counts as both and leaves as both, and a refusal changes
// nothing.
TEST_P(GlobalLockBatchAndIntent, IsGrantedAsTheModeAloneAndHeldBackByTheBatch) {
    const GlobalCompatibilityCase& c = GetParam();
    const bool write = c.requested == M::w;
    GlobalLock lock;
    take(lock, c.held);
    const GlobalLock::Counts before = lock.counts();
    ASSERT_EQ(lock.tryLockBatchSharedAndIntent(write), c.grantedAlongside);
    if (c.grantedAlongside) {
        const GlobalLock::Counts held = lock.counts();
        EXPECT_EQ(held.batchShared, before.batchShared + 1);
        EXPECT_EQ(write ? held.w : held.r, (write ? before.w : before.r) + 1);
        lock.unlockBatchSharedAndIntent(write);
    }
    EXPECT_TRUE(sameCounts(lock.counts(), before));
    give(lock, c.held);

    lock.lockBatchExclusive();
    const GlobalLock::Counts batched = lock.counts();
    EXPECT_TRUE(batched.batchExclusive);
    EXPECT_FALSE(lock.tryLockBatchSharedAndIntent(write));
    EXPECT_FALSE(lock.tryLockBatchShared());
    EXPECT_TRUE(sameCounts(lock.counts(), batched));
    lock.unlockBatchExclusive();
    ASSERT_TRUE(lock.tryLockBatchSharedAndIntent(write));
    lock.unlockBatchSharedAndIntent(write);
    EXPECT_TRUE(sameCounts(lock.counts(), GlobalLock().counts()));
}

// The rows that request r or w: only those modes enter with the batch hold.
std::vector<GlobalCompatibilityCase> intentRequestCases() {
    std::vector<GlobalCompatibilityCase> cases;
    for (const GlobalCompatibilityCase& c : kGlobalCompatibilityCases) {
        if (c.requested == M::r || c.requested == M::w)
            cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, GlobalLockBatchAndIntent, ::testing::ValuesIn(intentRequestCases()));

// The batch-apply lock's holds, each taken by a thread and held until
// released.
unittest::HoldingThread::Take batchShared(GlobalLock& lock) {
    return [&lock] {
        lock.lockBatchShared();
        return std::shared_ptr<void>(nullptr, [&lock](void*) { lock.unlockBatchShared(); });
    };
}
unittest::HoldingThread::Take batchExclusive(GlobalLock& lock) {
    return [&lock] {
        lock.lockBatchExclusive();
        return std::shared_ptr<void>(nullptr, [&lock](void*) { lock.unlockBatchExclusive(); });
    };
}

// The batch-apply lock's exclusive request waits for the last shared holder,
// whether that one entered alone or with an intent mode, and holds back new
// shared requests until it leaves; no mode of the lock holds a batch hold
// back.
TEST(GlobalLockBatch, ExclusiveWaitsForEverySharedHoldAndHoldsBackNewOnes) {
    GlobalLock lock;
    GlobalLockHolder writeAll(lock, M::W);
    ASSERT_TRUE(writeAll.granted());
    unittest::HoldingThread alone(batchShared(lock));
    ASSERT_TRUE(alone.granted());
    writeAll.release();
    ASSERT_TRUE(writeAll.released());
    ASSERT_TRUE(lock.tryLockBatchSharedAndIntent(true));

    unittest::HoldingThread batch(batchExclusive(lock));
    EXPECT_TRUE(batch.waiting());
    alone.release();
    EXPECT_TRUE(batch.waiting());
    lock.unlockBatchSharedAndIntent(true);
    ASSERT_TRUE(batch.granted());

    unittest::HoldingThread later(batchShared(lock));
    EXPECT_TRUE(later.waiting());
    batch.release();
    EXPECT_TRUE(later.granted());
}

// A batch hold taken with an intent mode and given back with it wakes every
// sleeper its release lets in: a thread waiting for W (an intent sleeper), a
// thread waiting for the batch-apply lock exclusively (a batch sleeper), or
// one of each.
struct BatchAndIntentReleaseCase {
    bool write;
    bool waitsForWriteAll;
    bool waitsForBatch;
};

class GlobalLockBatchAndIntentRelease : public ::testing::TestWithParam<BatchAndIntentReleaseCase> {};

TEST_P(GlobalLockBatchAndIntentRelease, WakesEverySleeperItLetsIn) {
    const BatchAndIntentReleaseCase& c = GetParam();
    GlobalLock lock;
    ASSERT_TRUE(lock.tryLockBatchSharedAndIntent(c.write));
    std::unique_ptr<GlobalLockHolder> writeAll;
    std::unique_ptr<unittest::HoldingThread> batch;
    if (c.waitsForWriteAll)
        writeAll = std::make_unique<GlobalLockHolder>(lock, M::W);
    if (c.waitsForBatch)
        batch = std::make_unique<unittest::HoldingThread>(batchExclusive(lock));
    if (writeAll)
        EXPECT_TRUE(writeAll->waiting());
    if (batch)
        EXPECT_TRUE(batch->waiting());
    lock.unlockBatchSharedAndIntent(c.write);
    if (writeAll)
        EXPECT_TRUE(writeAll->granted());
    if (batch)
        EXPECT_TRUE(batch->granted());
}

INSTANTIATE_TEST_SUITE_P(Sleepers, GlobalLockBatchAndIntentRelease,
                         ::testing::Values(BatchAndIntentReleaseCase{false, true, false},
                                           BatchAndIntentReleaseCase{true, true, false},
                                           BatchAndIntentReleaseCase{false, false, true},
                                           BatchAndIntentReleaseCase{true, false, true},
                                           BatchAndIntentReleaseCase{false, true, true},
                                           BatchAndIntentReleaseCase{true, true, true}));

// A fresh process, so that the threads race to the lock's first use: all
// of them, and every later call, find the one instance.
TEST(GlobalLock, ThreadsRacingToTheFirstUseFindOneInstance) {
    unittest::expectInChild([] {
        constexpr int kThreads = 8;
        std::atomic<bool> go{false};
        std::vector<GlobalLock*> found(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                found[i] = &globalLock();
            });
        }
        go = true;
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < kThreads; ++i)
            EXPECT_EQ(&globalLock(), found[i]) << "thread " << i;
    });
}

// R excludes every w holder, also one whose entry through the gate races the
// grant of R. Each form of R is taken many times while two threads keep
// entering and leaving w; any overlap is counted.
TEST(GlobalLock, ReadAllNeverOverlapsAWriteIntent) {
    GlobalLock lock;
    std::atomic<bool> stop{false};
    std::atomic<int> writeIntentsInside{0};
    std::atomic<bool> readAllInside{false};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&] {
            while (!stop.load()) {
                lock.lock_w();
                ++writeIntentsInside;
                // Held a while, watching, so that an overlap is seen.
                for (int k = 0; k < 200; ++k) {
                    if (readAllInside.load()) {
                        ++overlaps;
                        break;
                    }
                }
                --writeIntentsInside;
                lock.unlock_w();
            }
        });
    }
    for (int i = 0; i < 100000; ++i) {
        switch (i % 3) {
            case 0:
                lock.lock_R();
                break;
            case 1:
                if (!lock.try_lock_R())
                    lock.lock_R();
                break;
            default:
                ASSERT_TRUE(lock.lock_R_try(60000));
        }
        readAllInside = true;
        if (writeIntentsInside.load() != 0)
            ++overlaps;
        readAllInside = false;
        lock.unlock_R();
    }
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(overlaps.load(), 0);
}

// An r or w holder leaves through the gate and only then takes the mutex to
// wake the sleepers; meanwhile another release may already have woken the
// waiting writer and W been granted. The late waker must find nothing to do,
// not a broken invariant. Several intent holders come and go while a thread
// keeps asking for W; the child ends on a fatal assertion if any release
// trips over the W holder.
TEST(GlobalLock, AnIntentReleaseThatWakesLateFindsTheWriterAlreadyIn) {
    unittest::expectInChild([] {
        GlobalLock lock;
        std::atomic<bool> stop{false};
        std::atomic<long> writes{0};
        std::vector<std::thread> intents;
        for (int i = 0; i < 4; ++i) {
            intents.emplace_back([&, i] {
                const M mode = i % 2 == 0 ? M::r : M::w;
                while (!stop.load()) {
                    take(lock, mode);
                    give(lock, mode);
                }
            });
        }
        std::thread writer([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock_W();
                ++writes;
                lock.unlock_W();
            }
        });
        writer.join();
        stop = true;
        for (std::thread& intent : intents)
            intent.join();
        EXPECT_EQ(writes.load(), 20000);
        const GlobalLock::Counts left = lock.counts();
        EXPECT_EQ(left.r + left.w + left.W + left.pendingWriters + left.sleepers, 0);
    });
}

TEST(GlobalLock, TryFormsGiveWayToAPendingWriter) {
    GlobalLock lock;
    GlobalLockHolder reader(lock, M::r);
    ASSERT_TRUE(reader.granted());
    GlobalLockHolder writer(lock, M::W);
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().pendingWriters == 1; }));
    EXPECT_FALSE(lock.try_lock_r());
    EXPECT_FALSE(lock.try_lock_w());
    EXPECT_FALSE(lock.try_lock_R());
    EXPECT_FALSE(lock.try_lock_W());
    reader.release();
    EXPECT_TRUE(writer.granted());
}

TEST(GlobalLock, PendingWriterHoldsBackNewReaders) {
    GlobalLock lock;
    GlobalLockHolder reader(lock, M::R);
    ASSERT_TRUE(reader.granted());
    GlobalLockHolder writer(lock, M::W);
    ASSERT_TRUE(writer.waiting());
    GlobalLockHolder lateReader(lock, M::R);
    EXPECT_TRUE(lateReader.waiting());
    reader.release();
    ASSERT_TRUE(writer.granted());
    EXPECT_TRUE(lateReader.waiting());
    writer.release();
    EXPECT_TRUE(lateReader.granted());
}

// A thread waiting for R holds back new w holders, as a pending writer does,
// so that w holders entering one after another cannot starve it; r holders
// still enter.
TEST(GlobalLock, WaitingReadAllHoldsBackNewWriteIntents) {
    GlobalLock lock;
    GlobalLockHolder intent(lock, M::w);
    ASSERT_TRUE(intent.granted());
    GlobalLockHolder readAll(lock, M::R);
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().sleepers == 1; }));
    EXPECT_FALSE(lock.try_lock_w());
    GlobalLockHolder lateIntent(lock, M::w);
    EXPECT_TRUE(lateIntent.waiting());
    EXPECT_TRUE(lock.try_lock_r());
    lock.unlock_r();
    intent.release();
    ASSERT_TRUE(readAll.granted());
    EXPECT_TRUE(lateIntent.waiting());
    readAll.release();
    EXPECT_TRUE(lateIntent.granted());
}

// A timed R that gives up lets the w requests it held back in.
TEST(GlobalLock, ReadAllThatGivesUpLetsHeldBackWriteIntentsIn) {
    GlobalLock lock;
    GlobalLockHolder intent(lock, M::w);
    ASSERT_TRUE(intent.granted());
    std::atomic<bool> gaveUp{false};
    std::thread readAll([&] { gaveUp = !lock.lock_R_try(300); });
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().sleepers == 1; }));
    GlobalLockHolder lateIntent(lock, M::w);
    readAll.join();
    EXPECT_TRUE(gaveUp.load());
    EXPECT_TRUE(lateIntent.granted());
}

TEST(GlobalLock, ReadAllWaitsForEveryWriteIntentButNotForReadIntents) {
    GlobalLock lock;
    std::vector<std::unique_ptr<GlobalLockHolder>> intents;
    for (int i = 0; i < 4; ++i) {
        intents.push_back(std::make_unique<GlobalLockHolder>(lock, M::w));
        intents.push_back(std::make_unique<GlobalLockHolder>(lock, M::r));
    }
    for (auto& holder : intents)
        ASSERT_TRUE(holder->granted());
    GlobalLockHolder readAll(lock, M::R);
    for (int i = 0; i < 8; i += 2) {
        EXPECT_TRUE(readAll.waiting());
        intents[i]->release();  // a w holder
        ASSERT_TRUE(intents[i]->released());
    }
    EXPECT_TRUE(readAll.granted());  // the r holders still hold
    EXPECT_EQ(lock.counts().r, 4);
}

TEST(GlobalLock, TimedAttemptWithZeroTimeGivesUpAtOnceAndChangesNothing) {
    GlobalLock lock;
    lock.lock_W();
    const auto before = lock.counts();
    EXPECT_FALSE(lock.lock_R_try(0));
    EXPECT_FALSE(lock.lock_W_try(0));
    const auto after = lock.counts();
    EXPECT_EQ(after.R, before.R);
    EXPECT_EQ(after.W, 1);
    EXPECT_EQ(after.pendingWriters, 0);
    lock.unlock_W();
    EXPECT_TRUE(lock.lock_R_try(0));
    lock.unlock_R();
    EXPECT_TRUE(lock.lock_W_try(0));
    lock.unlock_W();
}

TEST(GlobalLock, TimedAttemptIsGrantedWhenTheHolderLeavesInTime) {
    GlobalLock lock;
    GlobalLockHolder reader(lock, M::R);
    ASSERT_TRUE(reader.granted());
    // Released once the timed attempt waits.
    std::thread releaser([&] {
        EXPECT_TRUE(unittest::waitUntil([&] { return lock.counts().pendingWriters > 0; }));
        reader.release();
    });
    EXPECT_TRUE(lock.lock_W_try(10000));
    lock.unlock_W();
    releaser.join();
}

// A timed W request that gives up must wake the readers that only its
// pending-writer mark held back; they must not wait for the unrelated
// reader that is still in.
TEST(GlobalLock, TimedWriteThatGivesUpWakesTheReadersItHeldBack) {
    GlobalLock lock;
    GlobalLockHolder intent(lock, M::r);
    ASSERT_TRUE(intent.granted());
    std::atomic<bool> gaveUp{false};
    std::thread timedWriter([&] { gaveUp = !lock.lock_W_try(400); });
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().pendingWriters > 0; }));
    GlobalLockHolder readAll(lock, M::R);
    GlobalLockHolder readIntent(lock, M::r);
    EXPECT_TRUE(readAll.waiting());
    EXPECT_TRUE(readIntent.waiting());
    timedWriter.join();
    EXPECT_TRUE(gaveUp);
    EXPECT_TRUE(readAll.granted(2s));
    EXPECT_TRUE(readIntent.granted(2s));
}

TEST(GlobalLock, TwoExclusiveRequestsFromWriteIntentsHaveOneWinner) {
    GlobalLock lock;
    GlobalLockHolder reader(lock, M::r);
    ASSERT_TRUE(reader.granted());
    lock.lock_w();  // this thread and a second one hold w
    Gate secondHasW, secondDone;
    std::atomic<int> secondResult{-1};
    std::thread second([&] {
        lock.lock_w();
        secondHasW.open();
        secondResult = lock.enterExclusive() ? 1 : 0;
        if (secondResult == 1) {
            // The loser of the round waits in X until the winner leaves.
            EXPECT_EQ(lock.counts().X, 2);
            lock.leaveExclusive();
        }
        lock.unlock_w();
        secondDone.open();
    });
    ASSERT_TRUE(secondHasW.wait());
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().X > 0; }));
    // The second thread waits in X; the reader still holds r.
    EXPECT_EQ(secondResult, -1);
    std::atomic<int> firstResult{-1};
    std::thread first([&] { firstResult = lock.enterExclusive() ? 1 : 0; });
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().X == 2; }));
    EXPECT_FALSE(secondDone.wait(kStillWaiting));
    reader.release();
    first.join();
    if (firstResult == 1) {
        // The loser returns only after the winner has left X.
        EXPECT_FALSE(secondDone.wait(kStillWaiting));
        EXPECT_EQ(secondResult, -1);
        lock.leaveExclusive();
    }
    ASSERT_TRUE(secondDone.wait());
    second.join();
    EXPECT_EQ(firstResult + secondResult, 1);
    // Whoever lost is a w holder again.
    const auto counts = lock.counts();
    EXPECT_EQ(counts.w, 1);
    EXPECT_EQ(counts.X, 0);
    lock.unlock_w();
}

TEST(GlobalLock, ExclusiveWaitsForReadIntentsAndHoldsBackNewOnes) {
    GlobalLock lock;
    GlobalLockHolder reader(lock, M::r);
    ASSERT_TRUE(reader.granted());
    lock.lock_w();
    std::atomic<bool> entered{false};
    std::thread upgrader([&] { entered = lock.enterExclusive(); });
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().X > 0; }));
    GlobalLockHolder lateReader(lock, M::r);
    EXPECT_TRUE(lateReader.waiting());
    reader.release();
    upgrader.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(lateReader.waiting());
    lock.leaveExclusive();
    EXPECT_TRUE(lateReader.granted());
    lock.unlock_w();
}

TEST(GlobalLock, UpgradeAfterDowngradeWaitsForTheOtherReaders) {
    GlobalLock lock;
    lock.lock_W();
    lock.downgradeWtoR();
    GlobalLockHolder other(lock, M::R);
    ASSERT_TRUE(other.granted());
    std::atomic<bool> upgraded{false};
    std::thread upgrader([&] {
        lock.upgradeRtoW();
        upgraded = true;
    });
    ASSERT_TRUE(unittest::waitUntil([&] { return lock.counts().U == 1; }));
    EXPECT_FALSE(upgraded);
    GlobalLockHolder lateReader(lock, M::R);
    EXPECT_TRUE(lateReader.waiting());
    other.release();
    upgrader.join();
    EXPECT_TRUE(upgraded);
    EXPECT_EQ(lock.counts().W, 1);
    lock.unlock_W();
    EXPECT_TRUE(lateReader.granted());
}

struct GlobalMisuseCase {
    const char* name;
    void (*misuse)(GlobalLock&);
    const char* message;
};

class GlobalLockMisuse : public unittest::LogToStderrTest, public ::testing::WithParamInterface<GlobalMisuseCase> {};

TEST_P(GlobalLockMisuse, IsFatal) {
    const GlobalMisuseCase& c = GetParam();
    EXPECT_DEATH(
        {
            GlobalLock lock;
            c.misuse(lock);
        },
        c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, GlobalLockMisuse,
    ::testing::Values(GlobalMisuseCase{"unlock_r", [](GlobalLock& l) { l.unlock_r(); }, "Fatal Assertion 16137"},
                      GlobalMisuseCase{"unlock_w", [](GlobalLock& l) { l.unlock_w(); }, "Fatal Assertion 16138"},
                      GlobalMisuseCase{"unlock_R", [](GlobalLock& l) { l.unlock_R(); }, "Fatal Assertion 16139"},
                      GlobalMisuseCase{"unlock_W", [](GlobalLock& l) { l.unlock_W(); }, "Fatal Assertion 16140"},
                      GlobalMisuseCase{"downgrade", [](GlobalLock& l) { l.downgradeWtoR(); }, "Fatal Assertion 16203"},
                      GlobalMisuseCase{"upgrade", [](GlobalLock& l) { l.upgradeRtoW(); }, "Fatal Assertion 16206"},
                      GlobalMisuseCase{"enterExclusive", [](GlobalLock& l) { l.enterExclusive(); },
                                "Fatal Assertion 16212"},
                      GlobalMisuseCase{"leaveExclusive", [](GlobalLock& l) { l.leaveExclusive(); },
                                "Fatal Assertion 16222"}),
    [](const ::testing::TestParamInfo<GlobalMisuseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo
