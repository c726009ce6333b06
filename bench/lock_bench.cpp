// The lock hierarchy on its fast paths: every read and write of the library
// takes a database lock, so the uncontended acquire and release is on every
// request; the mixed run shows readers sharing a database with one writer.
// std::shared_mutex, taken the same ways, is the anchor beside each.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "bench_client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/platform/clock.h"

namespace telvo {
namespace {

void BM_DBReadUncontended(benchmark::State& state) {
    BenchClient client("lockbench");
    for (auto _ : state) {
        Lock::DBRead lk("benchdb");
        benchmark::DoNotOptimize(&lk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DBReadUncontended);

void BM_DBWriteUncontended(benchmark::State& state) {
    BenchClient client("lockbench");
    for (auto _ : state) {
        Lock::DBWrite lk("benchdb");
        benchmark::DoNotOptimize(&lk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DBWriteUncontended);

// The clock work inside each of the two rows above: an uncontended lock
// reads the cycle counter once at its grant and once at its release, for
// the statistics of the time held.
void BM_LockTimerReadsPerLock(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::readCycleCounter());
        benchmark::DoNotOptimize(platform::readCycleCounter());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockTimerReadsPerLock);

// Thread 0 writes the database; every other thread reads it.
void BM_ReadersWithOneWriter(benchmark::State& state) {
    BenchClient client("lockbench");
    const bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            Lock::DBWrite lk("benchshared.c");
            benchmark::DoNotOptimize(&lk);
        } else {
            Lock::DBRead lk("benchshared.c");
            benchmark::DoNotOptimize(&lk);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadersWithOneWriter)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The anchor: std::shared_mutex, taken the same ways.
std::shared_mutex anchorMutex;

void BM_SharedMutexSharedUncontended(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_lock lk(anchorMutex);
        benchmark::DoNotOptimize(&lk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexSharedUncontended);

void BM_SharedMutexExclusiveUncontended(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_lock lk(anchorMutex);
        benchmark::DoNotOptimize(&lk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexExclusiveUncontended);

void BM_SharedMutexReadersWithOneWriter(benchmark::State& state) {
    const bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            std::unique_lock lk(anchorMutex);
            benchmark::DoNotOptimize(&lk);
        } else {
            std::shared_lock lk(anchorMutex);
            benchmark::DoNotOptimize(&lk);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexReadersWithOneWriter)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace telvo
