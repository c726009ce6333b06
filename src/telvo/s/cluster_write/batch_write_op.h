// BatchWriteOp: the state of one client batched write command while the
// router executes it. It owns one WriteOp per write of the command; each
// round it targets the ready writes and groups them into one
// TargetedWriteBatch per endpoint, builds each shard's write command, and
// notes each shard's reply (or the failure to reach it) into the write ops,
// its counters, its upserted ids and its write-concern errors. When
// finished it builds the client's reply, numbered as the client's command.
//
// The client request is not owned and outlives the operation; the batches
// handed out by targetBatch belong to the caller, who notes each exactly
// once before the next targetBatch and frees it after, and before the
// operation ends: they live in the operation's store. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/s/cluster_write/ns_targeter.h"
#include "telvo/s/cluster_write/targeted_write_batch.h"
#include "telvo/s/cluster_write/write_op.h"

namespace telvo {

// 64-bit, so that no shard's counts can overflow them.
struct BatchWriteStats {
    long long numInserted = 0;
    long long numUpserted = 0;
    long long numMatched = 0;
    long long numModified = 0;
    long long numDeleted = 0;
};

using OwnedWriteBatches = std::vector<OwnedWriteBatch>;

// Endpoints at fixed addresses, in blocks of 64 (rather than the eight that
// fit a standard deque's blocks), so that a round over many endpoints
// allocates a block per 64 of them.
using SharedEndpoints = boost::container::deque<
    ShardEndpoint, void, boost::container::deque_options_t<boost::container::block_size<64>>>;

// The batch of each numbered endpoint of the targeter by its number (see
// NSTargeter::targetInsertKept), as the round that last met it found it:
// an entry stamped with another round than the current one is stale, so
// that a round starts without clearing the entries of the rounds before.
struct NumberedEndpointBatches {
    struct Entry {
        std::uint32_t round = 0;
        // Valid while the round that stamped the entry lasts.
        TargetedWriteBatch* batch = nullptr;
    };

    // Starts a round, which finds every entry stale.
    void startRound() {
        if (++round == 0) {
            entries.assign(entries.size(), Entry());
            round = 1;
        }
    }

    std::vector<Entry> entries;
    std::uint32_t round = 0;
};

// The write ops of one command, numbered from 0, in one array built once,
// so that none moves once targeted. Its end ends each write op unless it
// was never told that one may own something (see noteMayOwn): a write op
// that owns nothing frees nothing when it ends, and the array is then
// released without reading its write ops again.
class WriteOpArray {
public:
    WriteOpArray() = default;
    WriteOpArray(const WriteOpArray&) = delete;
    WriteOpArray& operator=(const WriteOpArray&) = delete;
    ~WriteOpArray();

    // Only once, on an empty array.
    void build(std::size_t count);

    // Before any call that may make one of the write ops own something:
    // targetWrites, noteWriteError, cancelWrites and setOpError. A write op
    // comes to own something through those alone, or through a later
    // targeting once one of them made it Ready again.
    void noteMayOwn() {
        _mayOwn = true;
    }
    // False only while every write op owns nothing.
    bool mayOwn() const {
        return _mayOwn;
    }

    std::size_t size() const {
        return _size;
    }
    WriteOp* data() {
        return _ops;
    }
    WriteOp& operator[](std::size_t index) {
        return _ops[index];
    }
    const WriteOp& operator[](std::size_t index) const {
        return _ops[index];
    }
    WriteOp* begin() {
        return _ops;
    }
    WriteOp* end() {
        return _ops + _size;
    }
    const WriteOp* begin() const {
        return _ops;
    }
    const WriteOp* end() const {
        return _ops + _size;
    }

private:
    WriteOp* _ops = nullptr;
    std::size_t _size = 0;
    bool _mayOwn = false;
};

class BatchWriteOp {
public:
    BatchWriteOp() = default;
    BatchWriteOp(const BatchWriteOp&) = delete;
    BatchWriteOp& operator=(const BatchWriteOp&) = delete;

    void initClientRequest(const BatchedCommandRequest* clientRequest);

    // Appends this round's batches, in endpoint order. Without
    // recordTargetErrors a targeting failure calls the round off (the writes
    // grouped so far return to Ready, nothing is appended) and is returned;
    // with it the failure becomes that write's error.
    Status targetBatch(const NSTargeter& targeter, bool recordTargetErrors, OwnedWriteBatches* targetedBatches);

    // Fills request (empty, of the client's batch type) with the write
    // command for the batch's shard.
    void buildBatchRequest(const TargetedWriteBatch& targetedBatch, BatchedCommandRequest* request) const;

    void noteBatchResponse(const TargetedWriteBatch& targetedBatch, const BatchedCommandResponse& response,
                           TrackedErrors* trackedErrors);
    // Sending the batch or receiving its reply failed.
    void noteBatchError(const TargetedWriteBatch& targetedBatch, const WriteErrorDetail& error);
    // The executor gives up on the whole batch.
    void abortBatch(const WriteErrorDetail& error);

    bool isFinished() const;
    int numWriteOpsIn(WriteOpState state) const;
    void buildClientResponse(BatchedCommandResponse* batchResp) const;

    const BatchWriteStats& stats() const {
        return _stats;
    }
    const WriteOp& writeOpAt(int index) const {
        return _writeOps[index];
    }
    // False only while none of the write ops owns anything.
    bool writeOpsMayOwn() const {
        return _writeOps.mayOwn();
    }

private:
    const BatchedCommandRequest* _clientRequest = nullptr;
    // The endpoints the children of the write ops refer to when targetBatch
    // targeted them itself, one per batch of each round; before the write
    // ops, so that it outlives them.
    SharedEndpoints _sharedEndpoints;
    // Where every round's batches are made; they refer to _sharedEndpoints.
    WriteBatchStore _batchStore;
    NumberedEndpointBatches _numberedBatches;
    // Built once by initClientRequest.
    WriteOpArray _writeOps;
    std::vector<std::unique_ptr<ShardWCError>> _wcErrors;
    std::vector<std::unique_ptr<BatchedUpsertDetail>> _upsertedIds;
    std::unique_ptr<ShardError> _batchError;
    BatchWriteStats _stats;
    // How many write ops are finished (Completed or Error), counted through
    // every change this operation makes to them.
    std::size_t _numFinished = 0;
};

}  // namespace telvo
