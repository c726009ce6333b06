// The router's batch write path. Without a network: the parse and
// serialization of a 1,000-document insert command; and one round of
// BatchWriteOp over 10,000 unordered inserts routed to 10 shards (targeting
// into per-shard batches and noting every shard's reply) beside a loop
// that does the same chunk lookups alone (the floor a round reaches for).
// The chunks are 1,000 key ranges held in a std::map, dealt over the shards
// in turn; each shard carries one version, as the router's targeter gives
// it, or (the "PerChunkVersions" form) each chunk its own, which makes one
// batch per chunk. The router's own targeter (ChunkManagerTargeter) runs
// the same round over a chunk manager of the same chunks, loaded from a
// config server on loopback, beside its manager's chunk lookups alone.
//
// Over loopback, with two test servers as the shards: a 1,000-document
// insert through the router's executor (resolver, multi-command dispatch)
// split over both, beside the same insert command sent to one shard. The
// executor runs twice: with the connections of the process-wide pool as
// they are, which never learn their server's wire versions and so take the
// legacy road (a legacy insert and a last-error query per document), and
// with the pool's connections probing the wire versions, which sends write
// commands. Every iteration starts from empty collections.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_config_server.h"
#include "bench_test_server.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/cluster_write/batch_write_exec.h"
#include "telvo/s/cluster_write/batch_write_op.h"
#include "telvo/s/cluster_write/chunk_manager_targeter.h"
#include "telvo/s/cluster_write/ns_targeter.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/cluster_write/dbclient_multi_command.h"
#include "telvo/s/cluster_write/dbclient_shard_resolver.h"
#include "telvo/s/routing/shard.h"

namespace telvo {
namespace {

constexpr int kCommandDocuments = 1000;
constexpr int kRoundWrites = 10000;
constexpr int kShards = 10;
constexpr int kChunks = 1000;
constexpr int kKeySpace = 1000000;

const OID kEpoch("0123456789abcdef01234567");

std::string benchShardName(int shard) {
    return "shard" + std::to_string(shard);
}

BSONObj insertCommand(int numDocuments) {
    BSONObjBuilder command;
    command.append("insert", "items");
    BSONArrayBuilder documents(command.subarrayStart("documents"));
    for (int i = 0; i < numDocuments; i++) {
        documents.append(BSONObjBuilder()
                             .append("_id", i)
                             .append("x", static_cast<int>((i * 7919LL) % kKeySpace))
                             .append("tag", "an item of the benchmark")
                             .obj());
    }
    documents.done();
    command.appendBool("ordered", false);
    return command.obj();
}

void BM_BatchedInsertParse(benchmark::State& state) {
    const BSONObj command = insertCommand(kCommandDocuments);
    for (auto _ : state) {
        BatchedCommandRequest request(BatchedCommandRequest::BatchType_Insert);
        std::string errMsg;
        if (!request.parseBSON(command, &errMsg))
            state.SkipWithError(errMsg.c_str());
        benchmark::DoNotOptimize(request.sizeWriteOps());
    }
    state.SetItemsProcessed(state.iterations() * kCommandDocuments);
}
BENCHMARK(BM_BatchedInsertParse);

void BM_BatchedInsertToBSON(benchmark::State& state) {
    const BSONObj command = insertCommand(kCommandDocuments);
    BatchedCommandRequest request(BatchedCommandRequest::BatchType_Insert);
    std::string errMsg;
    if (!request.parseBSON(command, &errMsg))
        state.SkipWithError(errMsg.c_str());
    request.setNS("bench.items");
    for (auto _ : state)
        benchmark::DoNotOptimize(request.toBSON().objsize());
    state.SetItemsProcessed(state.iterations() * kCommandDocuments);
}
BENCHMARK(BM_BatchedInsertToBSON);

enum class Versions { kPerShard, kPerChunk };

// Chunk i holds keys from i * (kKeySpace / chunks), on shard i % shards,
// named by shardName.
class MapTargeter : public NSTargeter {
public:
    MapTargeter(Versions versions, int chunks = kChunks, int shards = kShards,
                std::string (*shardName)(int) = &benchShardName, const std::string& ns = "bench.items")
        : _nss(ns) {
        for (int i = 0; i < chunks; i++) {
            const int shard = i % shards;
            const int major = versions == Versions::kPerChunk ? i + 1 : chunks - shards + shard + 1;
            _chunks.emplace(ChunkStart{i * (kKeySpace / chunks), static_cast<std::uint32_t>(i)},
                            ShardEndpoint(shardName(shard), ChunkVersion(major, 0, kEpoch)));
        }
    }

