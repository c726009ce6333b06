// moveChunk: the donor runs a whole chunk migration inside this command, on
// its thread. Step 1 accepts the request; step 2 takes the collection's
// distributed lock and checks the chunk against the config servers; step 3
// collects the chunk's document locations and starts the recipient; step 4
// waits until the recipient is steady; step 5 enters the critical section,
// donates the chunk, lets the recipient commit and records the new owner
// and versions on the config servers; step 6 hands the moved range to the
// range deleter. Each step ends with its fail point "moveChunkHangAtStep<n>".
//
// No local lock is held across a network call. The distributed lock is
// held from step 2 until the command returns; the donor state is active
// from step 3 until the commit is recorded or the run fails.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/distlock.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/migrate_commit.h"
#include "telvo/s/shard/migrate_donor.h"
#include "telvo/s/shard/migrate_timing.h"
#include "telvo/s/shard/range_deleter.h"
#include "telvo/s/shard/range_deleter_db_env.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep1);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep2);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep3);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep4);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep5);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep6);

namespace {

// The captured-change memory past which the donor gives up.
constexpr long long kMaxCapturedChangeBytes = 500LL * 1024 * 1024;
constexpr int kMaxStatusPolls = 86400;

// Looks at the fail point again every 100 ms, so the migration resumes within about that time once
// it is switched off. Whatever the run holds at that step stays held meanwhile, including the
// distributed lock from step 2 on.
void hangWhile(FailPoint& failPoint) {
    while (failPoint.shouldFail())
        sleepmillis(100);
}

// The element's document, or empty when it is neither a document nor an
// array.
BSONObj objectOrEmpty(const BSONElement& e) {
    return (e.type() == Object || e.type() == Array) ? e.embeddedObject() : BSONObj();
}

// min and max: UserException 10065 unless a document or an array.
BSONObj boundField(const BSONObj& cmdObj, const char* name) {
    // A missing field fails the type check and throws, while an empty document passes and is
    // reported later by readRequest as "need to specify a min" or "need to specify a max".
    const BSONElement e = cmdObj.getField(name);
    uassert(10065, std::string("invalid parameter: expected an object (") + name + ")",
            e.type() == Object || e.type() == Array);
    // Copied so that the bounds no longer depend on the buffer of the command object.
    return e.embeddedObject().getOwned();
}

// A field that is absent and one of another type both give an empty string, so {to: 5} is reported
// by readRequest as a missing shard.
std::string stringField(const BSONObj& cmdObj, const char* name) {
    const BSONElement e = cmdObj.getField(name);
    return e.type() == String ? e.String() : std::string();
}

// One update of the commit's applyOps.
BSONObj chunkUpdateOp(const std::string& ns, const BSONObj& min, const BSONObj& max, const ChunkVersion& version,
                      const std::string& shard) {
    // The id is derived from the namespace and the lower bound. It appears both in the new
    // document and in the o2 selector, so the two have to come from the same value.
    const std::string id = Chunk::idFor(ns, min);
    BSONObjBuilder op;
    op.append("op", "u");
    op.append("b", false);
    op.append("ns", ChunkType::ConfigNS);
    BSONObjBuilder n(op.subobjStart("o"));
    n.append(ChunkType::name.name(), id);
    // Stored under the field that the commit's precondition sorts by and compares, so both must
    // use the same name.
    version.appendTo(n, ChunkType::legacyLastmod.name());
    n.append(ChunkType::ns.name(), ns);
    n.append(ChunkType::min.name(), min);
    n.append(ChunkType::max.name(), max);
    n.append(ChunkType::shard.name(), shard);
    // The nested builder writes into op's buffer and must be closed before o2 is appended to op.
    n.done();
    op.append("o2", BSONObjBuilder().append(ChunkType::name.name(), id).obj());
    return op.obj();
}

// secondaryThrottle as the server's replication allows it.
bool adjustSecondaryThrottle(bool requested) {
    if (!requested)
        return false;
    if (replSettings.usingReplSets()) {
        // A request the set cannot honour is turned down with a warning and does not fail the
        // migration. A majority of 1 gives false and a majority of 2 gives true; when no majority
        // count is available the request stands.
        if (const std::optional<int> majority = replicationFace().majorityCount(); majority && *majority <= 1) {
            warning() << "not enough nodes in set to use secondaryThrottle: "
                      << " majority: " << *majority;
            return false;
        }
        return true;
    }
    // Outside a replica set the answer is false either way; the two branches differ in the warning
    // alone.
    if (replSettings.master.load())
        warning() << "secondaryThrottle not allowed with master/slave";
    else
        warning() << "secondaryThrottle selected but no replication";
    return false;
}

// Releases the distributed lock when the run ends.
class LockRelease {
public:
    // Keeps a reference to the lock, which must therefore outlive this object, but holds the lock
    // document by value.
    LockRelease(DistributedLock& lock, const BSONObj& lockDoc) : _lock(lock), _lockDoc(lockDoc) {}
    ~LockRelease() {
        // An exception leaving a destructor would terminate the process, so a failed unlock
        // becomes a warning.
        try {
            _lock.unlock(&_lockDoc);
        } catch (const std::exception& e) {
            warning() << "could not release the migration's distributed lock" << causedBy(e);
        }
    }
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

private:
    DistributedLock& _lock;
    const BSONObj _lockDoc;
};

// One run of moveChunk: the values the migration keeps from the request to
// its answer, and one function per step. A step that stops the migration
// returns false with errmsg (and the reply's fields) set. The values end
// with the run in reverse order of creation: the donor state through its
// guard, then the distributed lock, then the step timing, which writes its
// change-log entry last.
class MoveChunkRun {
public:
    // The command object, errmsg and result are held by reference and must outlive the run. The
    // namespace is copied, because run() passes the temporary that parseNamespace returns.
    MoveChunkRun(const std::string& ns, const BSONObj& cmdObj, std::string& errmsg, BSONObjBuilder& result)
        : _ns(ns), _cmdObj(cmdObj), _errmsg(errmsg), _result(result) {}
    MoveChunkRun(const MoveChunkRun&) = delete;
    MoveChunkRun& operator=(const MoveChunkRun&) = delete;

