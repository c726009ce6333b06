// The execution stages over the million documents of
// bench_million_documents.h, beside SQLite over the same rows:
//
// - a collection scan with the filter {b: {$lt: 1000}} (1% of the rows),
//   beside a full-table scan with the same condition;
// - 10,000 point lookups {a: v}, an index scan and fetch each, beside a
//   prepared indexed SELECT each;
// - a range of 10,000 values of a with fetch, beside an indexed range;
// - an $in of 1,000 points of a with fetch, beside a = IN (...) with 1,000
//   bound values.
//
// Each side reads the length of x of every result. Then the sort stage over
// 100,000 and 1,000,000 documents {a: <random>} handed to it in memory (no
// limit, and top-k with limits 1 and 100), beside std::sort and
// std::partial_sort of the extracted keys.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/sort.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace million_documents;

// Both the stage filter and the bound SQLite parameter take this value, so the two scans select
// the same rows. The two scan checks expect kRows / 100 results, so a different limit needs a
// different expected count there.
constexpr int kFilterLimit = 1000;

// Works root to its end, adding up the length of x of every result.
long long drain(PlanStage* root, WorkingSet* ws) {
    // valuestrsize counts the terminating zero of the string, which is why callers compare the sum
    // with kTextLength + 1 per result. A missing row or a wrong text length both show up in this
    // one number.
    long long textBytes = 0;
    for (;;) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState state = root->work(&id);
        if (state == PlanStage::ADVANCED) {
            textBytes += ws->get(id)->obj.getField("x").valuestrsize();
            // The member is released as soon as its length is read, so a scan with many results
            // does not pile them up in the working set.
            ws->free(id);
        } else if (state == PlanStage::IS_EOF) {
            return textBytes;
        } else {
            // NEED_TIME and NEED_FETCH mean only that no result is ready yet, so the loop calls
            // work again without yielding. Any other state raises an error instead of ending with
            // a partial sum.
            massert(0, "the stage tree failed", state == PlanStage::NEED_TIME || state == PlanStage::NEED_FETCH);
        }
    }
}

// An index scan of a over bounds, with a fetch above it, run to its end.
long long fetchOverIndex(Collection* collection, const OrderedIntervalList& list) {
    // The index is looked up on every call, so the point lookup benchmark pays for this once per
    // point, while the range and $in benchmarks pay once per iteration.
    const IndexDescriptor* descriptor =
        collection->getIndexCatalog()->findIndexByKeyPattern(BSONObjBuilder().append("a", 1).obj());
    IndexScanParams params;
    params.descriptor = descriptor;
    // The key pattern {a: 1} has one field, so the bounds hold exactly one interval list.
    params.bounds.fields.push_back(list);
    WorkingSet ws;
    // Both stages share ws, so an id handed up by the index scan names the same member in the
    // fetch. ws is declared first and is therefore destroyed after the fetch stage that points to
    // it.
    FetchStage fetch(&ws, new IndexScan(std::move(params), &ws, nullptr), nullptr);
    return drain(&fetch, &ws);
}

// Makes one point interval per value, in the order given, with no sorting and no removal of
// duplicates: {3, 8} becomes [3, 3] and [8, 8]. The field name sits on the list, while the value
// objects use an empty name.
OrderedIntervalList pointsOf(const std::vector<int>& points) {
    OrderedIntervalList list("a");
    for (const int p : points)
        list.intervals.push_back(IndexBoundsBuilder::makePointInterval(BSONObjBuilder().append("", p).obj()));
    return list;
}

// The filter scans pass kRows, the rows examined, not the 1% returned; the index benchmarks pass
// the number of results. Rates are therefore comparable only between a benchmark and its
// counterpart.
void setItems(benchmark::State& state, long long perIteration) {
    state.SetItemsProcessed(state.iterations() * perIteration);
}

