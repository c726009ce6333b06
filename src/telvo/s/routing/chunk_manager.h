// ChunkManager: the router's picture of one sharded collection: its
// namespace, its shard key pattern and whether that key is unique, every
// chunk keyed by its upper bound, the same chunks merged into runs that lie
// on one shard, the shards that hold the collection, and the highest chunk
// version of each shard and of the whole collection. It answers which chunk
// holds a key and which shards a range of keys or a query must reach.
//
// A manager is built and loaded (loadExistingRanges) by one thread before it
// is shared through a ChunkManagerPtr; after that its chunks, ranges, shards
// and versions never change, and any number of threads read it without
// locks. A newer layout is a new manager built from the old one (which
// copies the old chunks and reads only the changed chunk documents); the
// chunks and ranges it builds keep a plain pointer back to it. Only the
// split heuristics, the drop mutex and the route table (built by the first
// route after a load) change after loading, and they guard themselves.
//
// ChunkPtr and ChunkMap (chunk_route_table.h) are the shared chunks and the
// map of them, keyed by each chunk's upper bound under BSON document order
// with field names compared; the manager routes keys through a route table
// of that map when it can build one, and through the map itself otherwise.
// MaxShardVersionMap is the highest chunk version of each shard.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/client/chunk_version.h"
#include "telvo/db/key_set.h"
#include "telvo/foundation/mutex.h"
#include "telvo/s/routing/chunk_route_table.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shardkey.h"
#include "telvo/s/routing/split_heuristics.h"

namespace telvo {

class BSONObjBuilder;
class Chunk;
class ChunkManager;
class ChunkRange;

using MaxShardVersionMap = std::map<Shard, ChunkVersion>;
using ChunkManagerPtr = std::shared_ptr<ChunkManager>;
using ChunkRangeMap = std::map<BSONObj, std::shared_ptr<const ChunkRange>, KeySetComparator>;
using ShardSet = std::set<Shard>;

// The maximal runs of adjacent chunks of a chunk map that lie on one shard,
// keyed by each run's upper bound.
class ChunkRangeManager {
public:
    const ChunkRangeMap& ranges() const {
        return _ranges;
    }
    // Empties the ranges and builds them from all of chunkMap.
    void reloadAll(const ChunkMap& chunkMap);
    void clear() {
        _ranges.clear();
    }
    // Checks the ranges against each other and against the chunk map of the
    // manager that built them; a failed check logs the ranges and throws the
    // assertion naming it.
    void assertValid() const;

private:
    void _insertRange(ChunkMap::const_iterator begin, ChunkMap::const_iterator end);

    ChunkRangeMap _ranges;
};

class ChunkManager {
public:
    // Not a manager of any collection: sequence number 0.
    ChunkManager();
    // A newly sharded collection.
    ChunkManager(std::string ns, const ShardKeyPattern& pattern, bool unique);
    // From a config.collections document: "_id" (the namespace), "key",
    // "unique" and the collection's version; verify "_ns != \"\"" and
    // "! _key.key().isEmpty()" when the first two are missing.
    explicit ChunkManager(const BSONObj& collectionDoc);
    // To be loaded from oldManager's picture (verify it is not empty).
    explicit ChunkManager(ChunkManagerPtr oldManager);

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
    bool hasShardKey(const BSONObj& doc) const {
        return _key.hasShardKey(doc);
    }
    int numChunks() const {
        return static_cast<int>(_chunkMap.size());
    }
    ChunkMap getChunkMap() const {
        return _chunkMap;
    }
    const ChunkRangeManager& getChunkRanges() const {
        return _chunkRanges;
    }
    std::uint64_t getSequenceNumber() const {
        return _sequenceNumber;
    }
    SplitHeuristics& heuristics() const {
        return _heuristics;
    }
    void noteStaleMinor() const {
        _heuristics.noteStaleMinor(_ns);
    }
    // The written bytes, in bytes, past which a chunk of this manager asks
    // its shard for a split point: small while the collection has few
    // chunks, so that a new collection spreads early, up to MaxChunkSize
    // from 20 chunks on.
    int currentSplitThreshold() const;

    // Drops the collection on every shard that holds one of its chunks,
    // deletes its config.chunks documents and resets those shards' sharding
    // state, under the distributed lock named after the namespace, taken
    // without waiting. me is this manager, kept alive until the drop
    // returns; the manager itself is not changed. Drops through one manager
    // run one after another. Every failure throws: UserException 14022 when
    // the lock cannot be tried, 13331 when another holds it, 10174 when the
    // config servers are not all up, 16338 naming every shard whose drop
    // failed, 17001 when the chunk documents could not be deleted, 8071
    // when a shard refused the version reset; the lock is released on every
    // way out.
    void drop(ChunkManagerPtr me) const;

