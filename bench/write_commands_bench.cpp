// The batched write commands and distinct through the command dispatcher,
// sent by the in-process client, beside SQLite with prepared statements:
// - an insert command of 1,000 documents {_id, a, x} into an empty
//   collection, beside 1,000 INSERTs of the same rows in one transaction;
// - an update command of 1,000 statements {q: {_id: i}, u: {$inc: {a: 1}}},
//   beside 1,000 UPDATE ... WHERE id = ? in one transaction;
// - distinct over the million documents of the execution benchmarks, of b
//   (no index, 100,000 values) and of a (indexed, 1,000,000 values), beside
//   SELECT DISTINCT b and SELECT DISTINCT a of the same table.
// Goal: the write commands within a small factor of SQLite's transaction;
// distinct through an index no slower than SQLite's through its index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/write_commands.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kBatchDocuments = 1000;
constexpr const char* kWriteDb = "writebench";
constexpr const char* kWriteNs = "writebench.c";

std::string writeBenchText(int i) {
    std::string text = "row-" + std::to_string(i);
    text.resize(20, '.');
    return text;
}

// What the program's start-up makes: the authorization manager, the write
// commands of their initializer and the update modifiers.
void ensureWriteCommandSetting() {
    static const bool made = [] {
        benchAuthorizationManager();
        if (!Command::findCommand("insert")) {
            new CmdInsert();
            new CmdUpdate();
            new CmdDelete();
        }
        massert(0, "modifiers", modifiertable::buildModifierTable(nullptr).isOK());
        return true;
    }();
    (void)made;
}

BSONObj insertCommand() {
    BSONObjBuilder cmd;
    cmd.append("insert", "c");
    BSONArrayBuilder documents(cmd.subarrayStart("documents"));
    for (int i = 0; i < kBatchDocuments; ++i)
        documents.append(BSONObjBuilder().append("_id", i).append("a", i).append("x", writeBenchText(i)).obj());
    documents.done();
    return cmd.obj();
}

BSONObj updateCommand() {
    BSONObjBuilder cmd;
    cmd.append("update", "c");
    BSONArrayBuilder updates(cmd.subarrayStart("updates"));
    for (int i = 0; i < kBatchDocuments; ++i) {
        updates.append(BSONObjBuilder()
                           .append("q", BSONObjBuilder().append("_id", i).obj())
                           .append("u", BSONObjBuilder().append("$inc", BSONObjBuilder().append("a", 1).obj()).obj())
                           .obj());
    }
    updates.done();
    return cmd.obj();
}

void dropWriteCollection() {
    Client::WriteContext context(kWriteNs);
    massert(0, "drop", context.ctx().db()->dropCollection(kWriteNs).isOK());
}

void runWriteCommand(DBDirectClient& direct, const BSONObj& command, long long expectedN) {
    BSONObj reply;
    direct.runCommand(kWriteDb, command, reply);
    massert(0, "write failed: " + reply.toString(),
            reply.getField("n").numberLong() == expectedN && !reply.hasFieldNamed("writeErrors"));
}

void BM_WriteCommandInsert1000(benchmark::State& state) {
    ensureWriteCommandSetting();
    BenchClient client("writebench");
    UsingDataDirectory directory;
    DBDirectClient direct(DirectPrivilege::kInternal);
    const BSONObj command = insertCommand();
    for (auto _ : state) {
        state.PauseTiming();
        dropWriteCollection();
        state.ResumeTiming();
        runWriteCommand(direct, command, kBatchDocuments);
    }
    state.SetItemsProcessed(state.iterations() * kBatchDocuments);
}
BENCHMARK(BM_WriteCommandInsert1000)->Unit(benchmark::kMillisecond);

