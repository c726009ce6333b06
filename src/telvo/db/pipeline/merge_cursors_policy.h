// MergeCursorsPolicy: who may have a pipeline read server cursors on other
// hosts through "$mergeCursors". Such a stage connects to the hosts its
// stage document names and reads, then kills, the cursor ids it gives, so it
// is accepted only from an authenticated internal peer of the cluster, and
// only for hosts that serve one of the cluster's known shards.
//
// The pipeline sees neither the authorization of the connection nor the
// cluster's shards: the area that does sets its policy into
// hookSlot<MergeCursorsPolicy>() at start-up. The methods here are the policy
// of a process where nothing was set: every such stage is refused. The policy
// is asked on the thread of the request it judges.
#pragma once

#include "telvo/foundation/hook_slot.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class MergeCursorsPolicy {
public:
    virtual ~MergeCursorsPolicy() = default;
    // The current client is authenticated as a user holding the internal
    // action on the cluster.
    virtual bool isInternalPeer() {
        return false;
    }
    // host serves one of the cluster's known shards.
    virtual bool isKnownShardHost(const HostAndPort& host) {
        (void)host;
        return false;
    }
};

}  // namespace telvo
