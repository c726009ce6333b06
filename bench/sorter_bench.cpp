// The external sorter on one million small pairs: all in memory, and under
// a budget that makes it spill compressed runs and merge them back.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include "telvo/db/sorter/sorter_test_support.h"

namespace telvo {
namespace {

using sortertest::IntSorter;
using sortertest::KeyOnlyComparator;

constexpr int kPairs = 1000 * 1000;

void BM_SortMillionPairs(benchmark::State& state) {
    const std::uint64_t budgetBytes = static_cast<std::uint64_t>(state.range(0));
    const std::filesystem::path tempDir = std::filesystem::temp_directory_path() / "telvo_sorter_bench";
    std::mt19937 random(1);
    std::vector<int> keys(kPairs);
    for (int& key : keys)
        key = static_cast<int>(random());

    SortOptions opts;
    opts.maxMemoryUsageBytes = budgetBytes;
    opts.extSortAllowed = true;
    opts.setTempDir(tempDir.string());
    int runs = 0;
    for (auto _ : state) {
        auto sorter = IntSorter::make(opts, KeyOnlyComparator());
        for (int i = 0; i < kPairs; ++i)
            sorter->add(keys[i], i);
        auto it = sorter->done();
        runs = sorter->numFiles();
        long long sum = 0;
        while (it->more())
            sum += it->next().second.value;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["runs"] = runs;
    state.SetItemsProcessed(state.iterations() * kPairs);
    std::filesystem::remove_all(tempDir);
}
// 64 MiB holds every pair; 1 MiB spills about eight runs.
BENCHMARK(BM_SortMillionPairs)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
