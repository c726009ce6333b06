// BatchWriteExec: carries one client batched write command through the
// cluster and fills the client's reply. It drives a BatchWriteOp in rounds:
// target the ready writes into per-shard batches, resolve each shard's
// host, send every batch's command before reading any reply (at most one
// command per host per pass), note each reply, tell the targeter of stale
// versions, refresh it, and stop when the batch is finished or gives up
// after more than five rounds in a row without progress.
//
// The targeter, resolver and dispatcher are not owned and outlive the
// executor. Exceptions thrown by them pass to the caller. One thread; no
// lock of its own.
#pragma once

#include <map>
#include <memory>

#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/connection_string.h"
#include "telvo/s/cluster_write/multi_command_dispatch.h"
#include "telvo/s/cluster_write/ns_targeter.h"

namespace telvo {

// Hosts ordered by their text forms.
struct ConnectionStringComp {
    bool operator()(const ConnectionString& a, const ConnectionString& b) const {
        return a.toString() < b.toString();
    }
};

// The "lastOp" and "electionId" of the last reply from a host (zero values
// when the reply carried none).
struct HostWriteTime {
    OpTime opTime;
    OID electionId;
};

using HostOpTimeMap = std::map<ConnectionString, HostWriteTime, ConnectionStringComp>;

struct BatchExecStats {
    void noteHostWrite(const ConnectionString& host, const OpTime& opTime, const OID& electionId) {
        hostWriteTimes[host] = HostWriteTime{opTime, electionId};
    }

    int roundCount = 0;
    int targetErrorCount = 0;
    int resolveErrorCount = 0;
    int staleBatchCount = 0;
    HostOpTimeMap hostWriteTimes;
};

class BatchWriteExec {
public:
    static constexpr int kRoundsWithoutProgressLimit = 5;

    // Bounds on the rounds since a write last completed, and on their time,
    // whatever those rounds report: rounds whose targeter changed or that met
    // a migration's critical section do not count as without progress, so a
    // batch could otherwise retry without end. Past either bound the batch is
    // given up as one without progress. A batch that keeps completing writes
    // (an ordered one completes one write per round) is never cut short.
    struct Limits {
        int maxRoundsWithoutCompletion = 100;
        long long maxMillisWithoutCompletion = 5 * 60 * 1000;
    };

    BatchWriteExec(NSTargeter* targeter, ShardResolver* resolver, MultiCommandDispatch* dispatcher)
        : _targeter(targeter), _resolver(resolver), _dispatcher(dispatcher), _stats(std::make_unique<BatchExecStats>()) {}

    void setLimits(const Limits& limits) {
        _limits = limits;
    }

    void executeBatch(const BatchedCommandRequest& clientRequest, BatchedCommandResponse* clientResponse);

    const BatchExecStats& getStats() const {
        return *_stats;
    }
    // The caller owns the statistics from then on.
    std::unique_ptr<BatchExecStats> takeStats() {
        return std::move(_stats);
    }

private:
    NSTargeter* const _targeter;
    ShardResolver* const _resolver;
    MultiCommandDispatch* const _dispatcher;
    std::unique_ptr<BatchExecStats> _stats;
    Limits _limits;
};

}  // namespace telvo
