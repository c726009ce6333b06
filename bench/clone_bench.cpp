// The cloner's copy of a database within this process (through the
// in-process client, as copydb from this server does) of 10,000 documents
// {_id, x: 100-byte text}, beside SQLite's INSERT INTO ... SELECT of the
// same 10,000 rows into an empty table of the same shape (INTEGER PRIMARY
// KEY and TEXT). Each iteration starts from an empty target, emptied outside
// the timing; the cloner also builds the target's _id index, SQLite its
// primary key.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/pdfile.h"
#include "telvo/db/commands/cloner.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

constexpr int kClonedRows = 10000;
constexpr const char* kCloneSourceDb = "clonebench_src";
constexpr const char* kCloneTargetDb = "clonebench_dst";

std::string cloneBenchText(int i) {
    std::string text = "row " + std::to_string(i) + " ";
    text.resize(100, 'x');
    return text;
}

// The source database is filled once per process.
void ensureCloneSource() {
    static bool filled = false;
    if (filled)
        return;
    DBDirectClient direct(DirectPrivilege::kInternal);
    const std::string ns = std::string(kCloneSourceDb) + ".c";
    for (int i = 0; i < kClonedRows; ++i)
        direct.insert(ns, BSONObjBuilder().append("_id", i).append("x", cloneBenchText(i)).obj());
    massert(0, "the clone source is incomplete", direct.count(ns) == static_cast<unsigned long long>(kClonedRows));
    filled = true;
}

void dropCloneTarget() {
    Lock::GlobalWrite lock;
    Client::Context context(kCloneTargetDb);
    dropDatabase(kCloneTargetDb);
}

void BM_ClonerCopyDatabase(benchmark::State& state) {
    benchAuthorizationManager();
    BenchClient client("clonebench");
    UsingDataDirectory directory;
    ensureCloneSource();
    ClonerOptions options;
    options.fromDatabase = kCloneSourceDb;
    options.logToOplog = false;
    const std::string thisServer = "localhost:" + std::to_string(serverGlobalParams.port);
    for (auto _ : state) {
        state.PauseTiming();
        dropCloneTarget();
        state.ResumeTiming();
        Lock::GlobalWrite lock;
        Client::Context context(kCloneTargetDb);
        std::string errmsg;
        if (!cloneFrom(context, thisServer, options, errmsg))
            massertFailed(0, "clone failed: " + errmsg);
    }
    state.SetItemsProcessed(state.iterations() * kClonedRows);
    dropCloneTarget();
}
BENCHMARK(BM_ClonerCopyDatabase)->Unit(benchmark::kMillisecond);

void BM_SqliteInsertSelect(benchmark::State& state) {
    SqliteDatabase db("clone.db", "CREATE TABLE src (id INTEGER PRIMARY KEY, x TEXT);");
    {
        Statement insert(db.get(), "INSERT INTO src (id, x) VALUES (?, ?)");
        exec(db.get(), "BEGIN");
        for (int i = 0; i < kClonedRows; ++i) {
            const std::string text = cloneBenchText(i);
            sqlite3_bind_int64(insert.get(), 1, i);
            sqlite3_bind_text(insert.get(), 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            insert.stepDone();
        }
        exec(db.get(), "COMMIT");
    }
    for (auto _ : state) {
        state.PauseTiming();
        exec(db.get(), "DROP TABLE IF EXISTS dst; CREATE TABLE dst (id INTEGER PRIMARY KEY, x TEXT);");
        state.ResumeTiming();
        exec(db.get(), "INSERT INTO dst SELECT id, x FROM src;");
    }
    state.SetItemsProcessed(state.iterations() * kClonedRows);
}
BENCHMARK(BM_SqliteInsertSelect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
