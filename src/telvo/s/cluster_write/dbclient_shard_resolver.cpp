/*
 * Turns a shard name into the connection string to write to, in two steps: the name is looked up,
 * then resolvePrimaryHost works from the shard's connection string alone. Being static, that
 * second step also serves callers that hold a connection string and no shard name. The lookups
 * that find nothing are reported as a Status.
 */
#include "telvo/s/cluster_write/dbclient_shard_resolver.h"

#include "telvo/client/replica_set_monitor.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

Status DBClientShardResolver::chooseWriteHost(const std::string& shardName, ConnectionString* shardHost) const {
    if (shardName == "config" || shardName == "admin") {
        std::string errMsg;
        *shardHost = ConnectionString::parse(configServer.serverAddress(), errMsg);
        return Status::OK();
    }
    const ShardPtr shard = shardRegistry.findIfExists(shardName);
    if (!shard)
        return Status(ErrorCode::ShardNotFound, "unknown shard name " + shardName);
    return resolvePrimaryHost(shard->getConnString(), shardHost);
}

Status DBClientShardResolver::resolvePrimaryHost(const std::string& connString, ConnectionString* resolvedHost) {
    std::string errMsg;
    const ConnectionString parsed = ConnectionString::parse(connString, errMsg);
    // A single host needs no monitor; other strings are looked up by their set name.
    if (parsed.type() == ConnectionString::MASTER) {
        *resolvedHost = parsed;
        return Status::OK();
    }
    const ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(parsed.getSetName(), false);
    if (!monitor)
        return Status(ErrorCode::ReplicaSetNotFound, "unknown replica set " + parsed.getSetName());
    // getMasterOrUassert throws when it has no primary to give. The exception becomes a Status
    // here, and resolvedHost keeps its old value.
    try {
        const HostAndPort master = monitor->getMasterOrUassert();
        *resolvedHost = ConnectionString::parse(master.toString(true), errMsg);
    } catch (const DBException&) {
        return Status(ErrorCode::HostNotFound, "could not contact primary for replica set " + monitor->getName());
    }
    return Status::OK();
}

}  // namespace telvo
