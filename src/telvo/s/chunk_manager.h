// ChunkManager: the router's picture of one sharded collection: its
// namespace, its shard key pattern and whether that key is unique. The
// chunks it builds (Chunk, ChunkRange) keep a plain pointer back to it and
// ask it for those two things.
//
// ChunkPtr and ChunkMap are the shared chunks and the map of them, keyed by
// each chunk's upper bound under BSON document order with field names
// compared; MaxShardVersionMap is the highest chunk version of each shard.
//
// A manager never changes after construction; any number of threads may
// read it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "telvo/client/chunk_version.h"
#include "telvo/db/key_set.h"
#include "telvo/s/shard.h"
#include "telvo/s/shardkey.h"

namespace telvo {

class Chunk;

using ChunkPtr = std::shared_ptr<const Chunk>;
using ChunkMap = std::map<BSONObj, ChunkPtr, KeySetComparator>;
using MaxShardVersionMap = std::map<Shard, ChunkVersion>;

class ChunkManager {
public:
    // A newly sharded collection.
    ChunkManager(std::string ns, const ShardKeyPattern& pattern, bool unique)
        : _ns(std::move(ns)), _key(pattern), _unique(unique) {}

    ChunkManager(const ChunkManager&) = delete;
    ChunkManager& operator=(const ChunkManager&) = delete;

    const std::string& getns() const {
        return _ns;
    }
    const ShardKeyPattern& getShardKey() const {
        return _key;
    }
    bool isUnique() const {
        return _unique;
    }

private:
    const std::string _ns;
    const ShardKeyPattern _key;
    const bool _unique;
};

}  // namespace telvo
