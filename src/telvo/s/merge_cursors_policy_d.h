// This server's answers to "$mergeCursors" (MergeCursorsPolicy), registered
// at start-up: an internal peer is a connection authenticated as a user that
// holds the internal action on the cluster (the internal user among them),
// whether or not authorization is enforced. It knows no shard host: every
// host is refused as one, so no other host's cursors are read.
#pragma once

#include "telvo/db/pipeline/merge_cursors_policy.h"

namespace telvo {

class AuthorizationSession;

class MergeCursorsPolicyOfThisServer final : public MergeCursorsPolicy {
public:
    // The current client's session, as below; false without a client.
    bool isInternalPeer() override;
    bool isKnownShardHost(const HostAndPort& host) override;

    // Whether an authenticated user of session holds the internal action on
    // the cluster; the waiver of checks when authorization is off counts
    // for nothing here.
    static bool sessionIsInternalPeer(const AuthorizationSession& session);
};

}  // namespace telvo
