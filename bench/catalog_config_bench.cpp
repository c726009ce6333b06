// A database configuration's chunk-manager lookup with a reload check over
// a collection of 1,000 chunks on a loopback config server: the check when
// the version has not changed (one read of the newest chunk) beside that
// one indexed read alone, and a burst of 16 threads that ask with the same
// stale version, which loads the changed chunks once for all of them
// (counter "loads" per burst).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_chunk_documents.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/platform/thread.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/routing/shard.h"

namespace telvo {
namespace {

const char* const kCatalogBenchNs = "catbench.coll";
const OID kCatalogBenchEpoch("0123456789abcdef0123beef");
constexpr int kCatalogBenchChunks = 1000;
constexpr int kBurstThreads = 16;

BSONObj catalogBenchChunk(const ChunkManager& owner, int i, const ChunkVersion& version) {
    const ShardKeyPattern& key = owner.getShardKey();
    const BSONObj min = i == 0 ? key.minBound() : BSONObjBuilder().append("a", i * 10).obj();
    const BSONObj max =
        i == kCatalogBenchChunks - 1 ? key.maxBound() : BSONObjBuilder().append("a", (i + 1) * 10).obj();
    const Chunk chunk(&owner, min, max, Shard("cb0", "127.0.0.1:1"), version);
    BSONObjBuilder doc;
    chunk.writeConfigDocument(doc, version);
    return doc.obj();
}

// The config server: the database and collection documents, the newest
// chunk for a sorted single read, the chunks at or above a diff query's
// "lastmod" $gte. It counts the diff queries, the chunk loads.
class CatalogBenchConfigServer {
public:
    CatalogBenchConfigServer() : _server([this](const LoopbackRequest& r) { return answer(r); }) {}

    // The layout: every chunk at versions 1|0 ... ; extra chunks changed
    // after it (their versions above).
    void setChunks(int changed) {
        const ChunkManager owner(kCatalogBenchNs, ShardKeyPattern(fromjson("{a: 1}")), false);
        std::vector<BSONObj> docs;
        ChunkVersion version(1, 0, kCatalogBenchEpoch);
        for (int i = 0; i < kCatalogBenchChunks; i++) {
            docs.push_back(catalogBenchChunk(owner, i, version));
            version.bumpMinor();
        }
        for (int i = 0; i < changed; i++) {
            docs[i] = catalogBenchChunk(owner, i, version);
            version.bumpMinor();
        }
        sortChunksByLastmod(docs);
        std::lock_guard<std::mutex> lk(_mutex);
        _chunks = std::move(docs);
    }
    int loads() const {
        return _loads.load();
    }
    std::string host() const {
        return _server.hostText();
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        std::lock_guard<std::mutex> lk(_mutex);
        if (asked.ns == "config.databases") {
            a.replies.push_back(client_test::replyFrame(
                {fromjson("{_id: 'catbench', partitioned: true, primary: 'cb0'}")}));
        } else if (asked.ns == "config.collections") {
            BSONObjBuilder doc;
            doc.append("_id", kCatalogBenchNs);
            doc.append("key", fromjson("{a: 1}"));
            doc.appendBool("unique", false);
            doc.append("lastmodEpoch", kCatalogBenchEpoch);
            doc.appendBool("dropped", false);
            a.replies.push_back(client_test::replyFrame({doc.obj()}));
        } else if (asked.ns == "config.chunks") {
            const BSONObj filter = asked.query.getObjectField("query");
            const BSONElement from = filter.getObjectField("lastmod").getField("$gte");
            if (from.eoo()) {
                a.replies.push_back(client_test::replyFrame({_chunks.back()}));
            } else {
                ++_loads;
                a.replies.push_back(client_test::replyFrame(chunksFromLastmod(_chunks, from)));
            }
        } else {
            a.replies.push_back(client_test::commandReply("{ok: 1}"));
        }
        return a;
    }

    std::mutex _mutex;
    std::vector<BSONObj> _chunks;
    std::atomic<int> _loads{0};
    LoopbackTestServer _server;
};

struct CatalogBenchFixture {
    CatalogBenchFixture() {
        shardRegistry.set("cb0", Shard("cb0", "127.0.0.1:1"), true, true);
        config.setChunks(0);
        configServer.init(config.host());
        db = std::make_shared<DBConfig>("catbench");
        db->load();
    }
    ~CatalogBenchFixture() {
        db.reset();
        shardRegistry.remove("cb0");
        ScopedDbConnection::clearGlobalPool();
    }
    CatalogBenchConfigServer config;
    DBConfigPtr db;
};

void BM_GetChunkManagerUnchanged(benchmark::State& state) {
    CatalogBenchFixture fixture;
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture.db->getChunkManager(kCatalogBenchNs, true));
}
BENCHMARK(BM_GetChunkManagerUnchanged);

// The anchor: the one indexed read of the newest chunk that the check makes.
void BM_NewestChunkRead(benchmark::State& state) {
    CatalogBenchFixture fixture;
    for (auto _ : state) {
        ScopedDbConnection conn(fixture.config.host(), 30.0);
        Query newest(BSONObjBuilder().append("ns", kCatalogBenchNs).obj());
        newest.sort("lastmod", -1);
        benchmark::DoNotOptimize(conn->findOne("config.chunks", newest));
        conn.done();
    }
}
BENCHMARK(BM_NewestChunkRead);

void BM_StaleBurstOf16Threads(benchmark::State& state) {
    CatalogBenchFixture fixture;
    int bursts = 0;
    int loads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.config.setChunks(0);
        fixture.db->load();
        fixture.config.setChunks(1 + bursts % 10);
        const int loadsBefore = fixture.config.loads();
        state.ResumeTiming();

        std::vector<platform::Thread> threads;
        for (int t = 0; t < kBurstThreads; t++)
            threads.emplace_back([&] { benchmark::DoNotOptimize(fixture.db->getChunkManager(kCatalogBenchNs, true)); });
        for (platform::Thread& thread : threads)
            thread.join();

        state.PauseTiming();
        loads += fixture.config.loads() - loadsBefore;
        ++bursts;
        state.ResumeTiming();
    }
    state.counters["loads"] = benchmark::Counter(loads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StaleBurstOf16Threads)->UseRealTime();

}  // namespace
}  // namespace telvo
