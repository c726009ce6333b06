/*
 * Takes real scoped locks on the test thread and checks what its LockState then says, through the
 * dump line, the report documents and isLocked. Further tests cover where holding time is charged,
 * the fatal misuses, and the server status sections, one of them with a second client thread
 * blocked on the global lock. Scopes matter throughout: a lock is held to the end of its block, so
 * checks inside a block see it held and checks after it see it released.
 */
#include "telvo/db/operation/lockstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// State is fetched through cc() when it is needed, so the tests look at the same object that the
// lock classes update.
class LockStateTest : public unittest::LogToStderrTest {
protected:
    LockState& state() {
        return cc().lockState();
    }
    std::string dumpLine() {
        // The capture must exist before the dump is written. Its last line is taken, and an empty
        // string stands for no output, so a missing line fails the comparison instead of reading
        // past the list.
        unittest::LogCapture logs;
        dumpLockState();
        return logs.lines().empty() ? std::string() : logs.lines().back();
    }

    unittest::ClientScope _client;
};

TEST_F(LockStateTest, AnUnlockedThreadReportsOnlyThatItIsNotWaiting) {
    EXPECT_EQ(state().reportState().toString(), "{ waitingForLock: false }");
    EXPECT_EQ(dumpLine(), "lock status: unlocked");
}

// Both holds show at once: the write on "test" gives otherCount 1, the read of "local" gives
// nestableCount -1, and the two scoped locks give recursive 2. The state character stays w for the
// outer write.
TEST_F(LockStateTest, DumpOfANestedReadOfLocalInsideAWrite) {
    Lock::DBWrite write("test");
    Lock::DBRead local("local");
    EXPECT_EQ(dumpLine(), "lock status: w recursive:2 otherCount:1 otherdb:test nestableCount:-1 which:local");
}

// The inner blocks release one lock before the next is taken; otherwise the later locks would be
// nested and the reports would show both.
TEST_F(LockStateTest, ReportsOfHeldLocks) {
    {
        Lock::GlobalRead lk;
        EXPECT_EQ(dumpLine(), "lock status: R recursive:1 otherCount:0");
        EXPECT_EQ(state().reportState().toString(), "{ locks: { ^: \"R\" }, waitingForLock: false }");
    }
    {
        // A write lock on "admin" is reported as a global W with no "^admin" entry, unlike the
        // write lock on "local" below, which leaves the state at w and adds "^local".
        Lock::DBWrite lk("admin");
        EXPECT_EQ(state().reportState().toString(), "{ locks: { ^: \"W\" }, waitingForLock: false }");
    }
    {
        // The lock is given a namespace, and the report shows its database part, "reports".
        Lock::DBRead lk("reports.c");
        EXPECT_EQ(state().reportState().toString(),
                  "{ locks: { ^: \"r\", ^reports: \"R\" }, waitingForLock: false }");
    }
    Lock::DBWrite lk("local");
    EXPECT_EQ(state().reportState().toString(), "{ locks: { ^: \"w\", ^local: \"W\" }, waitingForLock: false }");
    EXPECT_EQ(dumpLine(), "lock status: w recursive:1 otherCount:0 nestableCount:1 which:local");
}

// After the release the count is 0 while name and lock object remain. Locking another namespace of
// the same database must then arrive at the same lock object, with the count at 1 for the write.
TEST_F(LockStateTest, TheNameOfTheLastDatabaseIsKeptAfterRelease) {
    {
        Lock::DBRead lk("kept");
    }
    EXPECT_EQ(state().otherCount(), 0);
    EXPECT_EQ(state().otherName(), "kept");
    ASSERT_NE(state().otherLock(), nullptr);
    DatabaseRWLock* remembered = state().otherLock();
    Lock::DBWrite again("kept.c");
    EXPECT_EQ(state().otherLock(), remembered);
    EXPECT_EQ(state().otherCount(), 1);
}

// A null second means that one lock is taken; otherwise it is nested inside the first.
struct IsLockedCase {
    const char* held;  // locked for reading, nested in order
    const char* second;
    const char* ns;
    bool locked;
};

class LockStateIsLocked : public LockStateTest, public ::testing::WithParamInterface<IsLockedCase> {};

TEST_P(LockStateIsLocked, ByTheDatabaseOfTheNamespace) {
    const IsLockedCase& c = GetParam();
    Lock::DBRead first(c.held);
    // Declared after the first lock, so it is destroyed before it and the locks are released in
    // reverse order.
    std::unique_ptr<Lock::DBRead> second;
    if (c.second)
        second = std::make_unique<Lock::DBRead>(c.second);
    EXPECT_EQ(state().isLocked(c.ns), c.locked);
}

