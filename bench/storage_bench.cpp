// The storage layer on its three common paths, each beside SQLite on the
// same rows: inserts of documents {_id: i, x: <text>} through the
// collection's insert path (record store and _id B-tree index), point
// lookups by _id through the index (key to record location, then the
// record), and a full scan of the collection in storage order.
//
// Both sides run without a journal: the library with journaling off, SQLite
// in WAL mode with synchronous=OFF. SQLite keeps the rows in a table with an
// INTEGER PRIMARY KEY and runs prepared statements, each batch in one
// transaction; its lookups and scans read through mmap with a large page
// cache. Lookups visit every row once in one shuffled order, the same on
// both sides; each lookup and each scanned row reads the length of x.
//
// The argument of each benchmark is its row count: 200,000 by default, and
// the counts listed in TELVO_BENCH_STORAGE_ROWS (comma-separated, e.g.
// "1000000,5000000") besides, so that the default run stays short.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kDefaultRows = 200000;
constexpr int kTextLength = 20;
constexpr const char* kInsertNs = "storagebench.inserted";
constexpr const char* kSqliteSchema = "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)";

std::string textFor(int i) {
    std::string text = "row-" + std::to_string(i);
    text.resize(kTextLength, '.');
    return text;
}

// Appends the object's bytes to the arena; answers where they start.
std::size_t appendTo(std::vector<char>& arena, const BSONObj& obj) {
    const std::size_t start = arena.size();
    arena.insert(arena.end(), obj.bytes(), obj.bytes() + obj.objsize());
    return start;
}

// Views of the objects laid one after the other in the arena.
std::vector<BSONObj> viewsOf(const std::vector<char>& arena, const std::vector<std::size_t>& starts) {
    std::vector<BSONObj> views;
    for (const std::size_t start : starts)
        views.emplace_back(arena.data() + start);
    return views;
}

// The default row count and the counts of TELVO_BENCH_STORAGE_ROWS.
void rowCountArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(kDefaultRows);
    const char* listed = std::getenv("TELVO_BENCH_STORAGE_ROWS");
    for (const char* p = listed; p != nullptr && *p != '\0';) {
        char* end = nullptr;
        const long count = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (count > 0 && count != kDefaultRows)
            benchmark->Arg(count);
        p = *end == ',' ? end + 1 : end;
    }
}

// The rows both sides store, built once per row count. The documents and
// keys lie one after the other in memory, as the anchor's values do.
struct Rows {
    explicit Rows(int rowCount) : count(rowCount) {
        std::vector<std::size_t> documentStarts;
        for (int i = 0; i < rowCount; ++i) {
            texts.push_back(textFor(i));
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("x", texts.back());
            documentStarts.push_back(appendTo(_documentBytes, doc.obj()));
            lookupOrder.push_back(i);
        }
        documents = viewsOf(_documentBytes, documentStarts);
        std::mt19937 random(15);
        std::shuffle(lookupOrder.begin(), lookupOrder.end(), random);
        std::vector<std::size_t> keyStarts;
        for (const int i : lookupOrder) {
            BSONObjBuilder key;
            key.append("", i);
            keyStarts.push_back(appendTo(_keyBytes, key.obj()));
        }
        lookupKeys = viewsOf(_keyBytes, keyStarts);
    }

    const int count;
    std::vector<std::string> texts;
    std::vector<BSONObj> documents;
    std::vector<int> lookupOrder;
    // {"": i} for each i of lookupOrder, in that order: the _id index's keys,
    // read one after the other as the anchor reads lookupOrder.
    std::vector<BSONObj> lookupKeys;

private:
    std::vector<char> _documentBytes;
    std::vector<char> _keyBytes;
};

const Rows& rows(int count) {
    static auto* const made = new std::map<int, const Rows*>;
    const Rows*& entry = (*made)[count];
    if (entry == nullptr)
        entry = new Rows(count);
    return *entry;
}

// Inserts every row into a new collection with its _id index.
void insertRows(Collection* collection, const Rows& r) {
    for (const BSONObj& doc : r.documents) {
        const StatusWith<DiskLoc> inserted = collection->insertDocument(doc, false);
        massert(0, inserted.getStatus().toString(), inserted.isOK());
    }
}

// Drops the collection if there is one and makes it anew, empty, with its
// _id index.
void recreateCollection(const char* ns) {
    Client::WriteContext context(ns);
    Database* db = context.ctx().db();
    const Status dropped = db->dropCollection(ns);
    massert(0, dropped.toString(), dropped.isOK());
    db->createCollection(ns);
}

// The collection of count rows that the lookups and scans read, filled once
// per process; its namespace.
std::string filledCollection(int count) {
    static auto* const filled = new std::map<int, std::string>;
    std::string& ns = (*filled)[count];
    if (ns.empty()) {
        ns = "storagebench.filled_" + std::to_string(count);
        recreateCollection(ns.c_str());
        Client::WriteContext context(ns);
        insertRows(context.ctx().db()->getCollection(ns), rows(count));
    }
    return ns;
}

