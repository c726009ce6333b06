// DBConfig: the router's cache of one database's sharding state as the
// config servers record it: its name, its primary shard (which holds every
// unsharded collection), whether sharding is enabled for it, and one entry
// per known collection with the collection's shard-key pattern and, when it
// is sharded, its ChunkManager. The Grid (grid.h) makes one per database on
// first use and keeps it; DBConfig objects are held by shared pointers, and
// a holder keeps its object (and the chunk managers it hands out) after the
// Grid has dropped it.
//
// ConfigServer: the process's view of the config servers, a DBConfig for
// the database "config" whose primary shard's address is the config
// servers' connection text. One process-wide object, configServer, lives
// from static initialisation to the end of the process. It initialises from
// a host list, tests that the servers answer, checks that they hold the
// same catalog, reads the catalog's format version, applies the cluster
// settings with the catalog's unique indexes, writes the change log and
// carries a replica-set shard's new member list into config.shards.
//
// Reads of config collections use a pooled ScopedDbConnection for the
// config servers' connection text with a 30-second socket time-out; writes
// go through the cluster write path (cluster_write_face.h) with the empty
// write-concern document.
//
// Locks, in the order they may be taken: _hitConfigServerLock (one chunk
// load per database at a time), then the Grid's mutex, then _lock (the
// entries, the primary and the flags in bulk). Nothing takes the Grid's
// mutex while holding _lock. _primaryLock is a leaf, held only to copy or
// replace the primary shard value, so that the readers of the primary that
// take no _lock never see it half replaced. Network round trips to the
// config servers run under _lock (loading, saving, sharding a collection)
// and, for chunk loads, under _hitConfigServerLock. _shardingEnabled is
// atomic: the fast paths read it without a lock; it is written under _lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/mutex.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shardkey.h"

namespace telvo {

class BSONObjBuilder;
class DBClientBase;

class DBConfig {
public:
    // One collection of the database as the cache knows it: sharded exactly
    // when it holds a chunk manager, whose key it then copies. A plain value;
    // copies share the chunk manager and the key's bytes. Guarded by the
    // DBConfig's _lock.
    class CollectionEntry {
    public:
        CollectionEntry() = default;
        // From a config.collections document: dropped from its "dropped";
        // when "key" is a document or an array, a chunk manager built from
        // the document is loaded and handed to shard. Clean afterwards.
        explicit CollectionEntry(const BSONObj& collectionDoc);

        // Loads cm's chunks from the config servers (failures propagate).
        // With at least one chunk the entry is sharded on cm, dirty and not
        // dropped; with none it is unsharded (unshard) after a warning.
        void shard(ChunkManager* cm);
        // No manager, no key; dirty and dropped. _unique is kept.
        void unshard();
        // Replaces the manager of a sharded entry; no flag changes.
        void resetCM(ChunkManager* cm);
        // Writes the entry's config.collections document for ns (upsert):
        // UserException 13473 when the write fails, the entry then dirty.
        void save(const std::string& ns);

        bool isSharded() const {
            return static_cast<bool>(_cm);
        }
        ChunkManagerPtr getCM() const {
            return _cm;
        }
        BSONObj key() const {
            return _key;
        }
        bool unique() const {
            return _unique;
        }
        bool isDirty() const {
            return _dirty;
        }
        bool wasDropped() const {
            return _dropped;
        }

    private:
        BSONObj _key;
        bool _unique = false;
        ChunkManagerPtr _cm;
        bool _dirty = false;
        bool _dropped = false;
    };

    // verify "name.size()".
    explicit DBConfig(std::string name);
    virtual ~DBConfig();

    DBConfig(const DBConfig&) = delete;
    DBConfig& operator=(const DBConfig&) = delete;

    std::string getName() const {
        return _name;
    }
    bool isShardingEnabled() const {
        return _shardingEnabled.load();
    }

    // The primary shard; UserException 8041 "no primary shard configured
    // for db: <name>" while it has no address.
    Shard getPrimary() const;
    // Makes the registered shard of that name the primary (13128 when none
    // is, the object then unchanged) and saves the database's document and
    // every dirty entry.
    void setPrimary(const std::string& shardName);

    // Whether config.databases has the database; loads it and its
    // collections (loading step of _load).
    bool load();
    // load, and when the database is gone asks the Grid to forget this
    // object (when it is still the one registered).
    bool reload();

    // Sharding on for the database: saved (database document and dirty
    // entries) when save; nothing when already on. verify that the database
    // is not "config".
    void enableSharding(bool save = true);
    // Shards ns on the key: writes its first chunks (cut at initPoints, over
    // initShards or the primary), loads them back, saves the catalog and
    // tells the primary shard its version. UserException 8042 without
    // sharding enabled, 13648 when not every config server answers, 8043
    // when already sharded, 17002 when the first chunks cannot be read back
    // (nothing is then saved for ns; the entry stays unsharded).
    ChunkManagerPtr shardCollection(const std::string& ns, const ShardKeyPattern& fieldsAndOrder, bool unique,
                                    const std::vector<BSONObj>& initPoints,
                                    const std::vector<Shard>* initShards = nullptr);
    // Marks ns unsharded and saves it with "dropped": true; false (with a
    // warning where the entry is known) when it was not sharded.
    bool removeSharding(const std::string& ns);

