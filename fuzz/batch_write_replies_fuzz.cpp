// Fuzz target: untrusted bytes as a shard's reply to the router's write
// command, noted into the batch operation as the executor notes it. The
// first byte picks the client's command (an insert, update or delete of four
// writes, one of an update or delete reaching both shards; ordered or not;
// acknowledged or not) and which of the round's two batches the reply
// answers; the rest must be one valid document, which is parsed and checked
// as the executor's dispatcher does before the batch operation sees it. The
// other batch is answered as applied, later rounds too, and the client's
// reply is built: it must be a valid document that parses as a reply. A
// crash, an over-read, a hang, an exception or undefined behaviour is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/s/cluster_write/batch_write_op.h"
#include "telvo/s/cluster_write/ns_targeter.h"

namespace {

using namespace telvo;

constexpr int kWrites = 4;
// Keys below it live on the first shard, the others on the second.
constexpr int kSplitKey = 15;
// The rounds after the fuzzed reply's; each answered as applied.
constexpr int kMaxRounds = 4;

const OID kEpoch("0123456789abcdef01234567");

// Routes by the shard key "x" over two shards; a write without it reaches
// both. An insert is pointed at the endpoint the targeter keeps for its
// shard.
class TwoShardTargeter : public NSTargeter {
public:
    TwoShardTargeter() : _kept{endpointFor(0), endpointFor(kSplitKey)} {}

    const NamespaceString& getNS() const override {
        return _nss;
    }
    Status targetInsert(const BSONObj& doc, std::unique_ptr<ShardEndpoint>* endpoint) const override {
        *endpoint = std::make_unique<ShardEndpoint>(endpointFor(doc.getField("x").numberInt()));
        return Status::OK();
    }
    Status targetInsertKept(const BSONObj& doc, ShardEndpoint*, const ShardEndpoint** endpoint,
                            std::uint32_t* number) const override {
        *number = doc.getField("x").numberInt() < kSplitKey ? 0 : 1;
        *endpoint = &_kept[*number];
        return Status::OK();
    }
    Status targetUpdate(const BatchedUpdateDocument& updateDoc, OwnedEndpoints* endpoints) const override {
        return targetQuery(updateDoc.getQuery(), endpoints);
    }
    Status targetDelete(const BatchedDeleteDocument& deleteDoc, OwnedEndpoints* endpoints) const override {
        return targetQuery(deleteDoc.getQuery(), endpoints);
    }
    Status targetAll(OwnedEndpoints* endpoints) const override {
        return targetQuery(BSONObj(), endpoints);
    }
    void noteCouldNotTarget() override {}
    void noteStaleResponse(const ShardEndpoint&, const BSONObj&) override {}
    Status refreshIfNeeded(bool* wasChanged) override {
        if (wasChanged)
            *wasChanged = false;
        return Status::OK();
    }

private:
    static ShardEndpoint endpointFor(int x) {
        const int shard = x < kSplitKey ? 0 : 1;
        return ShardEndpoint("shard" + std::to_string(shard), ChunkVersion(shard + 1, 0, kEpoch));
    }
    static Status targetQuery(const BSONObj& query, OwnedEndpoints* endpoints) {
        const BSONElement x = query.getField("x");
        if (x.isNumber()) {
            endpoints->push_back(std::make_unique<ShardEndpoint>(endpointFor(x.numberInt())));
        } else {
            endpoints->push_back(std::make_unique<ShardEndpoint>(endpointFor(0)));
            endpoints->push_back(std::make_unique<ShardEndpoint>(endpointFor(kSplitKey)));
        }
        return Status::OK();
    }

