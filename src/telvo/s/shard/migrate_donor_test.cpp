/*
 * Drives the donor state through real inserts, updates, deletes and commands on test.foo, and
 * calls captureWrite directly where a case needs a raw operation. The fixture adds the shard-key
 * index and holds one DonorMigrationGuard; a typical test starts the migration, fills the clone
 * set or writes, then compares the batches with what was written. The donor state is shared by the
 * whole process, so a migration has to end before the next test can start one. Two tests add
 * threads to check draining and capturing under concurrency.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/platform/thread.h"
#include "telvo/s/shard/migrate_donor.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace migrate_donor_test {

using unittest::LogCapture;

constexpr const char* kNs = "test.foo";

BSONObj doc(int id, int a) {
    return BSONObjBuilder().append("_id", id).append("a", a).obj();
}

// The _id values of an array of documents or id documents.
std::vector<int> idsOf(const BSONObj& array) {
    std::vector<int> ids;
    BSONObjIterator it(array);
    while (it.hasMore())
        ids.push_back(it.next().embeddedObject().getField("_id").numberInt());
    return ids;
}

// test.foo with an index on {a: 1}; the donor state moves [10, 20) of it.
class DonorStateTest : public unittest::WriteCommandTest {
protected:
    void SetUp() override {
        WriteCommandTest::SetUp();
        // storeCurrentLocs finds the chunk through an index that starts with the shard key, so
        // without this one it returns false.
        client.ensureIndex(kNs, fromjson("{a: 1}"));
    }
    void TearDown() override {
        // Before the base fixture goes: ending the migration takes the global write lock and
        // deregisters the clone runner from the collection.
        guard.reset();
        WriteCommandTest::TearDown();
    }
    void startMigration() {
        guard = std::make_unique<DonorMigrationGuard>(kNs, fromjson("{a: 10}"), fromjson("{a: 20}"),
                                                      fromjson("{a: 1}"));
        ASSERT_TRUE(guard->startedHere());
    }
    BSONObj cloneBatch() {
        std::string errmsg;
        BSONObjBuilder result;
        EXPECT_TRUE(migrateFromStatus().nextCloneBatch(errmsg, result)) << errmsg;
        return result.obj();
    }
    BSONObj modsBatch() {
        std::string errmsg;
        BSONObjBuilder result;
        EXPECT_TRUE(migrateFromStatus().nextModsBatch(errmsg, result)) << errmsg;
        return result.obj();
    }
    bool storeLocs(long long maxChunkSize, BSONObjBuilder& result, std::string& errmsg) {
        return migrateFromStatus().storeCurrentLocs(maxChunkSize, errmsg, result);
    }

    DBDirectClient client{DirectPrivilege::kSession};
    std::unique_ptr<DonorMigrationGuard> guard;
};

TEST_F(DonorStateTest, AnEmptyRangeClonesAnEmptyBatch) {
    client.insert(kNs, doc(1, 5));
    startMigration();
    LogCapture logs;
    BSONObjBuilder result;
    std::string errmsg;
    ASSERT_TRUE(storeLocs(1 << 20, result, errmsg)) << errmsg;
    EXPECT_EQ(logs.count("moveChunk number of documents: 0"), 1);
    EXPECT_EQ(migrateFromStatus().pendingCloneCount(), 0);
    const BSONObj batch = cloneBatch();
    EXPECT_EQ(batch.getField("objects").type(), Array);
    EXPECT_TRUE(batch.getObjectField("objects").isEmpty());
    // With both lists empty the deleted and reload arrays are left out, and the comparison takes
    // the 64-bit size 0 as equal to the int 0.
    EXPECT_EQ(modsBatch().woCompare(fromjson("{size: 0}")), 0) << modsBatch();
}

TEST_F(DonorStateTest, TheCloneSetHoldsTheRangesDocumentsAndForgetsDeletedOnes) {
    for (int i = 0; i < 30; ++i)
        client.insert(kNs, doc(i, i));
    startMigration();
    BSONObjBuilder result;
    std::string errmsg;
    ASSERT_TRUE(storeLocs(1 << 20, result, errmsg)) << errmsg;
    // Of a = 0 to 29 the half-open range [10, 20) holds 10 to 19: ten locations, with a: 20 left
    // out.
    EXPECT_EQ(migrateFromStatus().pendingCloneCount(), 10);

    client.remove(kNs, Query(fromjson("{_id: 12}")));
    // The delete reaches the donor twice: DummyRunner takes the location out of the clone set, and
    // the write listener queues the id, which the last check reads.
    EXPECT_EQ(migrateFromStatus().pendingCloneCount(), 9);

    std::vector<int> cloned;
    // The clone ends with an empty batch; the bound of 20 makes a clone that never ends fail
    // instead of hanging.
    for (int batches = 0; batches < 20; ++batches) {
        const std::vector<int> ids = idsOf(cloneBatch().getObjectField("objects"));
        if (ids.empty())
            break;
        cloned.insert(cloned.end(), ids.begin(), ids.end());
    }
    std::sort(cloned.begin(), cloned.end());
    EXPECT_EQ(cloned, (std::vector<int>{10, 11, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(migrateFromStatus().pendingCloneCount(), 0);
    // The delete of 12 is still a change the recipient must apply.
    EXPECT_EQ(idsOf(modsBatch().getObjectField("deleted")), std::vector<int>{12});
}

TEST_F(DonorStateTest, CapturedWritesFollowTheRangeAndTheWriteKind) {
    client.insert(kNs, doc(1, 15));
    client.insert(kNs, doc(2, 25));
    client.insert(kNs, doc(3, 12));
    client.insert(kNs, doc(4, 30));
    startMigration();

    client.insert(kNs, doc(10, 11));                                                 // inside: reload
    client.insert(kNs, doc(11, 40));                                                 // outside: nothing
    client.update(kNs, Query(fromjson("{_id: 1}")), fromjson("{$set: {a: 50}}"));    // moved out: nothing
    client.update(kNs, Query(fromjson("{_id: 2}")), fromjson("{$set: {a: 19}}"));    // moved in: reload
    EXPECT_EQ(client.getLastError(), "");
    for (int i = 0; i < 3; ++i)                                                      // three reloads
        client.update(kNs, Query(fromjson("{_id: 3}")), BSONObjBuilder().append("$inc", BSONObjBuilder().append("n", 1).obj()).obj());
    client.remove(kNs, Query(fromjson("{_id: 4}")));                                 // deleted outside: kept
    client.insert("test.other", doc(20, 15));                                        // another collection
    client.remove("test.other", Query(fromjson("{_id: 20}")));
    // Called directly, since the flag and the operation letters are the point here: the flag drops
    // the delete, and "n" and "c" are dropped before the _id is looked at.
    migrateFromStatus().captureWrite("d", kNs, fromjson("{_id: 99}"), nullptr, true);  // a migration's own delete
    migrateFromStatus().captureWrite("n", kNs, fromjson("{_id: 98}"), nullptr, false);
    migrateFromStatus().captureWrite("c", kNs, fromjson("{_id: 97}"), nullptr, false);
    LogCapture logs;
    migrateFromStatus().captureWrite("i", kNs, fromjson("{a: 15}"), nullptr, false);
    EXPECT_EQ(logs.count("logOpForSharding got mod with no _id, ignoring  obj: { a: 15 }"), 1);

    client.insert(kNs, doc(12, 13));
    client.remove(kNs, Query(fromjson("{_id: 12}")));  // reloaded then deleted: skipped, consumed

    EXPECT_GT(migrateFromStatus().memoryUsedBytes(), 0);
    const BSONObj batch = modsBatch();
    // 99 is missing because of its flag and 20 because of its collection; 4 is there although a:
    // 30 lies outside the chunk.
    EXPECT_EQ(idsOf(batch.getObjectField("deleted")), (std::vector<int>{4, 12}));
    // In the order of the writes: 10 inserted inside, 2 moved in, 3 updated three times. 1 has
    // moved out, and 12 was queued but is no longer found when the batch looks it up.
    EXPECT_EQ(idsOf(batch.getObjectField("reload")), (std::vector<int>{10, 2, 3, 3, 3}));
    // Every reload carries the current document.
    BSONObjIterator reloads(batch.getObjectField("reload"));
    while (reloads.hasMore()) {
        const BSONObj reloaded = reloads.next().embeddedObject();
        // n went 1, 2, 3, yet the three entries show 3: the list holds just ids, and the documents
        // are read when the batch is built.
        if (reloaded.getField("_id").numberInt() == 3)
            EXPECT_EQ(reloaded.getField("n").numberInt(), 3);
    }
    EXPECT_EQ(batch.getField("size").type(), NumberLong);
    EXPECT_EQ(modsBatch().woCompare(fromjson("{size: 0}")), 0);
    // Sent entries leave the lists but not the memory count.
    EXPECT_GT(migrateFromStatus().memoryUsedBytes(), 0);
}

// The capture reads the writes of the server while a migration is active,
// those of every collection, and none once it is done.
TEST_F(DonorStateTest, TheCaptureReadsWritesWhileAMigrationIsActive) {
    EXPECT_FALSE(migrateFromStatus().capturesWrites());
    startMigration();
    EXPECT_TRUE(migrateFromStatus().capturesWrites());
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, kNs));
    // readsWrite looks at the active flag and not at the namespace; captureWrite sorts out other
    // collections later.
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, "test.other"));
    guard.reset();
    EXPECT_FALSE(migrateFromStatus().capturesWrites());
}

TEST_F(DonorStateTest, ACollectionDroppedDuringTheMigrationEndsTheCloneAndTheMigrationStillEnds) {
    client.insert(kNs, doc(1, 15));
    startMigration();
    BSONObjBuilder result;
    std::string errmsg;
    ASSERT_TRUE(storeLocs(1 << 20, result, errmsg)) << errmsg;
    // The drop has to reach kill on the registered runner, which clears its collection pointer.
    // done can then destroy that runner without looking for the collection; otherwise the
    // invariant in its destructor would fail.
    ASSERT_TRUE(client.dropCollection(kNs));
    EXPECT_THROW(
        {
            BSONObjBuilder batch;
            migrateFromStatus().nextCloneBatch(errmsg, batch);
        },
        AssertionException);
    guard.reset();
    EXPECT_FALSE(migrateFromStatus().isMigrationActive());
}

TEST_F(DonorStateTest, OnlyOneMigrationAtATimeAndDoneLeavesNothingBehind) {
    client.insert(kNs, doc(1, 15));
    startMigration();
    // Since it started nothing, its destructor at the end of the test leaves the running migration
    // alone.
    DonorMigrationGuard second(kNs, fromjson("{a: 0}"), fromjson("{a: 5}"), fromjson("{a: 1}"));
    EXPECT_FALSE(second.startedHere());
    EXPECT_TRUE(migrateFromStatus().isMigrationActive());
    // Puts an entry into _reload and raises the memory count, so that the zero and the empty batch
    // below show the work of done. The critical section is left on for the same reason.
    client.insert(kNs, doc(2, 16));
    migrateFromStatus().setCriticalSection(true);
    guard.reset();
    EXPECT_FALSE(migrateFromStatus().isMigrationActive());
    EXPECT_FALSE(migrateFromStatus().getInCriticalSection());
    EXPECT_EQ(migrateFromStatus().memoryUsedBytes(), 0);
    // A new migration starts from empty lists.
    startMigration();
    EXPECT_EQ(modsBatch().woCompare(fromjson("{size: 0}")), 0);
}

TEST_F(DonorStateTest, StartRefusesEmptyBoundsAndNamespace) {
    // start is called without a guard, since it is to throw. The bounds and the namespace are
    // verified before _active is set, and the unwinding frees the mutex that isMigrationActive
    // takes next.
    for (const auto& [ns, min, max] : std::vector<std::tuple<std::string, BSONObj, BSONObj>>{
             {kNs, BSONObj(), fromjson("{a: 1}")}, {kNs, fromjson("{a: 1}"), BSONObj()}, {"", fromjson("{a: 1}"), fromjson("{a: 2}")}}) {
        EXPECT_THROW(migrateFromStatus().start(ns, min, max, fromjson("{a: 1}")), AssertionException);
        EXPECT_FALSE(migrateFromStatus().isMigrationActive());
    }
}

TEST_F(DonorStateTest, AChunkTooBigToMoveIsMeasuredPastTheLimit) {
    for (int i = 0; i < 200; ++i)
        client.insert(kNs, BSONObjBuilder().append("_id", i).append("a", i < 100 ? 15 : 50).append("pad", std::string(100, 'p')).obj());
    startMigration();
    BSONObjBuilder result;
    std::string errmsg;
    // Each document has at least its 100 bytes of pad, so the limit is at most 1000 / 100 * 130 /
    // 100 = 13 records. The scan passes it early and still counts to 100.
    EXPECT_FALSE(storeLocs(1000, result, errmsg));
    EXPECT_EQ(errmsg, "chunk too big to move");
    const BSONObj reply = result.obj();
    EXPECT_TRUE(reply.getField("chunkTooBig").trueValue());
    EXPECT_EQ(reply.getField("estimatedChunkSize").type(), NumberInt);
    // Every one of the 100 documents is counted.
    EXPECT_GE(reply.getField("estimatedChunkSize").numberLong(), 100 * 100);
}

TEST_F(DonorStateTest, StoreCurrentLocsNeedsASingleKeyShardKeyIndex) {
    // The fixture indexes a and not b, so no index starts with this shard key; the range itself is
    // valid and start accepts it.
    guard = std::make_unique<DonorMigrationGuard>(kNs, fromjson("{b: 10}"), fromjson("{b: 20}"), fromjson("{b: 1}"));
    client.insert(kNs, doc(1, 1));
    BSONObjBuilder result;
    std::string errmsg;
    EXPECT_FALSE(storeLocs(1 << 20, result, errmsg));
    EXPECT_EQ(errmsg, "can't find index in storeCurrentLocs :: caused by :: ");
}

TEST_F(DonorStateTest, TheCriticalSectionWaitEndsWithTheSectionOrTheTime) {
    startMigration();
    EXPECT_TRUE(migrateFromStatus().waitTillNotInCriticalSection(0));
    migrateFromStatus().setCriticalSection(true);
    EXPECT_TRUE(inCriticalMigrateSection());
    // The sharding state asks the donor state.
    EXPECT_TRUE(shardingState.getInCriticalSection());
    // Zero seconds put the deadline at the present moment, so a section that is on gives false at
    // once.
    EXPECT_FALSE(shardingState.waitTillNotInCriticalSection(0));
    EXPECT_FALSE(migrateFromStatus().waitTillNotInCriticalSection(0));
    std::thread leaver([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        migrateFromStatus().setCriticalSection(false);
    });
    // The leaver clears the section after 20 ms and its notify ends the wait; the 60 seconds run
    // out only if that wake-up fails.
    EXPECT_TRUE(waitTillNotInCriticalSection(60));
    leaver.join();
    EXPECT_FALSE(inCriticalMigrateSection());
}

// Two _transferMods at once take disjoint batches: every captured id is
// sent exactly once.
TEST_F(DonorStateTest, TwoModsBatchesAtOnceNeverSendAnIdTwice) {
    startMigration();
    // An int id document counts 14 bytes, so 60000 of them make 840,000, below the budget of
    // 1,048,576. The first call to get _modsBatchMutex can take them all, and the other must then
    // find the lists empty.
    constexpr int kDeletes = 60000;
    {
        // captureWrite appends to the lists with no lock of its own, so the test takes a write
        // lock as a real writer would.
        Lock::GlobalWrite lk;
        for (int i = 0; i < kDeletes; ++i)
            migrateFromStatus().captureWrite("d", kNs, BSONObjBuilder().append("_id", i).obj(), nullptr, false);
    }
    std::vector<int> seen[2];
    std::atomic<bool> go{false};
    auto drain = [&](std::vector<int>* out) {
        Client::initThread("transferMods");
        while (!go.load()) {
        }
        for (;;) {
            std::string errmsg;
            BSONObjBuilder result;
            migrateFromStatus().nextModsBatch(errmsg, result);
            const BSONObj batch = result.obj();
            if (batch.getField("size").numberLong() == 0)
                break;
            const std::vector<int> ids = idsOf(batch.getObjectField("deleted"));
            out->insert(out->end(), ids.begin(), ids.end());
        }
        Client::detachThread("");
    };
    std::thread first(drain, &seen[0]);
    std::thread second(drain, &seen[1]);
    go.store(true);
    first.join();
    second.join();
    // A multiset keeps duplicates: a size of 60000 together with 60000 distinct values rules out
    // both a lost id and one sent twice.
    std::multiset<int> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kDeletes));
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), static_cast<size_t>(kDeletes));
}

// A writer on another thread captures while migrations start and end: a
// write ordered after a start (the writer hears of the start, then takes
// its database lock) is captured, whatever the writer wrote meanwhile.
TEST_F(DonorStateTest, AWriteOrderedAfterTheStartIsCapturedFromAnotherThread) {
    constexpr int kRounds = 20;
    constexpr int kWritesBetween = 200;
    // Each round passes through these in turn: the test sets startedRound, the writer writes its
    // marker and sets markedRound, the test drains, ends the migration and sets endedRound.
    std::atomic<int> startedRound{0};
    std::atomic<int> markedRound{0};
    std::atomic<int> endedRound{0};
    std::thread writer([&] {
        Client::initThread("capturingWriter");
        int id = 1000;
        // Writes at most 200 deletes and then just yields until round reaches below, so captures
        // overlap the start and the end of a migration while the lists stay short.
        const auto writeWhile = [&](const std::atomic<int>& round, int below) {
            for (int written = 0; round.load() < below; ++written) {
                if (written < kWritesBetween) {
                    Lock::DBWrite lk(kNs);
                    migrateFromStatus().captureWrite("d", kNs, BSONObjBuilder().append("_id", ++id).obj(), nullptr,
                                                     false);
                } else {
                    std::this_thread::yield();
                }
            }
        };
        for (int round = 1; round <= kRounds; ++round) {
            writeWhile(startedRound, round);
            {
                Lock::DBWrite lk(kNs);
                // Negative ids mark the rounds: -round cannot clash with the ids of writeWhile,
                // which begin at 1001.
                migrateFromStatus().captureWrite("d", kNs, BSONObjBuilder().append("_id", -round).obj(), nullptr,
                                                 false);
            }
            // Stored after the marker's write, so a test thread that sees it finds the marker
            // already queued.
            markedRound.store(round);
            writeWhile(endedRound, round);
        }
        Client::detachThread("");
    });
    for (int round = 1; round <= kRounds; ++round) {
        startMigration();
        startedRound.store(round);
        while (markedRound.load() < round)
            std::this_thread::yield();
        // One batch is enough: a round queues about 400 ids at most, of 14 bytes each, which is
        // under 6 KB and far below the 1MB budget.
        const std::vector<int> deleted = idsOf(modsBatch().getObjectField("deleted"));
        EXPECT_EQ(std::count(deleted.begin(), deleted.end(), -round), 1) << "round " << round;
        guard.reset();
        endedRound.store(round);
    }
    writer.join();
}

TEST_F(DonorStateTest, TheTransferCommandsAnswerOnlyOnAdminAndWhileDonating) {
    EXPECT_EQ(run("{_migrateClone: 1}", "admin").getField("errmsg").str(), std::string("not active"));
    EXPECT_EQ(run("{_transferMods: 1}", "admin").getField("errmsg").str(), std::string("no active migration!"));
    startMigration();
    // The migration is active now, so the failure comes from the database name.
    EXPECT_EQ(run("{_migrateClone: 1}", "test").getField("ok").numberInt(), 0);
    EXPECT_EQ(run("{_transferMods: 1}", "test").getField("ok").numberInt(), 0);
    BSONObjBuilder result;
    std::string errmsg;
    ASSERT_TRUE(storeLocs(1 << 20, result, errmsg));
    EXPECT_EQ(run("{_migrateClone: 1}", "admin").woCompare(fromjson("{objects: [], ok: 1.0}")), 0)
        << run("{_migrateClone: 1}", "admin");
    EXPECT_EQ(run("{_transferMods: 1}", "admin").woCompare(BSONObjBuilder().append("size", 0LL).append("ok", 1.0).obj()), 0)
        << run("{_transferMods: 1}", "admin");
}

}  // namespace migrate_donor_test
}  // namespace telvo
