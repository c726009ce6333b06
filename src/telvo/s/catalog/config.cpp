// DBConfig: loading and saving a database's sharding state, its collection
// entries, sharding and unsharding a collection, the chunk-manager and
// shard lookups with their reload, and dropping the database.

#include "telvo/s/catalog/config.h"

#include <pcrecpp.h>

#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/catalog/types/type_database.h"
#include "telvo/s/routing/shard_connection.h"

namespace telvo {
namespace {

constexpr double kDBConfigReadTimeoutSeconds = 30.0;

// Chunk loads get their address from here. configServer is itself a DBConfig, so while it has no
// primary address this throws 8041.
std::string dbConfigConnectionText() {
    return configServer.getPrimary().getConnString();
}

// The newest chunk version of ns on the config servers; unset when ns has
// no chunk there.
bool newestChunkVersion(const std::string& ns, ChunkVersion* newest) {
    ScopedDbConnection conn(configServer.serverAddress(), kDBConfigReadTimeoutSeconds);
    Query newestFirst(BSONObjBuilder().append(ChunkType::ns.name(), ns).obj());
    // Descending order puts the highest version first, so reading a single document is enough to
    // learn the newest version without loading the chunks.
    newestFirst.sort(ChunkType::legacyLastmod.name(), -1);
    const BSONObj newestChunk = conn->findOne(ChunkType::ConfigNS, newestFirst);
    conn.done();
    if (newestChunk.isEmpty())
        return false;
    bool parsed = false;
    *newest = ChunkVersion::fromBSON(newestChunk, ChunkType::legacyLastmod.name(), &parsed);
    return true;
}

}  // namespace

// --- CollectionEntry ---

DBConfig::CollectionEntry::CollectionEntry(const BSONObj& collectionDoc) {
    _dirty = false;
    _dropped = collectionDoc.getField(CollectionType::dropped.name()).trueValue();
    const BSONElement key = collectionDoc.getField(CollectionType::keyPattern.name());
    if (key.isABSONObj())
        shard(new ChunkManager(collectionDoc));
    // shard marks the entry dirty whether or not it finds chunks. The entry only mirrors what the
    // config servers hold, so the flag is cleared again; otherwise the next _save would write
    // every loaded collection back.
    _dirty = false;
}

// Takes ownership of cm at once, so the manager is freed if the load throws or finds no chunks. No
// field changes before the load has succeeded, so an exception leaves the entry as it was.
void DBConfig::CollectionEntry::shard(ChunkManager* cm) {
    std::unique_ptr<ChunkManager> owned(cm);
    owned->loadExistingRanges(dbConfigConnectionText());
    if (owned->numChunks() > 0) {
        _cm = ChunkManagerPtr(owned.release());
        _key = _cm->getShardKey().key().getOwned();
        _unique = _cm->isUnique();
        _dirty = true;
        _dropped = false;
        return;
    }
    warning() << "no chunks found for collection " << owned->getns() << ", assuming unsharded";
    unshard();
}

// Drops only this entry's reference to the manager; a caller that already holds the pointer can go
// on using it. Dirty together with dropped makes the next _save record the collection as dropped.
void DBConfig::CollectionEntry::unshard() {
    _cm.reset();
    _key = BSONObj();
    _dirty = true;
    _dropped = true;
}

// For a newer manager of the same sharded collection: _key and _unique keep their values, and the
// entry is not marked dirty because the new manager was itself read from the config servers.
void DBConfig::CollectionEntry::resetCM(ChunkManager* cm) {
    verify(cm);
    verify(_cm);
    _cm = ChunkManagerPtr(cm);
}

void DBConfig::CollectionEntry::save(const std::string& ns) {
    BSONObjBuilder doc;
    doc.append(CollectionType::ns.name(), ns);
    doc.appendDate(CollectionType::legacyLastmod.name(), jsTime());
    doc.appendBool(CollectionType::dropped.name(), _dropped);
    if (_cm) {
        _cm->appendCollectionInfo(doc);
    } else {
        const OID zero;
        doc.append(CollectionType::legacyEpoch.name(), zero);
    }
    // The two flags are upsert on and multi off: the document for ns is created when absent, and
    // at most one is written.
    const Status written = clusterUpdate(CollectionType::ConfigNS, BSONObjBuilder().append(CollectionType::ns.name(), ns).obj(), doc.obj(),
                                         true, false, BSONObj(), nullptr);
    if (!written.isOK())
        uassertFailed(13473, "failed to save collection (" + ns + "): " + written.reason());
    // Reached only after a successful write. An entry whose write failed stays dirty and is tried
    // again by the next _save that covers collections.
    _dirty = false;
}

// --- DBConfig: construction, loading and saving ---

DBConfig::DBConfig(std::string name) : _name(std::move(name)), _primary("config", "", 0, false) {
    // Tests _name because name has already been moved from. The primary starts with an empty
    // address, so getPrimary fails until a real one is set.
    verify(_name.size());
}

DBConfig::~DBConfig() = default;

Shard DBConfig::primaryCopy() const {
    mutex::Guard lk(_primaryLock);
    return _primary;
}

void DBConfig::setPrimaryValue(const Shard& primary) {
    mutex::Guard lk(_primaryLock);
    _primary = primary;
}

// Checks and returns the same private copy, so a primary replaced by another thread in between
// cannot slip past the address check.
Shard DBConfig::getPrimary() const {
    Shard primary = primaryCopy();
    uassert(8041, "no primary shard configured for db: " + _name, primary.ok());
    return primary;
}

void DBConfig::setPrimary(const std::string& shardName) {
    mutex::Guard lk(_lock);
    Shard primary;
    // The name is looked up into a local, so a throw here leaves _primary alone. The value must be
    // in place before _save, because serialize reads it back through primaryCopy.
    primary.reset(shardName);
    setPrimaryValue(primary);
    _save();
}

bool DBConfig::load() {
    mutex::Guard lk(_lock);
    return _load();
}

// Reads the database document first, then one document per collection, and updates _collections in
// place: only namespaces the cursor returns are erased or replaced. It runs under _lock
// throughout, so lookups that need _lock wait for these round trips.
bool DBConfig::_load() {
    ScopedDbConnection conn(configServer.serverAddress(), kDBConfigReadTimeoutSeconds);

    const BSONObj dbDoc = conn->findOne(DatabaseType::ConfigNS, Query(BSONObjBuilder().append(DatabaseType::name.name(), _name).obj()));
    // Nothing in this object has changed at this point. reload turns the false into a request to
    // the Grid to forget the object.
    if (dbDoc.isEmpty()) {
        conn.done();
        return false;
    }
    unserialize(dbDoc);

    BSONObjBuilder byDatabase;
    // The name is quoted so that its characters match literally, and the anchor and the escaped
    // dot keep other databases out: for "shop" the pattern is ^shop\. which matches "shop.orders"
    // but not "shop2.orders" or "myshop.orders".
    byDatabase.appendRegex(CollectionType::ns.name(), "^" + pcrecpp::RE::QuoteMeta(_name) + "\\.");
    std::unique_ptr<DBClientCursor> cursor = conn->query(CollectionType::ConfigNS, Query(byDatabase.obj()));
    verify(cursor.get());

    int numCollsErased = 0;
    int numCollsSharded = 0;
    while (cursor->more()) {
        const BSONObj collDoc = cursor->next();
        const std::string ns = collDoc.getField(CollectionType::ns.name()).String();
        // A document marked dropped, or one that has a primary field, does not describe a sharded
        // collection. Erasing the entry is enough, since a namespace with no entry counts as
        // unsharded.
        if (collDoc.getField(CollectionType::dropped.name()).trueValue() ||
            !collDoc.getField(CollectionType::primary.name()).eoo()) {
            _collections.erase(ns);
            ++numCollsErased;
            continue;
        }
        CollectionEntry& entry = _collections[ns];
        // The constructor reads the collection's chunks from the config servers while this cursor
        // is still open. The assignment happens only once that succeeds, so a throw leaves the
        // earlier entry. A collection without chunks keeps an entry but is not counted as sharded.
        entry = CollectionEntry(collDoc);
        if (entry.isSharded())
            ++numCollsSharded;
    }

    LOG(2) << "found " << numCollsErased << " dropped collections and " << numCollsSharded
           << " sharded collections for database " << _name;

    conn.done();
    return true;
}

// Writes the database document before the entries. There is no transaction around the writes: the
// first failure throws, and what was written before it stays written.
void DBConfig::_save(bool db, bool coll) {
    if (db) {
        BSONObjBuilder doc;
        serialize(doc);
        BatchedCommandResponse response;
        const Status written = clusterUpdate(DatabaseType::ConfigNS, BSONObjBuilder().append(DatabaseType::name.name(), _name).obj(),
                                             doc.obj(), true, false, BSONObj(), &response);
        if (!written.isOK())
            uassertFailed(13396, "DBConfig save failed: " + response.toBSON().toString());
    }
    if (coll) {
        // Clean entries cost no round trip. If one save throws, the entries after it in namespace
        // order are not reached and keep their dirty flags.
        for (auto& [ns, entry] : _collections) {
            if (entry.isDirty())
                entry.save(ns);
        }
    }
}

// Uses primaryCopy and not getPrimary, so a database whose primary has no address yet can be
// serialized without raising 8041.
void DBConfig::serialize(BSONObjBuilder& to) {
    to.append(DatabaseType::name.name(), _name);
    to.appendBool(DatabaseType::legacyPartitioned.name(), _shardingEnabled.load());
    to.append(DatabaseType::primary.name(), primaryCopy().getName());
}

void DBConfig::unserialize(const BSONObj& from) {
    LOG(1) << "DBConfig unserialize: " << _name << " " << from;
    verify(_name == from.getField(DatabaseType::name.name()).String());

    const BSONElement partitioned = from.getField(DatabaseType::legacyPartitioned.name());
    // A missing field or one that is not a boolean counts as sharding disabled; the type is tested
    // first so that boolean() is only called on a Bool.
    _shardingEnabled.store(partitioned.type() == Bool && partitioned.boolean());

    Shard primary;
    primary.reset(from.getField(DatabaseType::primary.name()).str());
    setPrimaryValue(primary);

    const BSONElement sharded = from.getField(DatabaseType::legacySharded.name());
    // A missing or empty field passes; only one with content stops the load.
    if (sharded.isABSONObj() && !sharded.embeddedObject().isEmpty())
        uassertFailed(13509, "can't migrate from 1.5.x release to the current one; need to upgrade to 1.6.x first");
}

// --- Sharding and unsharding a collection ---

void DBConfig::enableSharding(bool save) {
    // This test takes no lock, so two threads may both get past it; the second then stores the
    // same true and saves again. The check against "config" is reached only when sharding is not
    // already on.
    if (_shardingEnabled.load())
        return;
    verify(_name != "config");
    mutex::Guard lk(_lock);
    _shardingEnabled.store(true);
    if (save)
        _save();
}

ChunkManagerPtr DBConfig::shardCollection(const std::string& ns, const ShardKeyPattern& fieldsAndOrder, bool unique,
                                          const std::vector<BSONObj>& initPoints,
                                          const std::vector<Shard>* initShards) {
    uassert(8042, "db doesn't have sharding enabled", _shardingEnabled.load());
    uassert(13648, "can't shard collection because not all config servers are up", configServer.allUp());

    ChunkManagerPtr manager;
    Shard primary;
    {
        mutex::Guard lk(_lock);

        // Creates a default entry when ns is unknown. That entry is unsharded and clean, so if a
        // later step throws before shard has changed it, no _save will write anything for it.
        CollectionEntry& entry = _collections[ns];
        uassert(8043, "collection already sharded", !entry.isSharded());

        log() << "enable sharding on: " << ns << " with shard key: " << fieldsAndOrder.key();

        // Allowed under _lock because it takes only the leaf _primaryLock. It throws when there is
        // no primary address, before any chunk has been written.
        primary = getPrimary();
        BSONObjBuilder startDetail;
        startDetail.append("shardKey", fieldsAndOrder.key());
        startDetail.append("collection", ns);
        startDetail.append("primary", primary.toString());
        {
            BSONArrayBuilder initialShards(startDetail.subarrayStart("initShards"));
            if (initShards) {
                for (const Shard& shard : *initShards)
                    initialShards.append(shard.getName());
            }
            initialShards.done();
        }
        // n split points cut the key range into n + 1 chunks: three points give 4, and an empty
        // list gives 1.
        startDetail.append("numChunks", static_cast<int>(initPoints.size() + 1));
        configServer.logChange("shardCollection.start", ns, startDetail.obj());

        auto created = std::make_unique<ChunkManager>(ns, fieldsAndOrder, unique);
        // The chunks must be on the config servers before entry.shard runs, because shard reads
        // them back from there and does not rely on what this manager holds in memory.
        created->createFirstChunks(dbConfigConnectionText(), primary, &initPoints, initShards);

        // A manager that reads none of the chunks just written must not
        // make the collection's document say it was dropped: the entry goes
        // back to what it was and nothing is saved for it.
        const CollectionEntry before = entry;
        entry.shard(created.release());
        if (!entry.isSharded()) {
            entry = before;
            uassertFailed(17002, "no chunks found for collection " + ns + " after creating them; not sharded");
        }

        // Writes the database document and every dirty entry, so besides ns it also retries
        // entries left dirty by an earlier failed save.
        _save();

        // Taken while _lock is still held, so the caller gets the manager that was just saved even
        // if another thread reloads the entry afterwards. The lock is then released before the
        // primary shard is contacted.
        manager = entry.getCM();
        verify(manager.get());
    }

    // Tells the primary the collection's new version; best effort.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // By now the catalog is saved, so a failure here does not undo the sharding. Success
        // leaves the loop at once; three failures sleep 0, 1 and 2 seconds, about 3 seconds in
        // all, and the last one adds the final warning.
        try {
            ShardConnection conn(getPrimary(), ns);
            conn.get();
            conn.done();
            break;
        } catch (const DBException& e) {
            warning() << "could not update initial version of " << ns << " on shard primary " << primary.toString()
                      << causedBy(e);
        }
        sleepsecs(attempt);
        if (attempt == 2)
            warning() << "too many tries updating initial version of " << ns << " on shard primary "
                      << primary.toString() << ", other telvoses may not see the collection as sharded immediately";
    }

