#include "telvo/db/operation/d_concurrency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/lockstate.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::ClientScope;
using unittest::ClientThread;
using unittest::Gate;
using namespace std::chrono_literals;

using Holder = std::unique_ptr<Lock::ScopedLock>;
using MakeLock = std::function<Holder()>;

MakeLock dbWrite(const char* what) {
    return [what] { return std::make_unique<Lock::DBWrite>(what); };
}
MakeLock dbRead(const char* what) {
    return [what] { return std::make_unique<Lock::DBRead>(what); };
}
MakeLock globalWrite() {
    return [] { return std::make_unique<Lock::GlobalWrite>(); };
}
MakeLock globalRead() {
    return [] { return std::make_unique<Lock::GlobalRead>(); };
}
// The lock of make after one taken and given back on the same database, so
// that it is the database its thread locked last.
MakeLock again(MakeLock make) {
    return [make = std::move(make)] {
        { const Holder first = make(); }
        return make();
    };
}

// Takes the locks in order, innermost last; releases them innermost first.
class Nest {
public:
    explicit Nest(const std::vector<MakeLock>& locks) {
        for (const MakeLock& make : locks)
            _held.push_back(make());
    }
    ~Nest() {
        while (!_held.empty())
            _held.pop_back();
    }

private:
    std::vector<Holder> _held;
};

// A thread that holds a scoped lock until released.
class LockHolder : public unittest::HoldingThread {
public:
    explicit LockHolder(MakeLock make) : HoldingThread([make = std::move(make)] { return std::shared_ptr<void>(make()); }) {}
};

class LockTest : public unittest::LogToStderrTest {
protected:
    ClientScope _client;
};

TEST_F(LockTest, WriteLockOnAdminIsTheGlobalWriteLock) {
    {
        Lock::DBWrite lk("admin.system.users");
        EXPECT_TRUE(Lock::isW());
        EXPECT_EQ(Lock::isLocked(), 'W');
        EXPECT_TRUE(Lock::isWriteLocked("other.coll"));
    }
    EXPECT_EQ(Lock::isLocked(), 0);
}

TEST_F(LockTest, CoveredNestedWriteTakesNothingAndReleasesNothing) {
    std::optional<LockHolder> reader;  // outlives the lock it waits for
    Lock::DBWrite outer("test.foo");
    {
        Lock::DBWrite inner("test");
        EXPECT_TRUE(Lock::isNested());
        EXPECT_EQ(Lock::isLocked(), 'w');
    }
    EXPECT_FALSE(Lock::isNested());
    EXPECT_TRUE(Lock::isWriteLocked("test.bar"));
    EXPECT_FALSE(Lock::isWriteLocked("other.bar"));
    reader.emplace(dbRead("test"));
    EXPECT_TRUE(reader->waiting());
}

TEST_F(LockTest, ReadOfLocalInsideAWriteLockTakesLocalShared) {
    std::optional<LockHolder> otherLocalReader;
    Lock::DBWrite outer("test.foo");
    Lock::DBRead inner("local.oplog.rs");
    EXPECT_EQ(cc().lockState().reportState().toString(),
              "{ locks: { ^: \"w\", ^local: \"R\", ^test: \"W\" }, waitingForLock: false }");
    EXPECT_TRUE(Lock::atLeastReadLocked("local.oplog.rs"));
    otherLocalReader.emplace(dbRead("local"));
    EXPECT_TRUE(otherLocalReader->waiting());  // "local" readers exclude each other
}

TEST_F(LockTest, AnyNestableLockCoversAReadOfTheOther) {
    Lock::DBRead local("local");
    Lock::DBRead admin("admin");
    EXPECT_EQ(cc().lockState().whichNestable(), NestableDB::local);
    EXPECT_TRUE(Lock::atLeastReadLocked("local.x"));
    EXPECT_FALSE(Lock::atLeastReadLocked("admin.x"));
}

TEST_F(LockTest, GlobalReadInsideGlobalWriteIsANoop) {
    std::optional<LockHolder> other;
    Lock::GlobalWrite outer;
    {
        Lock::GlobalRead inner;
        Lock::DBRead db("test");
        EXPECT_TRUE(Lock::isW());
    }
    EXPECT_TRUE(Lock::isW());
    other.emplace(dbRead("test"));
    EXPECT_TRUE(other->waiting());
}

TEST_F(LockTest, ADowngradedGlobalWriteReleasesReadAtTheEnd) {
    std::optional<LockHolder> writer;
    {
        Lock::GlobalWrite lk;
        lk.downgrade();
        EXPECT_TRUE(Lock::isR());
        LockHolder reader(globalRead());
        EXPECT_TRUE(reader.granted());
        writer.emplace(dbWrite("test"));
        EXPECT_TRUE(writer->waiting());
        reader.release();
        ASSERT_TRUE(reader.released());
        lk.upgrade();
        EXPECT_TRUE(Lock::isW());
        lk.downgrade();
    }
    EXPECT_EQ(Lock::isLocked(), 0);
    EXPECT_TRUE(writer->granted());
}

struct RefusalCase {
    const char* name;
    std::vector<MakeLock> held;
    std::function<void()> request;
    int code;
    const char* message;
};

