/*
 * Runs the database environment against a real test collection whose documents carry equal _id and
 * a values, under a sharding view in which this shard owns a in [5, 10). Most tests delete the
 * orphans in [0, 5) through deleteBelowFive and then check the remaining ids, the message and the
 * captured log. A fake replication face decides when a majority has the write. Tests that begin a
 * shutdown or run the global initializers do so in a child process, because that state would
 * otherwise stay for the tests after them.
 */
#include "telvo/s/shard/range_deleter_db_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/sharding_view_test_support.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/keyed_collection_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/concurrency/notification.h"

namespace telvo {
namespace {

using unittest::ScopedHook;

constexpr const char* kDeleterNs = "test.deleter";

// A replica-set member whose majority has a write after the given number
// of questions (never, when negative).
class MemberReplicatingAfter final : public ReplicationFace {
public:
    explicit MemberReplicatingAfter(int questionsBeforeMajority) : _left(questionsBeforeMajority) {}
    ReplicationMode mode() override {
        return ReplicationMode::kReplicaSet;
    }
    bool opReplicatedEnough(const OpTime&, const std::string& mode) override {
        EXPECT_EQ("majority", mode);
        ++asked;
        // The count drops with each question until the one that finds 0 gets yes. Starting from 1
        // the answers are no, yes; starting from 0 the first is yes. The count is then -1, so any
        // later question gets no, as it does when the start is negative.
        return _left >= 0 && _left-- == 0;
    }
    std::atomic<int> asked{0};

private:
    int _left;
};

class RangeDeleterDBEnvTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // Installed after the base fixture is up and removed before it goes down.
        _face.emplace();
        (*_face)->views[kDeleterNs] = std::make_shared<unittest::OwnedRangesView>("a", unittest::OwnedRangesView::Ranges{{5, 10}});
    }
    void TearDown() override {
        _face.reset();
        DatabaseTest::TearDown();
    }

    void fill(int n) {
        unittest::fillKeyedCollection(kDeleterNs, n);
    }

    std::vector<int> remainingIds() {
        return unittest::remainingIds(kDeleterNs);
    }

    bool deleteBelowFive(bool secondaryThrottle, std::string* errMsg) {
        return RangeDeleterDBEnv().deleteRange(kDeleterNs, DOC("a" << 0), DOC("a" << 5), DOC("a" << 1), secondaryThrottle,
                                               errMsg);
    }

    // Optional so that a test can take the view away halfway and go on with sharding off.
    std::optional<ScopedHook<ShardingFace, unittest::ShardedNamespacesFace>> _face;
};

TEST_F(RangeDeleterDBEnvTest, DeletesTheRangeSavesItsDocumentsAndWaitsForNoOneWithoutAReplicaSet) {
    fill(10);
    unittest::LogCapture capture;
    std::string errMsg = "kept";
    ASSERT_TRUE(deleteBelowFive(true, &errMsg));
    // A successful deletion leaves the caller's message untouched.
    EXPECT_EQ("kept", errMsg);
    EXPECT_EQ((std::vector<int>{5, 6, 7, 8, 9}), remainingIds());
    EXPECT_EQ(1, capture.count("Deleter starting delete for: test.deleter from { a: 0 } -> { a: 5 }, with opId: "));
    EXPECT_EQ(1, capture.count("rangeDeleter deleted 5 documents for test.deleter from { a: 0 } -> { a: 5 }"));
    // Without a replica set the throttle is not passed on and nothing waits.
    EXPECT_EQ(0, capture.count("time spent waiting for replication"));
    EXPECT_EQ(0, capture.count("rangeDeleter took"));

    const std::filesystem::path saved = std::filesystem::path(storageGlobalParams.dbpath) / "moveChunk" / kDeleterNs;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(saved)) {
        // rfind with position 0 matches only at the start, so this checks the file name's prefix.
        EXPECT_EQ(0u, entry.path().filename().string().rfind("post-cleanup.", 0));
        // The file holds the five removed documents and nothing else. Integers have a fixed width
        // in BSON, so each document is as long as the one for 0.
        EXPECT_EQ(5u * DOC("_id" << 0 << "a" << 0).objsize(), std::filesystem::file_size(entry.path()));
        ++files;
    }
    EXPECT_EQ(1, files);

    // An empty range still logs its count.
    ASSERT_TRUE(deleteBelowFive(false, &errMsg));
    // Nothing left to delete is a success: only a negative count from the removal means that the
    // collection or index is gone.
    EXPECT_EQ(1, capture.count("rangeDeleter deleted 0 documents for test.deleter"));
}