    BSONObjBuilder finishDetail;
    finishDetail.append("version", manager->getVersion().toString());
    configServer.logChange("shardCollection", ns, finishDetail.obj());

    return manager;
}

bool DBConfig::removeSharding(const std::string& ns) {
    if (!_shardingEnabled.load()) {
        warning() << "could not remove sharding for collection " << ns << ", sharding not enabled for db";
        return false;
    }

    mutex::Guard lk(_lock);
    // Uses find and not operator[], so asking about an unknown namespace does not add an entry for
    // it.
    const auto it = _collections.find(ns);
    if (it == _collections.end())
        return false;
    CollectionEntry& entry = it->second;
    if (!entry.isSharded()) {
        warning() << "could not remove sharding for collection " << ns << ", no sharding information found";
        return false;
    }
    entry.unshard();
    // Saves the entries only. dropDatabase reaches this after it has deleted the database
    // document, and since _save upserts, saving that document here would bring the dropped
    // database back into the catalog.
    _save(false, true);
    return true;
}

// --- Lookups ---

bool DBConfig::reload() {
    bool loaded = false;
    {
        mutex::Guard lk(_lock);
        loaded = _load();
    }
    // Must stay outside the block above: the Grid's mutex ranks before _lock, so asking for it
    // with _lock held could deadlock against a thread that takes them in the proper order.
    if (!loaded)
        grid.removeDBConfig(*this);
    return loaded;
}

