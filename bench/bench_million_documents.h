// One collection of 1,000,000 documents
// {_id: i, a: <a permutation of 0..N-1>, b: i * 7919 mod 100000, x: <text>}
// with an index on a, made through the collection's own insert path, and
// SQLite holding the same rows in a table t(id INTEGER PRIMARY KEY, a, b, x)
// with an index on a: the data of the stage and runner benchmarks. Each is
// made once per process, on first use; the library's side under the
// caller's client and data directory.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::million_documents {

constexpr int kRows = 1000000;
constexpr int kTextLength = 20;
constexpr int kPointLookups = 10000;
constexpr int kRangeWidth = 10000;
constexpr int kInPoints = 1000;
constexpr const char* kNs = "execbench.c";

inline std::string textFor(int i) {
    std::string text = "row-" + std::to_string(i);
    text.resize(kTextLength, '.');
    return text;
}

inline int bFor(int i) {
    return static_cast<int>((static_cast<long long>(i) * 7919) % 100000);
}

// The values of a, row by row, and the values the lookups ask for.
struct Values {
    Values() {
        std::mt19937 random(18);
        for (int i = 0; i < kRows; ++i)
            a.push_back(i);
        std::shuffle(a.begin(), a.end(), random);
        std::uniform_int_distribution<int> any(0, kRows - 1);
        for (int i = 0; i < kPointLookups; ++i)
            points.push_back(any(random));
        rangeStart = kRows / 3;
        for (int i = 0; i < kInPoints; ++i)
            inPoints.push_back(any(random));
        std::sort(inPoints.begin(), inPoints.end());
        inPoints.erase(std::unique(inPoints.begin(), inPoints.end()), inPoints.end());
    }

    std::vector<int> a;
    std::vector<int> points;
    int rangeStart = 0;
    // Sorted and distinct, as index bounds hold them.
    std::vector<int> inPoints;
};

inline const Values& values() {
    static const Values* const made = new Values;
    return *made;
}

// The library's collection, made and filled once per process.
inline void ensureCollection() {
    static const bool filled = [] {
        Client::WriteContext context(kNs);
        Database* db = context.ctx().db();
        massert(0, "drop", db->dropCollection(kNs).isOK());
        Collection* collection = db->createCollection(kNs);
        const Status indexed = collection->getIndexCatalog()->createIndex(
            BSONObjBuilder().append("key", BSONObjBuilder().append("a", 1).obj()).append("ns", kNs).append("name", "a_1").obj(),
            false, false);
        massert(0, indexed.toString(), indexed.isOK());
        const Values& v = values();
        for (int i = 0; i < kRows; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("a", v.a[i]);
            doc.append("b", bFor(i));
            doc.append("x", textFor(i));
            const StatusWith<DiskLoc> inserted = collection->insertDocument(doc.obj(), false);
            massert(0, inserted.getStatus().toString(), inserted.isOK());
        }
        return true;
    }();
    (void)filled;
}

// SQLite's table, made and filled once per process.
inline sqlite3* filledSqlite() {
    static SqliteDatabase* const filled = [] {
        auto* made = new SqliteDatabase("exec.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, x TEXT)");
        sqlite3* db = made->get();
        Statement insert(db, "INSERT INTO t (id, a, b, x) VALUES (?, ?, ?, ?)");
        exec(db, "BEGIN");
        const Values& v = values();
        for (int i = 0; i < kRows; ++i) {
            const std::string text = textFor(i);
            sqlite3_bind_int64(insert.get(), 1, i);
            sqlite3_bind_int64(insert.get(), 2, v.a[i]);
            sqlite3_bind_int64(insert.get(), 3, bFor(i));
            sqlite3_bind_text(insert.get(), 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            insert.stepDone();
        }
        exec(db, "COMMIT");
        exec(db, "CREATE INDEX t_a ON t (a)");
        exec(db, kSqliteReadPragmas);
        return made;
    }();
    return filled->get();
}

// Steps the statement to its end, adding up the length of its first column
// (x) of every row; the statement is reset for its next use.
inline long long sqliteDrain(sqlite3* db, Statement& select) {
    long long textBytes = 0;
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW)
        textBytes += sqlite3_column_bytes(select.get(), 0) + 1;
    check(rc, db, SQLITE_DONE);
    sqlite3_reset(select.get());
    return textBytes;
}

// Runs select, a SELECT of x with one parameter, once for each of the lookup
// points, all in one transaction; answers the length of x of every row.
inline long long sqlitePointLookups(sqlite3* db, Statement& select) {
    exec(db, "BEGIN");
    long long textBytes = 0;
    for (const int p : values().points) {
        sqlite3_bind_int64(select.get(), 1, p);
        textBytes += sqliteDrain(db, select);
    }
    exec(db, "COMMIT");
    return textBytes;
}

}  // namespace telvo::million_documents
