// Queries end to end through runner selection and the runners, over the
// million documents of bench_million_documents.h, beside SQLite's same
// queries as prepared statements: 10,000 finds by _id, an indexed range of
// 10,000 values of a, and the filtered collection scan {b: {$lt: 1000}}
// (each side reads the length of x of every result), and counts of the
// same range (through the index) and of the same filter (a scan). The
// range's and the scan's anchors are exec_bench's BM_SqliteIndexRange and
// BM_SqliteScanWithFilter, the same statements.
//
// The sort on the unindexed field b with limit 10 (a collection scan under
// a top-k sort; the ten smallest b are ties, b = 0) sits beside SQLite's
// ORDER BY b LIMIT 10, and beside the same sort and limit as a pipeline.
//
// Then the multi-plan race's overhead: a query that three indexes can
// answer, raced afresh each time (the plan cache emptied first), beside the
// same query hinted to one index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_info_cache.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/pipeline/pipeline.h"
#include "telvo/db/pipeline/pipeline_telvod.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/runner/count.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace million_documents;

constexpr int kFilterLimit = 1000;
constexpr int kRaceRows = 100000;
constexpr const char* kRaceNs = "execbench.race";

BSONObj range(const char* op1, int v1, const char* op2, int v2) {
    return BSONObjBuilder().append(op1, v1).append(op2, v2).obj();
}

// Canonicalizes and runs the query over ns to its end, adding up the length
// of x of every result.
long long runQuery(const char* ns, const BSONObj& query, const BSONObj& hint = BSONObj(),
                   const BSONObj& sort = BSONObj(), int limit = 0) {
    std::unique_ptr<CanonicalQuery> cq;
    const Status parsed = CanonicalQuery::canonicalize(ns, query, sort, BSONObj(), 0, limit, hint, &cq);
    massert(0, parsed.toString(), parsed.isOK());
    Runner* raw = nullptr;
    const Status selected = getRunner(cq.release(), &raw);
    massert(0, selected.toString(), selected.isOK());
    const std::unique_ptr<Runner> runner(raw);
    long long textBytes = 0;
    BSONObj obj;
    Runner::RunnerState state;
    while ((state = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
        textBytes += obj.getField("x").valuestrsize();
    massert(0, "the runner failed: " + Runner::statestr(state), state == Runner::RUNNER_EOF);
    return textBytes;
}

void setItems(benchmark::State& state, long long perIteration) {
    state.SetItemsProcessed(state.iterations() * perIteration);
}

void BM_RunnerFindById(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureCollection();
    const Values& v = values();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        long long textBytes = 0;
        for (const int p : v.points)
            textBytes += runQuery(kNs, BSONObjBuilder().append("_id", p).obj());
        massert(0, "finds missed rows", textBytes == static_cast<long long>(kPointLookups) * (kTextLength + 1));
    }
    setItems(state, kPointLookups);
}
BENCHMARK(BM_RunnerFindById)->Unit(benchmark::kMillisecond);

void BM_RunnerIndexedRange(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureCollection();
    const Values& v = values();
    const BSONObj query =
        BSONObjBuilder().append("a", range("$gte", v.rangeStart, "$lt", v.rangeStart + kRangeWidth)).obj();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        massert(0, "range missed rows",
                runQuery(kNs, query) == static_cast<long long>(kRangeWidth) * (kTextLength + 1));
    }
    setItems(state, kRangeWidth);
}
BENCHMARK(BM_RunnerIndexedRange)->Unit(benchmark::kMillisecond);

void BM_RunnerFilteredScan(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureCollection();
    const BSONObj query = BSONObjBuilder().append("b", BSONObjBuilder().append("$lt", kFilterLimit).obj()).obj();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        massert(0, "scan missed rows",
                runQuery(kNs, query) == static_cast<long long>(kRows / 100) * (kTextLength + 1));
    }
    setItems(state, kRows);
}
BENCHMARK(BM_RunnerFilteredScan)->Unit(benchmark::kMillisecond);

constexpr int kSortLimit = 10;