bool DBConfig::isSharded(const std::string& ns) {
    if (!_shardingEnabled.load())
        return false;
    mutex::Guard lk(_lock);
    return _isSharded(ns);
}

// Tests the flag again although isSharded has just done so, because it may have changed while that
// caller waited for _lock.
bool DBConfig::_isSharded(const std::string& ns) {
    if (!_shardingEnabled.load())
        return false;
    const auto it = _collections.find(ns);
    return it != _collections.end() && it->second.isSharded();
}

Shard DBConfig::getShard(const std::string& ns) {
    if (isSharded(ns))
        return Shard::EMPTY;
    const Shard primary = primaryCopy();
    uassert(10178, "no primary!", primary.ok());
    return primary;
}

// Turns the 10178 of getShard into a null pointer. Only AssertionException and its subclasses are
// caught; anything else passes through.
ShardPtr DBConfig::getShardIfExists(const std::string& ns) {
    try {
        return std::make_shared<Shard>(getShard(ns));
    } catch (const AssertionException& e) {
        warning() << "primary not found for " << ns << causedBy(e);
        return ShardPtr();
    }
}

ChunkManagerPtr DBConfig::getChunkManagerIfExists(const std::string& ns, bool shouldReload, bool forceReload) {
    try {
        return getChunkManager(ns, shouldReload, forceReload);
    } catch (const AssertionException& e) {
        warning() << "chunk manager not found for " << ns << causedBy(e);
        return ChunkManagerPtr();
    }
}

