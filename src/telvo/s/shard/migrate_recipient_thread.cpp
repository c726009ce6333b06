// The recipient's migrate thread and the command that starts it,
// _recvChunkStart: the thread copies the collection, its indexes and the
// chunk's documents from the donor, follows the donor's changes until the
// donor asks for the commit, and clears the migration's active flag last.
#include "telvo/s/shard/migrate_recipient.h"

#include <memory>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/shard/chunk_command_helper.h"
#include "telvo/s/shard/migrate_timing.h"
#include "telvo/s/shard/range_deleter.h"
#include "telvo/s/shard/range_deleter_db_env.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(migrateThreadHangAtStep1);
TELVO_FAIL_POINT_DEFINE(migrateThreadHangAtStep2);
TELVO_FAIL_POINT_DEFINE(migrateThreadHangAtStep3);
TELVO_FAIL_POINT_DEFINE(migrateThreadHangAtStep4);
TELVO_FAIL_POINT_DEFINE(migrateThreadHangAtStep5);

FailPoint& migrateThreadHangAtStep(int step) {
    switch (step) {
        case 1:
            return migrateThreadHangAtStep1;
        case 2:
            return migrateThreadHangAtStep2;
        case 3:
            return migrateThreadHangAtStep3;
        case 4:
            return migrateThreadHangAtStep4;
        case 5:
            return migrateThreadHangAtStep5;
    }
    verify(step >= 1 && step <= 5);
    return migrateThreadHangAtStep1;
}

namespace {

constexpr int kSteps = 5;
// The catch-up's wait for the secondaries after each batch: 20-millisecond
// passes for about an hour.
constexpr int kCatchupReplicationPasses = 3600 * 50;
constexpr int kCatchupReplicationQuietPasses = 101;
constexpr long long kCriticalSectionWaitMinutes = 600;
constexpr int kSecondaryThrottleSeconds = 60;

void hangAtStep(int step) {
    FailPoint& failPoint = migrateThreadHangAtStep(step);
    while (failPoint.shouldFail())
        sleepmillis(100);
}

// {name: 1}, a command sent to the donor.
BSONObj commandNamed(const char* name) {
    BSONObjBuilder builder;
    builder.append(name, 1);
    return builder.obj();
}

}  // namespace

void MigrateStatus::fail(std::string& threadErrmsg, const std::string& text) {
    threadErrmsg = text;
    setErrmsg(text);
    _state.store(FAIL);
}

bool MigrateStatus::advanceState(State from, State to) {
    return _state.compare_exchange_strong(from, to);
}

void MigrateStatus::go() {
    try {
        runSteps();
    } catch (const std::exception& e) {
        _state.store(FAIL);
        setErrmsg(e.what());
        error() << migrateLog << "migrate failed: " << e.what();
    } catch (...) {
        _state.store(FAIL);
        setErrmsg("UNKNOWN ERROR");
        error() << migrateLog << "migrate failed with unknown exception";
    }

    if (getState() != DONE) {
        try {
            Lock::DBWrite lk(ns);
            std::string forgetError;
            if (!shardingState.forgetPending(ns, min, max, epoch, &forgetError))
                warning() << forgetError;
        } catch (const std::exception& e) {
            warning() << "could not forget pending chunk of " << ns << causedBy(e);
        }
    }
    setActive(false);
}

bool MigrateStatus::localIdOutsideRange(const BSONObj& remote, BSONObj& local) {
    if (!Helpers::findById(cc(), ns, remote, local))
        return false;
    return !isInRange(local, min, max, shardKeyPattern);
}

void MigrateStatus::writeRemoteDocument(const BSONObj& doc, int outsideRangeCode, const char* what) {
    PageFaultRetryableSection section;
    while (true) {
        try {
            Client::WriteContext context(ns);
            BSONObj local;
            if (localIdOutsideRange(doc, local)) {
                const std::string text = "cannot migrate chunk, local document " + local.toString() +
                                         " has same _id as " + what + " remote document " + doc.toString();
                warning() << text;
                uassertFailed(outsideRangeCode, text);
            }
            Helpers::upsert(ns, doc, true);
            return;
        } catch (PageFaultException& e) {
            e.touch();
        }
    }
}