// "tes" and "testx" guard against comparing prefixes instead of whole database names. The two rows
// with "local" nested inside "test" reach the nestable branch: "local.oplog.rs" matches it, while
// "admin.c" names a nestable database that is not held.
INSTANTIATE_TEST_SUITE_P(Cases, LockStateIsLocked,
                         ::testing::Values(IsLockedCase{"test", nullptr, "test.c", true},
                                           IsLockedCase{"test", nullptr, "test", true},
                                           IsLockedCase{"test", nullptr, "tes.c", false},
                                           IsLockedCase{"test", nullptr, "testx.c", false},
                                           IsLockedCase{"test", "local", "local.oplog.rs", true},
                                           IsLockedCase{"test", "local", "admin.c", false},
                                           IsLockedCase{"admin", nullptr, "admin.system.users", true},
                                           IsLockedCase{"admin", nullptr, "test.c", false}));

// A database write lock is charged 'w' to the database's lock object and to
// the operation, not to the global lock; a covered nested reader holds
// nothing and adds no holding time.
TEST_F(LockStateTest, ADatabaseWriteChargesTheDatabaseAndTheOperation) {
    LockStat& operation = cc().curop()->lockStat();
    // The operation's counters are cleared so that its r time can be compared with exactly 0. The
    // global lock's counters are shared by the process, so they are read beforehand and compared
    // for no change.
    operation.reset();
    LockStat& global = globalLock().stats();
    const long long globalW = global.timeLockedMicros('W');
    const long long globalR = global.timeLockedMicros('R');
    {
        Lock::DBWrite write("opstats");
        Lock::DBRead read("opstats.c");
        // Sleeping 2 ms under the locks gives the lower bound of 2000 microseconds used below; the
        // real time may be longer, hence the comparisons with "at least".
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read after the block has ended, because the holding time is charged when the lock is
    // released.
    const BSONObj report = lockStatsStatusReport();
    const BSONObj db = report.getObjectField("opstats");
    EXPECT_GE(db.getObjectField("timeLockedMicros").getField("w").numberLong(), 2000);
    EXPECT_GE(operation.timeLockedMicros('w'), 2000);
    EXPECT_EQ(operation.timeLockedMicros('r'), 0);
    EXPECT_EQ(global.timeLockedMicros('W'), globalW);
    EXPECT_EQ(global.timeLockedMicros('R'), globalR);
}

// A death test runs its statement in a child process, so the abort and the lock taken there do not
// touch this test's own state. In the last two cases the read lock on "misuse" makes the count
// non-zero, which both forms of lockedOther refuse.
TEST_F(LockStateTest, MisuseIsFatal) {
    EXPECT_DEATH(state().changeLockState('R'), "Fatal Assertion 16169");
    EXPECT_DEATH(
        {
            Lock::DBRead lk("misuse");
            state().lockedOther("x", 1, nullptr);
        },
        "Fatal Assertion 16170");
    EXPECT_DEATH(
        {
            Lock::DBRead lk("misuse");
            state().lockedOther(1);
        },
        "Fatal Assertion 16231");
}

TEST_F(LockStateTest, TheGlobalLockSectionCountsWaitingClients) {
    // Declared outside the reader's block because the waiter cannot finish until the global read
    // lock is released; waiting for it inside the block would never succeed.
    std::optional<unittest::ClientThread> waiter;
    {
        Lock::GlobalRead reader;
        // The waiter publishes the address of its own lock state here, and the polling thread
        // tests it for null before using it.
        std::atomic<LockState*> waiterState{nullptr};
        waiter.emplace([&] {
            waiterState = &cc().lockState();
            Lock::DBWrite lk("queued");
        });
        // The waiter is queued once it blocks in the global lock, after it
        // marks its acquisition pending.
        EXPECT_TRUE(unittest::waitUntil([&] {
            return waiterState && waiterState.load()->lockPending() &&
                globalLockStatusReport().getObjectField("currentQueue").getField("writers").numberInt() >= 1;
        }));
        // The reader is still held, so the waiter is still queued and a second report must count
        // it too. The writer count is compared with "at least 1" to allow for other waiting
        // clients.
        const BSONObj section = globalLockStatusReport();
        EXPECT_EQ(section.getField("totalTime").type(), NumberLong);
        EXPECT_EQ(section.getField("lockTime").type(), NumberLong);
        const BSONObj queue = section.getObjectField("currentQueue");
        EXPECT_GE(queue.getField("writers").numberInt(), 1);
        EXPECT_EQ(queue.getField("total").numberInt(),
                  queue.getField("readers").numberInt() + queue.getField("writers").numberInt());
        const BSONObj active = section.getObjectField("activeClients");
        EXPECT_EQ(active.getField("total").type(), NumberInt);
    }
    EXPECT_TRUE(waiter->finishes());
}

TEST_F(LockStateTest, TheLocksSectionStartsWithTheGlobalAndNestableLocks) {
    const BSONObj section = lockStatsStatusReport();
    BSONObjIterator it(section);
    // Checks the first three names in order and ignores what follows, since the databases listed
    // after them depend on what has been locked before.
    for (const char* name : {".", "admin", "local"}) {
        ASSERT_TRUE(it.hasMore());
        EXPECT_STREQ(it.next().fieldName(), name);
    }
}

}  // namespace
}  // namespace telvo
