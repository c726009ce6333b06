// Helpers for tests that compare two chunk managers of one collection
// sharded on {a: 1} over integer keys: every routing question asked of both
// gets the same answer. Test code only.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/s/chunk.h"
#include "telvo/s/chunk_manager.h"
#include "telvo/s/shard.h"

namespace telvo::sharding_test {

// The shards' names in the set's order.
inline std::vector<std::string> namesOfShards(const ShardSet& shards) {
    std::vector<std::string> names;
    for (const Shard& shard : shards)
        names.push_back(shard.getName());
    return names;
}

// Asserts that actual answers as expected does: the same description,
// collection and shard versions (for each of shards), ranges, first chunk
// on each shard, and, over 200 keys and ranges drawn from random within
// [-10, top + 10), the same intersecting chunk, shards of the range and
// shards of the {a: {$gte, $lt}} query. Call under ASSERT_NO_FATAL_FAILURE.
inline void expectSameRouting(const ChunkManager& actual, const ChunkManager& expected,
                              const std::vector<Shard>& shards, std::mt19937& random, int top) {
    ASSERT_EQ(actual.toString(), expected.toString());
    ASSERT_EQ(actual.getVersion().toString(), expected.getVersion().toString());
    for (const Shard& shard : shards)
        ASSERT_EQ(actual.getVersion(shard).toString(), expected.getVersion(shard).toString()) << shard.getName();
    ASSERT_EQ(actual.getChunkRanges().ranges().size(), expected.getChunkRanges().ranges().size());
    EXPECT_NO_THROW(actual.getChunkRanges().assertValid());

    const auto randomKey = [&] {
        return BSONObjBuilder().append("a", static_cast<int>(random() % (top + 20)) - 10).obj();
    };
    for (int q = 0; q < 200; ++q) {
        const BSONObj point = randomKey();
        ASSERT_EQ(actual.findIntersectingChunk(point)->toString(), expected.findIntersectingChunk(point)->toString())
            << point.toString();

        BSONObj low = randomKey();
        BSONObj high = randomKey();
        if (high.woCompare(low) < 0)
            std::swap(low, high);
        ShardSet fromActual;
        ShardSet fromExpected;
        actual.getShardsForRange(fromActual, low, high);
        expected.getShardsForRange(fromExpected, low, high);
        ASSERT_EQ(namesOfShards(fromActual), namesOfShards(fromExpected)) << low.toString() << " " << high.toString();

        const BSONObj query = BSONObjBuilder()
                                  .append("a", BSONObjBuilder()
                                                   .append("$gte", low.firstElement().numberInt())
                                                   .append("$lt", high.firstElement().numberInt() + 1)
                                                   .obj())
                                  .obj();
        fromActual.clear();
        fromExpected.clear();
        actual.getShardsForQuery(fromActual, query);
        expected.getShardsForQuery(fromExpected, query);
        ASSERT_EQ(namesOfShards(fromActual), namesOfShards(fromExpected)) << query.toString();
    }
    for (const Shard& shard : shards) {
        const ChunkPtr a = actual.firstChunkOnShard(shard);
        const ChunkPtr b = expected.firstChunkOnShard(shard);
        ASSERT_EQ(a ? a->toString() : "", b ? b->toString() : "") << shard.getName();
    }
}

}  // namespace telvo::sharding_test
