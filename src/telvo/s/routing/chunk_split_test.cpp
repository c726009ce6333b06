/*
 * Checks when a chunk asks its shard for split points, which point it picks and what follows the
 * split, with shards that give canned replies and a catalog whose answers are set by hand. A
 * typical test builds a manager, makes it the catalog's current one, sets the splitVector reply
 * and the chunk's written count, then calls checkAutoSplit and reads back commands, log lines and
 * the count. Recorded commands add up over a test, so the loops note a size first and compare the
 * growth. Replies and catalog switches stay until set again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/operation/lasterror.h"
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

// A split-points reply of the given "a" values.
std::string splitKeysReply(const std::vector<int>& points) {
    // For {4, 6} this gives {ok: 1, splitKeys: [{a: 4}, {a: 6}]}. An empty vector gives an empty
    // splitKeys array, the answer of a shard that finds nothing to split.
    std::string reply = "{ok: 1, splitKeys: [";
    for (size_t i = 0; i < points.size(); ++i)
        reply += (i ? ", {a: " : "{a: ") + std::to_string(points[i]) + "}";
    return reply + "]}";
}

// The chunks are [MinKey, 10), [10, 20) and [20, MaxKey), so keys 5, 15 and 25 pick the first, the
// middle and the last. The middle one is the plain case, since the outer two have their own rules
// for threshold and split point.
class ChunkSplitTest : public RoutingRequestTest {
protected:
    // test.foo cut at 10 and 20, every chunk on s0; the catalog hands the
    // same manager back on reloads.
    ChunkManagerPtr threeChunksOnS0() {
        const ChunkManagerPtr manager = managerOf({10, 20}, {_s0});
        // A successful split asks the catalog for the manager again, so one has to be set before a
        // test lets a split through.
        _catalog->setCurrentManager(manager);
        return manager;
    }
};

// With a maximum of 64MB the threshold is 1024 bytes for one chunk, 512KB for two, a quarter of
// the maximum for 3 to 9 chunks, half for 10 to 19 and the whole from 20 on. Rows sit on both
// sides of the steps at 10 and 20.
TEST_F(ChunkSplitTest, SplitThresholdFollowsTheChunkCount) {
    struct Case {
        int chunks;
        int maxChunkSizeMB;
        int threshold;
    };
    // The last line of rows shows a floor of 1MB: a quarter of 2MB and half of 1MB would both be
    // 512KB, yet both give 1048576. With 25 chunks the full 2MB applies.
    const Case cases[] = {
        {1, 64, 1024},      {2, 64, 524288},    {3, 64, 16777216},  {5, 64, 16777216}, {9, 64, 16777216},
        {10, 64, 33554432}, {15, 64, 33554432}, {19, 64, 33554432}, {20, 64, 67108864}, {25, 64, 67108864},
        {5, 2, 1048576},    {15, 1, 1048576},   {25, 2, 2097152},
    };
    EXPECT_EQ(ChunkManager(kNs, ShardKeyPattern(fromjson("{a: 1}")), false).currentSplitThreshold(), 1024);
    for (const Case& c : cases) {
        // The maximum belongs to Chunk and not to a manager, so it has to be set before the
        // threshold is read.
        ASSERT_TRUE(Chunk::setMaxChunkSizeMB(c.maxChunkSizeMB));
        std::vector<int> points;
        for (int i = 1; i < c.chunks; ++i)
            points.push_back(i * 10);
        EXPECT_EQ(managerOf(points, {_s0, _s1})->currentSplitThreshold(), c.threshold)
            << c.chunks << " chunks of at most " << c.maxChunkSizeMB << "MB";
    }
}

TEST_F(ChunkSplitTest, TheShardIsAskedOnceAFifthOfTheThresholdIsWritten) {
    struct Case {
        const char* what;
        std::vector<int> points;
        int keyInChunk;
        int firstAskedAt;
    };
    // For the lone chunk, 1024 * 0.9 is cut to 921 and 921 / 5 to 184, so a count of 183 stays
    // silent and 184 asks.
    const Case cases[] = {
        {"a lone chunk splits at nine tenths of 1024", {}, 0, 921 / 5},
        {"a middle chunk of three at the full threshold", {10, 20}, 15, 16777216 / 5},
        {"a first chunk of three at nine tenths", {10, 20}, 5, 15099494 / 5},
        {"a last chunk of three at nine tenths", {10, 20}, 25, 15099494 / 5},
    };
    _shard0.setReplyTo("splitVector", splitKeysReply({}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChunkManagerPtr manager = managerOf(c.points, {_s0});
        const ChunkPtr chunk = chunkAt(manager, keyA(c.keyInChunk));
        // A new chunk starts with a random count, so a test that depends on exact numbers sets it
        // first.
        chunk->setDataWritten(0);
        const size_t asked = commandsNamed(_shard0, "splitVector").size();
        EXPECT_FALSE(chunk->checkAutoSplit(c.firstAskedAt - 1));
        EXPECT_EQ(commandsNamed(_shard0, "splitVector").size(), asked);
        EXPECT_EQ(chunk->dataWritten(), c.firstAskedAt - 1);

        LogLevel debug(1);
        LogCapture logs;
        EXPECT_FALSE(chunk->checkAutoSplit(1));
        EXPECT_EQ(commandsNamed(_shard0, "splitVector").size(), asked + 1);
        EXPECT_EQ(logs.count("chunk not full enough to trigger auto-split no split entry"), 1);
        // Once the shard has answered, the count starts again from zero although nothing was
        // split; otherwise the very next write would ask again.
        EXPECT_EQ(chunk->dataWritten(), 0);
    }
}

// Two points come back and the first, 13, is sent on; 17 is dropped. Both commands are compared as
// whole strings, so the order of their fields counts too.
TEST_F(ChunkSplitTest, AnInnerChunkSplitsAtTheFirstPointTheShardGives) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    _shard0.setReplyTo("splitVector", splitKeysReply({13, 17}));
    chunk->setDataWritten(0);

    LogCapture logs;
    EXPECT_TRUE(chunk->checkAutoSplit(16777216));
    EXPECT_EQ(chunk->dataWritten(), 0);

    const std::vector<BSONObj> asked = commandsNamed(_shard0, "splitVector");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toString(), fromjson("{splitVector: 'test.foo', keyPattern: {a: 1}, min: {a: 10}, max: {a: "
                                            "20}, maxChunkSizeBytes: 16777216, maxSplitPoints: 2, "
                                            "maxChunkObjects: 250000}")
                                       .toString());
    const std::vector<BSONObj> splits = commandsNamed(_shard0, "splitChunk");
    ASSERT_EQ(splits.size(), 1u);
    const BSONObj expected = BSONObjBuilder()
                                 .append("splitChunk", "test.foo")
                                 .append("keyPattern", fromjson("{a: 1}"))
                                 .append("min", keyA(10))
                                 .append("max", keyA(20))
                                 .append("from", "s0")
                                 .appendArrayOfObjects("splitKeys", {keyA(13)})
                                 .append("shardId", "test.foo-a_10")
                                 .append("configdb", _config.host())
                                 .obj();
    EXPECT_EQ(splits[0].toString(), expected.toString());
    EXPECT_TRUE(splits[0].getField("maxChunkSizeBytes").eoo());

    // The split reloads the collection's manager; no move was suggested.
    EXPECT_EQ(_catalog->managerRequests(), (std::vector<std::tuple<std::string, bool, bool>>{{kNs, true, false}}));
    EXPECT_EQ(logs.count("autosplitted test.foo shard: " + chunk->toString() + " on: { a: 13 } (splitThreshold "
                         "16777216)"),
              1);
    EXPECT_EQ(logs.count("migrate suggested"), 0);
}

// With a range key, an outer chunk is split at the lowest or highest key found on the shard
// instead of the shard's first point, 4. Splitting [20, MaxKey) at 27 leaves [27, MaxKey) with a
// single document, so keys that keep growing go to an almost empty chunk.
TEST_F(ChunkSplitTest, EdgeChunksSplitAtTheEdgeKeyOfTheirShard) {
    struct Case {
        const char* what;
        const char* pattern;
        int keyInChunk;
        int expectedPoint;
        const char* sort;  // of the edge-key query; null when none is sent
    };
    // In the hashed row the document also holds 4, so the split key alone can't tell which source
    // was used. The null sort settles it by demanding that no query was sent.
    const Case cases[] = {
        {"the first chunk at the lowest key", "{a: 1}", 5, 3, "{a: 1}"},
        {"the last chunk at the highest key", "{a: 1}", 25, 27, "{a: -1.0}"},
        {"a hashed key at the shard's point", "{a: 'hashed'}", 5, 4, nullptr},
    };
    _shard0.setReplyTo("splitVector", splitKeysReply({4, 6}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChunkManagerPtr manager = managerOf({10, 20}, {_s0}, fromjson(c.pattern));
        _catalog->setCurrentManager(manager);
        const ChunkPtr chunk = chunkAt(manager, keyA(c.keyInChunk));
        _shard0.setDocuments(kNs, {BSONObjBuilder().append("_id", 1).append("a", c.expectedPoint).obj()});
        const size_t queries = _shard0.queriesOf(kNs).size();
        const size_t splits = commandsNamed(_shard0, "splitChunk").size();
        chunk->setDataWritten(0);

        EXPECT_TRUE(chunk->checkAutoSplit(16777216));
        const std::vector<BSONObj> sent = commandsNamed(_shard0, "splitChunk");
        ASSERT_EQ(sent.size(), splits + 1);
        const BSONObj splitKeys = sent.back().getObjectField("splitKeys");
        ASSERT_EQ(splitKeys.nFields(), 1);
        EXPECT_EQ(splitKeys.firstElement().Obj().toString(), keyA(c.expectedPoint).toString());
        // An edge chunk keeps its count, so that the next write checks it again.
        EXPECT_EQ(chunk->dataWritten(), 16777216);

        const std::vector<client_test::Asked> edgeQueries = _shard0.queriesOf(kNs);
        if (!c.sort) {
            EXPECT_EQ(edgeQueries.size(), queries);
            continue;
        }
        // The last chunk sorts backwards, so the first document returned is the highest. The
        // filter is empty, which means the query isn't limited to the chunk's range and the key it
        // finds may lie outside.
        ASSERT_EQ(edgeQueries.size(), queries + 1);
        EXPECT_EQ(edgeQueries.back().query.getObjectField("orderby").toString(), fromjson(c.sort).toString());
        EXPECT_TRUE(edgeQueries.back().query.getObjectField("query").isEmpty());
    }
}

TEST_F(ChunkSplitTest, AnEdgeKeyOutsideTheChunkIsNoSplitPoint) {
    // The first chunk [MinKey, 10) holds nothing; the lowest document on its
    // shard belongs to the next chunk.
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr first = chunkAt(manager, keyA(5));
    _shard0.setReplyTo("splitVector", splitKeysReply({4, 6}));
    _shard0.setDocuments(kNs, {BSONObjBuilder().append("_id", 1).append("a", 12).obj()});
    // Searching upwards finds 12, which lies past the upper bound of 10, so the result is an empty
    // key and not 12.
    EXPECT_TRUE(first->fetchEdgeKey(1).isEmpty());

    first->setDataWritten(0);
    LogCapture logs;
    // The shard's own points 4 and 6 would fit this chunk, yet they don't serve as a fallback: the
    // attempt ends without a split and the count goes back to zero.
    EXPECT_FALSE(first->checkAutoSplit(16777216));
    EXPECT_TRUE(commandsNamed(_shard0, "splitChunk").empty());
    EXPECT_EQ(logs.count("want to split chunk, but can't find split point chunk " + first->toString() +
                         " got: <empty>"),
              1);
    EXPECT_EQ(first->dataWritten(), 0);

    // Inside the chunk, the same key is found.
    const ChunkPtr middle = chunkAt(manager, keyA(15));
    EXPECT_EQ(middle->fetchEdgeKey(1).toString(), keyA(12).toString());
    EXPECT_EQ(middle->fetchEdgeKey(-1).toString(), keyA(12).toString());
    _shard0.setDocuments(kNs, {});
    EXPECT_TRUE(middle->fetchEdgeKey(1).isEmpty());
}

// The backward sort negates each number of the key pattern, so an int 1 becomes -1.0 and a long -1
// becomes 1.0. A value that isn't a number can't be negated, and the call throws before a query
// goes out.
TEST_F(ChunkSplitTest, TheBackwardEdgeQueryReversesEachDirection) {
    struct Case {
        const char* pattern;
        const char* sort;  // null: refused with 10163
    };
    const Case cases[] = {
        {"{a: 1, b: -1}", "{a: -1.0, b: 1.0}"},
        {"{a: 1.0, b: {$numberLong: '-1'}}", "{a: -1.0, b: 1.0}"},
        {"{a: 'hashed'}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const ChunkManager manager(kNs, ShardKeyPattern(fromjson(c.pattern)), false);
        const Chunk chunk(&manager, keyA(0), keyA(10), _s0, ChunkVersion(1, 0, newEpoch()));
        const size_t queries = _shard0.queriesOf(kNs).size();
        const auto thrown = thrownException([&] { chunk.fetchEdgeKey(-1); });
        if (!c.sort) {
            expectRefused(thrown, 10163, "can only handle numbers here - which i think is correct");
            EXPECT_EQ(_shard0.queriesOf(kNs).size(), queries);
            continue;
        }
        EXPECT_FALSE(thrown);
        const std::vector<client_test::Asked> asked = _shard0.queriesOf(kNs);
        ASSERT_EQ(asked.size(), queries + 1);
        const BSONObj sort = asked.back().query.getObjectField("orderby");
        EXPECT_EQ(sort.toString(), fromjson(c.sort).toString());
        // The text comparison covers the values; this loop pins the type, a double even where the
        // pattern held an int or a long.
        for (BSONObjIterator it(sort); it.hasMore();)
            EXPECT_EQ(it.next().type(), NumberDouble);
    }
}

// The chunk is [10, 20), and a split at 10 would leave an empty piece in front. The first point
// decides alone: 12 would be a usable key, but it isn't tried, and the count is cleared.
TEST_F(ChunkSplitTest, APointAtABoundIsNotSent) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    _shard0.setReplyTo("splitVector", splitKeysReply({10, 12}));
    chunk->setDataWritten(0);
    LogCapture logs;
    EXPECT_FALSE(chunk->checkAutoSplit(16777216));
    EXPECT_TRUE(commandsNamed(_shard0, "splitChunk").empty());
    EXPECT_EQ(logs.count("want to split chunk, but can't find split point chunk " + chunk->toString() +
                         " got: { a: 10 }"),
              1);
    EXPECT_EQ(chunk->dataWritten(), 0);
}

// Each refused row breaks one precondition and meets the others, so the code tells which check
// fired. The limit lies between 8191 points, which are sent, and 8192, which are not.
TEST_F(ChunkSplitTest, SplitAtRefusesBadRequestsBeforeSending) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    const Chunk withoutManager(nullptr, keyA(10), keyA(20), _s0, ChunkVersion(1, 0, newEpoch()));
    const Chunk oneValue(manager.get(), keyA(10), keyA(10), _s0, ChunkVersion(1, 0, newEpoch()));
    std::vector<BSONObj> most;
    // The keys repeat the values 10 to 19, the chunk's own lower bound among them. splitAt sends
    // all of them as given; it doesn't make the bound check of the automatic split.
    for (int i = 0; i < 8191; ++i)
        most.push_back(keyA(10 + i % 10));
    std::vector<BSONObj> tooMany = most;
    tooMany.push_back(keyA(11));

    struct Case {
        const char* what;
        const Chunk* chunk;
        const std::vector<BSONObj>* points;
        bool configSetUp;
        int code;  // 0: sent
        const char* message;
    };
    const std::vector<BSONObj> none;
    const Case cases[] = {
        {"no manager", &withoutManager, &most, true, 10165, "can't split as shard doesn't have a manager"},
        {"no points", chunk.get(), &none, true, 13332, "need a split key to split chunk"},
        {"8192 points", chunk.get(), &tooMany, true, 13333, "can't split a chunk in that many parts"},
        {"one value", &oneValue, &most, true, 13003, "can't split a chunk with only one distinct value"},
        {"no config server", chunk.get(), &most, false, 10190, "ConfigServer not setup"},
        {"8191 points", chunk.get(), &most, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The switch stays as set, so each row sets it anew; the last row needs it back on after
        // the row without a config server.
        _catalog->setConfigSetUp(c.configSetUp);
        const size_t sent = commandsNamed(_shard0, "splitChunk").size();
        BSONObj reply;
        const auto thrown = thrownException([&] { EXPECT_TRUE(c.chunk->splitAt(*c.points, reply)); });
        if (c.code == 0) {
            EXPECT_FALSE(thrown);
            ASSERT_EQ(commandsNamed(_shard0, "splitChunk").size(), sent + 1);
            EXPECT_EQ(BSONObj(commandsNamed(_shard0, "splitChunk").back().getObjectField("splitKeys")).nFields(),
                      8191);
            continue;
        }
        expectRefused(thrown, c.code, c.message);
        EXPECT_EQ(commandsNamed(_shard0, "splitChunk").size(), sent);
    }
}

// The mark count runs 1, 2, 3, 4 and then 0: the fifth refusal forces the reload and starts the
// count over.
TEST_F(ChunkSplitTest, RefusedSplitsAreCountedAndEveryFifthForcesAReload) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    _shard0.setReplyTo("splitChunk", "{ok: 0, errmsg: 'chunk moved'}");
    LogCapture logs;
    for (int i = 1; i <= 5; ++i) {
        // A refusal by the shard is no exception: splitAt returns false and hands the shard's
        // reply back through this object.
        BSONObj reply;
        EXPECT_FALSE(chunk->splitAt({keyA(12)}, reply));
        EXPECT_EQ(reply.getField("errmsg").str(), "chunk moved");
        EXPECT_EQ(manager->heuristics().staleMarkCount(), i % 5);
    }
    EXPECT_EQ(logs.count("splitChunk failed - cmd: { splitChunk: \"test.foo\""), 5);
    EXPECT_EQ(logs.count(" result: { ok: 0, errmsg: \"chunk moved\" }"), 5);
    // Five refusals leave a single request, with both flags true; the reload after a successful
    // split has the last flag false.
    EXPECT_EQ(_catalog->managerRequests(), (std::vector<std::tuple<std::string, bool, bool>>{{kNs, true, true}}));

    // The automatic split reports the refusal as no split at all.
    _shard0.setReplyTo("splitVector", splitKeysReply({12, 14}));
    chunk->setDataWritten(0);
    EXPECT_FALSE(chunk->checkAutoSplit(16777216));
    EXPECT_EQ(chunk->dataWritten(), 0);
}

// With force set, the command carries force: true in place of the size and count limits of the
// automatic split. The first key returned is used, an empty list gives an empty key without an
// error, and a failed command throws.
TEST_F(ChunkSplitTest, SplitOnceWithForceUsesTheMedianKey) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    struct Case {
        const char* medianReply;
        const char* point;  // null: not split
        int code;
    };
    const Case cases[] = {
        {"{ok: 1, splitKeys: [{a: 16}, {a: 18}]}", "{ a: 16 }", 0},
        {"{ok: 1, splitKeys: []}", nullptr, 0},
        {"{ok: 0, errmsg: 'no index'}", nullptr, 13503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medianReply);
        _shard0.setReplyTo("splitVector", c.medianReply);
        const size_t asked = commandsNamed(_shard0, "splitVector").size();
        BSONObj reply;
        BSONObj point;
        const auto thrown = thrownException([&] { point = chunk->splitOnce(true, reply); });
        // The command is checked ahead of the outcome because it goes out in all three rows, the
        // throwing one included.
        EXPECT_EQ(theOneSentSince(_shard0, "splitVector", asked).toString(),
                  fromjson("{splitVector: 'test.foo', keyPattern: {a: 1}, min: {a: 10}, max: {a: 20}, force: true}")
                      .toString());
        if (c.code) {
            expectRefused(thrown, c.code, "splitVector command (median key) failed: { ok: 0, errmsg: \"no index\" }");
            continue;
        }
        EXPECT_FALSE(thrown);
        EXPECT_EQ(point.isEmpty() ? std::string() : point.toString(), c.point ? c.point : "");
    }
}

// Errors on the way to a split don't leave checkAutoSplit: they are logged with their code and the
// answer is false. Inconsistent config servers stop the attempt early and leave the count alone,
// while the later failures give the chunk a new random start.
TEST_F(ChunkSplitTest, FailuresAndRefusalsOfTheAutomaticSplit) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    struct Case {
        const char* what;
        bool consistent;
        const char* splitVectorReply;
        bool configSetUp;
        bool countKept;  // else a new random start
        const char* logged;
    };
    const Case cases[] = {
        {"inconsistent config servers", false, "{ok: 1, splitKeys: [{a: 12}, {a: 14}]}", true, true, nullptr},
        {"split points refused", true, "{ok: 0, errmsg: 'busy'}", true, false,
         "could not autosplit collection test.foo :: caused by :: 13345 splitVector command failed: { ok: 0, "
         "errmsg: \"busy\" }"},
        {"no config server", true, "{ok: 1, splitKeys: [{a: 12}, {a: 14}]}", false, false,
         "could not autosplit collection test.foo :: caused by :: 10190 ConfigServer not setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _catalog->setConsistent(c.consistent);
        _catalog->setConfigSetUp(c.configSetUp);
        _shard0.setReplyTo("splitVector", c.splitVectorReply);
        const size_t splits = commandsNamed(_shard0, "splitChunk").size();
        // A count no random start takes: starts lie within a fifth of the
        // maximum chunk size.
        const int written = Chunk::kDefaultMaxChunkSize;
        // One more byte brings the count to the full value, far past a fifth of the threshold, so
        // the size check can't be what stops the split.
        chunk->setDataWritten(written - 1);
        LogCapture logs;
        EXPECT_FALSE(chunk->checkAutoSplit(1));
        EXPECT_EQ(commandsNamed(_shard0, "splitChunk").size(), splits);
        if (c.countKept) {
            EXPECT_EQ(chunk->dataWritten(), written);
        } else {
            EXPECT_LT(chunk->dataWritten(), Chunk::kDefaultMaxChunkSize / 5);
        }
        if (c.logged) {
            EXPECT_EQ(logs.count(c.logged), 1);
        }
        // The attempt's ticket is back in all three rows; a lost one would lower the number of
        // attempts this manager can run.
        EXPECT_EQ(manager->heuristics().tickets().available(), 5);
    }
}

TEST_F(ChunkSplitTest, InconsistentConfigServersAreReportedEvery128thRefusal) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    _catalog->setConsistent(false);
    LogCapture logs;
    // Set past the mark once, the count lets calls that write 0 bytes through the size check each
    // time, since this kind of refusal doesn't change it.
    chunk->setDataWritten(16777216);
    for (int i = 0; i < 2 * 128 + 1; ++i)
        EXPECT_FALSE(chunk->checkAutoSplit(0));
    EXPECT_EQ(chunk->dataWritten(), 16777216);
    // Counter values 128 to 384 hold three multiples (128, 256, 384), while 129 to 385 hold two
    // (256, 384).
    const int warned = logs.count("will not perform auto-split because config servers are inconsistent");
    // The counter is process-wide: 257 refusals cross two or three multiples
    // of 128 whatever it held before.
    EXPECT_GE(warned, 2);
    EXPECT_LE(warned, 3);
    EXPECT_TRUE(commandsNamed(_shard0, "splitVector").empty());
}

// An attempt takes one of the manager's tickets before it asks the shard. With none free the check
// gives up at once and keeps the count, so a later write can try again.
TEST_F(ChunkSplitTest, FiveTicketsBoundTheSplitAttemptsOfOneManager) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    _shard0.setReplyTo("splitVector", splitKeysReply({}));
    TicketHolder& tickets = manager->heuristics().tickets();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tickets.tryAcquire());

    chunk->setDataWritten(0);
    {
        LogLevel debug(1);
        LogCapture logs;
        EXPECT_FALSE(chunk->checkAutoSplit(16777216));
        EXPECT_EQ(logs.count("won't auto split because not enough tickets: test.foo"), 1);
    }
    EXPECT_EQ(chunk->dataWritten(), 16777216);
    EXPECT_TRUE(commandsNamed(_shard0, "splitVector").empty());

    tickets.release();
    // No new bytes are needed: the kept 16777216 is already past the mark, and one free ticket is
    // enough to ask the shard.
    EXPECT_FALSE(chunk->checkAutoSplit(0));
    EXPECT_EQ(commandsNamed(_shard0, "splitVector").size(), 1u);
    // The attempt gave its ticket back, so the one released above is free again. The test still
    // holds four, returned below.
    EXPECT_EQ(tickets.available(), 1);
    for (int i = 0; i < 4; ++i)
        tickets.release();
}

TEST_F(ChunkSplitTest, TheClientsLastErrorIsLeftAloneDuringTheSplit) {
    const ChunkManagerPtr manager = threeChunksOnS0();
    const ChunkPtr chunk = chunkAt(manager, keyA(15));
    _shard0.setReplyTo("splitVector", splitKeysReply({12, 14}));
    lastError.initThread();
    LastError* const record = lastError.getAllowDisabled();
    ASSERT_NE(record, nullptr);
    record->disabled = false;
    bool disabledWhileSplitting = false;
    // The hook runs when the catalog is asked about balancing, in the middle of checkAutoSplit.
    // The flag starts out false, so the test also fails if the hook doesn't run.
    _catalog->onShouldBalance([&] { disabledWhileSplitting = record->disabled; });

    chunk->setDataWritten(0);
    EXPECT_TRUE(chunk->checkAutoSplit(16777216));
    EXPECT_TRUE(disabledWhileSplitting);
    EXPECT_FALSE(record->disabled);
    // The hook refers to locals of this test, so it has to be removed before they go out of scope.
    _catalog->onShouldBalance(nullptr);
    lastError.reset(nullptr);
}

// After a split the shard may suggest moving the new top chunk, here [15, 20). The move is sent
// when balancing is allowed, another shard has less mapped and the reloaded manager still has a
// chunk with these bounds. The split goes through in all rows; a refused move alone turns the
// answer to false.
TEST_F(ChunkSplitTest, TheNewTopChunkMovesWhenTheShardSuggestsIt) {
    struct Case {
        const char* what;
        bool balance;
        long long mappedS0;  // s1 maps 100
        std::vector<int> reloadedPoints;
        const char* moveReply;
        bool split;  // checkAutoSplit's answer
        bool moveSent;
        const char* logged;
    };
    // With 500 mapped, s0 loses to s1 with 100 and gives the chunk away; with 0 it is the best
    // shard already. In the third row the reloaded manager has [10, 20) where 15 falls, so the
    // suggested bounds no longer match.
    const Case cases[] = {
        {"balancing not allowed", false, 500, {10, 15, 20}, "{ok: 1}", true, false,
         " (migrate suggested, but no migrations allowed)"},
        {"already on the best shard", true, 0, {10, 15, 20}, "{ok: 1}", true, false,
         "recently split chunk: { min: { a: 15 }, max: { a: 20 } } already in the best shard: s0:"},
        {"changed before the move", true, 500, {10, 20}, "{ok: 1}", true, false,
         "recently split chunk: { min: { a: 15 }, max: { a: 20 } } modified before we could migrate "},
        {"moved", true, 500, {10, 15, 20}, "{ok: 1}", true, true, " (migrate suggested)"},
        {"the move refused", true, 500, {10, 15, 20}, "{ok: 0, errmsg: 'recipient busy'}", false, true,
         "could not autosplit collection test.foo :: caused by :: 10412 moveAndCommit failed: { ok: 0, errmsg: "
         "\"recipient busy\" }"},
    };
    _shard0.setReplyTo("splitVector", splitKeysReply({15, 17}));
    _shard0.setReplyTo("splitChunk", "{ok: 1, shouldMigrate: {min: {a: 15}, max: {a: 20}}}");
    _shard1.setMapped(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChunkManagerPtr manager = managerOf({10, 20}, {_s0});
        const ChunkPtr chunk = chunkAt(manager, keyA(15));
        // The chunk under test belongs to the manager from before the split; the catalog hands out
        // this second one, which plays the state after it.
        const ChunkManagerPtr reloaded = managerOf(c.reloadedPoints, {_s0});
        _catalog->setCurrentManager(reloaded);
        _catalog->setBalance(c.balance);
        _shard0.setMapped(c.mappedS0);
        _shard0.setReplyTo("moveChunk", c.moveReply);
        const size_t moves = commandsNamed(_shard0, "moveChunk").size();
        const size_t reloads = _catalog->managerRequests().size();

        chunk->setDataWritten(0);
        LogLevel debug(1);
        LogCapture logs;
        EXPECT_EQ(chunk->checkAutoSplit(16777216), c.split);
        EXPECT_EQ(logs.count(c.logged), 1);

        const std::vector<BSONObj> sent = commandsNamed(_shard0, "moveChunk");
        ASSERT_EQ(sent.size(), moves + (c.moveSent ? 1 : 0));
        if (!c.moveSent)
            continue;
        EXPECT_EQ(sent.back().getField("toShard").str(), "s1");
        EXPECT_EQ(sent.back().getObjectField("min").toString(), keyA(15).toString());
        EXPECT_EQ(sent.back().getObjectField("max").toString(), keyA(20).toString());
        EXPECT_EQ(sent.back().getField("maxChunkSizeBytes").numberLong(), Chunk::kDefaultMaxChunkSize);
        EXPECT_EQ(logs.count("moving chunk (auto): "), 1);
        // The split's reload, the look-up of the chunk to move, the move's
        // reload and, after a move, the final one.
        std::vector<std::tuple<std::string, bool, bool>> expected = {
            {kNs, true, false}, {kNs, false, false}, {kNs, true, false}};
        // A refused move throws before the final request, which leaves three instead of four.
        if (c.split)
            expected.emplace_back(kNs, true, false);
        const auto requests = _catalog->managerRequests();
        const std::vector<std::tuple<std::string, bool, bool>> sinceSplit(requests.begin() + reloads, requests.end());
        EXPECT_EQ(sinceSplit, expected);
    }
}

}  // namespace
}  // namespace telvo
