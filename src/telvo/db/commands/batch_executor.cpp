#include "telvo/db/commands/batch_executor.h"

#include <optional>
#include <string>
#include <utility>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/write_concern.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/document_insert.h"
#include "telvo/db/ops/insert.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status_with.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {

bool queueForMigrationCommit = true;

namespace {

ExportedServerParameter<bool> queueForMigrationCommitParameter(ServerParameterSet::getGlobal(),
                                                               "queueForMigrationCommit", &queueForMigrationCommit,
                                                               true, true);

// The outcome of one attempt at one item: at most one of fault and error.
struct WriteOpResult {
    WriteOpStats stats;
    std::optional<PageFaultException> fault;
    std::unique_ptr<WriteErrorDetail> error;

    void reset() {
        stats = WriteOpStats();
        fault.reset();
        error.reset();
    }
};

using NormalizedInserts = std::vector<StatusWith<BSONObj>>;

// indexRequest: the batch inserts into a "system.indexes", which the
// caller asks once for the whole batch.
StatusWith<BSONObj> normalizeInsert(const BatchItemRef& insertItem, bool indexRequest) {
    StatusWith<BSONObj> fixed = fixDocumentForInsert(insertItem.getDocument());
    if (fixed.isOK() && indexRequest) {
        const Status nsStatus = checkIndexNamespace(insertItem.getRequest()->getNS(), insertItem.getDocument());
        if (!nsStatus.isOK())
            return StatusWith<BSONObj>(nsStatus);
    }
    return fixed;
}

void normalizeInserts(const BatchedCommandRequest& request, NormalizedInserts* normalized) {
    const int size = static_cast<int>(request.sizeWriteOps());
    const bool indexRequest = request.isInsertIndexRequest();
    normalized->reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        normalized->push_back(normalizeInsert(BatchItemRef(&request, i), indexRequest));
        if (request.getOrdered() && !normalized->back().isOK())
            break;
    }
}

// The caller holds the write lock on the request's namespace, asserted
// once for every document of the hold (as for singleCreateIndex).
void singleInsert(const BatchItemRef& insertItem, const BSONObj& docToInsert, Collection* collection,
                  WriteOpResult* result) {
    const std::string& ns = insertItem.getRequest()->getNS();
    try {
        const Status status = insertDocumentAndReport(collection, ns, docToInsert);
        if (!status.isOK()) {
            result->error = toWriteError(status);
            return;
        }
        getDur().commitIfNeeded();
        result->stats.n = 1;
    } catch (const PageFaultException& e) {
        result->fault = e;
    } catch (const DBException& e) {
        result->error = toWriteError(e.toStatus());
    }
}

void singleCreateIndex(const BatchItemRef& insertItem, const BSONObj& indexDesc, Collection* collection,
                       WriteOpResult* result) {
    const std::string& ns = insertItem.getRequest()->getNS();
    try {
        const StatusWith<bool> created = createIndexAndReport(collection, ns, indexDesc, true);
        if (!created.isOK()) {
            result->error = toWriteError(created.getStatus());
            return;
        }
        result->stats.n = created.getValue() ? 1 : 0;
    } catch (const PageFaultException& e) {
        result->fault = e;
    } catch (const DBException& e) {
        result->error = toWriteError(e.toStatus());
    }
}

}  // namespace

// What the update and delete items of one batch share, made once for the
// batch: the items' namespace, the address their records show, and for
// updates the lifecycle over the namespace, which ignores shard versions
// and learns its collection anew on every run, and the parsed update
// documents.
struct ItemBatchState {
    ItemBatchState(const BatchedCommandRequest& request, Client* client)
        : nsString(request.getNS()), remote(currentOpRemote(client)), lifecycle(true, nsString) {}

    const NamespaceString nsString;
    const HostAndPort remote;
    UpdateLifecycleImpl lifecycle;
    UpdateDriverCache drivers;
    // The namespace the items' statistics name, once the first item's
    // record has stored it.
    std::optional<NamespaceName> statsNs;
};

