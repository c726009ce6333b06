// Text search over 100,000 generated English documents, beside SQLite's FTS5
// (porter tokenizer) over the same texts:
//
// - indexing: the text-index keys of every document (tokenize, drop stop
//   words, stem, build the keys); the build of a text index over a
//   collection that already holds the documents (the catalog's bulk build:
//   keys sorted externally, B-tree written bottom-up); and the whole write
//   path of a collection with a text index, one document at a time; each
//   beside inserting the rows into an FTS5 table in one transaction, which
//   is how FTS5 builds its index;
// - queries of 1, 2 and 5 terms, 100 each: the text stage (index scans,
//   scores of every matching document), beside an FTS5 MATCH of the terms
//   joined by OR with each row's bm25 score.
//
// The texts draw 40 words each from a vocabulary of common English words
// and generated ones, with a skewed frequency, so that some terms match many
// documents and most match few.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "bench_sqlite.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/exec/text.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/fts/fts_index_format.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/index/fts_access_method.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kDocuments = 100000;
constexpr int kWordsPerDocument = 40;
constexpr int kQueries = 100;
constexpr const char* kNs = "textbench.c";

// The languages and stop words exist once the initializer graph has run, as
// at every start of the program.
void ensureInitialized() {
    ensureBenchInitializers();
}

const char* const kCommonWords[] = {
    "the",     "of",       "and",      "to",       "in",       "is",      "that",     "for",     "it",
    "with",    "as",       "was",      "on",       "be",       "by",      "this",     "are",     "from",
    "system",  "database", "running",  "searches", "indexed",  "writing", "quickly",  "reports", "stored",
    "engines", "queries",  "builders", "walking",  "language", "records", "networks", "history", "gardens",
    "rivers",  "mountain", "cities",   "painted",  "music",    "stories", "children", "playing", "winter",
};

// The vocabulary: the common words, then generated words of two or three
// syllables.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string>* const words = [] {
        auto* out = new std::vector<std::string>(std::begin(kCommonWords), std::end(kCommonWords));
        const char* const syllables[] = {"ka", "lor", "men", "sti", "qua", "ber", "tion", "ing", "ed", "ful",
                                         "dra", "pen", "vi", "son", "mar", "ly",  "ness", "ter", "ro", "an"};
        std::mt19937 random(22);
        std::uniform_int_distribution<int> syllable(0, 19), length(2, 3);
        while (out->size() < 20000) {
            std::string word;
            for (int n = length(random); n > 0; --n)
                word += syllables[syllable(random)];
            out->push_back(word);
        }
        return out;
    }();
    return *words;
}

// A skewed draw of a vocabulary position: low positions are far more common.
int drawWord(std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0, 1);
    const double u = unit(random);
    return static_cast<int>(u * u * u * (vocabulary().size() - 1));
}

const std::vector<std::string>& texts() {
    static const std::vector<std::string>* const made = [] {
        auto* out = new std::vector<std::string>;
        std::mt19937 random(18);
        for (int i = 0; i < kDocuments; ++i) {
            std::string text;
            for (int w = 0; w < kWordsPerDocument; ++w) {
                if (w)
                    text += ' ';
                text += vocabulary()[drawWord(random)];
            }
            out->push_back(text);
        }
        return out;
    }();
    return *made;
}

const std::vector<BSONObj>& documents() {
    static const std::vector<BSONObj>* const made = [] {
        auto* out = new std::vector<BSONObj>;
        for (int i = 0; i < kDocuments; ++i)
            out->push_back(BSONObjBuilder().append("_id", i).append("body", texts()[i]).obj());
        return out;
    }();
    return *made;
}

// kQueries searches of n words each, words that are no stop words.
std::vector<std::vector<std::string>> queries(int n) {
    std::mt19937 random(100 + n);
    std::vector<std::vector<std::string>> out;
    for (int q = 0; q < kQueries; ++q) {
        std::vector<std::string> words;
        while (static_cast<int>(words.size()) < n) {
            const int position = drawWord(random);
            if (position >= 18)  // the first 18 common words are stop words
                words.push_back(vocabulary()[position]);
        }
        out.push_back(words);
    }
    return out;
}

BSONObj textIndexSpec() {
    return BSONObjBuilder()
        .append("key", BSONObjBuilder().append("body", "text").obj())
        .append("ns", kNs)
        .append("name", "body_text")
        .obj();
}

// Makes the text index on the collection.
void createTextIndex(Collection* collection) {
    const Status indexed = collection->getIndexCatalog()->createIndex(textIndexSpec(), false, false);
    massert(0, indexed.toString(), indexed.isOK());
}

void insertDocuments(Collection* collection) {
    for (const BSONObj& doc : documents()) {
        const StatusWith<DiskLoc> inserted = collection->insertDocument(doc, false);
        massert(0, inserted.getStatus().toString(), inserted.isOK());
    }
}

// The collection made anew, empty, in the database of the open context.
Collection* freshCollection(Client::WriteContext& context) {
    Database* db = context.ctx().db();
    if (db->getCollection(kNs))
        massert(0, "drop", db->dropCollection(kNs).isOK());
    return db->createCollection(kNs);
}

// The collection, made with its text index and filled with the documents.
void fillCollection() {
    ensureInitialized();
    Client::WriteContext context(kNs);
    Collection* collection = freshCollection(context);
    createTextIndex(collection);
    insertDocuments(collection);
}