// Works in four steps: copy the entry's state under _lock, compare versions with no lock held,
// load the chunks under _hitConfigServerLock, and swap the manager in under _lock again. The entry
// is looked up afresh each time _lock is retaken, because another thread may have replaced or
// erased it in the meantime.
ChunkManagerPtr DBConfig::getChunkManager(const std::string& ns, bool shouldReload, bool forceReload) {
    BSONObj key;
    ChunkManagerPtr oldManager;
    ChunkVersion oldVersion;
    {
        mutex::Guard lk(_lock);
        // The cache says unsharded but the caller allows a reload, so the whole database is loaded
        // first; the collection may have been sharded through another router.
        bool earlyReload = !_collections[ns].isSharded() && (shouldReload || forceReload);
        if (earlyReload)
            _load();

        // Looked up again after the possible _load, which can erase entries and so would leave an
        // earlier reference dangling.
        const CollectionEntry& entry = _collections[ns];
        uassert(10181, "not sharded:" + ns, entry.isSharded());
        verify(!entry.key().isEmpty());
        // Returns the cached manager when no reload was asked for, or when the early reload has
        // just read it, which spares a second load.
        if (!(shouldReload || forceReload) || earlyReload)
            return entry.getCM();

        key = entry.key().getOwned();
        oldManager = entry.getCM();
        oldVersion = oldManager->getVersion();
    }
    verify(!key.isEmpty());

    bool haveNewest = false;
    ChunkVersion newest;
    if (!oldVersion.isSet()) {
        warning() << "version 0 found when " << (forceReload ? "reloading" : "checking") << " chunk manager"
                  << ", collection '" << ns << "' initially detected as sharded";
    } else if (!forceReload) {
        // One small read decides whether the full chunk load is needed. When the versions match,
        // the entry's present manager is returned, which may be newer than oldManager. When no
        // chunk is found, control goes on to the load, which deals with an empty result.
        haveNewest = newestChunkVersion(ns, &newest);
        if (haveNewest && newest.sameVersion(oldVersion)) {
            mutex::Guard lk(_lock);
            const CollectionEntry& entry = _collections[ns];
            uassert(15885, "not sharded after reloading from chunks : " + ns, entry.isSharded());
            return entry.getCM();
        }
    }

    // The load and the replacement of the entry's manager both run under
    // _hitConfigServerLock, so that a caller that waited for it finds the
    // newest manager in place and loads nothing.
    mutex::Guard hitLock(_hitConfigServerLock);
    // Suppose two threads hold version 4|2 and both see 5|0. The first loads it; the second, once
    // it gets the lock, finds 5|0 in the entry and returns that. The epoch test is needed because
    // versions from different epochs cannot be ordered by their numbers. A forced reload skips
    // this and always loads.
    if (haveNewest && !forceReload) {
        mutex::Guard lk(_lock);
        const CollectionEntry& entry = _collections[ns];
        if (entry.isSharded()) {
            const ChunkVersion current = entry.getCM()->getVersion();
            if (!(current < newest) && newest.epochCompatible(current))
                return entry.getCM();
        }
    }

    auto loaded = std::make_unique<ChunkManager>(oldManager);
    loaded->loadExistingRanges(dbConfigConnectionText());
    // No chunks are left, so the collection's own state must have changed and the whole database
    // is reloaded. The nested call has both flags off, so it returns the cached manager or throws
    // 10181 before it gets to _hitConfigServerLock, which this call still holds.
    if (loaded->numChunks() == 0) {
        loaded.reset();
        reload();
        return getChunkManager(ns, false, false);
    }

    mutex::Guard lk(_lock);
    CollectionEntry& entry = _collections[ns];
    uassert(14822, "state changed in the middle: " + ns, entry.isSharded());

    // Compares with the manager in the entry now, not with oldVersion, since a database load on
    // another thread needs only _lock and may have replaced it during the chunk load.
    const ChunkVersion current = entry.getCM()->getVersion();
    bool replace = !loaded->getVersion().sameVersion(current);
    if (!replace && forceReload) {
        replace = true;
        warning() << "chunk manager reload forced for collection '" << ns << "', config version is "
                  << loaded->getVersion().toString();
    }
    // An older version is never installed, even when forced. With 7|1 in the entry, a loaded 7|0
    // is discarded, a loaded 7|1 is installed only when forced, and 8|0 is installed either way.
    if (replace && loaded->getVersion() < current) {
        replace = false;
        warning() << "not resetting chunk manager for collection '" << ns << "', config version is "
                  << loaded->getVersion().toString() << " and " << "old version is " << current.toString();
    }
    if (replace)
        entry.resetCM(loaded.release());

    uassert(15883, "not sharded after chunk manager reset : " + ns, entry.isSharded());
    return entry.getCM();
}