    const ShardEndpoint& lookup(int x) const {
        return chunkFor(x)->second;
    }

    const NamespaceString& getNS() const override {
        return _nss;
    }
    Status targetInsert(const BSONObj& doc, std::unique_ptr<ShardEndpoint>* endpoint) const override {
        *endpoint = std::make_unique<ShardEndpoint>(lookup(doc.getField("x").numberInt()));
        return Status::OK();
    }
    // As the router's targeter does, the endpoint is written into the
    // caller's place without an allocation.
    Status targetInsertInto(const BSONObj& doc, ShardEndpoint* endpoint, bool* targeted) const override {
        *endpoint = lookup(doc.getField("x").numberInt());
        *targeted = true;
        return Status::OK();
    }
    // As a targeter that keeps its endpoints does, the caller is pointed at
    // the chunk's own, numbered by the chunk's position.
    Status targetInsertKept(const BSONObj& doc, ShardEndpoint*, const ShardEndpoint** endpoint,
                            std::uint32_t* number) const override {
        const auto chunk = chunkFor(doc.getField("x").numberInt());
        *endpoint = &chunk->second;
        *number = chunk->first.number;
        return Status::OK();
    }
    // As the router's targeter does, many documents are targeted in one
    // call, each to an endpoint it keeps.
    Status targetInsertsKept(std::span<const BSONObj* const> docs, ShardEndpoint*, const ShardEndpoint** endpoints,
                             std::uint32_t* numbers, std::size_t* numTargeted) const override {
        for (std::size_t i = 0; i < docs.size(); i++) {
            const auto chunk = chunkFor(docs[i]->getField("x").numberInt());
            endpoints[i] = &chunk->second;
            numbers[i] = chunk->first.number;
        }
        *numTargeted = docs.size();
        return Status::OK();
    }
    Status targetUpdate(const BatchedUpdateDocument&, OwnedEndpoints*) const override {
        return Status(ErrorCode::InternalError, "inserts only");
    }
    Status targetDelete(const BatchedDeleteDocument&, OwnedEndpoints*) const override {
        return Status(ErrorCode::InternalError, "inserts only");
    }
    Status targetAll(OwnedEndpoints*) const override {
        return Status(ErrorCode::InternalError, "inserts only");
    }
    void noteCouldNotTarget() override {}
    void noteStaleResponse(const ShardEndpoint&, const BSONObj&) override {}
    Status refreshIfNeeded(bool* wasChanged) override {
        *wasChanged = false;
        return Status::OK();
    }

private:
    // A chunk's first key and its position, the number of its endpoint; in
    // the padding of the key's word, so that the chunks' nodes are no larger
    // than those of a map by the first key alone.
    struct ChunkStart {
        int min;
        std::uint32_t number;
    };
    struct ByMin {
        using is_transparent = void;
        bool operator()(const ChunkStart& a, const ChunkStart& b) const {
            return a.min < b.min;
        }
        bool operator()(int x, const ChunkStart& chunk) const {
            return x < chunk.min;
        }
        bool operator()(const ChunkStart& chunk, int x) const {
            return chunk.min < x;
        }
    };
    using Chunks = std::map<ChunkStart, ShardEndpoint, ByMin>;

    Chunks::const_iterator chunkFor(int x) const {
        return std::prev(_chunks.upper_bound(x));
    }

