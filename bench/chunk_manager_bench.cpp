// The router's chunk manager over 10,000 and 100,000 chunks: the chunk that
// holds a key and the shards a query reaches, beside a plain
// std::map::upper_bound over the same ranges (the floor a lookup reaches
// for); the chunk of a document, beside std::map::upper_bound of the same
// documents' keys over the chunks' integer upper bounds; a reload of a layout in which 1,000 chunk documents changed, from
// the previous manager, beside a full load of the same layout; and the
// extraction of a document's shard key. The config server is a loopback
// server that answers config.chunks with the documents a diff query asks
// for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_config_server.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"

namespace telvo {
namespace {

const char* const kNs = "bench.chunks";
const OID kEpoch("0123456789abcdef01234567");
constexpr int kKeySpacing = 10;
constexpr int kChangedChunks = 1000;
const char* const kShardNames[] = {"b0", "b1", "b2", "b3"};

BSONObj keyA(int a) {
    return BSONObjBuilder().append("a", a).obj();
}

ShardKeyPattern keyPattern() {
    return ShardKeyPattern(fromjson("{a: 1}"));
}

class BenchCatalog : public CatalogFace {
public:
    explicit BenchCatalog(std::string address) : _address(std::move(address)) {}
    std::string configPrimaryAddress() override {
        return _address;
    }

private:
    std::string _address;
};

// A collection of `chunks` chunks cut every kKeySpacing keys, spread over
// the shards in runs of random length, loaded into a manager.
struct Collection {
    explicit Collection(int chunks) : count(chunks) {
        previousFace = setCatalogFace(std::make_unique<BenchCatalog>(config.host()));
        for (int i = 0; i < 4; ++i)
            shards.push_back(Shard(kShardNames[i], "127.0.0.1:" + std::to_string(40001 + i)));
        for (const Shard& shard : shards)
            shardRegistry.set(shard.getName(), shard, true, true);
        std::mt19937 random(1234);
        const ShardKeyPattern key = keyPattern();
        const ChunkManager owner(kNs, key, false);
        size_t shard = 0;
        for (int i = 0; i < chunks; ++i) {
            if (random() % 4 == 0)
                shard = (shard + 1) % shards.size();
            const BSONObj min = i == 0 ? key.minBound() : keyA(i * kKeySpacing);
            const BSONObj max = i == chunks - 1 ? key.maxBound() : keyA((i + 1) * kKeySpacing);
            docs.push_back(document(owner, min, max, shards[shard], ChunkVersion(1, i, kEpoch)));
            floor.emplace(max, static_cast<int>(shard));
            integerFloor.emplace(i == chunks - 1 ? INT_MAX : (i + 1) * kKeySpacing, static_cast<int>(shard));
        }
        config.setChunks(docs);
        manager = load(nullptr);
    }
    ~Collection() {
        manager.reset();
        for (const Shard& shard : shards)
            shardRegistry.remove(shard.getName());
        ScopedDbConnection::clearGlobalPool();
        setCatalogFace(std::move(previousFace));
    }

    static BSONObj document(const ChunkManager& owner, const BSONObj& min, const BSONObj& max, const Shard& shard,
                            const ChunkVersion& version) {
        const Chunk chunk(&owner, min, max, shard, version);
        BSONObjBuilder doc;
        chunk.writeConfigDocument(doc, version);
        return doc.obj();
    }

    ChunkManagerPtr load(const ChunkManagerPtr& previous) const {
        ChunkManagerPtr next = previous ? std::make_shared<ChunkManager>(previous)
                                        : std::make_shared<ChunkManager>(kNs, keyPattern(), false);
        next->loadExistingRanges(config.host());
        return next;
    }

    // Moves kChangedChunks chunks to the next shard at versions above every
    // current one.
    void changeChunks() {
        const ChunkManager owner(kNs, keyPattern(), false);
        ChunkVersion next(2, 0, kEpoch);
        std::mt19937 random(99);
        for (int n = 0; n < kChangedChunks; ++n) {
            BSONObj& doc = docs[random() % docs.size()];
            const Shard from(doc.getField("shard").str());
            const auto to = (std::find(shards.begin(), shards.end(), from) - shards.begin() + 1) % shards.size();
            doc = document(owner, doc.getObjectField("min").getOwned(), doc.getObjectField("max").getOwned(),
                           shards[to], next);
            next.bumpMinor();
        }
        config.setChunks(docs);
    }

    BSONObj randomKey(std::mt19937& random) const {
        return keyA(static_cast<int>(random() % (static_cast<unsigned>(count) * kKeySpacing)));
    }

