// Matcher2::matches over one million documents, beside a bare iteration of
// the same documents (a walk over every top-level field of each, which is
// the least any filter has to pay to look at a document). The queries:
// equality on a top-level field, a $in of 1000 values, an anchored regular
// expression, and an equality on a path through an array of documents.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/matcher.h"

namespace telvo {
namespace {

constexpr int kDocuments = 1000000;

// The documents, back to back in one buffer, and a view of each.
struct Documents {
    std::string bytes;
    std::vector<BSONObj> views;
};

const Documents& documents() {
    static const Documents* const made = [] {
        auto* documents = new Documents;
        std::vector<int> offsets;
        offsets.reserve(kDocuments);
        for (int i = 0; i < kDocuments; ++i) {
            BSONObjBuilder document;
            document.append("_id", i);
            document.append("a", i % 1000);
            document.append("name", "user-" + std::to_string(i));
            BSONObjBuilder tags(document.subarrayStart("tags"));
            for (int t = 0; t < 3; ++t) {
                BSONObjBuilder tag(tags.subobjStart(std::to_string(t)));
                tag.append("k", "key" + std::to_string(t));
                tag.append("v", (i + t) % 100);
                tag.done();
            }
            tags.done();
            document.append("score", i * 0.5);
            const BSONObj built = document.obj();
            offsets.push_back(static_cast<int>(documents->bytes.size()));
            documents->bytes.append(built.bytes(), built.objsize());
        }
        documents->views.reserve(kDocuments);
        for (const int offset : offsets)
            documents->views.emplace_back(documents->bytes.data() + offset);
        return documents;
    }();
    return *made;
}

void BM_IterateDocumentFields(benchmark::State& state) {
    const Documents& all = documents();
    for (auto _ : state) {
        for (const BSONObj& document : all.views) {
            BSONObjIterator fields(document);
            while (fields.hasMore()) {
                BSONElement element = fields.next();
                benchmark::DoNotOptimize(element);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_IterateDocumentFields)->Unit(benchmark::kMillisecond);

void runMatcher(benchmark::State& state, const BSONObj& query) {
    const Documents& all = documents();
    const Matcher2 matcher(query);
    long long matched = 0;
    for (auto _ : state) {
        for (const BSONObj& document : all.views)
            matched += matcher.matches(document);
    }
    benchmark::DoNotOptimize(matched);
    state.counters["matched"] = static_cast<double>(matched / state.iterations());
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_MatchTopLevelEquality(benchmark::State& state) {
    runMatcher(state, fromjson("{a: 500}"));
}
BENCHMARK(BM_MatchTopLevelEquality)->Unit(benchmark::kMillisecond);

void BM_MatchIn1000Values(benchmark::State& state) {
    BSONObjBuilder query;
    BSONObjBuilder in(query.subobjStart("a"));
    BSONObjBuilder values(in.subarrayStart("$in"));
    for (int i = 0; i < 1000; ++i)
        values.append(std::to_string(i), i * 2);
    values.done();
    in.done();
    runMatcher(state, query.obj());
}
BENCHMARK(BM_MatchIn1000Values)->Unit(benchmark::kMillisecond);

void BM_MatchRegex(benchmark::State& state) {
    runMatcher(state, fromjson("{name: /^user-12.*7$/}"));
}
BENCHMARK(BM_MatchRegex)->Unit(benchmark::kMillisecond);

void BM_MatchPathThroughArray(benchmark::State& state) {
    runMatcher(state, fromjson("{'tags.v': 42}"));
}
BENCHMARK(BM_MatchPathThroughArray)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