void BM_StorageInsert(benchmark::State& state) {
    BenchClient client("storagebench");
    UsingDataDirectory directory;
    const Rows& r = rows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        recreateCollection(kInsertNs);
        state.ResumeTiming();
        Client::WriteContext context(kInsertNs);
        insertRows(context.ctx().db()->getCollection(kInsertNs), r);
    }
    state.SetItemsProcessed(state.iterations() * r.count);
}
BENCHMARK(BM_StorageInsert)->Apply(rowCountArguments)->Unit(benchmark::kMillisecond);

void BM_StorageLookupById(benchmark::State& state) {
    BenchClient client("storagebench");
    UsingDataDirectory directory;
    const Rows& r = rows(static_cast<int>(state.range(0)));
    const std::string filledNs = filledCollection(r.count);
    for (auto _ : state) {
        Client::ReadContext context(filledNs);
        Collection* collection = context.ctx().db()->getCollection(filledNs);
        IndexCatalog* catalog = collection->getIndexCatalog();
        const auto* index = static_cast<const BtreeBasedAccessMethod*>(catalog->getIndex(catalog->findIdIndex()));
        long long textBytes = 0;
        for (const BSONObj& key : r.lookupKeys) {
            const DiskLoc loc = index->findSingle(key);
            textBytes += collection->docFor(loc).getField("x").valuestrsize();
        }
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(r.count) * (kTextLength + 1));
    }
    state.SetItemsProcessed(state.iterations() * r.count);
}
BENCHMARK(BM_StorageLookupById)->Apply(rowCountArguments)->Unit(benchmark::kMillisecond);

void BM_StorageScan(benchmark::State& state) {
    BenchClient client("storagebench");
    UsingDataDirectory directory;
    const int count = static_cast<int>(state.range(0));
    const std::string filledNs = filledCollection(count);
    for (auto _ : state) {
        Client::ReadContext context(filledNs);
        Collection* collection = context.ctx().db()->getCollection(filledNs);
        const std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
        long long textBytes = 0;
        int seen = 0;
        while (!it->isEOF()) {
            textBytes += collection->docFor(it->getNext()).getField("x").valuestrsize();
            ++seen;
        }
        massert(0, "scan missed rows", seen == count);
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_StorageScan)->Apply(rowCountArguments)->Unit(benchmark::kMillisecond);

// The anchor.

void sqliteInsertRows(sqlite3* db, const Rows& r) {
    Statement insert(db, "INSERT INTO t (id, x) VALUES (?, ?)");
    exec(db, "BEGIN");
    for (int i = 0; i < r.count; ++i) {
        sqlite3_bind_int64(insert.get(), 1, i);
        sqlite3_bind_text(insert.get(), 2, r.texts[i].data(), static_cast<int>(r.texts[i].size()), SQLITE_STATIC);
        insert.stepDone();
    }
    exec(db, "COMMIT");
}

// The table of count rows that the anchor's lookups and scans read, filled
// once per process.
sqlite3* filledSqlite(int count) {
    static auto* const filled = new std::map<int, SqliteDatabase*>;
    SqliteDatabase*& made = (*filled)[count];
    if (made == nullptr) {
        made = new SqliteDatabase(("filled_" + std::to_string(count) + ".db").c_str(), kSqliteSchema);
        sqliteInsertRows(made->get(), rows(count));
        exec(made->get(), kSqliteReadPragmas);
    }
    return made->get();
}

void BM_SqliteInsert(benchmark::State& state) {
    const Rows& r = rows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<SqliteDatabase>("inserted.db", kSqliteSchema);
        state.ResumeTiming();
        sqliteInsertRows(db->get(), r);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * r.count);
}
BENCHMARK(BM_SqliteInsert)->Apply(rowCountArguments)->Unit(benchmark::kMillisecond);

void BM_SqliteLookupById(benchmark::State& state) {
    const Rows& r = rows(static_cast<int>(state.range(0)));
    sqlite3* db = filledSqlite(r.count);
    Statement select(db, "SELECT x FROM t WHERE id = ?");
    for (auto _ : state) {
        exec(db, "BEGIN");
        long long textBytes = 0;
        for (const int i : r.lookupOrder) {
            sqlite3_bind_int64(select.get(), 1, i);
            check(sqlite3_step(select.get()), db, SQLITE_ROW);
            textBytes += sqlite3_column_bytes(select.get(), 0) + 1;
            sqlite3_reset(select.get());
        }
        exec(db, "COMMIT");
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(r.count) * (kTextLength + 1));
    }
    state.SetItemsProcessed(state.iterations() * r.count);
}
BENCHMARK(BM_SqliteLookupById)->Apply(rowCountArguments)->Unit(benchmark::kMillisecond);

void BM_SqliteScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    sqlite3* db = filledSqlite(count);
    Statement select(db, "SELECT x FROM t");
    for (auto _ : state) {
        exec(db, "BEGIN");
        long long textBytes = 0;
        int seen = 0;
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            textBytes += sqlite3_column_bytes(select.get(), 0) + 1;
            ++seen;
        }
        check(rc, db, SQLITE_DONE);
        sqlite3_reset(select.get());
        exec(db, "COMMIT");
        massert(0, "scan missed rows", seen == count);
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SqliteScan)->Apply(rowCountArguments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