void DBConfig::getChunkManagerOrPrimary(const std::string& ns, ChunkManagerPtr& manager, ShardPtr& primary) {
    manager.reset();
    primary.reset();
    {
        // The entry, the flag and the primary are read under one hold of _lock, which setPrimary
        // also takes, so the choice and the value returned belong to the same state.
        mutex::Guard lk(_lock);
        const auto it = _collections.find(ns);
        if (it != _collections.end() && _shardingEnabled.load() && it->second.isSharded())
            manager = it->second.getCM();
        else
            primary = std::make_shared<Shard>(primaryCopy());
    }
    verify(manager || primary);
    verify(!manager || !primary);
}

// Adds to the caller's set without clearing it; a primary that also holds chunks appears once.
// Throws 8041 when the database has no primary address.
void DBConfig::getAllShards(std::set<Shard>& shards) {
    mutex::Guard lk(_lock);
    shards.insert(getPrimary());
    for (const auto& [ns, entry] : _collections) {
        if (entry.isSharded())
            entry.getCM()->getAllShards(shards);
    }
}

void DBConfig::getAllShardedCollections(std::set<std::string>& namespaces) {
    mutex::Guard lk(_lock);
    for (const auto& [ns, entry] : _collections) {
        log() << "Coll : " << ns << " sharded? " << (entry.isSharded() ? 1 : 0);
        if (entry.isSharded())
            namespaces.insert(ns);
    }
}

