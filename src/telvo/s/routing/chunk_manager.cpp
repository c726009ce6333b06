/*
 * Keeps the routing data of one sharded collection: which shard owns which part of the shard key's
 * range. loadExistingRanges has _load build a chunk map from the config server, checks it with
 * _isValid and only then installs it with the ranges, shard set and shard versions that belong to
 * it. Lookups of one key go through a route table built on first use and fall back to the chunk
 * map, while queries are turned into key bounds and matched against the merged ranges. Both maps
 * are keyed by exclusive upper bound, so upper_bound finds the entry that can hold a key.
 * createFirstChunks only writes chunk documents and leaves the chunk map empty.
 */
#include "telvo/s/routing/chunk_manager.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/query/queryutil.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/cm_config_diff_tracker.h"

namespace telvo {

namespace {

// Feeds every manager's sequence number; it starts at 1 before the program's
// entry point, so the first manager of the process gets 2, and wraps after
// 2^32 - 1.
std::atomic<std::uint32_t> nextSequenceNumber{1};

std::uint64_t newSequenceNumber() {
    // The addition happens in 32 bits, before the result is widened, so the returned number equals
    // the counter's new value even at the wrap.
    return nextSequenceNumber.fetch_add(1) + 1;
}

constexpr int kLoadAttempts = 3;
// Multiplied by the number of the attempt, so the pause grows: 10 ms after the first failure, 20
// ms after the second.
constexpr int kLoadRetrySleepMillis = 10;
constexpr double kConfigChunkCountTimeoutSeconds = 30;

// Every field of doc has type t; true for the empty document.
bool allOfType(BSONType t, const BSONObj& doc) {
    for (BSONObjIterator it(doc); it.hasMore();) {
        if (it.next().type() != t)
            return false;
    }
    return true;
}

// verify with the expression's text as the checks of the chunk and range
// maps have always named it.
void verifyNamed(bool ok, const char* expression) {
    if (!ok)
        verifyFailed(expression, __FILE__, __LINE__);
}

// Writes "<expression>: <value>" to standard output as a line of its own,
// flushed: the diagnosis of an inconsistent chunk or range map.
template <class Value>
void printDiagnostic(const char* expression, const Value& value) {
    std::cout << expression << ": " << value << std::endl;
}

// The query of the collection ns's config.chunks documents: {ns: <ns>}.
BSONObj chunksOfNamespace(const std::string& ns) {
    return BSONObjBuilder().append(ChunkType::ns.name(), ns).obj();
}

}  // namespace

// Rebuilds the ranges from nothing; an empty chunk map leaves no ranges.
void ChunkRangeManager::reloadAll(const ChunkMap& chunkMap) {
    _ranges.clear();
    _insertRange(chunkMap.begin(), chunkMap.end());
}

// Merges each run of neighbouring chunks on one shard into a single range. Chunks on shards A, A,
// B, A give three ranges, A, B and A: the last chunk is not joined to the first two because B lies
// between them.
void ChunkRangeManager::_insertRange(ChunkMap::const_iterator begin, ChunkMap::const_iterator end) {
    while (begin != end) {
        const Shard& shard = begin->second->getShard();
        ChunkMap::const_iterator runEnd = begin;
        while (runEnd != end && runEnd->second->getShard() == shard)
            ++runEnd;
        auto range = std::make_shared<const ChunkRange>(begin, runEnd);
        // Keyed by the exclusive upper bound, as the chunk map is; getShardsForRange and
        // assertValid rely on that for their searches.
        _ranges[range->getMax()] = std::move(range);
        // The inner loop has advanced at least once, since the first chunk matches its own shard,
        // so the outer loop always moves on.
        begin = runEnd;
    }
}

// Checks the ranges by themselves first, then against the manager's chunks. A failed check prints
// the ranges and passes the exception on; a map without ranges passes at once.
void ChunkRangeManager::assertValid() const {
    if (_ranges.empty())
        return;
    try {
        // Comes first because the checks below dereference these pointers.
        for (const auto& entry : _ranges)
            verifyNamed(entry.second != nullptr, "it->second");
        verifyNamed(allOfType(MinKey, _ranges.begin()->second->getMin()),
              "allOfType(MinKey, _ranges.begin()->second->getMin())");
        verifyNamed(allOfType(MaxKey, std::prev(_ranges.end())->second->getMax()),
              "allOfType(MaxKey, boost::prior(_ranges.end())->second->getMax())");
        // Each range must begin exactly where the one before it ends, so that there is neither a
        // gap nor an overlap.
        for (auto last = _ranges.begin(), it = std::next(last); it != _ranges.end(); last = it++)
            verifyNamed(it->second->getMin().equal(last->second->getMax()), "it->second->getMin() == last->second->getMax()");
        for (const auto& entry : _ranges)
            verifyNamed(entry.first.equal(entry.second->getMax()), "it->first == it->second->getMax()");

        const ChunkMap chunkMap = _ranges.begin()->second->getManager()->getChunkMap();
        for (const auto& entry : chunkMap) {
            const Chunk& chunk = *entry.second;
            // The two searches must meet at one range. With ranges ending at 10 and 20, the chunk
            // from 5 to 10 gets the range ending at 10 from both. The max is exclusive and so
            // needs lower_bound: upper_bound(10) would give the range ending at 20.
            const auto min = _ranges.upper_bound(chunk.getMin());
            const auto max = _ranges.lower_bound(chunk.getMax());
            verifyNamed(min != _ranges.end(), "min != _ranges.end()");
            verifyNamed(max != _ranges.end(), "max != _ranges.end()");
            verifyNamed(min == max, "min == max");
            verifyNamed(min->second->getShard() == chunk.getShard(), "min->second->getShard() == chunk->getShard()");
            verifyNamed(min->second->containsPoint(chunk.getMin()), "min->second->containsPoint( chunk->getMin() )");
            // A chunk that ends its range has a max that the range does not contain, hence the
            // second alternative.
            verifyNamed(min->second->containsPoint(chunk.getMax()) || min->second->getMax().equal(chunk.getMax()),
                  "min->second->containsPoint( chunk->getMax() ) || (min->second->getMax() == chunk->getMax())");
        }
    } catch (...) {
        error() << "\t invalid ChunkRangeMap! printing ranges:";
        for (const auto& entry : _ranges)
            std::cout << entry.first.toString() << ": " << entry.second->toString() << std::endl;
        throw;
    }
}

ChunkManager::ChunkManager() : _key(BSONObj()) {}

ChunkManager::ChunkManager(std::string ns, const ShardKeyPattern& pattern, bool unique)
    : _ns(std::move(ns)), _key(pattern), _unique(unique), _sequenceNumber(newSequenceNumber()) {}

// A missing or wrongly typed namespace or key pattern becomes an empty value here, and the checks
// in the body then reject it.
ChunkManager::ChunkManager(const BSONObj& collectionDoc)
    : _ns(collectionDoc.getField(CollectionType::ns.name()).type() == String
              ? collectionDoc.getField(CollectionType::ns.name()).str()
              : std::string()),
      _key(collectionDoc.getField(CollectionType::keyPattern.name()).type() == Object
               ? collectionDoc.getField(CollectionType::keyPattern.name()).embeddedObject().getOwned()
               : BSONObj()),
      _unique(collectionDoc.getField(CollectionType::unique.name()).trueValue()),
      _sequenceNumber(newSequenceNumber()) {
    verifyNamed(_ns != "", "_ns != \"\"");
    verifyNamed(!_key.key().isEmpty(), "! _key.key().isEmpty()");
    _version = ChunkVersion::fromBSON(collectionDoc);
}

// Prepares a manager that will load on top of an older one. Members are initialised in the order
// the class declares them, so _oldManager, which moves the argument away, has to be declared after
// the three members that read it. The null tests let a null argument get as far as the verify in
// the body.
ChunkManager::ChunkManager(ChunkManagerPtr oldManager)
    : _ns(oldManager ? oldManager->getns() : std::string()),
      _key(oldManager ? oldManager->getShardKey() : ShardKeyPattern(BSONObj())),
      _unique(oldManager && oldManager->isUnique()),
      _oldManager(std::move(oldManager)),
      _sequenceNumber(newSequenceNumber()) {
    verify(_oldManager);
}

// Tries up to kLoadAttempts times to read a consistent set of chunks, and throws 13282 if none is
// found. It replaces the members without taking a lock, so it has to finish before other threads
// use the manager.
void ChunkManager::loadExistingRanges(const std::string& configServer) {
    for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
        const Timer timer;
        // Fresh for each attempt, so a rejected load leaves nothing behind in the next one or in
        // the installed maps. _version is the exception: _load writes it directly and sets it
        // again at its start.
        ChunkMap chunkMap;
        ShardSet shards;
        MaxShardVersionMap shardVersions;
        const bool loaded = _load(configServer, chunkMap, shards, shardVersions, _oldManager);
        if (loaded) {
            log() << "ChunkManager: time to load chunks for " << _ns << ": " << timer.millis() << "ms"
                  << " sequenceNumber: " << _sequenceNumber << " version: " << _version.toString()
                  << " based on: " << (_oldManager ? _oldManager->getVersion().toString() : "(empty)");
            if (_isValid(chunkMap)) {
                _chunkMap.swap(chunkMap);
                // The route table yields iterators into _chunkMap, so one built over the previous
                // contents must be dropped; _routeTable builds the next on demand.
                _routes = ChunkRouteTable();
                _routesBuilt.store(false, std::memory_order_relaxed);
                _shards.swap(shards);
                _shardVersions.swap(shardVersions);
                // Must follow the swap, because the ranges are built from the installed map.
                _chunkRanges.reloadAll(_chunkMap);
                // Only a successful load lets go of the old manager, since a retry starts from its
                // chunks again. Keeping it longer would hold a chain of earlier managers in
                // memory.
                _oldManager.reset();
                return;
            }
        }
        warning() << "ChunkManager loaded an invalid config for " << _ns << ", trying again";
        sleepmillis(kLoadRetrySleepMillis * attempt);
    }
    // The message spells out the number of attempts, so it has to change together with
    // kLoadAttempts.
    massertFailed(13282,
                  "Couldn't load a valid config for " + _ns + " after 3 attempts. Please try again.");
}

