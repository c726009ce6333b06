#include "telvo/s/batch_writes/batch_write_op.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

// The client's write concern with an unacknowledged "w" raised to 1, at the
// same position: the router needs every shard's answer to build its own.
BSONObj shardWriteConcern(const BSONObj& clientWriteConcern, bool acknowledged) {
    if (acknowledged)
        return clientWriteConcern;
    BSONObjBuilder builder;
    BSONObjIterator it(clientWriteConcern);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        if (element.fieldNameSlice() == "w")
            builder.append("w", 1);
        else
            builder.append(element);
    }
    return builder.obj();
}

// How many writes ahead of the one being noted its write op is fetched.
constexpr std::size_t kNotePrefetchDistance = 8;

// The message of one collected write-concern error.
std::string wcErrorEntry(const ShardWCError& error) {
    return error.error.getErrMessage() + " at " + error.endpoint.shardName;
}

// The twelve bytes of an epoch as two words, for comparisons without a call.
std::pair<std::uint64_t, std::uint32_t> epochWords(const OID& epoch) {
    static_assert(OID::kOIDSize == 12);
    std::uint64_t high;
    std::uint32_t low;
    std::memcpy(&high, epoch.data(), sizeof(high));
    std::memcpy(&low, epoch.data() + sizeof(high), sizeof(low));
    return {high, low};
}

// An endpoint's version and epoch, the part of its identity that is compared
// without a call and differs between shards far more cheaply than the names
// do.
struct VersionKey {
    explicit VersionKey(const ShardEndpoint& endpoint)
        : combined(endpoint.shardVersion.combined()), epoch(epochWords(endpoint.shardVersion.epoch())) {}

    bool operator==(const VersionKey&) const = default;

    // A slot among 2^slotBits, from every bit of the key.
    std::size_t slot(int slotBits) const {
        const std::uint64_t mixed = (combined ^ epoch.first ^ (std::uint64_t{epoch.second} << 16)) *
                                    0x9e3779b97f4a7c15ULL;
        return static_cast<std::size_t>(mixed >> (64 - slotBits));
    }

    std::uint64_t combined;
    std::pair<std::uint64_t, std::uint32_t> epoch;
};

// Endpoints equal under EndpointComp hash alike.
struct EndpointHash {
    std::size_t operator()(const ShardEndpoint& endpoint) const {
        const VersionKey key(endpoint);
        std::size_t hash = std::hash<std::string_view>()(endpoint.shardName);
        for (const std::uint64_t word : {key.combined, key.epoch.first, std::uint64_t{key.epoch.second}})
            hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        return hash ^ (hash >> 29);
    }
};

// The batches of one round, one per endpoint. A write usually goes to one
// of a few endpoints, often where one before it went: a small table by the
// hash of the version key remembers the batch last found for each slot;
// when it does not hold the endpoint's batch, the batches are tried in turn
// by the version keys kept side by side, and past kLinearLookupLimit
// batches an open-addressed table of batch positions by EndpointHash takes
// over, kept at most half full.
class RoundBatches {
public:
    static constexpr std::size_t kLinearLookupLimit = 16;
    static constexpr int kRecentSlotBits = 10;

    bool empty() const {
        return _batches.empty();
    }

    // The position of endpoint's batch, made empty when there was none.
    std::size_t indexFor(const ShardEndpoint& endpoint) {
        const VersionKey key(endpoint);
        if (_batches.size() <= 1)
            return _batches.empty() || !holds(0, key, endpoint) ? add(endpoint, key) : 0;
        if (!_recentFilled) {
            _recent.fill(0);
            _recentFilled = true;
        }
        std::uint32_t& recent = _recent[key.slot(kRecentSlotBits)];
        if (recent != 0 && holds(recent - 1, key, endpoint))
            return recent - 1;
        const std::size_t index = find(endpoint, key);
        recent = static_cast<std::uint32_t>(index + 1);
        return index;
    }
    TargetedWriteBatch& batchFor(const ShardEndpoint& endpoint) {
        return *_batches[indexFor(endpoint)];
    }
    TargetedWriteBatch& at(std::size_t index) {
        return *_batches[index];
    }

    const std::vector<std::unique_ptr<TargetedWriteBatch>>& all() const {
        return _batches;
    }