// --- Dropping the database ---

bool DBConfig::dropDatabase(std::string& errmsg) {
    log() << "DBConfig::dropDatabase: " << _name;
    configServer.logChange("dropDatabase.start", _name, BSONObj());

    if (!configServer.allUp(errmsg)) {
        LOG(1) << "\t DBConfig::dropDatabase not all up";
        return false;
    }

    // Called without _lock, as the lock order requires. The steps below still work on this
    // object's entries, so the caller must hold a pointer that keeps it alive after the Grid lets
    // go.
    grid.removeDB(_name);
    const Status deleted =
        clusterDelete(DatabaseType::ConfigNS, BSONObjBuilder().append(DatabaseType::name.name(), _name).obj(), 0, BSONObj(), nullptr);
    if (!deleted.isOK()) {
        errmsg = deleted.reason();
        log() << "could not drop '" << _name << "': " << errmsg;
        return false;
    }

    if (!configServer.allUp(errmsg)) {
        log() << "error removing from config server even after checking!";
        return false;
    }
    LOG(1) << "\t removed entry from config server for: " << _name;

    std::set<Shard> allServers;
    // Each pass runs until it finds no sharded entry, and another pass follows to catch any that
    // appeared meanwhile. With three sharded collections the first pass reports 3 and the second
    // 0, which ends the loop.
    while (true) {
        int num = 0;
        if (!_dropShardedCollections(num, allServers, errmsg))
            return false;
        log() << "   DBConfig::dropDatabase: " << _name << " dropped sharded collections: " << num;
        if (num == 0)
            break;
    }

    // Drops the database on one shard. On failure the server's reply becomes errmsg and the
    // connection is discarded, not given back to the pool.
    const auto dropOn = [&](const Shard& shard) {
        ScopedDbConnection conn(shard.getConnString(), kDBConfigReadTimeoutSeconds);
        BSONObj reply;
        if (!conn->dropDatabase(_name, &reply)) {
            errmsg = reply.toString();
            conn.discard();
            return false;
        }
        conn.done();
        return true;
    };
    if (!dropOn(getPrimary()))
        return false;
    // These shards were collected from the chunk managers before the collections were dropped, as
    // the entries no longer name them. The primary may be among them and then gets the command
    // again.
    for (const Shard& shard : allServers) {
        if (!dropOn(shard))
            return false;
    }

    LOG(1) << "\t dropped primary db for: " << _name;
    configServer.logChange("dropDatabase", _name, BSONObj());
    return true;
}