// Fills the caller's containers and _version. True means the result can be validated, which
// includes an empty result; false asks loadExistingRanges for another attempt.
bool ChunkManager::_load(const std::string& configServer, ChunkMap& chunkMap, ShardSet& shards,
                         MaxShardVersionMap& shardVersions, const ChunkManagerPtr& oldManager) {
    _version = ChunkVersion(0, 0, _version.epoch());

    // With a usable old manager the load starts from its version, shard versions and chunks, and
    // the differ applies changes on top of them.
    if (oldManager && oldManager->getVersion().isSet()) {
        _version = oldManager->getVersion();
        shardVersions = oldManager->_shardVersions;
        // The copies keep the old chunks' written-bytes estimates, so that a
        // reload does not restart the split accounting; the jumbo flag comes
        // back when the chunk's document is read again.
        const ChunkMap oldChunks = oldManager->getChunkMap();
        for (const auto& entry : oldChunks) {
            const Chunk& old = *entry.second;
            // Chunks are rebuilt rather than shared because each refers to its manager, which must
            // now be this one.
            auto chunk = std::make_shared<const Chunk>(this, old.getMin(), old.getMax(), old.getShard(),
                                                       old.lastmodVersion());
            chunk->setDataWritten(old.dataWritten());
            // The old map is walked in ascending order, so each chunk belongs at the end and the
            // hint spares a search.
            chunkMap.emplace_hint(chunkMap.end(), chunk->getMax(), std::move(chunk));
        }
        LOG(2) << "loading chunk manager for collection " << _ns << " using old chunk manager w/ version "
               << _version.toString() << " and " << oldChunks.size() << " chunks";
    }

    CMConfigDiffTracker differ(this);
    differ.attach(_ns, chunkMap, _version, shardVersions);
    const int diffsApplied = differ.calculateConfigDifference(configServer);

    if (diffsApplied > 0) {
        LOG(2) << "loaded " << diffsApplied << " chunks into new chunk manager for " << _ns << " with version "
               << _version.toString();
        // The shard set is derived from the shard versions, so a shard is listed just when it has
        // a version entry.
        for (const auto& entry : shardVersions)
            shards.insert(entry.first);
        return true;
    }
    // Zero is taken to mean that the collection has no chunks. Whatever was copied from the old
    // manager is dropped, and the empty map counts as a successful load.
    if (diffsApplied == 0) {
        warning() << "no chunks found when reloading " << _ns << ", previous version was " << _version.toString();
        chunkMap.clear();
        shardVersions.clear();
        _version = ChunkVersion(0, 0, OID());
        return true;
    }
    // What remains is a negative result. If the differ saw no valid change at all, the epoch is
    // taken to have changed: the load succeeds with no chunks. If some were valid, the chunks are
    // inconsistent and the load is tried again.
    const bool epochChanged = differ.validDiffCount() == 0;
    if (epochChanged) {
        warning() << "major change in chunk information found when reloading " << _ns
                  << ", previous version was " << _version.toString();
    } else {
        warning() << "inconsistent chunks found when reloading " << _ns << ", previous version was "
                  << _version.toString() << ", this should be rare";
    }
    chunkMap.clear();
    shardVersions.clear();
    _version = ChunkVersion(0, 0, OID());
    return epochChanged;
}