    // Loading. Fills a freshly built manager from config.chunks on
    // configServer (a connection-string text): at most three attempts, each
    // kept only when it is consistent and covers the key space without
    // gaps; then MsgAssertionException 13282. Errors reading the config
    // server or resolving shards propagate at once.
    void loadExistingRanges(const std::string& configServer);

    // Writes the config.chunks documents of a newly sharded collection: cut
    // at initPoints (or, without them, where primary's shard says a
    // non-empty collection should be cut), spread round-robin over
    // initShards (or primary alone), versions 1|0, 1|1, ... under a new
    // epoch. The manager stays empty, at 0|0 under that epoch, to be loaded.
    // UserException 13449 when the collection already has chunks;
    // MsgAssertionException 15903 when a write fails (the chunks written
    // before it remain).
    void createFirstChunks(const std::string& configServer, const Shard& primary,
                           const std::vector<BSONObj>* initPoints, const std::vector<Shard>* initShards);
    // The split points and shards createFirstChunks uses.
    void computeInitialSplits(const Shard& primary, const std::vector<BSONObj>* initPoints,
                              const std::vector<Shard>* initShards, std::vector<BSONObj>& splitPoints,
                              std::vector<Shard>& shards) const;

    // Appends "key", "unique" and "lastmodEpoch" for the collection's
    // config.collections document.
    void appendCollectionInfo(BSONObjBuilder& builder) const;

    // The collection's manager as the catalog holds it now, read again from
    // the config server when force; this manager is not changed.
    ChunkManagerPtr reload(bool force = true) const;

    // Routing.

    // The chunk that holds key. MsgAssertionException 8070 when no chunk
    // does; 13141 when the map disagrees with its chunk (after a forced
    // reload of the collection's manager). The pointer is the manager's own,
    // which lives as long as the manager: a caller that may outlive the
    // manager keeps a copy.
    const ChunkPtr& findIntersectingChunk(const BSONObj& key) const;
    const ChunkPtr& findChunkForDoc(const BSONObj& doc) const;
    // The first chunk, in key order, on shard; empty when there is none.
    ChunkPtr firstChunkOnShard(const Shard& shard) const;
    // Adds the shards of every range that the keys from min to max, both
    // inclusive, touch. MsgAssertionException 13507 when min lies at or
    // above the last range's upper bound.
    void getShardsForRange(ShardSet& shards, const BSONObj& min, const BSONObj& max) const;
    // Adds the shards that query must reach; at least one. UserException
    // 13501 for a near query, 13502 for another special query type;
    // MsgAssertionException 16068 when there are no ranges at all.
    void getShardsForQuery(ShardSet& shards, const BSONObj& query) const;
    void getAllShards(ShardSet& all) const;

    ChunkVersion getVersion() const {
        return _version;
    }
    // The highest chunk version of the shard (by name); 0|0 with the
    // collection's epoch when it holds none.
    ChunkVersion getVersion(const Shard& shard) const;
    ChunkVersion getVersion(const std::string& shardName) const;

    // Both managers give shard the same version.
    bool compatibleWith(const ChunkManager& other, const Shard& shard) const;
    bool compatibleWith(const ChunkManagerPtr& other, const Shard& shard) const;
    // This manager has a chunk of the same bounds on the same shard.
    bool compatibleWith(const Chunk& other) const;

    // "ChunkManager: <ns> key:<pattern>", then a tab and a chunk per line.
    std::string toString() const;

private:
    bool _load(const std::string& configServer, ChunkMap& chunkMap, ShardSet& shards,
               MaxShardVersionMap& shardVersions, const ChunkManagerPtr& oldManager);
    bool _isValid(const ChunkMap& chunkMap) const;
    // The route table of the chunk map, built by the first call after a
    // load, under _routesMutex; a manager that never routes never builds
    // one.
    const ChunkRouteTable& _routeTable() const;
    // The chunk that holds key, found through routes, which must be usable;
    // null when the table finds no chunk that holds it, which the map's own
    // search then answers with its error.
    const ChunkPtr* _routedChunk(const ChunkRouteTable& routes, const ShardKeyView& key) const;

    std::string _ns;
    ShardKeyPattern _key;
    bool _unique = false;
    ChunkMap _chunkMap;
    mutable ChunkRouteTable _routes;
    mutable std::atomic<bool> _routesBuilt{false};
    mutable mutex _routesMutex{"ChunkManager::routes"};
    ChunkRangeManager _chunkRanges;
    ShardSet _shards;
    MaxShardVersionMap _shardVersions;
    ChunkVersion _version;
    ChunkManagerPtr _oldManager;
    mutable mutex _mutex{"ChunkManager"};
    std::uint64_t _sequenceNumber = 0;
    mutable SplitHeuristics _heuristics;
};

}  // namespace telvo
