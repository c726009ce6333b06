// CollectionMetadata: a shard's view of one sharded collection: its shard
// key pattern, the chunks this shard owns, the ranges an incoming migration
// is bringing in (pending, not owned), the shard's version of the collection
// and the highest version of the collection the shard knows.
//
// An instance is filled by the metadata loader or by a clone operation of an
// older instance on one thread, and is never changed once anyone else sees
// it: every change makes a new instance (the clone* operations), and the
// sharding state swaps its shared pointer. Any number of threads may query a
// shared instance at once, without locks.
//
// Invariants: no two entries of a map overlap and no pending range overlaps
// a chunk; the runs map is exactly the chunks joined where one's upper bound
// equals the next one's lower bound. An empty key pattern stands for an
// unsharded collection, whose every key belongs to this shard.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref.h"
#include "telvo/client/chunk_version.h"
#include "telvo/db/catalog/collection_sharding_view.h"
#include "telvo/s/routing/range_arithmetic.h"

namespace telvo {

class BSONObjBuilder;
class ChunkType;
class MetadataLoader;

class CollectionMetadata final : public CollectionShardingView {
public:
    // Versions 0|0 without epoch, no key pattern, three empty maps.
    CollectionMetadata();
    ~CollectionMetadata() override;

    CollectionMetadata(const CollectionMetadata&) = delete;
    CollectionMetadata& operator=(const CollectionMetadata&) = delete;

    // The clone operations: a new instance that differs from this one by
    // one change, or null when the change is refused; the refusal's message
    // then goes to *errMsg (when given) and to the warning log. On success
    // *errMsg is left as it was.

    // The chunk leaves this shard (a migration's donor commit). The last
    // chunk can only leave with a zero new shard version; any other only
    // with a new shard version above the current one.
    std::unique_ptr<CollectionMetadata> cloneRemovingChunk(const ChunkType& chunk,
                                                           const ChunkVersion& newShardVersion,
                                                           std::string* errMsg) const;

    // The chunk joins this shard with the new, non-zero shard version.
    std::unique_ptr<CollectionMetadata> cloneAddingChunk(const ChunkType& chunk,
                                                         const ChunkVersion& newShardVersion,
                                                         std::string* errMsg) const;

    // The range becomes pending; pending ranges it overlaps are forgotten.
    std::unique_ptr<CollectionMetadata> cloneAddingPending(const ChunkType& pending, std::string* errMsg) const;

    // The pending range, exactly as noted, is forgotten.
    std::unique_ptr<CollectionMetadata> cloneRemovingPending(const ChunkType& pending, std::string* errMsg) const;

    // The chunk is cut at each split key, in order; the pieces get the new
    // shard version's minor and its successors, the last piece's being the
    // new instance's shard version.
    std::unique_ptr<CollectionMetadata> cloneSplittingChunk(const ChunkType& chunk,
                                                            const std::vector<BSONObj>& splitKeys,
                                                            const ChunkVersion& newShardVersion,
                                                            std::string* errMsg) const;

    // The adjacent chunks exactly covering [minKey, maxKey), at least two,
    // become one chunk.
    std::unique_ptr<CollectionMetadata> cloneMergingRange(const BSONObj& minKey,
                                                          const BSONObj& maxKey,
                                                          const ChunkVersion& newShardVersion,
                                                          std::string* errMsg) const;

    // CollectionShardingView. One ordered search of the chunk runs (of the
    // pending ranges) and at most two comparisons; no allocation.
    bool keyBelongsToMe(const BSONObj& key) const override;
    bool keyIsPending(const BSONObj& key) const override;
    BSONObj getKeyPattern() const override {
        return _keyPattern;
    }

    // Whether key has exactly the key pattern's field names at its top level
    // (a dotted name is one literal name), in any order.
    bool isValidKey(const BSONObj& key) const;

    // The chunk holding lookupKey, else the first chunk above it: its bounds
    // (owned copies) go to chunk's min and max. False above the last chunk.
    bool getNextChunk(const BSONObj& lookupKey, ChunkType* chunk) const;

    // The gap between chunks and pending ranges at or above lookupKey: its
    // bounds go to range's minKey and maxKey, the rest of range is left as
    // it was. The gap may begin below lookupKey; callers go on from its
    // maxKey. False for an unsharded collection or when no gap remains.
    bool findNextOrphanRange(const BSONObj& lookupKey, NamespaceKeyRange* range) const;

    // Each key-pattern field set to MinKey (MaxKey); empty when unsharded.
    BSONObj getMinKeyDocument() const;
    BSONObj getMaxKeyDocument() const;

    // {collVersion, collVersionEpoch, shardVersion, shardVersionEpoch,
    // keyPattern, chunks: [[min, max]...], pending: [[min, max]...]}.
    void toBSON(BSONObjBuilder& builder) const;
    BSONObj toBSON() const;
    // " CollectionManager version: <shard version> key: <key pattern>"
    // followed by the chunk runs "<min> -> <max>", joined by ", ".
    std::string toString() const;

    // The parsed key-pattern fields, in key-pattern order.
    const std::vector<std::unique_ptr<FieldRef>>& getKeyPatternFields() const {
        return _keyFields;
    }
    ChunkVersion getShardVersion() const {
        return _shardVersion;
    }
    ChunkVersion getCollVersion() const {
        return _collVersion;
    }
    std::size_t getNumChunks() const {
        return _chunksMap.size();
    }

private:
    friend class MetadataLoader;
    // Tests fill instances directly, as the loader does.
    friend class CollectionMetadataFiller;

    // Once, with the key pattern set and no fields parsed yet.
    void parseKeyPatternFields();
    // Once, with the chunks final and no runs built yet.
    void rebuildRanges();
    // A new instance with this one's key pattern and a copy of its chunks
    // and pending ranges (and of its runs when copyRanges), and its versions.
    std::unique_ptr<CollectionMetadata> cloneBase(bool copyRanges) const;

    // The highest chunk version of the collection this shard knows,
    // whichever shard holds that chunk.
    ChunkVersion _collVersion;
    // The highest version among this shard's chunks; zero without chunks.
    ChunkVersion _shardVersion;
    BSONObj _keyPattern;
    std::vector<std::unique_ptr<FieldRef>> _keyFields;
    RangeMap _pendingMap;
    RangeMap _chunksMap;
    // The chunks joined into maximal runs of touching chunks.
    RangeMap _rangesMap;
};

using CollectionMetadataPtr = std::shared_ptr<const CollectionMetadata>;

}  // namespace telvo
