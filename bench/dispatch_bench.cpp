// Requests through the request dispatcher, sent by the in-process client,
// beside SQLite running the same work one SQL statement at a time (each
// statement prepared from its text, run in its own implicit transaction and
// finalized), which is the nearest SQLite has to a request that is read,
// planned, run and answered:
// - 10,000 point lookups on the indexed field a of the million documents of
//   bench_million_documents.h, each a query request answered with one
//   document (findOne), beside SELECT x FROM t WHERE a = <p>;
// - 10,000 inserts into an emptied collection, each one insert request,
//   beside INSERT INTO a table of the same three columns.
// BM_ExecIndexPointLookups (exec_bench.cpp) runs the lookups as bare stages
// under one lock: the difference is what the requests cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace million_documents;

constexpr int kInserts = 10000;
constexpr const char* kInsertNs = "dispatchbench.inserts";

BSONObj insertedDocument(int i) {
    return BSONObjBuilder().append("_id", i).append("b", bFor(i)).append("x", textFor(i)).obj();
}

void BM_DirectClientPointLookups(benchmark::State& state) {
    BenchClient client("dispatchbench");
    UsingDataDirectory directory;
    ensureCollection();
    DBDirectClient direct(DirectPrivilege::kInternal);
    for (auto _ : state) {
        long long textBytes = 0;
        for (const int p : values().points)
            textBytes += direct.findOne(kNs, BSONObjBuilder().append("a", p).obj()).getField("x").valuestrsize();
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(kPointLookups) * (kTextLength + 1));
    }
    state.SetItemsProcessed(state.iterations() * kPointLookups);
}
BENCHMARK(BM_DirectClientPointLookups)->Unit(benchmark::kMillisecond);

void BM_DirectClientInserts(benchmark::State& state) {
    BenchClient client("dispatchbench");
    UsingDataDirectory directory;
    DBDirectClient direct(DirectPrivilege::kInternal);
    for (auto _ : state) {
        state.PauseTiming();
        {
            Client::WriteContext context(kInsertNs);
            (void)context.ctx().db()->dropCollection(kInsertNs);  // absent before the first pass
        }
        state.ResumeTiming();
        for (int i = 0; i < kInserts; ++i)
            direct.insert(kInsertNs, insertedDocument(i));
    }
    massert(0, "inserts missed rows", direct.count(kInsertNs) == static_cast<unsigned long long>(kInserts));
    state.SetItemsProcessed(state.iterations() * kInserts);
}
BENCHMARK(BM_DirectClientInserts)->Unit(benchmark::kMillisecond);

// The anchor: one statement text per request.

// Prepares sql, steps it to its end and finalizes it; answers the length of
// the first column of every row (+1 each, as the library's strings count
// their terminating zero).
long long runStatement(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr), db);
    long long textBytes = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        textBytes += sqlite3_column_bytes(statement, 0) + 1;
    sqlite3_finalize(statement);
    check(rc, db, SQLITE_DONE);
    return textBytes;
}

void BM_SqliteStatementPointLookups(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    for (auto _ : state) {
        long long textBytes = 0;
        for (const int p : values().points)
            textBytes += runStatement(db, "SELECT x FROM t WHERE a = " + std::to_string(p));
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(kPointLookups) * (kTextLength + 1));
    }
    state.SetItemsProcessed(state.iterations() * kPointLookups);
}
BENCHMARK(BM_SqliteStatementPointLookups)->Unit(benchmark::kMillisecond);

void BM_SqliteStatementInserts(benchmark::State& state) {
    SqliteDatabase database("dispatch_inserts.db", "CREATE TABLE i (id INTEGER PRIMARY KEY, b INTEGER, x TEXT)");
    sqlite3* db = database.get();
    for (auto _ : state) {
        state.PauseTiming();
        exec(db, "DELETE FROM i");
        state.ResumeTiming();
        for (int i = 0; i < kInserts; ++i)
            runStatement(db, "INSERT INTO i (id, b, x) VALUES (" + std::to_string(i) + ", " + std::to_string(bFor(i)) +
                                 ", '" + textFor(i) + "')");
    }
    state.SetItemsProcessed(state.iterations() * kInserts);
}
BENCHMARK(BM_SqliteStatementInserts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