void BM_ExecCollectionScanWithFilter(benchmark::State& state) {
    BenchClient client("execbench");
    UsingDataDirectory directory;
    ensureCollection();
    const BSONObj query = BSONObjBuilder().append("b", BSONObjBuilder().append("$lt", kFilterLimit).obj()).obj();
    StatusWithMatchExpression filter = MatchExpressionParser::parse(query);
    massert(0, "filter", filter.isOK());
    // The parsed filter is kept here for the whole run because each iteration's scan gets only a
    // raw pointer to it. Parsing stays outside the timing.
    const std::unique_ptr<MatchExpression> expression = std::move(filter.getValue());
    for (auto _ : state) {
        // The context is entered anew in each iteration, so its cost is part of the measured time.
        Client::ReadContext context(kNs);
        CollectionScanParams params;
        params.ns = kNs;
        WorkingSet ws;
        CollectionScan scan(params, &ws, expression.get());
        const long long textBytes = drain(&scan, &ws);
        massert(0, "scan missed rows", textBytes == static_cast<long long>(kRows / 100) * (kTextLength + 1));
    }
    setItems(state, kRows);
}
BENCHMARK(BM_ExecCollectionScanWithFilter)->Unit(benchmark::kMillisecond);

void BM_ExecIndexPointLookups(benchmark::State& state) {
    BenchClient client("execbench");
    UsingDataDirectory directory;
    ensureCollection();
    const Values& v = values();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        // The collection pointer is fetched under this iteration's context and used for all its
        // lookups; it is not carried over to the next iteration, when the context has been left.
        Collection* collection = context.ctx().db()->getCollection(kNs);
        long long textBytes = 0;
        for (const int p : v.points)
            textBytes += fetchOverIndex(collection, pointsOf({p}));
        // Holds only if each point finds exactly one document, as a point without a match would
        // add nothing to the sum.
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(kPointLookups) * (kTextLength + 1));
    }
    setItems(state, kPointLookups);
}
BENCHMARK(BM_ExecIndexPointLookups)->Unit(benchmark::kMillisecond);

void BM_ExecIndexRangeWithFetch(benchmark::State& state) {
    BenchClient client("execbench");
    UsingDataDirectory directory;
    ensureCollection();
    const Values& v = values();
    OrderedIntervalList range("a");
    // The first value is the lower bound and the second the upper. The flags include the start and
    // exclude the end, so a start of 500 and a width of 10 would cover 500 to 509, exactly
    // kRangeWidth values.
    range.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(
        BSONObjBuilder().append("", v.rangeStart).append("", v.rangeStart + kRangeWidth).obj(), true, false));
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        const long long textBytes = fetchOverIndex(context.ctx().db()->getCollection(kNs), range);
        massert(0, "range missed rows", textBytes == static_cast<long long>(kRangeWidth) * (kTextLength + 1));
    }
    setItems(state, kRangeWidth);
}
BENCHMARK(BM_ExecIndexRangeWithFetch)->Unit(benchmark::kMillisecond);

void BM_ExecIndexInWithFetch(benchmark::State& state) {
    BenchClient client("execbench");
    UsingDataDirectory directory;
    ensureCollection();
    const Values& v = values();
    // Built once before the loop, unlike the bounds of the point lookups, which are built inside
    // the timing.
    const OrderedIntervalList points = pointsOf(v.inPoints);
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        const long long textBytes = fetchOverIndex(context.ctx().db()->getCollection(kNs), points);
        massert(0, "$in missed rows",
                textBytes == static_cast<long long>(v.inPoints.size()) * (kTextLength + 1));
    }
    setItems(state, static_cast<long long>(v.inPoints.size()));
}
BENCHMARK(BM_ExecIndexInWithFetch)->Unit(benchmark::kMillisecond);

// The anchor.

void BM_SqliteScanWithFilter(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    Statement select(db, "SELECT x FROM t WHERE b < ?");
    // Bound once for all iterations, since SQLite keeps bindings when a statement is reset.
    sqlite3_bind_int64(select.get(), 1, kFilterLimit);
    for (auto _ : state) {
        // One transaction spans the whole read, as one ReadContext does on the stage side.
        exec(db, "BEGIN");
        const long long textBytes = sqliteDrain(db, select);
        exec(db, "COMMIT");
        massert(0, "scan missed rows", textBytes == static_cast<long long>(kRows / 100) * (kTextLength + 1));
    }
    setItems(state, kRows);
}
BENCHMARK(BM_SqliteScanWithFilter)->Unit(benchmark::kMillisecond);

void BM_SqliteIndexPointLookups(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    // Prepared once, so SQL parsing is not timed here, in contrast to the statement benchmarks of
    // dispatch_bench.cpp.
    Statement select(db, "SELECT x FROM t WHERE a = ?");
    for (auto _ : state) {
        const long long textBytes = sqlitePointLookups(db, select);
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(kPointLookups) * (kTextLength + 1));
    }
    setItems(state, kPointLookups);
}
BENCHMARK(BM_SqliteIndexPointLookups)->Unit(benchmark::kMillisecond);

void BM_SqliteIndexRange(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    const Values& v = values();
    Statement select(db, "SELECT x FROM t WHERE a >= ? AND a < ?");
    // The same half-open range as BM_ExecIndexRangeWithFetch, so both must yield kRangeWidth rows.
    sqlite3_bind_int64(select.get(), 1, v.rangeStart);
    sqlite3_bind_int64(select.get(), 2, v.rangeStart + kRangeWidth);
    for (auto _ : state) {
        exec(db, "BEGIN");
        const long long textBytes = sqliteDrain(db, select);
        exec(db, "COMMIT");
        massert(0, "range missed rows", textBytes == static_cast<long long>(kRangeWidth) * (kTextLength + 1));
    }
    setItems(state, kRangeWidth);
}
BENCHMARK(BM_SqliteIndexRange)->Unit(benchmark::kMillisecond);

void BM_SqliteIndexIn(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    const Values& v = values();
    // Writes one placeholder per value, with a comma before all but the first: three points give
    // IN (?,?,?).
    std::string sql = "SELECT x FROM t WHERE a IN (";
    for (std::size_t i = 0; i < v.inPoints.size(); ++i)
        sql += i ? ",?" : "?";
    sql += ")";
    Statement select(db, sql.c_str());
    // SQLite numbers parameters from 1, so inPoints[0] goes to parameter 1.
    for (std::size_t i = 0; i < v.inPoints.size(); ++i)
        sqlite3_bind_int64(select.get(), static_cast<int>(i + 1), v.inPoints[i]);
    for (auto _ : state) {
        exec(db, "BEGIN");
        const long long textBytes = sqliteDrain(db, select);
        exec(db, "COMMIT");
        massert(0, "$in missed rows", textBytes == static_cast<long long>(v.inPoints.size()) * (kTextLength + 1));
    }
    setItems(state, static_cast<long long>(v.inPoints.size()));
}
BENCHMARK(BM_SqliteIndexIn)->Unit(benchmark::kMillisecond);

// Sorting.

// The documents {a: <random>} of a sort of n, in one buffer, with their keys.
struct SortInput {
    // Seeding with n makes the input of a given size the same on every run.
    explicit SortInput(int n) {
        std::mt19937 random(n);
        std::uniform_int_distribution<int> any(0, 1 << 30);
        // Offsets are collected instead of pointers because bytes may reallocate while it grows.
        // The documents are created only once the buffer is complete. A document {a: <int>} takes
        // 12 bytes, so the offsets run 0, 12, 24 and so on.
        std::vector<std::size_t> starts;
        for (int i = 0; i < n; ++i) {
            keys.push_back(any(random));
            const BSONObj doc = BSONObjBuilder().append("a", keys.back()).obj();
            starts.push_back(bytes.size());
            bytes.insert(bytes.end(), doc.bytes(), doc.bytes() + doc.objsize());
        }
        for (const std::size_t start : starts)
            documents.emplace_back(bytes.data() + start);
    }

