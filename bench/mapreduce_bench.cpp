// Aggregation by user scripts over 100,000 documents {_id: i, w: <word>}
// (1,000 distinct words), beside SQLite's GROUP BY of the same rows in a
// table t(id INTEGER PRIMARY KEY, w TEXT):
// - mapReduce counting the words, inline output, in mixed mode and in JS
//   mode;
// - group counting the same words by the key {w: 1};
// - the aggregate {$group: {_id: "$w", c: {$sum: 1}}} of the same words;
// - SELECT w, count(*) FROM t GROUP BY w.
// Each iteration groups all 100,000 rows; items are rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/scripting/engine.h"

namespace telvo {
namespace {

constexpr int kWordRows = 100000;
constexpr int kDistinctWords = 1000;
constexpr const char* kWordsNs = "mrbench.words";

std::string wordFor(int i) {
    return "word" + std::to_string((i * 7919) % kDistinctWords);
}

// The process's data directory starts empty: the collection is filled once.
void ensureWords(DBDirectClient& direct) {
    static bool filled = false;
    if (filled)
        return;
    for (int i = 0; i < kWordRows; ++i)
        direct.insert(kWordsNs, BSONObjBuilder().append("_id", i).append("w", wordFor(i)).obj());
    massert(0, "the words collection is incomplete",
            direct.count(kWordsNs) == static_cast<unsigned long long>(kWordRows));
    filled = true;
}

void runScriptCommandBench(benchmark::State& state, const char* command, const char* resultField) {
    benchAuthorizationManager();
    BenchClient client("mrbench");
    UsingDataDirectory directory;
    ScriptEngine::setup();
    DBDirectClient direct(DirectPrivilege::kInternal);
    ensureWords(direct);
    const BSONObj request = fromjson(command);
    for (auto _ : state) {
        BSONObj reply;
        const bool ok = direct.runCommand("mrbench", request, reply);
        massert(0, "command failed: " + reply.toString(), ok);
        massert(0, "wrong number of groups", reply.getObjectField(resultField).nFields() == kDistinctWords);
        benchmark::DoNotOptimize(reply.objsize());
    }
    state.SetItemsProcessed(state.iterations() * kWordRows);
}

void BM_MapReduceWordCount(benchmark::State& state) {
    runScriptCommandBench(state,
                          "{mapReduce: 'words', map: 'function() { emit(this.w, 1); }',"
                          " reduce: 'function(k, vs) { var s = 0; for (var i = 0; i < vs.length; ++i) s += vs[i]; "
                          "return s; }', out: {inline: 1}}",
                          "results");
}
BENCHMARK(BM_MapReduceWordCount)->Unit(benchmark::kMillisecond);

void BM_MapReduceWordCountJsMode(benchmark::State& state) {
    runScriptCommandBench(state,
                          "{mapReduce: 'words', map: 'function() { emit(this.w, 1); }',"
                          " reduce: 'function(k, vs) { var s = 0; for (var i = 0; i < vs.length; ++i) s += vs[i]; "
                          "return s; }', out: {inline: 1}, jsMode: true}",
                          "results");
}
BENCHMARK(BM_MapReduceWordCountJsMode)->Unit(benchmark::kMillisecond);

void BM_GroupWordCount(benchmark::State& state) {
    runScriptCommandBench(state,
                          "{group: {ns: 'words', key: {w: 1}, initial: {c: 0},"
                          " $reduce: 'function(doc, out) { out.c++; }'}}",
                          "retval");
}
BENCHMARK(BM_GroupWordCount)->Unit(benchmark::kMillisecond);

// The anchor of the script commands inside the system: the same grouping by
// the aggregation pipeline.
void BM_AggregateWordCount(benchmark::State& state) {
    runScriptCommandBench(state, "{aggregate: 'words', pipeline: [{$group: {_id: '$w', c: {$sum: 1}}}]}", "result");
}
BENCHMARK(BM_AggregateWordCount)->Unit(benchmark::kMillisecond);

// The anchor: the same rows grouped by SQLite, the statement prepared once.
void BM_SqliteGroupByWord(benchmark::State& state) {
    SqliteDatabase database("mapreduce_group_by.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, w TEXT);");
    exec(database.get(), "BEGIN");
    {
        Statement insert(database.get(), "INSERT INTO t (id, w) VALUES (?, ?)");
        for (int i = 0; i < kWordRows; ++i) {
            const std::string word = wordFor(i);
            sqlite3_bind_int(insert.get(), 1, i);
            sqlite3_bind_text(insert.get(), 2, word.c_str(), -1, SQLITE_TRANSIENT);
            insert.stepDone();
        }
    }
    exec(database.get(), "COMMIT");
    Statement groupBy(database.get(), "SELECT w, count(*) FROM t GROUP BY w");
    for (auto _ : state) {
        int groups = 0;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(groupBy.get())) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(groupBy.get(), 1));
            ++groups;
        }
        check(rc, database.get(), SQLITE_DONE);
        sqlite3_reset(groupBy.get());
        massert(0, "wrong number of groups", groups == kDistinctWords);
    }
    state.SetItemsProcessed(state.iterations() * kWordRows);
}
BENCHMARK(BM_SqliteGroupByWord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
