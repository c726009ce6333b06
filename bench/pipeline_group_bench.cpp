// The group and sort stages beside SQLite: [{$match: {v: {$gte: 0}}},
// {$group: {_id: "$k", s: {$sum: "$v"}}}, {$sort: {_id: 1}}] over 1,000,000
// in-memory documents {k, v} with 1000 distinct keys, with the groups in
// memory and under a budget just below the table's size, which makes the
// group stage spill a few hundred sorted runs and merge them back; beside
// SQLite answering SELECT k, sum(v) FROM t WHERE v >= 0 GROUP BY k ORDER BY k
// over the same rows of an in-memory table. Each side sums its results so
// that neither can skip the work.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <vector>

#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "bench_sqlite.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_sort.h"

namespace telvo {
namespace {

constexpr int kGroupBenchRows = 1000000;
constexpr int kGroupBenchKeys = 1000;
// The in-memory table of the 900 groups that pass the match holds about
// 57 KB.
constexpr std::int32_t kGroupBenchSpillBudget = 50000;

int groupBenchKey(int i) {
    return static_cast<int>((static_cast<unsigned long long>(i) * 2654435761u) % kGroupBenchKeys);
}
int groupBenchValue(int i) {
    return static_cast<int>((static_cast<long long>(i) * 7919) % 1000) - 100;
}

const std::vector<Document>& groupBenchDocuments() {
    static const std::vector<Document> documents = [] {
        std::vector<Document> built;
        built.reserve(kGroupBenchRows);
        for (int i = 0; i < kGroupBenchRows; ++i)
            built.push_back((DocumentStream() << "k" << groupBenchKey(i) << "v" << groupBenchValue(i)).done());
        return built;
    }();
    return documents;
}

class GroupBenchInput final : public DocumentSource {
public:
    explicit GroupBenchInput(const ExpressionContextHandle& context) : DocumentSource(context) {}
    std::optional<Document> getNext() override {
        const std::vector<Document>& documents = groupBenchDocuments();
        if (_next == documents.size())
            return std::nullopt;
        return documents[_next++];
    }
    Value serialize(bool) const override {
        return Value();
    }

private:
    std::size_t _next = 0;
};

class GroupBenchInterruptStatus final : public InterruptStatus {
public:
    void checkForInterrupt() override {}
    std::string checkForInterruptNoAssert() override {
        return "";
    }
};

// Arg: 1 to spill.
void BM_PipelineMatchGroupSort(benchmark::State& state) {
    ensureBenchInitializers();
    groupBenchDocuments();
    const bool spilling = state.range(0) != 0;
    const std::filesystem::path tempDir = benchDirectory() / "group_spill";
    const BSONObj stages = fromjson("{m: {$match: {v: {$gte: 0}}}, g: {$group: {_id: '$k', s: {$sum: '$v'}}},"
                                    " s: {$sort: {_id: 1}}}");
    GroupBenchInterruptStatus interrupts;
    std::filesystem::remove_all(tempDir);
    for (auto _ : state) {
        ExpressionContextHandle context(new ExpressionContext(interrupts, NamespaceString("bench.group")));
        context->diskUseAllowed = spilling;
        context->tempDirectory = tempDir.string();
        GroupBenchInput input(context);
        DocumentSourceHandle match = DocumentSourceMatch::createFromBson(stages.getField("m").embeddedObject().firstElement(), context);
        DocumentSourceHandle group = DocumentSourceGroup::createFromBson(stages.getField("g").embeddedObject().firstElement(), context);
        DocumentSourceHandle sort = DocumentSourceSort::createFromBson(stages.getField("s").embeddedObject().firstElement(), context);
        if (spilling)
            dynamic_cast<DocumentSourceGroup&>(*group).setMaxMemoryUsageBytes(kGroupBenchSpillBudget);
        match->setSource(&input);
        group->setSource(match.get());
        sort->setSource(group.get());
        long long total = 0;
        while (std::optional<Document> next = sort->getNext())
            total += next->getField("s").coerceToLong();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kGroupBenchRows);
    // Only a spill creates the directory.
    state.counters["spilled"] = std::filesystem::exists(tempDir) ? 1 : 0;
    std::filesystem::remove_all(tempDir);
}
BENCHMARK(BM_PipelineMatchGroupSort)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SqliteWhereGroupOrder(benchmark::State& state) {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    exec(db, "CREATE TABLE t(k INTEGER, v INTEGER); BEGIN;");
    {
        Statement insert(db, "INSERT INTO t VALUES (?, ?)");
        for (int i = 0; i < kGroupBenchRows; ++i) {
            sqlite3_bind_int(insert.get(), 1, groupBenchKey(i));
            sqlite3_bind_int(insert.get(), 2, groupBenchValue(i));
            insert.stepDone();
        }
    }
    exec(db, "COMMIT;");
    {
        Statement select(db, "SELECT k, sum(v) FROM t WHERE v >= 0 GROUP BY k ORDER BY k");
        for (auto _ : state) {
            long long total = 0;
            while (sqlite3_step(select.get()) == SQLITE_ROW)
                total += sqlite3_column_int64(select.get(), 1);
            sqlite3_reset(select.get());
            benchmark::DoNotOptimize(total);
        }
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kGroupBenchRows);
}
BENCHMARK(BM_SqliteWhereGroupOrder)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