// Accepts an empty map, or chunks that run without gap or overlap from all MinKey to all MaxKey,
// so that a key below the upper end has exactly one chunk. Chunks MinKey to 10 and 12 to MaxKey
// fail, because 12 is not 10.
bool ChunkManager::_isValid(const ChunkMap& chunkMap) const {
    if (chunkMap.empty())
        return true;
    if (!allOfType(MinKey, chunkMap.begin()->second->getMin())) {
        log() << "ChunkManager::_isValid failed: allOfType(MinKey, chunkMap.begin()->second->getMin())";
        return false;
    }
    if (!allOfType(MaxKey, std::prev(chunkMap.end())->second->getMax())) {
        log() << "ChunkManager::_isValid failed: allOfType(MaxKey, boost::prior(chunkMap.end())->second->getMax())";
        return false;
    }
    for (auto last = chunkMap.begin(), it = std::next(last); it != chunkMap.end(); last = it++) {
        if (it->second->getMin().equal(last->second->getMax()))
            continue;
        printDiagnostic("last->second->toString()", last->second->toString());
        printDiagnostic("it->second->toString()", it->second->toString());
        printDiagnostic("it->second->getMin()", it->second->getMin().toString());
        printDiagnostic("last->second->getMax()", last->second->getMax().toString());
        log() << "ChunkManager::_isValid failed: it->second->getMin() == last->second->getMax()";
        return false;
    }
    return true;
}

