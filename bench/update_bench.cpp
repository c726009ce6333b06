// Updates by _id through update execution on the million documents of
// bench_million_documents.h, beside SQLite's UPDATE by primary key: 10,000
// updates {$set: {v: <n>}} of the lookup points per iteration, each side in
// one lock or transaction. A first pass gives every updated row its v
// before timing, so that the timed updates rewrite a value of the same size
// (in place on the library's side).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace million_documents;

// Sets v to value on every lookup point; answers the documents changed.
long long updatePoints(int value) {
    Client::WriteContext context(kNs);
    const NamespaceString nsString(kNs);
    const BSONObj updates = BSONObjBuilder().append("$set", BSONObjBuilder().append("v", value).obj()).obj();
    long long modified = 0;
    for (const int p : values().points) {
        UpdateLifecycleImpl lifecycle(false, nsString);
        UpdateRequest request(nsString);
        request.query = BSONObjBuilder().append("_id", p).obj();
        request.updates = updates;
        request.lifecycle = &lifecycle;
        OpDebug debug;
        modified += update(request, &debug).numDocsModified;
    }
    return modified;
}

void sqliteUpdatePoints(sqlite3* db, Statement& updateV, int value) {
    exec(db, "BEGIN");
    for (const int p : values().points) {
        sqlite3_bind_int64(updateV.get(), 1, value);
        sqlite3_bind_int64(updateV.get(), 2, p);
        updateV.stepDone();
    }
    exec(db, "COMMIT");
}

// The points are drawn with repeats: the distinct ones change each pass.
long long distinctPoints() {
    std::vector<int> points = values().points;
    std::sort(points.begin(), points.end());
    return std::unique(points.begin(), points.end()) - points.begin();
}

void BM_UpdateById(benchmark::State& state) {
    BenchClient client("updatebench");
    UsingDataDirectory directory;
    ensureCollection();
    massert(0, "no modifier table", modifiertable::buildModifierTable(nullptr).isOK());
    updatePoints(0);
    int value = 1;
    for (auto _ : state) {
        const long long modified = updatePoints(value++);
        massert(0, "updates missed rows", modified == distinctPoints());
    }
    state.SetItemsProcessed(state.iterations() * kPointLookups);
}
BENCHMARK(BM_UpdateById)->Unit(benchmark::kMillisecond);

void BM_SqliteUpdateById(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    static const bool hasV = [db] {
        exec(db, "ALTER TABLE t ADD COLUMN v INTEGER");
        return true;
    }();
    (void)hasV;
    Statement updateV(db, "UPDATE t SET v = ? WHERE id = ?");
    sqliteUpdatePoints(db, updateV, 0);
    int value = 1;
    for (auto _ : state)
        sqliteUpdatePoints(db, updateV, value++);
    state.SetItemsProcessed(state.iterations() * kPointLookups);
}
BENCHMARK(BM_SqliteUpdateById)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
