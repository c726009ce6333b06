/*
 * Drives a chunk's move, data-size and jumbo requests against fake shards and a fake catalog that
 * record what reaches them. A test scripts the shard's reply or the catalog's write status, calls
 * the chunk, then reads back the commands, manager requests, updates and log lines. The records
 * grow for as long as a test runs, so the tests that loop over cases note the count before each
 * call and judge only what came after it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/routing_catalog_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using sharding_test::RoutingRequestTest;
using unittest::LogCapture;
using unittest::LogLevel;
using unittest::thrownException;

using ManagerRequests = std::vector<std::tuple<std::string, bool, bool>>;

// test.foo cut at 10 and 20, every chunk on s0; the moved chunk is [10, 20).
class ChunkMoveTest : public RoutingRequestTest {
protected:
    // Key 15 lies between the cuts at 10 and 20, so it finds the middle chunk, whose bounds are
    // both integers.
    ChunkMoveTest() : _manager(managerOf({10, 20}, {_s0})), _chunk(chunkAt(_manager, keyA(15))) {}

    // Must stay declared before _chunk: members are initialised in this order, and _chunk is
    // looked up in _manager.
    ChunkManagerPtr _manager;
    ChunkPtr _chunk;
};

// Compares the command with one built field by field in the same order, since the byte comparison
// fails on a reordering as well as on a wrong value.
TEST_F(ChunkMoveTest, TheMoveRequestCarriesAllItsFields) {
    struct Case {
        long long maxChunkSizeBytes;
        bool secondaryThrottle;
        bool waitForDelete;
        int maxTimeMS;
    };
    // The two booleans differ within each case and flip between the cases, so swapping them or
    // fixing either one would show.
    const Case cases[] = {{1000, true, false, 0}, {Chunk::kDefaultMaxChunkSize, false, true, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxChunkSizeBytes);
        const size_t sent = commandsNamed(_shard0, "moveChunk").size();
        const size_t reloads = _catalog->managerRequests().size();
        BSONObj reply;
        // The same chunk object serves both cases: a move does not change its _shard, so the
        // second request also names s0 as the donor.
        EXPECT_TRUE(
            _chunk->moveAndCommit(_s1, c.maxChunkSizeBytes, c.secondaryThrottle, c.waitForDelete, c.maxTimeMS, reply));
        EXPECT_EQ(reply.toString(), fromjson("{ok: 1}").toString());

        const std::vector<BSONObj> moves = commandsNamed(_shard0, "moveChunk");
        ASSERT_EQ(moves.size(), sent + 1);
        // The donor carries out the move; the receiving shard gets no moveChunk from the router.
        EXPECT_TRUE(commandsNamed(_shard1, "moveChunk").empty());
        const BSONObj expected = BSONObjBuilder()
                                     .append("moveChunk", "test.foo")
                                     .append("from", _shard0.host())
                                     .append("to", _shard1.host())
                                     .append("fromShard", "s0")
                                     .append("toShard", "s1")
                                     .append("min", keyA(10))
                                     .append("max", keyA(20))
                                     .append("maxChunkSizeBytes", c.maxChunkSizeBytes)
                                     .append("shardId", "test.foo-a_10")
                                     .append("configdb", _config.host())
                                     .appendBool("secondaryThrottle", c.secondaryThrottle)
                                     .appendBool("waitForDelete", c.waitForDelete)
                                     .append("maxTimeMS", c.maxTimeMS)
                                     .obj();
        EXPECT_EQ(moves.back().toString(), expected.toString());
        // A 32-bit and a 64-bit 1000 can print alike, so equal text does not prove equal types;
        // the bytes do.
        EXPECT_TRUE(moves.back().binaryEqual(expected)) << "the field types";
        EXPECT_EQ(moves.back().getField("maxChunkSizeBytes").type(), NumberLong);
        EXPECT_EQ(moves.back().getField("maxTimeMS").type(), NumberInt);

        const ManagerRequests requests = _catalog->managerRequests();
        // One manager request per move: the forced reload that follows the reply. Skipping the
        // first `reloads` entries leaves out those of the case before.
        EXPECT_EQ(ManagerRequests(requests.begin() + reloads, requests.end()), (ManagerRequests{{kNs, true, false}}));
    }
}

// Pairs a refused move with an accepted one to the same host, which shows that the address alone
// does not make two shards equal.
TEST_F(ChunkMoveTest, AMoveToTheChunksOwnShardIsRefusedBeforeAnythingIsSent) {
    const Shard sameShard("s0", _shard0.host());
    const Shard otherName("s0-alias", _shard0.host());
    BSONObj reply;
    expectRefused(thrownException([&] { _chunk->moveAndCommit(sameShard, 1000, false, false, 0, reply); }), 10167,
                  "can't move shard to its current location!");
    EXPECT_TRUE(commandsNamed(_shard0, "moveChunk").empty());
    // The refusal is thrown ahead of the reload too, so the catalog is not asked for the layout.
    EXPECT_TRUE(_catalog->managerRequests().empty());

    EXPECT_TRUE(_chunk->moveAndCommit(otherName, 1000, false, false, 0, reply));
    ASSERT_EQ(commandsNamed(_shard0, "moveChunk").size(), 1u);
    EXPECT_EQ(commandsNamed(_shard0, "moveChunk")[0].getField("toShard").str(), "s0-alias");
}

// Follows the reply into the log at both levels: a refusal is logged at the default level, a
// success from debug level 1 up.
TEST_F(ChunkMoveTest, ARefusedMoveIsLoggedAndStillReloads) {
    _shard0.setReplyTo("moveChunk", "{ok: 0, errmsg: 'migration already in progress'}");
    LogCapture logs;
    BSONObj reply;
    EXPECT_FALSE(_chunk->moveAndCommit(_s1, 1000, false, false, 0, reply));
    EXPECT_EQ(reply.getField("errmsg").str(), "migration already in progress");
    EXPECT_EQ(logs.count("moveChunk result: { ok: 0, errmsg: \"migration already in progress\" }"), 1);
    // This line is written before the command is sent, so it is there for a move that then fails.
    EXPECT_EQ(logs.count("moving chunk ns: test.foo moving ( " + _chunk->toString() + ") " + _s0.toString() +
                         " -> " + _s1.toString()),
              1);
    // The refused move asks for the layout just as a successful one does.
    EXPECT_EQ(_catalog->managerRequests(), (ManagerRequests{{kNs, true, false}}));

    // A move the donor reports done logs its reply only at debug level 1.
    _shard0.setReplyTo("moveChunk", "{ok: 1}");
    // A new capture, because the refused move's result line above would otherwise spoil the count
    // of zero.
    LogCapture quiet;
    EXPECT_TRUE(_chunk->moveAndCommit(_s1, 1000, false, false, 0, reply));
    EXPECT_EQ(quiet.count("moveChunk result: "), 0);
    // Raises the level for the rest of the test; the same reply as in the quiet move now gives one
    // line.
    LogLevel debug(1);
    LogCapture verbose;
    EXPECT_TRUE(_chunk->moveAndCommit(_s1, 1000, false, false, 0, reply));
    EXPECT_EQ(verbose.count("moveChunk result: { ok: 1 }"), 1);
}

// The config server's address is a field of the command, so its absence stops the move while the
// command is being built, before the donor is contacted.
TEST_F(ChunkMoveTest, AMoveWithoutAConfigServerIsRefused) {
    _catalog->setConfigSetUp(false);
    BSONObj reply;
    expectRefused(thrownException([&] { _chunk->moveAndCommit(_s1, 1000, false, false, 0, reply); }), 10190,
                  "ConfigServer not setup");
    EXPECT_TRUE(commandsNamed(_shard0, "moveChunk").empty());
}

// Runs the replies through the whole request, so it covers the refusal code as well as the
// conversion of the size.
TEST_F(ChunkMoveTest, TheDataSizeOfAChunk) {
    struct Case {
        const char* reply;
        int size;
        int code;  // 0: answered
    };
    const Case cases[] = {
        {"{ok: 1, size: 1536.9}", 1536, 0},
        {"{ok: 1, size: {$numberLong: '4096'}}", 4096, 0},
        {"{ok: 1, size: 'big'}", 0, 0},
        {"{ok: 1}", 0, 0},
        // A shard's reply beyond 32 bits gives the nearest end, not an
        // undefined conversion.
        {"{ok: 1, size: 1e20}", std::numeric_limits<int>::max(), 0},
        {"{ok: 1, size: -1e20}", std::numeric_limits<int>::min(), 0},
        {"{ok: 1, size: NaN}", 0, 0},
        {"{ok: 0, errmsg: 'no such collection'}", 0, 10169},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        _shard0.setReplyTo("datasize", c.reply);
        const size_t asked = commandsNamed(_shard0, "datasize").size();
        // No case expects -1, so a size that was never assigned cannot pass for an answer.
        int size = -1;
        const auto thrown = thrownException([&] { size = _chunk->fetchDataSize(); });
        // Checked ahead of the branch on the code, so the refused request is compared too. The
        // maxSize is the 64 MiB limit plus one: 64 * 1024 * 1024 + 1 = 67108865.
        EXPECT_EQ(theOneSentSince(_shard0, "datasize", asked).toString(),
                  fromjson("{datasize: 'test.foo', keyPattern: {a: 1}, min: {a: 10}, max: {a: 20}, maxSize: "
                           "67108865, estimate: true}")
                      .toString());
        if (c.code) {
            // The exception came before the assignment, so there is no size to compare.
            expectRefused(thrown, c.code, "datasize failed!");
            continue;
        }
        EXPECT_FALSE(thrown);
        EXPECT_EQ(size, c.size);
    }
}

// Runs the same steps with a write that succeeds and one that fails; the mark in memory and the
// single update must be the same in both.
TEST_F(ChunkMoveTest, FlagJumboMarksTheChunkFirstAndRecordsIt) {
    struct Case {
        Status write;
        const char* logged;
    };
    const Case cases[] = {
        {Status::OK(), nullptr},
        {Status(ErrorCode::HostUnreachable, "config down"), "couldn't set jumbo for chunk: test.foo-a_10config down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.write.toString());
        // A fresh manager for each case: the mark stays on a chunk once set, so a reused one would
        // fail the check below in the second case.
        const ChunkManagerPtr manager = managerOf({10, 20}, {_s0});
        const ChunkPtr chunk = chunkAt(manager, keyA(15));
        ASSERT_FALSE(chunk->isJumbo());
        _catalog->setWriteStatus(c.write);
        const size_t before = _catalog->updates().size();
        LogCapture logs;
        chunk->flagJumbo();
        EXPECT_TRUE(chunk->isJumbo());
        const std::vector<std::string> updates = _catalog->updates();
        // One update whatever its status: a failed write is not tried again.
        ASSERT_EQ(updates.size(), before + 1);
        EXPECT_EQ(updates.back(), "config.chunks { _id: \"test.foo-a_10\" } { $set: { jumbo: true } } upsert:false "
                                  "multi:false");
        if (c.logged) {
            EXPECT_EQ(logs.count(c.logged), 1);
        } else {
            // Searches for the start of the message only, so a warning about any chunk would be
            // caught.
            EXPECT_EQ(logs.count("couldn't set jumbo"), 0);
        }
    }
}

}  // namespace
}  // namespace telvo
