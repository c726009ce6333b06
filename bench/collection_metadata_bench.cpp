// A shard's collection metadata owning 10,000 and 100,000 separate chunks
// (no two touch, so each is a run of its own): keyBelongsToMe of a random
// shard key, as the shard filter asks it once per document, beside a plain
// std::map::upper_bound over the same ranges (the floor such a lookup
// reaches for).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/chunk_version.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"

namespace telvo {
namespace {

// Chunk i is [a: i * kChunkSpacing, a: i * kChunkSpacing + kChunkWidth).
constexpr int kChunkSpacing = 20;
constexpr int kChunkWidth = 10;
constexpr size_t kKeysPerRun = 4096;  // a power of two: cycled by masking

BSONObj benchKeyA(int a) {
    return BSONObjBuilder().append("a", a).obj();
}

struct OwnedChunks {
    explicit OwnedChunks(int count) {
        RangeList chunks;
        for (int i = 0; i < count; ++i) {
            chunks.emplace_back(benchKeyA(i * kChunkSpacing), benchKeyA(i * kChunkSpacing + kChunkWidth));
            floor.emplace(chunks.back().first, chunks.back().second);
        }
        const ChunkVersion version(1, count, OID("0123456789abcdef01234567"));
        metadata = CollectionMetadataFiller::make(fromjson("{a: 1}"), chunks, {}, version, version);
        std::mt19937 random(7);
        for (size_t i = 0; i < kKeysPerRun; ++i)
            keys.push_back(benchKeyA(static_cast<int>(random() % (static_cast<unsigned>(count) * kChunkSpacing))));
    }

    std::unique_ptr<CollectionMetadata> metadata;
    std::map<BSONObj, BSONObj, KeySetComparator> floor;
    std::vector<BSONObj> keys;
};

void BM_CollectionMetadataKeyBelongsToMe(benchmark::State& state) {
    const OwnedChunks owned(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(owned.metadata->keyBelongsToMe(owned.keys[i++ & (kKeysPerRun - 1)]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectionMetadataKeyBelongsToMe)->Arg(10000)->Arg(100000);

void BM_CollectionMetadataMapUpperBoundOfTheSameRanges(benchmark::State& state) {
    const OwnedChunks owned(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(owned.floor.upper_bound(owned.keys[i++ & (kKeysPerRun - 1)]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectionMetadataMapUpperBoundOfTheSameRanges)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace telvo
