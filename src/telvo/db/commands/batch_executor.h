// WriteBatchExecutor: executes one parsed batched write request and fills
// its response. It settles the write concern, runs the items in index order
// (each update and delete item under its own database write lock, runs of
// inserts under one), counts them, waits for the write concern, reacts to a
// stale shard version, and writes the counts, upserted ids, item errors and
// write-concern error into the response.
//
// One executor per command run, on the command's thread; it holds no lock
// between items and none while it waits. The server parameter
// "queueForMigrationCommit" (default true) makes a batch that failed with a
// stale shard version wait, a bounded time, for a running migration to
// commit before it answers.
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/db/commands/write_item_guards.h"

namespace telvo {

class Client;
class CurOp;
class LastError;
class OpCounters;
struct ItemBatchState;

extern bool queueForMigrationCommit;

// The most rounds of ten seconds a stale batch waits for a migration to
// leave its critical section.
constexpr int kMaxMigrationCommitWaits = 6;

struct WriteBatchStats {
    int numInserted = 0;
    int numUpserted = 0;
    int numMatched = 0;
    int numModified = 0;
    int numDeleted = 0;
};

// The outcome of one item.
struct WriteOpStats {
    int n = 0;
    int nModified = 0;
    // {upserted: <new _id>} when an update item inserted, else empty.
    BSONObj upsertedID;
};

class WriteBatchExecutor {
public:
    // le may be null: the last-error updates are then skipped.
    WriteBatchExecutor(const BSONObj& defaultWriteConcern, Client* client, OpCounters* opCounters, LastError* le);
    WriteBatchExecutor(const WriteBatchExecutor&) = delete;
    WriteBatchExecutor& operator=(const WriteBatchExecutor&) = delete;
    ~WriteBatchExecutor();

    // The only entry point; call once.
    void executeBatch(const BatchedCommandRequest& request, BatchedCommandResponse* response);

    const WriteBatchStats& getStats() const {
        return *_stats;
    }

private:
    void bulkExecute(const BatchedCommandRequest& request, std::vector<std::unique_ptr<BatchedUpsertDetail>>* upsertedIds,
                     std::vector<std::unique_ptr<WriteErrorDetail>>* errors);
    void execInserts(const BatchedCommandRequest& request, std::vector<std::unique_ptr<WriteErrorDetail>>* errors);
    // Fills the upserted-id document (empty when nothing was inserted) and
    // the error, if any. batch holds what the batch's items share (their
    // namespace and records' address) and carries the parsed update
    // document from one item to the next.
    void execUpdate(const BatchItemRef& updateItem, ItemBatchState* batch, BSONObj* upsertedId,
                    std::unique_ptr<WriteErrorDetail>* error);
    void execRemove(const BatchItemRef& removeItem, ItemBatchState* batch,
                    std::unique_ptr<WriteErrorDetail>* error);

    // The operation counters before an update or delete item runs.
    void incOpStats(const BatchItemRef& currWrite);
    // The batch statistics, counters and last-error record after an item.
    void incWriteStats(const BatchItemRef& currWrite, const WriteOpStats& stats, const WriteErrorDetail* error,
                       CurOp* currentOp);

    BSONObj _defaultWriteConcern;
    Client* _client;
    OpCounters* _opCounters;
    LastError* _le;
    std::unique_ptr<WriteBatchStats> _stats;
};

}  // namespace telvo