    // Hands the batches over sorted by EndpointComp, leaving none.
    std::vector<std::unique_ptr<TargetedWriteBatch>> takeInEndpointOrder() {
        std::sort(_batches.begin(), _batches.end(),
                  [](const std::unique_ptr<TargetedWriteBatch>& a, const std::unique_ptr<TargetedWriteBatch>& b) {
                      return EndpointComp()(a->getEndpoint(), b->getEndpoint());
                  });
        std::vector<std::unique_ptr<TargetedWriteBatch>> taken = std::move(_batches);
        _batches.clear();
        _keys.clear();
        _table.clear();
        _recentFilled = false;
        return taken;
    }

private:
    bool holds(std::size_t i, const VersionKey& key, const ShardEndpoint& endpoint) const {
        return _keys[i] == key && _batches[i]->getEndpoint().shardName == endpoint.shardName;
    }
    std::size_t find(const ShardEndpoint& endpoint, const VersionKey& key) {
        if (_table.empty()) {
            for (std::size_t i = 0; i < _batches.size(); i++) {
                if (holds(i, key, endpoint))
                    return i;
            }
            if (_batches.size() < kLinearLookupLimit)
                return add(endpoint, key);
            rebuildTable(4 * kLinearLookupLimit);
        }
        const std::size_t mask = _table.size() - 1;
        std::size_t slot = EndpointHash()(endpoint) & mask;
        for (; _table[slot] != 0; slot = (slot + 1) & mask) {
            if (holds(_table[slot] - 1, key, endpoint))
                return _table[slot] - 1;
        }
        const std::size_t index = add(endpoint, key);
        if (2 * _batches.size() > _table.size())
            rebuildTable(2 * _table.size());
        else
            _table[slot] = static_cast<std::uint32_t>(index + 1);
        return index;
    }
    // Makes the table tableSize slots (a power of two) holding every batch.
    void rebuildTable(std::size_t tableSize) {
        _table.assign(tableSize, 0);
        for (std::size_t i = 0; i < _batches.size(); i++)
            place(i);
    }
    // Enters the batch at index, which the table does not hold, in the
    // first free slot from its endpoint's.
    void place(std::size_t index) {
        const std::size_t mask = _table.size() - 1;
        std::size_t slot = EndpointHash()(_batches[index]->getEndpoint()) & mask;
        while (_table[slot] != 0)
            slot = (slot + 1) & mask;
        _table[slot] = static_cast<std::uint32_t>(index + 1);
    }
    std::size_t add(const ShardEndpoint& endpoint, const VersionKey& key) {
        _batches.push_back(std::make_unique<TargetedWriteBatch>(endpoint));
        _keys.push_back(key);
        return _batches.size() - 1;
    }

    std::vector<std::unique_ptr<TargetedWriteBatch>> _batches;
    // The version key of each batch's endpoint, side by side for the scan.
    std::vector<VersionKey> _keys;
    // One more than a batch's position; 0 for a free slot. Empty until the
    // round passes kLinearLookupLimit batches.
    std::vector<std::uint32_t> _table;
    // One more than the position of the batch last found in each slot; 0
    // for none. Filled only once a round has two batches, so that a round
    // of one batch (as an ordered batch's rounds mostly are) does not pay
    // for it.
    std::array<std::uint32_t, std::size_t{1} << kRecentSlotBits> _recent;
    bool _recentFilled = false;
};

}  // namespace

void BatchWriteOp::initClientRequest(const BatchedCommandRequest* clientRequest) {
    _clientRequest = clientRequest;
    const int numWrites = static_cast<int>(clientRequest->sizeWriteOps());
    _writeOps.reserve(numWrites);
    for (int i = 0; i < numWrites; i++)
        _writeOps.emplace_back(clientRequest, i);
}

