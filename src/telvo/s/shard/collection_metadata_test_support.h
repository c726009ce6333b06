// Helpers for tests that need a shard's collection metadata as the loader
// would have filled it: a key pattern, chunks, pending ranges and both
// versions, given directly (the bounds are taken as given: the caller keeps
// the maps free of overlaps); and a generated history of a collection's
// config.chunks documents to load it from. Test code only.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/chunk_version.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/routing/range_arithmetic.h"
#include "telvo/s/shard/collection_metadata.h"

namespace telvo {

class CollectionMetadataFiller {
public:
    static std::unique_ptr<CollectionMetadata> make(const BSONObj& keyPattern,
                                                    const RangeList& chunks,
                                                    const RangeList& pending,
                                                    const ChunkVersion& shardVersion,
                                                    const ChunkVersion& collVersion) {
        auto metadata = std::make_unique<CollectionMetadata>();
        metadata->_keyPattern = keyPattern.getOwned();
        metadata->parseKeyPatternFields();
        for (const auto& [min, max] : chunks)
            metadata->_chunksMap.emplace(min.getOwned(), max.getOwned());
        for (const auto& [min, max] : pending)
            metadata->_pendingMap.emplace(min.getOwned(), max.getOwned());
        metadata->_shardVersion = shardVersion;
        metadata->_collVersion = collVersion;
        metadata->rebuildRanges();
        return metadata;
    }

    // The runs the instance joined its chunks into.
    static RangeList runsOf(const CollectionMetadata& metadata) {
        return RangeList(metadata._rangesMap.begin(), metadata._rangesMap.end());
    }
    static RangeList chunksOf(const CollectionMetadata& metadata) {
        return RangeList(metadata._chunksMap.begin(), metadata._chunksMap.end());
    }
    static RangeList pendingOf(const CollectionMetadata& metadata) {
        return RangeList(metadata._pendingMap.begin(), metadata._pendingMap.end());
    }
};

namespace sharding_test {

// {a: value}, {a: MinKey} and {a: MaxKey}: keys and bounds of a collection
// sharded on {a: 1}.
inline BSONObj keyA(int value) {
    return BSONObjBuilder().append("a", value).obj();
}
inline BSONObj minKeyA() {
    return BSONObjBuilder().appendMinKey("a").obj();
}
inline BSONObj maxKeyA() {
    return BSONObjBuilder().appendMaxKey("a").obj();
}


// One collection's chunks on the shards s0, s1 and s2 over {a: 1}, as its
// config.chunks documents, changed at random as a cluster changes them: a
// split gives its two pieces the next minors, a migration gives the moved
// chunk the next major and, when the donor keeps chunks, one of them the
// next minor (as the donor's commit does), a merge of two neighbours on one
// shard gives the joined chunk the next minor. Each document's "_id" is the
// namespace, "-a_" and its lower bound's value, so that a chunk keeps its
// "_id" while its lower bound stays.
class GeneratedChunkLayout {
public:
    static constexpr int kLowest = -1;  // MinKey
    static constexpr int kHighest = 1000000;  // MaxKey

    GeneratedChunkLayout(std::string ns, const OID& epoch, std::mt19937& random, int initialChunks = 7)
        : _ns(std::move(ns)), _random(random), _next(1, 0, epoch) {
        std::vector<int> points = {kLowest, kHighest};
        for (int i = 0; i + 1 < initialChunks; ++i)
            points.push_back(static_cast<int>(random() % (kHighest - 1)));
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        for (std::size_t i = 0; i + 1 < points.size(); ++i)
            _chunks.push_back({points[i], points[i + 1], shardName(random() % 3), bump(false)});
    }

    void change() {
        const std::size_t victim = _random() % _chunks.size();
        Chunk& chunk = _chunks[victim];
        const unsigned kind = _random() % 3;
        if (kind == 0 && chunk.max - chunk.min >= 2 && chunk.max != kHighest && chunk.min != kLowest) {
            const int mid = chunk.min + 1 + static_cast<int>(_random() % (chunk.max - chunk.min - 1));
            Chunk upper{mid, chunk.max, chunk.shard, ChunkVersion()};
            chunk.max = mid;
            chunk.version = bump(false);
            upper.version = bump(false);
            _chunks.insert(_chunks.begin() + victim + 1, upper);
        } else if (kind == 1) {
            const std::string donor = chunk.shard;
            chunk.shard = shardName((shardIndex(donor) + 1 + _random() % 2) % 3);
            chunk.version = bump(true);
            for (Chunk& kept : _chunks) {
                if (kept.shard == donor) {
                    kept.version = bump(false);
                    break;
                }
            }
        } else if (victim + 1 < _chunks.size() && _chunks[victim + 1].shard == chunk.shard) {
            chunk.max = _chunks[victim + 1].max;
            chunk.version = bump(false);
            _chunks.erase(_chunks.begin() + victim + 1);
        }
    }

    // The config.chunks documents in key order.
    std::vector<BSONObj> documents() const {
        std::vector<BSONObj> docs;
        for (const Chunk& chunk : _chunks) {
            ChunkType doc;
            doc.setName(_ns + "-a_" + std::to_string(chunk.min));
            doc.setNs(_ns);
            doc.setMin(bound(chunk.min));
            doc.setMax(bound(chunk.max));
            doc.setVersion(chunk.version);
            doc.setShard(chunk.shard);
            docs.push_back(doc.toBSON());
        }
        return docs;
    }

private:
    struct Chunk {
        int min, max;
        std::string shard;
        ChunkVersion version;
    };
    static std::string shardName(unsigned index) {
        return "s" + std::to_string(index);
    }
    static unsigned shardIndex(const std::string& name) {
        return static_cast<unsigned>(name[1] - '0');
    }
    static BSONObj bound(int value) {
        return value == kLowest ? minKeyA() : value == kHighest ? maxKeyA() : keyA(value);
    }
    ChunkVersion bump(bool major) {
        if (major)
            _next.bumpMajor();
        else
            _next.bumpMinor();
        return _next;
    }

    const std::string _ns;
    std::mt19937& _random;
    std::vector<Chunk> _chunks;
    ChunkVersion _next;
};

}  // namespace sharding_test

}  // namespace telvo