// Chooses the split points and the shards for createFirstChunks. Given points are used as they
// are; otherwise the primary is asked for points if it holds documents. There is one chunk more
// than there are points.
void ChunkManager::computeInitialSplits(const Shard& primary, const std::vector<BSONObj>* initPoints,
                                        const std::vector<Shard>* initShards, std::vector<BSONObj>& splitPoints,
                                        std::vector<Shard>& shards) const {
    verify(_chunkMap.size() == 0);
    const Chunk whole(this, _key.minBound(), _key.maxBound(), primary, ChunkVersion(0, 0, OID()));

    if (!initPoints || initPoints->empty()) {
        ScopedDbConnection conn(primary.getConnString(), 0);
        const unsigned long long numObjects = conn->count(_ns, BSONObj(), 0, 0, 0);
        conn.done();
        if (numObjects > 0)
            whole.requestSplitPoints(splitPoints, Chunk::MaxChunkSize.load(std::memory_order_relaxed), 0, 0);
        // Without given points all chunks go to the primary, and initShards is not looked at.
        shards.push_back(primary);
        return;
    }

    // Neighbouring points become the bounds of a chunk, so they have to be ascending and distinct:
    // 20, 10 must become 10, 20, and a repeated point would make a chunk whose min equals its max.
    const KeySet orderedPoints(initPoints->begin(), initPoints->end());
    splitPoints.insert(splitPoints.end(), orderedPoints.begin(), orderedPoints.end());
    if (initShards && !initShards->empty())
        shards.insert(shards.end(), initShards->begin(), initShards->end());
    else
        shards.push_back(primary);
}

