// This server's sharding face (ShardingFace), registered at start-up: every
// question the layers below ask of sharding, answered from the process's
// ShardingState (s/shard/sharding_state.h), the calling connection's ShardedConnectionInfo
// and the request version gate (s/shard/request_version_gate.h). While sharding is off the
// answers are those of a process that shards nothing.
//
// An internal peer for "$mergeCursors" is a connection authenticated as a
// user that holds the internal action on the cluster (the internal user
// among them), whether or not authorization is enforced; the known shards
// are the cluster's shard registry as read from the config servers, and a
// server never enabled as a shard knows none, so it reads no other host's
// cursors.
#pragma once

#include <string>

#include "telvo/db/catalog/sharding_face.h"

namespace telvo {

class AuthorizationSession;

class ShardingFaceOfThisServer final : public ShardingFace {
public:
    bool enabled() override;
    bool shardVersionOk(const std::string& ns,
                        std::string& errmsg,
                        ChunkVersion& received,
                        ChunkVersion& wanted) override;
    bool handlePossibleShardedMessage(Message& request, DbResponse* result) override;
    ChunkVersion getVersion(const std::string& ns) override;
    CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) override;
    bool needsMetadataForConnection() override;
    bool setShardName(const std::string& name) override;
    // refreshMetadataIfNeeded; a failed refresh (logged there) answers the
    // version held.
    ChunkVersion refreshMetadata(const std::string& ns, const ChunkVersion& requested) override;
    bool inCriticalMigrateSection() override;
    bool waitTillNotInCriticalSection(int seconds) override;
    bool isUniqueIndexCompatible(const BSONObj& shardKeyPattern, const BSONObj& uniqueIndexPattern) override;

    // The current client's session, as below; false without a client.
    bool isInternalPeer() override;
    // While sharding is on: host serves a shard of the registry, which is
    // read again from the config servers once when the host is not in it.
    bool isKnownShardHost(const HostAndPort& host) override;
    void resetShardingState() override;

    // Whether an authenticated user of session holds the internal action on
    // the cluster; the waiver of checks when authorization is off counts
    // for nothing here.
    static bool sessionIsInternalPeer(const AuthorizationSession& session);
};

}  // namespace telvo
