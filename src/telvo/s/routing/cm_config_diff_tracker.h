// CMConfigDiffTracker: the config diff tracker of a chunk manager's load.
// Every changed chunk is tracked; the map is keyed by each chunk's maximum
// and holds shared chunks built for the manager from their config.chunks
// documents; shards are resolved by name through the shard registry (its
// errors, 13129 among them, propagate). Used as its base is: one thread at a
// time.
#pragma once

#include <string>
#include <utility>

#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_diff.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

class CMConfigDiffTracker final : public ConfigDiffTracker<ChunkPtr, Shard> {
public:
    explicit CMConfigDiffTracker(const ChunkManager* manager) : _manager(manager) {}

    bool isTracked(const BSONObj&) const override {
        return true;
    }
    bool isMinKeyIndexed() const override {
        return false;
    }
    BSONObj minOfValue(const ChunkPtr& chunk) const override {
        return chunk->getMin();
    }
    std::pair<BSONObj, ChunkPtr> rangeFor(const BSONObj& chunkDoc, const BSONObj& /*min*/,
                                          const BSONObj& max) const override {
        return {max, std::make_shared<const Chunk>(_manager, chunkDoc)};
    }
    Shard shardFor(const std::string& name) const override {
        return Shard(name);
    }
    std::string nameFrom(const Shard& shard) const override {
        return shard.getName();
    }

private:
    const ChunkManager* const _manager;
};

}  // namespace telvo