TEST_F(RangeDeleterDBEnvTest, ADocumentTheShardOwnsStopsTheDeletion) {
    fill(10);
    // The range reaches into the owned [5, 10), so 3 and 4 go and the removal ends at 5. The
    // result is still true, so true does not mean that the range is empty. The message pointer can
    // be null because deleteRange writes to it only when it fails.
    EXPECT_TRUE(RangeDeleterDBEnv().deleteRange(kDeleterNs, DOC("a" << 3), DOC("a" << 8), DOC("a" << 1), false, nullptr));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 5, 6, 7, 8, 9}), remainingIds());
}

TEST_F(RangeDeleterDBEnvTest, OnAReplicaSetMemberItWaitsForTheMajority) {
    fill(10);
    ScopedHook<ReplicationFace, MemberReplicatingAfter> replication(1);
    unittest::LogCapture capture;
    {
        // A majority wait under 30 seconds is logged at debug level 1 only. The level applies to
        // this block alone, so the second deletion below leaves no such line.
        unittest::LogLevel level(1);
        std::string errMsg;
        ASSERT_TRUE(deleteBelowFive(true, &errMsg)) << errMsg;
    }
    // The first question is answered no, the wait sleeps a second, and the second is answered yes.
    EXPECT_EQ(2, replication->asked.load());
    EXPECT_EQ(1, capture.count("Helpers::removeRangeUnlocked time spent waiting for replication"));
    EXPECT_EQ(1, capture.count(" seconds  waiting for deletes to be replicated to majority nodes"));

    // A short wait is a debug line; an empty range still waits.
    ScopedHook<ReplicationFace, MemberReplicatingAfter> again(0);
    std::string errMsg;
    ASSERT_TRUE(deleteBelowFive(false, &errMsg)) << errMsg;
    EXPECT_EQ(1, again->asked.load());
    // Still the one line from the first deletion.
    EXPECT_EQ(1, capture.count("rangeDeleter took"));
}

TEST_F(RangeDeleterDBEnvTest, TheMajorityWaitEndsAtShutdown) {
    fill(3);
    unittest::expectInChild([this] {
        // A majority never comes, so within the 30-second bound only the shutdown can end the
        // wait.
        ScopedHook<ReplicationFace, MemberReplicatingAfter> replication(-1);
        const unittest::EndsWithin bounded("the majority wait at shutdown", std::chrono::seconds(30));
        // Makes inShutdown true before the call. The deletion itself still runs, and the wait
        // notices the shutdown after its first unanswered question.
        exitCallCount.fetch_add(1);
        std::string errMsg;
        EXPECT_FALSE(deleteBelowFive(false, &errMsg));
        EXPECT_EQ("rangeDeleter stopped waiting for replication at shutdown", errMsg);
    });
}

TEST_F(RangeDeleterDBEnvTest, FailuresLeaveTheirMessageOrNone) {
    std::string errMsg = "kept";
    unittest::LogCapture capture;
    // The collection has not been filled yet, so the removal reports it as gone: false, with a log
    // line but no message.
    EXPECT_FALSE(deleteBelowFive(false, &errMsg));
    EXPECT_EQ("kept", errMsg);
    EXPECT_EQ(1, capture.count("collection or index dropped before data could be cleaned"));

    // With sharding off nothing may be removed as an orphan.
    fill(3);
    _face.reset();
    EXPECT_FALSE(deleteBelowFive(false, &errMsg));
    // Only the beginning is compared, since the exception's own text follows it.
    EXPECT_EQ(0u, errMsg.rfind("Error encountered while deleting range: nstest.deleter from { a: 0 } -> { a: 5 }, "
                               "cause by: :: caused by :: ",
                               0))
        << errMsg;
    EXPECT_EQ((std::vector<int>{0, 1, 2}), remainingIds());
}

