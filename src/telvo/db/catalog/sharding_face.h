// ShardingFace: every question the layers below sharding ask of it, in one
// place. A data server that runs as one shard of a cluster answers here:
//  - the shard-version check of an operation (Client::Context, the write
//    commands) and of a legacy request (the request dispatcher);
//  - whether sharding is enabled, the chunk version and the collection
//    metadata the shard holds for a namespace, and whether the connection
//    came from a router and so needs them (the shard filter and the
//    id-lookup runner of the query path, find, updates, mapReduce,
//    aggregation, filemd5, server-side scripts, the command dispatcher's
//    "$gleStats");
//  - how a write command recovers from a stale version: the shard name a
//    router sends, the refresh of a collection's metadata, the critical
//    section of a migration out of this shard, and whether a unique index
//    may exist beside a shard key;
//  - who may read cursors on other hosts through "$mergeCursors".
// A donor migration hears of the writes in the range it moves where every
// write is reported, not through this face.
//
// The methods of this class are the behaviour of a process that shards
// nothing: sharding is off, every version check passes and no request is
// taken over, no namespace is sharded here (version 0|0 without an epoch,
// no metadata), no connection came from a router, any shard name is taken,
// no migration runs, every unique index is allowed, and no "$mergeCursors"
// stage from a client is accepted. Sharding derives from it and registers
// its face once, from a static object at start-up, before any database
// opens (setShardingFace); tests swap a stand in and put the previous face
// back.
//
// Every method may be asked from any thread, several at once. The answers
// about "the connection" (shardVersionOk, needsMetadataForConnection,
// needsMetadataFor, isInternalPeer) concern the connection that the calling
// thread serves, so they are asked on that thread. refreshMetadata and
// waitTillNotInCriticalSection are asked with no lock held and may block;
// every other question may be asked under a database lock (shardVersionOk
// under the one of its namespace, handlePossibleShardedMessage for a write
// under the namespace's database write lock) and answers without taking a
// lock of the database lock hierarchy.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/db/catalog/collection_sharding_view.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class Message;
struct DbResponse;

class ShardingFace {
public:
    virtual ~ShardingFace() = default;

    // Whether this server runs as a shard of a cluster; once true it stays
    // true until sharding resets.
    virtual bool enabled() {
        return false;
    }

    // True when an operation on ns may proceed with the version the
    // connection declared for it; otherwise false with the reason and both
    // versions filled in.
    virtual bool shardVersionOk(const std::string& ns,
                                std::string& errmsg,
                                ChunkVersion& received,
                                ChunkVersion& wanted) {
        (void)ns;
        (void)errmsg;
        (void)received;
        (void)wanted;
        return true;
    }

    // The shard-version check of a legacy request, asked by the request
    // dispatcher while sharding is enabled: true when sharding answered the
    // request itself (into result when given; a write has no result) and
    // the dispatcher must not run it.
    virtual bool handlePossibleShardedMessage(Message& request, DbResponse* result) {
        (void)request;
        (void)result;
        return false;
    }

    // The chunk version this shard holds for ns; unset (0|0 without an
    // epoch) when the namespace is not sharded here. A query notes it before
    // its first batch and compares it after.
    virtual ChunkVersion getVersion(const std::string& ns) {
        (void)ns;
        return ChunkVersion();
    }

    // The shard's current metadata of the collection ns, an immutable
    // snapshot the caller may keep; null when it is not known as sharded
    // here.
    virtual CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) {
        (void)ns;
        return nullptr;
    }

    // Whether sharding is enabled and the current connection came through a
    // router, which then needs shard metadata (its command replies carry
    // "$gleStats" on a replica-set member).
    virtual bool needsMetadataForConnection() {
        return false;
    }

    // Whether the current connection needs metadata and ns is sharded here:
    // such a collection is not for server-side scripts.
    bool needsMetadataFor(const std::string& ns) {
        return enabled() && needsMetadataForConnection() && getCollectionMetadata(ns) != nullptr;
    }

    // True when the name a router sent was taken now or equals the one this
    // shard has.
    virtual bool setShardName(const std::string& name) {
        (void)name;
        return true;
    }

    // Reloads ns's metadata when requested is newer or of another epoch, and
    // answers the version held afterwards (0|0 without epoch when none).
    virtual ChunkVersion refreshMetadata(const std::string& ns, const ChunkVersion& requested) {
        (void)ns;
        (void)requested;
        return ChunkVersion();
    }

    // Whether a migration out of this shard is in its critical section.
    virtual bool inCriticalMigrateSection() {
        return false;
    }

    // Waits at most seconds for the critical section to end; true when it
    // has ended.
    virtual bool waitTillNotInCriticalSection(int seconds) {
        (void)seconds;
        return true;
    }

    // Whether a unique index on uniqueIndexPattern can exist on a
    // collection sharded by shardKeyPattern.
    virtual bool isUniqueIndexCompatible(const BSONObj& shardKeyPattern, const BSONObj& uniqueIndexPattern) {
        (void)shardKeyPattern;
        (void)uniqueIndexPattern;
        return true;
    }

    // "$mergeCursors" connects to the hosts its stage document names and
    // reads, then kills, the cursor ids it gives; a stage from a client is
    // accepted only when the current connection is an authenticated internal
    // peer of the cluster (a user holding the internal action on the
    // cluster) and every host serves one of the cluster's known shards.
    virtual bool isInternalPeer() {
        return false;
    }
    virtual bool isKnownShardHost(const HostAndPort& host) {
        (void)host;
        return false;
    }

    // Forgets all sharding state: sharding disabled, the config server and
    // the shard name cleared, every collection's metadata dropped. A
    // replica-set member asks it after giving up the primary role, with no
    // lock held.
    virtual void resetShardingState() {}
};

inline ShardingFace& shardingFace() {
    return hookSlot<ShardingFace>().get();
}

// Installs face (null: the default again) and returns the one it replaces,
// null where that was the default.
inline std::unique_ptr<ShardingFace> setShardingFace(std::unique_ptr<ShardingFace> face) {
    return hookSlot<ShardingFace>().set(std::move(face));
}

}  // namespace telvo
