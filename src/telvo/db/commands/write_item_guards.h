// The routines around each item of a write batch: the two checks made under
// the database write lock before anything is written (the request's shard
// version, and a unique index against the shard key), the item and
// write-concern errors, and the current-operation record of each item (what
// currentOp, the slow-operation log and the profiler see). The executor's
// accounting of each item (WriteBatchExecutor::incOpStats and incWriteStats)
// is defined beside them.
//
// Every routine runs on the batch's thread; the checks expect the write lock
// of the request's targeting namespace.
#pragma once

#include <memory>
#include <optional>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/chunk_version.h"
#include "telvo/db/commands/write_concern.h"
#include "telvo/db/namespace_name.h"
#include "telvo/db/operation/curop.h"
#include "telvo/foundation/status.h"

namespace telvo {

class Client;

// One item of a batch: the request and the item's index.
class BatchItemRef {
public:
    BatchItemRef(const BatchedCommandRequest* request, int itemIndex) : _request(request), _itemIndex(itemIndex) {}

    const BatchedCommandRequest* getRequest() const {
        return _request;
    }
    int getItemIndex() const {
        return _itemIndex;
    }
    BatchedCommandRequest::BatchType getOpType() const {
        return _request->getBatchType();
    }
    const BSONObj& getDocument() const {
        return _request->getInsertRequest()->getDocumentsAt(static_cast<std::size_t>(_itemIndex));
    }
    const BatchedUpdateDocument* getUpdate() const {
        return _request->getUpdateRequest()->getUpdatesAt(static_cast<std::size_t>(_itemIndex));
    }
    const BatchedDeleteDocument* getDelete() const {
        return _request->getDeleteRequest()->getDeletesAt(static_cast<std::size_t>(_itemIndex));
    }

private:
    const BatchedCommandRequest* _request;
    int _itemIndex;
};

// The wire operation code of a batch type: insert 2002, update 2001,
// delete 2006.
int getOpCode(BatchedCommandRequest::BatchType batchType);

// The request's version ("shardVersion" of its metadata, else the ignored
// version) against the shard's; false with a StaleShardVersion error when
// sharding is on and they are not write-compatible.
bool checkShardVersion(const BatchedCommandRequest& request, std::unique_ptr<WriteErrorDetail>* error);

// Code StaleShardVersion, "errInfo" the wanted version under "vWanted".
void buildStaleError(const ChunkVersion& shardVersionRecvd, const ChunkVersion& shardVersionWanted,
                     WriteErrorDetail* error);

// A unique index insert on a sharded collection whose key the shard key does
// not allow: false with a CannotCreateIndex error.
bool checkIndexConstraints(const BatchedCommandRequest& request, std::unique_ptr<WriteErrorDetail>* error);

void buildUniqueIndexError(const BSONObj& shardKey, const BSONObj& indexKey, WriteErrorDetail* error);

// Code and errmsg from the status; the index is the caller's to set.
std::unique_ptr<WriteErrorDetail> toWriteError(const Status& status);

// Code and errmsg from the status; "errInfo" {wtimeout: true} after a
// timed-out wait.
std::unique_ptr<WCErrorDetail> toWriteConcernError(const Status& status, const WriteConcernResult& result);

// Adds "inCriticalSection": true to the error's "errInfo".
void noteInCriticalSection(WriteErrorDetail* staleError);

// The address the records of a client's items show: the client's remote
// address, or 0.0.0.0:0 for a client without one (the in-process client).
// It stays the same for every item of a batch.
HostAndPort currentOpRemote(Client* client);

// The current-operation record of one item: a child of the client's
// current operation for the object's lifetime, started, with the item's
// namespace, operation code and query. It lives where the item runs, on
// the batch's thread.
class ItemCurrentOp {
public:
    ItemCurrentOp(Client* client, const BatchItemRef& currWrite);
    // remote: what currentOpRemote answers for client, which a batch asks
    // once for all its items. statsNs, when given, keeps for the items of
    // one batch the namespace their statistics name once one item has
    // stored it (all name the request's namespace): the later items copy
    // it rather than check and store it again.
    ItemCurrentOp(Client* client, const HostAndPort& remote, const BatchItemRef& currWrite,
                  std::optional<NamespaceName>* statsNs = nullptr);

    ItemCurrentOp(const ItemCurrentOp&) = delete;
    ItemCurrentOp& operator=(const ItemCurrentOp&) = delete;

    CurOp* get() {
        return &_record;
    }

private:
    // The query an update or a delete records, made with the record and
    // naming its namespace; none for an insert, whose record names the
    // namespace alone.
    static const BSONObj* recordedQuery(const BatchItemRef& currWrite);

    CurOp _record;
};

// Ends the record: its time and statistics, the error's text and code, the
// slow-operation line and the profile entry. Called with no lock held.
void finishCurrentOp(Client* client, CurOp* currentOp, const WriteErrorDetail* opError);

}  // namespace telvo