bool MigrateStatus::applyModifications(const BSONObj& xfer, OpTime& lastOpApplied) {
    StatusWith<TransferModsBatch> parsed = parseTransferModsReply(xfer, from);
    uassertStatusOK(parsed.getStatus());
    const TransferModsBatch& batch = parsed.getValue();

    bool didAnything = false;
    if (xfer.getField("deleted").isABSONObj()) {
        std::unique_ptr<Helpers::RemoveSaver> saver;
        if (serverGlobalParams.saveDeletedByMigration)
            saver = std::make_unique<Helpers::RemoveSaver>("moveChunk", ns, "removedDuring");
        for (const BSONObj& id : batch.deleted) {
            {
                Client::WriteContext context(ns);
                BSONObj local;
                if (Helpers::findById(cc(), ns, id, local) && !isInRange(local, min, max, shardKeyPattern)) {
                    log() << migrateLog << "not applying out of range deletion: " << local;
                    continue;
                }
            }
            Helpers::removeRangeUnlocked(KeyRange(ns, id, id, Helpers::keyPatternFromObject(id)), true, false,
                                         saver.get(), true, false);
            lastOpApplied = cc().getLastOp();
            didAnything = true;
        }
    }
    for (const BSONObj& doc : batch.reload) {
        writeRemoteDocument(doc, 16977, "reloaded");
        lastOpApplied = cc().getLastOp();
        didAnything = true;
    }
    return didAnything;
}

bool MigrateStatus::waitForSecondariesAndJournal(const OpTime& lastOpApplied) {
    // Touched by the migrate thread only.
    static unsigned failedReplicationChecks = 0;
    if (!replicationFace().replicatedToNum(lastOpApplied, replicationWaitCount)) {
        if (++failedReplicationChecks % 16 == 0)
            warning() << migrateLog << "migrate commit waiting for " << replicationWaitCount << " slaves for '" << ns
                      << "' " << min << " -> " << max << " waiting for: " << lastOpApplied.toString();
        return false;
    }
    log() << migrateLog << "migrate commit succeeded flushing to secondaries for '" << ns << "' " << min << " -> "
          << max;
    Lock::GlobalRead lk;
    if (getDur().commitNow())
        log() << migrateLog << "migrate commit flushed to journal for '" << ns << "' " << min << " -> " << max;
    return true;
}

void MigrateStatus::runSteps() {
    verify(getActive());
    // An abort may come before this thread is first scheduled; the run then
    // ends at once, as aborted, instead of failing the state's assertion.
    if (getState() == ABORT)
        return;
    verify(getState() == READY);
    verify(!min.isEmpty());
    verify(!max.isEmpty());

    replicationWaitCount = replicationFace().majorityCount().value_or(0);

    log() << "starting receiving-end of migration of chunk " << min << " -> " << max << " for collection " << ns
          << " from " << from << " at epoch " << epoch.toString();

    std::string errmsg;
    MoveTimingHelper timing("to", ns, min, max, kSteps, errmsg);

    ScopedDbConnection conn(from);
    conn->getLastError();

    copyCollectionOptions(conn);
    if (!copyIndexes(conn, errmsg))
        return;
    timing.done(1);
    hangAtStep(1);

    if (!clearRangeAndNotePending(errmsg))
        return;
    timing.done(2);
    hangAtStep(2);

    if (queueRangeDeletionWhenStopped())
        return;

    if (!cloneDocuments(conn, errmsg, timing))
        return;
    timing.done(3);
    hangAtStep(3);

    OpTime lastOpApplied = cc().getLastOp();

    if (!catchUp(conn, errmsg, timing, lastOpApplied))
        return;
    timing.done(4);
    hangAtStep(4);

    waitForReplicationBeforeCriticalSection(lastOpApplied);

    if (!followChangesUntilCommit(conn, errmsg, timing, lastOpApplied))
        return;
    timing.done(5);
    hangAtStep(5);
    if (!advanceState(COMMIT_START, DONE)) {
        timing.note("aborted");
        return;
    }
    conn.done();
}

