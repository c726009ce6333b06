// Chunk: the router's record of one chunk of a sharded collection, the
// half-open range [min, max) of shard-key values that one shard holds, with
// the version of its last change, whether it was found too big to move
// (jumbo), and an estimate of the bytes written into it since its last split
// check. Chunks are built from config.chunks documents or from their parts,
// belong to one ChunkManager (which outlives them and gives them their
// namespace and shard key), and are shared as pointers to a constant chunk.
// Everything but the jumbo flag and the written-bytes estimate is constant;
// those two change without a lock (a relaxed atomic; jumbo only turns on),
// so any number of threads may use one chunk.
//
// ChunkRange: a run of adjacent chunks on one shard, from the first one's
// min to the last one's max; immutable.
//
// Bounds and keys compare as BSON documents, field names included, with no
// ordering document.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/foundation/string_data.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

class BSONObjBuilder;

class Chunk {
public:
    // The maximum chunk size in bytes, process-wide.
    static std::atomic<int> MaxChunkSize;
    static constexpr int kDefaultMaxChunkSize = 64 * 1024 * 1024;
    // The most documents per chunk, asked of a shard as "maxChunkObjects".
    static std::atomic<int> maxObjectsPerChunk;
    // Whether the cluster write path reports written bytes to chunks.
    static std::atomic<bool> autoSplitEnabled;

    // Sets MaxChunkSize to sizeMB megabytes when that is 1 to 1024; false
    // and nothing changed otherwise.
    static bool setMaxChunkSizeMB(int sizeMB);
    // Sets MaxChunkSize from the "chunksize" document of config.settings,
    // when there is one and its "value" is a valid size; logs and ignores
    // any other value.
    static void refreshMaxChunkSize();

    // From a config.chunks document: "ns", "shard", "lastmod", "min", "max"
    // and "jumbo". Throws, in this order: 13129 (MsgAssertionException) for
    // a shard the registry lacks after a reload; verify "_lastmod.isSet()";
    // UserException 10170 "Chunk needs a ns", 13327 "Chunk ns must match
    // server ns", 10171 "Chunk needs a server", 10172 "Chunk needs a min",
    // 10173 "Chunk needs a max".
    Chunk(const ChunkManager* manager, BSONObj from);
    // Exactly these parts; not jumbo; no checks.
    Chunk(const ChunkManager* manager, const BSONObj& min, const BSONObj& max, const Shard& shard,
          const ChunkVersion& lastmod);

    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    const BSONObj& getMin() const {
        return _min;
    }
    const BSONObj& getMax() const {
        return _max;
    }
    const Shard& getShard() const {
        return _shard;
    }
    ChunkVersion lastmodVersion() const {
        return _lastmod;
    }
    bool isJumbo() const {
        return _jumbo.load(std::memory_order_relaxed);
    }
    const ChunkManager* getManager() const {
        return _manager;
    }
    // verify "_manager" without a manager.
    const std::string& getns() const;

    int dataWritten() const {
        return _dataWritten.load(std::memory_order_relaxed);
    }
    void setDataWritten(int bytes) const {
        _dataWritten.store(bytes, std::memory_order_relaxed);
    }

    // Asks the chunk's shard ("splitVector" on "admin") where the chunk
    // could be cut into chunks of chunkSizeBytes, at most maxPoints points
    // and maxObjects documents a chunk (0: no limit), and appends the owned
    // points in the shard's order. UserException 13345 when the shard
    // refuses; connection errors propagate.
    void requestSplitPoints(std::vector<BSONObj>& splitPoints, int chunkSizeBytes, int maxPoints,
                            int maxObjects) const;

    // Splitting. Each request goes to the chunk's shard over a pooled
    // connection, on "admin"; a refused command hands its connection back
    // before it throws, and any other exception discards the connection.

