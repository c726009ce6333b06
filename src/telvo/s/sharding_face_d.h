// This server's sharding face (ShardingFace), registered at start-up: the
// server's ShardingState says whether it runs as a shard, and the
// shard-version check decides whether an operation may proceed. An internal
// peer for "$mergeCursors" is a connection authenticated as a user that
// holds the internal action on the cluster (the internal user among them),
// whether or not authorization is enforced; the known shards are those of
// the sharding state, and a server never enabled as a shard knows none, so
// it reads no other host's cursors. Every other question has the answer of
// a process that shards nothing.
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

    // The current client's session, as below; false without a client.
    bool isInternalPeer() override;
    bool isKnownShardHost(const HostAndPort& host) override;
    void resetShardingState() override;

    // Whether an authenticated user of session holds the internal action on
    // the cluster; the waiver of checks when authorization is off counts
    // for nothing here.
    static bool sessionIsInternalPeer(const AuthorizationSession& session);
};

}  // namespace telvo