Status BatchWriteOp::targetBatch(const NSTargeter& targeter, bool recordTargetErrors,
                                 OwnedWriteBatches* targetedBatches) {
    RoundBatches batches;
    int numTargetErrors = 0;
    const bool ordered = _clientRequest->getOrdered();
    // The documents of an insert into a collection reach one endpoint each:
    // they are targeted here and go straight to their batch, as targetWrites
    // would have targeted them.
    const BatchedInsertRequest* const oneEndpointInserts =
        _clientRequest->getBatchType() == BatchedCommandRequest::BatchType_Insert &&
                !_clientRequest->isInsertIndexRequest()
            ? _clientRequest->getInsertRequest()
            : nullptr;
    std::vector<TargetedWrite> writes;
    ShardEndpoint endpoint;
    // The targeted writes of the inserts, with the positions of their
    // batches, in order; they are added once every batch's size is known.
    struct GroupedInsert {
        WriteOpRef ref;
        std::size_t batchIndex;
    };
    std::vector<GroupedInsert> groupedInserts;
    std::vector<std::size_t> batchSizes;
    // An ordered round takes one write op at most.
    if (oneEndpointInserts)
        groupedInserts.reserve(ordered ? 1 : _writeOps.size());

    for (WriteOp& writeOp : _writeOps) {
        if (ordered && (!batches.empty() || numTargetErrors > 0))
            break;
        if (writeOp.getWriteState() != WriteOpState_Ready)
            continue;

        bool targeted = false;
        writes.clear();
        const Status status =
            oneEndpointInserts
                ? targeter.targetInsertInto(oneEndpointInserts->getDocumentsAt(writeOp.getIndex()), &endpoint,
                                            &targeted)
                : writeOp.targetWrites(targeter, &writes);
        if (!status.isOK()) {
            WriteErrorDetail error;
            error.setErrCode(status.code());
            error.setErrMessage(status.reason());
            if (!recordTargetErrors) {
                for (const std::unique_ptr<TargetedWriteBatch>& batch : batches.all()) {
                    for (const TargetedWrite& write : batch->getWrites())
                        _writeOps[write.writeOpRef.writeOpIndex].cancelWrites(&error);
                }
                for (const GroupedInsert& grouped : groupedInserts)
                    _writeOps[grouped.ref.writeOpIndex].cancelWrites(&error);
                return status;
            }
            writeOp.setOpError(error);
            numTargetErrors++;
            continue;
        }
        if (oneEndpointInserts) {
            if (!targeted) {
                writeOp.targetNoEndpoint();
                continue;
            }
            const std::size_t batchIndex = batches.indexFor(endpoint);
            if (batchIndex == batchSizes.size())
                batchSizes.push_back(0);
            batchSizes[batchIndex]++;
            groupedInserts.push_back({writeOp.targetOneEndpoint(endpoint), batchIndex});
            continue;
        }
        for (TargetedWrite& write : writes) {
            TargetedWriteBatch& batch = batches.batchFor(write.endpoint);
            batch.addWrite(std::move(write));
        }
    }
    for (std::size_t i = 0; i < batchSizes.size(); i++)
        batches.at(i).reserveWrites(batchSizes[i]);
    for (const GroupedInsert& grouped : groupedInserts)
        batches.at(grouped.batchIndex).addWrite(grouped.ref);
    for (std::unique_ptr<TargetedWriteBatch>& batch : batches.takeInEndpointOrder())
        targetedBatches->push_back(std::move(batch));
    return Status::OK();
}

void BatchWriteOp::buildBatchRequest(const TargetedWriteBatch& targetedBatch, BatchedCommandRequest* request) const {
    request->setNS(_clientRequest->getNS());
    for (const TargetedWrite& write : targetedBatch.getWrites()) {
        const int index = write.writeOpRef.writeOpIndex;
        switch (_clientRequest->getBatchType()) {
            case BatchedCommandRequest::BatchType_Insert:
                request->getInsertRequest()->addToDocuments(
                    _clientRequest->getInsertRequest()->getDocumentsAt(index));
                break;
            case BatchedCommandRequest::BatchType_Update: {
                auto update = std::make_unique<BatchedUpdateDocument>();
                _clientRequest->getUpdateRequest()->getUpdatesAt(index)->cloneTo(update.get());
                request->getUpdateRequest()->addToUpdates(update.release());
                break;
            }
            case BatchedCommandRequest::BatchType_Delete: {
                auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
                _clientRequest->getDeleteRequest()->getDeletesAt(index)->cloneTo(deleteDoc.get());
                request->getDeleteRequest()->addToDeletes(deleteDoc.release());
                break;
            }
        }
    }
    if (_clientRequest->isWriteConcernSet())
        request->setWriteConcern(shardWriteConcern(_clientRequest->getWriteConcern(), _clientRequest->isVerboseWC()));
    if (!request->isOrderedSet())
        request->setOrdered(_clientRequest->getOrdered());

    auto metadata = std::make_unique<BatchedRequestMetadata>();
    metadata->setShardName(targetedBatch.getEndpoint().shardName);
    metadata->setShardVersion(targetedBatch.getEndpoint().shardVersion);
    metadata->setSession(0);
    request->setMetadata(metadata.release());
}

void BatchWriteOp::noteBatchResponse(const TargetedWriteBatch& targetedBatch, const BatchedCommandResponse& response,
                                     TrackedErrors* trackedErrors) {
    const std::vector<TargetedWrite>& writes = targetedBatch.getWrites();

    // An error or upserted entry that names no write of the batch cannot be
    // numbered in the client's command: the reply is refused as the shard's
    // failure.
    if (response.getOk() != 0) {
        const auto refuse = [&](const char* what, int index) {
            WriteErrorDetail error;
            error.setErrCode(ErrorCode::FailedToParse);
            error.setErrMessage("reply of shard " + targetedBatch.getEndpoint().shardName + " has " + what +
                                " for write " + std::to_string(index) + " of a batch of " +
                                std::to_string(writes.size()) + " writes");
            noteBatchError(targetedBatch, error);
        };
        const auto outside = [&](int index) {
            return index < 0 || static_cast<std::size_t>(index) >= writes.size();
        };
        if (response.isErrDetailsSet()) {
            for (const WriteErrorDetail* error : response.getErrDetails()) {
                if (outside(error->getIndex()))
                    return refuse("a write error", error->getIndex());
            }
        }
        if (response.isUpsertDetailsSet()) {
            for (const BatchedUpsertDetail* upsert : response.getUpsertDetails()) {
                if (outside(upsert->getIndex()))
                    return refuse("an upserted entry", upsert->getIndex());
            }
        }
    }

    const long long numUpserted =
        response.isUpsertDetailsSet() ? static_cast<long long>(response.sizeUpsertDetails()) : 0;
    // Clamped: a peer's counts are untrusted and the sums must not overflow.
    const long long n = std::clamp(response.getN(), -(1LL << 40), 1LL << 40);
    const long long nModified = std::clamp(response.getNModified(), -(1LL << 40), 1LL << 40);
    switch (_clientRequest->getBatchType()) {
        case BatchedCommandRequest::BatchType_Insert:
            _stats.numInserted += n;
            break;
        case BatchedCommandRequest::BatchType_Update:
            _stats.numMatched += n - numUpserted;
            _stats.numModified += nModified;
            _stats.numUpserted += numUpserted;
            break;
        case BatchedCommandRequest::BatchType_Delete:
            _stats.numDeleted += n;
            break;
    }

    if (response.getOk() == 0) {
        WriteErrorDetail error;
        error.setErrCode(response.getErrCode());
        error.setErrMessage(response.getErrMessage());
        _batchError = std::make_unique<ShardError>(targetedBatch.getEndpoint(), error);
        for (const TargetedWrite& write : writes)
            _writeOps[write.writeOpRef.writeOpIndex].cancelWrites(&error);
        return;
    }

    if (response.isWriteConcernErrorSet())
        _wcErrors.push_back(
            std::make_unique<ShardWCError>(targetedBatch.getEndpoint(), *response.getWriteConcernError()));

    // Errors by the position of their write in this batch; of two for one
    // write the first listed holds.
    std::vector<const WriteErrorDetail*> errors;
    // Empty when the reply lists no error.
    std::vector<const WriteErrorDetail*> errorAt;
    if (response.isErrDetailsSet()) {
        errorAt.assign(writes.size(), nullptr);
        errors.assign(response.getErrDetails().begin(), response.getErrDetails().end());
        std::stable_sort(errors.begin(), errors.end(), [](const WriteErrorDetail* a, const WriteErrorDetail* b) {
            return a->getIndex() < b->getIndex();
        });
        for (const WriteErrorDetail* error : errors) {
            if (!errorAt[error->getIndex()])
                errorAt[error->getIndex()] = error;
        }
    }

    for (std::size_t position = 0; position < writes.size(); position++) {
        // The write ops of a batch lie spread over the whole command: the
        // one a few writes ahead is fetched while this one is noted.
        if (position + kNotePrefetchDistance < writes.size()) {
            const int ahead = writes[position + kNotePrefetchDistance].writeOpRef.writeOpIndex;
            if (ahead >= 0 && static_cast<std::size_t>(ahead) < _writeOps.size())
                _writeOps[ahead].prefetchForNote();
        }
        const TargetedWrite& write = writes[position];
        WriteOp& writeOp = _writeOps[write.writeOpRef.writeOpIndex];
        if (!errorAt.empty() && errorAt[position])
            writeOp.noteWriteError(write, *errorAt[position]);
        else
            writeOp.noteWriteComplete(write);
    }

    if (trackedErrors) {
        for (const WriteErrorDetail* error : errors) {
            if (trackedErrors->isTracking(error->getErrCode()))
                trackedErrors->addError(std::make_unique<ShardError>(targetedBatch.getEndpoint(), *error));
        }
    }

    if (response.isUpsertDetailsSet()) {
        for (const BatchedUpsertDetail* upsert : response.getUpsertDetails()) {
            auto detail = std::make_unique<BatchedUpsertDetail>();
            detail->setIndex(writes[upsert->getIndex()].writeOpRef.writeOpIndex);
            detail->setUpsertedID(upsert->getUpsertedID());
            _upsertedIds.push_back(std::move(detail));
        }
    }
}

void BatchWriteOp::noteBatchError(const TargetedWriteBatch& targetedBatch, const WriteErrorDetail& error) {
    BatchedCommandResponse response;
    response.setOk(0);
    response.setN(0);
    response.setErrCode(error.getErrCode());
    response.setErrMessage(error.getErrMessage());
    noteBatchResponse(targetedBatch, response, nullptr);
}

void BatchWriteOp::abortBatch(const WriteErrorDetail& error) {
    _batchError = std::make_unique<ShardError>(ShardEndpoint(), error);
}

bool BatchWriteOp::isFinished() const {
    if (_batchError)
        return true;
    const bool ordered = _clientRequest->getOrdered();
    for (const WriteOp& writeOp : _writeOps) {
        const WriteOpState state = writeOp.getWriteState();
        if (state < WriteOpState_Completed)
            return false;
        if (ordered && state == WriteOpState_Error)
            return true;
    }
    return true;
}

int BatchWriteOp::numWriteOpsIn(WriteOpState state) const {
    return static_cast<int>(std::count_if(_writeOps.begin(), _writeOps.end(), [state](const WriteOp& writeOp) {
        return writeOp.getWriteState() == state;
    }));
}

void BatchWriteOp::buildClientResponse(BatchedCommandResponse* batchResp) const {
    batchResp->clear();
    if (_batchError) {
        batchResp->setOk(0);
        batchResp->setErrCode(_batchError->error.getErrCode());
        std::string message = _batchError->error.getErrMessage();
        if (!_batchError->endpoint.shardName.empty())
            message += " at " + _batchError->endpoint.shardName;
        batchResp->setErrMessage(message);
        return;
    }
    batchResp->setOk(1);
    if (!_clientRequest->isVerboseWC())
        return;

    int numErrors = 0;
    for (const WriteOp& writeOp : _writeOps) {
        if (writeOp.getWriteState() != WriteOpState_Error)
            continue;
        auto error = std::make_unique<WriteErrorDetail>();
        writeOp.getOpError().cloneTo(error.get());
        batchResp->addToErrDetails(error.release());
        numErrors++;
    }

    const bool reportWCError =
        numErrors == 0 || (!_clientRequest->getOrdered() && numErrors < static_cast<int>(_writeOps.size()));
    if (reportWCError && !_wcErrors.empty()) {
        auto wcError = std::make_unique<WCErrorDetail>();
        if (_wcErrors.size() == 1) {
            wcError->setErrCode(_wcErrors.front()->error.getErrCode());
            wcError->setErrMessage(wcErrorEntry(*_wcErrors.front()));
        } else {
            wcError->setErrCode(ErrorCode::WriteConcernFailed);
            std::string message = "multiple errors reported : ";
            for (std::size_t i = 0; i < _wcErrors.size(); i++) {
                if (i > 0)
                    message += " :: and :: ";
                message += wcErrorEntry(*_wcErrors[i]);
            }
            wcError->setErrMessage(message);
        }
        batchResp->setWriteConcernError(wcError.release());
    }

    for (const std::unique_ptr<BatchedUpsertDetail>& upserted : _upsertedIds) {
        auto copy = std::make_unique<BatchedUpsertDetail>();
        upserted->cloneTo(copy.get());
        batchResp->addToUpsertDetails(copy.release());
    }

    batchResp->setN(_stats.numInserted + _stats.numUpserted + _stats.numMatched + _stats.numDeleted);
    if (_clientRequest->getBatchType() == BatchedCommandRequest::BatchType_Update)
        batchResp->setNModified(_stats.numModified);
}

}  // namespace telvo