void ChunkManager::createFirstChunks(const std::string& configServer, const Shard& primary,
                                     const std::vector<BSONObj>* initPoints, const std::vector<Shard>* initShards) {
    std::vector<BSONObj> splitPoints;
    std::vector<Shard> shards;
    computeInitialSplits(primary, initPoints, initShards, splitPoints, shards);

    ChunkVersion version;
    version.renewEpoch();
    // The new epoch is kept while the version is set to 1|0, the version of the first chunk.
    version = ChunkVersion(1, 0, version.epoch());

    log() << "going to create " << splitPoints.size() + 1 << " chunk(s) for: " << _ns << " using new epoch "
          << version.epoch().toString();

    {
        ScopedDbConnection conn(configServer, kConfigChunkCountTimeoutSeconds);
        // Chunk documents already present for the namespace stop the call with 13449 before
        // anything is written.
        const unsigned long long existing = conn->count(ChunkType::ConfigNS, chunksOfNamespace(_ns), 0, 0, 0);
        uassert(13449, "collection " + _ns + " already sharded with " + std::to_string(existing) + " chunks",
                existing == 0);
        conn.done();
    }

    // n points give n + 1 chunks, dealt to the shards in turn. Points 10 and 20 with shards A and
    // B give MinKey to 10 on A at 1|0, 10 to 20 on B at 1|1, and 20 to MaxKey on A at 1|2.
    for (size_t i = 0; i <= splitPoints.size(); ++i) {
        const BSONObj& min = i == 0 ? _key.minBound() : splitPoints[i - 1];
        const BSONObj& max = i < splitPoints.size() ? splitPoints[i] : _key.maxBound();
        const Chunk chunk(this, min, max, shards[i % shards.size()], version);

        BSONObjBuilder chunkDoc;
        chunk.writeConfigDocument(chunkDoc, ChunkVersion());
        const Status written = catalogFace().clusterUpdate(
            ChunkType::ConfigNS, BSONObjBuilder().append(ChunkType::name.name(), chunk.id()).obj(), chunkDoc.obj(),
            true, false);
        version.bumpMinor();
        if (!written.isOK()) {
            const std::string message = "creating first chunks failed. result: " + written.reason();
            error() << message;
            massertFailed(15903, message);
        }
    }

    // This object still has no chunks, hence 0|0. The epoch is kept because _load carries it into
    // the version it starts from.
    _version = ChunkVersion(0, 0, version.epoch());
}

void ChunkManager::appendCollectionInfo(BSONObjBuilder& builder) const {
    // The constructor taking a collection document reads the key pattern and the unique flag under
    // these same field names.
    builder.append(CollectionType::keyPattern.name(), _key.key());
    builder.appendBool(CollectionType::unique.name(), _unique);
    _version.appendEpochTo(builder, "lastmod");
}

// Lets a small collection split early so that it soon has chunks to spread. With a maximum of 64
// MB, one chunk gives 1 KB, two give 512 KB, five give 16 MB, fifteen give 32 MB, and twenty or
// more the full 64 MB.
int ChunkManager::currentSplitThreshold() const {
    constexpr int kFirstSplitThresholdBytes = 1024;
    constexpr int kSecondSplitThresholdBytes = 512 * 1024;
    constexpr int kLeastSplitThresholdBytes = 1024 * 1024;
    const int maxChunkSize = Chunk::MaxChunkSize.load(std::memory_order_relaxed);
    const int chunks = numChunks();
    if (chunks <= 1)
        return kFirstSplitThresholdBytes;
    if (chunks == 2)
        return kSecondSplitThresholdBytes;
    if (chunks < 10)
        return std::max(maxChunkSize / 4, kLeastSplitThresholdBytes);
    if (chunks < 20)
        return std::max(maxChunkSize / 2, kLeastSplitThresholdBytes);
    return maxChunkSize;
}