    NamespaceString _nss;
    Chunks _chunks;
};

std::unique_ptr<BatchedCommandRequest> roundRequest() {
    auto request = std::make_unique<BatchedCommandRequest>(BatchedCommandRequest::BatchType_Insert);
    std::string errMsg;
    request->parseBSON(insertCommand(kRoundWrites), &errMsg);
    request->setNS("bench.items");
    return request;
}

void runBatchWriteOpRound(benchmark::State& state, const NSTargeter& targeter) {
    const auto request = roundRequest();
    for (auto _ : state) {
        BatchWriteOp batchOp;
        batchOp.initClientRequest(request.get());
        OwnedWriteBatches batches;
        if (!batchOp.targetBatch(targeter, false, &batches).isOK())
            state.SkipWithError("targeting failed");
        for (const OwnedWriteBatch& batch : batches) {
            BatchedCommandResponse response;
            response.setOk(1);
            response.setN(static_cast<long long>(batch->getWrites().size()));
            batchOp.noteBatchResponse(*batch, response, nullptr);
        }
        if (!batchOp.isFinished())
            state.SkipWithError("round did not finish the batch");
        benchmark::DoNotOptimize(batchOp.stats().numInserted);
    }
    state.SetItemsProcessed(state.iterations() * kRoundWrites);
}
void batchWriteOpRound(benchmark::State& state, Versions versions) {
    const MapTargeter targeter(versions);
    runBatchWriteOpRound(state, targeter);
}
void BM_BatchWriteOpRound(benchmark::State& state) {
    batchWriteOpRound(state, Versions::kPerShard);
}
BENCHMARK(BM_BatchWriteOpRound)->Unit(benchmark::kMillisecond);
void BM_BatchWriteOpRoundPerChunkVersions(benchmark::State& state) {
    batchWriteOpRound(state, Versions::kPerChunk);
}
BENCHMARK(BM_BatchWriteOpRoundPerChunkVersions)->Unit(benchmark::kMillisecond);

// The anchor: the chunk lookup of every write of the round, read from the
// same documents, and nothing else.
void BM_ChunkLookupsAlone(benchmark::State& state) {
    const MapTargeter targeter(Versions::kPerShard);
    const auto request = roundRequest();
    const BatchedInsertRequest& inserts = *request->getInsertRequest();
    for (auto _ : state) {
        long long sum = 0;
        for (int i = 0; i < kRoundWrites; i++)
            sum += targeter.lookup(inserts.getDocumentsAt(i).getField("x").numberInt()).shardVersion.majorNumber();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRoundWrites);
}
BENCHMARK(BM_ChunkLookupsAlone)->Unit(benchmark::kMillisecond);

// bench.items sharded on {x: 1} in MapTargeter's chunks: chunk i at 1|i on
// shard i % kShards, registered as shards while it lives.
struct ManagedChunks {
    ManagedChunks() {
        const ShardKeyPattern key(BSONObjBuilder().append("x", 1).obj());
        const ChunkManager owner("bench.items", key, false);
        std::vector<BSONObj> docs;
        for (int i = 0; i < kShards; i++) {
            shards.emplace_back(benchShardName(i), "127.0.0.1:" + std::to_string(41001 + i));
            shardRegistry.set(shards.back().getName(), shards.back(), true, true);
        }
        const auto keyX = [](int x) { return BSONObjBuilder().append("x", x).obj(); };
        for (int i = 0; i < kChunks; i++) {
            const BSONObj min = i == 0 ? key.minBound() : keyX(i * (kKeySpace / kChunks));
            const BSONObj max = i == kChunks - 1 ? key.maxBound() : keyX((i + 1) * (kKeySpace / kChunks));
            const ChunkVersion version(1, i, kEpoch);
            const Chunk chunk(&owner, min, max, shards[i % kShards], version);
            BSONObjBuilder doc;
            chunk.writeConfigDocument(doc, version);
            docs.push_back(doc.obj());
        }
        config.setChunks(docs);
        manager = std::make_shared<ChunkManager>("bench.items", key, false);
        manager->loadExistingRanges(config.host());
        targeter.initForTesting(NamespaceString("bench.items"), manager, nullptr);
    }
    ~ManagedChunks() {
        manager.reset();
        for (const Shard& shard : shards)
            shardRegistry.remove(shard.getName());
        ScopedDbConnection::clearGlobalPool();
    }

