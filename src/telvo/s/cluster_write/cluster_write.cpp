/*
 * Checks a batch, answers a malformed one at once with a filled-in reply, and passes the rest to
 * one of two helpers that build what they need on the stack for that call. Both helpers write
 * straight into the caller's reply. The catalog's single inserts, updates and removes come in
 * through a face registered during static initialisation; they are wrapped as one-write batches,
 * take the same path with auto-split off, and have their reply turned into a Status. Auto-split
 * works after the reply is filled, from the byte counts the targeter gathered, so its failures are
 * logged and leave the reply as it was.
 */
#include "telvo/s/cluster_write/cluster_write.h"

#include <memory>

#include "telvo/db/namespace_string.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/cluster_write/batch_write_exec.h"
#include "telvo/s/cluster_write/chunk_manager_targeter.h"
#include "telvo/s/cluster_write/config_coordinator.h"
#include "telvo/s/cluster_write/dbclient_multi_command.h"
#include "telvo/s/cluster_write/dbclient_shard_resolver.h"
#include "telvo/s/routing/chunk.h"

namespace telvo {
namespace {

// Clears the reply first, so nothing from an earlier use stays beside the error. withN decides
// whether "n: 0" is present at all: namespace errors carry it, the InvalidOptions refusals do not.
void fillError(BatchedCommandResponse* response, ErrorCode::Error code, const std::string& message, bool withN) {
    response->clear();
    response->setOk(0);
    if (withN)
        response->setN(0);
    response->setErrCode(code);
    response->setErrMessage(message);
}

void configWrite(const BatchedCommandRequest& request, BatchedCommandResponse* response, bool fsyncCheck) {
    DBClientMultiCommand dispatcher;
    // The address is read again for each write, so the host list follows the setting as it is now.
    // The dispatcher is declared first because the coordinator keeps a pointer to it.
    ConfigCoordinator coordinator(&dispatcher, configHostList(configServer.serverAddress()));
    coordinator.executeBatch(request, response, fsyncCheck);
}

// Targets by getTargetingNS, which for an index insert is the collection to be indexed and not the
// system.indexes collection the document is written to.
void shardWrite(const BatchedCommandRequest& request, BatchedCommandResponse* response, bool autoSplit) {
    ChunkManagerTargeter targeter;
    const std::string targetingNS = request.getTargetingNS();
    const Status initStatus = targeter.init(NamespaceString(targetingNS));
    // Only logged, and the batch still runs: a targeter without metadata refuses its targeting
    // calls, and that error is what the executor has to report.
    if (!initStatus.isOK()) {
        warning() << "could not initialize targeter for" << (request.isInsertIndexRequest() ? " index" : "")
                  << " write op in collection " << targetingNS;
    }
    DBClientShardResolver resolver;
    DBClientMultiCommand dispatcher;
    BatchWriteExec exec(&targeter, &resolver, &dispatcher);
    exec.executeBatch(request, response);
    // Has to follow executeBatch, since the stats fill up while the writes are being targeted.
    if (autoSplit)
        autoSplitChunks(request.getNS(), *targeter.getStats());
}

// Runs the one-write request and answers its Status; the reply goes to
// response when given.
Status runOneWrite(BatchedCommandRequest& request, const std::string& ns, const BSONObj& writeConcern,
                   BatchedCommandResponse* response) {
    request.setNS(ns);
    // An empty BSON document takes 5 bytes, a 4-byte length and a terminator. An empty write
    // concern is thus left unset on the request, and the config check on write concerns is
    // skipped.
    if (writeConcern.objsize() > 5)
        request.setWriteConcern(writeConcern);
    // Stands in when the caller passes no response, because clusterWrite needs a reply to fill and
    // the Status is read from it.
    BatchedCommandResponse localResponse;
    BatchedCommandResponse* reply = response ? response : &localResponse;
    clusterWrite(request, reply, false);
    return responseToStatus(*reply);
}

// The cluster write path as the catalog's writes to the config collections.
class ClusterWriteFaceOfThisProcess : public ClusterWriteFace {
public:
    Status insert(const std::string& ns, const BSONObj& doc, const BSONObj& writeConcern,
                  BatchedCommandResponse* response) override {
        auto insertRequest = std::make_unique<BatchedInsertRequest>();
        insertRequest->addToDocuments(doc);
        BatchedCommandRequest request(insertRequest.release());
        return runOneWrite(request, ns, writeConcern, response);
    }
    Status update(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert, bool multi,
                  const BSONObj& writeConcern, BatchedCommandResponse* response) override {
        // Ownership moves inwards to outwards by release(): the update document to the update
        // request, then that to the batched request. After each release nothing here frees the
        // object.
        auto updateDoc = std::make_unique<BatchedUpdateDocument>();
        updateDoc->setQuery(query);
        updateDoc->setUpdateExpr(update);
        updateDoc->setUpsert(upsert);
        updateDoc->setMulti(multi);
        auto updateRequest = std::make_unique<BatchedUpdateRequest>();
        updateRequest->addToUpdates(updateDoc.release());
        BatchedCommandRequest request(updateRequest.release());
        return runOneWrite(request, ns, writeConcern, response);
    }
    Status remove(const std::string& ns, const BSONObj& query, int limit, const BSONObj& writeConcern,
                  BatchedCommandResponse* response) override {
        auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
        deleteDoc->setQuery(query);
        deleteDoc->setLimit(limit);
        auto deleteRequest = std::make_unique<BatchedDeleteRequest>();
        deleteRequest->addToDeletes(deleteDoc.release());
        BatchedCommandRequest request(deleteRequest.release());
        return runOneWrite(request, ns, writeConcern, response);
    }
};

// The constant exists to run the lambda before main, so the face is in place by the time the
// catalog makes its first write. It takes effect in programs that link this object file.
const bool clusterWriteFaceRegistered = [] {
    setClusterWriteFace(std::make_unique<ClusterWriteFaceOfThisProcess>());
    return true;
}();

}  // namespace

bool isAcceptableConfigWriteConcern(const BSONObj& writeConcern) {
    const BSONElement w = writeConcern.getField("w");
    // eoo marks a missing field, so {} and {j: true} both pass.
    if (w.eoo())
        return true;
    // The cast drops the fraction: 1.9 becomes 1 and passes, 2.0 does not.
    if (w.type() == NumberDouble)
        return static_cast<int>(w.numberDouble()) <= 1;
    // Keeps the low 32 bits: 4294967297 is 2^32 + 1, becomes 1 and passes, while 2 stays 2 and is
    // refused.
    if (w.type() == NumberInt || w.type() == NumberLong)
        return static_cast<int>(static_cast<std::uint32_t>(w.numberLong())) <= 1;
    return w.type() == String && w.str() == "majority";
}

std::vector<ConnectionString> configHostList(const std::string& configServerAddress) {
    // "a:1,b:2,c:3" is split into three strings, one per host. An address that does not come out
    // as SYNC is kept whole as the single entry.
    const ConnectionString configConnString(configServerAddress, ConnectionString::SYNC);
    std::vector<ConnectionString> hosts;
    if (configConnString.type() == ConnectionString::SYNC) {
        for (const HostAndPort& host : configConnString.getServers())
            hosts.emplace_back(host);
    } else {
        hosts.push_back(configConnString);
    }
    return hosts;
}

// The first check that fails fills the reply and returns, so a refused request never gets to a
// server. Index inserts are checked first for the collection they index and then, like other
// writes, for the namespace they are written to.
void clusterWrite(const BatchedCommandRequest& request, BatchedCommandResponse* response, bool autoSplit) {
    if (request.isInsertIndexRequest()) {
        // One request has one targeting namespace, whereas two index documents could name two
        // collections, such as test.a and test.b.
        if (request.sizeWriteOps() != 1) {
            fillError(response, ErrorCode::InvalidOptions, "invalid batch request for index creation", false);
            return;
        }
        const std::string targetingNS = request.getTargetingNS();
        const NamespaceString indexedNss(targetingNS);
        // A collection name with a '$' can be named but never indexed.
        if (!indexedNss.isValidNamespace() || !NamespaceString::isValidCollectionName(indexedNss.coll())) {
            fillError(response, ErrorCode::InvalidNamespace, targetingNS + " is not a valid namespace to index",
                      true);
            return;
        }
    }
    const NamespaceString nss(request.getNS());
    if (!nss.isValidNamespace()) {
        fillError(response, ErrorCode::InvalidNamespace, request.getNS() + " is not a valid namespace", true);
        return;
    }
    // Decided by the database of the namespace written to. On this path autoSplit is ignored, and
    // a request without a write concern passes the second condition.
    if (nss.db() == "config" || nss.db() == "admin") {
        if (request.sizeWriteOps() != 1 ||
            (request.isWriteConcernSet() && !isAcceptableConfigWriteConcern(request.getWriteConcern()))) {
            fillError(response, ErrorCode::InvalidOptions, "invalid batch request for config write", false);
            return;
        }
        configWrite(request, response, request.isVerboseWC());
        return;
    }
    shardWrite(request, response, autoSplit);
}

void autoSplitChunks(const std::string& ns, const TargetingStats& stats) {
    if (!Chunk::autoSplitEnabled)
        return;
    DBConfigPtr config;
    // The write is already done and answered by now, so a failed lookup ends the check with a
    // warning and does not reach the caller.
    try {
        config = grid.getDBConfig(ns, true, "");
    } catch (const DBException& e) {
        warning() << "failed to get database config for " << ns << " while checking for auto-split: "
                  << causedBy(e);
        return;
    }
    if (!config)
        return;
    ChunkManagerPtr manager;
    ShardPtr primary;
    config->getChunkManagerOrPrimary(ns, manager, primary);
    // A collection without a chunk manager is not sharded and has no chunks to split.
    if (!manager)
        return;
    // Each minimum key is looked up in the manager fetched just above, not in the one used for
    // targeting. If a lookup throws, the whole check ends and the remaining chunks are not looked
    // at.
    for (const auto& [minKey, bytesWritten] : stats.chunkSizeDeltas) {
        ChunkPtr chunk;
        try {
            chunk = manager->findIntersectingChunk(minKey);
        } catch (const AssertionException& e) {
            warning() << "could not find chunk while checking for auto-split: " << causedBy(e);
            return;
        }
        chunk->checkAutoSplit(bytesWritten);
    }
}

// Takes the first failure in a fixed order. A reply with ok 0 answers its own code even when it
// also holds write errors; with ok 1, write errors 11000 and 2 and a write-concern error 64, the
// answer is the one for 11000.
Status responseToStatus(const BatchedCommandResponse& response) {
    if (response.getOk() != 1)
        return Status(exceptionCodeToErrorCode(response.getErrCode()), response.getErrMessage());
    if (response.isErrDetailsSet() && response.sizeErrDetails() > 0) {
        const WriteErrorDetail* error = response.getErrDetailsAt(0);
        return Status(exceptionCodeToErrorCode(error->getErrCode()), error->getErrMessage());
    }
    if (const WCErrorDetail* wcError = response.getWriteConcernError())
        return Status(exceptionCodeToErrorCode(wcError->getErrCode()), wcError->getErrMessage());
    return Status::OK();
}

}  // namespace telvo