// Asks the catalog for a manager of the same namespace; this object itself is not changed.
ChunkManagerPtr ChunkManager::reload(bool force) const {
    return catalogFace().getChunkManager(_ns, force, false);
}

// Builds the table once, on the first lookup. The acquire load pairs with the release store, so a
// thread that sees the flag set also sees the finished table without taking the mutex.
const ChunkRouteTable& ChunkManager::_routeTable() const {
    if (!_routesBuilt.load(std::memory_order_acquire)) {
        mutex::Guard guard(_routesMutex);
        // Another thread may have built the table while this one waited for the mutex. The mutex
        // already orders the two, so a relaxed load is enough.
        if (!_routesBuilt.load(std::memory_order_relaxed)) {
            _routes = ChunkRouteTable(_key, _chunkMap);
            _routesBuilt.store(true, std::memory_order_release);
        }
    }
    return _routes;
}

// Null means that the table has no answer and the caller should search the chunk map. Otherwise
// the pointer leads to the entry inside _chunkMap.
const ChunkPtr* ChunkManager::_routedChunk(const ChunkRouteTable& routes, const ShardKeyView& key) const {
    const auto it = routes.chunkHolding(key);
    return it == _chunkMap.end() ? nullptr : &it->second;
}

// Never returns a null chunk: a key without a chunk throws. The reference points into _chunkMap,
// so the manager must outlive its use.
const ChunkPtr& ChunkManager::findIntersectingChunk(const BSONObj& key) const {
    const ChunkRouteTable& routes = _routeTable();
    ShardKeyView view;
    if (routes.usable() && _key.viewOfKey(key, &view)) {
        if (const ChunkPtr* chunk = _routedChunk(routes, view))
            return *chunk;
    }
    // Finds the first chunk whose max is above the key. With chunks ending at 10 and 20, key 10
    // gets the one ending at 20, since a max is exclusive. A key equal to the last max finds
    // nothing and ends in 8070.
    const auto it = _chunkMap.upper_bound(key);
    if (it != _chunkMap.end()) {
        const ChunkPtr& chunk = it->second;
        if (chunk->containsPoint(key))
            return chunk;
        printDiagnostic("foo", it->first.toString());
        printDiagnostic("*c", chunk->toString());
        printDiagnostic("point", key.toString());
        // Forces a refresh through the catalog before throwing, so that a later request can work
        // with newly loaded chunks.
        reload(true);
        massertFailed(13141, "Chunk map pointed to incorrect chunk");
    }
    massertFailed(8070, "couldn't find a chunk intersecting: " + key.toString() + " for ns: " + _ns +
                            " at version: " + _version.toString() +
                            ", number of chunks: " + std::to_string(_chunkMap.size()));
}

// Tries a view of the key taken from the document first. The key object is only extracted when the
// table is unusable, no view can be taken or the table has no answer.
const ChunkPtr& ChunkManager::findChunkForDoc(const BSONObj& doc) const {
    const ChunkRouteTable& routes = _routeTable();
    ShardKeyView key;
    if (routes.usable() && _key.extractKeyView(doc, &key)) {
        if (const ChunkPtr* chunk = _routedChunk(routes, key))
            return *chunk;
    }
    return findIntersectingChunk(_key.extractKey(doc));
}

// First in key order; null when the shard holds no chunk.
ChunkPtr ChunkManager::firstChunkOnShard(const Shard& shard) const {
    for (const auto& entry : _chunkMap) {
        if (entry.second->getShard() == shard)
            return entry.second;
    }
    return ChunkPtr();
}

// Adds to shards without clearing it, so getShardsForQuery can gather the results of several
// bounds. Throws 13507 when min is not below the last range's max.
void ChunkManager::getShardsForRange(ShardSet& shards, const BSONObj& min, const BSONObj& max) const {
    const ChunkRangeMap& ranges = _chunkRanges.ranges();
    auto it = ranges.upper_bound(min);
    auto end = ranges.upper_bound(max);
    massert(13507, "no chunks found between bounds " + min.toString() + " and " + max.toString(),
            it != ranges.end());
    // max is inclusive: the range that holds it, or begins at it, counts.
    if (end != ranges.end())
        ++end;
    for (; it != end; ++it) {
        shards.insert(it->second->getShard());
        // Once every shard of the collection is in the set, further ranges cannot add another.
        if (shards.size() == _shards.size())
            return;
    }
}