void MigrateStatus::copyCollectionOptions(ScopedDbConnection& conn) {
    Client::WriteContext context(ns);
    Database* const db = context.ctx().db();
    if (db->getCollection(ns))
        return;
    const std::string namespaces = nsToDatabaseSubstring(ns).toString() + ".system.namespaces";
    const BSONObj entry = conn->findOne(namespaces, Query(BSONObjBuilder().append("name", ns).obj()));
    const BSONElement options = entry.getField("options");
    if (options.isABSONObj()) {
        std::string createError;
        if (!createCollectionWithOptions(ns, options.Obj(), createError, true))
            warning() << "failed to create collection with options: " << createError;
    } else {
        db->createCollection(ns);
    }
}

bool MigrateStatus::copyIndexes(ScopedDbConnection& conn, std::string& errmsg) {
    std::vector<BSONObj> indexes;
    std::unique_ptr<DBClientCursor> cursor = conn->getIndexes(ns);
    uassert(17478, "no index cursor from donor " + from, cursor);
    while (cursor->more())
        indexes.push_back(cursor->next().getOwned());

    for (const BSONObj& spec : indexes) {
        Client::WriteContext context(ns);
        Database* const db = context.ctx().db();
        Collection* const collection = db->getCollection(ns);
        if (!collection) {
            fail(errmsg, "collection dropped during migration: " + ns);
            warning() << errmsg;
            return false;
        }
        const Status status = collection->getIndexCatalog()->createIndex(spec, true, false);
        if (!status.isOK() && status.code() != ErrorCode::IndexAlreadyExists) {
            fail(errmsg, "failed to create index before migrating data.  idx: " + spec.toString() +
                             " error: " + status.toString());
            warning() << errmsg;
            return false;
        }
        logOp(WriteOpType::kInsert, db->indexesName().c_str(), spec, true);
    }
    return true;
}

bool MigrateStatus::clearRangeAndNotePending(std::string& errmsg) {
    std::unique_ptr<Helpers::RemoveSaver> saver;
    if (serverGlobalParams.saveDeletedByMigration)
        saver = std::make_unique<Helpers::RemoveSaver>("moveChunk", ns, "preCleanup");
    const long long removed = Helpers::removeRangeUnlocked(KeyRange(ns, min, max, shardKeyPattern), false,
                                                           secondaryThrottle, saver.get(), true, false);
    if (removed < 0) {
        fail(errmsg, "collection or index dropped during migrate");
        warning() << errmsg;
        return false;
    }
    {
        Lock::DBWrite lk(ns);
        std::string pendingError;
        if (!shardingState.notePending(ns, min, max, epoch, &pendingError)) {
            fail(errmsg, pendingError);
            warning() << errmsg;
            return false;
        }
    }
    if (removed > 0)
        warning() << migrateLog << "moveChunkCmd deleted data already in chunk # objects: " << removed;
    return true;
}

// An abort (or a failure) that arrived during the first two steps ends the
// run here, with the range queued for deletion: going on would overwrite
// the abort with the clone state and copy a chunk the donor no longer
// sends.
bool MigrateStatus::queueRangeDeletionWhenStopped() {
    if (getState() != FAIL && getState() != ABORT)
        return false;
    std::string queueError;
    if (!getRangeDeleter()->queueDelete(ns, min, max, shardKeyPattern, secondaryThrottle, nullptr, &queueError))
        warning() << "Failed to queue delete for migrate abort: " << queueError;
    return true;
}