namespace {

void multiUpdate(const BatchItemRef& updateItem, CurOp* currentOp, ItemBatchState* batch, WriteOpResult* result) {
    // The caller's shard version check has asserted the write lock on the
    // namespace inside the same hold.
    const NamespaceString& nsString = batch->nsString;
    const BatchedUpdateDocument* item = updateItem.getUpdate();
    UpdateRequest request(nsString);
    request.query = item->getQuery();
    request.updates = item->getUpdateExpr();
    request.multi = item->getMulti();
    request.upsert = item->getUpsert();
    request.callLogOp = true;
    request.lifecycle = &batch->lifecycle;
    try {
        const UpdateResult res = update(request, &currentOp->debug(), &batch->drivers);
        if (!res.upserted.isEmpty()) {
            result->stats.n = 1;
            result->stats.nModified = 0;
        } else {
            result->stats.n = static_cast<int>(res.numMatched);
            result->stats.nModified = static_cast<int>(res.numDocsModified);
        }
        result->stats.upsertedID = res.upserted;
    } catch (const DBException& e) {
        result->error = toWriteError(e.toStatus());
    }
}

void multiRemove(const BatchItemRef& removeItem, WriteOpResult* result) {
    const std::string& ns = removeItem.getRequest()->getNS();
    Lock::assertWriteLocked(ns);
    const BatchedDeleteDocument* item = removeItem.getDelete();
    try {
        result->stats.n = static_cast<int>(deleteObjects(ns, item->getQuery(), item->getLimit() == 1, true, false));
    } catch (const PageFaultException& e) {
        result->fault = e;
    } catch (const DBException& e) {
        result->error = toWriteError(e.toStatus());
    }
}

}  // namespace

WriteBatchExecutor::WriteBatchExecutor(const BSONObj& defaultWriteConcern, Client* client, OpCounters* opCounters,
                                       LastError* le)
    : _defaultWriteConcern(defaultWriteConcern),
      _client(client),
      _opCounters(opCounters),
      _le(le),
      _stats(std::make_unique<WriteBatchStats>()) {}

WriteBatchExecutor::~WriteBatchExecutor() = default;

void WriteBatchExecutor::executeBatch(const BatchedCommandRequest& request, BatchedCommandResponse* response) {
    WriteConcernOptions writeConcern;
    Status status = writeConcern.parse(request.isWriteConcernSet() ? request.getWriteConcern() : _defaultWriteConcern);
    if (status.isOK())
        status = validateWriteConcern(writeConcern);
    if (!status.isOK()) {
        response->setErrCode(status.code());
        response->setErrMessage(status.reason());
        response->setOk(0);
        return;
    }
    const bool silentWC = writeConcern.isSilent();

    std::vector<std::unique_ptr<BatchedUpsertDetail>> upsertedIds;
    std::vector<std::unique_ptr<WriteErrorDetail>> writeErrors;
    bulkExecute(request, &upsertedIds, &writeErrors);

    std::unique_ptr<WCErrorDetail> wcError;
    const bool someItemSucceeded = writeErrors.empty() ||
                                   (!request.getOrdered() && writeErrors.size() < request.sizeWriteOps());
    if (someItemSucceeded) {
        _client->curop()->setMessage("waiting for write concern", "Progress", 0, 3);
        WriteConcernResult result;
        status = waitForWriteConcern(writeConcern, _client->getLastOp(), &result);
        if (!status.isOK())
            wcError = toWriteConcernError(status, result);
    }

    if (!writeErrors.empty() && writeErrors.back()->getErrCode() == ErrorCode::StaleShardVersion) {
        const BatchedRequestMetadata* metadata = request.getMetadata();
        ShardingFace& sharding = shardingFace();
        if (metadata && sharding.setShardName(metadata->getShardName())) {
            const ChunkVersion requestVersion =
                metadata->isShardVersionSet() ? metadata->getShardVersion() : ChunkVersion::ignored();
            const ChunkVersion latestVersion = sharding.refreshMetadata(request.getTargetingNS(), requestVersion);
            if (sharding.inCriticalMigrateSection())
                noteInCriticalSection(writeErrors.back().get());
            if (queueForMigrationCommit && requestVersion.isOlderThan(latestVersion) &&
                !requestVersion.writeCompatible(latestVersion)) {
                // A migration that never leaves its critical section must not
                // hold the batch forever: the wait is bounded, and the stale
                // errors answer the batch either way.
                for (int waits = 0; waits < kMaxMigrationCommitWaits && sharding.inCriticalMigrateSection();
                     ++waits) {
                    log() << "write request to old shard version " << requestVersion.toString()
                          << " waiting for migration commit";
                    sharding.waitTillNotInCriticalSection(10);
                }
            }
        }
    }

    response->setOk(1);
    if (silentWC)
        return;
    for (auto& upserted : upsertedIds)
        response->addToUpsertDetails(upserted.release());
    for (auto& error : writeErrors)
        response->addToErrDetails(error.release());
    if (wcError)
        response->setWriteConcernError(wcError.release());
    ReplicationFace& replication = replicationFace();
    if (replication.isReplicating()) {
        response->setLastOp(_client->getLastOp());
        if (replication.isReplicaSetMember())
            response->setElectionId(replication.electionId());
    }
    response->setN(static_cast<long long>(_stats->numInserted) + _stats->numUpserted + _stats->numMatched +
                   _stats->numDeleted);
    if (request.getBatchType() == BatchedCommandRequest::BatchType_Update)
        response->setNModified(_stats->numModified);
}