    BenchConfigServer config;
    std::vector<Shard> shards;
    ChunkManagerPtr manager;
    ChunkManagerTargeter targeter;
};

void BM_BatchWriteOpRoundChunkManagerTargeter(benchmark::State& state) {
    const ManagedChunks chunks;
    runBatchWriteOpRound(state, chunks.targeter);
}
BENCHMARK(BM_BatchWriteOpRoundChunkManagerTargeter)->Unit(benchmark::kMillisecond);

// Its anchor: the manager's chunk lookup of every write of the round.
void BM_ChunkManagerLookupsAlone(benchmark::State& state) {
    const ManagedChunks chunks;
    const auto request = roundRequest();
    const BatchedInsertRequest& inserts = *request->getInsertRequest();
    for (auto _ : state) {
        long long sum = 0;
        for (int i = 0; i < kRoundWrites; i++)
            sum += chunks.manager->findChunkForDoc(inserts.getDocumentsAt(i))->lastmodVersion().majorNumber();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRoundWrites);
}
BENCHMARK(BM_ChunkManagerLookupsAlone)->Unit(benchmark::kMillisecond);

constexpr char kClusterDb[] = "benchcw";
constexpr char kClusterNs[] = "benchcw.items";
constexpr int kClusterShards = 2;

std::string clusterShardName(int shard) {
    return "benchCwShard" + std::to_string(shard);
}

// The two shard servers, started on the first use and registered with the
// process's shard registry; null when either did not start. They stop when
// the program ends.
std::vector<std::unique_ptr<BenchTestServer>>* clusterShards() {
    static std::vector<std::unique_ptr<BenchTestServer>> started;
    static const bool allListening = [] {
        for (int i = 0; i < kClusterShards; i++) {
            started.push_back(std::make_unique<BenchTestServer>("batch_write_shard" + std::to_string(i)));
            if (started.back()->port() == 0)
                return false;
            shardRegistry.set(clusterShardName(i), Shard(clusterShardName(i), started.back()->host()), true, true);
        }
        return true;
    }();
    return allListening ? &started : nullptr;
}

// Connections to the first count shard servers, started when needed; none,
// with the benchmark skipped, when a server did not start or cannot be
// reached.
std::vector<std::unique_ptr<DBClientConnection>> connectToShards(benchmark::State& state, int count) {
    std::vector<std::unique_ptr<DBClientConnection>> connections;
    auto* shards = clusterShards();
    if (!shards) {
        state.SkipWithError("the shard servers did not start");
        return connections;
    }
    for (int i = 0; i < count; i++) {
        auto connection = std::make_unique<DBClientConnection>();
        std::string errmsg;
        if (!connection->connect(HostAndPort("127.0.0.1", shards->at(i)->port()), errmsg)) {
            state.SkipWithError(("cannot connect to a shard server: " + errmsg).c_str());
            return {};
        }
        connections.push_back(std::move(connection));
    }
    return connections;
}

std::unique_ptr<BatchedCommandRequest> clusterRequest() {
    auto request = std::make_unique<BatchedCommandRequest>(BatchedCommandRequest::BatchType_Insert);
    std::string errMsg;
    request->parseBSON(insertCommand(kCommandDocuments), &errMsg);
    request->setNS(kClusterNs);
    return request;
}

// Empties the collection on every shard, outside the timing.
bool emptyClusterCollections(benchmark::State& state,
                             const std::vector<std::unique_ptr<DBClientConnection>>& connections) {
    state.PauseTiming();
    bool emptied = true;
    for (const std::unique_ptr<DBClientConnection>& connection : connections) {
        connection->remove(kClusterNs, BSONObj());
        emptied = emptied && connection->getLastError(std::string(kClusterDb)).empty();
    }
    state.ResumeTiming();
    return emptied;
}

void clusterInsert(benchmark::State& state) {
    const auto connections = connectToShards(state, kClusterShards);
    if (connections.empty())
        return;
    MapTargeter targeter(Versions::kPerShard, kClusterShards, kClusterShards, &clusterShardName, kClusterNs);
    const auto request = clusterRequest();
    for (auto _ : state) {
        if (!emptyClusterCollections(state, connections)) {
            state.SkipWithError("cannot empty the collections");
            break;
        }
        DBClientShardResolver resolver;
        DBClientMultiCommand dispatcher;
        BatchWriteExec exec(&targeter, &resolver, &dispatcher);
        BatchedCommandResponse response;
        exec.executeBatch(*request, &response);
        if (response.getOk() != 1 || response.getN() != kCommandDocuments || response.isErrDetailsSet()) {
            state.SkipWithError(("the cluster insert failed: " + response.toString()).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCommandDocuments);
}

void BM_ClusterInsertTwoShards(benchmark::State& state) {
    ScopedDbConnection::clearGlobalPool();
    clusterInsert(state);
}
BENCHMARK(BM_ClusterInsertTwoShards)->Unit(benchmark::kMillisecond);

// The anchor: the same 1,000 documents as one insert command to one shard.
void BM_InsertCommandOneShard(benchmark::State& state) {
    const auto connections = connectToShards(state, 1);
    if (connections.empty())
        return;
    const BSONObj command = insertCommand(kCommandDocuments);
    for (auto _ : state) {
        if (!emptyClusterCollections(state, connections)) {
            state.SkipWithError("cannot empty the collection");
            break;
        }
        BSONObj reply;
        connections.front()->runCommand(kClusterDb, command, reply);
        if (reply.getField("n").numberInt() != kCommandDocuments || reply.hasFieldNamed("writeErrors")) {
            state.SkipWithError(("the insert command failed: " + reply.toString()).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCommandDocuments);
}
BENCHMARK(BM_InsertCommandOneShard)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
