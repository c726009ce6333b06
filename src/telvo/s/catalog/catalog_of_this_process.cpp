/*
 * Answers the routing layer's catalog and cursor-routing calls by forwarding them to process-wide
 * objects, grid and configServer, and to free functions for cluster writes, consistency and locks.
 * The methods keep no state between calls, and a static initializer at the end installs one
 * instance of each class.
 */
#include "telvo/s/catalog/catalog_of_this_process.h"

#include <memory>

#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/config_server_checker.h"
#include "telvo/s/catalog/distlock.h"
#include "telvo/s/catalog/grid.h"

namespace telvo {

ChunkManagerPtr CatalogOfThisProcess::getChunkManager(const std::string& ns, bool shouldReload, bool forceReload) {
    return grid.getDBConfig(ns)->getChunkManagerIfExists(ns, shouldReload, forceReload);
}

BSONObj CatalogOfThisProcess::getConfigSetting(const std::string& name) {
    return grid.getSetting(name);
}

Status CatalogOfThisProcess::clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update,
                                           bool upsert, bool multi) {
    // The leading :: is needed: inside the class the bare name finds this member and hides the
    // free function. No response object is passed, so the outcome comes back only as the Status.
    return ::telvo::clusterUpdate(ns, query, update, upsert, multi, BSONObj(), nullptr);
}

Status CatalogOfThisProcess::clusterDelete(const std::string& ns, const BSONObj& query, int limit) {
    return ::telvo::clusterDelete(ns, query, limit, BSONObj(), nullptr);
}

bool CatalogOfThisProcess::shouldBalance(const std::string& ns) {
    return grid.shouldBalance(ns);
}

bool CatalogOfThisProcess::configServersConsistent() {
    return ::telvo::configServersConsistent();
}

bool CatalogOfThisProcess::allUp() {
    return configServer.allUp();
}

void CatalogOfThisProcess::logChange(const std::string& what, const std::string& ns, const BSONObj& details) {
    configServer.logChange(what, ns, details);
}

std::unique_ptr<DistributedLockFace> CatalogOfThisProcess::makeDistributedLock(const ConnectionString& configServers,
                                                                              const std::string& name,
                                                                              unsigned long long lockTimeoutMillis,
                                                                              bool perThread) {
    return makeDistributedLockForCatalog(configServers, name, lockTimeoutMillis, perThread);
}

std::string CatalogOfThisProcess::configPrimaryAddress() {
    return configServer.getPrimary().getConnString();
}

std::string CatalogOfThisProcess::modelServer() {
    return configServer.serverAddress();
}

bool ParallelCursorRoutingOfThisProcess::getChunkManagerOrPrimary(const std::string& ns,
                                                                   std::shared_ptr<const ChunkManager>& manager,
                                                                   std::shared_ptr<Shard>& primary) {
    // Both outputs are cleared first, so a false return, or an exception from the lookup, leaves
    // no pointer from an earlier call.
    manager.reset();
    primary.reset();
    const DBConfigPtr config = grid.getDBConfig(ns);
    if (!config)
        return false;
    // Moved into manager only after the call returns, so manager stays empty if it throws.
    ChunkManagerPtr found;
    config->getChunkManagerOrPrimary(ns, found, primary);
    manager = std::move(found);
    return true;
}

bool ParallelCursorRoutingOfThisProcess::reloadNamespace(const std::string& ns, bool forceReload, bool fullReload) {
    DBConfigPtr config = grid.getDBConfig(ns);
    // A reload that returns false drops the local pointer, so it ends in the same false return as
    // a database with no entry.
    if (config && fullReload && !config->reload())
        config.reset();
    if (!config)
        return false;
    // Called for its refreshing effect; the returned manager is dropped, so true does not tell
    // whether ns is sharded.
    config->getChunkManagerIfExists(ns, true, forceReload);
    return true;
}

namespace {

// The constant exists so that its initializer runs during static initialization. The order against
// initializers in other source files is unspecified, so those can't count on the faces being set.
const bool catalogRegistered = [] {
    setCatalogFace(std::make_unique<CatalogOfThisProcess>());
    setParallelCursorRouting(std::make_unique<ParallelCursorRoutingOfThisProcess>());
    return true;
}();

}  // namespace
}  // namespace telvo
