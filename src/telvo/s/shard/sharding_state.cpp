/*
 * Keeps the process's record of its role as a shard and, per thread, what the served connection
 * declared, and compares the two. A command turns sharding on through initialize, which connects
 * to the config servers and then calls enable; from then on shardVersionOk weighs the connection's
 * version of a namespace against the version in the loaded metadata. The on/off flag is atomic and
 * read without a lock, while the strings and the metadata map are guarded by one mutex. The
 * per-connection record is thread-local and needs no lock.
 */
#include "telvo/s/shard/sharding_state.h"

#include <mutex>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connpool.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/sharding_connection_hook.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/migrate_donor.h"
#include "telvo/s/shard/range_deleter.h"
#include "telvo/s/shard/range_deleter_db_env.h"

namespace telvo {

// Allocated and never deleted, so threads still running while the process exits can go on using
// it.
ShardingState& shardingState = *new ShardingState;

ShardingState::ShardingState() = default;

std::string ShardingState::getConfigServer() const {
    mutex::Guard guard(_mutex);
    return _configServer;
}

std::string ShardingState::getShardName() const {
    mutex::Guard guard(_mutex);
    return _shardName;
}

Status ShardingState::initialize(const std::string& server) {
    // Runs before anything can fail, so the hooks stay installed even when the steps below give
    // up.
    ShardedConnectionInfo::addHook();
    // The config-server connection is set up before the state says sharding
    // is on: a string it refuses must not leave an enabled shard whose
    // config servers cannot be reached.
    std::string reason;
    // Failure comes in two forms: a false return becomes InternalError with the reason text, while
    // an exception keeps its own code. Both return before enable is reached.
    try {
        if (!configServer.init(server, &reason))
            return Status(ErrorCode::InternalError,
                          "could not initialize the config servers " + server + causedBy(reason));
    } catch (const DBException& e) {
        return Status(exceptionCodeToErrorCode(e.getCode()),
                      "could not initialize the config servers " + server + causedBy(e.what()));
    }
    enable(server);
    // Deletions of ranges that migrated away are queued from now on; the
    // worker ends by itself at shutdown.
    if (RangeDeleter* deleter = getRangeDeleter())
        deleter->startWorkerThread();
    return Status::OK();
}

Status ShardingState::initializeFromRequest(const std::string& server) {
    // Checked before the authorization, so on a server that is already sharded a command needs no
    // internal action to get past this point.
    if (enabled())
        return Status::OK();
    const Status allowed = checkMayInitializeSharding();
    if (!allowed.isOK())
        return allowed;
    return initialize(server);
}

// Calling it again with the stored string changes nothing: after "cfg:1", a second "cfg:1" passes
// and "cfg:2" fails the assertion.
void ShardingState::enable(const std::string& server) {
    mutex::Guard guard(_mutex);
    verify(!server.empty());
    if (_configServer.empty())
        _configServer = server;
    else
        verify(server == _configServer);
    // Stored last, with release order, so a thread that reads true without the mutex also sees the
    // writes made before it.
    _enabled.store(true, std::memory_order_release);
}

std::string ShardingState::clientAddressForShardName() {
    Client* client = currentClientOrNull();
    verify(client);
    const CurOp* op = client->curop();
    // The address of the running operation is preferred; the client's own remote is the fallback,
    // and a client with neither gives an empty string.
    if (op)
        return op->getRemote().toString();
    return client->hasRemote() ? client->getRemote().toString() : std::string();
}

// Takes the stored name as an argument and does not lock, because setShardName calls it with the
// mutex already held.
std::string ShardingState::shardNameConflictText(const std::string& name, const std::string& stored) const {
    return "remote client " + clientAddressForShardName() + " tried to initialize this host as shard " + name +
           ", but shard name was previously initialized as " + stored;
}

bool ShardingState::setShardName(const std::string& name) {
    const std::string address = clientAddressForShardName();
    mutex::Guard guard(_mutex);
    // The first name wins. After "shard0000" is stored, "shard0000" again gives true and
    // "shard0001" gives false, leaving the stored name as it was.
    if (_shardName.empty()) {
        _shardName = name;
        log() << "remote client " << address << " initialized this host as shard " << name;
        return true;
    }
    if (_shardName != name) {
        warning() << shardNameConflictText(name, _shardName);
        return false;
    }
    return true;
}

void ShardingState::gotShardName(const std::string& name) {
    if (setShardName(name))
        return;
    // setShardName has released the mutex by now, so getShardName can take it again.
    massertFailed(13298, shardNameConflictText(name, getShardName()));
}

void ShardingState::resetShardingState() {
    mutex::Guard guard(_mutex);
    _enabled.store(false, std::memory_order_release);
    _configServer.clear();
    _shardName.clear();
    // Drops only the map's references: a reader that already holds a metadata pointer keeps its
    // view. The records of connections are not touched and keep their declared versions.
    _collMetadata.clear();
}

void ShardingState::resetMetadata(const std::string& ns) {
    mutex::Guard guard(_mutex);
    warning() << "resetting metadata for " << ns << ", this should only be used in testing";
    _collMetadata.erase(ns);
}

bool ShardingState::hasVersion(const std::string& ns) {
    mutex::Guard guard(_mutex);
    return _collMetadata.count(ns) != 0;
}

bool ShardingState::hasVersion(const std::string& ns, ChunkVersion& version) {
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    if (it == _collMetadata.end())
        return false;
    // version is written only when ns is found; on false the caller's value stays as it was.
    version = it->second->getShardVersion();
    return true;
}

ChunkVersion ShardingState::getVersion(const std::string& ns) {
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    return it == _collMetadata.end() ? ChunkVersion() : it->second->getShardVersion();
}

ShardMetadataPtr ShardingState::getCollectionMetadata(const std::string& ns) {
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    return it == _collMetadata.end() ? nullptr : it->second;
}

void ShardingState::appendInfo(BSONObjBuilder& builder) {
    // The flag is read once, so the reported value and the decision to go on cannot disagree.
    const bool isEnabled = enabled();
    builder.append("enabled", isEnabled);
    if (!isEnabled)
        return;
    // These two getters lock the mutex themselves, so they are called before the guard below is
    // taken.
    builder.append("configServer", getConfigServer());
    builder.append("shardName", getShardName());
    BSONObjBuilder versions(builder.subobjStart("versions"));
    mutex::Guard guard(_mutex);
    for (const auto& [ns, metadata] : _collMetadata)
        versions.appendTimestamp(ns, metadata->getShardVersion().combined());
    versions.done();
}

bool ShardingState::needsMetadataForConnection(const std::string& ns) const {
    (void)ns;
    return enabled() && ShardedConnectionInfo::get(false) != nullptr;
}

bool ShardingState::needsMetadataFor(const std::string& ns) {
    // hasVersion locks and releases the mutex, so the answer describes that moment; metadata may
    // be replaced right after.
    return enabled() && hasVersion(ns) && ShardedConnectionInfo::get(false) != nullptr;
}

bool ShardingState::getInCriticalSection() const {
    return inCriticalMigrateSection();
}

bool ShardingState::waitTillNotInCriticalSection(int maxSecondsToWait) {
    // The :: picks the free function; the plain name would find this member and recurse.
    return ::telvo::waitTillNotInCriticalSection(maxSecondsToWait);
}

Status checkMayInitializeSharding() {
    Client* client = currentClientOrNull();
    AuthorizationSession* session = client ? client->getAuthorizationSession() : nullptr;
    if (session &&
        session->isAuthorizedForActionsOnResource(ResourcePattern::forClusterResource(), ActionType::internal))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, "initializing sharding requires the internal action on the cluster");
}

