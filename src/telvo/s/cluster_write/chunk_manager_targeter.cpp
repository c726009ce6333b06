/*
 * Routes each write to its shards from the one snapshot the targeter holds, either a chunk manager
 * or a primary shard, and replaces that snapshot only in init, initForTesting and a refresh. The
 * insert entry points share one template that checks the metadata and shard key, then hands the
 * chosen shard and chunk to a callback that decides how the endpoint is delivered. Updates,
 * deletes and plain queries go through targetQuery, with the shard key checks made after it has
 * listed the shards. Failures noted between rounds accumulate as a flag and a map of versions, and
 * refreshIfNeeded turns them into nothing, a pick-up of cached metadata or a forced reload.
 */
#include "telvo/s/cluster_write/chunk_manager_targeter.h"

#include "telvo/client/batched_command_request.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/util/backoff.h"

namespace telvo {
namespace {

// Sleeps the next pause of this thread's back-off, shared by every
// targeter of the thread: 1 ms, doubling up to 500 ms for refreshes in
// quick succession, 1 ms again after 1500 ms without one.
void throttleRefresh() {
    thread_local Backoff backoff(500, 1500);
    backoff.nextSleep();
}

// Turns both ways of failing, an exception and an empty pointer, into DatabaseNotFound, so callers
// have a single status to check. An exception's own code is not passed on, only its text.
Status loadDatabaseConfig(StringData dbName, DBConfigPtr* config) {
    try {
        *config = grid.getDBConfig(dbName, true, "");
    } catch (const DBException& e) {
        return Status(ErrorCode::DatabaseNotFound, e.toString());
    }
    if (!*config)
        return Status(ErrorCode::DatabaseNotFound, "could not load or create database " + dbName.toString());
    return Status::OK();
}

// Exactly one side without a manager, or without a primary; two managers
// of different collection versions; two primaries of different names.
bool metadataDiffers(const ChunkManagerPtr& managerA, const ShardPtr& primaryA, const ChunkManagerPtr& managerB,
                     const ShardPtr& primaryB) {
    // These two presence checks must come first: past them, a set managerA or primaryA implies
    // that its counterpart is set too, which the dereferences below rely on.
    if (static_cast<bool>(managerA) != static_cast<bool>(managerB))
        return true;
    if (static_cast<bool>(primaryA) != static_cast<bool>(primaryB))
        return true;
    if (managerA) {
        const ChunkVersion a = managerA->getVersion();
        const ChunkVersion b = managerB->getVersion();
        // The epochs are compared as well as the numbers, since a collection that was dropped and
        // created again can reach the same combined version under another epoch.
        return !(a.epoch() == b.epoch() && a.combined() == b.combined());
    }
    return primaryA && primaryA->getName() != primaryB->getName();
}

// Wider than metadataDiffers: a manager loaded again at an unchanged version has a new sequence
// number, so it counts as reloaded though not as different. Without managers there is no such
// number, and an unchanged primary counts as not reloaded.
bool metadataWasReloaded(const ChunkManagerPtr& managerA, const ShardPtr& primaryA, const ChunkManagerPtr& managerB,
                         const ShardPtr& primaryB) {
    if (metadataDiffers(managerA, primaryA, managerB, primaryB))
        return true;
    return managerA && managerA->getSequenceNumber() != managerB->getSequenceNumber();
}

}  // namespace

ChunkManagerTargeter::ChunkManagerTargeter() : _ns(""), _stats(std::make_unique<TargetingStats>()) {}

// Must succeed before anything is targeted; until then neither manager nor primary is set and the
// targeting methods answer NamespaceNotFound. On failure the namespace is already replaced but the
// metadata members are left as they were.
Status ChunkManagerTargeter::init(const NamespaceString& nss) {
    _ns = nss;
    DBConfigPtr config;
    const Status status = loadDatabaseConfig(_ns.db(), &config);
    if (!status.isOK())
        return status;
    config->getChunkManagerOrPrimary(_ns.ns().toString(), _manager, _primary);
    return Status::OK();
}

Status ChunkManagerTargeter::targetInsert(const BSONObj& doc, std::unique_ptr<ShardEndpoint>* endpoint) const {
    ShardEndpoint targetedEndpoint;
    bool targeted = false;
    const Status status = targetInsertInto(doc, &targetedEndpoint, &targeted);
    // The endpoint is allocated only for a targeted document, so on failure the caller's pointer
    // keeps its former value.
    if (targeted)
        *endpoint = std::make_unique<ShardEndpoint>(std::move(targetedEndpoint));
    return status;
}

// Calls route at most once, before returning, and only when the result is OK. Callers can
// therefore capture locals by reference and treat a run of the callback as proof of success.
template <typename Route>
Status ChunkManagerTargeter::targetInsertShard(const BSONObj& doc, const Route& route) const {
    if (!_primary && !_manager) {
        return Status(ErrorCode::NamespaceNotFound,
                      "could not target insert in collection " + _ns.ns().toString() + "; no metadata found");
    }
    // A primary means the collection is not sharded: no shard key is asked for, and the null chunk
    // tells route that there are no stats to add to.
    if (_primary) {
        route(_primary->getName(), nullptr);
        return Status::OK();
    }
    // Checked before the chunk look-up, which needs the document's shard key values to place it.
    if (!_manager->hasShardKey(doc)) {
        return Status(ErrorCode::ShardKeyNotFound, "document " + doc.toString() +
                                                       " does not contain shard key for pattern " +
                                                       _manager->getShardKey().key().toString());
    }
    const ChunkPtr& chunk = _manager->findChunkForDoc(doc);
    route(chunk->getShard().getName(), chunk.get());
    return Status::OK();
}

Status ChunkManagerTargeter::targetInsertInto(const BSONObj& doc, ShardEndpoint* endpoint, bool* targeted) const {
    *targeted = false;
    return targetInsertShard(doc, [&](const std::string& shardName, const Chunk* chunk) {
        endpoint->shardName = shardName;
        endpoint->shardVersion = cachedShardVersion(shardName);
        *targeted = true;
        // A chunk's first document creates its entry at 0, and later ones add to it: documents of
        // 200 and 300 bytes leave 500. The bytes count at targeting time, so a document targeted
        // twice is added twice.
        if (chunk)
            _stats->chunkSizeDeltas[chunk->getMin()] += doc.objsize();
    });
}

Status ChunkManagerTargeter::targetInsertKept(const BSONObj& doc, ShardEndpoint*, const ShardEndpoint** endpoint,
                                              std::uint32_t* number) const {
    // Dropping the kept entries ends the life of the endpoints handed out earlier, so a caller
    // must not use those pointers once it targets again after a metadata change. The chunk entries
    // have to go together with the endpoints, as they point into them.
    if (_keptManager != _manager || _keptPrimary != _primary) {
        _keptChunks.clear();
        _keptEndpoints.clear();
        _keptManager = _manager;
        _keptPrimary = _primary;
    }
    *endpoint = nullptr;
    *number = kUnnumberedEndpoint;
    return targetInsertShard(doc, [&](const std::string& shardName, const Chunk* chunk) {
        const KeptEndpoint* keptShard = nullptr;
        if (!chunk) {
            keptShard = &keptEndpoint(shardName);
        } else {
            auto kept = _keptChunks.find(chunk);
            // The first insert into a chunk resolves its endpoint and stats entry; later ones
            // reuse both pointers. They stay valid while other entries are added because std::map
            // never moves its elements.
            if (kept == _keptChunks.end()) {
                kept = _keptChunks.emplace(chunk, KeptChunk{&keptEndpoint(shardName),
                                                            &_stats->chunkSizeDeltas[chunk->getMin()]})
                           .first;
            }
            keptShard = kept->second.endpoint;
            *kept->second.bytes += doc.objsize();
        }
        *endpoint = &keptShard->endpoint;
        *number = keptShard->number;
    });
}

Status ChunkManagerTargeter::targetInsertsKept(std::span<const BSONObj* const> docs, ShardEndpoint* scratch,
                                               const ShardEndpoint** endpoints, std::uint32_t* numbers,
                                               std::size_t* numTargeted) const {
    // Stops at the first failure. If the third of five documents has no shard key, numTargeted is
    // 2, the first two endpoints are usable with their bytes already counted, the third is null
    // and unnumbered, and the last two slots are untouched.
    for (std::size_t i = 0; i < docs.size(); i++) {
        // The qualified name bypasses virtual dispatch, so an override of targetInsertKept in a
        // derived class would not be reached from here.
        Status status = ChunkManagerTargeter::targetInsertKept(*docs[i], scratch, &endpoints[i], &numbers[i]);
        if (!status.isOK()) {
            *numTargeted = i;
            return status;
        }
    }
    *numTargeted = docs.size();
    return Status::OK();
}

const ChunkManagerTargeter::KeptEndpoint& ChunkManagerTargeter::keptEndpoint(const std::string& shardName) const {
    const auto found = _keptEndpoints.find(shardName);
    if (found != _keptEndpoints.end())
        return found->second;
    // Read before the insertion, so the numbers run 0, 1, 2 without gaps in order of first use,
    // and start at 0 again once the kept endpoints are cleared.
    const auto number = static_cast<std::uint32_t>(_keptEndpoints.size());
    return _keptEndpoints
        .try_emplace(shardName, KeptEndpoint{ShardEndpoint(shardName, cachedShardVersion(shardName)), number})
        .first->second;
}

// Kept endpoints need no clearing here: the next targetInsertKept sees that the manager or primary
// changed and drops them.
void ChunkManagerTargeter::initForTesting(const NamespaceString& nss, ChunkManagerPtr manager, ShardPtr primary) {
    _ns = nss;
    _manager = std::move(manager);
    _primary = std::move(primary);
}

// The first field sets the style and the first one that disagrees ends the scan. {$set: ..., $inc:
// ...} is OperatorStyle, {a: 1, $set: ...} is Mixed, and an empty document is Replacement.
ChunkManagerTargeter::UpdateStyle ChunkManagerTargeter::classifyUpdateExpression(const BSONObj& updateExpr) {
    UpdateStyle updateType = Replacement;
    bool first = true;
    BSONObjIterator it(updateExpr);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        const UpdateStyle fieldType = element.fieldName()[0] == '$' ? OperatorStyle : Replacement;
        if (first) {
            updateType = fieldType;
            first = false;
        } else if (fieldType != updateType) {
            return Mixed;
        }
    }
    return updateType;
}