void BM_RunnerSortWithLimit(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureCollection();
    const BSONObj sort = BSONObjBuilder().append("b", 1).obj();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        massert(0, "the sort missed rows",
                runQuery(kNs, BSONObj(), BSONObj(), sort, kSortLimit) ==
                    static_cast<long long>(kSortLimit) * (kTextLength + 1));
    }
    setItems(state, kRows);
}
BENCHMARK(BM_RunnerSortWithLimit)->Unit(benchmark::kMillisecond);

// The same sort and limit as a pipeline, [{$sort: {b: 1}}, {$limit: 10}]:
// the planner cannot give the order, so the $sort stage sorts what the
// $cursor stage reads.
void BM_AggregateSortWithLimit(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureBenchInitializers();
    ensureCollection();
    const BSONObj request = fromjson("{aggregate: 'c', pipeline: [{$sort: {b: 1}}, {$limit: " +
                                     std::to_string(kSortLimit) + "}]}");
    for (auto _ : state) {
        ExpressionContextHandle context(new ExpressionContext(InterruptStatusTelvod::status, NamespaceString(kNs)));
        std::string errmsg;
        const PipelineHandle pipeline = Pipeline::parseCommand(errmsg, request, context);
        massert(0, errmsg, pipeline);
        PipelineD::prepareCursorSource(pipeline, context);
        pipeline->stitch();
        long long textBytes = 0;
        while (std::optional<Document> next = pipeline->lastStage()->getNext())
            textBytes += next->getField("x").getStringData().size() + 1;
        massert(0, "the sort missed rows", textBytes == static_cast<long long>(kSortLimit) * (kTextLength + 1));
    }
    setItems(state, kRows);
}
BENCHMARK(BM_AggregateSortWithLimit)->Unit(benchmark::kMillisecond);

// Counts the matches of query over the million documents.
long long countOf(const BSONObj& query) {
    std::string errmsg;
    int errCode = 0;
    const long long n =
        runCount(kNs, BSONObjBuilder().append("count", "c").append("query", query).obj(), errmsg, errCode);
    massert(0, "the count failed: " + errmsg, n >= 0);
    return n;
}

void BM_RunnerCountThroughAnIndex(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureCollection();
    const Values& v = values();
    const BSONObj query =
        BSONObjBuilder().append("a", range("$gte", v.rangeStart, "$lt", v.rangeStart + kRangeWidth)).obj();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        massert(0, "the count is wrong", countOf(query) == kRangeWidth);
    }
    setItems(state, kRangeWidth);
}
BENCHMARK(BM_RunnerCountThroughAnIndex)->Unit(benchmark::kMillisecond);

void BM_RunnerCountOfAScan(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureCollection();
    const BSONObj query = BSONObjBuilder().append("b", BSONObjBuilder().append("$lt", kFilterLimit).obj()).obj();
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        massert(0, "the count is wrong", countOf(query) == kRows / 100);
    }
    setItems(state, kRows);
}
BENCHMARK(BM_RunnerCountOfAScan)->Unit(benchmark::kMillisecond);

// The anchor.

void BM_SqliteFindById(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    Statement select(db, "SELECT x FROM t WHERE id = ?");
    for (auto _ : state) {
        const long long textBytes = sqlitePointLookups(db, select);
        massert(0, "finds missed rows", textBytes == static_cast<long long>(kPointLookups) * (kTextLength + 1));
    }
    setItems(state, kPointLookups);
}
BENCHMARK(BM_SqliteFindById)->Unit(benchmark::kMillisecond);

void BM_SqliteSortWithLimit(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    Statement select(db, "SELECT x FROM t ORDER BY b LIMIT ?");
    sqlite3_bind_int64(select.get(), 1, kSortLimit);
    for (auto _ : state) {
        exec(db, "BEGIN");
        const long long textBytes = sqliteDrain(db, select);
        exec(db, "COMMIT");
        massert(0, "the sort missed rows", textBytes == static_cast<long long>(kSortLimit) * (kTextLength + 1));
    }
    setItems(state, kRows);
}
BENCHMARK(BM_SqliteSortWithLimit)->Unit(benchmark::kMillisecond);

