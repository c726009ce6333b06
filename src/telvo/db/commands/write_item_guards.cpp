/*
 * Checks a write batch against the shard version and the shard key, and keeps the record and the
 * counts of its items. The two checks answer true to let the batch go on; on false they have put a
 * new error in *error, which they otherwise leave untouched. ItemCurrentOp opens an item's record,
 * incWriteStats adds its counts and finishCurrentOp closes and reports it. The counts must
 * therefore be in before finishCurrentOp runs, or the slow-operation line and the profile entry
 * would lack them.
 */
#include "telvo/db/commands/write_item_guards.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/introspect.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/batch_executor.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/message.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// A request without metadata, or with metadata that names no version, gets the ignored version,
// which checkShardVersion lets through without a comparison.
ChunkVersion requestShardVersion(const BatchedCommandRequest& request) {
    if (request.isMetadataSet() && request.getMetadata()->isShardVersionSet())
        return request.getMetadata()->getShardVersion();
    return ChunkVersion::ignored();
}

// A count that starts at -1 (unset) grows from 0.
void addToCount(long long* count, long long n) {
    *count = (*count < 0 ? 0 : *count) + n;
}

}  // namespace

// Whatever is neither an insert nor an update is taken for a delete, so a new batch type would
// need its own branch here.
int getOpCode(BatchedCommandRequest::BatchType batchType) {
    if (batchType == BatchedCommandRequest::BatchType_Insert)
        return dbInsert;
    if (batchType == BatchedCommandRequest::BatchType_Update)
        return dbUpdate;
    return dbDelete;
}

bool checkShardVersion(const BatchedCommandRequest& request, std::unique_ptr<WriteErrorDetail>* error) {
    // Every statement of a batch is checked: the request's own namespace is
    // read in place, and only an index request's target is made.
    const bool indexRequest = request.isInsertIndexRequest();
    // Declared outside the branch because ns below may refer to it until the function returns.
    std::string indexTargetNS;
    if (indexRequest)
        indexTargetNS = request.getTargetingNS();
    const std::string& ns = indexRequest ? indexTargetNS : request.getNS();
    // Asserted before the early returns, so a caller without the lock is caught even when sharding
    // is off. The lock keeps the answer true until the write that follows it.
    Lock::assertWriteLocked(ns);
    ShardingFace& sharding = shardingFace();
    if (!sharding.enabled())
        return true;
    const ChunkVersion requestVersion = requestShardVersion(request);
    if (ChunkVersion::isIgnored(requestVersion))
        return true;
    // A collection without metadata counts as unsharded rather than as a pass: a request that
    // carries a version is still compared, and fails if the two are not write-compatible.
    const ChunkVersion shardVersion =
        sharding.getCollectionMetadata(ns) ? sharding.getVersion(ns) : ChunkVersion::unsharded();
    if (requestVersion.writeCompatible(shardVersion))
        return true;
    *error = std::make_unique<WriteErrorDetail>();
    buildStaleError(requestVersion, shardVersion, error->get());
    return false;
}

// Both versions have the same type, so the compiler won't notice swapped arguments: the received
// one comes first and appears in the message alone, the wanted one also goes into "errInfo".
void buildStaleError(const ChunkVersion& shardVersionRecvd, const ChunkVersion& shardVersionWanted,
                     WriteErrorDetail* error) {
    error->setErrCode(ErrorCode::StaleShardVersion);
    BSONObjBuilder info;
    shardVersionWanted.appendTo(info, "vWanted");
    error->setErrInfo(info.obj());
    error->setErrMessage("stale shard version detected before write, received " + shardVersionRecvd.toString() +
                         " but local version is " + shardVersionWanted.toString());
}

