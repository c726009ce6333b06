// Shard: the router's value for one shard of a cluster (its name, the address
// text under which config.shards lists it and the connection string parsed
// from it, its maximum size, draining flag and tags), with the look-ups,
// the command runner and the allocation choice built on the shard registry.
// Shards are plain values: every copy owns its fields.
//
// StaticShardInfo, the shard registry (one instance, shardRegistry), maps
// every text by which the system names a shard (its name, its address text,
// each replica-set member's "host:port", and the key "config" for the config
// server's primary shard) to one shared, never changed Shard record, and a
// replica-set name to the same record. It rebuilds itself from
// "config.shards" on the config server when asked and when a look-up
// misses. Any thread may call any operation: _mutex guards the key table,
// _setNameMutex the set-name table, always taken in that order; the config
// server is read before either is taken, and every lock is released before
// a look-up reloads. A holder of a record or copy keeps a valid shard after
// the tables are rebuilt.
//
// ShardStatus: one probe of a shard's "serverStatus", ordered by its mapped
// memory.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/connection_string.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class BSONObjBuilder;
class ShardStatus;

class Shard {
public:
    // The empty shard, equal to EMPTY.
    Shard() = default;
    Shard(const std::string& name, const std::string& addr, long long maxSize = 0, bool isDraining = false);
    // The registered shard that ident names (reset).
    explicit Shard(const std::string& ident);

    // No name, no address, an INVALID connection string: what look-ups give
    // where no shard applies.
    static const Shard EMPTY;

    // verify "_name.size()" / "_addr.size()" when empty.
    const std::string& getName() const;
    const std::string& getConnString() const;
    ConnectionString getAddress() const {
        return _connString;
    }
    long long getMaxSize() const {
        return _maxSize;
    }
    bool isDraining() const {
        return _draining;
    }
    const std::set<std::string>& tags() const {
        return _tags;
    }
    // The address text is not empty.
    bool ok() const {
        return !_addr.empty();
    }
    // "<name>:<address text>".
    std::string toString() const;

    void addTag(const std::string& tag) {
        _tags.insert(tag);
    }

    // Keeps the text and, when it is not empty, parses it (SET for several
    // servers).
    void parseAddress(const std::string& addr);
    // Takes the connection string and registers this shard under its name
    // alone; verify "_name.size()".
    void setAddress(const ConnectionString& connString);
    // This shard becomes a copy of the registered one that ident names
    // (StaticShardInfo::find: MsgAssertionException 13129 when none).
    void reset(const std::string& ident);

    // The host text is the address text, or a member the set's monitor
    // knows (SET strings only).
    bool containsHost(const std::string& host) const;

    // The reply of the command on the database over a pooled connection;
    // UserException 13136 "runCommand (<cmd>) on shard (<name>) failed :
    // <reply>" when it fails, the connection then back in the pool. Network
    // errors propagate.
    BSONObj runCommand(const std::string& db, const BSONObj& cmd) const;
    ShardStatus getStatus() const;

    // The shard with the least mapped memory, current (when not EMPTY)
    // winning ties; EMPTY when no shard is registered even after a reload.
    // One "serverStatus" per shard, sent in turn; the first failing probe
    // ends it.
    static Shard pick(const Shard& current = EMPTY);
    static void reloadShardInfo();
    static void removeShard(const std::string& name);
    static bool isShardHost(const std::string& host);
    // A copy of the registered shard, or EMPTY; no reload.
    static Shard findIfExists(const std::string& ident);
    static Shard findByReplicaSetName(const std::string& setName);
    static void getAllShards(std::vector<Shard>& all);
    // Each shard's text form and a line end, then a flush.
    static void printShardInfo(std::ostream& out);

    // Equal names and the same logical endpoint.
    bool operator==(const Shard& other) const;
    bool operator!=(const Shard& other) const {
        return !(*this == other);
    }
    bool operator<(const Shard& other) const {
        return _name < other._name;
    }

private:
    std::string _name;
    std::string _addr;
    ConnectionString _connString;
    long long _maxSize = 0;
    bool _draining = false;
    std::set<std::string> _tags;
};

inline std::ostream& operator<<(std::ostream& out, const Shard& shard) {
    return out << shard.toString();
}

using ShardPtr = std::shared_ptr<Shard>;

class ShardStatus {
public:
    // serverStatus is the shard's reply: "mem.mapped" (any number, 0 when
    // absent), the Bool "writeBacksQueued" and the String "version"
    // (MsgAssertionException 13111 when either has another type).
    ShardStatus(const Shard& shard, const BSONObj& serverStatus);

    const Shard& shard() const {
        return _shard;
    }
    long long mapped() const {
        return _mapped;
    }
    bool hasOpsQueued() const {
        return _opsQueued;
    }
    double writeLock() const {
        return _writeLock;
    }
    const std::string& serverVersion() const {
        return _serverVersion;
    }
    // "shard: <shard> mapped: <n> writeLock: <w> version: <v>".
    std::string toString() const;

    bool operator<(const ShardStatus& other) const {
        return _mapped < other._mapped;
    }

private:
    Shard _shard;
    long long _mapped;
    bool _opsQueued;
    double _writeLock;
    std::string _serverVersion;
};

inline std::ostream& operator<<(std::ostream& out, const ShardStatus& status) {
    return out << status.toString();
}

class StaticShardInfo {
public:
    StaticShardInfo() = default;
    StaticShardInfo(const StaticShardInfo&) = delete;
    StaticShardInfo& operator=(const StaticShardInfo&) = delete;

    // Rebuilds both tables from "config.shards" of the catalog's config
    // primary, keeping the "config" entry. A document that fails its type
    // check ends the reload there, the tables holding what came before it;
    // MsgAssertionException 13632 when the query gives no cursor.
    void reload();

    // Never null; reloads once on a miss, then MsgAssertionException 13129
    // "can't find shard for: <key>".
    ShardPtr find(const std::string& key);
    Shard findCopy(const std::string& key) {
        return *find(key);
    }
    // Null on a miss; no reload.
    ShardPtr findIfExists(const std::string& key);
    // A copy of the set's shard, or of Shard::EMPTY; no reload.
    Shard findByReplicaSetName(const std::string& setName);

    // Installs a new shared copy of shard: under name, under its address
    // keys, or both.
    void set(const std::string& name, const Shard& shard, bool setName, bool setAddr);
    // Erases every key and set name of the shard so named.
    void remove(const std::string& name);

    // Appends a copy of every registered shard but "config", each once, in
    // the order of its smallest key.
    void getAllShards(std::vector<Shard>& all);
    // A key, or a member of a registered set shard ("config" excluded).
    bool isShardHost(const std::string& host);
    // Appends "map": {<key>: <address text>, ...} in key order; true.
    bool getShardMap(BSONObjBuilder& result, std::string& errmsg);

private:
    // The address keys of shard: addr, and for a set its members and set
    // name; the caller holds _mutex and _setNameMutex.
    void installHost(const std::string& addr, const ShardPtr& shard);

    std::map<std::string, ShardPtr> _byKey;
    std::map<std::string, ShardPtr> _bySetName;
    mutex _mutex{"StaticShardInfo"};
    mutex _setNameMutex{"RSNameMap"};
};

extern StaticShardInfo shardRegistry;

}  // namespace telvo