// Turns each clause of the query into bounds on the shard key and collects the shards of the
// ranges they touch.
void ChunkManager::getShardsForQuery(ShardSet& shards, const BSONObj& query) const {
    OrClauseQueue clauses(_ns.c_str(), query, false);

    const SpecialIndexMap special = clauses.special();
    if (special.count("2d") || special.count("2dsphere")) {
        for (BSONObjIterator it(query); it.hasMore();) {
            const BSONElement field = it.next();
            uassert(13501, "use geoNear command rather than $near query",
                    field.embeddedMatchOperator() != BSONObj::opNEAR);
        }
    } else if (!special.empty()) {
        uassertFailed(13502, "unrecognized special query type: " + special.toString());
    }

    const std::string firstKeyField = _key.key().firstElement().fieldName();
    do {
        const std::unique_ptr<FieldRangeSetPair> clauseRanges = clauses.topPair();
        const FieldRangeSet& singleKey = clauseRanges->singleKeySet();
        // Without a restriction on the first key field, the bounds cannot narrow the search, so
        // the whole key range is taken and further clauses cannot add to it.
        if (singleKey.range(firstKeyField.c_str()).isUniversal()) {
            getShardsForRange(shards, _key.minBound(), _key.maxBound());
            return;
        }
        // A clause that cannot match on the shard key adds no shard.
        if (singleKey.matchPossibleForIndex(_key.key())) {
            for (const auto& bounds : _key.boundList(singleKey)) {
                getShardsForRange(shards, bounds.first, bounds.second);
                if (shards.size() == _shards.size())
                    return;
            }
        }
        if (clauses.hasMoreClauses())
            clauses.popClauseSingleKey();
    } while (clauses.hasMoreClauses());

    // A query that can match nothing still gets one shard, that of the lowest range, so the caller
    // has somewhere to send it.
    if (shards.empty()) {
        massert(16068, "no chunk ranges available", !_chunkRanges.ranges().empty());
        shards.insert(_chunkRanges.ranges().begin()->second->getShard());
    }
}

void ChunkManager::getAllShards(ShardSet& all) const {
    all.insert(_shards.begin(), _shards.end());
}

ChunkVersion ChunkManager::getVersion(const Shard& shard) const {
    const auto it = _shardVersions.find(shard);
    if (it != _shardVersions.end())
        return it->second;
    // A shard without chunks is at 0|0 in the collection's epoch, so it can still be compared with
    // another manager's version.
    return ChunkVersion(0, 0, _version.epoch());
}

ChunkVersion ChunkManager::getVersion(const std::string& shardName) const {
    return getVersion(Shard(shardName, std::string()));
}

bool ChunkManager::compatibleWith(const ChunkManager& other, const Shard& shard) const {
    const ChunkVersion mine = getVersion(shard);
    const ChunkVersion theirs = other.getVersion(shard);
    return mine.epochCompatible(theirs) && mine.sameVersion(theirs);
}

bool ChunkManager::compatibleWith(const ChunkManagerPtr& other, const Shard& shard) const {
    return other && compatibleWith(*other, shard);
}

// True when this manager has a chunk with the same bounds on the same shard; chunk versions are
// not compared. The test for the shard key comes first because the lookup needs a complete key.
bool ChunkManager::compatibleWith(const Chunk& other) const {
    if (!_key.hasShardKey(other.getMin()))
        return false;
    const ChunkPtr mine = findIntersectingChunk(other.getMin());
    return other.getMin().equal(mine->getMin()) && other.getMax().equal(mine->getMax()) &&
           other.getShard() == mine->getShard();
}

std::string ChunkManager::toString() const {
    std::ostringstream out;
    out << "ChunkManager: " << _ns << " key:" << _key.toString() << '\n';
    for (const auto& entry : _chunkMap)
        out << '\t' << entry.second->toString() << '\n';
    return out.str();
}

}  // namespace telvo