// Each failed item carries its own error with its own index; no error is
// copied onto items that did not fail, so that a router matching errors to
// items by index sees exactly the items that failed.
void WriteBatchExecutor::bulkExecute(const BatchedCommandRequest& request,
                                     std::vector<std::unique_ptr<BatchedUpsertDetail>>* upsertedIds,
                                     std::vector<std::unique_ptr<WriteErrorDetail>>* errors) {
    if (request.getBatchType() == BatchedCommandRequest::BatchType_Insert) {
        execInserts(request, errors);
        return;
    }
    const int size = static_cast<int>(request.sizeWriteOps());
    ItemBatchState batch(request, _client);
    for (int i = 0; i < size; ++i) {
        const BatchItemRef item(&request, i);
        std::unique_ptr<WriteErrorDetail> error;
        if (request.getBatchType() == BatchedCommandRequest::BatchType_Update) {
            BSONObj upsertedId;
            execUpdate(item, &batch, &upsertedId, &error);
            if (!upsertedId.isEmpty()) {
                auto detail = std::make_unique<BatchedUpsertDetail>();
                detail->setIndex(i);
                detail->setUpsertedID(upsertedId);
                upsertedIds->push_back(std::move(detail));
            }
        } else {
            execRemove(item, &batch, &error);
        }
        if (error) {
            errors->push_back(std::move(error));
            if (request.getOrdered())
                break;
        }
    }
}

void WriteBatchExecutor::execInserts(const BatchedCommandRequest& request,
                                     std::vector<std::unique_ptr<WriteErrorDetail>>* errors) {
    const std::string targetNS = request.getTargetingNS();
    const int size = static_cast<int>(request.sizeWriteOps());
    const BatchItemRef firstItem(&request, 0);
    ItemCurrentOp currentOp(_client, firstItem);
    incOpStats(firstItem);

    NormalizedInserts normalized;
    normalizeInserts(request, &normalized);

    // An index batch whose first document names no collection of this
    // database has nothing to lock or build: each item fails with its
    // own reason, or with the first document's.
    const bool indexRequest = request.isInsertIndexRequest();
    const bool unusableIndexTarget =
        indexRequest && !normalized.empty() &&
        !checkIndexNamespace(request.getNS(), request.getInsertRequest()->getDocumentsAt(0)).isOK();

    int currentIndex = 0;
    WriteOpResult result;
    const WriteErrorDetail* lastPassError = nullptr;
    std::unique_ptr<WriteErrorDetail> keptError;
    while (currentIndex < size) {
        lastPassError = nullptr;
        if (unusableIndexTarget) {
            const Status& itemStatus = currentIndex < static_cast<int>(normalized.size()) &&
                                               !normalized[currentIndex].isOK()
                                           ? normalized[currentIndex].getStatus()
                                           : normalized[0].getStatus();
            result.error = toWriteError(itemStatus);
            incWriteStats(BatchItemRef(&request, currentIndex), result.stats, result.error.get(), currentOp.get());
        } else {
            PageFaultRetryableSection pageFaultSection;
            Lock::DBWrite writeLock(targetNS);
            if (checkShardVersion(request, &result.error) && checkIndexConstraints(request, &result.error)) {
                try {
                    Client::Context context(request.getNS(), storageGlobalParams.dbpath, false);
                    Database* database = context.db();
                    Collection* collection = database->getCollection(targetNS);
                    if (!collection)
                        collection = database->createCollection(targetNS, false, nullptr, true);
                    if (!collection)
                        result.error = toWriteError(Status(ErrorCode::InternalError, "could not create collection"));
                    else
                        Lock::assertWriteLocked(request.getNS());
                    while (collection && currentIndex < size) {
                        const BatchItemRef item(&request, currentIndex);
                        const StatusWith<BSONObj>& normalizedDoc = normalized[currentIndex];
                        if (!normalizedDoc.isOK()) {
                            result.error = toWriteError(normalizedDoc.getStatus());
                        } else {
                            const BSONObj& doc =
                                normalizedDoc.getValue().isEmpty() ? item.getDocument() : normalizedDoc.getValue();
                            if (indexRequest)
                                singleCreateIndex(item, doc, collection, &result);
                            else
                                singleInsert(item, doc, collection, &result);
                        }
                        if (result.fault)
                            break;
                        incWriteStats(item, result.stats, result.error.get(), currentOp.get());
                        if (result.error)
                            break;
                        ++currentIndex;
                        result.reset();
                    }
                } catch (const DBException& e) {
                    result.error = toWriteError(e.toStatus());
                }
            }
        }
        if (result.error) {
            result.error->setIndex(currentIndex);
            keptError = std::make_unique<WriteErrorDetail>();
            result.error->cloneTo(keptError.get());
            lastPassError = keptError.get();
            errors->push_back(std::move(result.error));
            if (request.getOrdered())
                break;
        }
        if (result.fault)
            result.fault->touch();
        else if (currentIndex < size)
            ++currentIndex;
        result.reset();
    }
    finishCurrentOp(_client, currentOp.get(), lastPassError);
}

