// The external sorter on small (int key, int value) pairs, beside std::sort
// of the same pairs under the same comparator: all in memory, and under a
// budget that makes it spill compressed runs and merge them back. Each side
// hands every pair in, sorts, and reads every pair back out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_data_directory.h"
#include "telvo/db/sorter/sorter_test_support.h"

namespace telvo {
namespace {

using sortertest::IntPair;
using sortertest::IntSorter;
using sortertest::KeyOnlyComparator;

// The same pseudo-random keys for every benchmark of one size.
std::vector<int> randomKeys(std::size_t count) {
    std::mt19937 random(1);
    std::vector<int> keys(count);
    for (int& key : keys)
        key = static_cast<int>(random());
    return keys;
}

// Args: number of pairs, memory budget in bytes.
void BM_SortPairs(benchmark::State& state) {
    const std::size_t pairs = static_cast<std::size_t>(state.range(0));
    const std::uint64_t budgetBytes = static_cast<std::uint64_t>(state.range(1));
    const std::filesystem::path tempDir = benchDirectory() / "sorter_bench";
    const std::vector<int> keys = randomKeys(pairs);

    SortOptions opts;
    opts.maxMemoryUsageBytes = budgetBytes;
    opts.extSortAllowed = true;
    opts.setTempDir(tempDir.string());
    int runs = 0;
    for (auto _ : state) {
        auto sorter = IntSorter::make(opts, KeyOnlyComparator());
        for (std::size_t i = 0; i < pairs; ++i)
            sorter->add(keys[i], static_cast<int>(i));
        auto it = sorter->done();
        runs = sorter->numFiles();
        long long sum = 0;
        while (it->more())
            sum += it->next().second.value;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["runs"] = runs;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs));
    std::filesystem::remove_all(tempDir);
}
// 64 MiB holds a million pairs, 1 MiB spills about eight runs; 128 MiB holds
// ten million, 8 MiB spills about ten runs; 4 GiB holds ten million with
// room to spare, and should be no slower than spilling them.
BENCHMARK(BM_SortPairs)
    ->Args({1000 * 1000, 64 << 20})
    ->Args({1000 * 1000, 1 << 20})
    ->Args({10 * 1000 * 1000, 128 << 20})
    ->Args({10 * 1000 * 1000, 8 << 20})
    ->Args({10 * 1000 * 1000, 4LL << 30})
    ->Unit(benchmark::kMillisecond);

// The anchor: the same pairs into a vector, std::sort with the sorter's
// less-than test over the same comparator, and one pass over the result.
void BM_StdSortPairs(benchmark::State& state) {
    const std::size_t pairs = static_cast<std::size_t>(state.range(0));
    const std::vector<int> keys = randomKeys(pairs);
    const KeyOnlyComparator comp;
    for (auto _ : state) {
        std::vector<IntPair> data;
        data.reserve(pairs);
        for (std::size_t i = 0; i < pairs; ++i)
            data.emplace_back(keys[i], static_cast<int>(i));
        std::sort(data.begin(), data.end(), [&comp](const IntPair& a, const IntPair& b) { return comp(a, b) < 0; });
        long long sum = 0;
        for (const IntPair& pair : data)
            sum += pair.second.value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs));
}
BENCHMARK(BM_StdSortPairs)->Arg(1000 * 1000)->Arg(10 * 1000 * 1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
