// IndexBoundsChecker::checkKey per key, over the keys an index scan reads in
// order, beside a std::lower_bound of each key's value over the same
// interval list (the least a checker that searches its list has to pay).
// Bounds: one field of 1000 point intervals on the even numbers, and a
// two-field index with 100 points on the first field and a range on the
// second. The keys are every integer from 0 up, so half the keys of the
// one-field case fall between intervals. Each reports ns per key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/db/query/index_bounds_builder.h"

namespace telvo {
namespace {

constexpr int kPoints = 1000;

OrderedIntervalList evenPoints(const char* name, int count) {
    OrderedIntervalList oil(name);
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder point;
        point.append("", i * 2);
        oil.intervals.push_back(IndexBoundsBuilder::makePointInterval(point.obj()));
    }
    return oil;
}

std::vector<BSONObj> oneFieldKeys() {
    std::vector<BSONObj> keys;
    for (int i = 0; i < kPoints * 2; ++i) {
        BSONObjBuilder key;
        key.append("", i);
        keys.push_back(key.obj());
    }
    return keys;
}

void setPerKeyCounter(benchmark::State& state, std::size_t keys) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys));
    state.counters["ns_per_key"] = benchmark::Counter(
        static_cast<double>(state.iterations() * keys), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
}

// One checker per pass, as one per scan, fed every key in order.
void checkEveryKey(benchmark::State& state, const IndexBounds& bounds, const BSONObj& keyPattern,
                   const std::vector<BSONObj>& keys) {
    IndexSeekPoint target;
    target.reset(bounds.size());
    for (auto _ : state) {
        IndexBoundsChecker checker(&bounds, keyPattern, 1);
        int valid = 0;
        for (const BSONObj& key : keys) {
            int prefixFieldCount = 0;
            bool skipPastPrefix = false;
            valid += checker.checkKey(key, &prefixFieldCount, &skipPastPrefix, target.values(), target.inclusive()) ==
                     IndexBoundsChecker::VALID;
        }
        benchmark::DoNotOptimize(valid);
    }
    setPerKeyCounter(state, keys.size());
}

void BM_CheckKeyOneField(benchmark::State& state) {
    IndexBounds bounds;
    bounds.fields.push_back(evenPoints("a", kPoints));
    const BSONObj keyPattern = fromjson("{a: 1}");
    const std::vector<BSONObj> keys = oneFieldKeys();
    checkEveryKey(state, bounds, keyPattern, keys);
}
BENCHMARK(BM_CheckKeyOneField)->Unit(benchmark::kMicrosecond);

// The anchor: each key's value located by binary search over the interval
// ends, then tested against the interval found.
void BM_LowerBoundOneField(benchmark::State& state) {
    const OrderedIntervalList oil = evenPoints("a", kPoints);
    const std::vector<BSONObj> keys = oneFieldKeys();
    for (auto _ : state) {
        int valid = 0;
        for (const BSONObj& key : keys) {
            const BSONElement value = key.firstElement();
            const auto found = std::lower_bound(oil.intervals.begin(), oil.intervals.end(), value,
                                                [](const Interval& interval, const BSONElement& v) {
                                                    return compareIntervalValues(interval.end, v) < 0;
                                                });
            valid += found != oil.intervals.end() &&
                     IndexBoundsChecker::compareToInterval(*found, value, 1) == IndexBoundsChecker::WITHIN;
        }
        benchmark::DoNotOptimize(valid);
    }
    setPerKeyCounter(state, keys.size());
}
BENCHMARK(BM_LowerBoundOneField)->Unit(benchmark::kMicrosecond);

void BM_CheckKeyTwoFields(benchmark::State& state) {
    constexpr int kFirstPoints = 100;
    constexpr int kSecondValues = 20;
    IndexBounds bounds;
    bounds.fields.push_back(evenPoints("a", kFirstPoints));
    OrderedIntervalList second("b");
    BSONObjBuilder range;
    range.append("", 5);
    range.append("", 14);
    second.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(range.obj(), true, false));
    bounds.fields.push_back(second);
    const BSONObj keyPattern = fromjson("{a: 1, b: 1}");

    std::vector<BSONObj> keys;
    for (int a = 0; a < kFirstPoints * 2; ++a) {
        for (int b = 0; b < kSecondValues; ++b) {
            BSONObjBuilder key;
            key.append("", a);
            key.append("", b);
            keys.push_back(key.obj());
        }
    }
    checkEveryKey(state, bounds, keyPattern, keys);
}
BENCHMARK(BM_CheckKeyTwoFields)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvo
