// What an end-to-end test needs when it plays the router of a sharded
// cluster in process: a version manager that versions the router's shard
// connections with setShardVersion, and the plain road through the data,
// each shard read directly and its documents classed by the chunks the
// config servers give it.
//
// RouterVersionManager: registered as the process's VersionManager (with a
// ScopedHook), it versions every shard connection with the router's chunk
// manager of its namespace, once per manager (by sequence number), as a
// router does; a first contact the shard refuses without authority is sent
// again with it. It records every version sent, by shard address. Safe from
// any thread: its tables are kept under one mutex, never held across the
// network call.
//
// readShards / plainRoad: what each shard holds of a namespace, read over a
// plain (unversioned) connection, so that a shard filters nothing out: the
// documents of the chunks it owns by the config servers' config.chunks and
// those of chunks it does not own. plainRoad merges the owned ones and sorts
// them, as a router's sorted query over the cluster must answer.
//
// For tests only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_version.h"
#include "telvo/s/routing/shardkey.h"

namespace telvo::sharding_test {

class RouterVersionManager : public VersionManager {
public:
    bool isVersionableCB(DBClientBase*) override {
        return true;
    }
    bool initConnectionCB(DBClientBase*, BSONObj&) override {
        return true;
    }
    bool checkShardVersionCB(DBClientBase* conn, const std::string& ns, bool authoritative, int) override {
        return version(*conn, ns, routerManager(ns), authoritative);
    }
    bool checkShardVersionCB(ShardConnection* conn, bool authoritative, int) override {
        const auto manager = conn->getManager() ? conn->getManager() : routerManager(conn->getNS());
        return version(*conn->getRawConn(), conn->getNS(), manager, authoritative);
    }
    void resetShardVersionCB(DBClientBase* conn) override {
        const std::lock_guard<std::mutex> lock(_mutex);
        _versioned.erase(conn);
    }

    // The versions sent to the shard at address, in order, as text.
    std::vector<std::string> sentTo(const std::string& address) const {
        const std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _sent.find(address);
        return found == _sent.end() ? std::vector<std::string>() : found->second;
    }

private:
    static std::shared_ptr<const ChunkManager> routerManager(const std::string& ns) {
        return grid.getDBConfig(ns)->getChunkManagerIfExists(ns);
    }
    bool version(DBClientBase& conn, const std::string& ns, const std::shared_ptr<const ChunkManager>& manager,
                 bool authoritative) {
        if (!manager)
            return false;
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            const auto& seen = _versioned[&conn];
            const auto found = seen.find(ns);
            if (found != seen.end() && found->second == manager->getSequenceNumber())
                return false;
        }
        const Shard shard = Shard::findIfExists(conn.getServerAddress());
        const ChunkVersion version = manager->getVersion(shard.getName());
        BSONObj result;
        bool ok = sendShardVersion(conn, ns, version, manager, authoritative, result);
        if (!ok && !authoritative && result.getField("need_authoritative").trueValue())
            ok = sendShardVersion(conn, ns, version, manager, true, result);
        const std::lock_guard<std::mutex> lock(_mutex);
        _sent[conn.getServerAddress()].push_back(version.toString());
        if (!ok)
            throw SendStaleConfigException(ns, "setShardVersion refused: " + result.toString(), version,
                                           ChunkVersion());
        _versioned[&conn][ns] = manager->getSequenceNumber();
        return true;
    }

    mutable std::mutex _mutex;
    std::map<DBClientBase*, std::map<std::string, std::uint64_t>> _versioned;
    std::map<std::string, std::vector<std::string>> _sent;
};

// One shard as the plain road reads it: its name in the catalog and a
// plain connection to it.
struct ShardReader {
    std::string name;
    DBClientBase* connection;
};

// What one shard holds of a namespace, by the chunks of config.chunks.
struct ShardHoldings {
    std::vector<BSONObj> owned;
    std::vector<BSONObj> foreign;
};

// Every document of ns on each shard, classed by the owner of its shard key
// in the chunks the config servers at configHost (a connection-string text)
// give; by shard name.
inline std::map<std::string, ShardHoldings> readShards(const std::string& configHost, const std::string& ns,
                                                      const BSONObj& keyPattern,
                                                      const std::vector<ShardReader>& shards) {
    ChunkManager catalog(ns, ShardKeyPattern(keyPattern), false);
    catalog.loadExistingRanges(configHost);
    const ShardKeyPattern shardKey(keyPattern);
    std::map<std::string, ShardHoldings> holdings;
    for (const ShardReader& shard : shards) {
        ShardHoldings& held = holdings[shard.name];
        auto cursor = shard.connection->query(ns, Query());
        while (cursor && cursor->more()) {
            const BSONObj doc = cursor->next().getOwned();
            const bool owned =
                catalog.findIntersectingChunk(shardKey.extractKey(doc))->getShard().getName() == shard.name;
            (owned ? held.owned : held.foreign).push_back(doc);
        }
    }
    return holdings;
}

// The owned documents of every shard, merged and sorted by sort.
inline std::vector<BSONObj> plainRoad(const std::map<std::string, ShardHoldings>& holdings, const BSONObj& sort) {
    std::vector<BSONObj> all;
    for (const auto& [name, held] : holdings)
        all.insert(all.end(), held.owned.begin(), held.owned.end());
    std::stable_sort(all.begin(), all.end(),
                     [&](const BSONObj& a, const BSONObj& b) { return a.woSortOrder(b, sort, true) < 0; });
    return all;
}

}  // namespace telvo::sharding_test