    // Lookups.
    bool isSharded(const std::string& ns);
    // Shard::EMPTY for a sharded ns, else the primary (10178 "no primary!"
    // when it has no address).
    Shard getShard(const std::string& ns);
    // getShard as a new copy; null after a logged warning when an assertion
    // failed.
    ShardPtr getShardIfExists(const std::string& ns);
    // The chunk manager of sharded ns, reloaded from the config servers
    // when shouldReload finds a newer version there or when forceReload.
    // UserException 10181 "not sharded:<ns>" when ns is not sharded; 14822,
    // 15883 and 15885 when its sharding changed during the reload.
    ChunkManagerPtr getChunkManager(const std::string& ns, bool shouldReload = false, bool forceReload = false);
    ChunkManagerPtr getChunkManagerIfExists(const std::string& ns, bool shouldReload = false,
                                            bool forceReload = false);
    // Exactly one of manager (a sharded ns of a database with sharding
    // enabled) and primary is set.
    void getChunkManagerOrPrimary(const std::string& ns, ChunkManagerPtr& manager, ShardPtr& primary);
    // The primary and every shard holding chunks of a sharded entry.
    void getAllShards(std::set<Shard>& shards);
    void getAllShardedCollections(std::set<std::string>& namespaces);

    // Drops the database across the cluster: its catalog document, its
    // sharded collections, then the database on its primary and on every
    // shard that held chunks; false with errmsg when a step fails (the
    // steps done stay done).
    bool dropDatabase(std::string& errmsg);

protected:
    bool _dropShardedCollections(int& num, std::set<Shard>& allServers, std::string& errmsg);

    // The caller holds _lock for each of these.
    bool _load();
    void _save(bool db = true, bool coll = true);
    void serialize(BSONObjBuilder& to);
    void unserialize(const BSONObj& from);
    bool _isSharded(const std::string& ns);

    // The primary shard as it stands, with no address check.
    Shard primaryCopy() const;
    void setPrimaryValue(const Shard& primary);

    const std::string _name;
    std::atomic<bool> _shardingEnabled{false};
    std::map<std::string, CollectionEntry> _collections;

    mutable mutex _lock{"DBConfig"};
    mutex _hitConfigServerLock{"DBConfig::_hitConfigServerLock"};

private:
    Shard _primary;
    mutable mutex _primaryLock{"DBConfig::_primaryLock"};
};

using DBConfigPtr = std::shared_ptr<DBConfig>;

class ConfigServer : public DBConfig {
public:
    // How init learns the local host name, resolves a config-server name
    // (empty: unresolvable) and waits between resolution attempts. The
    // process's own are the system's; tests replace them.
    struct NameResolution {
        std::function<std::string()> hostName;
        std::function<std::string(const std::string&)> resolve;
        std::function<void(int seconds)> sleepSeconds;
    };
    static NameResolution systemNameResolution();
    // Installs resolution for every later init and returns the previous one.
    static NameResolution setNameResolution(NameResolution resolution);

    static constexpr int kConfigServerDefaultPort = 27019;

    ConfigServer();
    ~ConfigServer() override;

    // The connection text of the config servers; UserException 10190
    // "ConfigServer not setup" before a successful init.
    virtual std::string serverAddress() const;

    // Sets the set up from a comma-separated text or a list of hosts
    // ("host" or "host:port"; 27019 when no port is given). Every name is
    // resolved first, up to 10 attempts 10 seconds apart each; the set's
    // fields change only after that. False, with the reason in *reason when
    // given, when the local host name cannot be read, a name never
    // resolves, or a host is listed twice; the process goes on either way.
    // UserException 10187 "need configdbs" for an empty list. init takes no
    // lock of its own and may wait minutes on the resolver: callers call it
    // before they take any lock, once, before the object is shared.
    bool init(const std::string& configHostsText, std::string* reason = nullptr);
    bool init(std::vector<std::string> configHosts, std::string* reason = nullptr);

    // Whether the config servers answer a getLastError; false with
    // "<config:text> seems down" otherwise. Never throws.
    bool allUp();
    bool allUp(std::string& errmsg);

    // Set up, and with checkConsistency also consistent (checkConsistency
    // with 4 tries; a failure is logged to the "warnings" log too).
    bool ok(bool checkConsistency = false);
    // Compares the hashes of the central catalog collections on every
    // config server; true when the answering ones agree (one server always
    // agrees with itself). tries bounds the passes run on a disagreement.
    bool checkConsistency(std::string& errmsg, int tries = 4) const;

    // The catalog's format version: the version document's "version", or
    // without one 1 when config.shards or config.databases holds anything,
    // else 0. UserException 10189 when there are several version documents.
    int readConfigVersion();
    int readConfigVersion(DBClientBase& conn);
    // Applies the stored chunk size (writing the current one when none is
    // stored) and creates the catalog's unique indexes; failures are logged.
    void reloadSettings();

    // Records a metadata event in config.changelog (capped, 10 MiB, created
    // by the process's first event); logs the event first and never throws.
    void logChange(const std::string& what, const std::string& ns, const BSONObj& details);

    // The replica-set monitor's config-change hook: writes the set's new
    // member list into its shard's config.shards entry, provided it is a
    // SET connection text that parses and names setName. Runs on a thread
    // of its own; never throws.
    void onReplicaSetChange(const std::string& setName, const std::string& newConnectionString);

    // host with ":27019" appended when it has no port (withPort), or the
    // part before its first ':' (without).
    static std::string configHost(const std::string& host, bool withPort);
    // No entry twice (exact text; a single entry always passes); errmsg
    // names the first repeated one.
    static bool hostsAreUnique(const std::vector<std::string>& hosts, std::string& errmsg);

    const std::vector<std::string>& hosts() const {
        return _hosts;
    }

private:
    std::vector<std::string> _hosts;
};

// The process-wide config-server object, and the same object as the shared
// pointer the Grid hands out for the database "config".
extern ConfigServer& configServer;
const DBConfigPtr& configServerPointer();

}  // namespace telvo
