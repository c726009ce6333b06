/*
 * Works in three nested loops: a round, which targets and later refreshes; a pass, which sends
 * commands; and a reply loop, which empties that pass. The states of the writes live in a
 * BatchWriteOp local to the call, and the counters kept beside it decide when to give up. A batch
 * moves from its slot in the round's list to the map by host and from there to the reply loop, so
 * an empty slot means its batch has been dealt with. Statistics belong to the executor and add up
 * over calls, so no call may follow takeStats.
 */
#include "telvo/s/cluster_write/batch_write_exec.h"

#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/cluster_write/batch_write_op.h"

namespace telvo {
namespace {

// Sets the code and the text alone, no index: these errors speak for a whole batch or command, not
// for one write.
WriteErrorDetail errorFromStatus(const Status& status) {
    WriteErrorDetail error;
    error.setErrCode(status.code());
    error.setErrMessage(status.reason());
    return error;
}

}  // namespace

void BatchWriteExec::executeBatch(const BatchedCommandRequest& clientRequest, BatchedCommandResponse* clientResponse) {
    BatchWriteOp batchOp;
    batchOp.initClientRequest(&clientRequest);

    // Stays false until a round fails to target, then true for the rest of the command: the first
    // failure gets another try after a refresh.
    bool recordTargetErrors = false;
    int rounds = 0;
    int numCompletedOps = 0;
    int numRoundsWithoutProgress = 0;
    int numRoundsWithoutCompletion = 0;
    long long lastCompletionMillis = monotonicMillis();

    while (!batchOp.isFinished()) {
        OwnedWriteBatches batches;
        const Status targetStatus = batchOp.targetBatch(*_targeter, recordTargetErrors, &batches);
        if (!targetStatus.isOK()) {
            _targeter->noteCouldNotTarget();
            recordTargetErrors = true;
            _stats->targetErrorCount++;
        }

        bool metadataChanging = false;
        // Goes down when a host cannot be resolved, so the passes end once each batch is either
        // sent or failed. With batches for hosts A, A and B, the first pass sends two and the
        // second sends one.
        std::size_t numToSend = batches.size();
        std::size_t numSent = 0;
        while (numSent != numToSend) {
            std::map<ConnectionString, OwnedWriteBatch, ConnectionStringComp> pendingByHost;
            for (OwnedWriteBatch& batch : batches) {
                if (!batch)
                    continue;
                ConnectionString shardHost;
                const Status resolveStatus = _resolver->chooseWriteHost(batch->getEndpoint().shardName, &shardHost);
                if (!resolveStatus.isOK()) {
                    _stats->resolveErrorCount++;
                    batchOp.noteBatchError(*batch, errorFromStatus(resolveStatus));
                    batch.reset();
                    numToSend--;
                    continue;
                }
                // The host already has a command in this pass; the batch keeps its slot and is
                // looked at again in the next one.
                if (pendingByHost.count(shardHost))
                    continue;

                BatchedCommandRequest request(clientRequest.getBatchType());
                batchOp.buildBatchRequest(*batch, &request);
                const std::string ns = request.getNS();
                // The split is at the first dot, so "a.b.c" gives database "a" and collection
                // "b.c"; a name without a dot leaves both empty.
                const std::string::size_type dot = ns.find('.');
                const std::string dbName = dot == std::string::npos ? std::string() : ns.substr(0, dot);
                request.setNS(dot == std::string::npos ? std::string() : ns.substr(dot + 1));
                _dispatcher->addCommand(shardHost, dbName, request);
                pendingByHost.emplace(shardHost, std::move(batch));
            }

            _dispatcher->sendAll();
            numSent += pendingByHost.size();

            while (_dispatcher->numPending() > 0) {
                ConnectionString shardHost;
                BatchedCommandResponse response;
                const Status recvStatus = _dispatcher->recvAny(&shardHost, &response);
                // The lookup comes before the status is tested, so recvAny has to name the host
                // for a failed receive too. The entry stays in the map with a null batch once
                // taken, which makes a second reply from that host trip the assertion.
                auto pending = pendingByHost.find(shardHost);
                massert(17291, "reply from a host no command of this pass went to: " + shardHost.toString(),
                        pending != pendingByHost.end() && pending->second);
                OwnedWriteBatch batch = std::move(pending->second);

                if (!recvStatus.isOK()) {
                    batchOp.noteBatchError(*batch, errorFromStatus(recvStatus));
                    continue;
                }

                TrackedErrors trackedErrors;
                trackedErrors.startTracking(ErrorCode::StaleShardVersion);
                batchOp.noteBatchResponse(*batch, response, &trackedErrors);

                const TrackedErrors::ShardErrors& staleErrors = trackedErrors.getErrors(ErrorCode::StaleShardVersion);
                if (!staleErrors.empty()) {
                    for (const std::unique_ptr<ShardError>& stale : staleErrors) {
                        _targeter->noteStaleResponse(stale->endpoint, stale->error.isErrInfoSet()
                                                                          ? stale->error.getErrInfo()
                                                                          : BSONObj());
                    }
                    _stats->staleBatchCount++;
                    // The last stale error alone decides whether this round counts as held up by a
                    // migration.
                    const WriteErrorDetail& last = staleErrors.back()->error;
                    if (last.isErrInfoSet() && last.getErrInfo().getField("inCriticalSection").trueValue())
                        metadataChanging = true;
                }
                _stats->noteHostWrite(shardHost, response.isLastOpSet() ? response.getLastOp() : OpTime(),
                                      response.isElectionIdSet() ? response.getElectionId() : OID());
            }
        }

        rounds++;
        _stats->roundCount++;
        if (batchOp.isFinished())
            break;

        bool targeterChanged = false;
        const Status refreshStatus = _targeter->refreshIfNeeded(&targeterChanged);
        if (!refreshStatus.isOK())
            warning() << "could not refresh targeter" << causedBy(refreshStatus.reason());

        const int currCompletedOps = batchOp.numWriteOpsIn(WriteOpState_Completed);
        if (currCompletedOps == numCompletedOps && !targeterChanged && !metadataChanging)
            numRoundsWithoutProgress++;
        else
            numRoundsWithoutProgress = 0;
        // Unlike the counter above, this one ignores targeter changes and critical sections, so it
        // bounds the retries those would keep going.
        if (currCompletedOps == numCompletedOps) {
            numRoundsWithoutCompletion++;
        } else {
            numRoundsWithoutCompletion = 0;
            lastCompletionMillis = monotonicMillis();
        }
        numCompletedOps = currCompletedOps;

        // These comparisons include the bound: a limit of 12 rounds ends in the twelfth, a time
        // limit of 0 in the first. The progress counter must exceed 5, so it ends the batch in the
        // sixth idle round in a row.
        const bool pastLimits = numRoundsWithoutCompletion >= _limits.maxRoundsWithoutCompletion ||
                                monotonicMillis() - lastCompletionMillis >= _limits.maxMillisWithoutCompletion;
        if (numRoundsWithoutProgress > kRoundsWithoutProgressLimit || pastLimits) {
            const std::string message = "no progress was made executing batch write op in " + clientRequest.getNS() +
                                        " after " + std::to_string(kRoundsWithoutProgressLimit) + " rounds (" +
                                        std::to_string(numCompletedOps) + " ops completed in " +
                                        std::to_string(rounds) + " rounds total)";
            batchOp.abortBatch(errorFromStatus(Status(ErrorCode::NoProgressMade, message)));
            break;
        }
    }

    batchOp.buildClientResponse(clientResponse);
}

}  // namespace telvo
