// Object-id generation and text forms: every inserted document without an
// _id makes one.
#include <benchmark/benchmark.h>

#include "telvo/bson/oid.h"

namespace telvo {
namespace {

void BM_OIDInit(benchmark::State& state) {
    OID id;
    for (auto _ : state) {
        id.init();
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OIDInit);
// Every thread increments the one shared counter.
BENCHMARK(BM_OIDInit)->Threads(4)->UseRealTime();

void BM_OIDInitWithSequence(benchmark::State& state) {
    OID id;
    for (auto _ : state) {
        id.initWithSequence();
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OIDInitWithSequence);

void BM_OIDTextRoundTrip(benchmark::State& state) {
    OID id;
    id.init();
    for (auto _ : state) {
        OID parsed(id.toString());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OIDTextRoundTrip);

}  // namespace
}  // namespace telvo