    // The documents point into this buffer, so it must not change after construction, and a copied
    // SortInput would still refer to the original's bytes.
    std::vector<char> bytes;
    std::vector<BSONObj> documents;
    std::vector<int> keys;
};

// The first call builds both inputs, whichever size is asked for, and they live until the process
// ends. Any n other than 100000 gets the million documents, so the benchmark arguments must stay
// with these two sizes.
const SortInput& sortInput(int n) {
    static const SortInput* const small = new SortInput(100000);
    static const SortInput* const large = new SortInput(1000000);
    return n == 100000 ? *small : *large;
}

// Hands the sort its input from memory: each document as a member at a
// record location of its own, borrowing the document.
class InMemoryDocuments : public PlanStage {
public:
    // Only a reference and a pointer are kept, so the documents and the working set must outlive
    // the stage.
    InMemoryDocuments(const std::vector<BSONObj>& documents, WorkingSet* ws) : _documents(documents), _ws(ws) {}

    StageState work(WorkingSetID* out) override {
        if (_next == _documents.size())
            return IS_EOF;
        const WorkingSetID id = _ws->allocate();
        WorkingSetMember* member = _ws->get(id);
        // Gives offsets 16, 32, 48 and so on, up to 16,000,000 for a million documents, which fits
        // an int. It must come before the next line, which advances _next.
        member->loc = DiskLoc(0, static_cast<int>(_next) * 16 + 16);
        member->obj = _documents[_next++];
        member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
        *out = id;
        return ADVANCED;
    }
    bool isEOF() override {
        return _next == _documents.size();
    }
    // The position is a plain index into a vector that does not change, so there is nothing to
    // save, restore or invalidate.
    void prepareToYield() override {}
    void recoverFromYield() override {}
    void invalidate(const DiskLoc&, InvalidationType) override {}
    std::unique_ptr<PlanStageStats> getStats() override {
        return std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN);
    }

private:
    const std::vector<BSONObj>& _documents;
    WorkingSet* _ws;
    std::size_t _next = 0;
};

// The first argument is the number of documents, the second the limit, where 0 means none.
// Building the stages is part of the timing; building the input is not.
void BM_ExecSort(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int limit = static_cast<int>(state.range(1));
    const SortInput& input = sortInput(n);
    for (auto _ : state) {
        WorkingSet ws;
        SortStageParams params;
        params.pattern = BSONObjBuilder().append("a", 1).obj();
        params.limit = limit;
        SortStage sort(params, &ws, new InMemoryDocuments(input.documents, &ws));
        int results = 0;
        for (;;) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState s = sort.work(&id);
            if (s == PlanStage::IS_EOF)
                break;
            if (s == PlanStage::ADVANCED) {
                benchmark::DoNotOptimize(ws.get(id)->obj.bytes());
                ws.free(id);
                ++results;
            } else {
                // Stricter than drain: NEED_FETCH also counts as a failure, since the child's
                // members already carry their documents.
                massert(0, "the sort failed", s == PlanStage::NEED_TIME);
            }
        }
        // A limit of 0 must return all n documents; limits 1 and 100 must return exactly that
        // many, which relies on n being at least the limit.
        massert(0, "the sort lost results", results == (limit ? limit : n));
    }
    setItems(state, n);
}
BENCHMARK(BM_ExecSort)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 100}})
    ->Unit(benchmark::kMillisecond);

void BM_StdSortOfKeys(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int limit = static_cast<int>(state.range(1));
    const SortInput& input = sortInput(n);
    for (auto _ : state) {
        // Sorting works in place, so each iteration needs a fresh unsorted copy, and making it is
        // included in the time.
        std::vector<int> keys = input.keys;
        if (limit)
            std::partial_sort(keys.begin(), keys.begin() + limit, keys.end());
        else
            std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    setItems(state, n);
}
// The same six pairs of size and limit as BM_ExecSort, so each result has a direct counterpart.
BENCHMARK(BM_StdSortOfKeys)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 100}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
