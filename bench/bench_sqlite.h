// SQLite as the anchor of the storage and query benchmarks: a database file
// of its own under the benchmarks' directory, in WAL mode with
// synchronous=OFF, and prepared statements. Every SQLite error ends the
// benchmark with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench_data_directory.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// 1 GiB of mapped file and 1 GiB of page cache (a negative cache_size is KiB).
constexpr const char* kSqliteReadPragmas = "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-1048576;";

inline void check(int rc, sqlite3* db, int expected = SQLITE_OK) {
    if (rc != expected)
        massertFailed(0, std::string("sqlite: ") + sqlite3_errmsg(db));
}

inline void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

class SqliteDatabase {
public:
    // A new database file, emptied of any earlier one, made with schema.
    SqliteDatabase(const std::string& name, const char* schema) {
        const std::filesystem::path dir = benchDirectory() / "sqlite";
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / name;
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(file.string() + suffix);
        check(sqlite3_open(file.c_str(), &_db), _db);
        exec(_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
        exec(_db, schema);
    }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;
    ~SqliteDatabase() {
        sqlite3_close(_db);
    }

    sqlite3* get() const {
        return _db;
    }

private:
    sqlite3* _db = nullptr;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : _db(db) {
        check(sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr), db);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        sqlite3_finalize(_stmt);
    }

    sqlite3_stmt* get() const {
        return _stmt;
    }
    void stepDone() {
        check(sqlite3_step(_stmt), _db, SQLITE_DONE);
        sqlite3_reset(_stmt);
    }

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

}  // namespace telvo
