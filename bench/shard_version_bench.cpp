// The shard-version check of one operation (shardVersionOk): with sharding
// off, as the tool and every unsharded server run it; on a router's
// connection whose declared version is current; and on one whose version is
// stale, which builds the refusal's text. Beside them the anchor: the two
// lookups the check cannot do without (the connection's declared version,
// the shard's version under a mutex) in plain standard containers.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench_initializers.h"
#include "telvo/bson/json.h"
#include "telvo/db/operation/client.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace {

const char kNs[] = "bench.sharded";
const OID kEpoch("5a00000000000000000000b1");

// The process's sharding state enabled with kNs at 3|2, and this thread's
// connection in shard mode with declared; all undone at the end.
class ShardedConnection {
public:
    explicit ShardedConnection(const ChunkVersion& declared) {
        ensureBenchInitializers();
        Client::initThread("shardVersionBench");
        shardingState.enable("cfg.example:27019");
        shardingState.setShardName("shard0000");
        const RangeList chunks{{sharding_test::minKeyA(), sharding_test::maxKeyA()}};
        std::shared_ptr<CollectionMetadata> metadata(CollectionMetadataFiller::make(
            fromjson("{a: 1}"), chunks, RangeList(), ChunkVersion(3, 2, kEpoch), ChunkVersion(3, 2, kEpoch)));
        shardingState.setMetadataLoadForTesting(
            [metadata](const std::string&, const std::string&, const CollectionMetadata*,
                       std::shared_ptr<CollectionMetadata>* loaded) {
                *loaded = metadata;
                return Status::OK();
            });
        ChunkVersion latest;
        massert(0, "could not install the bench metadata", shardingState.refreshMetadataNow(kNs, &latest).isOK());
        ShardedConnectionInfo::get(true)->setVersion(kNs, declared);
    }
    ~ShardedConnection() {
        ShardedConnectionInfo::reset();
        shardingState.setMetadataLoadForTesting(nullptr);
        shardingState.resetShardingState();
        Client::detachThread("");
    }
};

void runCheck(benchmark::State& state, bool expected) {
    const std::string ns = kNs;
    for (auto _ : state) {
        std::string errmsg;
        ChunkVersion received;
        ChunkVersion wanted;
        const bool ok = shardVersionOk(ns, errmsg, received, wanted);
        if (ok != expected) {
            state.SkipWithError("unexpected answer of the version check");
            break;
        }
        benchmark::DoNotOptimize(errmsg);
    }
}

void BM_ShardVersionOk_ShardingOff(benchmark::State& state) {
    runCheck(state, true);
}
BENCHMARK(BM_ShardVersionOk_ShardingOff);

void BM_ShardVersionOk_CurrentVersion(benchmark::State& state) {
    ShardedConnection connection(ChunkVersion(3, 0, kEpoch));
    runCheck(state, true);
}
BENCHMARK(BM_ShardVersionOk_CurrentVersion);

void BM_ShardVersionOk_StaleVersion(benchmark::State& state) {
    ShardedConnection connection(ChunkVersion(2, 0, kEpoch));
    runCheck(state, false);
}
BENCHMARK(BM_ShardVersionOk_StaleVersion);

// The anchor: a thread-local map of declared versions and a map of shard
// versions under a std::mutex, one lookup each and the comparison.
void BM_ShardVersionOk_AnchorTwoLookups(benchmark::State& state) {
    thread_local std::map<std::string, ChunkVersion> declared{{kNs, ChunkVersion(3, 0, kEpoch)}};
    std::mutex mutex;
    const std::map<std::string, ChunkVersion> shardVersions{{kNs, ChunkVersion(3, 2, kEpoch)}};
    const std::string ns = kNs;
    for (auto _ : state) {
        const ChunkVersion received = declared.find(ns)->second;
        ChunkVersion wanted;
        {
            std::lock_guard<std::mutex> guard(mutex);
            wanted = shardVersions.find(ns)->second;
        }
        benchmark::DoNotOptimize(received.writeCompatible(wanted));
    }
}
BENCHMARK(BM_ShardVersionOk_AnchorTwoLookups);

}  // namespace
}  // namespace telvo