// The number in the first column of the statement's one row.
long long sqliteCount(sqlite3* db, Statement& select) {
    check(sqlite3_step(select.get()), db, SQLITE_ROW);
    const long long n = sqlite3_column_int64(select.get(), 0);
    sqlite3_reset(select.get());
    return n;
}

void BM_SqliteCountThroughAnIndex(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    const Values& v = values();
    Statement select(db, "SELECT count(*) FROM t WHERE a >= ? AND a < ?");
    for (auto _ : state) {
        exec(db, "BEGIN");
        sqlite3_bind_int64(select.get(), 1, v.rangeStart);
        sqlite3_bind_int64(select.get(), 2, v.rangeStart + kRangeWidth);
        massert(0, "the count is wrong", sqliteCount(db, select) == kRangeWidth);
        exec(db, "COMMIT");
    }
    setItems(state, kRangeWidth);
}
BENCHMARK(BM_SqliteCountThroughAnIndex)->Unit(benchmark::kMillisecond);

void BM_SqliteCountOfAScan(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    Statement select(db, "SELECT count(*) FROM t WHERE b < ?");
    for (auto _ : state) {
        exec(db, "BEGIN");
        sqlite3_bind_int64(select.get(), 1, kFilterLimit);
        massert(0, "the count is wrong", sqliteCount(db, select) == kRows / 100);
        exec(db, "COMMIT");
    }
    setItems(state, kRows);
}
BENCHMARK(BM_SqliteCountOfAScan)->Unit(benchmark::kMillisecond);

// The race.

// {_id: i, a: i mod 1000, b: i mod 997, c: i mod 991, x} with an index on
// each of a, b and c, made once per process.
void ensureRaceCollection() {
    static const bool filled = [] {
        Client::WriteContext context(kRaceNs);
        Database* db = context.ctx().db();
        massert(0, "drop", db->dropCollection(kRaceNs).isOK());
        Collection* collection = db->createCollection(kRaceNs);
        for (const char* field : {"a", "b", "c"}) {
            const Status indexed = collection->getIndexCatalog()->createIndex(
                BSONObjBuilder()
                    .append("key", BSONObjBuilder().append(field, 1).obj())
                    .append("ns", kRaceNs)
                    .append("name", std::string(field) + "_1")
                    .obj(),
                false, false);
            massert(0, indexed.toString(), indexed.isOK());
        }
        for (int i = 0; i < kRaceRows; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("a", i % 1000);
            doc.append("b", i % 997);
            doc.append("c", i % 991);
            doc.append("x", textFor(i));
            const StatusWith<DiskLoc> inserted = collection->insertDocument(doc.obj(), false);
            massert(0, inserted.getStatus().toString(), inserted.isOK());
        }
        return true;
    }();
    (void)filled;
}

// Only the document with _id 5 has a, b and c all 5; each index holds about
// 100 candidates.
BSONObj raceQuery() {
    return BSONObjBuilder().append("a", 5).append("b", 5).append("c", 5).obj();
}

void BM_RunnerRaceOfThreeIndexes(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureRaceCollection();
    for (auto _ : state) {
        Client::ReadContext context(kRaceNs);
        getPlanCache(context.ctx().db()->getCollection(kRaceNs))->clear();
        massert(0, "the race missed its row", runQuery(kRaceNs, raceQuery()) == kTextLength + 1);
    }
}
BENCHMARK(BM_RunnerRaceOfThreeIndexes)->Unit(benchmark::kMicrosecond);

void BM_RunnerHintedToOneIndex(benchmark::State& state) {
    BenchClient client("runnerbench");
    UsingDataDirectory directory;
    ensureRaceCollection();
    const BSONObj hint = BSONObjBuilder().append("a", 1).obj();
    for (auto _ : state) {
        Client::ReadContext context(kRaceNs);
        massert(0, "the hinted query missed its row", runQuery(kRaceNs, raceQuery(), hint) == kTextLength + 1);
    }
}
BENCHMARK(BM_RunnerHintedToOneIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvo
