// ConfigDiffTracker<ValType, ShardType>: brings a caller's picture of one
// sharded collection's chunks up to date from the config.chunks documents
// whose version is at or above the highest version it holds. For each
// changed chunk it erases the map entries the change overlaps, raises the
// collection's and the chunk's shard's highest versions, and then inserts
// the changed chunks. The caller attaches its own map and versions and the
// tracker changes them in place; it owns nothing.
//
// The map is keyed by each chunk's minimum (isMinKeyIndexed) or maximum.
// Derived classes say which changes are tracked, what a map entry is, and
// how shards are named.
//
// A calculation returns the number of valid change documents (above 0: the
// picture now matches the config server; 0: nothing at or above the highest
// version), or -1: the picture is partly updated and must be rebuilt from
// nothing. validDiffCount then tells a changed epoch (0) from an
// inconsistency met after valid changes.
//
// One thread uses a tracker at a time; it takes no locks, and the attached
// objects must not be used by another thread while a calculation runs.
//
// The router's chunk manager and the shard's metadata loader share this one
// template, and its operations carry the router's names. The loader's own
// account of the same operations names them otherwise: setTargets is
// attach, checkTargets checkAttached, diffQuery differingChunksQuery,
// applyDiffs calculateConfigDifference (the cursor form), hasOverlap
// overlapsTracked, eraseOverlap eraseOverlapping, overlappingEntries
// overlapRange, tracksChunk isTracked, keyedByMin isMinKeyIndexed,
// shardFromName shardFor and nameOfShard nameFrom; clearTargets has no
// counterpart, since a tracker starts detached and is attached again
// rather than cleared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/chunk_version.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/key_set.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"

namespace telvo {

template <class ValType, class ShardType>
class ConfigDiffTracker {
public:
    using RangeMap = std::map<BSONObj, ValType, KeySetComparator>;
    using RangeOverlap = std::pair<typename RangeMap::iterator, typename RangeMap::iterator>;
    using MaxShardVersionMap = std::map<ShardType, ChunkVersion>;

    // The batch size of the differing-chunks query.
    static constexpr int kDiffBatchSize = 1000000;

    ConfigDiffTracker() = default;
    virtual ~ConfigDiffTracker() = default;

    ConfigDiffTracker(const ConfigDiffTracker&) = delete;
    ConfigDiffTracker& operator=(const ConfigDiffTracker&) = delete;

    // Whether the changed chunk of chunkDoc goes into the map.
    virtual bool isTracked(const BSONObj& chunkDoc) const = 0;
    // Whether the map is keyed by chunk minimum (else by maximum).
    virtual bool isMinKeyIndexed() const {
        return true;
    }
    // The bounds a map value stands for; verify "false" unless a derived
    // class answers.
    virtual BSONObj maxOfValue(const ValType& value) const {
        (void)value;
        verify(false);
        return BSONObj();
    }
    virtual BSONObj minOfValue(const ValType& value) const {
        (void)value;
        verify(false);
        return BSONObj();
    }
    // The map entry (key and value) of a changed chunk's document.
    virtual std::pair<BSONObj, ValType> rangeFor(const BSONObj& chunkDoc, const BSONObj& min,
                                                 const BSONObj& max) const = 0;
    virtual ShardType shardFor(const std::string& name) const = 0;
    virtual std::string nameFrom(const ShardType& shard) const = 0;

    // The objects stay the caller's, who keeps them alive while the tracker
    // works on them.
    void attach(const std::string& ns, RangeMap& currMap, ChunkVersion& maxVersion,
                MaxShardVersionMap& maxShardVersions) {
        _ns = ns;
        _currMap = &currMap;
        _maxVersion = &maxVersion;
        _maxShardVersions = &maxShardVersions;
        _validDiffCount = 0;
    }

    // verify naming the missing object.
    void checkAttached() const {
        verify(_currMap);
        verify(_maxVersion);
        verify(_maxShardVersions);
    }

    // {ns: <ns>, lastmod: {$gte: <highest version>}} in ascending "lastmod"
    // order; the epoch takes no part.
    Query differingChunksQuery() const {
        checkAttached();
        BSONObjBuilder filter;
        filter.append(ChunkType::ns.name(), _ns);
        BSONObjBuilder lastmod(filter.subobjStart(ChunkType::legacyLastmod.name()));
        lastmod.appendTimestamp("$gte", _maxVersion->combined());
        lastmod.done();
        BSONObjBuilder order;
        order.append(ChunkType::legacyLastmod.name(), 1);
        Query query(filter.obj());
        query.sort(order.obj());
        LOG(2) << "major version query from " << _maxVersion->toString() << " and over "
               << _maxShardVersions->size() << " shards is " << query.obj.toString();
        return query;
    }