bool MigrateStatus::cloneDocuments(ScopedDbConnection& conn, std::string& errmsg, MoveTimingHelper& timing) {
    if (!advanceState(READY, CLONE)) {
        timing.note("aborted");
        return false;
    }
    while (true) {
        BSONObj res;
        if (!conn->runCommand("admin", commandNamed("_migrateClone"), res)) {
            fail(errmsg, "_migrateClone failed: " + res.toString());
            error() << migrateLog << errmsg;
            conn.done();
            return false;
        }
        StatusWith<std::vector<BSONObj>> docs = parseMigrateCloneReply(res, from);
        uassertStatusOK(docs.getStatus());
        if (docs.getValue().empty())
            return true;
        for (const BSONObj& doc : docs.getValue()) {
            writeRemoteDocument(doc, 16976, "cloned");
            numCloned.fetch_add(1);
            clonedBytes.fetch_add(doc.objsize());
            if (secondaryThrottle &&
                !replicationFace().waitForReplication(cc().getLastOp(), 2, kSecondaryThrottleSeconds))
                warning() << "secondaryThrottle on, but doc insert timed out after 60 seconds, continuing";
        }
    }
}

bool MigrateStatus::catchUp(ScopedDbConnection& conn, std::string& errmsg, MoveTimingHelper& timing,
                            OpTime& lastOpApplied) {
    if (!advanceState(CLONE, CATCHUP)) {
        timing.note("aborted");
        return false;
    }
    while (true) {
        BSONObj res;
        if (!conn->runCommand("admin", commandNamed("_transferMods"), res)) {
            fail(errmsg, "_transferMods failed: " + res.toString());
            error() << migrateLog << "_transferMods failed: " << res;
            conn.done();
            return false;
        }
        const BSONElement size = res.getField("size");
        if ((size.isNumber() ? size.numberLong() : 0) == 0)
            return true;
        applyModifications(res, lastOpApplied);

        int pass = 0;
        for (; pass < kCatchupReplicationPasses; ++pass) {
            if (getState() == ABORT) {
                timing.note("aborted");
                return false;
            }
            if (replicationFace().replicatedToNum(lastOpApplied, replicationWaitCount))
                break;
            if (pass > kCatchupReplicationQuietPasses)
                warning() << migrateLog << "secondaries having hard time keeping up with migrate";
            sleepmillis(20);
        }
        if (pass == kCatchupReplicationPasses) {
            fail(errmsg, "secondary can't keep up with migrate");
            error() << migrateLog << errmsg;
            conn.done();
            return false;
        }
    }
}

void MigrateStatus::waitForReplicationBeforeCriticalSection(const OpTime& lastOpApplied) {
    const Timer waited;
    while (waited.seconds() < kCriticalSectionWaitMinutes * 60) {
        log() << "Waiting for replication to catch up before entering critical section";
        if (waitForSecondariesAndJournal(lastOpApplied))
            break;
        sleepsecs(1);
    }
}

bool MigrateStatus::followChangesUntilCommit(ScopedDbConnection& conn, std::string& errmsg,
                                             MoveTimingHelper& timing, OpTime& lastOpApplied) {
    if (!advanceState(CATCHUP, STEADY)) {
        timing.note("aborted");
        return false;
    }
    bool transferAfterCommit = false;
    while (getState() == STEADY || getState() == COMMIT_START) {
        if (getState() == COMMIT_START)
            transferAfterCommit = true;
        BSONObj res;
        if (!conn->runCommand("admin", commandNamed("_transferMods"), res)) {
            log() << migrateLog << "_transferMods failed in STEADY state: " << res;
            fail(errmsg, res.toString());
            conn.done();
            return false;
        }
        const BSONElement size = res.getField("size");
        if ((size.isNumber() ? size.numberLong() : 0) > 0 && applyModifications(res, lastOpApplied))
            continue;
        if (getState() == ABORT) {
            timing.note("aborted");
            return false;
        }
        if (getState() == COMMIT_START && transferAfterCommit && waitForSecondariesAndJournal(lastOpApplied))
            break;
        if (getState() == STEADY)
            sleepmillis(10);
    }
    if (getState() == FAIL) {
        fail(errmsg, "timed out waiting for commit");
        return false;
    }
    if (getState() == ABORT) {
        timing.note("aborted");
        return false;
    }
    return true;
}

