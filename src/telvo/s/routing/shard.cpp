/*
 * Turns the shard list on the config server into lookup tables and runs commands on the shards
 * found there. A lookup by text goes from Shard's static functions or reset to shardRegistry,
 * which may call reload to read config.shards and refill both tables through shardFromDocument and
 * installHost. Callers of Shard get copies, so later table changes don't reach them. Choosing a
 * shard for new data joins both halves: getAllShards gives the candidates, and a serverStatus
 * probe of each supplies the figure compared.
 */
#include "telvo/s/routing/shard.h"

#include <sstream>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/catalog_face.h"

namespace telvo {

namespace {

// The registry key of the config server's primary shard: installed under
// its name alone, and kept across reloads.
const std::string kConfigKey = "config";

// Bounds the socket waits of a reload, so an unresponsive config server makes it fail instead of
// hanging the look-up that triggered it.
constexpr double kConfigSocketTimeoutSeconds = 30;

// A config.shards document as a shard; throws the type check's error
// (13111) for a missing or mistyped "_id", "host", "draining" or tag.
ShardPtr shardFromDocument(const BSONObj& doc) {
    const std::string name = doc.getField("_id").String();
    const std::string host = doc.getField("host").String();
    const BSONElement maxSizeElement = doc.getField("maxSize");
    // Unlike the strict fields, a missing or non-numeric maxSize is no error and becomes 0.
    const long long maxSize = maxSizeElement.isNumber() ? maxSizeElement.numberLong() : 0;
    const BSONElement drainingElement = doc.getField("draining");
    // An absent field means not draining; a present one must be a Bool, so {draining: 1} throws.
    const bool draining = !drainingElement.eoo() && drainingElement.checkType(Bool).boolean();
    auto shard = std::make_shared<Shard>(name, host, maxSize, draining);
    const BSONElement tags = doc.getField("tags");
    // A tags field that isn't an array is ignored, but a non-string element inside the array
    // throws.
    if (tags.type() == Array) {
        for (BSONObjIterator it(tags.embeddedObject()); it.hasMore();)
            shard->addTag(it.next().String());
    }
    return shard;
}

}  // namespace

const Shard Shard::EMPTY;

StaticShardInfo shardRegistry;

Shard::Shard(const std::string& name, const std::string& addr, long long maxSize, bool isDraining)
    : _name(name), _maxSize(maxSize), _draining(isDraining) {
    parseAddress(addr);
}

Shard::Shard(const std::string& ident) {
    reset(ident);
}

const std::string& Shard::getName() const {
    verify(_name.size());
    return _name;
}

const std::string& Shard::getConnString() const {
    verify(_addr.size());
    return _addr;
}

std::string Shard::toString() const {
    // Reads the fields directly because getName and getConnString verify against empty text; EMPTY
    // therefore prints as ":".
    return _name + ":" + _addr;
}

void Shard::parseAddress(const std::string& addr) {
    _addr = addr;
    // With empty text _connString is left as it was, which for a newly built shard is the default
    // invalid one.
    if (!_addr.empty())
        _connString = ConnectionString(addr, ConnectionString::SET);
}

void Shard::setAddress(const ConnectionString& connString) {
    verify(_name.size());
    _addr = connString.toString();
    _connString = connString;
    // The registry stores a copy of *this, so both address fields must be updated before this
    // call.
    shardRegistry.set(_name, *this, true, false);
}

void Shard::reset(const std::string& ident) {
    *this = shardRegistry.findCopy(ident);
}

bool Shard::containsHost(const std::string& host) const {
    if (_addr == host)
        return true;
    // Only a set can have members beyond its address text, so for other kinds the comparison above
    // is final.
    if (_connString.type() != ConnectionString::SET)
        return false;
    const ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(_connString.getSetName(), true);
    if (!monitor) {
        warning() << "Monitor not found for a known shard: " << _connString.getSetName();
        return false;
    }
    return monitor->contains(HostAndPort(host));
}

BSONObj Shard::runCommand(const std::string& db, const BSONObj& cmd) const {
    ScopedDbConnection conn(getConnString());
    BSONObj reply;
    if (!conn->runCommand(db, cmd, reply)) {
        const std::string message =
            "runCommand (" + cmd.toString() + ") on shard (" + _name + ") failed : " + reply.toString();
        // The server did answer, so the connection is still usable; done() returns it to the pool
        // before the throw, where unwinding alone would discard it.
        conn.done();
        UserException failure(13136, message);
        DBException::traceIfNeeded(failure);
        throw failure;
    }
    // The reply gets its own buffer before the connection goes back to the pool and another thread
    // can use it.
    BSONObj owned = reply.getOwned();
    conn.done();
    return owned;
}

ShardStatus Shard::getStatus() const {
    BSONObjBuilder command;
    command.append("serverStatus", 1);
    return ShardStatus(*this, runCommand("admin", command.obj()));
}

Shard Shard::pick(const Shard& current) {
    std::vector<Shard> all;
    getAllShards(all);
    if (all.empty()) {
        shardRegistry.reload();
        getAllShards(all);
        if (all.empty())
            return EMPTY;
    }
    ShardStatus best = all[0].getStatus();
    // Starting from current lets it win ties, since the loop replaces best only on a strictly
    // smaller value. With current at 100 MB mapped and the others at 100 and 80, the 80 wins; with
    // 100 and 120, current stays.
    if (current != EMPTY)
        best = current.getStatus();
    for (const Shard& shard : all) {
        ShardStatus probed = shard.getStatus();
        if (probed < best)
            best = std::move(probed);
    }
    LOG(1) << "best shard for new allocation is " << best.toString();
    return best.shard();
}

void Shard::reloadShardInfo() {
    shardRegistry.reload();
}

void Shard::removeShard(const std::string& name) {
    shardRegistry.remove(name);
}

bool Shard::isShardHost(const std::string& host) {
    return shardRegistry.isShardHost(host);
}

Shard Shard::findIfExists(const std::string& ident) {
    const ShardPtr shard = shardRegistry.findIfExists(ident);
    return shard ? *shard : EMPTY;
}

Shard Shard::findByReplicaSetName(const std::string& setName) {
    return shardRegistry.findByReplicaSetName(setName);
}

void Shard::getAllShards(std::vector<Shard>& all) {
    shardRegistry.getAllShards(all);
}

void Shard::printShardInfo(std::ostream& out) {
    std::vector<Shard> all;
    getAllShards(all);
    for (const Shard& shard : all)
        out << shard.toString() << "\n";
    out.flush();
}

bool Shard::operator==(const Shard& other) const {
    // Maximum size, draining flag and tags don't count, so copies taken before and after a reload
    // can still be equal.
    return _name == other._name && _connString.sameLogicalEndpoint(other._connString);
}

ShardStatus::ShardStatus(const Shard& shard, const BSONObj& serverStatus)
    : _shard(shard),
      _mapped(serverStatus.getFieldByDottedPath("mem.mapped").numberLong()),
      _opsQueued(serverStatus.getField("writeBacksQueued").checkType(Bool).boolean()),
      _writeLock(0),
      _serverVersion(serverStatus.getField("version").String()) {}

std::string ShardStatus::toString() const {
    std::ostringstream out;
    out << "shard: " << _shard.toString() << " mapped: " << _mapped << " writeLock: " << _writeLock
        << " version: " << _serverVersion;
    return out.str();
}

void StaticShardInfo::reload() {
    const std::string configAddress = catalogFace().configPrimaryAddress();
    std::vector<BSONObj> documents;
    {
        ScopedDbConnection conn(configAddress, kConfigSocketTimeoutSeconds);
        std::unique_ptr<DBClientCursor> cursor = conn->query("config.shards", Query());
        massert(13632, "couldn't get updated shard list from config server", cursor.get());
        // Each document is copied out of the cursor's batch, because the documents are used after
        // the cursor and connection are gone.
        while (cursor->more())
            documents.push_back(cursor->next().getOwned());
        LOG(1) << "found " << documents.size() << " shards listed on config server(s): " << conn->toString();
        conn.done();
    }

    // All network reading is finished by now, so other look-ups wait only while the tables are
    // refilled.
    mutex::Guard lk(_mutex);
    ShardPtr configShard;
    if (const auto it = _byKey.find(kConfigKey); it != _byKey.end())
        configShard = it->second;
    // Clearing first drops the keys of shards no longer listed; the config entry is put back
    // because config.shards doesn't supply it.
    _byKey.clear();
    if (configShard)
        _byKey[kConfigKey] = configShard;
    mutex::Guard setNameLk(_setNameMutex);
    _bySetName.clear();
    for (const BSONObj& doc : documents) {
        const ShardPtr shard = shardFromDocument(doc);
        _byKey[shard->getName()] = shard;
        installHost(shard->getConnString(), shard);
    }
}

ShardPtr StaticShardInfo::find(const std::string& key) {
    if (ShardPtr shard = findIfExists(key))
        return shard;
    // No lock is held here: findIfExists released _mutex on return, and reload takes it again.
    reload();
    ShardPtr shard = findIfExists(key);
    massert(13129, "can't find shard for: " + key, shard);
    return shard;
}

ShardPtr StaticShardInfo::findIfExists(const std::string& key) {
    mutex::Guard lk(_mutex);
    const auto it = _byKey.find(key);
    return it == _byKey.end() ? ShardPtr() : it->second;
}

Shard StaticShardInfo::findByReplicaSetName(const std::string& setName) {
    mutex::Guard lk(_setNameMutex);
    const auto it = _bySetName.find(setName);
    return it == _bySetName.end() ? Shard::EMPTY : *it->second;
}

void StaticShardInfo::set(const std::string& name, const Shard& shard, bool setName, bool setAddr) {
    mutex::Guard lk(_mutex);
    // Both kinds of key share this one record, and later changes to the caller's shard don't
    // affect it.
    const auto copy = std::make_shared<Shard>(shard);
    if (setName)
        _byKey[name] = copy;
    if (setAddr) {
        mutex::Guard setNameLk(_setNameMutex);
        installHost(copy->getConnString(), copy);
    }
}

// A shard named s0 at "rs0/a:1,b:2" ends up in _byKey under "s0" (added by the caller),
// "rs0/a:1,b:2", "a:1" and "b:2", and in _bySetName under "rs0". A key already present is
// redirected to the new record.
void StaticShardInfo::installHost(const std::string& addr, const ShardPtr& shard) {
    _byKey[addr] = shard;
    // getAddress returns by value; binding the result to a const reference keeps it alive for the
    // member loop below.
    const ConnectionString& connString = shard->getAddress();
    if (connString.type() != ConnectionString::SET)
        return;
    if (!connString.getSetName().empty())
        _bySetName[connString.getSetName()] = shard;
    for (const HostAndPort& member : connString.getServers())
        _byKey[member.toString()] = shard;
}

void StaticShardInfo::remove(const std::string& name) {
    mutex::Guard lk(_mutex);
    // Matches on the record's name, not the key, because one shard sits under several keys.
    std::erase_if(_byKey, [&](const auto& entry) { return entry.second->getName() == name; });
    mutex::Guard setNameLk(_setNameMutex);
    std::erase_if(_bySetName, [&](const auto& entry) { return entry.second->getName() == name; });
}

void StaticShardInfo::getAllShards(std::vector<Shard>& all) {
    mutex::Guard lk(_mutex);
    // Filters out the repeated keys of one shard: with "a:1", "b:2" and "s0" all leading to s0,
    // only "a:1" appends a copy.
    std::set<std::string> seen;
    for (const auto& [key, shard] : _byKey) {
        const std::string& name = shard->getName();
        if (name == kConfigKey || !seen.insert(name).second)
            continue;
        all.push_back(*shard);
    }
}

bool StaticShardInfo::isShardHost(const std::string& host) {
    mutex::Guard lk(_mutex);
    if (_byKey.count(host))
        return true;
    // A host missing from the keys may still be a set member that the monitor knows but the listed
    // address doesn't name, so each shard is asked.
    for (const auto& [key, shard] : _byKey) {
        if (key != kConfigKey && shard->containsHost(host))
            return true;
    }
    return false;
}

bool StaticShardInfo::getShardMap(BSONObjBuilder& result, std::string& /*errmsg*/) {
    mutex::Guard lk(_mutex);
    BSONObjBuilder map(result.subobjStart("map"));
    for (const auto& [key, shard] : _byKey)
        map.append(key, shard->getConnString());
    // Closes the nested object so that the caller can go on appending to result.
    map.done();
    return true;
}

}  // namespace telvo