    // Call these in the order listed and stop at the first false. Later steps dereference
    // optionals that earlier ones fill: step 5, for example, uses the _lock from step 2 and the
    // _migration from step 3.
    bool readRequest();
    bool accept();                         // step 1
    bool lockAndVerify();                  // step 2
    bool startRecipient();                 // step 3
    bool waitUntilRecipientIsSteady();     // step 4
    bool enterCriticalSectionAndCommit();  // step 5
    bool cleanUpMovedRange();              // step 6

private:
    bool takeDistributedLock();
    bool readChunkFromConfigServers();
    bool checkChunkAgainstConfigServers();
    bool refreshMetadataBeforeMigrating();
    // One _recvChunkStatus poll: false when the migration stops; *steady
    // when the recipient reported "steady".
    bool pollRecipientStatus(int poll, bool* steady);
    void abortRecipientForMemoryUse();
    bool mayEnterCriticalSection();
    bool donateChunkAndCommitOnRecipient();
    BSONObj configCommitCommand();
    bool commitOnConfigServers();
    // Puts back the metadata of before the migration, logging beforeLock
    // and afterLock (when given) around the global lock.
    void undoDonation(const char* beforeLock, const char* afterLock);

    const std::string _ns;
    const BSONObj& _cmdObj;
    std::string& _errmsg;
    BSONObjBuilder& _result;

    std::string _to;
    std::string _from;
    BSONObj _min;
    BSONObj _max;
    // A view into the command object's buffer, unlike _min and _max, which are copies.
    BSONElement _shardId;
    long long _maxChunkSize = 0;
    bool _secondaryThrottle = false;
    bool _waitForDelete = false;

