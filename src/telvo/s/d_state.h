// ShardingState and the shard-version check: whether this server is a shard
// of a cluster, and whether an operation on a namespace may proceed with the
// chunk version its connection declared. Until sharding is enabled (which
// only a router's first versioned command does) every operation passes.
// The layers below sharding ask these through ShardingFace
// (s/sharding_face_d.h), not here.
//
// The enabled flag is read without a lock; it turns off only when the state
// is reset.
#pragma once

#include <atomic>
#include <string>

#include "telvo/client/chunk_version.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class ShardingState {
public:
    bool enabled() const {
        return _enabled.load(std::memory_order_relaxed);
    }
    // Sharding disabled; this state holds nothing else to forget.
    void reset() {
        _enabled.store(false, std::memory_order_relaxed);
    }

private:
    std::atomic<bool> _enabled{false};
};

// The shard's side of the connections a process opens to other servers.
class ShardedConnectionInfo {
public:
    // Once per process, at the first cluster operation: makes the global
    // pool's connections authenticate to their servers and the shard pool's
    // ready for versioned use (ShardingConnectionHook). Later calls do
    // nothing.
    static void addHook();
};

// Told of every use of a connection to a shard; nothing needs it here.
inline void noteShardConnectionUse(const std::string& addr) {
    (void)addr;
}

inline ShardingState& shardingState() {
    static ShardingState* const state = new ShardingState;
    return *state;
}

// True when an operation on ns may proceed; otherwise false with the reason
// and both versions filled in.
inline bool shardVersionOk(const std::string& ns,
                           std::string& errmsg,
                           ChunkVersion& received,
                           ChunkVersion& wanted) {
    (void)ns;
    (void)errmsg;
    (void)received;
    (void)wanted;
    // Compares no versions: it answers for a server whose sharding state is
    // disabled, where no connection carries a declared version, and fails
    // its verify when the state is enabled.
    verify(!shardingState().enabled());
    return true;
}

}  // namespace telvo
