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
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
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

constexpr int kRows = 200000;
constexpr int kTextLength = 20;
constexpr const char* kInsertNs = "storagebench.inserted";
constexpr const char* kFilledNs = "storagebench.filled";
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

// The rows both sides store, built once. The documents and keys lie one
// after the other in memory, as the anchor's values do.
struct Rows {
    Rows() {
        std::vector<std::size_t> documentStarts;
        for (int i = 0; i < kRows; ++i) {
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

const Rows& rows() {
    static const Rows* const made = new Rows;
    return *made;
}

// Inserts every row into a new collection with its _id index.
void insertRows(Collection* collection) {
    for (const BSONObj& doc : rows().documents) {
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

// The collection the lookups and scans read, filled once per process.
void ensureFilledCollection() {
    static const bool filled = [] {
        recreateCollection(kFilledNs);
        Client::WriteContext context(kFilledNs);
        insertRows(context.ctx().db()->getCollection(kFilledNs));
        return true;
    }();
    (void)filled;
}

void BM_StorageInsert(benchmark::State& state) {
    BenchClient client("storagebench");
    UsingDataDirectory directory;
    for (auto _ : state) {
        state.PauseTiming();
        recreateCollection(kInsertNs);
        state.ResumeTiming();
        Client::WriteContext context(kInsertNs);
        insertRows(context.ctx().db()->getCollection(kInsertNs));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StorageInsert)->Unit(benchmark::kMillisecond);

void BM_StorageLookupById(benchmark::State& state) {
    BenchClient client("storagebench");
    UsingDataDirectory directory;
    ensureFilledCollection();
    const Rows& r = rows();
    for (auto _ : state) {
        Client::ReadContext context(kFilledNs);
        Collection* collection = context.ctx().db()->getCollection(kFilledNs);
        IndexCatalog* catalog = collection->getIndexCatalog();
        const auto* index = static_cast<const BtreeBasedAccessMethod*>(catalog->getIndex(catalog->findIdIndex()));
        long long textBytes = 0;
        for (const BSONObj& key : r.lookupKeys) {
            const DiskLoc loc = index->findSingle(key);
            textBytes += collection->docFor(loc).getField("x").valuestrsize();
        }
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(kRows) * (kTextLength + 1));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StorageLookupById)->Unit(benchmark::kMillisecond);

void BM_StorageScan(benchmark::State& state) {
    BenchClient client("storagebench");
    UsingDataDirectory directory;
    ensureFilledCollection();
    for (auto _ : state) {
        Client::ReadContext context(kFilledNs);
        Collection* collection = context.ctx().db()->getCollection(kFilledNs);
        const std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
        long long textBytes = 0;
        int seen = 0;
        while (!it->isEOF()) {
            textBytes += collection->docFor(it->getNext()).getField("x").valuestrsize();
            ++seen;
        }
        massert(0, "scan missed rows", seen == kRows);
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StorageScan)->Unit(benchmark::kMillisecond);

// The anchor.

void sqliteInsertRows(sqlite3* db) {
    Statement insert(db, "INSERT INTO t (id, x) VALUES (?, ?)");
    exec(db, "BEGIN");
    const Rows& r = rows();
    for (int i = 0; i < kRows; ++i) {
        sqlite3_bind_int64(insert.get(), 1, i);
        sqlite3_bind_text(insert.get(), 2, r.texts[i].data(), static_cast<int>(r.texts[i].size()), SQLITE_STATIC);
        insert.stepDone();
    }
    exec(db, "COMMIT");
}

// The table the anchor's lookups and scans read, filled once per process.
sqlite3* filledSqlite() {
    static SqliteDatabase* const filled = [] {
        auto* made = new SqliteDatabase("filled.db", kSqliteSchema);
        sqliteInsertRows(made->get());
        exec(made->get(), kSqliteReadPragmas);
        return made;
    }();
    return filled->get();
}

void BM_SqliteInsert(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<SqliteDatabase>("inserted.db", kSqliteSchema);
        state.ResumeTiming();
        sqliteInsertRows(db->get());
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond);

void BM_SqliteLookupById(benchmark::State& state) {
    sqlite3* db = filledSqlite();
    const Rows& r = rows();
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
        massert(0, "lookups missed rows", textBytes == static_cast<long long>(kRows) * (kTextLength + 1));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteLookupById)->Unit(benchmark::kMillisecond);

void BM_SqliteScan(benchmark::State& state) {
    sqlite3* db = filledSqlite();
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
        massert(0, "scan missed rows", seen == kRows);
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