void WriteBatchExecutor::execUpdate(const BatchItemRef& updateItem, ItemBatchState* batch, BSONObj* upsertedId,
                                    std::unique_ptr<WriteErrorDetail>* error) {
    const std::string& ns = updateItem.getRequest()->getNS();
    ItemCurrentOp currentOp(_client, batch->remote, updateItem, &batch->statsNs);
    incOpStats(updateItem);
    WriteOpResult result;
    {
        Lock::DBWrite writeLock(ns);
        if (checkShardVersion(*updateItem.getRequest(), &result.error)) {
            try {
                // Closed before the lock: the context's readings of the
                // clock serve the hold's too.
                Client::Context context(ns, storageGlobalParams.dbpath, false, writeLock);
                multiUpdate(updateItem, currentOp.get(), batch, &result);
                incWriteStats(updateItem, result.stats, result.error.get(), currentOp.get());
                if (!result.stats.upsertedID.isEmpty())
                    *upsertedId = result.stats.upsertedID.getOwned();
            } catch (const DBException& e) {
                result.error = toWriteError(e.toStatus());
            }
        }
    }
    finishCurrentOp(_client, currentOp.get(), result.error.get());
    if (result.error) {
        result.error->setIndex(updateItem.getItemIndex());
        *error = std::move(result.error);
    }
}

void WriteBatchExecutor::execRemove(const BatchItemRef& removeItem, ItemBatchState* batch,
                                    std::unique_ptr<WriteErrorDetail>* error) {
    const std::string& ns = removeItem.getRequest()->getNS();
    ItemCurrentOp currentOp(_client, batch->remote, removeItem, &batch->statsNs);
    incOpStats(removeItem);
    WriteOpResult result;
    while (true) {
        {
            PageFaultRetryableSection pageFaultSection;
            Lock::DBWrite writeLock(ns);
            if (!checkShardVersion(*removeItem.getRequest(), &result.error))
                break;
            try {
                Client::Context context(ns, storageGlobalParams.dbpath, false, writeLock);
                multiRemove(removeItem, &result);
            } catch (const DBException& e) {
                result.error = toWriteError(e.toStatus());
            }
            if (!result.fault) {
                incWriteStats(removeItem, result.stats, result.error.get(), currentOp.get());
                break;
            }
        }
        result.fault->touch();
        result.reset();
    }
    finishCurrentOp(_client, currentOp.get(), result.error.get());
    if (result.error) {
        result.error->setIndex(removeItem.getItemIndex());
        *error = std::move(result.error);
    }
}

}  // namespace telvo
