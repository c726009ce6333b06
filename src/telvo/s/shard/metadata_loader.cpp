/*
 * Builds a shard's view of one collection in two steps: the collection's entry decides between an
 * error, an unsharded collection that needs no chunks, and a sharded one, whose chunk documents a
 * diff tracker then applies. The tracker is bound to the chunk map and collection version inside
 * the metadata being filled and to a local version map, so its results land there directly. The
 * entry must be read first, because it supplies the key pattern and epoch that the chunk step
 * relies on. Pending ranges are carried over in a separate call that compares them with the loaded
 * chunks.
 */
#include "telvo/s/shard/metadata_loader.h"

#include <map>
#include <memory>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/routing/chunk_diff.h"
#include "telvo/s/routing/range_arithmetic.h"
#include "telvo/s/shard/collection_metadata.h"

namespace telvo {

// The config diff tracker of a shard's metadata load: only this shard's
// chunks go into the map, keyed by minimum, each mapped to its maximum;
// shards are plain names.
class SCMConfigDiffTracker final : public ConfigDiffTracker<BSONObj, std::string> {
public:
    explicit SCMConfigDiffTracker(std::string currShard) : _currShard(std::move(currShard)) {}

    // A shard field that is missing or not a string counts as not tracked, so str() is only called
    // on a string. With _currShard "s0" a chunk of "s1" stays out of the map, yet its version
    // still counts towards the collection version.
    bool isTracked(const BSONObj& chunkDoc) const override {
        const BSONElement shard = chunkDoc.getField(ChunkType::shard.name());
        return shard.type() == String && shard.str() == _currShard;
    }
    // The map's values are already upper bounds, as rangeFor builds them, so there is nothing to
    // look up.
    BSONObj maxOfValue(const BSONObj& value) const override {
        return value;
    }
    std::pair<BSONObj, BSONObj> rangeFor(const BSONObj& /*chunkDoc*/,
                                         const BSONObj& min,
                                         const BSONObj& max) const override {
        return {min, max};
    }
    // Shard and shard name are the same string here, which is why loadChunks can index its version
    // map with shardName.
    std::string shardFor(const std::string& name) const override {
        return name;
    }
    std::string nameFrom(const std::string& shard) const override {
        return shard;
    }

private:
    const std::string _currShard;
};

namespace {

// The socket time-out of the loader's config-server connections.
constexpr double kLoaderSocketTimeoutSeconds = 30;

// Logs the very text that goes into the status, so a failure made here leaves a warning equal to
// its reason. Failures to reach the config server do not pass through it.
Status warnedStatus(ErrorCode::Error code, const std::string& reason) {
    warning() << reason;
    return Status(code, reason);
}

// Whether every chunk's lower bound lies below its upper bound and each
// chunk ends at or before the next one's start. The diff tracker misses
// some overlaps a config server may send: an inverted chunk overlaps
// nothing to it, and a changed chunk is checked only against entries that
// start inside it, not against one that starts below it and reaches in.
// Either would hide keys this shard owns from keyBelongsToMe.
bool chunkMapIsConsistent(const RangeMap& chunks) {
    // Points into the map entry visited last, which stays valid because the walk does not change
    // the map.
    const BSONObj* previousUpper = nullptr;
    for (const auto& chunk : chunks) {
        // Equal bounds are refused too: an empty range such as [5, 5) compares as 0.
        if (chunk.first.woCompare(chunk.second, BSONObj(), true) >= 0)
            return false;
        // Touching ranges pass, and so do gaps, since other shards' chunks are absent. After [0,
        // 10) a chunk starting at 10 or 20 is accepted, while one starting at 5 is refused because
        // 10 > 5.
        if (previousUpper && previousUpper->woCompare(chunk.first, BSONObj(), true) > 0)
            return false;
        previousUpper = &chunk.second;
    }
    return true;
}

}  // namespace

MetadataLoader::MetadataLoader(const ConnectionString& configLoc) : _configLoc(configLoc) {}

Status MetadataLoader::loadCollectionMetadata(const std::string& ns,
                                              const std::string& shardName,
                                              const CollectionMetadata* oldMetadata,
                                              CollectionMetadata* metadata) const {
    const Status entryStatus = loadCollectionEntry(ns, shardName, metadata);
    // OK with an empty key pattern means an unsharded collection whose primary is this shard; it
    // has no chunks to read, so the load ends here.
    if (!entryStatus.isOK() || metadata->_keyPattern.isEmpty())
        return entryStatus;
    return loadChunks(ns, shardName, oldMetadata, metadata);
}

Status MetadataLoader::loadCollectionEntry(const std::string& ns,
                                           const std::string& shardName,
                                           CollectionMetadata* metadata) const {
    BSONObj collDoc;
    try {
        ScopedDbConnection conn(_configLoc.toString(), kLoaderSocketTimeoutSeconds);
        collDoc = conn->findOne(CollectionType::ConfigNS,
                                Query(BSONObjBuilder().append(CollectionType::ns.name(), ns).obj()));
        conn.done();
    } catch (const DBException& e) {
        return Status(ErrorCode::HostUnreachable, "could not query collection metadata" + causedBy(e));
    }

    if (collDoc.isEmpty())
        return warnedStatus(ErrorCode::NamespaceNotFound, "could not load metadata, collection " + ns + " not found");

    CollectionType collInfo;
    std::string errMsg;
    if (!collInfo.parseBSON(collDoc, &errMsg) || !collInfo.isValid(&errMsg)) {
        return warnedStatus(ErrorCode::FailedToParse,
                            "could not parse metadata for collection " + ns + causedBy(errMsg));
    }

    // Tested before key pattern and primary, so that a dropped entry that still carries either is
    // not taken for a live collection.
    if (collInfo.isDroppedSet() && collInfo.getDropped()) {
        return warnedStatus(ErrorCode::NamespaceNotFound,
                            "could not load metadata, collection " + ns + " was dropped");
    }

    if (collInfo.isKeyPatternSet() && !collInfo.getKeyPattern().isEmpty()) {
        metadata->_keyPattern = collInfo.getKeyPattern().getOwned();
        metadata->parseKeyPatternFields();
        // 0|0 with the entry's epoch is the starting point of a full load: the chunk query then
        // begins at zero, and loadChunks compares this epoch with that of the old metadata.
        metadata->_collVersion = ChunkVersion(0, 0, collInfo.getEpoch());
        metadata->_shardVersion = metadata->_collVersion;
        return Status::OK();
    }

    // Without a key pattern the collection lives whole on its primary. Version 1|0 sets it apart
    // from the 0|0 of a shard that owns nothing.
    if (collInfo.isPrimarySet() && collInfo.getPrimary() == shardName) {
        metadata->_keyPattern = BSONObj();
        metadata->parseKeyPatternFields();
        metadata->_collVersion = ChunkVersion(1, 0, collInfo.getEpoch());
        metadata->_shardVersion = metadata->_collVersion;
        return Status::OK();
    }

    metadata->_collVersion = ChunkVersion(0, 0, OID());
    return warnedStatus(ErrorCode::RemoteChangeDetected,
                        "collection " + ns + " does not have a shard key and primary " +
                            (collInfo.isPrimarySet() ? collInfo.getPrimary() : std::string()) +
                            " does not match this shard " + shardName);
}

Status MetadataLoader::loadChunks(const std::string& ns,
                                  const std::string& shardName,
                                  const CollectionMetadata* oldMetadata,
                                  CollectionMetadata* metadata) const {
    // The tracker updates this map, and the shard version is read back from it after the load. The
    // entry is seeded first so that it holds the right version even when none of the changed
    // chunks belongs to this shard.
    std::map<std::string, ChunkVersion> versionMap;
    versionMap[shardName] = metadata->_shardVersion;
    const OID epoch = metadata->_collVersion.epoch();

    bool fullReload = true;
    if (oldMetadata) {
        // The chunk map and the two versions that say how far it is complete must be taken over
        // together. The map is copied, so the old instance stays as it was.
        if (oldMetadata->_collVersion.epochCompatible(epoch)) {
            fullReload = false;
            versionMap[shardName] = oldMetadata->_shardVersion;
            metadata->_collVersion = oldMetadata->_collVersion;
            metadata->_chunksMap = oldMetadata->_chunksMap;
            LOG(2) << "loading new chunks for collection " << ns << " using old metadata w/ version "
                   << oldMetadata->_shardVersion.toString() << " and " << metadata->_chunksMap.size() << " chunks";
        } else {
            warning() << "reloading collection metadata for " << ns << " with new epoch " << epoch.toString()
                      << ", the current epoch is " << oldMetadata->_collVersion.epoch().toString();
        }
    }

    SCMConfigDiffTracker differ(shardName);
    // Must follow the seeding above: the tracker starts from the collection version it finds, and
    // from 1|1, for example, it asks only for chunks at 1|1 or later.
    differ.attach(ns, metadata->_chunksMap, metadata->_collVersion, versionMap);

    // A failed load leaves the new metadata with no chunks at 0|0 without
    // an epoch.
    auto resetChunks = [metadata] {
        metadata->_collVersion = ChunkVersion(0, 0, OID());
        metadata->_chunksMap.clear();
    };

    try {
        ScopedDbConnection conn(_configLoc.toString(), kLoaderSocketTimeoutSeconds);
        std::unique_ptr<DBClientCursor> cursor = conn->query(ChunkType::ConfigNS, differ.differingChunksQuery());
        if (!cursor) {
            resetChunks();
            conn.done();
            return Status(ErrorCode::HostUnreachable, "problem opening chunk metadata cursor");
        }

        int diffsApplied = differ.calculateConfigDifference(*cursor);
        // The whole map is checked, not just the changed entries, since a new chunk may collide
        // with one copied from the old metadata.
        if (diffsApplied > 0 && !chunkMapIsConsistent(metadata->_chunksMap)) {
            warning() << "chunks of " << ns << " from the config server " << _configLoc.toString()
                      << " are inverted or overlap";
            // A negative count leads to the last return of this block, so these chunks are
            // discarded like those the tracker refuses itself.
            diffsApplied = -1;
        }

        if (diffsApplied > 0) {
            LOG(2) << "loaded " << diffsApplied << " chunks into new metadata for " << ns << " with version "
                   << metadata->_collVersion.toString();
            // A shard left without chunks owns nothing and is at 0|0, as a
            // full load finds it; the version map of an incremental load
            // would still hold the version of the chunk it gave away last.
            metadata->_shardVersion =
                metadata->_chunksMap.empty() ? ChunkVersion(0, 0, epoch) : versionMap[shardName];
            metadata->rebuildRanges();
            conn.done();
            return Status::OK();
        }

        // Taken before resetChunks clears it. This is the version the tracker had reached: with a
        // good chunk at 1|0 followed by a refused one, the message says 1|0.
        const std::string previousVersion = metadata->_collVersion.toString();
        resetChunks();
        conn.done();
        // The query includes the collection version itself, so an unchanged collection still
        // yields its newest chunk and a count above zero. Zero therefore means that the chunks
        // known before are gone or, in a full load, that there are none.
        if (diffsApplied == 0) {
            std::string reason = "no chunks found when reloading " + ns + ", previous version was " + previousVersion;
            if (fullReload)
                reason += ", this is a drop";
            return warnedStatus(fullReload ? ErrorCode::NamespaceNotFound : ErrorCode::RemoteChangeDetected,
                                reason);
        }
        return warnedStatus(ErrorCode::RemoteChangeDetected,
                            "invalid chunks found when reloading " + ns + ", previous version was " +
                                previousVersion + ", this should be rare");
    } catch (const DBException& e) {
        return Status(ErrorCode::HostUnreachable, "problem querying chunks metadata" + causedBy(e));
    }
}

Status MetadataLoader::carryPendingRanges(const CollectionMetadata* afterMetadata,
                                          CollectionMetadata* remoteMetadata) const {
    if (!afterMetadata || !remoteMetadata)
        return Status::OK();
    // A loaded version below the current one is stale, so its metadata is left without pending
    // ranges and the call still succeeds.
    if (afterMetadata->_shardVersion > remoteMetadata->_shardVersion)
        return Status::OK();
    if (afterMetadata->_shardVersion.epoch() != remoteMetadata->_shardVersion.epoch())
        return Status::OK();

    remoteMetadata->_pendingMap = afterMetadata->_pendingMap;
    const RangeMap& chunks = remoteMetadata->_chunksMap;
    RangeMap& pending = remoteMetadata->_pendingMap;
    for (auto it = pending.begin(); it != pending.end();) {
        const BSONObj& min = it->first;
        const BSONObj& max = it->second;
        // A pending range that no loaded chunk touches is still on its way and stays pending.
        if (!rangeMapHasOverlap(chunks, min, max)) {
            ++it;
            continue;
        }
        // With [10, 20) pending, a loaded chunk [10, 20) passes this test and the range is
        // dropped, while a loaded [10, 15) ends the call with an error.
        if (!rangeMapHasExactRange(chunks, min, max)) {
            RangeList overlap;
            collectRangeMapOverlap(chunks, min, max, &overlap);
            return Status(ErrorCode::RemoteChangeDetected,
                          "the remote metadata changed unexpectedly, pending range " + formatRange(min, max) +
                              " does not exactly overlap loaded chunks " + formatRangeList(overlap));
        }
        // Logged before the erase, because min and max refer into the entry that is about to go.
        LOG(2) << "verified chunk " << formatRange(min, max) << " was migrated earlier to this shard";
        it = pending.erase(it);
    }
    return Status::OK();
}

}  // namespace telvo
