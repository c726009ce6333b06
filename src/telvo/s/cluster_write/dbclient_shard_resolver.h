// DBClientShardResolver: the host that accepts writes for a shard name, read
// afresh from the shard registry, the replica-set monitors and the config
// server on every call: "config" and "admin" are the config servers; a
// single-host shard is its host; a replica-set shard is its current primary.
// Holds no state; any thread.
#pragma once

#include <string>

#include "telvo/s/cluster_write/multi_command_dispatch.h"

namespace telvo {

class DBClientShardResolver : public ShardResolver {
public:
    // 70 for an unknown shard name, 71 for a set without a monitor, 7 when
    // the set has no known primary.
    Status chooseWriteHost(const std::string& shardName, ConnectionString* shardHost) const override;

    static Status resolvePrimaryHost(const std::string& connString, ConnectionString* resolvedHost);
};

}  // namespace telvo