    // Reads the changed chunk documents from config.chunks on configServer
    // (a connection-string text) and applies them. A database exception of
    // the query or of applying gets the context "could not calculate config
    // difference for ns <ns> on <configServer>"; one of getting the
    // connection propagates unchanged.
    int calculateConfigDifference(const std::string& configServer) {
        checkAttached();
        const Query query = differingChunksQuery();
        ScopedDbConnection conn(configServer, 0);
        try {
            std::unique_ptr<DBClientCursor> cursor =
                conn->query(ChunkType::ConfigNS, query, 0, 0, nullptr, 0, kDiffBatchSize);
            verify(cursor.get());
            const int diff = calculateConfigDifference(*cursor);
            conn.done();
            return diff;
        } catch (DBException& e) {
            e.addContext("could not calculate config difference for ns " + _ns + " on " + configServer);
            throw;
        }
    }

    // Applies the chunk documents the cursor yields, in order.
    int calculateConfigDifference(DBClientCursorInterface& diffCursor) {
        checkAttached();
        // Later changes of the highest version do not move the epoch the
        // documents are checked against.
        const OID currEpoch = _maxVersion->epoch();
        _validDiffCount = 0;
        std::vector<BSONObj> newTracked;
        while (diffCursor.more()) {
            const BSONObj diffChunkDoc = diffCursor.next();
            const ChunkVersion chunkVersion = ChunkVersion::fromBSON(diffChunkDoc, ChunkType::legacyLastmod.name());
            const BSONElement shardElement = diffChunkDoc.getField(ChunkType::shard.name());
            if (diffChunkDoc.getField(ChunkType::min.name()).type() != Object ||
                diffChunkDoc.getField(ChunkType::max.name()).type() != Object ||
                shardElement.type() != String) {
                warning() << "got invalid chunk document " << diffChunkDoc.toString()
                          << " when trying to load differing chunks";
                continue;
            }
            if (!chunkVersion.isSet() || !chunkVersion.epochCompatible(currEpoch)) {
                warning() << "got invalid chunk version " << chunkVersion.toString() << " in document "
                          << diffChunkDoc.toString() << " when trying to load differing chunks at version "
                          << ChunkVersion(_maxVersion->combined(), currEpoch).toString();
                return -1;
            }
            ++_validDiffCount;
            if (chunkVersion > *_maxVersion)
                *_maxVersion = chunkVersion;

            const ShardType shard = shardFor(shardElement.str());
            const auto shardVersion = _maxShardVersions->find(shard);
            if (shardVersion == _maxShardVersions->end())
                _maxShardVersions->emplace(shard, chunkVersion);
            else if (shardVersion->second < chunkVersion)
                shardVersion->second = chunkVersion;

            eraseOverlapping(diffChunkDoc.getField(ChunkType::min.name()).embeddedObject(),
                             diffChunkDoc.getField(ChunkType::max.name()).embeddedObject());
            if (isTracked(diffChunkDoc))
                newTracked.push_back(diffChunkDoc.getOwned());
        }

        LOG(3) << "found " << _validDiffCount << " new chunks for collection " << _ns << " (tracking "
               << newTracked.size() << "), new version is " << _maxVersion->toString();

        for (const BSONObj& chunkDoc : newTracked) {
            const BSONObj min = chunkDoc.getField(ChunkType::min.name()).embeddedObject().getOwned();
            const BSONObj max = chunkDoc.getField(ChunkType::max.name()).embeddedObject().getOwned();
            if (overlapsTracked(min, max))
                return -1;
            _currMap->insert(rangeFor(chunkDoc, min, max));
        }
        return _validDiffCount;
    }

    // The entries whose minimum lies in [min, max) (keyed by minimum), or
    // whose maximum lies in (min, max] (keyed by maximum); none when min is
    // not below max, as a document from outside may claim.
    RangeOverlap overlapRange(const BSONObj& min, const BSONObj& max) {
        checkAttached();
        if (!_currMap->key_comp()(min, max))
            return RangeOverlap(_currMap->end(), _currMap->end());
        if (isMinKeyIndexed())
            return RangeOverlap(_currMap->lower_bound(min), _currMap->lower_bound(max));
        return RangeOverlap(_currMap->upper_bound(min), _currMap->upper_bound(max));
    }
    bool overlapsTracked(const BSONObj& min, const BSONObj& max) {
        const RangeOverlap overlap = overlapRange(min, max);
        return overlap.first != overlap.second;
    }
    void eraseOverlapping(const BSONObj& min, const BSONObj& max) {
        const RangeOverlap overlap = overlapRange(min, max);
        _currMap->erase(overlap.first, overlap.second);
    }

    int validDiffCount() const {
        return _validDiffCount;
    }

private:
    std::string _ns;
    RangeMap* _currMap = nullptr;
    ChunkVersion* _maxVersion = nullptr;
    MaxShardVersionMap* _maxShardVersions = nullptr;
    int _validDiffCount = 0;
};

}  // namespace telvo
