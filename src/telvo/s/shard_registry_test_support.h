// Helpers for tests that use the process's shard registry: empty it, and
// register a shard without a config server. Test code only.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/s/shard.h"

namespace telvo::sharding_test {

// The registry's keys in order.
inline std::vector<std::string> shardRegistryKeys() {
    BSONObjBuilder result;
    std::string errmsg;
    shardRegistry.getShardMap(result, errmsg);
    const BSONObj reply = result.obj();
    std::vector<std::string> keys;
    for (BSONObjIterator it(reply.getObjectField("map")); it.hasMore();)
        keys.push_back(it.next().fieldName());
    return keys;
}

// Erases every shard of the registry, the "config" entry included.
inline void clearShardRegistry() {
    for (const std::string& key : shardRegistryKeys()) {
        if (const ShardPtr shard = shardRegistry.findIfExists(key))
            shardRegistry.remove(shard->getName());
    }
}

// Registers the shard under its name and address keys.
inline Shard registerShard(const std::string& name, const std::string& addr) {
    const Shard shard(name, addr);
    shardRegistry.set(name, shard, true, true);
    return shard;
}

}  // namespace telvo::sharding_test
