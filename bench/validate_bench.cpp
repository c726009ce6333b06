// validate with full: true over the million documents of the stage
// benchmarks (their collection, its _id index and the index on a), beside
// SQLite's PRAGMA integrity_check of the same rows with their index: each
// reads every record and every index entry once and checks its structure.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace million_documents;

void BM_ValidateFullMillionDocuments(benchmark::State& state) {
    benchAuthorizationManager();
    BenchClient client("validatebench");
    UsingDataDirectory directory;
    ensureCollection();
    DBDirectClient direct(DirectPrivilege::kInternal);
    const BSONObj command = BSONObjBuilder().append("validate", "c").append("full", true).obj();
    for (auto _ : state) {
        BSONObj reply;
        direct.runCommand("execbench", command, reply);
        massert(0, reply.toString(), reply.getField("valid").trueValue() &&
                                         reply.getField("objectsFound").numberInt() == kRows);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ValidateFullMillionDocuments)->Unit(benchmark::kMillisecond);

void BM_SqliteIntegrityCheckMillionRows(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    Statement check(db, "PRAGMA integrity_check");
    for (auto _ : state) {
        massert(0, "integrity_check row", sqlite3_step(check.get()) == SQLITE_ROW);
        const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        massert(0, "integrity_check verdict", verdict && std::strcmp(verdict, "ok") == 0);
        sqlite3_reset(check.get());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteIntegrityCheckMillionRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
