/*
 * Adds one ShardingConnectionHook to the global connection pool and another to the shard pool, the
 * first time a caller reaches addHook().
 */
#include "telvo/s/d_state.h"

#include <mutex>

#include "telvo/client/connpool.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard_connection.h"
#include "telvo/s/sharding_connection_hook.h"

namespace telvo {

void ShardedConnectionInfo::addHook() {
    // Callers that arrive while the lambda runs wait for it, so both pools have their hooks before
    // addHook() returns to anyone.
    static std::once_flag added;
    std::call_once(added, [] {
        log() << "first cluster operation detected, adding sharding hook to enable versioning "
                 "and authentication to remote servers";
        // The pools keep their hooks to the end of the process.
        static ShardingConnectionHook* const globalHook = new ShardingConnectionHook(false);
        static ShardingConnectionHook* const shardHook = new ShardingConnectionHook(true);
        globalConnectionPool().addHook(globalHook);
        shardConnectionPool().addHook(shardHook);
    });
}

}  // namespace telvo