class LockRefusal : public LockTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LockRefusal, IsAMessageAssertionAndKeepsWhatWasHeld) {
    const RefusalCase& c = GetParam();
    Nest held(c.held);
    const char stateBefore = cc().lockState().threadState();
    const int depthBefore = cc().lockState().recursiveCount();
    try {
        c.request();
        FAIL() << "nothing was thrown";
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(cc().lockState().threadState(), stateBefore);
    EXPECT_EQ(cc().lockState().recursiveCount(), depthBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LockRefusal,
    ::testing::Values(
        RefusalCase{"write_under_read", {dbRead("test")}, [] { Lock::DBWrite lk("test"); }, 16186,
                    "can't get a DBWrite while having a read lock"},
        RefusalCase{"write_under_global_read", {globalRead()}, [] { Lock::DBWrite lk("test"); }, 16186,
                    "can't get a DBWrite while having a read lock"},
        RefusalCase{"global_read_under_read", {dbRead("test")}, [] { Lock::GlobalRead lk; }, 16103,
                    "can't lock_R, threadState=114"},
        RefusalCase{"global_read_under_write", {dbWrite("test")}, [] { Lock::GlobalRead lk; }, 16103,
                    "can't lock_R, threadState=119"},
        RefusalCase{"second_database_write", {dbWrite("a")}, [] { Lock::DBWrite lk("b.c"); }, 16106,
                    "internal error tried to lock two databases at the same time. old:a new:b"},
        RefusalCase{"second_database_read", {dbRead("a")}, [] { Lock::DBRead lk("b"); }, 16099,
                    "internal error tried to lock two databases at the same time. old:a new:b"},
        RefusalCase{"second_database_read_under_write", {dbWrite("a")}, [] { Lock::DBRead lk("b"); }, 16099,
                    "internal error tried to lock two databases at the same time. old:a new:b"},
        RefusalCase{"ordinary_write_under_local", {dbWrite("local")}, [] { Lock::DBWrite lk("test"); }, 16098,
                    "can't dblock:test when local or admin is already locked"},
        RefusalCase{"ordinary_read_under_local", {dbRead("local")}, [] { Lock::DBRead lk("test"); }, 16100,
                    "can't dblock:test when local or admin is already locked"},
        RefusalCase{"assert_read_locked", {}, [] { Lock::assertAtLeastReadLocked("test.x"); }, 16104,
                    "expected to be read locked for test.x"},
        RefusalCase{"assert_read_locked_other_db", {dbRead("a")}, [] { Lock::assertAtLeastReadLocked("b.x"); },
                    16104, "expected to be read locked for b.x"},
        RefusalCase{"assert_write_locked", {dbRead("test")}, [] { Lock::assertWriteLocked("test.x"); }, 16105,
                    "expected to be write locked for test.x"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(LockTest, AssertionsPassWhenTheLockCoversTheNamespace) {
    {
        Lock::DBRead lk("test");
        Lock::assertAtLeastReadLocked("test.x");
    }
    {
        Lock::DBWrite lk("test");
        Lock::assertWriteLocked("test.x");
        Lock::assertAtLeastReadLocked("test.x");
    }
    Lock::GlobalRead lk;
    Lock::assertAtLeastReadLocked("any.x");
}

TEST_F(LockTest, WriteOfLocalWhileLocalIsReadLockedFailsItsCheck) {
    Lock::DBWrite outer("test");
    Lock::DBRead local("local");
    EXPECT_TRUE(unittest::failsVerify([] { Lock::DBWrite lk("local"); }, "ls.nestableCount() > 0"));
    EXPECT_EQ(cc().lockState().nestableCount(), -1);
}

TEST_F(LockTest, WriteOfLocalWhileLocalIsWriteLockedTakesNothing) {
    Lock::DBWrite outer("test");
    Lock::DBWrite local("local");
    {
        Lock::DBWrite again("local.oplog.rs");
        EXPECT_EQ(cc().lockState().nestableCount(), 1);
    }
    EXPECT_EQ(cc().lockState().nestableCount(), 1);
}

struct FatalCase {
    const char* name;
    std::vector<MakeLock> held;
    std::function<void()> request;
    const char* output;
};

class LockMisuse : public LockTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(LockMisuse, EndsTheProcess) {
    const FatalCase& c = GetParam();
    EXPECT_DEATH(
        {
            Nest held(c.held);
            c.request();
        },
        c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LockMisuse,
    ::testing::Values(
        FatalCase{"global_write_under_global_read", {globalRead()}, [] { Lock::GlobalWrite lk; },
                  "can't lock_W, threadState=82.*Fatal Assertion 16114"},
        FatalCase{"global_write_under_write", {dbWrite("test")}, [] { Lock::GlobalWrite lk; },
                  "can't lock_W, threadState=119.*Fatal Assertion 16114"},
        FatalCase{"admin_write_under_write", {dbWrite("test")}, [] { Lock::DBWrite lk("admin"); },
                  "Fatal Assertion 16114"},
        FatalCase{"empty_write", {}, [] { Lock::DBWrite lk(""); }, "Fatal Assertion 16253"},
        FatalCase{"empty_read", {}, [] { Lock::DBRead lk(""); }, "Fatal Assertion 16254"},
        FatalCase{"local_write_while_admin_held", {dbWrite("test"), dbRead("admin")},
                  [] { Lock::DBWrite lk("local"); },
                  "can't lock local and admin db at the same time 1 2.*Fatal Assertion 16131"},
        FatalCase{"temp_release_without_lock", {}, [] { Lock::TempRelease release; }, "Fatal Assertion 16116"},
        FatalCase{"exclusive_upgrade_outside_write_intent", {dbRead("test")},
                  [] { Lock::ExclusiveUpgrade upgrade; }, "Fatal Assertion 16187"},
        FatalCase{"global_write_while_downgraded", {},
                  [] {
                      Lock::GlobalWrite lk;
                      lk.downgrade();
                      Lock::GlobalWrite second;
                  },
                  "Fatal Assertion 16114"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

struct CompatibilityCase {
    const char* name;
    MakeLock held;
    MakeLock requested;
    bool grantedAlongside;
};

class LockCompatibility : public LockTest, public ::testing::WithParamInterface<CompatibilityCase> {};

TEST_P(LockCompatibility, BetweenThreads) {
    const CompatibilityCase& c = GetParam();
    LockHolder first(c.held);
    ASSERT_TRUE(first.granted());
    LockHolder second(c.requested);
    unittest::expectGrantedAlongside(first, second, c.grantedAlongside);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LockCompatibility,
    ::testing::Values(CompatibilityCase{"readers_of_one_db", dbRead("a"), dbRead("a.x"), true},
                      CompatibilityCase{"writer_after_reader", dbRead("a"), dbWrite("a"), false},
                      CompatibilityCase{"reader_after_writer", dbWrite("a"), dbRead("a"), false},
                      CompatibilityCase{"writers_of_two_dbs", dbWrite("a"), dbWrite("b"), true},
                      CompatibilityCase{"global_read_after_db_write", dbWrite("a"), globalRead(), false},
                      CompatibilityCase{"global_read_after_db_read", dbRead("a"), globalRead(), true},
                      CompatibilityCase{"db_read_after_global_read", globalRead(), dbRead("a"), true},
                      CompatibilityCase{"db_write_after_global_read", globalRead(), dbWrite("a"), false},
                      CompatibilityCase{"db_read_after_global_write", globalWrite(), dbRead("a"), false},
                      CompatibilityCase{"global_write_after_db_read", dbRead("a"), globalWrite(), false},
                      CompatibilityCase{"local_readers", dbRead("local"), dbRead("local"), false},
                      CompatibilityCase{"admin_readers", dbRead("admin"), dbRead("admin"), true},
                      CompatibilityCase{"local_and_other_db_writers", dbWrite("local"), dbWrite("test"), true}),
    [](const ::testing::TestParamInfo<CompatibilityCase>& info) { return std::string(info.param.name); });

TEST_F(LockTest, AWaitingThreadIsMarkedAndAlreadyInItsState) {
    LockHolder reader(globalRead());
    ASSERT_TRUE(reader.granted());
    std::atomic<LockState*> waiterState{nullptr};
    Gate got;
    ClientThread waiter([&] {
        waiterState = &cc().lockState();
        Lock::DBWrite lk("test");
        got.open();
    });
    // The waiter marks its acquisition pending before it takes its state.
    ASSERT_TRUE(unittest::waitUntil([&] {
        return waiterState && waiterState.load()->lockPending() && waiterState.load()->threadState() == 'w';
    }));
    reader.release();
    EXPECT_TRUE(got.wait());
}

TEST_F(LockTest, TimedGlobalAttemptsGiveUpWithoutHoldingAnything) {
    LockHolder reader(globalRead());
    ASSERT_TRUE(reader.granted());
    EXPECT_THROW(Lock::GlobalWrite(false, 0), DBTryLockTimeoutException);
    EXPECT_EQ(Lock::isLocked(), 0);
    EXPECT_EQ(cc().lockState().recursiveCount(), 0);
    {
        GlobalWriteTry attempt(0);
        EXPECT_FALSE(attempt.got());
        EXPECT_EQ(Lock::isLocked(), 0);
    }
    {
        GlobalReadTry attempt(0);
        EXPECT_TRUE(attempt.got());
        EXPECT_TRUE(Lock::isR());
    }
    EXPECT_EQ(Lock::isLocked(), 0);
    // Released once the timed attempt waits.
    std::thread releaser([&] {
        EXPECT_TRUE(unittest::waitUntil([] { return globalLock().counts().pendingWriters > 0; }));
        reader.release();
    });
    {
        GlobalWriteTry attempt(10000);
        EXPECT_TRUE(attempt.got());
        EXPECT_TRUE(Lock::isW());
    }
    releaser.join();
}

TEST_F(LockTest, TimedReadGivesUpUnderAWriter) {
    LockHolder writer(globalWrite());
    ASSERT_TRUE(writer.granted());
    EXPECT_THROW(Lock::GlobalRead(20), DBTryLockTimeoutException);
    GlobalReadTry attempt(20);
    EXPECT_FALSE(attempt.got());
    EXPECT_EQ(Lock::isLocked(), 0);
}

TEST_F(LockTest, TempReleaseGivesTheLockUpAndTakesItBack) {
    std::optional<LockHolder> late;
    Lock::DBWrite lk("test");
    std::unique_ptr<LockHolder> other;
    {
        Lock::TempRelease release;
        EXPECT_FALSE(release.cant);
        EXPECT_EQ(Lock::isLocked(), 0);
        other = std::make_unique<LockHolder>(dbWrite("test"));
        EXPECT_TRUE(other->granted());
        other->release();
        ASSERT_TRUE(other->released());
    }
    EXPECT_TRUE(Lock::isWriteLocked("test.x"));
    late.emplace(dbRead("test"));
    EXPECT_TRUE(late->waiting());
}

TEST_F(LockTest, TempReleaseOfANestedLockDoesNothing) {
    Lock::DBWrite outer("test");
    Lock::DBRead inner("test");
    {
        Lock::TempRelease release;
        EXPECT_TRUE(release.cant);
        EXPECT_EQ(Lock::isLocked(), 'w');
    }
    EXPECT_EQ(Lock::isLocked(), 'w');
    EXPECT_EQ(cc().lockState().recursiveCount(), 2);
}

TEST_F(LockTest, TempReleaseOfAGlobalReadLock) {
    Lock::GlobalRead lk;
    {
        Lock::TempRelease release;
        LockHolder writer(globalWrite());
        EXPECT_TRUE(writer.granted());
    }
    EXPECT_TRUE(Lock::isR());
}

TEST_F(LockTest, ExclusiveUpgradeWaitsUntilTheOnlyHolder) {
    Lock::DBWrite lk("a");
    LockHolder otherWriter(dbWrite("b"));
    ASSERT_TRUE(otherWriter.granted());
    std::atomic<bool> upgraded{false};
    // Released once the upgrade waits for it.
    std::thread releaser([&] {
        EXPECT_TRUE(unittest::waitUntil([] { return globalLock().counts().X > 0; }));
        EXPECT_FALSE(upgraded);
        otherWriter.release();
    });
    std::optional<LockHolder> reader;
    {
        Lock::ExclusiveUpgrade upgrade;
        upgraded = true;
        EXPECT_TRUE(upgrade.gotUpgrade());
        EXPECT_TRUE(Lock::isW());
        reader.emplace(dbRead("c"));
        EXPECT_TRUE(reader->waiting());
    }
    EXPECT_TRUE(reader->granted());  // w and r coexist again
    releaser.join();
    EXPECT_EQ(Lock::isLocked(), 'w');
    EXPECT_TRUE(Lock::isWriteLocked("a.x"));
}

TEST_F(LockTest, OfTwoExclusiveUpgradesOneWins) {
    std::atomic<int> wins{0}, losses{0};
    Gate bothIn;
    std::atomic<int> in{0};
    auto upgrader = [&](const char* db) {
        return [&, db] {
            Lock::DBWrite lk(db);
            if (++in == 2)
                bothIn.open();
            ASSERT_TRUE(bothIn.wait());
            Lock::ExclusiveUpgrade upgrade;
            if (upgrade.gotUpgrade()) {
                ++wins;
                EXPECT_TRUE(Lock::isW());
                // The loser of the round waits in X until the winner leaves.
                EXPECT_EQ(globalLock().counts().X, 2);
            } else {
                ++losses;
                EXPECT_EQ(Lock::isLocked(), 'w');
            }
        };
    };
    {
        ClientThread a(upgrader("a"));
        ClientThread b(upgrader("b"));
        ASSERT_TRUE(a.finishes());
        ASSERT_TRUE(b.finishes());
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(losses, 1);
}

TEST_F(LockTest, EachThreadHasItsOwnState) {
    Lock::DBWrite lk("a");
    ClientThread other([] {
        EXPECT_EQ(Lock::isLocked(), 0);
        Lock::DBRead read("b");
        EXPECT_TRUE(Lock::isReadLocked());
    });
    ASSERT_TRUE(other.finishes());
    EXPECT_TRUE(Lock::somethingWriteLocked());
}

TEST_F(LockTest, ADatabaseWriteFeedsThatDatabasesStatisticsOnly) {
    LockStat& global = globalLock().stats();
    const long long globalW = global.timeLockedMicros('W');
    const long long globalR = global.timeLockedMicros('R');
    {
        Lock::DBWrite lk("statsdb.c");
        std::this_thread::sleep_for(2ms);
    }
    {
        Lock::DBRead lk("statsdb");
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(global.timeLockedMicros('W'), globalW);
    EXPECT_EQ(global.timeLockedMicros('R'), globalR);
    BSONObjBuilder builder;
    appendLockStatsReport(builder);
    const BSONObj report = builder.obj();
    const BSONObj db = report.getObjectField("statsdb");
    EXPECT_GE(db.getObjectField("timeLockedMicros").getField("w").numberLong(), 2000);
    EXPECT_GE(db.getObjectField("timeLockedMicros").getField("r").numberLong(), 2000);
}

TEST_F(LockTest, AGlobalWriteFeedsTheGlobalStatistics) {
    LockStat& global = globalLock().stats();
    const long long before = global.timeLockedMicros('W');
    {
        Lock::GlobalWrite lk;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(global.timeLockedMicros('W') - before, 2000);
}

// The statistics a waited acquisition is charged to: a database's lock
// object, or the global lock's when db is null.
LockStat& statsOf(const char* db) {
    if (!db)
        return globalLock().stats();
    LockStat* stat = nullptr;
    {
        Lock::DBRead lk(db);
        stat = cc().lockState().getRelevantLockStat();
    }
    return *stat;
}

struct WaitCase {
    const char* name;
    MakeLock held;
    MakeLock waiter;
    const char* db;  // whose lock object is charged; null: the global lock
    char mode;
};

class LockWait : public LockTest, public ::testing::WithParamInterface<WaitCase> {};

// The waiter's time is counted from the failed attempt to take the lock at
// once; it is released only once it sleeps, and only after 2 ms more.
TEST_P(LockWait, ChargesTheTimeWaitedToTheLockObjectAndTheOperation) {
    const WaitCase& c = GetParam();
    LockStat& stat = statsOf(c.db);
    const long long acquiringBefore = stat.timeAcquiringMicros(c.mode);
    LockHolder holder(c.held);
    ASSERT_TRUE(holder.granted());
    std::atomic<long long> operationAcquiring{-1};
    ClientThread waiter([&] {
        LockStat& operation = cc().curop()->lockStat();
        operation.reset();
        {
            const Holder lk = c.waiter();
        }
        operationAcquiring = operation.timeAcquiringMicros(c.mode);
    });
    ASSERT_TRUE(unittest::waitUntil([] { return globalLock().counts().sleepers > 0; }));
    std::this_thread::sleep_for(2ms);
    holder.release();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_GE(stat.timeAcquiringMicros(c.mode) - acquiringBefore, 2000);
    EXPECT_GE(operationAcquiring.load(), 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LockWait,
    ::testing::Values(WaitCase{"read_intent_behind_global_write", globalWrite(), dbRead("waitr"), "waitr", 'r'},
                      WaitCase{"write_intent_behind_global_read", globalRead(), dbWrite("waitw"), "waitw", 'w'},
                      WaitCase{"global_write_behind_global_read", globalRead(), globalWrite(), nullptr, 'W'},
                      WaitCase{"global_read_behind_global_write", globalWrite(), globalRead(), nullptr, 'R'},
                      WaitCase{"local_read_behind_global_write", globalWrite(), dbRead("local"), "local", 'r'}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

struct ImmediateCase {
    const char* name;
    std::vector<MakeLock> locks;  // outermost first
    const char* db;               // whose lock object is charged; null: the global lock
    char mode;                    // the outermost holder's
};

// Replaces the journal's hooks for the life of the object.
class JournalHooksScope {
public:
    explicit JournalHooksScope(WriteLockJournalHooks* hooks) : _earlier(setWriteLockJournalHooks(hooks)) {}
    ~JournalHooksScope() {
        setWriteLockJournalHooks(_earlier);
    }
    JournalHooksScope(const JournalHooksScope&) = delete;
    JournalHooksScope& operator=(const JournalHooksScope&) = delete;

private:
    WriteLockJournalHooks* const _earlier;
};

// Without the journal's hooks, which a write acquisition counts as waiting
// (below).
class LockGrantedAtOnce : public LockTest, public ::testing::WithParamInterface<ImmediateCase> {
protected:
    JournalHooksScope _noHooks{nullptr};
};

// A lock granted at once waited no time; its hold is still timed, once,
// however deeply the covered locks inside it nest.
TEST_P(LockGrantedAtOnce, ChargesNoWaitAndTheHoldOnce) {
    const ImmediateCase& c = GetParam();
    LockStat& stat = statsOf(c.db);
    LockStat& operation = cc().curop()->lockStat();
    operation.reset();
    const long long acquiringBefore = stat.timeAcquiringMicros(c.mode);
    const long long lockedBefore = stat.timeLockedMicros(c.mode);
    const auto start = std::chrono::steady_clock::now();
    {
        Nest held(c.locks);
        std::this_thread::sleep_for(2ms);
    }
    const long long elapsedMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stat.timeAcquiringMicros(c.mode), acquiringBefore);
    const long long locked = stat.timeLockedMicros(c.mode) - lockedBefore;
    // Counted twice, it would come to twice the time elapsed; the tenth
    // allows for the cycle counter's measured rate.
    EXPECT_GE(locked, 2000);
    EXPECT_LE(locked, elapsedMicros * 11 / 10);
    long long operationLocked = 0;
    long long operationAcquiring = 0;
    for (int i = 0; i < LockStat::kNumModes; ++i) {
        operationLocked += operation.timeLockedMicros(LockStat::nameFor(i));
        operationAcquiring += operation.timeAcquiringMicros(LockStat::nameFor(i));
    }
    EXPECT_EQ(operationAcquiring, 0);
    EXPECT_EQ(operation.timeLockedMicros(c.mode), operationLocked);
    EXPECT_GE(operationLocked, 2000);
    EXPECT_LE(operationLocked, elapsedMicros * 11 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Nestings, LockGrantedAtOnce,
    ::testing::Values(ImmediateCase{"db_read", {dbRead("oncer")}, "oncer", 'r'},
                      ImmediateCase{"db_write", {dbWrite("oncew.c")}, "oncew", 'w'},
                      ImmediateCase{"global_read", {globalRead()}, nullptr, 'R'},
                      ImmediateCase{"global_write", {globalWrite()}, nullptr, 'W'},
                      ImmediateCase{"db_read_again", {again(dbRead("oncer.c"))}, "oncer", 'r'},
                      ImmediateCase{"db_write_again", {again(dbWrite("oncew"))}, "oncew", 'w'},
                      ImmediateCase{"reads_in_a_write_again",
                                    {again(dbWrite("oncenest")), dbRead("oncenest.a")},
                                    "oncenest",
                                    'w'},
                      ImmediateCase{"reads_in_a_write",
                                    {dbWrite("oncenest"), dbRead("oncenest.a"), dbRead("oncenest")},
                                    "oncenest",
                                    'w'},
                      ImmediateCase{"locks_in_a_global_write",
                                    {globalWrite(), globalRead(), dbWrite("x"), dbRead("y")},
                                    nullptr,
                                    'W'}),
    [](const ::testing::TestParamInfo<ImmediateCase>& info) { return std::string(info.param.name); });

// A journal that commits before a write is granted delays the grant: that
// time is charged as acquiring, to the lock object and to the operation.
class CommittingJournalHooks final : public WriteLockJournalHooks {
public:
    void beforeWriteLock() override {
        ++commits;
        std::this_thread::sleep_for(2ms);
    }
    void beforeWriteUnlock() override {}

    int commits = 0;
};

TEST_F(LockTest, AJournalCommitBeforeAWriteCountsAsAcquiring) {
    CommittingJournalHooks hooks;
    JournalHooksScope scope(&hooks);
    LockStat& stat = statsOf("hookdb");
    ASSERT_EQ(hooks.commits, 0);  // a read calls no hook
    LockStat& operation = cc().curop()->lockStat();
    operation.reset();
    const long long acquiringBefore = stat.timeAcquiringMicros('w');
    {
        Lock::DBWrite lk("hookdb");
    }
    EXPECT_EQ(hooks.commits, 1);
    EXPECT_GE(stat.timeAcquiringMicros('w') - acquiringBefore, 2000);
    EXPECT_GE(operation.timeAcquiringMicros('w'), 2000);
}

struct DatabasePartCase {
    const char* before;  // the database locked just before
    const char* what;
    const char* db;
};

class LockDatabasePart : public LockTest, public ::testing::WithParamInterface<DatabasePartCase> {};

// The database locked last is recognized as a prefix of the next name only
// when the prefix ends at the name's end or at its first dot.
TEST_P(LockDatabasePart, IsTheTextBeforeTheFirstDotWhateverWasLockedBefore) {
    const DatabasePartCase& c = GetParam();
    { Lock::DBRead earlier(c.before); }
    for (const MakeLock& make : {dbRead(c.what), dbWrite(c.what)}) {
        const Holder lk = make();
        EXPECT_EQ(cc().lockState().otherName(), c.db);
        EXPECT_TRUE(Lock::atLeastReadLocked(std::string(c.db) + ".c"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LockDatabasePart,
    ::testing::Values(DatabasePartCase{"same", "same", "same"}, DatabasePartCase{"same", "same.c", "same"},
                      DatabasePartCase{"same", "same.c.d", "same"}, DatabasePartCase{"pre", "prefix", "prefix"},
                      DatabasePartCase{"pre", "prefix.c", "prefix"}, DatabasePartCase{"prefix", "pre", "pre"},
                      DatabasePartCase{"prefix", "pre.fix", "pre"}, DatabasePartCase{"a", "a_b.c", "a_b"}),
    [](const ::testing::TestParamInfo<DatabasePartCase>& info) {
        return std::string(info.param.before) + "_then_" + std::to_string(info.index);
    });

// Generated pairs of names against the plain comparison of texts: the name
// locked after another is told apart from it, or found to be the same
// database, exactly as its database part compares with the earlier one,
// whatever the lengths (the comparison goes by words of four and eight
// bytes) and wherever the one byte that differs lies.
TEST_F(LockTest, GeneratedNamePairsFindTheDatabaseThePlainComparisonFinds) {
    std::mt19937 random(20262);
    const int cases = unittest::differentialCases(200);
    for (int caseNo = 0; caseNo < cases; ++caseNo) {
        std::string before(1 + random() % 24, 'a');
        for (char& c : before)
            c = "ab"[random() % 2];
        before = "gn" + before;
        std::string what = before;
        switch (random() % 4) {
            case 0:  // the same database, maybe as a namespace
                break;
            case 1:
                what[random() % what.size()] ^= 'a' ^ 'b';
                break;
            case 2:
                what.resize(1 + random() % what.size());
                break;
            default:
                what += "ab"[random() % 2];
                break;
        }
        if (random() % 2)
            what += ".c";
        const std::string db = nsToDatabaseSubstring(what).toString();
        { Lock::DBRead earlier(before); }
        for (const MakeLock& make : {dbRead(what.c_str()), dbWrite(what.c_str())}) {
            const Holder lk = make();
            ASSERT_EQ(cc().lockState().otherName(), db) << before << " then " << what;
            ASSERT_TRUE(Lock::atLeastReadLocked(db + ".x")) << before << " then " << what;
            ASSERT_EQ(Lock::atLeastReadLocked(before + ".x"), before == db) << before << " then " << what;
        }
    }
}

// A name whose database part is too long fails as before, also right
// after a lock of a database it starts with.
TEST_F(LockTest, ALongDatabasePartStillFailsAfterALockOfItsPrefix) {
    const std::string longName(200, 'x');
    { Lock::DBRead earlier("xxx"); }
    EXPECT_THROW(Lock::DBRead lk(longName), MsgAssertionException);
    EXPECT_THROW(Lock::DBRead lk(longName + ".c"), MsgAssertionException);
    EXPECT_EQ(Lock::isLocked(), 0);
}

// Generated names of every length from one byte to thirty, some with a
// collection part, against the text given, on both roads: the plain one
// (another database was locked last) keeps a copy of the text, the one
// granted at once (the same database was) the name of the lock object it
// took. The caller's text may change while the lock is held, and a
// temporary release that another database's lock follows takes the lock
// back by what the holder kept, on the plain road, which finds the
// database of the text as given.
TEST_F(LockTest, GeneratedNamesAreTakenBackFromTheHoldersOwnCopy) {
    std::mt19937 random(20264);
    const int rounds = unittest::differentialCases(4);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t size = 1; size <= 30; ++size) {
            std::string given(size, 'a');
            for (char& c : given)
                c = static_cast<char>('a' + random() % 26);
            given[0] = 'g';
            if (size >= 3 && random() % 2)
                given[1 + random() % (size - 2)] = '.';
            const std::string db = nsToDatabaseSubstring(given).toString();
            for (const bool write : {false, true}) {
                for (const bool lastDatabase : {false, true}) {
                    const std::string road = std::string(write ? " write" : " read") +
                        (lastDatabase ? " granted at once" : " plain");
                    { Lock::DBRead first(lastDatabase ? given : std::string("gnamesother")); }
                    std::string text = given;
                    Holder lk;
                    if (write)
                        lk = std::make_unique<Lock::DBWrite>(text);
                    else
                        lk = std::make_unique<Lock::DBRead>(text);
                    std::fill(text.begin(), text.end(), 'z');
                    {
                        Lock::TempRelease release;
                        ASSERT_FALSE(release.cant) << given << road;
                        Lock::DBRead other("gnamesother");
                    }
                    ASSERT_EQ(cc().lockState().otherName(), db) << given << road;
                    ASSERT_EQ(Lock::isLocked(), write ? 'w' : 'r') << given << road;
                    ASSERT_TRUE(Lock::atLeastReadLocked(given)) << given << road;
                    ASSERT_FALSE(Lock::atLeastReadLocked("gnamesother")) << given << road;
                    // A second release finds what the first kept.
                    {
                        Lock::TempRelease release;
                        Lock::DBRead other("gnamesother");
                    }
                    ASSERT_EQ(cc().lockState().otherName(), db) << given << road << " again";
                    ASSERT_TRUE(Lock::atLeastReadLocked(given)) << given << road << " again";
                }
            }
            ASSERT_EQ(Lock::isLocked(), 0) << given;
        }
    }
}

// The hold before a temporary release and the one after it are both
// charged, and the time released is not. The time counted as released
// lies inside the release (read once it has let go, and again before it
// takes the lock back), so that a thread descheduled anywhere cannot make
// the charged time look longer than the time held.
TEST_F(LockTest, ATemporaryReleaseChargesBothHoldsAndNotTheGap) {
    LockStat& stat = statsOf("temprelease");
    const long long lockedBefore = stat.timeLockedMicros('w');
    const auto start = std::chrono::steady_clock::now();
    long long releasedMicros = 0;
    {
        Lock::DBWrite lk("temprelease");
        std::this_thread::sleep_for(2ms);
        {
            Lock::TempRelease release;
            const auto releasedAt = std::chrono::steady_clock::now();
            ASSERT_FALSE(release.cant);
            std::this_thread::sleep_for(5ms);
            releasedMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - releasedAt)
                                 .count();
        }
        std::this_thread::sleep_for(2ms);
    }
    const long long elapsedMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const long long locked = stat.timeLockedMicros('w') - lockedBefore;
    EXPECT_GE(locked, 4000);
    EXPECT_LE(locked, (elapsedMicros - releasedMicros) * 11 / 10 + 1000);
}

// ---- the batch-apply lock ----

// A thread that holds the batch-apply lock exclusively until released.
class BatchWriter : public unittest::HoldingThread {
public:
    BatchWriter()
        : HoldingThread([] { return std::shared_ptr<void>(std::make_unique<Lock::ParallelBatchWriterMode>()); }) {}
};

struct BatchCase {
    const char* name;
    bool participant;  // the requester is a batch participant
    MakeLock request;
};

class BatchApply : public LockTest, public ::testing::WithParamInterface<BatchCase> {};

// Every scoped lock of a thread that is not a batch participant waits for
// the batch and is marked meanwhile; a participant's goes through.
TEST_P(BatchApply, HoldsBackEveryoneButTheParticipants) {
    const BatchCase& c = GetParam();
    BatchWriter batch;
    ASSERT_TRUE(batch.granted());
    std::atomic<const LockState*> requesterState{nullptr};
    unittest::HoldingThread requester([&] {
        if (c.participant)
            Lock::markBatchParticipant();
        requesterState = &cc().lockState();
        return std::shared_ptr<void>(c.request());
    });
    if (c.participant) {
        EXPECT_TRUE(requester.granted());
        return;
    }
    EXPECT_TRUE(requester.waiting());
    EXPECT_TRUE(requesterState.load()->lockPendingBatchWriter());
    batch.release();
    EXPECT_TRUE(requester.granted());
    EXPECT_FALSE(requesterState.load()->lockPendingBatchWriter());
}

INSTANTIATE_TEST_SUITE_P(Requests, BatchApply,
                         ::testing::Values(BatchCase{"db_read", false, dbRead("batchdb.c")},
                                           BatchCase{"db_write", false, dbWrite("batchdb")},
                                           BatchCase{"local_read", false, dbRead("local")},
                                           BatchCase{"global_read", false, globalRead()},
                                           BatchCase{"global_write", false, globalWrite()},
                                           BatchCase{"participant_db_write", true, dbWrite("batchdb")},
                                           BatchCase{"participant_global_write", true, globalWrite()}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// A database lock that would be granted at once on the database its thread
// locked last, but for the batch, waits for the batch as every other does,
// and is marked meanwhile.
TEST_F(LockTest, ALockOnTheLastDatabaseWaitsForTheBatchAsAnyOther) {
    JournalHooksScope noHooks{nullptr};
    for (const bool write : {false, true}) {
        Gate warmed, go;
        std::atomic<const LockState*> requesterState{nullptr};
        unittest::HoldingThread requester([&] {
            requesterState = &cc().lockState();
            { Lock::DBRead first("batchagain"); }
            warmed.open();
            EXPECT_TRUE(go.wait());
            return std::shared_ptr<void>(write ? dbWrite("batchagain.c")() : dbRead("batchagain.c")());
        });
        ASSERT_TRUE(warmed.wait());
        BatchWriter batch;
        ASSERT_TRUE(batch.granted());
        go.open();
        EXPECT_TRUE(requester.waiting()) << write;
        EXPECT_TRUE(requesterState.load()->lockPendingBatchWriter()) << write;
        batch.release();
        EXPECT_TRUE(requester.granted()) << write;
        EXPECT_FALSE(requesterState.load()->lockPendingBatchWriter()) << write;
    }
}

// A lock on the database its thread locked last that meets another thread's
// hold, of that database's lock object or of the global lock, waits for it
// as the plain road does and then holds the database: a third thread's
// write of it waits in turn.
struct LastDatabaseHolderCase {
    const char* name;
    MakeLock held;
    bool write;
};

class LastDatabaseMeetsAHolder : public LockTest, public ::testing::WithParamInterface<LastDatabaseHolderCase> {};

TEST_P(LastDatabaseMeetsAHolder, WaitsAndThenHoldsTheDatabase) {
    const LastDatabaseHolderCase& c = GetParam();
    JournalHooksScope noHooks{nullptr};
    Gate warmed, go;
    std::atomic<char> stateOnGrant{0};
    unittest::HoldingThread requester([&] {
        { Lock::DBRead first("heldlast"); }
        warmed.open();
        EXPECT_TRUE(go.wait());
        Holder held = c.write ? dbWrite("heldlast.c")() : dbRead("heldlast.c")();
        stateOnGrant = cc().lockState().threadState();
        return std::shared_ptr<void>(std::move(held));
    });
    ASSERT_TRUE(warmed.wait());
    LockHolder holder(c.held);
    ASSERT_TRUE(holder.granted());
    go.open();
    EXPECT_TRUE(requester.waiting());
    holder.release();
    ASSERT_TRUE(requester.granted());
    EXPECT_EQ(c.write ? 'w' : 'r', stateOnGrant.load());
    LockHolder third(dbWrite("heldlast"));
    unittest::expectGrantedAlongside(requester, third, false);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LastDatabaseMeetsAHolder,
    ::testing::Values(LastDatabaseHolderCase{"read_under_a_writer", dbWrite("heldlast"), false},
                      LastDatabaseHolderCase{"write_under_a_writer", dbWrite("heldlast"), true},
                      LastDatabaseHolderCase{"write_under_a_reader", dbRead("heldlast.x"), true},
                      LastDatabaseHolderCase{"read_under_the_global_write", globalWrite(), false},
                      LastDatabaseHolderCase{"write_under_the_global_write", globalWrite(), true},
                      LastDatabaseHolderCase{"write_under_the_global_read", globalRead(), true}),
    [](const ::testing::TestParamInfo<LastDatabaseHolderCase>& info) { return std::string(info.param.name); });

// The batch writer's own scoped locks, and a nested batch writer on the
// same thread, take nothing of it; it is held until the outermost ends.
TEST_F(LockTest, TheBatchWritersOwnLocksAreCoveredByItsHold) {
    std::optional<LockHolder> reader;  // outlives the batch it waits for
    {
        Lock::ParallelBatchWriterMode batch;
        {
            Lock::DBWrite write("batchdb");
            Lock::DBRead read("local");
            Lock::ParallelBatchWriterMode nested;
        }
        reader.emplace(dbRead("batchother"));
        EXPECT_TRUE(reader->waiting());
    }
    EXPECT_TRUE(reader->granted());
}

// The outermost scoped lock's hold covers the locks nested inside it, also
// while a batch writer waits; a temporary release lets the batch in.
TEST_F(LockTest, TheOutermostLockHoldsTheBatchBackUntilItsRelease) {
    std::optional<BatchWriter> later;  // outlives the lock it waits for
    Lock::DBRead outer("batchdb");
    BatchWriter batch;
    EXPECT_TRUE(batch.waiting());
    {
        Lock::DBRead inner("batchdb.c");
        Lock::DBRead local("local");
        EXPECT_EQ(Lock::isLocked(), 'r');
    }
    EXPECT_TRUE(batch.waiting());
    {
        Lock::TempRelease release;
        ASSERT_FALSE(release.cant);
        EXPECT_TRUE(batch.granted());
        batch.release();
        ASSERT_TRUE(batch.released());
    }
    EXPECT_TRUE(Lock::atLeastReadLocked("batchdb"));
    later.emplace();
    EXPECT_TRUE(later->waiting());
}

// Generated nestings of scoped locks, with temporary releases of the
// outermost, against the rule that every holder taking its own shared hold
// gives: the thread holds the batch-apply lock exactly while it has a
// scoped lock that is not temporarily released. The thread's own exclusive
// request is the probe (it fails its check exactly then), and after each
// case another thread's batch is granted at once.
TEST_F(LockTest, GeneratedNestingsHoldTheBatchLockExactlyWhileALockIsHeld) {
    const std::vector<std::vector<MakeLock>> families = {
        {dbRead("gendb"), dbRead("gendb.c"), dbRead("local")},
        {dbWrite("gendb"), dbWrite("gendb.c"), dbRead("gendb"), dbRead("local")},
        {globalWrite(), globalRead(), dbRead("gendb"), dbWrite("gendb.c")},
    };
    const auto holdsShared = [] {
        return unittest::failsVerify([] { Lock::ParallelBatchWriterMode batch; }, "!holdsShared");
    };
    std::mt19937 random(20131);
    const int cases = unittest::differentialCases(30);
    for (int caseNo = 0; caseNo < cases; ++caseNo) {
        const std::vector<MakeLock>& family = families[random() % families.size()];
        std::string steps;
        {
            std::vector<Holder> held;
            held.push_back(family[0]());
            steps += "take0 ";
            for (int step = 0; step < 24; ++step) {
                const unsigned choice = random() % 10;
                if (choice < 4 && held.size() < 4) {
                    // The first of a family is the outermost lock; every other
                    // one nests inside it.
                    const std::size_t which = held.empty() ? 0 : random() % family.size();
                    held.push_back(family[which]());
                    steps += "take" + std::to_string(which) + " ";
                } else if (choice < 7 && !held.empty()) {
                    held.pop_back();
                    steps += "release ";
                } else if (held.size() == 1) {
                    steps += "temp ";
                    Lock::TempRelease release;
                    ASSERT_FALSE(release.cant) << steps;
                    ASSERT_FALSE(holdsShared()) << steps;
                    const Holder inside = family[0]();
                    ASSERT_TRUE(holdsShared()) << steps;
                } else if (held.empty()) {
                    held.push_back(family[0]());
                    steps += "take0 ";
                }
                ASSERT_EQ(static_cast<bool>(holdsShared()), !held.empty()) << steps;
            }
            while (!held.empty())
                held.pop_back();
        }
        ASSERT_FALSE(holdsShared()) << steps;
        BatchWriter batch;
        ASSERT_TRUE(batch.granted()) << steps;
    }
}

// ---- the road of a database lock granted at once ----

// The requests of the generated cases below: one ordinary database by name
// and by namespace, a second one, both nestable databases and the global
// lock (what null).
struct GeneratedRequest {
    const char* label;
    bool write;
    const char* what;
};
constexpr GeneratedRequest kGeneratedRequests[] = {
    {"r gendiff", false, "gendiff"},       {"r gendiff.c", false, "gendiff.c"},
    {"w gendiff", true, "gendiff"},        {"w gendiff.c", true, "gendiff.c"},
    {"r gendiffb.c", false, "gendiffb.c"}, {"w gendiffb", true, "gendiffb"},
    {"r local", false, "local"},           {"w local.oplog.rs", true, "local.oplog.rs"},
    {"w local", true, "local"},
    {"r admin", false, "admin"},           {"w admin", true, "admin.system.users"},
    {"R", false, nullptr},                 {"W", true, nullptr},
};

// Whether the request would end the process in the thread's present state
// (the fatal nestings, which the generated cases leave out).
bool endsTheProcess(const GeneratedRequest& request) {
    const LockState& ls = cc().lockState();
    const char state = ls.threadState();
    if (!request.what)
        return request.write && state != 0 && state != 'W';
    const NestableDB nestable = nestableOf(nsToDatabaseSubstring(request.what));
    if (request.write && nestable == NestableDB::admin)
        return state == 'w';
    return request.write && nestable == NestableDB::local && ls.whichNestable() == NestableDB::admin;
}

// The thread's locks as the lock queries, its lock report and the global
// lock's counts show them.
std::string describeLocks() {
    const LockState& ls = cc().lockState();
    const GlobalLock::Counts counts = globalLock().counts();
    std::string text = "state " + std::to_string(ls.threadState()) + " depth " +
        std::to_string(ls.recursiveCount()) + " " + ls.reportState().toString();
    for (const char* ns : {"gendiff.c", "gendiffb", "local.x", "admin.x"})
        text += std::string(" ") + ns + (Lock::isWriteLocked(StringData(ns)) ? " W" : "") +
            (Lock::atLeastReadLocked(StringData(ns)) ? " R" : "");
    text += " counts r" + std::to_string(counts.r) + " w" + std::to_string(counts.w) + " R" +
        std::to_string(counts.R) + " W" + std::to_string(counts.W) + " batch" + std::to_string(counts.batchShared);
    return text;
}

// One generated case on a thread of its own, a batch participant's when
// participant: choices drive requests, releases of the innermost lock and
// temporary releases; one line per step.
std::vector<std::string> runGeneratedLocks(const std::vector<unsigned>& choices, bool participant) {
    std::vector<std::string> lines;
    unittest::ClientThread thread([&] {
        if (participant)
            Lock::markBatchParticipant();
        struct Entry {
            Holder lock;
            std::unique_ptr<Lock::TempRelease> release;
        };
        std::vector<Entry> held;
        for (const unsigned choice : choices) {
            std::string line;
            const std::size_t kinds = std::size(kGeneratedRequests);
            const unsigned pick = choice % (kinds + 3);
            if (pick < kinds && held.size() < 5) {
                const GeneratedRequest& request = kGeneratedRequests[pick];
                if (endsTheProcess(request))
                    continue;
                line = request.label;
                try {
                    Holder lock;
                    if (!request.what)
                        lock = request.write ? globalWrite()() : globalRead()();
                    else
                        lock = request.write ? dbWrite(request.what)() : dbRead(request.what)();
                    held.push_back(Entry{std::move(lock), nullptr});
                    line += " ok";
                } catch (const DBException& e) {
                    line += " refused " + std::to_string(e.getCode());
                }
            } else if (pick == kinds + 2 && !held.empty() && held.back().lock &&
                       cc().lockState().recursiveCount() == 1) {
                line = "temp";
                held.push_back(Entry{nullptr, std::make_unique<Lock::TempRelease>()});
                line += held.back().release->cant ? " cant" : " released";
            } else if (!held.empty()) {
                line = held.back().release ? "end temp" : "release";
                held.pop_back();
            } else {
                continue;
            }
            lines.push_back(line + ": " + describeLocks());
        }
        while (!held.empty())
            held.pop_back();
        lines.push_back("end: " + describeLocks());
    });
    EXPECT_TRUE(thread.finishes());
    thread.rethrow();
    return lines;
}

// Restores the road granted at once when a test ends.
class DatabaseLocksAtOnceScope {
public:
    explicit DatabaseLocksAtOnceScope(bool enabled) {
        setDatabaseLocksAtOnce(enabled);
    }
    ~DatabaseLocksAtOnceScope() {
        setDatabaseLocksAtOnce(true);
    }
};

// Generated nestings, releases and temporary releases give the same answers,
// refusals, lock reports and counts of the global lock (the batch hold
// among them) step by step with the road of a lock granted at once as
// without it, on an ordinary thread and on a batch participant's; a
// difference is printed with the steps that lead to it.
TEST_F(LockTest, GeneratedLocksAnswerTheSameWithAndWithoutTheRoadGrantedAtOnce) {
    JournalHooksScope noHooks{nullptr};
    std::mt19937 random(20140);
    const int cases = unittest::differentialCases(40);
    for (int caseNo = 0; caseNo < 2 * cases; ++caseNo) {
        const bool participant = caseNo % 2 == 1;
        std::vector<unsigned> choices(40);
        for (unsigned& choice : choices)
            choice = static_cast<unsigned>(random());
        std::vector<std::string> atOnce, plain;
        {
            DatabaseLocksAtOnceScope road(true);
            atOnce = runGeneratedLocks(choices, participant);
        }
        {
            DatabaseLocksAtOnceScope road(false);
            plain = runGeneratedLocks(choices, participant);
        }
        std::string steps;
        for (std::size_t i = 0; i < std::max(atOnce.size(), plain.size()); ++i) {
            const std::string fast = i < atOnce.size() ? atOnce[i] : "(none)";
            const std::string slow = i < plain.size() ? plain[i] : "(none)";
            ASSERT_EQ(fast, slow) << "case " << caseNo << (participant ? " (participant)" : "") << " after:\n"
                                  << steps;
            steps += fast + "\n";
        }
        ASSERT_EQ(plain.back(), "end: " + describeLocks()) << "case " << caseNo;
    }
}

// The oplog's write of "local" inside a database's write lock takes the
// local lock object, charges its hold there and to the operation, and
// charges no acquisition, on either road; under an outermost "local" lock
// (a replication batch's oplog write) it takes nothing more: it is one
// level deeper, the outer holder alone holds the object, and nothing is
// charged for it.
TEST_F(LockTest, ALocalWriteInsideADatabaseWriteTimesItsHoldOnEitherRoad) {
    JournalHooksScope noHooks{nullptr};
    LockStat& local = nestableLock(NestableDB::local).stats();
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "at once" : "plain");
        DatabaseLocksAtOnceScope road(atOnce);
        {
            Lock::DBWrite batch("local");
            const long long batchAcquiring = local.timeAcquiringMicros('w');
            const long long batchLocked = local.timeLockedMicros('w');
            {
                Lock::DBWrite entry("local");
                EXPECT_EQ(cc().lockState().recursiveCount(), 2);
                EXPECT_EQ(cc().lockState().nestableCount(), 1);
                // Long enough that a timed hold would charge whole microseconds.
                const auto start = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - start < 200us) {
                }
            }
            EXPECT_EQ(cc().lockState().recursiveCount(), 1);
            EXPECT_EQ(cc().lockState().nestableCount(), 1);
            EXPECT_TRUE(Lock::isWriteLocked("local.oplog.rs"));
            EXPECT_FALSE(nestableLock(NestableDB::local).try_lock());
            EXPECT_EQ(local.timeAcquiringMicros('w'), batchAcquiring);
            EXPECT_EQ(local.timeLockedMicros('w'), batchLocked);
        }
        LockStat& operation = cc().curop()->lockStat();
        operation.reset();
        const long long acquiringBefore = local.timeAcquiringMicros('w');
        const long long lockedBefore = local.timeLockedMicros('w');
        Lock::DBWrite user("nestlocal.c");
        const auto start = std::chrono::steady_clock::now();
        {
            Lock::DBWrite oplog("local");
            EXPECT_EQ(cc().lockState().whichNestable(), NestableDB::local);
            EXPECT_EQ(cc().lockState().nestableCount(), 1);
            EXPECT_TRUE(Lock::isWriteLocked("local.oplog.$main"));
            std::this_thread::sleep_for(2ms);
        }
        const long long elapsedMicros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(cc().lockState().nestableCount(), 0);
        EXPECT_FALSE(Lock::isWriteLocked("local.oplog.$main"));
        EXPECT_EQ(local.timeAcquiringMicros('w'), acquiringBefore);
        const long long locked = local.timeLockedMicros('w') - lockedBefore;
        EXPECT_GE(locked, 2000);
        EXPECT_LE(locked, elapsedMicros * 11 / 10);
        EXPECT_GE(operation.timeLockedMicros('w'), 2000);
        EXPECT_EQ(operation.timeAcquiringMicros('w'), 0);
    }
}

// A journal whose hook before a write does nothing is not asked to run it,
// on either road; its hook before a write is given up runs for every write
// hold.
class IdleJournalHooks final : public WriteLockJournalHooks {
public:
    void beforeWriteLock() override {
        ++locks;
    }
    void beforeWriteUnlock() override {
        ++unlocks;
    }
    bool mayWorkBeforeWriteLock() const override {
        return false;
    }

    int locks = 0;
    int unlocks = 0;
};

TEST_F(LockTest, AJournalWithNothingToDoBeforeAWriteIsNotCalledThen) {
    IdleJournalHooks hooks;
    JournalHooksScope scope(&hooks);
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "at once" : "plain");
        DatabaseLocksAtOnceScope road(atOnce);
        const int unlocksBefore = hooks.unlocks;
        { Lock::DBWrite first("idlejournal"); }
        // The database locked last: granted at once on that road.
        { Lock::DBWrite again("idlejournal.c"); }
        { Lock::GlobalWrite global; }
        EXPECT_EQ(hooks.locks, 0);
        EXPECT_EQ(hooks.unlocks - unlocksBefore, 3);
    }
}

// A thread that holds the batch-apply lock shared through a scoped lock
// would wait for itself: its exclusive request fails its check instead.
TEST_F(LockTest, ABatchWriterInsideAScopedLockFailsItsCheck) {
    {
        Lock::DBRead lk("batchdb");
        EXPECT_TRUE(unittest::failsVerify([] { Lock::ParallelBatchWriterMode batch; }, "!holdsShared"));
    }
    BatchWriter batch;
    EXPECT_TRUE(batch.granted());
}

// A fresh process, so that no other test has locked an ordinary database.
TEST_F(LockTest, StatisticsOfAProcessThatLockedNoOrdinaryDatabase) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                Lock::GlobalWrite lk;
                Lock::DBRead local("local");
            }
            BSONObjBuilder builder;
            appendLockStatsReport(builder);
            const BSONObj report = builder.obj();
            std::string names;
            for (BSONObjIterator it(report); it.hasMore();)
                names += std::string(it.next().fieldName()) + " ";
            std::fprintf(stderr, "fields: %s\n", names.c_str());
            std::exit(names == ". admin local " ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "fields: \\. admin local");
}

}  // namespace
}  // namespace telvo
