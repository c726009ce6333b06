// The aggregation pipeline end to end on the data server: [$match, $group by
// k summing v, $sort by the group key] over 1,000,000 documents {_id, k, v}
// with 1,000 distinct k, read through the $cursor input stage, once with the
// group held in memory and once with a budget that makes it spill sorted
// runs to the temporary directory and merge them back; beside SQLite's
// SELECT k, sum(v) FROM t WHERE v < 90 GROUP BY k ORDER BY k over the same
// rows. Each side adds up the sums it answers, so no result goes unread.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/pipeline.h"
#include "telvo/db/pipeline/pipeline_telvod.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kAggregateRows = 1000000;
constexpr int kAggregateKeys = 1000;
constexpr int kValueFilter = 90;
constexpr const char* kAggregateNs = "aggbench.c";
// Small against the 1,000 groups, so that the group spills hundreds of runs.
constexpr std::int32_t kSpillingGroupBudgetBytes = 32 * 1024;

int keyFor(int i) {
    return static_cast<int>((static_cast<long long>(i) * 7919) % kAggregateKeys);
}
int valueFor(int i) {
    return i % 97;
}

void ensureAggregateCollection() {
    static const bool filled = [] {
        Client::WriteContext context(kAggregateNs);
        Database* db = context.ctx().db();
        massert(0, "drop", db->dropCollection(kAggregateNs).isOK());
        Collection* collection = db->createCollection(kAggregateNs);
        for (int i = 0; i < kAggregateRows; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("k", keyFor(i));
            doc.append("v", valueFor(i));
            const StatusWith<DiskLoc> inserted = collection->insertDocument(doc.obj(), false);
            massert(0, inserted.getStatus().toString(), inserted.isOK());
        }
        return true;
    }();
    (void)filled;
}

sqlite3* filledAggregateSqlite() {
    static SqliteDatabase* const filled = [] {
        auto* made = new SqliteDatabase("aggregate.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
        sqlite3* db = made->get();
        Statement insert(db, "INSERT INTO t (id, k, v) VALUES (?, ?, ?)");
        exec(db, "BEGIN");
        for (int i = 0; i < kAggregateRows; ++i) {
            sqlite3_bind_int64(insert.get(), 1, i);
            sqlite3_bind_int64(insert.get(), 2, keyFor(i));
            sqlite3_bind_int64(insert.get(), 3, valueFor(i));
            insert.stepDone();
        }
        exec(db, "COMMIT");
        exec(db, kSqliteReadPragmas);
        return made;
    }();
    return filled->get();
}

// Runs the pipeline once; answers the sum of the groups' sums.
long long runAggregation(bool spilling) {
    ExpressionContextHandle context(
        new ExpressionContext(InterruptStatusTelvod::status, NamespaceString(kAggregateNs)));
    context->tempDirectory = storageGlobalParams.dbpath + "/_tmp";
    std::string errmsg;
    const std::string request = std::string("{aggregate: 'c', allowDiskUse: ") + (spilling ? "true" : "false") +
        ", pipeline: [{$match: {v: {$lt: " + std::to_string(kValueFilter) +
        "}}}, {$group: {_id: '$k', s: {$sum: '$v'}}}, {$sort: {_id: 1}}]}";
    const PipelineHandle pipeline = Pipeline::parseCommand(errmsg, fromjson(request), context);
    massert(0, errmsg, pipeline);
    if (spilling) {
        for (const DocumentSourceHandle& stage : pipeline->sources) {
            if (auto* group = dynamic_cast<DocumentSourceGroup*>(stage.get()))
                group->setMaxMemoryUsageBytes(kSpillingGroupBudgetBytes);
        }
    }
    PipelineD::prepareCursorSource(pipeline, context);
    pipeline->stitch();
    long long total = 0;
    int groups = 0;
    while (std::optional<Document> next = pipeline->lastStage()->getNext()) {
        total += next->getField("s").coerceToLong();
        ++groups;
    }
    massert(0, "wrong number of groups", groups == kAggregateKeys);
    return total;
}

void aggregate(benchmark::State& state, bool spilling) {
    BenchClient client("aggregatebench");
    UsingDataDirectory directory;
    ensureBenchInitializers();
    ensureAggregateCollection();
    for (auto _ : state)
        benchmark::DoNotOptimize(runAggregation(spilling));
    state.SetItemsProcessed(state.iterations() * kAggregateRows);
}

void BM_AggregateMatchGroupSortInMemory(benchmark::State& state) {
    aggregate(state, false);
}
BENCHMARK(BM_AggregateMatchGroupSortInMemory)->Unit(benchmark::kMillisecond);

void BM_AggregateMatchGroupSortSpilling(benchmark::State& state) {
    aggregate(state, true);
}
BENCHMARK(BM_AggregateMatchGroupSortSpilling)->Unit(benchmark::kMillisecond);

void BM_SqliteSelectGroupByOrderBy(benchmark::State& state) {
    sqlite3* db = filledAggregateSqlite();
    Statement select(db, "SELECT k, sum(v) FROM t WHERE v < ?1 GROUP BY k ORDER BY k");
    for (auto _ : state) {
        sqlite3_bind_int64(select.get(), 1, kValueFilter);
        long long total = 0;
        int groups = 0;
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            total += sqlite3_column_int64(select.get(), 1);
            ++groups;
        }
        check(rc, db, SQLITE_DONE);
        sqlite3_reset(select.get());
        massert(0, "wrong number of groups", groups == kAggregateKeys);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kAggregateRows);
}
BENCHMARK(BM_SqliteSelectGroupByOrderBy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