bool checkIndexConstraints(const BatchedCommandRequest& request, std::unique_ptr<WriteErrorDetail>* error) {
    const std::string ns = request.getTargetingNS();
    Lock::assertWriteLocked(ns);
    // Only unique indexes are held against the shard key; other requests pass before any metadata
    // is looked up.
    if (!request.isUniqueIndexRequest() || !shardingFace().enabled())
        return true;
    const CollectionShardingViewPtr metadata = shardingFace().getCollectionMetadata(ns);
    // No metadata means no shard key to conflict with, so the unique index is allowed.
    if (!metadata)
        return true;
    const BSONObj shardKey = metadata->getKeyPattern();
    const BSONObj indexKey = request.getIndexKeyPattern();
    if (shardingFace().isUniqueIndexCompatible(shardKey, indexKey))
        return true;
    *error = std::make_unique<WriteErrorDetail>();
    buildUniqueIndexError(shardKey, indexKey, error->get());
    return false;
}

void buildUniqueIndexError(const BSONObj& shardKey, const BSONObj& indexKey, WriteErrorDetail* error) {
    error->setErrCode(ErrorCode::CannotCreateIndex);
    error->setErrMessage("cannot create unique index over " + indexKey.toString() + " with shard key pattern " +
                         shardKey.toString());
}

std::unique_ptr<WriteErrorDetail> toWriteError(const Status& status) {
    auto error = std::make_unique<WriteErrorDetail>();
    error->setErrCode(status.code());
    error->setErrMessage(status.reason());
    return error;
}

std::unique_ptr<WCErrorDetail> toWriteConcernError(const Status& status, const WriteConcernResult& result) {
    auto error = std::make_unique<WCErrorDetail>();
    error->setErrCode(status.code());
    error->setErrMessage(status.reason());
    if (result.wTimedOut) {
        BSONObjBuilder info;
        info.append("wtimeout", true);
        error->setErrInfo(info.obj());
    }
    return error;
}

// The info is rebuilt because a finished BSON object takes no more fields: {vWanted: v} becomes
// {vWanted: v, inCriticalSection: true}. Call it once per error, as a second call would append the
// field again.
void noteInCriticalSection(WriteErrorDetail* staleError) {
    BSONObjBuilder info;
    if (staleError->isErrInfoSet())
        info.appendElements(staleError->getErrInfo());
    info.append("inCriticalSection", true);
    staleError->setErrInfo(info.obj());
}

HostAndPort currentOpRemote(Client* client) {
    // Parsed once, not for every batch.
    static const HostAndPort* const noRemote = new HostAndPort("0.0.0.0", 0);
    if (client->hasRemote())
        return client->getRemote();
    return *noRemote;
}

ItemCurrentOp::ItemCurrentOp(Client* client, const BatchItemRef& currWrite)
    : ItemCurrentOp(client, currentOpRemote(client), currWrite) {}

// The record is built with the request's own namespace, not the targeting one the checks use, so
// an index insert is shown under the namespace it was sent to.
ItemCurrentOp::ItemCurrentOp(Client* client, const HostAndPort& remote, const BatchItemRef& currWrite,
                             std::optional<NamespaceName>* statsNs)
    : _record(client, client->curop(), remote, getOpCode(currWrite.getOpType()), currWrite.getRequest()->getNS(),
              recordedQuery(currWrite)) {
    CurOp* const currentOp = &_record;
    const int opCode = currentOp->getOp();
    const std::string& ns = currWrite.getRequest()->getNS();
    currentOp->ensureStarted();
    // The kept namespace is copied without being compared to this request's, so one statsNs must
    // not serve batches on different namespaces.
    if (statsNs && statsNs->has_value()) {
        currentOp->debug().ns = **statsNs;
    } else {
        currentOp->debug().ns = ns;
        if (statsNs)
            statsNs->emplace(currentOp->debug().ns);
    }
    currentOp->debug().op = opCode;
    if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Update) {
        currentOp->debug().query = currWrite.getUpdate()->getQuery();
        currentOp->debug().updateobj = currWrite.getUpdate()->getUpdateExpr();
    } else if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Delete) {
        currentOp->debug().query = currWrite.getDelete()->getQuery();
    }
}

