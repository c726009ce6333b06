// CatalogFace: what the routing layer asks of the sharding catalog (the
// config-server object, its database configurations, the grid, the
// distributed locks and the cluster's writes to config collections). The
// catalog registers its face at start-up (setCatalogFace); until then the
// default face answers as a process whose config server was never set up.
//
// Every call is safe from any thread; the face does its own locking.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/status.h"
#include "telvo/s/routing/distributed_lock_face.h"

namespace telvo {

class ChunkManager;
class ConnectionString;
using ChunkManagerPtr = std::shared_ptr<ChunkManager>;

class CatalogFace {
public:
    virtual ~CatalogFace() = default;

    // The chunk manager of the sharded collection ns, from the configuration
    // of ns's database (made when missing): read again from the config
    // server when shouldReload, even when its version looks unchanged when
    // forceReload. Empty when ns is not sharded.
    virtual ChunkManagerPtr getChunkManager(const std::string& ns, bool shouldReload, bool forceReload) {
        (void)ns;
        (void)shouldReload;
        (void)forceReload;
        return ChunkManagerPtr();
    }

    // The config.settings document whose "_id" is name; empty when there is
    // none.
    virtual BSONObj getConfigSetting(const std::string& name) {
        (void)name;
        return BSONObj();
    }

    // One update of a config-server collection through the cluster's write
    // path: query selects, update replaces or modifies.
    virtual Status clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert,
                                 bool multi) {
        (void)ns;
        (void)query;
        (void)update;
        (void)upsert;
        (void)multi;
        return Status(ErrorCode::InternalError, "no config server set up");
    }

    // One delete of the documents of a config-server collection that query
    // selects through the cluster's write path; limit 0 deletes every one.
    virtual Status clusterDelete(const std::string& ns, const BSONObj& query, int limit) {
        (void)ns;
        (void)query;
        (void)limit;
        return Status(ErrorCode::InternalError, "no config server set up");
    }

    // Whether the balancer may move chunks of ns now: its settings do not
    // stop it, the time is inside its window, and ns is not marked
    // "noBalance". Without a catalog nothing may be moved.
    virtual bool shouldBalance(const std::string& ns) {
        (void)ns;
        return false;
    }

    // The config-server checker's latest verdict: true until it has found
    // the config servers inconsistent.
    virtual bool configServersConsistent() {
        return true;
    }

    // Whether the primary config server answers a test request; false,
    // after logging, when it does not.
    virtual bool allUp() {
        return false;
    }

    // Writes one config.changelog entry for what happened to ns; a failed
    // write is logged, never thrown.
    virtual void logChange(const std::string& what, const std::string& ns, const BSONObj& details) {
        (void)what;
        (void)ns;
        (void)details;
    }

    // The lock named name kept by the config servers of configServers;
    // lockTimeoutMillis 0 is the lock's default; perThread makes the
    // calling thread's lock identity its holder instead of the process
    // identity (makeDistributedLockForCatalog, distlock.h, makes it). Owned
    // by the caller.
    virtual std::unique_ptr<DistributedLockFace> makeDistributedLock(const ConnectionString& configServers,
                                                                     const std::string& name,
                                                                     unsigned long long lockTimeoutMillis,
                                                                     bool perThread) {
        (void)configServers;
        (void)name;
        (void)lockTimeoutMillis;
        (void)perThread;
        uassertFailed(10190, "ConfigServer not setup");
    }

    // The address text of the config-server object's primary shard, the
    // server that holds "config.shards". UserException 8041 "no primary
    // shard configured for db: config" when it has none.
    virtual std::string configPrimaryAddress() {
        uassertFailed(8041, "no primary shard configured for db: config");
    }

    // The config servers' connection text, which requests to shards carry
    // as "configdb". UserException 10190 "ConfigServer not setup" until
    // the config server has been set up.
    virtual std::string modelServer() {
        uassertFailed(10190, "ConfigServer not setup");
    }
};

inline CatalogFace& catalogFace() {
    return hookSlot<CatalogFace>().get();
}

// Installs face (null: the default) and returns the one it replaces.
inline std::unique_ptr<CatalogFace> setCatalogFace(std::unique_ptr<CatalogFace> face) {
    return hookSlot<CatalogFace>().set(std::move(face));
}

}  // namespace telvo
