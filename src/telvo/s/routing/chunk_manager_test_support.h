// Helpers for tests of chunk managers of one collection sharded on {a: 1}
// over integer keys: random changes of its chunk documents, and the check
// that two managers answer every routing question alike. Test code only.
#pragma once

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"

namespace telvo::sharding_test {

// The shards' names in the set's order.
inline std::vector<std::string> namesOfShards(const ShardSet& shards) {
    std::vector<std::string> names;
    for (const Shard& shard : shards)
        names.push_back(shard.getName());
    return names;
}

// Changes one chunk of docs, config.chunks documents in key order with
// integer bounds and shards among shards, as the balancer would, at
// versions from next on (next moves past those used): a move of a chunk
// drawn from random to another of the shards, or a split of it in two.
// chunkDoc(min, max, shard, version) builds a document. Answers the indexes
// of the documents written; docs stays in key order.
inline std::vector<std::size_t> changeARandomChunk(
    std::vector<BSONObj>& docs, const std::vector<Shard>& shards, std::mt19937& random, ChunkVersion& next,
    const std::function<BSONObj(const BSONObj&, const BSONObj&, const Shard&, const ChunkVersion&)>& chunkDoc) {
    const std::size_t victim = random() % docs.size();
    const BSONObj doc = docs[victim];
    const BSONObj min = doc.getObjectField("min").getOwned();
    const BSONObj max = doc.getObjectField("max").getOwned();
    const std::string owner = doc.getField("shard").str();
    std::size_t ownerIndex = 0;
    while (ownerIndex < shards.size() && shards[ownerIndex].getName() != owner)
        ++ownerIndex;
    const Shard& shard = shards.at(ownerIndex);
    const int low = min.firstElement().isNumber() ? min.firstElement().numberInt() : -1000000;
    const int high = max.firstElement().isNumber() ? max.firstElement().numberInt() : low + 1000000;
    if (random() % 2 == 0 || high - low < 2) {
        const std::size_t others = shards.size() - 1;
        docs[victim] = chunkDoc(min, max, shards[(random() % others + 1 + ownerIndex) % shards.size()], next);
        next.bumpMinor();
        return {victim};
    }
    const BSONObj mid = BSONObjBuilder().append("a", low + 1 + static_cast<int>(random() % (high - low - 1))).obj();
    docs[victim] = chunkDoc(min, mid, shard, next);
    next.bumpMinor();
    docs.insert(docs.begin() + victim + 1, chunkDoc(mid, max, shard, next));
    next.bumpMinor();
    return {victim, victim + 1};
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