// Answers a pointer into the request's item, not a copy. The type is tested first because
// getUpdate and getDelete each read their own kind of request.
const BSONObj* ItemCurrentOp::recordedQuery(const BatchItemRef& currWrite) {
    if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Update)
        return &currWrite.getUpdate()->getQuery();
    if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Delete)
        return &currWrite.getDelete()->getQuery();
    return nullptr;
}

void finishCurrentOp(Client* client, CurOp* currentOp, const WriteErrorDetail* opError) {
    // Ended before the time is read, so that the logging and profiling below don't count towards
    // the operation.
    currentOp->done();
    const int executionTime = static_cast<int>(currentOp->totalTimeMillis());
    currentOp->debug().executionTime = executionTime;
    currentOp->debug().recordStats();
    if (opError) {
        currentOp->debug().exceptionInfo = ExceptionInfo(opError->getErrMessage(), opError->getErrCode());
        // The text passes through errorTextForNamespace, which on a credential namespace replaces
        // each document quoted in this line.
        LOG(3) << " Caught Assertion in " << opToString(currentOp->getOp()) << ", continuing "
               << causedBy(errorTextForNamespace(currentOp->getNS(), opError->getErrMessage()));
    }
    const bool logAll = logger::globalLogDomain()->shouldLog(LogstreamBuilder::severityCast(1));
    // The line needs more than the threshold plus the expected latency: with 100 ms and 50 ms, 150
    // ms is not logged and 151 ms is, unless the log level already admits everything.
    if (logAll || executionTime > serverGlobalParams.slowOpThresholdMs + currentOp->getExpectedLatencyMs())
        log() << currentOp->debug().report(*currentOp);
    const int level = currentOp->getProfileLevel();
    // Level 2 profiles every operation; level 1 those that reach the threshold itself, expected
    // latency left out. With the same 100 ms and 50 ms, an operation of 120 ms is profiled but not
    // logged as slow.
    if (level >= 2 || (level == 1 && executionTime >= serverGlobalParams.slowOpThresholdMs))
        profile(*client, currentOp->getOp(), *currentOp);
}

// Inserts are left out because incWriteStats counts them; adding them here would count them twice.
void WriteBatchExecutor::incOpStats(const BatchItemRef& currWrite) {
    if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Update)
        _opCounters->gotUpdate();
    else if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Delete)
        _opCounters->gotDelete();
}

void WriteBatchExecutor::incWriteStats(const BatchItemRef& currWrite, const WriteOpStats& stats,
                                       const WriteErrorDetail* error, CurOp* currentOp) {
    if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Insert) {
        _opCounters->gotInsert();
        _stats->numInserted += stats.n;
        if (_le)
            _le->nObjects = stats.n;
        // The debug count may still be unset: from -1, one inserted document gives 1, not 0, and a
        // second gives 2.
        addToCount(&currentOp->debug().ninserted, stats.n);
    } else if (currWrite.getOpType() == BatchedCommandRequest::BatchType_Update) {
        // An empty upsertedID means no document was created. An update matching 3 documents and
        // changing 2 adds 3 to numMatched and 2 to numModified; an upsert that inserts adds 1 to
        // numUpserted alone.
        if (stats.upsertedID.isEmpty()) {
            _stats->numMatched += stats.n;
            _stats->numModified += stats.nModified;
        } else {
            ++_stats->numUpserted;
        }
        // The first argument tells whether existing documents were updated: false both for an
        // upsert that inserted and for an update that matched nothing. A failed item records
        // nothing here.
        if (!error && _le)
            _le->recordUpdate(stats.upsertedID.isEmpty() && stats.n > 0, stats.n, stats.upsertedID);
    } else {
        _stats->numDeleted += stats.n;
        if (!error && _le)
            _le->recordDelete(stats.n);
        addToCount(&currentOp->debug().ndeleted, stats.n);
    }
}

}  // namespace telvo
