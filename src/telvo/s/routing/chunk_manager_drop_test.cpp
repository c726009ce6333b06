/*
 * Runs ChunkManager::drop against fake shard servers and a recording catalog, then reads back what
 * each of them was sent: shard commands, deletes, change-log entries and the tries and releases of
 * the distributed lock. One test follows a whole drop; the others make one step fail and check
 * that the steps before it ran, that those after it did not, and that the lock is free again. Two
 * threads show that drops through one manager take turns. The last test drives DistLockTry alone,
 * over a recording lock, to pin when the holder releases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/dist_lock_try.h"
#include "telvo/s/routing/distributed_lock_face.h"
#include "telvo/s/routing/routing_catalog_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using sharding_test::RecordedLockState;
using sharding_test::RecordingLock;
using sharding_test::RoutingRequestTest;
using unittest::LogCapture;
using unittest::LogLevel;
using unittest::thrownException;

// An entry reads as event, namespace and detail document, which is empty for a drop. A drop that
// fails leaves the first of these two entries without the second.
const char* const kDropStartEntry = "dropCollection.start test.foo {}";
const char* const kDropEndEntry = "dropCollection test.foo {}";

// test.foo cut at 10 and 20 with chunks on s0, s1 and s0, and a third
// shard s2 registered that holds none of them.
class ChunkManagerDropTest : public RoutingRequestTest {
protected:
    ChunkManagerDropTest() {
        // The shard is registered before the manager is built and gets no chunk, so a command
        // arriving at its server would mean that drop asks registered shards rather than chunk
        // holders.
        _s2 = sharding_test::registerShard("s2", _shard2.host());
        // Two cut points make three chunks, and the two shards are used in turn: s0, s1, then s0
        // again.
        _manager = managerOf({10, 20}, {_s0, _s1});
    }

    // What each shard server was sent of the drop: the command names, in
    // order.
    static std::vector<std::string> dropCommandsOf(const sharding_test::FakeServer& server) {
        // Other commands that a connection may send are left out, so the comparison does not
        // depend on them; the namespace is kept because it shows which database was addressed.
        std::vector<std::string> names;
        for (const client_test::Asked& asked : server.commands()) {
            const std::string name = asked.command();
            if (name == "drop" || name == "setShardVersion" || name == "unsetSharding")
                names.push_back(asked.ns + " " + name);
        }
        return names;
    }

    sharding_test::FakeServer _shard2;
    Shard _s2;
    ChunkManagerPtr _manager;
};

// The drop goes to the collection's own database, the two resets to admin. The vector is compared
// whole, so both the order and a single occurrence of each are checked.
const std::vector<std::string> kFullDropCommands = {"test.$cmd drop", "admin.$cmd setShardVersion",
                                                    "admin.$cmd unsetSharding"};

TEST_F(ChunkManagerDropTest, DropsOnEveryShardHoldingAChunkAndForgetsTheCollection) {
    // The step lines are written with LOG(1); the raised level is what lets the capture below see
    // them.
    LogLevel debug(1);
    LogCapture logs;
    _manager->drop(_manager);

    EXPECT_EQ(dropCommandsOf(_shard0), kFullDropCommands);
    EXPECT_EQ(dropCommandsOf(_shard1), kFullDropCommands);
    EXPECT_TRUE(_shard2.commands().empty()) << "s2 holds no chunk";

    // s0 holds two of the three chunks and still gets one drop, since drop gathers the shards in a
    // set first.
    const std::vector<BSONObj> drops = commandsNamed(_shard0, "drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].toString(), fromjson("{drop: 'foo'}").toString());
    const std::vector<BSONObj> resets = commandsNamed(_shard1, "setShardVersion");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].getField("setShardVersion").str(), "test.foo");
    EXPECT_EQ(resets[0].getField("shard").str(), "s1");
    EXPECT_TRUE(resets[0].getField("authoritative").trueValue());
    // The reset is version 0|0 with an unset epoch, whatever version the shard had before.
    EXPECT_EQ(ChunkVersion::fromBSON(resets[0]).toString(), ChunkVersion(0, 0, OID()).toString());
    EXPECT_EQ(commandsNamed(_shard1, "unsetSharding")[0].toString(), fromjson("{unsetSharding: 1}").toString());

    EXPECT_EQ(_catalog->deletes(), std::vector<std::string>{"config.chunks { ns: \"test.foo\" } limit:0"});
    EXPECT_EQ(_catalog->changes(), (std::vector<std::string>{kDropStartEntry, kDropEndEntry}));

    RecordedLockState& lock = _catalog->lock();
    ASSERT_EQ(lock.made.size(), 1u);
    // The zero and the false are the last two arguments that drop hands to makeDistributedLock.
    EXPECT_EQ(lock.made[0], std::make_tuple(std::string(kNs), _config.host(), 0ull, false));
    EXPECT_EQ(lock.reasons, std::vector<std::string>{"drop"});
    ASSERT_EQ(lock.unlocked.size(), 1u);
    // The release must carry the document that the successful try handed out, not just any
    // document.
    EXPECT_EQ(lock.unlocked[0].toString(), lock.lockDoc.toString());

    // Five lines: the opening one, which ends after the namespace, and the four steps counted one
    // by one below.
    EXPECT_EQ(logs.count("ChunkManager::drop : "), 5);
    for (const char* step : {"\t all locked", "\t removed shard data", "\t removed chunk data", "\t DONE"})
        EXPECT_EQ(logs.count(std::string("ChunkManager::drop : test.foo") + step), 1) << step;

    // The manager itself is unchanged.
    EXPECT_EQ(_manager->numChunks(), 3);
}

TEST_F(ChunkManagerDropTest, AChunkOnOneShardMeansOneOfEachRequest) {
    const ChunkManagerPtr oneShard = managerOf({10, 20}, {_s1});
    oneShard->drop(oneShard);
    EXPECT_TRUE(_shard0.commands().empty());
    EXPECT_EQ(dropCommandsOf(_shard1), kFullDropCommands);
}

// The steps before the shard loop each refuse with their own code. The lock is released only where
// it was got: a try that is refused or throws leaves nothing to release, while the config server
// check runs with the lock held and so expects one release.
TEST_F(ChunkManagerDropTest, RefusalsBeforeAnyShardIsAsked) {
    struct Case {
        const char* what;
        bool grant;
        bool throwOnTry;
        bool allUp;
        int code;
        const char* message;
        size_t unlocks;
    };
    const Case cases[] = {
        {"the lock is held elsewhere", false, false, true, 13331,
         "collection's metadata is undergoing changes. Please try again.", 0},
        {"the lock cannot be tried", true, true, true, 14022,
         "Error locking distributed lock for chunk drop. :: caused by :: 9001 lock documents unreachable", 0},
        {"the config servers are not all up", true, false, false, 10174, "config servers not all up", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedLockState& lock = _catalog->lock();
        lock.grant = c.grant;
        lock.throwOnTry = c.throwOnTry;
        lock.unlocked.clear();
        _catalog->setAllUp(c.allUp);
        // The change log grows from case to case, so only the entries after this count belong to
        // the drop at hand.
        const size_t changes = _catalog->changes().size();

        const auto thrown = thrownException([&] { _manager->drop(_manager); });
        expectRefused(thrown, c.code, c.message);
        EXPECT_EQ(lock.unlocked.size(), c.unlocks);
        EXPECT_FALSE(lock.held);
        const std::vector<std::string> logged = _catalog->changes();
        EXPECT_EQ(std::vector<std::string>(logged.begin() + changes, logged.end()),
                  std::vector<std::string>{kDropStartEntry});
    }
    // Checked once after the loop: none of the three refusals may have sent a command or deleted a
    // document.
    EXPECT_TRUE(_shard0.commands().empty());
    EXPECT_TRUE(_shard1.commands().empty());
    EXPECT_TRUE(_catalog->deletes().empty());
}

// One failing shard must not hide another: with both replies at ok 0 the message names both hosts,
// and in either case both servers get the drop while the chunk documents stay.
TEST_F(ChunkManagerDropTest, ShardsThatFailTheDropAreAllNamed) {
    struct Case {
        const char* what;
        const char* reply0;
        const char* reply1;
    };
    const Case cases[] = {
        {"s1 fails", "{ok: 1}", "{ok: 0, errmsg: 'disk full'}"},
        {"both fail", "{ok: 0, errmsg: 'locked'}", "{ok: 0, errmsg: 'disk full'}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _shard0.setReplyTo("drop", c.reply0);
        _shard1.setReplyTo("drop", c.reply1);
        // The servers keep their commands over the cases, so each case compares against the count
        // before it.
        const size_t drops0 = commandsNamed(_shard0, "drop").size();
        const size_t drops1 = commandsNamed(_shard1, "drop").size();
        _catalog->lock().unlocked.clear();

        const auto thrown = thrownException([&] { _manager->drop(_manager); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 16338);
        // The failures in the order of the shards' connection strings.
        std::vector<std::pair<std::string, std::string>> failed;
        // s1 fails in both cases and s0 only in the second, so only s0 needs the test of its
        // reply.
        if (fromjson(c.reply0).getField("ok").numberInt() == 0)
            failed.emplace_back(_shard0.host(), fromjson(c.reply0).toString());
        failed.emplace_back(_shard1.host(), fromjson(c.reply1).toString());
        // The order of the two fake hosts' addresses is not fixed here, so the expected list is
        // sorted as the map in drop sorts its keys.
        std::sort(failed.begin(), failed.end());
        std::string expected = "Dropping collection failed on the following hosts: ";
        for (size_t i = 0; i < failed.size(); ++i)
            expected += (i ? ", " : "") + failed[i].first + ": " + failed[i].second;
        EXPECT_EQ(thrown->message, expected);

        // Every shard was tried; nothing further happened.
        EXPECT_EQ(commandsNamed(_shard0, "drop").size(), drops0 + 1);
        EXPECT_EQ(commandsNamed(_shard1, "drop").size(), drops1 + 1);
        EXPECT_TRUE(commandsNamed(_shard0, "setShardVersion").empty());
        EXPECT_TRUE(_catalog->deletes().empty());
        EXPECT_EQ(_catalog->lock().unlocked.size(), 1u);
        EXPECT_FALSE(_catalog->lock().held);
    }
}

// The delete comes between the drops and the version resets: its failure finds the shards' data
// already dropped, but no shard has been reset and the end entry is not logged.
TEST_F(ChunkManagerDropTest, ChunkDocumentsThatCannotBeDeleted) {
    _catalog->setWriteStatus(Status(ErrorCode::HostUnreachable, "config down"));
    const auto thrown = thrownException([&] { _manager->drop(_manager); });
    expectRefused(thrown, 17001, "could not drop chunks for test.foo: config down");
    EXPECT_EQ(commandsNamed(_shard0, "drop").size(), 1u);
    EXPECT_TRUE(commandsNamed(_shard0, "setShardVersion").empty());
    EXPECT_EQ(_catalog->changes(), std::vector<std::string>{kDropStartEntry});
    EXPECT_FALSE(_catalog->lock().held);
}

TEST_F(ChunkManagerDropTest, AShardThatRefusesTheVersionResetStopsTheCleanUp) {
    _shard0.setReplyTo("setShardVersion", "{ok: 0, errmsg: 'stale'}");
    const auto thrown = thrownException([&] { _manager->drop(_manager); });
    expectRefused(thrown, 8071, "cleaning up after drop failed: { ok: 0, errmsg: \"stale\" }");
    // s0 comes first by name: s1 is dropped but never reset.
    EXPECT_TRUE(commandsNamed(_shard0, "unsetSharding").empty());
    EXPECT_EQ(commandsNamed(_shard1, "drop").size(), 1u);
    EXPECT_TRUE(commandsNamed(_shard1, "setShardVersion").empty());
    // The chunk documents were deleted before the resets began, so this failure comes too late to
    // keep them.
    EXPECT_EQ(_catalog->deletes().size(), 1u);
    EXPECT_EQ(_catalog->changes(), std::vector<std::string>{kDropStartEntry});
    EXPECT_FALSE(_catalog->lock().held);
}

TEST_F(ChunkManagerDropTest, DropsThroughOneManagerRunOneAfterAnother) {
    // The first drop holds the lock while it asks whether the config
    // servers are up; a second drop that started then would find the lock
    // taken and fail with 13331.
    std::atomic<bool> firstInside{false};
    std::atomic<int> allUpCalls{0};
    // The callback stalls the first drop at its config server check. If the manager's mutex makes
    // the second drop wait, no second try appears and the 200 ms run out; without the mutex the
    // second try would meet a held lock and leave a message in secondFailure.
    _catalog->onAllUp([&] {
        // The second drop makes the same check later and must pass straight through.
        if (allUpCalls.fetch_add(1) != 0)
            return;
        firstInside = true;
        // The second drop may not reach the lock while this one holds it.
        unittest::waitUntil([&] { return _catalog->lock().triesSoFar() > 1; }, std::chrono::milliseconds(200));
    });
    std::string secondFailure;
    std::thread first([&] { _manager->drop(_manager); });
    // The second thread starts only when the first is known to hold the lock, otherwise the two
    // could run apart by chance and prove nothing.
    ASSERT_TRUE(unittest::waitUntil([&] { return firstInside.load(); }));
    std::thread second([&] {
        const auto thrown = thrownException([&] { _manager->drop(_manager); });
        if (thrown)
            secondFailure = thrown->message;
    });
    first.join();
    second.join();
    // The string is written by the second thread alone and read after its join, so it needs no
    // lock.
    EXPECT_EQ(secondFailure, "");
    EXPECT_EQ(_catalog->lock().tries, 2);
    EXPECT_EQ(_catalog->lock().unlocked.size(), 2u);
    EXPECT_EQ(_catalog->changes(),
              (std::vector<std::string>{kDropStartEntry, kDropEndEntry, kDropStartEntry, kDropEndEntry}));
}

TEST_F(ChunkManagerDropTest, AGotLockWithoutItsDocumentIsLoggedNotThrownFromTheHolder) {
    // The check of the lock document ran in the holder's destructor, which
    // then threw while the drop's own refusal was leaving: the process
    // ended. It runs in a child so that a regression fails only this test.
    unittest::expectInChild([this] {
        RecordedLockState& lock = _catalog->lock();
        // The lock is granted but its document is empty, and the config servers are down, so the
        // holder is destroyed while exception 10174 is on its way out.
        lock.lockDoc = BSONObj();
        _catalog->setAllUp(false);
        LogCapture logs;
        const auto thrown = thrownException([&] { _manager->drop(_manager); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 10174);
        EXPECT_EQ(logs.count("! _other.isEmpty()"), 1);
        // Without a document there is nothing to release by, so the holder logs the failed check
        // and makes no unlock call.
        EXPECT_TRUE(lock.unlocked.empty());
    });
}

// A failed release still counts as one unlock call, and its exception must end as a log line,
// because it is raised from the holder's destructor.
TEST(DistLockTryTest, TheHolderReleasesOnlyALockItGotAndNeverThrows) {
    struct Case {
        const char* what;
        bool grant;
        bool throwOnUnlock;
        size_t unlocks;
        const char* logged;
    };
    const Case cases[] = {
        {"got and released", true, false, 1, nullptr},
        {"not got", false, false, 0, nullptr},
        {"the release fails", true, true, 1, "could not release distributed lock taken for drop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = std::make_shared<RecordedLockState>();
        state->grant = c.grant;
        state->throwOnUnlock = c.throwOnUnlock;
        RecordingLock lock(state);
        LogCapture logs;
        {
            // The inner scope destroys the holder before the releases are counted.
            DistLockTry holder(&lock, "drop");
            EXPECT_EQ(holder.got(), c.grant);
            // The document is handed out even when the lock was not got.
            EXPECT_EQ(holder.other().toString(), state->lockDoc.toString());
            EXPECT_EQ(holder.why(), "drop");
        }
        EXPECT_EQ(state->unlocked.size(), c.unlocks);
        if (c.logged) {
            EXPECT_EQ(logs.count(c.logged), 1);
        }
    }
}

}  // namespace
}  // namespace telvo
