/*
 * Exercises the fsync command together with the observer that reports and releases its lock. The
 * first test stays in the test process and never gets the lock; the second takes it in a child
 * process, so that a lock left behind cannot block later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

class FsyncTest : public unittest::CommandTest {};

TEST_F(FsyncTest, FlushesAnswerTheNumberOfFilesAndLockNeedsSync) {
    DBDirectClient client(DirectPrivilege::kInternal);
    // Gives the flush a data file, so that numFiles can be expected to be at least 1.
    client.insert("test.c", DOC("_id" << 1));
    const BSONObj reply = run("{fsync: 1}", "admin");
    EXPECT_EQ(reply.getField("numFiles").type(), NumberInt) << reply;
    EXPECT_GE(reply.getField("numFiles").numberInt(), 1) << reply;
    EXPECT_EQ(reply.getField("ok").numberDouble(), 1) << reply;
    EXPECT_EQ(run("{fsync: 1, lock: true, async: true}", "admin").getField("errmsg").str(),
              "fsync: sync option must be true when using lock");
    EXPECT_EQ(run("{fsync: 1}", "test").getField("ok").numberDouble(), 0);
    EXPECT_FALSE(fsyncLockObserver().lockedForWriting());
    // With no lock held the release answers false at once instead of waiting.
    EXPECT_FALSE(fsyncLockObserver().releaseFsyncLock());
}

// In a child: the lock holds writes back until the unlock, a second lock
// request is refused, and after the unlock a write goes through.
TEST_F(FsyncTest, LockRefusesASecondLockAndUnlockLetsWritesThrough) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit status, one bit for each step: 0 the first lock, 1 the
    // refused second one, 2 the release, 3 the flag after it, 4 the write, 5 a release with
    // nothing locked. A status of 18 is 2 + 16: the second lock was not refused as expected and
    // the write did not finish.
    EXPECT_EXIT(
        {
            int failed = 0;
            const BSONObj locked = run("{fsync: 1, lock: true}", "admin");
            failed |= locked.getField("info").str() != "now locked against writes, use db.fsyncUnlock() to unlock";
            failed |= !fsyncLockObserver().lockedForWriting();
            const BSONObj again = run("{fsync: 1, lock: true}", "admin");
            failed |= (again.getField("ok").numberDouble() != 0 || again.getField("errmsg").str() != "fsync: already locked")
                << 1;
            failed |= !fsyncLockObserver().releaseFsyncLock() << 2;
            failed |= fsyncLockObserver().lockedForWriting() << 3;
            const bool wrote = unittest::returnsWithin([] {
                Client::initThread("fsync test writer");
                DBDirectClient client(DirectPrivilege::kInternal);
                client.insert("test.c", DOC("_id" << 1));
            });
            failed |= !wrote << 4;
            failed |= fsyncLockObserver().releaseFsyncLock() << 5;
            std::exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