bool ChunkManagerTargeter::isExactIdQuery(const BSONObj& query) {
    const BSONElement id = query.getField("_id");
    if (id.eoo())
        return false;
    // A plain value such as {_id: 5} is exact. An object counts only if it carries no match
    // operator, so {_id: {$gt: 5}} is not.
    return id.type() != Object || id.embeddedMatchOperator() == 0;
}

// Appends to endpoints without clearing it. Collecting into a set first gives one endpoint per
// shard, however many of its chunks the query touches.
Status ChunkManagerTargeter::targetQuery(const BSONObj& query, OwnedEndpoints* endpoints) const {
    if (!_primary && !_manager) {
        return Status(ErrorCode::NamespaceNotFound,
                      "could not target query in " + _ns.ns().toString() + "; no metadata found");
    }
    ShardSet shards;
    if (_manager)
        _manager->getShardsForQuery(shards, query);
    else
        shards.insert(*_primary);
    for (const Shard& shard : shards) {
        endpoints->push_back(std::make_unique<ShardEndpoint>(
            shard.getName(), _manager ? _manager->getVersion(shard.getName()) : ChunkVersion::unsharded()));
    }
    return Status::OK();
}

Status ChunkManagerTargeter::targetUpdate(const BatchedUpdateDocument& updateDoc, OwnedEndpoints* endpoints) const {
    const BSONObj& query = updateDoc.getQuery();
    const BSONObj& updateExpr = updateDoc.getUpdateExpr();
    const UpdateStyle updateType = classifyUpdateExpression(updateExpr);
    if (updateType == Mixed) {
        return Status(ErrorCode::UnsupportedFormat, "update document " + updateExpr.toString() +
                                                        " has mixed $operator and non-$operator style fields");
    }
    // A replacement is routed by the new document, which has to carry the shard key itself, and an
    // operator update by its query: {x: 3} with {$set: {a: 1}} is routed by x = 3.
    const BSONObj& targetedDoc = updateType == OperatorStyle ? query : updateExpr;
    // Endpoints are appended before the checks below, so the list may be non-empty when an error
    // is returned; callers must go by the status.
    Status status = targetQuery(targetedDoc, endpoints);
    if (!status.isOK())
        return status;
    if (!_manager)
        return Status::OK();

    const bool hasShardKey = _manager->hasShardKey(targetedDoc);
    const std::string keyPattern = _manager->getShardKey().key().toString();
    if (updateDoc.getUpsert() && !hasShardKey) {
        return Status(ErrorCode::ShardKeyNotFound, "upsert " + updateDoc.toBSON().toString() +
                                                       " does not contain shard key for pattern " + keyPattern);
    }
    // Without the shard key, only a multi update or one naming an exact _id may go out, to
    // whichever shards targetQuery found. No bytes are counted for it, since no single chunk is
    // known.
    if (!hasShardKey) {
        if (updateDoc.getMulti() || isExactIdQuery(query))
            return Status::OK();
        return Status(ErrorCode::ShardKeyNotFound, "update " + updateDoc.toBSON().toString() +
                                                       " does not contain _id or shard key for pattern " + keyPattern);
    }
    const ChunkPtr& chunk = _manager->findChunkForDoc(targetedDoc);
    // Both parts of the update count: a 40-byte query with a 60-byte expression adds 100 to the
    // chunk.
    _stats->chunkSizeDeltas[chunk->getMin()] += query.objsize() + updateExpr.objsize();
    return Status::OK();
}