// The early passes leave received and wanted untouched, so a caller may use them only after a
// comparison has been made. The tests below run from the most specific cause to the most general,
// and the first that fits supplies the text.
bool shardVersionOk(const std::string& ns, std::string& errmsg, ChunkVersion& received, ChunkVersion& wanted) {
    if (!shardingState.enabled())
        return true;
    // Secondaries take no writes for ns and do not check versions.
    const std::size_t dot = ns.find('.');
    // The database is the part before the first dot: "test.a.b" gives "test", and a name without a
    // dot is used whole.
    if (!replicationFace().isMasterForDatabase(dot == std::string::npos ? ns : ns.substr(0, dot)))
        return true;
    ShardedConnectionInfo* info = ShardedConnectionInfo::get(false);
    if (!info || info->forceVersionOk())
        return true;

    // A namespace without a declared or loaded version yields an unset ChunkVersion, which the
    // tests below tell apart with isSet.
    received = info->getVersion(ns);
    wanted = shardingState.getVersion(ns);
    if (received.writeCompatible(wanted))
        return true;
    // Comes before the major numbers are compared, since versions of different epochs belong to
    // different incarnations of the collection and their numbers say nothing about each other.
    if (!received.epochCompatible(wanted)) {
        errmsg = "version epoch mismatch detected for " + ns + ", the collection may have been dropped and recreated";
        return false;
    }
    if (!wanted.isSet() && received.isSet()) {
        errmsg = "this shard no longer contains chunks for " + ns + ", the collection may have been dropped";
        return false;
    }
    if (wanted.isSet() && !received.isSet()) {
        errmsg = "this shard contains versioned chunks for " + ns + ", but no version set in request";
        return false;
    }
    // Reached with both versions set or both unset, in compatible epochs. If 4|2 is refused
    // against a stored 5|0, the text says stored major version 5 does not match received 4.
    errmsg = "version mismatch detected for " + ns + ", stored major version " +
             std::to_string(wanted.majorNumber()) + " does not match received " +
             std::to_string(received.majorNumber());
    return false;
}

