// WriteShardingHook: what the write commands ask of shard-side sharding
// beyond the shard-version questions of ShardingObserver: taking the shard
// name a router sends, refreshing a collection's metadata after a stale
// write, the critical section of a migration out of this shard, and whether
// a unique index may exist beside a shard key.
//
// The methods of this class are the behaviour of a server that is no shard:
// any name is taken, nothing is held, no migration runs and every unique
// index is allowed. Sharding derives from it and registers its hook at
// start-up (see HookSlot). Every method may be called from any thread, with
// no lock held.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class WriteShardingHook {
public:
    virtual ~WriteShardingHook() = default;

    // True when the name was taken now or equals the one this shard has.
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

    virtual bool inCriticalMigrateSection() {
        return false;
    }

    // Waits at most seconds for the critical section to end; true when it
    // has ended.
    virtual bool waitTillNotInCriticalSection(int seconds) {
        (void)seconds;
        return true;
    }

    virtual bool isUniqueIndexCompatible(const BSONObj& shardKeyPattern, const BSONObj& uniqueIndexPattern) {
        (void)shardKeyPattern;
        (void)uniqueIndexPattern;
        return true;
    }
};

inline WriteShardingHook& writeShardingHook() {
    return hookSlot<WriteShardingHook>().get();
}

inline std::unique_ptr<WriteShardingHook> setWriteShardingHook(std::unique_ptr<WriteShardingHook> hook) {
    return hookSlot<WriteShardingHook>().set(std::move(hook));
}

}  // namespace telvo
