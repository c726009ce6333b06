// CatalogOfThisProcess: the routing layer's CatalogFace answered by this
// process's sharding catalog: the Grid's database configurations and
// settings, the config-server object's reachability test and change log,
// the config-server checker's verdict, the balancer's decision, the
// cluster write path for config collections, and the distributed locks
// the config servers keep. Registered at start-up, with
// ParallelCursorRoutingOfThisProcess, the parallel cursor's routing answered
// from the same Grid.
//
// Every call is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/parallel.h"

namespace telvo {

class CatalogOfThisProcess : public CatalogFace {
public:
    // Empty, after a warning, when ns is not sharded.
    ChunkManagerPtr getChunkManager(const std::string& ns, bool shouldReload, bool forceReload) override;
    BSONObj getConfigSetting(const std::string& name) override;
    Status clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert,
                         bool multi) override;
    Status clusterDelete(const std::string& ns, const BSONObj& query, int limit) override;
    bool shouldBalance(const std::string& ns) override;
    bool configServersConsistent() override;
    bool allUp() override;
    void logChange(const std::string& what, const std::string& ns, const BSONObj& details) override;
    std::unique_ptr<DistributedLockFace> makeDistributedLock(const ConnectionString& configServers,
                                                             const std::string& name,
                                                             unsigned long long lockTimeoutMillis,
                                                             bool perThread) override;
    std::string configPrimaryAddress() override;
    std::string modelServer() override;
};

// The parallel cursor's routing from the Grid: the configuration of ns's
// database (created when the cluster does not know it) gives the
// collection's chunk manager or the database's primary shard. The Grid's
// and the configuration's errors (an invalid database name, a config
// server that cannot be read) reach the cursor.
class ParallelCursorRoutingOfThisProcess : public ParallelCursorRouting {
public:
    bool getChunkManagerOrPrimary(const std::string& ns, std::shared_ptr<const ChunkManager>& manager,
                                  std::shared_ptr<Shard>& primary) override;
    // With fullReload the database's entry is read again and forgotten when
    // the database is gone; a remaining entry refreshes its chunk manager
    // of ns (reloading, forced as asked).
    bool reloadNamespace(const std::string& ns, bool forceReload, bool fullReload) override;
};

}  // namespace telvo