Status ChunkManagerTargeter::targetDelete(const BatchedDeleteDocument& deleteDoc, OwnedEndpoints* endpoints) const {
    Status status = targetQuery(deleteDoc.getQuery(), endpoints);
    if (!status.isOK())
        return status;
    if (!_manager)
        return Status::OK();
    // Only a delete limited to one document is restricted, because several shards could each
    // remove one. Any other limit may go to every shard the query reaches.
    if (deleteDoc.getLimit() == 1 && !_manager->hasShardKey(deleteDoc.getQuery()) &&
        !isExactIdQuery(deleteDoc.getQuery())) {
        return Status(ErrorCode::ShardKeyNotFound, "delete " + deleteDoc.toBSON().toString() +
                                                       " does not contain _id or shard key for pattern " +
                                                       _manager->getShardKey().key().toString());
    }
    return Status::OK();
}

Status ChunkManagerTargeter::targetAll(OwnedEndpoints* endpoints) const {
    if (!_primary && !_manager) {
        return Status(ErrorCode::NamespaceNotFound,
                      "could not target full range of " + _ns.ns().toString() + "; metadata not found");
    }
    ShardSet shards;
    if (_manager)
        _manager->getAllShards(shards);
    else
        shards.insert(*_primary);
    for (const Shard& shard : shards) {
        endpoints->push_back(std::make_unique<ShardEndpoint>(
            shard.getName(), _manager ? _manager->getVersion(shard.getName()) : ChunkVersion::unsharded()));
    }
    return Status::OK();
}

