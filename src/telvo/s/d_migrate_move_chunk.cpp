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
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/s/chunk.h"
#include "telvo/s/collection_metadata.h"
#include "telvo/s/config.h"
#include "telvo/s/d_migrate_donor.h"
#include "telvo/s/d_migrate_move_chunk.h"
#include "telvo/s/d_state.h"
#include "telvo/s/distlock.h"
#include "telvo/s/migrate_timing.h"
#include "telvo/s/range_deleter.h"
#include "telvo/s/range_deleter_db_env.h"
#include "telvo/s/shard.h"
#include "telvo/s/type_chunk.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

// A hang keeps whatever the step left in place: at step 2 the distributed lock is held, at steps 3
// and 4 the donor state is active as well, and at step 5 the critical section has already been
// left.
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep1);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep2);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep3);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep4);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep5);
TELVO_FAIL_POINT_DEFINE(moveChunkHangAtStep6);

namespace {

// The captured-change memory past which the donor gives up.
constexpr long long kMaxCapturedChangeBytes = 500LL * 1024 * 1024;
// With the sleeps of step 4 this bounds the wait: the first ten add up to 1023 ms and each later
// one is 1024 ms, about 24.6 hours of sleeping in all.
constexpr int kMaxStatusPolls = 86400;

// Looks again every 100 ms, so the command goes on shortly after the fail point is turned off.
void hangWhile(FailPoint& failPoint) {
    while (failPoint.shouldFail())
        sleepmillis(100);
}

// The element's document, or empty when it is neither a document nor an
// array.
BSONObj objectOrEmpty(const BSONElement& e) {
    // The empty result lets the status check of step 4 treat a missing bound like a wrong one,
    // without reading a document out of an element that has none.
    return (e.type() == Object || e.type() == Array) ? e.embeddedObject() : BSONObj();
}

// min and max: UserException 10065 unless a document or an array.
BSONObj boundField(const BSONObj& cmdObj, const char* name) {
    // A missing field gives an element of neither type and fails the same check. An empty document
    // passes here and is refused later in run.
    const BSONElement e = cmdObj.getField(name);
    uassert(10065, std::string("invalid parameter: expected an object (") + name + ")",
            e.type() == Object || e.type() == Array);
    // The copy keeps the bound valid whatever becomes of the command's buffer.
    return e.embeddedObject().getOwned();
}

// A missing field and one of another type both read as empty, so run reports either as a shard
// that was not specified.
std::string stringField(const BSONObj& cmdObj, const char* name) {
    const BSONElement e = cmdObj.getField(name);
    return e.type() == String ? e.String() : std::string();
}

// One update of the commit's applyOps.
BSONObj chunkUpdateOp(const std::string& ns, const BSONObj& min, const BSONObj& max, const ChunkVersion& version,
                      const std::string& shard) {
    // The id depends on the namespace and the lower bound alone, so a chunk keeps its id when its
    // owner changes. It goes both into the new document and into o2, and the two must agree.
    const std::string id = Chunk::idFor(ns, min);
    BSONObjBuilder op;
    op.append("op", "u");
    op.append("b", false);
    op.append("ns", ChunkType::ConfigNS);
    BSONObjBuilder n(op.subobjStart("o"));
    n.append(ChunkType::name.name(), id);
    version.appendTo(n, ChunkType::legacyLastmod.name());
    n.append(ChunkType::ns.name(), ns);
    n.append(ChunkType::min.name(), min);
    n.append(ChunkType::max.name(), max);
    n.append(ChunkType::shard.name(), shard);
    // The subobject has to be closed before op can take its next field.
    n.done();
    op.append("o2", BSONObjBuilder().append(ChunkType::name.name(), id).obj());
    return op.obj();
}

// secondaryThrottle as the server's replication allows it.
bool adjustSecondaryThrottle(bool requested) {
    // An unusable throttle request is dropped with a warning and the migration goes on without it;
    // it does not fail the command.
    if (!requested)
        return false;
    if (replSettings.usingReplSets()) {
        // An unknown majority counts as good enough. A majority of 2, as in a set of three voting
        // members, keeps the throttle; a majority of 1 turns it off.
        if (const std::optional<int> majority = replicationFace().majorityCount(); majority && *majority <= 1) {
            warning() << "not enough nodes in set to use secondaryThrottle: "
                      << " majority: " << *majority;
            return false;
        }
        return true;
    }
    if (replSettings.master.load())
        warning() << "secondaryThrottle not allowed with master/slave";
    else
        warning() << "secondaryThrottle selected but no replication";
    return false;
}

// Releases the distributed lock when the run ends.
class LockRelease {
public:
    // Keeps a reference to the lock, which must outlive this object, and its own copy of the lock
    // document that unlock needs. Build it only once the lock has been obtained.
    LockRelease(DistributedLock& lock, const BSONObj& lockDoc) : _lock(lock), _lockDoc(lockDoc) {}
    ~LockRelease() {
        try {
            // This may run while another exception unwinds the stack, and one leaving a destructor
            // would end the process, so a failed unlock is only logged.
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

class MoveChunkCommand final : public Command {
public:
    MoveChunkCommand() : Command("moveChunk") {}

    // The command is sent to the admin database, so the collection to move is named in full within
    // the command.
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    int lockType() const override {
        // Asks for no lock around run, which takes its own short ones; a lock held here would span
        // every network call of the migration.
        return 0;
    }
    bool adminOnly() const override {
        return true;
    }
    bool slaveOk() const override {
        return false;
    }
    void help(std::ostream& help) const override {
        help << "should not be calling this directly";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        // The right is checked on the collection being moved, not on the admin database the
        // command is addressed to.
        if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
                ResourcePattern::forExactNamespace(NamespaceString(parseNamespace(dbname, cmdObj))),
                ActionType::moveChunk))
            return Status(ErrorCode::Unauthorized, "Unauthorized");
        return Status::OK();
    }
    // Adds nothing because checkAuthForCommand makes the whole decision.
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override;
};

// Refusals return false with errmsg set, while bad bounds and a move to the same shard throw.
// Clean-up hangs on the order of the locals: they are destroyed in reverse, so the donor state
// ends before the distributed lock is released, and the timing helper goes after both.
bool MoveChunkCommand::run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg,
                           BSONObjBuilder& result, bool) {
    // The migration's own reads and writes are the shard's, as those of a
    // router's internal connection are: the version the caller declared
    // is stale once the commit has given the chunk away, and the clean-up
    // after the commit must not fail on it.
    const ShardedConnectionInfo::ForceVersionOk ownOperations;
    const std::string ns = parseNamespace(dbname, cmdObj);
    std::string to = stringField(cmdObj, "to");
    std::string from = stringField(cmdObj, "from");
    // fromShard and toShard win over from and to when they are strings: from "a" with fromShard
    // "b" moves from "b".
    if (cmdObj.getField("fromShard").type() == String)
        from = cmdObj.getField("fromShard").String();
    if (cmdObj.getField("toShard").type() == String)
        to = cmdObj.getField("toShard").String();
    const BSONObj min = boundField(cmdObj, "min");
    const BSONObj max = boundField(cmdObj, "max");
    const BSONElement shardId = cmdObj.getField("shardId");
    const BSONElement maxSizeElem = cmdObj.getField("maxChunkSizeBytes");

    // Settled once, so that the recipient and the range deleter work under the same setting.
    const bool secondaryThrottle = adjustSecondaryThrottle(cmdObj.getField("secondaryThrottle").trueValue());
    const bool waitForDelete = cmdObj.getField("waitForDelete").trueValue();
    if (waitForDelete)
        log() << "moveChunk waiting for full cleanup after move";

    // Nothing has been locked or sent yet, so a plain return is enough to refuse the request.
    if (to.empty()) {
        errmsg = "need to specify shard to move chunk to";
        return false;
    }
    if (from.empty()) {
        errmsg = "need to specify shard to move chunk from";
        return false;
    }
    if (min.isEmpty()) {
        errmsg = "need to specify a min";
        return false;
    }
    if (max.isEmpty()) {
        errmsg = "need to specify a max";
        return false;
    }
    if (shardId.eoo()) {
        errmsg = "need shardId";
        return false;
    }
    if (!maxSizeElem.isNumber()) {
        errmsg = "need to specify maxChunkSizeBytes";
        return false;
    }
    const long long maxChunkSize = maxSizeElem.numberLong();

    // A process that does not yet know its config servers can learn them from this request. Once
    // sharding is enabled, configdb is not looked at.
    if (!shardingState.enabled()) {
        if (cmdObj.getField("configdb").type() != String) {
            errmsg = "sharding not enabled";
            return false;
        }
        // Only an internal peer of the cluster may point this process at
        // config servers.
        const Status initialized = shardingState.initializeFromRequest(cmdObj.getField("configdb").String());
        if (!initialized.isOK()) {
            errmsg = initialized.reason();
            return false;
        }
    }

    // Step 1: accept.
    MoveTimingHelper timing("from", ns, min, max, 6, errmsg);

    // Reloaded before the names are resolved, so that a shard added recently can be found.
    shardRegistry.reload();
    const Shard fromShard(from);
    const Shard toShard(to);
    // The registry resolves names and addresses alike. A donor named as its
    // own recipient would, as the recipient, clear the chunk's range before
    // anything refused the move: it is refused here, as the router refuses
    // it, before any data is touched.
    uassert(10167, "can't move shard to its current location!", fromShard != toShard);

    log() << migrateLog << "received moveChunk request: " << cmdObj;

    timing.done(1);
    hangWhile(moveChunkHangAtStep1);

    MigrateFromStatus& donor = migrateFromStatus();
    // An early, cheap refusal. Another migration can still start after it, so the check that
    // counts is startedHere() in step 3.
    if (donor.isMigrationActive()) {
        errmsg = "migration already in progress";
        return false;
    }

    // Step 2: lock and verify.
    const ConnectionString configLoc(shardingState.getConfigServer(), ConnectionString::SYNC);
    // The lock is named after the collection, so migrations of different collections do not
    // exclude each other here.
    DistributedLock lockSetup(configLoc, ns, 0, false);
    const std::string why = "migrate-" + min.toString();
    BSONObj lockDoc;
    bool locked = false;
    try {
        // lockDoc serves both outcomes: after a success the unlock needs it, after a failure it is
        // returned to the caller as "who".
        locked = lockSetup.lock_try(why, false, &lockDoc, 30);
    } catch (const LockException& e) {
        errmsg = "error locking distributed lock for migration " + why + causedBy(e);
        return false;
    }
    if (!locked) {
        errmsg = "the collection metadata could not be locked with lock " + why;
        result.append("who", lockDoc);
        return false;
    }
    // From here on every return and every exception releases the lock.
    LockRelease lockRelease(lockSetup, lockDoc);

    // The start and commit entries of the change log both carry these fields, so the two can be
    // matched.
    const BSONObj chunkInfo = BSONObjBuilder()
                                  .append("min", min)
                                  .append("max", max)
                                  .append("from", fromShard.getName())
                                  .append("to", toShard.getName())
                                  .obj();
    configServer.logChange("moveChunk.start", ns, chunkInfo);

    ChunkVersion maxVersion;
    BSONObj currMin;
    BSONObj currMax;
    std::string myOldShard;
    try {
        ScopedDbConnection conn(shardingState.getConfigServer(), 30.0);
        // The highest version of any chunk of the collection, on whichever shard. It is the base
        // of the new versions and the precondition of the commit in step 5.
        maxVersion = highestChunkVersion(conn.connection(), ns);
        const BSONObj currChunk = conn->findOne(
            ChunkType::ConfigNS, Query(BSONObjBuilder().appendAs(shardId, ChunkType::name.name()).obj()));
        // A missing field has type 0, so these checks fail when no chunk has the given id or its
        // document is incomplete.
        verify(currChunk.getField(ChunkType::shard.name()).type());
        verify(currChunk.getField(ChunkType::min.name()).type());
        verify(currChunk.getField(ChunkType::max.name()).type());
        myOldShard = currChunk.getField(ChunkType::shard.name()).String();
        conn.done();
        // Copied because currChunk ends with the try block, while the bounds are still needed for
        // the checks and messages below.
        currMin = currChunk.getField(ChunkType::min.name()).Obj().getOwned();
        currMax = currChunk.getField(ChunkType::max.name()).Obj().getOwned();
    } catch (const DBException& e) {
        errmsg = "aborted moveChunk because could not get chunk data from config server " +
                 shardingState.getConfigServer() + causedBy(e);
        warning() << errmsg;
        return false;
    }

    // The caller may have worked from an older view. If it asks for 0 to 100 and the chunk was
    // since split at 50, the document now ends at 50 and the move is refused, with both pairs of
    // bounds in the result.
    if (currMin.woCompare(min) != 0 || currMax.woCompare(max) != 0) {
        errmsg = "boundaries are outdated (likely a split occurred)";
        result.append("currMin", currMin);
        result.append("currMax", currMax);
        result.append("requestedMin", min);
        result.append("requestedMax", max);
        warning() << migrateLog << "aborted moveChunk because" << errmsg << ": " << min << "->" << max
                  << " is now " << currMin << "->" << currMax;
        return false;
    }
    if (myOldShard != fromShard.getName()) {
        errmsg = "location is outdated (likely balance or migrate occurred)";
        result.append("from", fromShard.getName());
        result.append("official", myOldShard);
        warning() << migrateLog << "aborted moveChunk because " << errmsg << ": chunk is at " << myOldShard
                  << " and not at " << fromShard.getName();
        return false;
    }
    const ChunkVersion myCurrentVersion = shardingState.getVersion(ns);
    // The config servers hold the official versions, so the shard must not be ahead of them. Equal
    // versions pass.
    if (maxVersion < myCurrentVersion) {
        errmsg = "official version less than mine?";
        maxVersion.appendTo(result, "officialVersion");
        myCurrentVersion.appendTo(result, "myVersion");
        warning() << migrateLog << "aborted moveChunk because " << errmsg << ": official " << maxVersion.toString()
                  << " mine: " << myCurrentVersion.toString();
        return false;
    }

    shardingState.gotShardName(myOldShard);

    ChunkVersion shardVersion;
    // The cached metadata may be older than what was just read, and step 5 donates the chunk out
    // of it, so it is brought up to date while the distributed lock keeps it from changing.
    const Status refreshStatus = shardingState.refreshMetadataNow(ns, &shardVersion);
    const std::string chunkText = "[" + currMin.toString() + "," + currMax.toString() + ")";
    if (!refreshStatus.isOK()) {
        errmsg = "moveChunk cannot start migrate of chunk " + chunkText + causedBy(refreshStatus.reason());
        warning() << errmsg;
        return false;
    }
    // Major version 0 means that the shard owns no chunk of the collection, so it has none to
    // give.
    if (shardVersion.majorNumber() == 0) {
        errmsg = "moveChunk cannot start migrate of chunk " + chunkText + " with zero shard version";
        warning() << errmsg;
        return false;
    }
    // Used only in the log line of a refused commit; the undo restores origCollMetadata, not this
    // number.
    const ChunkVersion startingVersion = shardVersion;
    log() << migrateLog << "moveChunk request accepted at version " << shardVersion.toString();

    timing.done(2);
    hangWhile(moveChunkHangAtStep2);

    // Step 3: prepare and start the recipient.
    const ShardMetadataPtr origCollMetadata = shardingState.getCollectionMetadata(ns);
    verify(origCollMetadata != nullptr);
    const BSONObj shardKeyPattern = origCollMetadata->getKeyPattern().getOwned();
    if (shardKeyPattern.isEmpty()) {
        errmsg = "no shard key found";
        return false;
    }

    // Covers every return and exception from here on. On success migration.done() ends the donor
    // state earlier, before the clean-up.
    DonorMigrationGuard migration(ns, min, max, shardKeyPattern);
    if (!migration.startedHere()) {
        errmsg = "moveChunk is already in progress from this shard";
        return false;
    }

    // Receives errmsg and result to explain a failure itself, hence the bare return.
    if (!donor.storeCurrentLocs(maxChunkSize, errmsg, result))
        return false;

    BSONObj res;
    bool ok;
    try {
        ScopedDbConnection connTo(toShard.getConnString());
        // This only starts the transfer: the recipient is given the donor's address, and its
        // progress is polled in step 4.
        ok = connTo->runCommand("admin",
                                BSONObjBuilder()
                                    .append("_recvChunkStart", ns)
                                    .append("from", fromShard.getConnString())
                                    .append("fromShardName", fromShard.getName())
                                    .append("toShardName", toShard.getName())
                                    .append("min", min)
                                    .append("max", max)
                                    .append("shardKeyPattern", shardKeyPattern)
                                    .append("configServer", configServer.serverAddress())
                                    .append("secondaryThrottle", secondaryThrottle)
                                    .obj(),
                                res);
        // Copied before the connection is given back, since the reply may lie in the connection's
        // buffer.
        res = res.getOwned();
        connTo.done();
    } catch (const DBException& e) {
        errmsg = "moveChunk could not contact to: shard " + to + " to start transfer" + causedBy(e);
        warning() << errmsg;
        return false;
    }
    if (!ok) {
        verify(res.getField("errmsg").type());
        errmsg = "moveChunk failed to engage TO-shard in the data transfer: " + res.getField("errmsg").str();
        result.append("cause", res);
        warning() << errmsg;
        return false;
    }

    timing.done(3);
    hangWhile(moveChunkHangAtStep3);

    // Step 4: wait until the recipient is steady.
    for (int i = 0; i < kMaxStatusPolls; ++i) {
        // The wait can last hours, and a lock held through it would stall other operations for as
        // long.
        verify(!Lock::isLocked());
        // Waits 1, 2, 4 ms and so on up to 1024 ms from the eleventh poll onwards: small chunks
        // finish quickly, and long transfers cost about one call a second.
        sleepmillis(1LL << std::min(i, 10));

        try {
            ScopedDbConnection conn(toShard.getConnString());
            BSONObj status;
            ok = conn->runCommand("admin", BSONObjBuilder().append("_recvChunkStatus", 1).obj(), status);
            res = status.getOwned();
            conn.done();
        } catch (const DBException& e) {
            errmsg = "moveChunk could not contact to: shard " + to + " to monitor transfer" + causedBy(e);
            warning() << errmsg;
            return false;
        }

        // The recipient reports whatever migration it is running now. Namespace, donor and both
        // bounds must match before the state is read, or the "steady" of another migration would
        // lead to a commit of this one.
        if (res.getField("ns").str() != ns || res.getField("from").str() != fromShard.getConnString() ||
            objectOrEmpty(res.getField("min")).isEmpty() || res.getField("min").embeddedObject().woCompare(min) != 0 ||
            objectOrEmpty(res.getField("max")).isEmpty() || res.getField("max").embeddedObject().woCompare(max) != 0) {
            errmsg = "Destination shard aborted migration, now running a new one: " + res.toString();
            warning() << errmsg;
            return false;
        }

        log() << migrateLog << "moveChunk data transfer progress: " << res
              << " my mem used: " << donor.memoryUsedMB();

        if (!ok || res.getField("state").str() == "fail") {
            warning() << migrateLog << "moveChunk error transferring data caused migration abort: " << res;
            errmsg = "data transfer error";
            result.append("cause", res);
            return false;
        }
        if (res.getField("state").str() == "steady")
            break;

        // Comes after the steady test, so a recipient that has caught up is not given up for
        // memory. The limit is 524288000 bytes, and exactly that much still passes.
        if (donor.memoryUsedBytes() > kMaxCapturedChangeBytes) {
            BSONObj abortRes;
            // Telling the recipient is a best effort: if it fails that is logged, and the donor
            // gives up all the same.
            try {
                ScopedDbConnection conn(toShard.getConnString());
                if (!conn->runCommand("admin", BSONObjBuilder().append("_recvChunkAbort", 1).obj(), abortRes))
                    warning() << "Error encountered while trying to abort migration on "
                              << "destination shard" << toShard.getConnString();
                abortRes = abortRes.getOwned();
                conn.done();
            } catch (const DBException& e) {
                warning() << "Error encountered while trying to abort migration on "
                          << "destination shard" << toShard.getConnString() << causedBy(e);
            }
            error() << migrateLog << "aborting migrate because too much memory used res: " << abortRes;
            errmsg = "aborting migrate because too much memory used";
            // Set for this failure alone, so the caller can tell it from the others.
            result.append("split", true);
            return false;
        }

        // Lets a kill end the wait by an exception; the guards then end the donor state and
        // release the lock.
        killCurrentOp.checkForInterrupt();
    }

    timing.done(4);
    hangWhile(moveChunkHangAtStep4);

    // Step 5: critical section and commit.
    log() << "About to check if it is safe to enter critical section";
    // The recipient's "steady" is checked against the donor's own list. A document not yet cloned
    // would be lost once step 6 deletes the range.
    const long long pending = donor.pendingCloneCount();
    if (pending != 0) {
        errmsg = "moveChunk cannot enter critical section before all data is cloned, " + std::to_string(pending) +
                 " locs were not transferred but to-shard reported " + res.toString();
        error() << migrateLog << errmsg;
        return false;
    }
    {
        std::string lockReason;
        bool stillHeld = false;
        try {
            // The lock may have been lost during the long wait, and the chunks could then change
            // under this run. An exception counts as not held. This is the last exit before there
            // is anything to undo.
            stillHeld = lockSetup.checkStatus(30, &lockReason);
        } catch (const DBException& e) {
            lockReason = e.what();
        }
        if (!stillHeld) {
            errmsg = "not entering migrate critical section because " + lockReason;
            warning() << errmsg;
            return false;
        }
    }

    log() << "About to enter migrate critical section";
    // Entered before the donation and, on success, left only after the config servers have the new
    // owner, so the time in which shard and config servers disagree lies inside it.
    donor.setCriticalSection(true);

    // Built on the collection's highest version, not the shard's own: with a maximum of 5|3 the
    // moved chunk gets 6|0, above every existing chunk.
    ChunkVersion myVersion = maxVersion;
    myVersion.bumpMajor();
    {
        // Held just for the swap of the metadata and released before the recipient is called.
        Lock::DBWrite lk(ns);
        // The version has to rise, or requests that declare the old one would not be recognised as
        // stale.
        verify(myVersion > shardingState.getVersion(ns));
        shardingState.donateChunk(ns, min, max, myVersion);
    }
    log() << migrateLog << "moveChunk setting version to: " << myVersion.toString();

    BSONObj commitRes;
    // Still true from the last status poll, so it is reset; an exception must not pass for an
    // accepted commit.
    ok = false;
    try {
        ScopedDbConnection connTo(toShard.getConnString(), 35.0);
        ok = connTo->runCommand("admin", BSONObjBuilder().append("_recvChunkCommit", 1).obj(), commitRes);
        commitRes = commitRes.getOwned();
        connTo.done();
    } catch (const DBException& e) {
        errmsg = "moveChunk could not contact to: shard " + toShard.getConnString() + " to commit transfer" +
                 causedBy(e);
        warning() << errmsg;
        ok = false;
    }

    // Puts back the metadata of before the migration, logging beforeLock
    // and afterLock (when given) around the global lock.
    auto undoDonation = [&](const char* beforeLock, const char* afterLock) {
        if (beforeLock)
            log() << beforeLock;
        {
            Lock::GlobalWrite lk;
            if (afterLock)
                log() << afterLock;
            // Restores the whole snapshot instead of adding the chunk back. Each return for a
            // failure after donateChunk needs this first, or the shard would disown a chunk that
            // the config servers still assign to it.
            shardingState.undoDonateChunk(ns, origCollMetadata);
        }
        log() << "Shard version successfully reset to clean up failed migration";
    };

    if (!ok) {
        log() << migrateLog << "moveChunk migrate commit not accepted by TO-shard: " << commitRes
              << " resetting shard version to: " << startingVersion.toString();
        undoDonation(nullptr, "moveChunk global lock acquired to reset shard version from failed migration");
        errmsg = "_recvChunkCommit failed!";
        result.append("cause", commitRes);
        return false;
    }
    log() << migrateLog << "moveChunk migrate commit accepted by TO-shard: " << commitRes;

    BSONArrayBuilder updates;
    updates.append(chunkUpdateOp(ns, min, max, myVersion, toShard.getName()));
    ChunkVersion nextVersion = myVersion;
    {
        const ShardMetadataPtr bumpedMetadata = shardingState.getCollectionMetadata(ns);
        // If chunks remain, one of them is rewritten as well, so that the shard's own version also
        // reaches the new major: after 6|0 for the moved chunk it gets 6|1. If none remain,
        // nextVersion stays 6|0.
        if (bumpedMetadata && bumpedMetadata->getNumChunks() > 0) {
            nextVersion.bumpMinor();
            ChunkType bumpChunk;
            // Starting from the lowest key gives the first remaining chunk. Its bounds and owner
            // are written back unchanged; only the version differs.
            verify(bumpedMetadata->getNextChunk(bumpedMetadata->getMinKeyDocument(), &bumpChunk));
            const BSONObj bumpMin = bumpChunk.getMin();
            const BSONObj bumpMax = bumpChunk.getMax();
            updates.append(chunkUpdateOp(ns, bumpMin, bumpMax, nextVersion, fromShard.getName()));
            log() << migrateLog << "moveChunk updating self version to: " << nextVersion.toString() << " through " << bumpMin
                  << " -> " << bumpMax << " for collection '" << ns << "'";
        } else {
            log() << migrateLog << "moveChunk moved last chunk out for collection '" << ns << "'";
        }
    }

    BSONObjBuilder command;
    // Both updates travel in one command, under the one precondition that follows.
    command.appendArray("applyOps", updates.arr());
    {
        // The newest chunk of the collection, found by sorting versions downwards, must still
        // carry maxVersion. If 5|3 was read in step 2 and some chunk is now at 5|4, the updates
        // are not applied.
        BSONArrayBuilder preCond(command.subarrayStart("preCondition"));
        BSONObjBuilder b;
        b.append("ns", ChunkType::ConfigNS);
        b.append("q", BSONObjBuilder()
                          .append("query", BSONObjBuilder().append(ChunkType::ns.name(), ns).obj())
                          .append("orderby", BSONObjBuilder().append(ChunkType::legacyLastmod.name(), -1).obj())
                          .obj());
        {
            BSONObjBuilder bb(b.subobjStart("res"));
            // Written as a timestamp, the form the sorted field is stored in, so the two can be
            // compared.
            bb.appendTimestamp(ChunkType::legacyLastmod.name(), maxVersion.combined());
            bb.done();
        }
        preCond.append(b.obj());
        preCond.done();
    }
    const BSONObj cmd = command.obj();
    LOG(7) << migrateLog << "moveChunk update: " << cmd;

    // Both failure outcomes undo the donation; any other is taken as recorded. nextVersion is the
    // highest version the collection has once the updates are in.
    const MigrationCommitOutcome outcome =
        commitMigrationOnConfigServers(configLoc, ns, cmd, maxVersion, nextVersion, errmsg);
    if (outcome == MigrationCommitOutcome::kNotSent) {
        undoDonation("About to acquire moveChunk global lock to reset shard version from failed migration", nullptr);
        // The reason is already in errmsg and is kept behind the new prefix.
        errmsg = "Failed to send migrate commit to configs because " + errmsg;
        return false;
    }
    if (outcome == MigrationCommitOutcome::kRefused) {
        undoDonation("About to acquire moveChunk global lock to reset shard version from failed migration", nullptr);
        return false;
    }

    // Left before the change log is written, so that this further network call does not lengthen
    // it.
    donor.setCriticalSection(false);

    BSONObjBuilder commitInfo;
    commitInfo.appendElements(chunkInfo);
    // The recipient's counts are added only when it sent them as a document; without them the
    // commit is logged all the same.
    if (commitRes.getField("counts").type() == Object)
        commitInfo.appendElements(commitRes.getField("counts").Obj());
    configServer.logChange("moveChunk.commit", ns, commitInfo.obj());

    // Ends the donor state before the clean-up, so a long inline delete does not count as an
    // active migration. The distributed lock stays held through step 6.
    migration.done();

    timing.done(5);
    hangWhile(moveChunkHangAtStep5);

    // Step 6: cleanup of the moved range.
    RangeDeleter* deleter = getRangeDeleter();
    std::string deleteErr;
    // The move is already committed, so a failed clean-up is only logged and the command still
    // succeeds, with the old documents left on this shard. With waitForDelete the caller waits for
    // the deletion; otherwise it is queued and the command returns.
    if (waitForDelete) {
        log() << migrateLog << "doing delete inline for cleanup of chunk data";
        if (!deleter || !deleter->deleteNow(ns, min.getOwned(), max.getOwned(), shardKeyPattern.getOwned(),
                                            secondaryThrottle, &deleteErr))
            log() << "Error occured while performing cleanup: " << (deleter ? deleteErr : "no range deleter");
    } else {
        log() << migrateLog << "forking for cleanup of chunk data";
        // The bounds and the key pattern are passed as owned copies because a queued deletion can
        // outlive this call. Without a deleter the call is skipped and the log says so.
        if (!deleter || !deleter->queueDelete(ns, min.getOwned(), max.getOwned(), shardKeyPattern.getOwned(),
                                              secondaryThrottle, nullptr, &deleteErr))
            log() << "could not queue migration cleanup: " << (deleter ? deleteErr : "no range deleter");
    }

    timing.done(6);
    hangWhile(moveChunkHangAtStep6);
    return true;
}

// The one instance has no fields, so what a run knows lives in the locals of run and in the donor
// state.
MoveChunkCommand moveChunkCommand;

}  // namespace
}  // namespace telvo
