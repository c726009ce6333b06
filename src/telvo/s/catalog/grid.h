// Grid: the process-wide registry of the databases' sharding configurations.
// It keeps one DBConfig per database name, loaded from the config servers on
// first use and cached afterwards (an entry may be empty: a lookup that found
// nothing leaves it so, and the next lookup tries again), hands out the
// config-server object for the database "config", and creates the catalog
// entry of a database the cluster does not know, on a chosen primary shard.
// Beside it: adding a shard, allocating shard names, reading settings and the
// balancer's decision whether balancing may run now.
//
// One object, grid, from static initialisation to the end of the process.
// Any thread may call any operation. The mutex "Grid" guards the map;
// getDBConfig holds it through the first lookup of a database, reads from
// the config servers included, so that a database is loaded or created once.
// Lock order: the Grid's mutex before a DBConfig's _lock; nothing takes the
// Grid's mutex while holding a DBConfig's.
//
// The fail point "neverBalance" makes shouldBalance answer false without
// reading anything.
#pragma once

#include <map>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"
#include "telvo/s/catalog/config.h"

namespace telvo {

class ConnectionString;

class Grid {
public:
    Grid() = default;
    Grid(const Grid&) = delete;
    Grid& operator=(const Grid&) = delete;

    // The configuration of ns's database (the part before the first '.'):
    // the config-server object for "config"; the cached one; the one loaded
    // from config.databases; null when unknown and not create; else a new
    // entry whose primary is the config servers' for "admin", the shard
    // shardNameHint names, or Shard::pick's choice. UserException 15918 for
    // an invalid name, 13297 when the catalog has the name in another letter
    // case, 10185 when no shard can be chosen; a failed load or creation
    // carries its context and leaves the entry empty.
    DBConfigPtr getDBConfig(StringData ns, bool create = true, const std::string& shardNameHint = "");
    // UserException 10186 "removeDB expects db name" for a name with a '.'.
    void removeDB(const std::string& database);
    // Forgets database only while it is the object registered under its
    // name, so that a stale object never removes its successor.
    void removeDBConfig(const DBConfig& database);
    void clearDatabases();

    // Adds the server or replica set servers as a shard named *name (when
    // given and not empty), the set's name, or a generated one, written
    // back to *name; registers its databases with it as their primary and
    // logs "addShard". False with errMsg when the server cannot be a shard
    // or cannot be reached; catalog failures after the checks propagate.
    bool addShard(std::string* name, const ConnectionString& servers, long long maxSize, std::string& errMsg);

    bool isShardHostKnown(const std::string& host) const;
    // The config.settings document of that _id, or an empty document.
    BSONObj getSetting(const std::string& name) const;
    static bool isBalancerStopped(const BSONObj& balancerDoc);
    // The config server's next operation time; MsgAssertionException 10421
    // when getoptime fails, 17393 when its reply holds no eight-byte
    // "optime".
    unsigned long long fetchNextOpTime() const;
    // Proposes the shard name after the greatest "shard..." name of
    // config.shards into *name; false when the numbers are used up.
    bool allocateShardName(std::string* name) const;
    // The proposal after the shard whose _id greatestShardName is (empty:
    // none): "shard" and the next number in four zero-padded digits, none
    // past shard9998.
    static bool shardNameAfter(const std::string& greatestShardName, std::string* name);
    // "local", "admin" and "config".
    static bool isReservedDatabase(const std::string& database);

    // Whether balancing may run now, for the cluster and, when ns is not
    // empty, for the collection ns: the balancer's settings do not stop it,
    // now is inside its window, and ns is not marked "noBalance". Failing
    // reads give false after a warning; a config server that is not set up
    // or cannot be connected to throws.
    bool shouldBalance(const std::string& ns = "") const;
    // The same at the local time now.
    bool shouldBalance(const std::string& ns, const localDateTime& now) const;
    // Whether now lies inside the "activeWindow" {start: "hh:mm", stop:
    // "hh:mm"} of the balancer's settings document, the ends taken on now's
    // local date and both inclusive; a window whose start is after its stop
    // runs past midnight, one whose start equals its stop is never open. A
    // missing or malformed window is open (malformed after a warning).
    static bool _inBalancingWindow(const BSONObj& balancerDoc, const localDateTime& now);

    // The local wall-clock time in whole seconds.
    static localDateTime localNow();

private:
    // shouldBalance past its fail point.
    bool balanceAllowedAt(const std::string& ns, const localDateTime& now) const;

    mutex _lock{"Grid"};
    std::map<std::string, DBConfigPtr> _databases;
};

extern Grid grid;

}  // namespace telvo