// The batch's rows, inserted by the prepared statement in one transaction.
void sqliteInsertBatch(sqlite3* db, Statement& insert) {
    exec(db, "BEGIN");
    for (int i = 0; i < kBatchDocuments; ++i) {
        const std::string text = writeBenchText(i);
        sqlite3_bind_int64(insert.get(), 1, i);
        sqlite3_bind_int64(insert.get(), 2, i);
        sqlite3_bind_text(insert.get(), 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        insert.stepDone();
    }
    exec(db, "COMMIT");
}

void BM_SqliteInsert1000(benchmark::State& state) {
    SqliteDatabase database("write_insert.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, x TEXT)");
    sqlite3* db = database.get();
    Statement insert(db, "INSERT INTO t (id, a, x) VALUES (?, ?, ?)");
    for (auto _ : state) {
        state.PauseTiming();
        exec(db, "DELETE FROM t");
        state.ResumeTiming();
        sqliteInsertBatch(db, insert);
    }
    state.SetItemsProcessed(state.iterations() * kBatchDocuments);
}
BENCHMARK(BM_SqliteInsert1000)->Unit(benchmark::kMillisecond);

void BM_WriteCommandUpdate1000ById(benchmark::State& state) {
    ensureWriteCommandSetting();
    BenchClient client("writebench");
    UsingDataDirectory directory;
    DBDirectClient direct(DirectPrivilege::kInternal);
    dropWriteCollection();
    runWriteCommand(direct, insertCommand(), kBatchDocuments);
    const BSONObj command = updateCommand();
    for (auto _ : state)
        runWriteCommand(direct, command, kBatchDocuments);
    state.SetItemsProcessed(state.iterations() * kBatchDocuments);
}
BENCHMARK(BM_WriteCommandUpdate1000ById)->Unit(benchmark::kMillisecond);

void BM_SqliteUpdate1000ById(benchmark::State& state) {
    SqliteDatabase database("write_update.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, x TEXT)");
    sqlite3* db = database.get();
    {
        Statement insert(db, "INSERT INTO t (id, a, x) VALUES (?, ?, ?)");
        sqliteInsertBatch(db, insert);
    }
    Statement update(db, "UPDATE t SET a = a + 1 WHERE id = ?");
    for (auto _ : state) {
        exec(db, "BEGIN");
        for (int i = 0; i < kBatchDocuments; ++i) {
            sqlite3_bind_int64(update.get(), 1, i);
            update.stepDone();
        }
        exec(db, "COMMIT");
    }
    state.SetItemsProcessed(state.iterations() * kBatchDocuments);
}
BENCHMARK(BM_SqliteUpdate1000ById)->Unit(benchmark::kMillisecond);

// distinct of key over the million documents; answers how many values.
void runDistinct(benchmark::State& state, const char* key, int expectedValues) {
    ensureWriteCommandSetting();
    BenchClient client("execbench");
    UsingDataDirectory directory;
    million_documents::ensureCollection();
    DBDirectClient direct(DirectPrivilege::kInternal);
    const BSONObj command = BSONObjBuilder().append("distinct", "c").append("key", key).obj();
    for (auto _ : state) {
        BSONObj reply;
        direct.runCommand("execbench", command, reply);
        massert(0, "distinct failed: " + reply.toString().substr(0, 200),
                reply.getObjectField("values").nFields() == expectedValues);
    }
    state.SetItemsProcessed(state.iterations() * million_documents::kRows);
}

void BM_DistinctWithoutIndex(benchmark::State& state) {
    runDistinct(state, "b", 100000);
}
BENCHMARK(BM_DistinctWithoutIndex)->Unit(benchmark::kMillisecond);

void BM_DistinctThroughIndex(benchmark::State& state) {
    runDistinct(state, "a", million_documents::kRows);
}
BENCHMARK(BM_DistinctThroughIndex)->Unit(benchmark::kMillisecond);

void runSqliteDistinct(benchmark::State& state, const char* sql, int expectedValues) {
    sqlite3* db = million_documents::filledSqlite();
    Statement select(db, sql);
    for (auto _ : state) {
        int rows = 0;
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW)
            ++rows;
        check(rc, db, SQLITE_DONE);
        sqlite3_reset(select.get());
        massert(0, "SELECT DISTINCT", rows == expectedValues);
    }
    state.SetItemsProcessed(state.iterations() * million_documents::kRows);
}

void BM_SqliteSelectDistinctWithoutIndex(benchmark::State& state) {
    runSqliteDistinct(state, "SELECT DISTINCT b FROM t", 100000);
}
BENCHMARK(BM_SqliteSelectDistinctWithoutIndex)->Unit(benchmark::kMillisecond);

void BM_SqliteSelectDistinctThroughIndex(benchmark::State& state) {
    runSqliteDistinct(state, "SELECT DISTINCT a FROM t", million_documents::kRows);
}
BENCHMARK(BM_SqliteSelectDistinctThroughIndex)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