namespace {

// Starts null on each thread, which is what "not in shard mode" means; get(true) fills it and the
// thread's end deletes it.
thread_local std::unique_ptr<ShardedConnectionInfo> connectionInfo;

}  // namespace

ShardedConnectionInfo::ShardedConnectionInfo() = default;

ShardedConnectionInfo* ShardedConnectionInfo::get(bool create) {
    if (connectionInfo || !create)
        return connectionInfo.get();
    LOG(1) << "entering shard mode for connection";
    connectionInfo = std::make_unique<ShardedConnectionInfo>();
    return connectionInfo.get();
}

void ShardedConnectionInfo::reset() {
    connectionInfo.reset();
}

ChunkVersion ShardedConnectionInfo::getVersion(const std::string& ns) const {
    // find is used instead of [], which would add an entry for each namespace merely asked about.
    const auto it = _versions.find(ns);
    return it == _versions.end() ? ChunkVersion() : it->second;
}

void ShardedConnectionInfo::setVersion(const std::string& ns, const ChunkVersion& version) {
    _versions[ns] = version;
}

// _info is declared before _wasForced and so is set first, which the second initializer relies on.
// Nested: the outer block saves false, the inner saves true and puts back true, then the outer
// puts back false.
ShardedConnectionInfo::ForceVersionOk::ForceVersionOk()
    : _info(ShardedConnectionInfo::get(false)), _wasForced(_info && _info->_forceVersionOk) {
    if (_info)
        _info->_forceVersionOk = true;
}

ShardedConnectionInfo::ForceVersionOk::~ForceVersionOk() {
    // _info is a plain pointer to the thread's record, so reset must not run on this thread while
    // the block lives.
    if (_info)
        _info->_forceVersionOk = _wasForced;
}

void ShardedConnectionInfo::addHook() {
    static std::once_flag added;
    // Threads that arrive during the first call wait until it is done, so on return the hooks are
    // in both pools.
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