bool DBConfig::_dropShardedCollections(int& num, std::set<Shard>& allServers, std::string& errmsg) {
    constexpr int kMaxCollectionsPerCall = 99999;
    num = 0;
    std::set<std::string> seen;
    while (true) {
        std::string ns;
        ChunkManagerPtr manager;
        {
            mutex::Guard lk(_lock);
            // Takes the first sharded entry and starts from the beginning each round. The drop
            // below runs without _lock, so the map may change and an iterator could not be kept;
            // the name and the manager are therefore copied out.
            for (const auto& [name, entry] : _collections) {
                if (entry.isSharded()) {
                    ns = name;
                    manager = entry.getCM();
                    break;
                }
            }
        }
        if (!manager)
            return true;

        // A handled collection should no longer be sharded. If a concurrent reload brings it back,
        // this stops with an error where the loop could otherwise drop it over and over.
        if (seen.count(ns)) {
            errmsg = "seen a collection twice!";
            return false;
        }
        seen.insert(ns);
        LOG(1) << "\t dropping sharded collection: " << ns;

        // Has to come before removeSharding, after which the entry no longer leads to the shards
        // that dropDatabase must still visit.
        manager->getAllShards(allServers);
        manager->drop(manager);

        // False means the entry is already gone or unsharded, which is the wanted result, so it
        // only warns and the collection still counts as dropped.
        if (!removeSharding(ns))
            warning() << "collection " << ns << " was reloaded as unsharded before drop completed"
                      << " during drop of all collections";

        ++num;
        uassert(10184, "_dropShardedCollections too many collections - bailing", num <= kMaxCollectionsPerCall);
        LOG(2) << "\t\t dropped " << num << " so far";
    }
}

}  // namespace telvo
