// The aggregation value model and expressions beside their anchors:
//  - {$add: ["$a", {$multiply: ["$b", 2]}]} evaluated over 1,000,000
//    in-memory documents {a: i, b: i mod 1000}, beside SQLite stepping
//    SELECT a + b * 2 over the same rows of an in-memory table;
//  - Value::compare of two documents' values beside BSONObj::woCompare of
//    the same BSON elements.
// Each side sums its results so that neither can skip the work.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <vector>

#include "bench_initializers.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/expression.h"

namespace telvo {
namespace {

// Rows per side, and the factor in both items-per-second figures. The row results add up to
// 500,998,500,000 (499,999,500,000 from a, 999,000,000 from b * 2), past 32 bits, so both totals
// are long long.
constexpr int kPipelineBenchRows = 1000000;

// Built once, on the first call, and kept until exit. Callers fetch it before their timed loop, so
// that building the documents is not measured.
const std::vector<Document>& pipelineBenchDocuments() {
    static const std::vector<Document> documents = [] {
        std::vector<Document> built;
        built.reserve(kPipelineBenchRows);
        for (int i = 0; i < kPipelineBenchRows; ++i)
            built.push_back((DocumentStream() << "a" << i << "b" << (i % 1000)).done());
        return built;
    }();
    return documents;
}

void BM_PipelineAddMultiply(benchmark::State& state) {
    ensureBenchInitializers();
    const std::vector<Document>& documents = pipelineBenchDocuments();
    const BSONObj spec = fromjson("{e: {$add: ['$a', {$multiply: ['$b', 2]}]}}");
    VariablesIdGenerator idGenerator;
    VariablesParseState vps(&idGenerator);
    // Parsing goes through vps, which holds the id generator, so the id count that sizes vars
    // below is read only after this line. Parsing and optimizing both stay outside the timing.
    const ExpressionHandle expression = parseOperand(spec.firstElement(), vps)->optimize();
    Variables vars(idGenerator.getIdCount());
    for (auto _ : state) {
        long long total = 0;
        for (const Document& document : documents) {
            // '$a' and '$b' are read from the root, so it has to be set before each evaluation.
            // For i = 1500, b is 500 and the expression gives 1500 + 500 * 2 = 2500.
            vars.setRoot(document);
            total += expression->evaluateInternal(&vars).coerceToLong();
        }
        vars.clearRoot();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kPipelineBenchRows);
}
BENCHMARK(BM_PipelineAddMultiply)->Unit(benchmark::kMillisecond);

void BM_SqliteAddMultiply(benchmark::State& state) {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    // One transaction spans all the inserts; without BEGIN, SQLite would commit each row
    // separately.
    exec(db, "CREATE TABLE t(a INTEGER, b INTEGER); BEGIN;");
    {
        Statement insert(db, "INSERT INTO t VALUES (?, ?)");
        for (int i = 0; i < kPipelineBenchRows; ++i) {
            sqlite3_bind_int(insert.get(), 1, i);
            sqlite3_bind_int(insert.get(), 2, i % 1000);
            insert.stepDone();
        }
    }
    exec(db, "COMMIT;");
    {
        // Created once, ahead of the timed loop, as the expression is on the other side.
        Statement select(db, "SELECT a + b * 2 FROM t");
        for (auto _ : state) {
            long long total = 0;
            while (sqlite3_step(select.get()) == SQLITE_ROW)
                total += sqlite3_column_int64(select.get(), 0);
            // Rewinds the statement, so that the next iteration steps through the rows from the
            // first again.
            sqlite3_reset(select.get());
            benchmark::DoNotOptimize(total);
        }
    }
    // SQLite refuses to close a connection that still has unfinalized statements, so both
    // Statement objects live in inner blocks that end before this call.
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kPipelineBenchRows);
}
BENCHMARK(BM_SqliteAddMultiply)->Unit(benchmark::kMillisecond);

// Pairs of elements of mixed types, compared both ways.
const BSONObj& pipelineCompareSource() {
    static const BSONObj source = fromjson(
        "{a: 1, b: 2.5, c: 'short', d: 'a string longer than twelve', e: {x: 1, y: [1, 2]}, f: [1, 'x', null],"
        " g: NumberLong(7), h: true, i: new Date(5), j: ObjectId('0123456789abcdef01234567')}");
    return source;
}

void BM_ValueCompare(benchmark::State& state) {
    std::vector<Value> values;
    // The loop header has no increment because next() advances the iterator. The ten fields give
    // 100 comparisons per iteration.
    for (BSONObjIterator it(pipelineCompareSource()); it.hasMore();)
        values.push_back(Value(it.next()));
    for (auto _ : state) {
        int total = 0;
        for (const Value& lhs : values) {
            for (const Value& rhs : values)
                total += Value::compare(lhs, rhs);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * values.size() * values.size());
}
BENCHMARK(BM_ValueCompare);

void BM_BSONElementCompare(benchmark::State& state) {
    std::vector<BSONObj> wrapped;
    // Every element is wrapped under the same field name, so that woCompare, which also looks at
    // names, is decided by type and value.
    for (BSONObjIterator it(pipelineCompareSource()); it.hasMore();)
        wrapped.push_back(it.next().wrapWithName(""));
    for (auto _ : state) {
        int total = 0;
        for (const BSONObj& lhs : wrapped) {
            for (const BSONObj& rhs : wrapped)
                total += lhs.woCompare(rhs);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * wrapped.size() * wrapped.size());
}
BENCHMARK(BM_BSONElementCompare);

}  // namespace
}  // namespace telvo