TEST_F(RangeDeleterDBEnvTest, AClientMadeForTheCallIsGoneAfterItAndAnEarlierOneStays) {
    fill(10);
    // The fixture's thread already has a client, which the call must use and leave in place.
    Client* const before = currentClient();
    ASSERT_NE(nullptr, before);
    ASSERT_TRUE(deleteBelowFive(false, nullptr));
    EXPECT_EQ(before, currentClient());

    bool deleted = false;
    // Starts as true so that the check below passes only if the thread really ran and found no
    // client.
    bool clientAfter = true;
    std::thread caller([&] {
        std::string errMsg;
        // No document has a value of 10 or more, so this removes nothing and succeeds.
        deleted = RangeDeleterDBEnv().deleteRange(kDeleterNs, DOC("a" << 10), DOC("a" << 20), DOC("a" << 1), false, &errMsg);
        clientAfter = currentClient() != nullptr;
        // The failure path too.
        RangeDeleterDBEnv().deleteRange("test.none", DOC("a" << 0), DOC("a" << 5), DOC("a" << 1), false, &errMsg);
        // Keeps an earlier true, so a client left behind by either call shows.
        clientAfter = clientAfter || currentClient() != nullptr;
    });
    // The join comes before the plain bools are read, which orders the thread's writes before the
    // checks.
    caller.join();
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(clientAfter);

    std::thread worker([&] {
        RangeDeleterDBEnv().initThread();
        clientAfter = currentClient() != nullptr && currentClient()->desc() == "RangeDeleter";
        // initThread, unlike deleteRange, leaves its client on the thread, so the thread gives it
        // up itself before it ends.
        Client::detachThread("");
    });
    worker.join();
    EXPECT_TRUE(clientAfter);
}

TEST_F(RangeDeleterDBEnvTest, TurningShardingOnStartsTheProcessWideWorker) {
    unittest::expectInChild([] {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        RangeDeleter* const deleter = getRangeDeleter();
        ASSERT_NE(nullptr, deleter);
        Notification done;
        std::string errMsg;
        // Queued before a worker exists, so the task waits until sharding is turned on. The
        // collection does not exist: no cursor blocks the task, and its deletion fails, yet the
        // worker still finishes it and tells done.
        ASSERT_TRUE(deleter->queueDelete("test.gone", DOC("a" << 0), DOC("a" << 5), DOC("a" << 1), false, &done,
                                         &errMsg))
            << errMsg;
        const Status initialized = shardingState.initialize("localhost:1");
        ASSERT_TRUE(initialized.isOK()) << initialized.reason();
        // Bounded, unlike the wait after it. The worker lowers the count and notifies under one
        // hold of the queue mutex, which getTotalDeletes also takes, so once 0 is seen the
        // notification has been given.
        ASSERT_TRUE(unittest::waitUntil([&] { return deleter->counters().getTotalDeletes() == 0; }));
        done.waitForNotification();
    });
}

TEST_F(RangeDeleterDBEnvTest, CursorIdsComeFromTheCollectionsCursorCache) {
    // The id put in beforehand shows that getCursorIds adds to the set and does not clear it, also
    // when the collection is missing.
    std::set<RangeDeleterCursorId> ids{42};
    RangeDeleterDBEnv().getCursorIds(kDeleterNs, &ids);
    EXPECT_EQ((std::set<RangeDeleterCursorId>{42}), ids);

    fill(1);
    Lock::GlobalWrite lk;
    Client::Context ctx(kDeleterNs);
    Collection* const collection = ctx.db()->getCollection(kDeleterNs);
    ClientCursor* const first = new ClientCursor(collection);
    ClientCursor* const second = new ClientCursor(collection);
    RangeDeleterDBEnv().getCursorIds(kDeleterNs, &ids);
    EXPECT_EQ((std::set<RangeDeleterCursorId>{42, first->cursorid(), second->cursorid()}), ids);
    delete first;
    delete second;
}

}  // namespace
}  // namespace telvo
