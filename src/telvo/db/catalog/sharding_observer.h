// ShardingObserver: what the catalog and the write paths ask of sharding:
// whether this server runs as a shard of a cluster, whether an operation on a
// namespace may proceed with the chunk version its connection declared,
// whether a legacy request must be answered by sharding instead, which
// chunk version the shard holds for a namespace, and what the shard knows of
// a collection's chunks for filtering query results.
//
// The methods of this class are the behaviour of a server that is no shard:
// sharding is off and every operation passes. Sharding derives from it and
// registers its observer at start-up (see HookSlot). Every question may be
// asked from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/client/chunk_version.h"
#include "telvo/db/catalog/collection_metadata.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class Message;
struct DbResponse;

class ShardingObserver {
public:
    virtual ~ShardingObserver() = default;

    virtual bool shardingEnabled() {
        return false;
    }

    // True when an operation on ns may proceed; otherwise false with the
    // reason and both versions filled in.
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

    // The shard's current metadata of the collection ns; null when it is
    // not known as sharded here.
    virtual CollectionMetadataPtr getCollectionMetadata(const std::string& ns) {
        (void)ns;
        return nullptr;
    }
};

inline ShardingObserver& shardingObserver() {
    return hookSlot<ShardingObserver>().get();
}

inline std::unique_ptr<ShardingObserver> setShardingObserver(std::unique_ptr<ShardingObserver> observer) {
    return hookSlot<ShardingObserver>().set(std::move(observer));
}

}  // namespace telvo