    // Empty until accept(), so a request that readRequest turns down leaves no timing entry in the
    // change log.
    std::optional<MoveTimingHelper> _timing;
    Shard _fromShard;
    Shard _toShard;
    std::optional<ConnectionString> _configLoc;
    std::optional<DistributedLock> _lock;
    // Declared after _lock so that it is destroyed first and unlocks while the lock object still
    // exists.
    std::optional<LockRelease> _lockRelease;
    // The bounds and shard names, written with "moveChunk.start" and again at the head of
    // "moveChunk.commit".
    BSONObj _chunkInfo;
    // The collection's highest chunk version as read in step 2. The new version is derived from
    // it, and the commit is conditional on it still being the highest.
    ChunkVersion _maxVersion;
    BSONObj _currMin;
    BSONObj _currMax;
    std::string _myOldShard;
    ChunkVersion _startingVersion;
    // Metadata as it was before the donation; undoDonation puts exactly this back.
    ShardMetadataPtr _origCollMetadata;
    BSONObj _shardKeyPattern;
    std::optional<DonorMigrationGuard> _migration;
    BSONObj _lastStatus;
    ChunkVersion _myVersion;
    // The highest version the commit writes: equal to _myVersion when the donor gives away its
    // last chunk, otherwise one minor step above it. Set by configCommitCommand.
    ChunkVersion _nextVersion;
    BSONObj _commitReply;
};

bool MoveChunkRun::readRequest() {
    _to = stringField(_cmdObj, "to");
    _from = stringField(_cmdObj, "from");
    // The longer names win when they are strings: {from: "a", fromShard: "b"} gives "b". A
    // fromShard of another type is ignored and from stands.
    if (_cmdObj.getField("fromShard").type() == String)
        _from = _cmdObj.getField("fromShard").String();
    if (_cmdObj.getField("toShard").type() == String)
        _to = _cmdObj.getField("toShard").String();
    _min = boundField(_cmdObj, "min");
    _max = boundField(_cmdObj, "max");
    _shardId = _cmdObj.getField("shardId");
    const BSONElement maxSizeElem = _cmdObj.getField("maxChunkSizeBytes");

    // Adjusted once here, so the recipient's start command and the final range deletion both use
    // the same setting.
    _secondaryThrottle = adjustSecondaryThrottle(_cmdObj.getField("secondaryThrottle").trueValue());
    _waitForDelete = _cmdObj.getField("waitForDelete").trueValue();
    if (_waitForDelete)
        log() << "moveChunk waiting for full cleanup after move";

    if (_to.empty()) {
        _errmsg = "need to specify shard to move chunk to";
        return false;
    }
    if (_from.empty()) {
        _errmsg = "need to specify shard to move chunk from";
        return false;
    }
    if (_min.isEmpty()) {
        _errmsg = "need to specify a min";
        return false;
    }
    if (_max.isEmpty()) {
        _errmsg = "need to specify a max";
        return false;
    }
    if (_shardId.eoo()) {
        _errmsg = "need shardId";
        return false;
    }
    // Covers a missing field as well, since an absent element is not a number.
    if (!maxSizeElem.isNumber()) {
        _errmsg = "need to specify maxChunkSizeBytes";
        return false;
    }
    _maxChunkSize = maxSizeElem.numberLong();

    // A process that is not yet sharded can still act as donor if the request names the config
    // servers. Without a string in configdb there is nothing to initialize from, and the move is
    // refused.
    if (!shardingState.enabled()) {
        if (_cmdObj.getField("configdb").type() != String) {
            _errmsg = "sharding not enabled";
            return false;
        }
        // Only an internal peer of the cluster may point this process at
        // config servers.
        const Status initialized = shardingState.initializeFromRequest(_cmdObj.getField("configdb").String());
        if (!initialized.isOK()) {
            _errmsg = initialized.reason();
            return false;
        }
    }
    return true;
}

bool MoveChunkRun::accept() {
    // From here on each way out writes a timing entry, including an exception, because the
    // destructor runs during unwinding. The 6 must equal the number of done() calls on the full
    // path, or a finished migration would be noted as aborted.
    _timing.emplace("from", _ns, _min, _max, 6, _errmsg);

    // Done before the two Shard values are built, so that they are resolved against the reloaded
    // registry.
    shardRegistry.reload();
    _fromShard = Shard(_from);
    _toShard = Shard(_to);
    // The registry resolves names and addresses alike. A donor named as its
    // own recipient would, as the recipient, clear the chunk's range before
    // anything refused the move: it is refused here, as the router refuses
    // it, before any data is touched.
    uassert(10167, "can't move shard to its current location!", _fromShard != _toShard);

    log() << migrateLog << "received moveChunk request: " << _cmdObj;

    _timing->done(1);
    hangWhile(moveChunkHangAtStep1);

    // An early refusal that spares the distributed lock and the config reads. It does not reserve
    // anything: another migration may start before step 3, where startedHere() gives the deciding
    // answer. Step 1 is already recorded as done when this refuses.
    if (migrateFromStatus().isMigrationActive()) {
        _errmsg = "migration already in progress";
        return false;
    }
    return true;
}

bool MoveChunkRun::lockAndVerify() {
    if (!takeDistributedLock())
        return false;

    _chunkInfo = BSONObjBuilder()
                     .append("min", _min)
                     .append("max", _max)
                     .append("from", _fromShard.getName())
                     .append("to", _toShard.getName())
                     .obj();
    // Written once the distributed lock is held, so a run that failed to get the lock leaves no
    // start entry.
    configServer.logChange("moveChunk.start", _ns, _chunkInfo);

    // The order is fixed: the read fills the members that the check compares, and the refresh uses
    // the shard name that was read. Whichever part fails has already set _errmsg.
    if (!readChunkFromConfigServers() || !checkChunkAgainstConfigServers() || !refreshMetadataBeforeMigrating())
        return false;

    _timing->done(2);
    hangWhile(moveChunkHangAtStep2);
    return true;
}

bool MoveChunkRun::takeDistributedLock() {
    _configLoc.emplace(shardingState.getConfigServer(), ConnectionString::SYNC);
    // The lock is taken on the namespace, not on the chunk, so migrations of two different chunks
    // of one collection exclude each other.
    _lock.emplace(*_configLoc, _ns, 0, false);
    const std::string why = "migrate-" + _min.toString();
    BSONObj lockDoc;
    bool locked = false;
    try {
        locked = _lock->lock_try(why, false, &lockDoc, 30);
    } catch (const LockException& e) {
        _errmsg = "error locking distributed lock for migration " + why + causedBy(e);
        return false;
    }
    if (!locked) {
        _errmsg = "the collection metadata could not be locked with lock " + why;
        _result.append("who", lockDoc);
        return false;
    }
    // Created only after the lock was obtained, so a failed attempt never unlocks anything. The
    // document filled in by lock_try is what unlock is given later.
    _lockRelease.emplace(*_lock, lockDoc);
    return true;
}

bool MoveChunkRun::readChunkFromConfigServers() {
    try {
        ScopedDbConnection conn(shardingState.getConfigServer(), 30.0);
        // Read while the distributed lock is held, so another migration of this collection that
        // takes the same lock cannot move the version on in the meantime.
        _maxVersion = highestChunkVersion(conn.connection(), _ns);
        const BSONObj currChunk = conn->findOne(
            ChunkType::ConfigNS, Query(BSONObjBuilder().appendAs(_shardId, ChunkType::name.name()).obj()));
        // The type of a missing element is zero, so these checks fail when no chunk has the
        // requested id or when a field is absent.
        verify(currChunk.getField(ChunkType::shard.name()).type());
        verify(currChunk.getField(ChunkType::min.name()).type());
        verify(currChunk.getField(ChunkType::max.name()).type());
        _myOldShard = currChunk.getField(ChunkType::shard.name()).String();
        conn.done();
        // Copied because currChunk goes out of scope with the try block, while the bounds are
        // needed in later checks and log lines.
        _currMin = currChunk.getField(ChunkType::min.name()).Obj().getOwned();
        _currMax = currChunk.getField(ChunkType::max.name()).Obj().getOwned();
    } catch (const DBException& e) {
        _errmsg = "aborted moveChunk because could not get chunk data from config server " +
                  shardingState.getConfigServer() + causedBy(e);
        warning() << _errmsg;
        return false;
    }
    return true;
}

bool MoveChunkRun::checkChunkAgainstConfigServers() {
    // Both bounds must match exactly. If [10, 20) was split at 15, the chunk that begins at 10 is
    // now [10, 15): its upper bound 15 differs from the requested 20, and the reply shows both
    // ranges so that the caller can see the difference.
    if (_currMin.woCompare(_min) != 0 || _currMax.woCompare(_max) != 0) {
        _errmsg = "boundaries are outdated (likely a split occurred)";
        _result.append("currMin", _currMin);
        _result.append("currMax", _currMax);
        _result.append("requestedMin", _min);
        _result.append("requestedMax", _max);
        warning() << migrateLog << "aborted moveChunk because" << _errmsg << ": " << _min << "->" << _max
                  << " is now " << _currMin << "->" << _currMax;
        return false;
    }
    if (_myOldShard != _fromShard.getName()) {
        _errmsg = "location is outdated (likely balance or migrate occurred)";
        _result.append("from", _fromShard.getName());
        _result.append("official", _myOldShard);
        warning() << migrateLog << "aborted moveChunk because " << _errmsg << ": chunk is at " << _myOldShard
                  << " and not at " << _fromShard.getName();
        return false;
    }
    // Step 5 derives the new version from _maxVersion and asserts that it exceeds this shard's
    // own. With an official major of 4 and a local major of 6, the bumped version 5 would still be
    // too low, so the move is refused before anything has changed.
    const ChunkVersion myCurrentVersion = shardingState.getVersion(_ns);
    if (_maxVersion < myCurrentVersion) {
        _errmsg = "official version less than mine?";
        _maxVersion.appendTo(_result, "officialVersion");
        myCurrentVersion.appendTo(_result, "myVersion");
        warning() << migrateLog << "aborted moveChunk because " << _errmsg << ": official "
                  << _maxVersion.toString() << " mine: " << myCurrentVersion.toString();
        return false;
    }
    return true;
}

bool MoveChunkRun::refreshMetadataBeforeMigrating() {
    shardingState.gotShardName(_myOldShard);

    ChunkVersion shardVersion;
    // Brings this shard's metadata up to date under the lock. startRecipient takes its snapshot
    // afterwards, so the snapshot reflects the refreshed state.
    const Status refreshStatus = shardingState.refreshMetadataNow(_ns, &shardVersion);
    const std::string chunkText = "[" + _currMin.toString() + "," + _currMax.toString() + ")";
    if (!refreshStatus.isOK()) {
        _errmsg = "moveChunk cannot start migrate of chunk " + chunkText + causedBy(refreshStatus.reason());
        warning() << _errmsg;
        return false;
    }
    // A refresh can succeed and still yield major version zero, so this needs its own refusal.
    if (shardVersion.majorNumber() == 0) {
        _errmsg = "moveChunk cannot start migrate of chunk " + chunkText + " with zero shard version";
        warning() << _errmsg;
        return false;
    }
    _startingVersion = shardVersion;
    log() << migrateLog << "moveChunk request accepted at version " << shardVersion.toString();
    return true;
}

bool MoveChunkRun::startRecipient() {
    // Taken before the donation changes the metadata; it supplies the shard key pattern now and is
    // the state to return to if step 5 fails.
    _origCollMetadata = shardingState.getCollectionMetadata(_ns);
    verify(_origCollMetadata != nullptr);
    _shardKeyPattern = _origCollMetadata->getKeyPattern().getOwned();
    if (_shardKeyPattern.isEmpty()) {
        _errmsg = "no shard key found";
        return false;
    }

    // Claims the donor state for this run. The guard is a member, so the claim lasts beyond this
    // function, and an early return or an exception gives it up when the run is destroyed.
    _migration.emplace(_ns, _min, _max, _shardKeyPattern);
    if (!_migration->startedHere()) {
        _errmsg = "moveChunk is already in progress from this shard";
        return false;
    }

    // Comes before _recvChunkStart so that the list of documents to send is complete when the
    // recipient begins. The call receives _errmsg and _result itself, which is why no message is
    // set here.
    if (!migrateFromStatus().storeCurrentLocs(_maxChunkSize, _errmsg, _result))
        return false;

    BSONObj res;
    bool ok;
    try {
        ScopedDbConnection connTo(_toShard.getConnString());
        // "from" carries the donor's connection string and "fromShardName" its name.
        // pollRecipientStatus later compares the recipient's "from" with that same connection
        // string, so the two must stay in step.
        ok = connTo->runCommand("admin",
                                BSONObjBuilder()
                                    .append("_recvChunkStart", _ns)
                                    .append("from", _fromShard.getConnString())
                                    .append("fromShardName", _fromShard.getName())
                                    .append("toShardName", _toShard.getName())
                                    .append("min", _min)
                                    .append("max", _max)
                                    .append("shardKeyPattern", _shardKeyPattern)
                                    .append("configServer", configServer.serverAddress())
                                    .append("secondaryThrottle", _secondaryThrottle)
                                    .obj(),
                                res);
        // Copied before the connection is given back, since the reply is still read after this
        // block.
        res = res.getOwned();
        connTo.done();
    } catch (const DBException& e) {
        _errmsg = "moveChunk could not contact to: shard " + _to + " to start transfer" + causedBy(e);
        warning() << _errmsg;
        return false;
    }
    // The recipient was reached but declined. Its whole reply goes back as "cause", which the
    // contact failure above cannot offer.
    if (!ok) {
        verify(res.getField("errmsg").type());
        _errmsg = "moveChunk failed to engage TO-shard in the data transfer: " + res.getField("errmsg").str();
        _result.append("cause", res);
        warning() << _errmsg;
        return false;
    }

    _timing->done(3);
    hangWhile(moveChunkHangAtStep3);
    return true;
}

bool MoveChunkRun::waitUntilRecipientIsSteady() {
    for (int i = 0; i < kMaxStatusPolls; ++i) {
        bool steady = false;
        if (!pollRecipientStatus(i, &steady))
            return false;
        // Leaves before the memory check, so a recipient that is already steady is not aborted
        // because of captured changes.
        if (steady)
            break;

        // The limit is 500 * 1024 * 1024 = 524288000 bytes, and exactly that amount is still
        // accepted.
        if (migrateFromStatus().memoryUsedBytes() > kMaxCapturedChangeBytes) {
            abortRecipientForMemoryUse();
            return false;
        }

        // A killed operation leaves here by exception; the destructors of the run's members then
        // release the donor state and the lock and write the timing entry.
        killCurrentOp.checkForInterrupt();
    }

    _timing->done(4);
    hangWhile(moveChunkHangAtStep4);
    return true;
}

bool MoveChunkRun::pollRecipientStatus(int poll, bool* steady) {
    // The function sleeps and then waits on the network, and a local lock held through that would
    // block other operations.
    verify(!Lock::isLocked());
    // The wait doubles from 1 ms at poll 0 to 1024 ms at poll 10 and stays there. The first ten
    // polls sleep 1023 ms together, so a small chunk is noticed quickly and a large one is polled
    // about once a second.
    sleepmillis(1LL << std::min(poll, 10));

    bool ok;
    try {
        ScopedDbConnection conn(_toShard.getConnString());
        BSONObj status;
        ok = conn->runCommand("admin", BSONObjBuilder().append("_recvChunkStatus", 1).obj(), status);
        // Kept as a member because mayEnterCriticalSection quotes the last report if documents are
        // still pending.
        _lastStatus = status.getOwned();
        conn.done();
    } catch (const DBException& e) {
        _errmsg = "moveChunk could not contact to: shard " + _to + " to monitor transfer" + causedBy(e);
        warning() << _errmsg;
        return false;
    }

    const BSONObj& res = _lastStatus;
    // Identity is checked before the state is believed: the recipient may have dropped this
    // migration and be running another, whose "steady" would say nothing about this chunk. The
    // emptiness tests come first in each pair, so embeddedObject() is not called on a field that
    // is missing or not a document.
    if (res.getField("ns").str() != _ns || res.getField("from").str() != _fromShard.getConnString() ||
        objectOrEmpty(res.getField("min")).isEmpty() || res.getField("min").embeddedObject().woCompare(_min) != 0 ||
        objectOrEmpty(res.getField("max")).isEmpty() || res.getField("max").embeddedObject().woCompare(_max) != 0) {
        _errmsg = "Destination shard aborted migration, now running a new one: " + res.toString();
        warning() << _errmsg;
        return false;
    }

    log() << migrateLog << "moveChunk data transfer progress: " << res
          << " my mem used: " << migrateFromStatus().memoryUsedMB();

    // A failed command and a reported state of "fail" both stop the run. States other than "fail"
    // and "steady" mean that the transfer goes on, and the caller polls again.
    if (!ok || res.getField("state").str() == "fail") {
        warning() << migrateLog << "moveChunk error transferring data caused migration abort: " << res;
        _errmsg = "data transfer error";
        _result.append("cause", res);
        return false;
    }
    *steady = res.getField("state").str() == "steady";
    return true;
}

// Telling the recipient is best effort: if it refuses or cannot be reached, that is logged and the
// donor gives up all the same, with the same message and reply field.
void MoveChunkRun::abortRecipientForMemoryUse() {
    BSONObj abortRes;
    try {
        ScopedDbConnection conn(_toShard.getConnString());
        if (!conn->runCommand("admin", BSONObjBuilder().append("_recvChunkAbort", 1).obj(), abortRes))
            warning() << "Error encountered while trying to abort migration on "
                      << "destination shard" << _toShard.getConnString();
        abortRes = abortRes.getOwned();
        conn.done();
    } catch (const DBException& e) {
        warning() << "Error encountered while trying to abort migration on "
                  << "destination shard" << _toShard.getConnString() << causedBy(e);
    }
    error() << migrateLog << "aborting migrate because too much memory used res: " << abortRes;
    _errmsg = "aborting migrate because too much memory used";
    _result.append("split", true);
}

bool MoveChunkRun::enterCriticalSectionAndCommit() {
    // A failure in the first part leaves nothing to undo, because the metadata is untouched. The
    // other two put the metadata back themselves before they return false.
    if (!mayEnterCriticalSection() || !donateChunkAndCommitOnRecipient() || !commitOnConfigServers())
        return false;

    // Released once the commit is recorded and before the change-log call, so waiting writes are
    // not held up by another network round trip.
    migrateFromStatus().setCriticalSection(false);

    BSONObjBuilder commitInfo;
    commitInfo.appendElements(_chunkInfo);
    // The counts are optional in the recipient's reply; without them the entry has just the bounds
    // and shard names.
    if (_commitReply.getField("counts").type() == Object)
        commitInfo.appendElements(_commitReply.getField("counts").Obj());
    configServer.logChange("moveChunk.commit", _ns, commitInfo.obj());

    // Ends the donor state now instead of leaving it to the guard's destructor, so the clean-up in
    // step 6, which may take long, does not keep it active.
    _migration->done();

    _timing->done(5);
    hangWhile(moveChunkHangAtStep5);
    return true;
}

bool MoveChunkRun::mayEnterCriticalSection() {
    log() << "About to check if it is safe to enter critical section";
    // The donor trusts its own list over the recipient's "steady". With 3 documents still pending,
    // committing would hand over the range without them, so the run stops and reports the number.
    const long long pending = migrateFromStatus().pendingCloneCount();
    if (pending != 0) {
        _errmsg = "moveChunk cannot enter critical section before all data is cloned, " + std::to_string(pending) +
                  " locs were not transferred but to-shard reported " + _lastStatus.toString();
        error() << migrateLog << _errmsg;
        return false;
    }
    std::string lockReason;
    bool stillHeld = false;
    try {
        // Cloning can take long enough for the distributed lock to be lost, so it is checked again
        // just before the point where metadata changes. An exception counts as not held, because
        // stillHeld stays false and its text becomes the reason.
        stillHeld = _lock->checkStatus(30, &lockReason);
    } catch (const DBException& e) {
        lockReason = e.what();
    }
    if (!stillHeld) {
        _errmsg = "not entering migrate critical section because " + lockReason;
        warning() << _errmsg;
        return false;
    }
    return true;
}

// From here until the commit is recorded the donor is in its critical
// section: versioned writes and setShardVersion for the collection wait.
bool MoveChunkRun::donateChunkAndCommitOnRecipient() {
    log() << "About to enter migrate critical section";
    // Set before the version changes, so versioned writes already wait when the chunk leaves this
    // shard's metadata.
    migrateFromStatus().setCriticalSection(true);

    _myVersion = _maxVersion;
    // With a highest major of 5, the moved chunk will be recorded under major 6, above all
    // existing versions of the collection.
    _myVersion.bumpMajor();
    {
        // The database lock covers just the check and the metadata change; the block ends it
        // before the recipient is contacted.
        Lock::DBWrite lk(_ns);
        verify(_myVersion > shardingState.getVersion(_ns));
        // From here this shard no longer counts the chunk as its own, although the recipient has
        // not committed yet. Each failure after this line has to go through undoDonation.
        shardingState.donateChunk(_ns, _min, _max, _myVersion);
    }
    log() << migrateLog << "moveChunk setting version to: " << _myVersion.toString();

    bool ok = false;
    try {
        ScopedDbConnection connTo(_toShard.getConnString(), 35.0);
        ok = connTo->runCommand("admin", BSONObjBuilder().append("_recvChunkCommit", 1).obj(), _commitReply);
        _commitReply = _commitReply.getOwned();
        connTo.done();
    } catch (const DBException& e) {
        _errmsg = "moveChunk could not contact to: shard " + _toShard.getConnString() + " to commit transfer" +
                  causedBy(e);
        warning() << _errmsg;
        // Does not return here, unlike the contact failures in earlier steps: the donation has
        // been made, and control must reach the common branch below that undoes it.
        ok = false;
    }

    if (!ok) {
        log() << migrateLog << "moveChunk migrate commit not accepted by TO-shard: " << _commitReply
              << " resetting shard version to: " << _startingVersion.toString();
        undoDonation(nullptr, "moveChunk global lock acquired to reset shard version from failed migration");
        // Replaces the contact error set above, whose details remain in the warning already
        // logged. This has to follow undoDonation in neither case, but it must precede the return
        // so that the timing entry picks it up.
        _errmsg = "_recvChunkCommit failed!";
        _result.append("cause", _commitReply);
        return false;
    }
    log() << migrateLog << "moveChunk migrate commit accepted by TO-shard: " << _commitReply;
    return true;
}

// Either text may be null and is then skipped. The recipient's failure logs after the lock is
// acquired, the config servers' failure before it is requested.
void MoveChunkRun::undoDonation(const char* beforeLock, const char* afterLock) {
    if (beforeLock)
        log() << beforeLock;
    {
        // Ends with the block, so the final log line is written without the lock.
        Lock::GlobalWrite lk;
        if (afterLock)
            log() << afterLock;
        shardingState.undoDonateChunk(_ns, _origCollMetadata);
    }
    log() << "Shard version successfully reset to clean up failed migration";
}

BSONObj MoveChunkRun::configCommitCommand() {
    BSONArrayBuilder updates;
    updates.append(chunkUpdateOp(_ns, _min, _max, _myVersion, _toShard.getName()));
    _nextVersion = _myVersion;
    // Read after the donation, so the moved chunk is no longer in it and the count below covers
    // what the donor keeps.
    const ShardMetadataPtr bumpedMetadata = shardingState.getCollectionMetadata(_ns);
    if (bumpedMetadata && bumpedMetadata->getNumChunks() > 0) {
        // The donor must also show the new major version, and it can do so only through a chunk it
        // still owns. With the moved chunk at major 6, one remaining chunk is rewritten at major 6
        // with the next minor; its bounds and owner stay as they are.
        _nextVersion.bumpMinor();
        ChunkType bumpChunk;
        // Starting from the minimum key gives the first remaining chunk. The count above is
        // greater than zero, so one must exist.
        verify(bumpedMetadata->getNextChunk(bumpedMetadata->getMinKeyDocument(), &bumpChunk));
        const BSONObj bumpMin = bumpChunk.getMin();
        const BSONObj bumpMax = bumpChunk.getMax();
        updates.append(chunkUpdateOp(_ns, bumpMin, bumpMax, _nextVersion, _fromShard.getName()));
        log() << migrateLog << "moveChunk updating self version to: " << _nextVersion.toString() << " through "
              << bumpMin << " -> " << bumpMax << " for collection '" << _ns << "'";
    } else {
        log() << migrateLog << "moveChunk moved last chunk out for collection '" << _ns << "'";
    }

    BSONObjBuilder command;
    command.appendArray("applyOps", updates.arr());
    {
        BSONArrayBuilder preCond(command.subarrayStart("preCondition"));
        BSONObjBuilder b;
        b.append("ns", ChunkType::ConfigNS);
        // Sorted by version in descending order, so the first match is the collection's highest
        // chunk version at the moment of the commit.
        b.append("q", BSONObjBuilder()
                          .append("query", BSONObjBuilder().append(ChunkType::ns.name(), _ns).obj())
                          .append("orderby", BSONObjBuilder().append(ChunkType::legacyLastmod.name(), -1).obj())
                          .obj());
        {
            BSONObjBuilder bb(b.subobjStart("res"));
            // The commit applies only if that highest version is still the one read in step 2. If
            // another operation has since changed the collection's chunks and raised it, the
            // precondition fails and nothing is overwritten.
            bb.appendTimestamp(ChunkType::legacyLastmod.name(), _maxVersion.combined());
            bb.done();
        }
        preCond.append(b.obj());
        // Closes the array inside command's buffer; command.obj() may follow only after that.
        preCond.done();
    }
    return command.obj();
}

bool MoveChunkRun::commitOnConfigServers() {
    // Has to come first, because building the command also sets _nextVersion, which the commit
    // call below takes.
    const BSONObj cmd = configCommitCommand();
    LOG(7) << migrateLog << "moveChunk update: " << cmd;

    const MigrationCommitOutcome outcome =
        commitMigrationOnConfigServers(*_configLoc, _ns, cmd, _nextVersion, _errmsg);
    if (outcome == MigrationCommitOutcome::kNotSent) {
        undoDonation("About to acquire moveChunk global lock to reset shard version from failed migration", nullptr);
        // The right-hand side still holds the reason left by the commit call, which this line puts
        // behind a prefix. A refusal keeps that reason unchanged.
        _errmsg = "Failed to send migrate commit to configs because " + _errmsg;
        return false;
    }
    if (outcome == MigrationCommitOutcome::kRefused) {
        undoDonation("About to acquire moveChunk global lock to reset shard version from failed migration", nullptr);
        return false;
    }
    // Outcomes other than kNotSent and kRefused count as committed, so the donation stands and is
    // not undone.
    return true;
}

// A failed deletion is logged and does not fail the command: the recipient already owns the range,
// and the move itself cannot be taken back here.
bool MoveChunkRun::cleanUpMovedRange() {
    RangeDeleter* deleter = getRangeDeleter();
    std::string deleteErr;
    if (_waitForDelete) {
        log() << migrateLog << "doing delete inline for cleanup of chunk data";
        // The deleter is tested first, so a null one skips the call and is named in the log line.
        // This branch waits for the deletion, and step 6 therefore includes its duration.
        if (!deleter || !deleter->deleteNow(_ns, _min.getOwned(), _max.getOwned(), _shardKeyPattern.getOwned(),
                                            _secondaryThrottle, &deleteErr))
            log() << "Error occured while performing cleanup: " << (deleter ? deleteErr : "no range deleter");
    } else {
        log() << migrateLog << "forking for cleanup of chunk data";
        // The bounds and key pattern are passed as owned copies, because the queued deletion can
        // run after this migration object is gone.
        if (!deleter || !deleter->queueDelete(_ns, _min.getOwned(), _max.getOwned(), _shardKeyPattern.getOwned(),
                                              _secondaryThrottle, nullptr, &deleteErr))
            log() << "could not queue migration cleanup: " << (deleter ? deleteErr : "no range deleter");
    }

    // Brings the count to 6 of 6, so the timing entry is written without "aborted" even if the
    // deletion failed.
    _timing->done(6);
    hangWhile(moveChunkHangAtStep6);
    return true;
}

class MoveChunkCommand final : public Command {
public:
    // Runs with no lock from the command layer: the steps take local locks for short stretches,
    // and each status poll asserts that none is held.
    MoveChunkCommand() : Command("moveChunk", {.lock = LockType::kNone, .adminOnly = true}) {}

    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        // The command runs against admin, so the collection comes from the full namespace in the
        // command itself and not from dbname.
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    void help(std::ostream& help) const override {
        help << "should not be calling this directly";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        // Permission is checked on the exact collection being moved, not on the admin database
        // that the command is sent to.
        if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
                ResourcePattern::forExactNamespace(NamespaceString(parseNamespace(dbname, cmdObj))),
                ActionType::moveChunk))
            return Status(ErrorCode::Unauthorized, "Unauthorized");
        return Status::OK();
    }
    // Adds nothing, since the decision is made in checkAuthForCommand.
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override;
};

bool MoveChunkCommand::run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg,
                           BSONObjBuilder& result, bool) {
    // The migration's own reads and writes are the shard's, as those of a
    // router's internal connection are: the version the caller declared
    // is stale once the commit has given the chunk away, and the clean-up
    // after the commit must not fail on it.
    const ShardedConnectionInfo::ForceVersionOk ownOperations;
    // Declared after ownOperations and so destroyed before it: the exemption from version checks
    // also covers the work done by the run's destructors.
    MoveChunkRun migration(parseNamespace(dbname, cmdObj), cmdObj, errmsg, result);
    // && stops at the first step that returns false. The result is computed before migration is
    // destroyed, and errmsg belongs to the caller, so the timing entry can still read the final
    // message.
    return migration.readRequest() && migration.accept() && migration.lockAndVerify() &&
           migration.startRecipient() && migration.waitUntilRecipientIsSteady() &&
           migration.enterCriticalSectionAndCommit() && migration.cleanUpMovedRange();
}

MoveChunkCommand moveChunkCommand;

}  // namespace
}  // namespace telvo