void migrateThread() {
    Client::initThread("migrateThread");
    AuthorizationManager* const authorizationManager = getGlobalAuthorizationManagerIfInstalled();
    if (authorizationManager && authorizationManager->isAuthEnabled()) {
        ShardedConnectionInfo::addHook();
        cc().getAuthorizationSession()->grantInternalAuthorization();
    }
    migrateStatus().go();
    cc().shutdown();
}

namespace {

class RecvChunkStartCommand final : public ChunkCommandHelper {
public:
    RecvChunkStartCommand() : ChunkCommandHelper("_recvChunkStart") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        MigrateStatus& status = migrateStatus();
        if (status.getActive()) {
            errmsg = "migrate already in progress";
            return false;
        }

        const long long deletes = getRangeDeleter()->counters().getTotalDeletes();
        if (deletes > 0) {
            errmsg = "can't accept new chunks because  there are still " + std::to_string(deletes) +
                     " deletes from previous migration";
            return false;
        }

        if (!configServer.ok(false)) {
            const Status initialized =
                shardingState.initializeFromRequest(cmdObj.getField("configServer").String());
            if (!initialized.isOK()) {
                errmsg = initialized.reason();
                return false;
            }
        }
        if (cmdObj.hasFieldNamed("toShardName"))
            shardingState.gotShardName(cmdObj.getField("toShardName").String());

        IncomingChunk incoming;
        incoming.ns = cmdObj.firstElement().String();
        incoming.from = cmdObj.getField("from").String();
        incoming.min = cmdObj.getField("min").Obj().getOwned();
        incoming.max = cmdObj.getField("max").Obj().getOwned();

        ChunkVersion currentVersion;
        const Status refreshed = shardingState.refreshMetadataNow(incoming.ns, &currentVersion);
        if (!refreshed.isOK()) {
            errmsg = "cannot start recv'ing chunk [" + incoming.min.toString() + "," + incoming.max.toString() +
                     ")" + causedBy(refreshed.reason());
            warning() << errmsg;
            return false;
        }
        incoming.epoch = currentVersion.epoch();
        incoming.secondaryThrottle = cmdObj.getField("secondaryThrottle").trueValue();

        if (cmdObj.hasFieldNamed("shardKeyPattern")) {
            incoming.shardKeyPattern = cmdObj.getField("shardKeyPattern").Obj().getOwned();
        } else {
            const BSONObj keya = Helpers::keyPatternFromObject(incoming.min);
            const BSONObj keyb = Helpers::keyPatternFromObject(incoming.max);
            verify(keya.binaryEqual(keyb));
            warning() << "No shard key pattern provided by source shard for migration."
                         " This is likely because the source shard is running a version prior to 2.2."
                         " Falling back to assuming the shard key matches the pattern of the min and max"
                         " chunk range specifiers.  Inferred shard key: "
                      << keya;
            incoming.shardKeyPattern = keya.getOwned();
        }

        if (incoming.secondaryThrottle && !replSettings.usingReplSets() && !replSettings.master &&
            !replSettings.slave) {
            warning() << "secondaryThrottle asked for, but not replication";
            incoming.secondaryThrottle = false;
        }

        if (!status.prepareIncoming(incoming)) {
            errmsg = "migrate already in progress";
            return false;
        }
        platform::startThread(migrateThread).detach();
        result.appendBool("started", true);
        return true;
    }
};

RecvChunkStartCommand recvChunkStartCommand;

}  // namespace
}  // namespace telvo