    const int count;
    BenchConfigServer config;
    std::unique_ptr<CatalogFace> previousFace;
    std::vector<Shard> shards;
    std::vector<BSONObj> docs;
    std::map<BSONObj, int, KeySetComparator> floor;
    // The chunks' upper bounds as integers, the last one's MaxKey as the
    // largest.
    std::map<int, int> integerFloor;
    ChunkManagerPtr manager;
};

constexpr size_t kKeysPerRun = 4096;  // a power of two: cycled by masking

// kKeysPerRun random keys of the collection, each turned into what the
// benchmark asks with (the key itself, or a query of it).
template <class MakeQuery>
std::vector<BSONObj> randomQueries(const Collection& collection, MakeQuery makeQuery) {
    std::mt19937 random(7);
    std::vector<BSONObj> queries;
    for (size_t i = 0; i < kKeysPerRun; ++i)
        queries.push_back(makeQuery(collection.randomKey(random)));
    return queries;
}

BSONObj keyItself(const BSONObj& key) {
    return key;
}

// Asks ask(query) of each query in turn.
template <class Ask>
void runQueries(benchmark::State& state, const std::vector<BSONObj>& queries, Ask ask) {
    size_t i = 0;
    for (auto _ : state)
        ask(queries[i++ & (kKeysPerRun - 1)]);
    state.SetItemsProcessed(state.iterations());
}

void BM_ChunkManagerFindIntersectingChunk(benchmark::State& state) {
    const Collection collection(static_cast<int>(state.range(0)));
    runQueries(state, randomQueries(collection, keyItself), [&](const BSONObj& key) {
        benchmark::DoNotOptimize(collection.manager->findIntersectingChunk(key));
    });
}
BENCHMARK(BM_ChunkManagerFindIntersectingChunk)->Arg(10000)->Arg(100000);

void BM_ChunkManagerMapUpperBoundOfTheSameRanges(benchmark::State& state) {
    const Collection collection(static_cast<int>(state.range(0)));
    runQueries(state, randomQueries(collection, keyItself), [&](const BSONObj& key) {
        benchmark::DoNotOptimize(collection.floor.upper_bound(key)->second);
    });
}
BENCHMARK(BM_ChunkManagerMapUpperBoundOfTheSameRanges)->Arg(10000)->Arg(100000);

// A document of the collection as the write path routes it: its key among
// fields of no key.
BSONObj documentOfKey(const BSONObj& key) {
    return BSONObjBuilder()
        .append("_id", key.firstElement().numberInt())
        .append("a", key.firstElement().numberInt())
        .append("tag", "an item of the benchmark")
        .obj();
}

void BM_ChunkManagerFindChunkForDoc(benchmark::State& state) {
    const Collection collection(static_cast<int>(state.range(0)));
    runQueries(state, randomQueries(collection, documentOfKey), [&](const BSONObj& doc) {
        benchmark::DoNotOptimize(collection.manager->findChunkForDoc(doc));
    });
}
BENCHMARK(BM_ChunkManagerFindChunkForDoc)->Arg(10000)->Arg(100000);

void BM_ChunkManagerMapUpperBoundOfTheDocumentsKeys(benchmark::State& state) {
    const Collection collection(static_cast<int>(state.range(0)));
    runQueries(state, randomQueries(collection, documentOfKey), [&](const BSONObj& doc) {
        benchmark::DoNotOptimize(collection.integerFloor.upper_bound(doc.getField("a").numberInt())->second);
    });
}
BENCHMARK(BM_ChunkManagerMapUpperBoundOfTheDocumentsKeys)->Arg(10000)->Arg(100000);

void runShardsForQuery(benchmark::State& state, const Collection& collection, const std::vector<BSONObj>& queries) {
    runQueries(state, queries, [&](const BSONObj& query) {
        ShardSet shards;
        collection.manager->getShardsForQuery(shards, query);
        benchmark::DoNotOptimize(shards);
    });
}

// An equality on the shard key: one key's range, as a targeted query asks.
void BM_ChunkManagerGetShardsForQueryEquality(benchmark::State& state) {
    const Collection collection(static_cast<int>(state.range(0)));
    runShardsForQuery(state, collection, randomQueries(collection, keyItself));
}
BENCHMARK(BM_ChunkManagerGetShardsForQueryEquality)->Arg(10000)->Arg(100000);

// A range of 50 keys on the shard key.
void BM_ChunkManagerGetShardsForQueryRange(benchmark::State& state) {
    const Collection collection(static_cast<int>(state.range(0)));
    runShardsForQuery(state, collection, randomQueries(collection, [](const BSONObj& key) {
                          const int low = key.firstElement().numberInt();
                          return BSONObjBuilder()
                              .append("a", BSONObjBuilder().append("$gte", low).append("$lt", low + 50).obj())
                              .obj();
                      }));
}
BENCHMARK(BM_ChunkManagerGetShardsForQueryRange)->Arg(10000)->Arg(100000);

// A reload after kChangedChunks chunk documents changed, from the previous
// manager (incremental) or from nothing.
void runReload(benchmark::State& state, bool incremental) {
    Collection collection(static_cast<int>(state.range(0)));
    collection.changeChunks();
    const ChunkManagerPtr previous = incremental ? collection.manager : ChunkManagerPtr();
    for (auto _ : state)
        benchmark::DoNotOptimize(collection.load(previous));
    state.SetItemsProcessed(state.iterations());
}

void BM_ChunkManagerIncrementalReload(benchmark::State& state) {
    runReload(state, true);
}
BENCHMARK(BM_ChunkManagerIncrementalReload)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ChunkManagerFullLoad(benchmark::State& state) {
    runReload(state, false);
}
BENCHMARK(BM_ChunkManagerFullLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ShardKeyPatternExtractKey(benchmark::State& state) {
    const ShardKeyPattern key(fromjson("{a: 1, 'b.c': 1}"));
    const BSONObj doc = fromjson("{_id: 1, x: 'some text of a field', a: 42, b: {d: 1, c: 'key'}, y: [1, 2, 3]}");
    for (auto _ : state)
        benchmark::DoNotOptimize(key.extractKey(doc));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShardKeyPatternExtractKey);

}  // namespace
}  // namespace telvo