    // Adds bytes, just written into the chunk, to the estimate; once the
    // estimate passes a fifth of the manager's split threshold (nine tenths
    // of it for the first and last chunks), splits the chunk in two at the
    // shard's split point and, when the shard suggests it and balancing is
    // allowed, moves the new top chunk to the least loaded shard. True when
    // the chunk was split. Failures are logged, not thrown.
    bool checkAutoSplit(int bytesWritten) const;
    // Splits the chunk once: at the shard's first split point, or with
    // force at its median key; the first (last) chunk at the lowest
    // (highest) key its shard holds inside it. The point used, or an empty
    // document when the chunk was not split; res gets the split reply.
    // UserException 13345 / 13503 when the shard refuses split points / the
    // median key.
    BSONObj splitOnce(bool force, BSONObj& res) const;
    // Asks the shard to split the chunk at splitPoints ("splitChunk"); res
    // gets the reply. True when it did, the collection's manager then
    // reloaded; a refusal is logged and counted with the manager's split
    // heuristics. UserException, before anything is sent: 10165 without a
    // manager, 13332 without points, 13333 for 8192 points or more, 13003
    // for a chunk whose bounds are equal; 10190 without a config server.
    bool splitAt(const std::vector<BSONObj>& splitPoints, BSONObj& res) const;
    // Sets medianKey to the shard's median key of the chunk, when it gives
    // one; UserException 13503 when the shard refuses.
    void requestMedianKey(BSONObj& medianKey) const;
    // The shard key of the first (direction 1) or last (any other direction)
    // document of the collection on the chunk's shard, when that key lies
    // inside the chunk; otherwise the empty document. UserException 10163
    // for a backward search over a pattern with a non-numeric direction.
    BSONObj fetchEdgeKey(int direction) const;

    // Migration.

    // Asks the chunk's shard to move the chunk to `to` ("moveChunk"), at
    // most maxChunkSizeBytes of it, within maxTimeMS (0: no limit); res gets
    // the reply. True when the donor reports the move done; whenever the
    // donor answers, done or not, the collection's manager is reloaded.
    // UserException 10167, before anything is sent, when `to` is the chunk's
    // shard (same name and endpoint); 10190 without a config server;
    // connection errors propagate.
    bool moveAndCommit(const Shard& to, long long maxChunkSizeBytes, bool secondaryThrottle, bool waitForDelete,
                       int maxTimeMS, BSONObj& res) const;
    // The chunk's data size in bytes as the shard estimates it ("datasize");
    // UserException 10169 when the shard refuses.
    int fetchDataSize() const;
    // Marks the chunk jumbo, here at once and in config.chunks through the
    // cluster's write path; a failed write is only logged.
    void flagJumbo() const;

    // min <= key < max.
    bool containsPoint(const BSONObj& key) const;
    // Whether min (max) is the shard key's MinKey (MaxKey) bound: the
    // collection's first (last) chunk.
    bool startsAtMinBound() const;
    bool endsAtMaxBound() const;
    // Equal bounds; shards and versions take no part.
    bool operator==(const Chunk& other) const;

    // The chunk id: the "_id" of its config.chunks document.
    std::string id() const;
    // ns, "-", then for each field of min its name, "_" and its value's text.
    static std::string idFor(const std::string& ns, const BSONObj& min);

    // "ns: <ns>, shard: <shard>, lastmod: <version>, min: <min>, max: <max>".
    std::string toString() const;

    // Appends "_id", "lastmod", "lastmodEpoch", "ns", "min", "max" and
    // "shard": version when it is set, else the chunk's own (verify "0" when
    // neither is).
    void writeConfigDocument(BSONObjBuilder& to, const ChunkVersion& version) const;
    // Appends name: {min: <min>, max: <max>}.
    void appendBounds(StringData name, BSONObjBuilder& to) const;

    // A start for the written-bytes estimate, strictly between
    // -MaxChunkSize / 5 and MaxChunkSize / 5, from one generator for the
    // whole process, so that chunks built together start apart. Safe from
    // any thread.
    static int randomWrittenStart();

private:
    const ShardKeyPattern& shardKey() const;

    const ChunkManager* const _manager;
    BSONObj _min;
    BSONObj _max;
    Shard _shard;
    ChunkVersion _lastmod;
    mutable std::atomic<bool> _jumbo{false};
    mutable std::atomic<int> _dataWritten;
};

inline std::ostream& operator<<(std::ostream& out, const Chunk& chunk) {
    return out << chunk.toString();
}

class ChunkRange {
public:
    // The run [begin, end) of a chunk map; verify "begin != end".
    ChunkRange(ChunkMap::const_iterator begin, ChunkMap::const_iterator end);

    Shard getShard() const {
        return _shard;
    }
    const BSONObj& getMin() const {
        return _min;
    }
    const BSONObj& getMax() const {
        return _max;
    }
    const ChunkManager* getManager() const {
        return _manager;
    }
    // min <= key < max.
    bool containsPoint(const BSONObj& key) const;
    // "ChunkRange(min=<min>, max=<max>, shard=<shard>)".
    std::string toString() const;

private:
    const ChunkManager* _manager = nullptr;
    Shard _shard;
    BSONObj _min;
    BSONObj _max;
};

inline std::ostream& operator<<(std::ostream& out, const ChunkRange& range) {
    return out << range.toString();
}

}  // namespace telvo
