// Appends to the byte buffer and the text builder: the inner loop of every
// document and message the system builds.
#include <benchmark/benchmark.h>

#include "telvo/bson/util/builder.h"

namespace telvo {
namespace {

// Appends of one 4-byte number into a builder that starts empty, so the
// doubling growth is part of what is measured.
void BM_BufBuilderPutInt(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        BufBuilder b(0);
        for (int i = 0; i < count; ++i)
            b.putNumber(i);
        benchmark::DoNotOptimize(b.buf());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BufBuilderPutInt)->Arg(16)->Arg(1024)->Arg(1 << 16);

// Field-name-sized strings into a builder that stays within its inline space.
void BM_InlineBufBuilderPutString(benchmark::State& state) {
    for (auto _ : state) {
        InlineBufBuilder b;
        for (int i = 0; i < 40; ++i)
            b.putString("fieldName");
        benchmark::DoNotOptimize(b.buf());
    }
    state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_InlineBufBuilderPutString);

void BM_StringBuilderNumbers(benchmark::State& state) {
    for (auto _ : state) {
        StringBuilder s;
        for (int i = 0; i < 32; ++i)
            s << "n=" << i << ' ' << static_cast<long long>(i) * 1000003 << ' ' << i * 0.5;
        benchmark::DoNotOptimize(s.str());
    }
    state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_StringBuilderNumbers);

}  // namespace
}  // namespace telvo
