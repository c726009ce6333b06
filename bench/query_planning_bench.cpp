// Canonicalizing and planning a query, beside SQLite's sqlite3_prepare_v2 of
// the equivalent SELECT over a table with the same indexes: the statement
// compile that includes SQLite's own query planning. The shapes: 1, 5 and
// 10 predicates (equalities and ranges over leading index fields) with 5
// and 20 two-field indexes, and an $or of 5 equality clauses. Each
// iteration builds everything from the query document or SQL text and
// throws it away again.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kFields = 21;

std::string fieldName(int i) {
    return "f" + std::to_string(i % kFields);
}

// Index i covers fields i and i + 1.
QueryPlannerParams paramsWithIndexes(int indexCount) {
    QueryPlannerParams params;
    params.options = QueryPlannerParams::INCLUDE_COLLSCAN | QueryPlannerParams::INDEX_INTERSECTION |
        QueryPlannerParams::KEEP_MUTATIONS;
    for (int i = 0; i < indexCount; ++i) {
        BSONObjBuilder keyPattern;
        keyPattern.append(fieldName(i), 1);
        keyPattern.append(fieldName(i + 1), 1);
        params.indices.emplace_back(keyPattern.obj(), false, false, "idx" + std::to_string(i), BSONObj());
    }
    return params;
}

// Predicate i is an equality on field i, every third one a range instead.
BSONObj conjunction(int predicates) {
    BSONObjBuilder query;
    for (int i = 0; i < predicates; ++i) {
        if (i % 3 == 2) {
            BSONObjBuilder range(query.subobjStart(fieldName(i)));
            range.append("$gt", i);
            range.done();
        } else {
            query.append(fieldName(i), i);
        }
    }
    return query.obj();
}

std::string conjunctionSql(int predicates) {
    std::string sql = "SELECT * FROM t WHERE ";
    for (int i = 0; i < predicates; ++i) {
        sql += (i ? " AND " : "") + fieldName(i) + (i % 3 == 2 ? " > " : " = ") + std::to_string(i);
    }
    return sql;
}

BSONObj disjunction(int clauses) {
    BSONObjBuilder query;
    BSONObjBuilder list(query.subarrayStart("$or"));
    for (int i = 0; i < clauses; ++i) {
        BSONObjBuilder clause(list.subobjStart(std::to_string(i)));
        clause.append(fieldName(i), i);
        clause.done();
    }
    list.done();
    return query.obj();
}

std::string disjunctionSql(int clauses) {
    std::string sql = "SELECT * FROM t WHERE ";
    for (int i = 0; i < clauses; ++i)
        sql += (i ? " OR " : "") + fieldName(i) + " = " + std::to_string(i);
    return sql;
}

void planQuery(benchmark::State& state, const BSONObj& filter, const QueryPlannerParams& params) {
    const BSONObj sort;
    const BSONObj proj;
    std::size_t solutionCount = 0;
    for (auto _ : state) {
        std::unique_ptr<CanonicalQuery> query;
        Status status = CanonicalQuery::canonicalize("bench.c", filter, sort, proj, &query);
        verify(status.isOK());
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        status = QueryPlanner::plan(*query, params, &solutions);
        verify(status.isOK());
        solutionCount = solutions.size();
    }
    state.counters["solutions"] = static_cast<double>(solutionCount);
}

// An in-memory database whose table t has the fields and the indexes of
// paramsWithIndexes.
class SqliteTable {
public:
    explicit SqliteTable(int indexCount) {
        verify(sqlite3_open(":memory:", &_db) == SQLITE_OK);
        std::string create = "CREATE TABLE t(";
        for (int i = 0; i < kFields; ++i)
            create += (i ? ", " : "") + fieldName(i);
        exec(create + ")");
        for (int i = 0; i < indexCount; ++i) {
            exec("CREATE INDEX idx" + std::to_string(i) + " ON t(" + fieldName(i) + ", " + fieldName(i + 1) +
                 ")");
        }
    }
    ~SqliteTable() {
        sqlite3_close(_db);
    }
    SqliteTable(const SqliteTable&) = delete;
    SqliteTable& operator=(const SqliteTable&) = delete;

    sqlite3* get() const {
        return _db;
    }

private:
    void exec(const std::string& sql) {
        verify(sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
    }

    sqlite3* _db = nullptr;
};

void prepareStatement(benchmark::State& state, const std::string& sql, int indexCount) {
    SqliteTable table(indexCount);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        verify(sqlite3_prepare_v2(table.get(), sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) ==
               SQLITE_OK);
        sqlite3_finalize(statement);
    }
}

// Arguments: predicates, indexes.
void BM_CanonicalizeAndPlan(benchmark::State& state) {
    planQuery(state, conjunction(static_cast<int>(state.range(0))),
              paramsWithIndexes(static_cast<int>(state.range(1))));
}
BENCHMARK(BM_CanonicalizeAndPlan)->ArgsProduct({{1, 5, 10}, {5, 20}})->Unit(benchmark::kMicrosecond);

void BM_SqlitePrepare(benchmark::State& state) {
    prepareStatement(state, conjunctionSql(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_SqlitePrepare)->ArgsProduct({{1, 5, 10}, {5, 20}})->Unit(benchmark::kMicrosecond);

// Arguments: clauses, indexes.
void BM_CanonicalizeAndPlanOr(benchmark::State& state) {
    planQuery(state, disjunction(static_cast<int>(state.range(0))),
              paramsWithIndexes(static_cast<int>(state.range(1))));
}
BENCHMARK(BM_CanonicalizeAndPlanOr)->Args({5, 5})->Args({5, 20})->Unit(benchmark::kMicrosecond);

void BM_SqlitePrepareOr(benchmark::State& state) {
    prepareStatement(state, disjunctionSql(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_SqlitePrepareOr)->Args({5, 5})->Args({5, 20})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvo
