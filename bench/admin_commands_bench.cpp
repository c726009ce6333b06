// The index and hash commands over the million documents of
// bench_million_documents.h, each beside its anchor:
//
// - createIndexes of {b: 1} through the command path (the index dropped
//   again between iterations, untimed), beside SQLite's CREATE INDEX on the
//   same column of the same rows (dropped between iterations);
// - dbHash of the collection (every document read in _id order and
//   digested), beside MD5 over a buffer of as many bytes as the collection's
//   documents hold.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_million_documents.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/md5.h"

namespace telvo {
namespace {

using namespace million_documents;

BSONObj runAdminBenchCommand(const char* json) {
    benchAuthorizationManager();
    DBDirectClient client(DirectPrivilege::kInternal);
    BSONObj reply;
    client.runCommand("execbench", fromjson(json), reply);
    return reply.getOwned();
}

// Fills the collection on first use; the bytes its documents hold.
long long collectionDataSize() {
    ensureCollection();
    Client::ReadContext context(kNs);
    return context.ctx().db()->getCollection(kNs)->dataSize();
}

void BM_CreateIndexesOverAMillionDocuments(benchmark::State& state) {
    BenchClient client("adminbench");
    UsingDataDirectory directory;
    ensureCollection();
    for (auto _ : state) {
        const BSONObj reply = runAdminBenchCommand("{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}]}");
        massert(0, "createIndexes: " + reply.toString(), reply.getField("numIndexesAfter").numberInt() == 3);
        state.PauseTiming();
        runAdminBenchCommand("{dropIndexes: 'c', index: 'b_1'}");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CreateIndexesOverAMillionDocuments)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteCreateIndexOverAMillionRows(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    for (auto _ : state) {
        exec(db, "CREATE INDEX t_b ON t (b)");
        state.PauseTiming();
        exec(db, "DROP INDEX t_b");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteCreateIndexOverAMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DbHashOfAMillionDocuments(benchmark::State& state) {
    BenchClient client("adminbench");
    UsingDataDirectory directory;
    const long long bytes = collectionDataSize();
    for (auto _ : state) {
        const BSONObj reply = runAdminBenchCommand("{dbHash: 1, collections: ['c']}");
        massert(0, "dbHash: " + reply.toString(), reply.getObjectField("collections").getField("c").str().size() == 32);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_DbHashOfAMillionDocuments)->Unit(benchmark::kMillisecond);

void BM_Md5OfTheSameNumberOfBytes(benchmark::State& state) {
    BenchClient client("adminbench");
    UsingDataDirectory directory;
    const long long bytes = collectionDataSize();
    const std::vector<char> buffer(static_cast<size_t>(bytes), 'x');
    for (auto _ : state) {
        MD5State md5;
        md5Init(&md5);
        md5Append(&md5, buffer.data(), static_cast<int>(buffer.size()));
        md5digest digest;
        md5Finish(&md5, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Md5OfTheSameNumberOfBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
