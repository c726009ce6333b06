// Commands through the command dispatcher, sent by the in-process client,
// beside SQLite's statement round trip (each statement prepared from its
// text, stepped to its end and finalized, every time):
// - ping, beside SELECT 1;
// - count of a 1,000-document collection, beside SELECT count(*) of a
//   1,000-row table;
// - the assembly of one serverStatus reply.
// Goal: a command's dispatch no slower than SQLite's statement round trip.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kCountedDocuments = 1000;
constexpr const char* kCountNs = "commandbench.counted";

// The process's data directory starts empty: the collection is filled once.
void ensureCountedCollection(DBDirectClient& direct) {
    static bool filled = false;
    if (filled)
        return;
    for (int i = 0; i < kCountedDocuments; ++i)
        direct.insert(kCountNs, BSONObjBuilder().append("_id", i).obj());
    massert(0, "the counted collection is incomplete",
            direct.count(kCountNs) == static_cast<unsigned long long>(kCountedDocuments));
    filled = true;
}

void runCommandBench(benchmark::State& state, const BSONObj& command, const char* db) {
    ensureAuthorizationManager();
    BenchClient client("commandbench");
    UsingDataDirectory directory;
    DBDirectClient direct(DirectPrivilege::kInternal);
    ensureCountedCollection(direct);
    for (auto _ : state) {
        BSONObj reply;
        const bool ok = direct.runCommand(db, command, reply);
        massert(0, "command failed: " + reply.toString(), ok);
        benchmark::DoNotOptimize(reply.objsize());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CommandPing(benchmark::State& state) {
    runCommandBench(state, BSONObjBuilder().append("ping", 1).obj(), "commandbench");
}
BENCHMARK(BM_CommandPing);

void BM_CommandCount(benchmark::State& state) {
    runCommandBench(state, BSONObjBuilder().append("count", "counted").obj(), "commandbench");
}
BENCHMARK(BM_CommandCount);

void BM_CommandServerStatus(benchmark::State& state) {
    runCommandBench(state, BSONObjBuilder().append("serverStatus", 1).obj(), "admin");
}
BENCHMARK(BM_CommandServerStatus);

// The anchor: each statement prepared, stepped and finalized every time.
void stepStatement(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
    check(rc, db, SQLITE_DONE);
    sqlite3_finalize(statement);
}

void BM_SqliteSelectOne(benchmark::State& state) {
    SqliteDatabase database("command_select_one.db", "CREATE TABLE t (id INTEGER PRIMARY KEY);");
    for (auto _ : state)
        stepStatement(database.get(), "SELECT 1");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteSelectOne);

void BM_SqliteSelectCount(benchmark::State& state) {
    SqliteDatabase database("command_select_count.db", "CREATE TABLE t (id INTEGER PRIMARY KEY);");
    exec(database.get(), "BEGIN");
    {
        Statement insert(database.get(), "INSERT INTO t (id) VALUES (?)");
        for (int i = 0; i < kCountedDocuments; ++i) {
            sqlite3_bind_int(insert.get(), 1, i);
            insert.stepDone();
        }
    }
    exec(database.get(), "COMMIT");
    for (auto _ : state)
        stepStatement(database.get(), "SELECT count(*) FROM t");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteSelectCount);

}  // namespace
}  // namespace telvo