    NamespaceString _nss{"fuzz.c"};
    const ShardEndpoint _kept[2];
};

// The client's command of the selector's type; the last update or delete
// names no shard key.
BSONObj clientCommand(BatchedCommandRequest::BatchType type, bool ordered, bool acknowledged) {
    BSONObjBuilder command;
    const char* const verb = type == BatchedCommandRequest::BatchType_Insert   ? "insert"
                             : type == BatchedCommandRequest::BatchType_Update ? "update"
                                                                               : "delete";
    const char* const list = type == BatchedCommandRequest::BatchType_Insert   ? "documents"
                             : type == BatchedCommandRequest::BatchType_Update ? "updates"
                                                                               : "deletes";
    command.append(verb, "c");
    BSONArrayBuilder writes(command.subarrayStart(list));
    for (int i = 0; i < kWrites; i++) {
        const BSONObj key = i + 1 < kWrites ? BSONObjBuilder().append("x", i * 10).obj() : BSONObj();
        switch (type) {
            case BatchedCommandRequest::BatchType_Insert:
                writes.append(BSONObjBuilder().append("_id", i).append("x", i * 10).obj());
                break;
            case BatchedCommandRequest::BatchType_Update:
                writes.append(BSONObjBuilder()
                                  .append("q", key)
                                  .append("u", BSONObjBuilder().append("$set", BSONObjBuilder().append("y", 1).obj()).obj())
                                  .appendBool("upsert", true)
                                  .obj());
                break;
            case BatchedCommandRequest::BatchType_Delete:
                writes.append(BSONObjBuilder().append("q", key).append("limit", 0).obj());
                break;
        }
    }
    writes.done();
    command.appendBool("ordered", ordered);
    if (!acknowledged)
        command.append("writeConcern", BSONObjBuilder().append("w", 0).obj());
    return command.obj();
}

void expectValidReply(const BSONObj& reply) {
    if (!validateBSON(reply.bytes(), static_cast<std::size_t>(reply.objsize())).isOK())
        std::abort();
    BatchedCommandResponse reread;
    std::string errMsg;
    if (!reread.parseBSON(reply, &errMsg))
        std::abort();
}

// The batch answered as applied: ok, with n the number of its writes.
void noteApplied(BatchWriteOp* batchOp, const TargetedWriteBatch& batch) {
    BatchedCommandResponse applied;
    applied.setOk(1);
    applied.setN(static_cast<long long>(batch.getWrites().size()));
    batchOp->noteBatchResponse(batch, applied, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const std::unique_ptr<char[]> bytes = fuzz::validDocument(data + 1, size - 1);
    if (!bytes)
        return 0;
    BatchedCommandResponse response;
    std::string errMsg;
    if (!response.parseBSON(BSONObj(bytes.get()), &errMsg) || !response.isValid(&errMsg))
        return 0;

    const auto type = static_cast<BatchedCommandRequest::BatchType>(
        BatchedCommandRequest::BatchType_Insert + selector % 3);
    const bool ordered = (selector >> 2) & 1;
    const bool acknowledged = (selector >> 3) & 1;
    const std::size_t answered = (selector >> 4) & 1;
    BatchedCommandRequest request(type);
    if (!request.parseBSON(clientCommand(type, ordered, acknowledged), &errMsg))
        std::abort();
    request.setNS("fuzz.c");

    TwoShardTargeter targeter;
    BatchWriteOp batchOp;
    batchOp.initClientRequest(&request);
    OwnedWriteBatches batches;
    if (!batchOp.targetBatch(targeter, false, &batches).isOK() || batches.empty())
        std::abort();
    TrackedErrors trackedErrors;
    trackedErrors.startTracking(ErrorCode::StaleShardVersion);
    const std::size_t fuzzed = answered % batches.size();
    for (std::size_t i = 0; i < batches.size(); i++) {
        if (i == fuzzed)
            batchOp.noteBatchResponse(*batches[i], response, &trackedErrors);
        else
            noteApplied(&batchOp, *batches[i]);
    }
    for (const std::unique_ptr<ShardError>& stale : trackedErrors.getErrors(ErrorCode::StaleShardVersion)) {
        if (stale->error.getErrCode() != ErrorCode::StaleShardVersion)
            std::abort();
    }
    batches.clear();

    for (int round = 0; !batchOp.isFinished() && round < kMaxRounds; round++) {
        if (!batchOp.targetBatch(targeter, true, &batches).isOK())
            std::abort();
        for (const OwnedWriteBatch& batch : batches)
            noteApplied(&batchOp, *batch);
        batches.clear();
    }

    BatchedCommandResponse clientResponse;
    batchOp.buildClientResponse(&clientResponse);
    expectValidReply(clientResponse.toBSON());
    (void)batchOp.numWriteOpsIn(WriteOpState_Error);
    return 0;
}