void ensureCollection() {
    static const bool filled = [] {
        fillCollection();
        return true;
    }();
    (void)filled;
}

constexpr const char* kFts5Schema = "CREATE VIRTUAL TABLE ft USING fts5(body, tokenize = 'porter')";

// Every text as a row of ft, rowid its document's _id, in one transaction.
void insertTexts(sqlite3* db) {
    Statement insert(db, "INSERT INTO ft (rowid, body) VALUES (?, ?)");
    exec(db, "BEGIN");
    for (int i = 0; i < kDocuments; ++i) {
        sqlite3_bind_int64(insert.get(), 1, i);
        sqlite3_bind_text(insert.get(), 2, texts()[i].data(), static_cast<int>(texts()[i].size()), SQLITE_STATIC);
        insert.stepDone();
    }
    exec(db, "COMMIT");
}

sqlite3* filledFts5() {
    static SqliteDatabase* const filled = [] {
        auto* made = new SqliteDatabase("text.db", kFts5Schema);
        insertTexts(made->get());
        exec(made->get(), kSqliteReadPragmas);
        return made;
    }();
    return filled->get();
}

void BM_TextIndexKeys(benchmark::State& state) {
    ensureInitialized();
    const fts::FTSSpec spec(fts::FTSSpec::fixSpec(textIndexSpec()));
    const std::vector<BSONObj>& docs = documents();
    for (auto _ : state) {
        std::size_t keys = 0;
        for (const BSONObj& doc : docs) {
            KeySet keySet;
            fts::FTSIndexFormat::getKeys(spec, doc, &keySet);
            keys += keySet.size();
        }
        benchmark::DoNotOptimize(keys);
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_TextIndexKeys)->Unit(benchmark::kMillisecond);

void BM_TextCollectionInsert(benchmark::State& state) {
    BenchClient client("textbench");
    UsingDataDirectory directory;
    for (auto _ : state)
        fillCollection();
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_TextCollectionInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// Only the index build is timed; the documents are stored beforehand.
void BM_TextIndexBuild(benchmark::State& state) {
    BenchClient client("textbench");
    UsingDataDirectory directory;
    ensureInitialized();
    for (auto _ : state) {
        state.PauseTiming();
        Client::WriteContext context(kNs);
        Collection* collection = freshCollection(context);
        insertDocuments(collection);
        state.ResumeTiming();
        createTextIndex(collection);
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_TextIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Fts5Insert(benchmark::State& state) {
    for (auto _ : state) {
        SqliteDatabase db("text_insert.db", kFts5Schema);
        insertTexts(db.get());
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_Fts5Insert)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TextStageQueries(benchmark::State& state) {
    BenchClient client("textbench");
    UsingDataDirectory directory;
    ensureCollection();
    std::vector<std::string> searches;
    for (const std::vector<std::string>& words : queries(static_cast<int>(state.range(0)))) {
        std::string search;
        for (const std::string& word : words)
            search += word + " ";
        searches.push_back(search);
    }
    long long results = 0;
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        Collection* collection = context.ctx().db()->getCollection(kNs);
        std::vector<const IndexDescriptor*> textIndexes;
        collection->getIndexCatalog()->findIndexByType("text", textIndexes);
        const auto* access =
            static_cast<const FTSAccessMethod*>(collection->getIndexCatalog()->getIndex(textIndexes[0]));
        results = 0;
        for (const std::string& search : searches) {
            TextStageParams params(access->getSpec());
            params.ns = kNs;
            params.index = textIndexes[0];
            massert(0, "parse", params.query.parse(search, "english").isOK());
            WorkingSet ws;
            TextStage text(params, &ws, nullptr);
            double scoreSum = 0;
            for (;;) {
                WorkingSetID id = WorkingSet::INVALID_ID;
                const PlanStage::StageState s = text.work(&id);
                if (s == PlanStage::IS_EOF)
                    break;
                if (s == PlanStage::ADVANCED) {
                    scoreSum += static_cast<const TextScoreComputedData*>(
                                    ws.get(id)->getComputed(COMPUTED_TEXT_SCORE))->getScore();
                    ws.free(id);
                    ++results;
                } else {
                    massert(0, "text stage failed", s == PlanStage::NEED_TIME);
                }
            }
            benchmark::DoNotOptimize(scoreSum);
        }
    }
    state.counters["results"] = static_cast<double>(results);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_TextStageQueries)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_Fts5Queries(benchmark::State& state) {
    sqlite3* db = filledFts5();
    std::vector<std::string> matches;
    for (const std::vector<std::string>& words : queries(static_cast<int>(state.range(0)))) {
        std::string match;
        for (const std::string& word : words)
            match += (match.empty() ? "" : " OR ") + word;
        matches.push_back(match);
    }
    Statement select(db, "SELECT rowid, bm25(ft) FROM ft WHERE ft MATCH ?");
    long long results = 0;
    for (auto _ : state) {
        results = 0;
        exec(db, "BEGIN");
        for (const std::string& match : matches) {
            sqlite3_bind_text(select.get(), 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
            double scoreSum = 0;
            int rc;
            while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
                scoreSum += sqlite3_column_double(select.get(), 1);
                ++results;
            }
            check(rc, db, SQLITE_DONE);
            sqlite3_reset(select.get());
            benchmark::DoNotOptimize(scoreSum);
        }
        exec(db, "COMMIT");
    }
    state.counters["results"] = static_cast<double>(results);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_Fts5Queries)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