// Without a primary the manager is dereferenced unchecked, so one of the two must be set. The
// manager's look-up can throw, which compareShardVersionMaps allows for.
ChunkVersion ChunkManagerTargeter::cachedShardVersion(const std::string& shardName) const {
    if (_primary)
        return ChunkVersion::unsharded();
    return _manager->getVersion(shardName);
}

void ChunkManagerTargeter::noteStaleResponse(const ShardEndpoint& endpoint, const BSONObj& staleInfo) {
    ChunkVersion remoteShardVersion;
    if (staleInfo.hasFieldNamed("vWanted")) {
        remoteShardVersion = ChunkVersion::fromBSON(staleInfo, "vWanted");
    } else {
        // The shard did not say which version it wants, so one a major step above the cached
        // version stands in for it, to make the cached metadata compare as older and be reloaded.
        remoteShardVersion = cachedShardVersion(endpoint.shardName);
        remoteShardVersion.bumpMajor();
    }
    _remoteVersions.emplace(endpoint.shardName, remoteShardVersion);
}

ChunkManagerTargeter::VersionComparison ChunkManagerTargeter::compareShardVersionMaps(
    const std::function<ChunkVersion(const std::string&)>& cachedVersionOf,
    const std::map<std::string, ChunkVersion>& remoteVersions) {
    VersionComparison result = AtLeast;
    for (const auto& [shardName, remoteVersion] : remoteVersions) {
        ChunkVersion cachedVersion;
        try {
            cachedVersion = cachedVersionOf(shardName);
        } catch (const DBException& e) {
            warning() << "could not lookup shard " << shardName << " in local cache, shard metadata may have changed"
                      << " or be unavailable" << causedBy(e);
            return Unknown;
        }
        // Epochs are compared only when both are set; a blank one is left to the isSet checks
        // below.
        const bool bothEpochs = !(cachedVersion.epoch() == OID()) && !(remoteVersion.epoch() == OID());
        if (bothEpochs && !(cachedVersion.epoch() == remoteVersion.epoch()))
            return Unknown;
        if (!cachedVersion.isSet() || !remoteVersion.isSet()) {
            if (cachedVersion.isSet() != remoteVersion.isSet())
                return Unknown;
            continue;
        }
        // Older does not end the loop, because a later shard may still give Unknown, which calls
        // for the heavier reload and must win.
        if (cachedVersion.combined() < remoteVersion.combined())
            result = Older;
    }
    return result;
}

Status ChunkManagerTargeter::refreshIfNeeded(bool* wasChanged) {
    bool dummy = false;
    if (!wasChanged)
        wasChanged = &dummy;
    *wasChanged = false;
    if (!_needsRefresh && _remoteVersions.empty())
        return Status::OK();

    // Held because the members are overwritten below and the comparisons need the former metadata.
    const ChunkManagerPtr lastManager = _manager;
    const ShardPtr lastPrimary = _primary;

    DBConfigPtr config;
    const Status status = loadDatabaseConfig(_ns.db(), &config);
    if (!status.isOK())
        return status;
    config->getChunkManagerOrPrimary(_ns.ns().toString(), _manager, _primary);

    // A failed targeting is handled first and by itself. Versions noted by then stay in the map
    // for the next call.
    if (_needsRefresh) {
        _needsRefresh = false;
        // The cache may already hold newer metadata than this targeter did; picking that up is
        // enough and spares a forced reload with its pause.
        if (metadataWasReloaded(lastManager, lastPrimary, _manager, _primary)) {
            *wasChanged = metadataDiffers(lastManager, lastPrimary, _manager, _primary);
            return Status::OK();
        }
        return forceRefresh(ReloadChunkManager);
    }

    // Compares against the metadata just picked up from the cache, not the former one, so a cache
    // that has caught up with the shards needs no reload.
    const VersionComparison result = compareShardVersionMaps(
        [this](const std::string& shardName) { return cachedShardVersion(shardName); }, _remoteVersions);
    // Cleared before any reload, so the notes are used once even if the reload fails. A failure to
    // load the configuration above returns earlier and keeps them.
    _remoteVersions.clear();
    if (result == Unknown)
        return forceRefresh(ReloadDatabase);
    if (result == Older)
        return forceRefresh(ReloadChunkManager);
    *wasChanged = metadataDiffers(lastManager, lastPrimary, _manager, _primary);
    return Status::OK();
}

Status ChunkManagerTargeter::forceRefresh(RefreshKind refreshType) {
    DBConfigPtr config;
    const Status status = loadDatabaseConfig(_ns.db(), &config);
    if (!status.isOK())
        return status;
    // Comes after the configuration is loaded, so a failure there does not sleep, and before the
    // reload it is meant to space out.
    throttleRefresh();
    const std::string ns = _ns.ns().toString();
    try {
        if (refreshType == ReloadChunkManager) {
            config->getChunkManagerIfExists(ns, true, false);
        } else {
            // The whole database entry is reloaded before the collection, since incomparable
            // versions may mean that more than this collection's chunks changed.
            config->reload();
            config->getChunkManagerIfExists(ns, true, true);
        }
    } catch (const DBException& e) {
        return Status(ErrorCode::UnknownError, e.toString());
    }
    // The calls above only renew the cache; this one makes the targeter use the result. If they
    // throw, it keeps the metadata it had.
    config->getChunkManagerOrPrimary(ns, _manager, _primary);
    return Status::OK();
}

}  // namespace telvo
