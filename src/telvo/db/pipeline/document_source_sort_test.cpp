// The sort stage: its stage documents and serialized forms, the order of
// values, absorbed limits, the memory budget with and without spilling, the
// merge of presorted shard results, and generated sorts held against a
// stable sort done by the test.
#include "telvo/db/pipeline/document_source_sort.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/db/pipeline/presorted_sources.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace document_source_sort_test {

using unittest::sameDocument;
using unittest::TempDir;

// The results of several shards' replies, each a BSON array.
class ShardArraysSource final : public DocumentSource, public PresortedArraysSource {
public:
    ShardArraysSource(const ExpressionContextHandle& context, std::vector<BSONObj> arrays)
        : DocumentSource(context), _arrays(std::move(arrays)) {}
    // Yields nothing on purpose: a merging stage that pulled documents here instead of calling
    // getArrays would come out empty and miss the documents the merge test expects.
    std::optional<Document> getNext() override {
        return std::nullopt;
    }
    Value serialize(bool) const override {
        return Value();
    }
    std::vector<BSONObj> getArrays() override {
        return _arrays;
    }

private:
    std::vector<BSONObj> _arrays;
};

// The cursors that several shards left open, each answering one batch.
class ShardCursorsSource final : public DocumentSource, public PresortedCursorsSource {
public:
    // _clients gets its full size up front, so the loop never makes it grow and each client keeps
    // its address after query has been called on it. Each client has its one reply queued before
    // the query that is to read it.
    ShardCursorsSource(const ExpressionContextHandle& context, const std::vector<std::vector<BSONObj>>& batches)
        : DocumentSource(context), _clients(batches.size()) {
        for (std::size_t i = 0; i < batches.size(); ++i) {
            _clients[i].queueReply(client_test::replyFrame(batches[i]));
            _cursors.push_back(_clients[i].query("test.coll", BSONObj(), 0, 0, nullptr, 0));
        }
    }
    std::optional<Document> getNext() override {
        return std::nullopt;
    }
    Value serialize(bool) const override {
        return Value();
    }
    // Hands out plain pointers while _cursors keeps ownership, so they are good only as long as
    // this source lives.
    std::vector<DBClientCursor*> getCursors() override {
        std::vector<DBClientCursor*> cursors;
        for (const std::unique_ptr<DBClientCursor>& cursor : _cursors)
            cursors.push_back(cursor.get());
        return cursors;
    }

private:
    // Declared ahead of _cursors: members are destroyed in reverse order, so the cursors go while
    // the clients that produced them still exist.
    std::vector<client_test::FakeDBClient> _clients;
    std::vector<std::unique_ptr<DBClientCursor>> _cursors;
};

class DocumentSourceSortTest : public DocumentSourceTestBase {
protected:
    // Takes the bare key document, without the {$sort: ...} wrapper that createFromBson reads. A
    // limit above 0 is absorbed at once; -1 means none.
    boost::intrusive_ptr<DocumentSourceSort> sort(const std::string& keysJson, long long limit = -1) {
        return DocumentSourceSort::create(context, fromjson(keysJson.c_str()), limit);
    }
    // The input is taken by value, so a test can run the same documents through several stages.
    // The source is stored in _sources first because setSource receives only a plain pointer.
    std::vector<BSONObj> run(DocumentSource& stage, std::vector<Document> input) {
        _sources.push_back(new DocumentListSource(context, std::move(input)));
        stage.setSource(_sources.back().get());
        return drain(stage);
    }
    static std::vector<BSONObj> objects(const std::vector<const char*>& jsons) {
        std::vector<BSONObj> out;
        for (const char* json : jsons)
            out.push_back(fromjson(json));
        return out;
    }
    // Joining a list into one string lets a single EXPECT_EQ check count, order and content
    // together, and a mismatch prints both lists whole.
    static std::string joined(const std::vector<BSONObj>& objects) {
        std::string out;
        for (const BSONObj& object : objects)
            out += object.toString() + " ";
        return out;
    }
    // One stage may append several entries: a sort with an absorbed limit gives a $sort and a
    // $limit document when explain is false. Every entry has to hold a document, as getDocument is
    // called on each.
    static std::vector<BSONObj> serialized(const DocumentSource& stage, bool explain) {
        std::vector<Value> array;
        stage.serializeToArray(array, explain);
        std::vector<BSONObj> out;
        for (const Value& entry : array)
            out.push_back(entry.getDocument().toBson());
        return out;
    }

    // Owns the input sources for the length of a test, so that they outlive the stages local to
    // the test body, which were given plain pointers to them.
    std::vector<DocumentSourceHandle> _sources;
};

TEST_F(DocumentSourceSortTest, StageDocuments) {
    // The accepted rows show a direction being cut to a 32-bit integer before it is checked: 1.9
    // becomes 1, -1.5 becomes -1, and 4294967297, which is 2^32 + 1, becomes 1. By the same rule
    // 0.5 becomes 0 and is refused with 15975. "$mergePresorted" does not count as a key, so alone
    // it gives 15976. For {a: 1, a: -1} the key document has one field, holding the later
    // direction.
    const struct {
        const char* stage;
        // 0 stands for a stage that is accepted, which is also what errorCodeOf is expected to
        // give when nothing is thrown.
        int errorCode;
        const char* keys;  // the sort key document, when accepted
    } cases[] = {
        {"{$sort: {a: 1}}", 0, "{a: 1}"},
        {"{$sort: {a: 1.9}}", 0, "{a: 1}"},
        {"{$sort: {a: -1.5}}", 0, "{a: -1}"},
        {"{$sort: {a: NumberLong(4294967297)}}", 0, "{a: 1}"},
        {"{$sort: {'a.b': -1, c: 1}}", 0, "{'a.b': -1, c: 1}"},
        {"{$sort: {score: {$meta: 'textScore'}, a: 1}}", 0, "{$computed0: {$meta: 'textScore'}, a: 1}"},
        {"{$sort: {a: 1, a: -1}}", 0, "{a: -1}"},
        {"{$sort: 1}", 15973, ""},
        {"{$sort: [1]}", 15973, ""},
        {"{$sort: {}}", 15976, ""},
        {"{$sort: {$mergePresorted: true}}", 15976, ""},
        {"{$sort: {a: 1, $mergePresorted: 1}}", 13111, ""},
        {"{$sort: {a: 0.5}}", 15975, ""},
        {"{$sort: {a: 2}}", 15975, ""},
        {"{$sort: {a: 'asc'}}", 15974, ""},
        {"{$sort: {a: true}}", 15974, ""},
        {"{$sort: {a: [1]}}", 15974, ""},
        {"{$sort: {score: {$meta: 'textScore', x: 1}}}", 17312, ""},
        {"{$sort: {score: {$meta: 'text'}}}", 17312, ""},
        {"{$sort: {'a..b': 1}}", 15998, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        DocumentSourceHandle stage;
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { stage = DocumentSourceSort::createFromBson(spec(c.stage), context); }));
        if (c.errorCode == 0) {
            // The factory returns the general handle, so the cast both proves the stage's type and
            // gives access to sortKeyDocument and getLimit.
            auto* created = dynamic_cast<DocumentSourceSort*>(stage.get());
            ASSERT_TRUE(created);
            EXPECT_TRUE(sameDocument(fromjson(c.keys), created->sortKeyDocument(false).toBson()));
            EXPECT_EQ(-1, created->getLimit());
        }
    }
}

TEST_F(DocumentSourceSortTest, OrdersByTheValueOrderStablyWithoutALimit) {
    // Ascending, the rows fix the order missing, null, number, string, object, array; descending
    // is its exact reverse, with the missing field last. Arrays compare element by element and a
    // prefix comes first: [1, 1, 9], [1, 2], [1, 2, 0]. 2 and 2.0 are equal, so i: 0 stays ahead
    // of i: 4. In the dotted-path row the first document's key is [2, 1], which sorts after [2]
    // and [2, 0].
    const struct {
        const char* keys;
        std::vector<const char*> input;
        std::vector<const char*> output;
    } cases[] = {
        {"{a: 1}",
         {"{a: 1}", "{}", "{a: null}", "{a: 'x'}", "{a: [0]}", "{a: {}}"},
         {"{}", "{a: null}", "{a: 1}", "{a: 'x'}", "{a: {}}", "{a: [0]}"}},
        {"{a: -1}",
         {"{a: 1}", "{}", "{a: null}", "{a: 'x'}", "{a: [0]}", "{a: {}}"},
         {"{a: [0]}", "{a: {}}", "{a: 'x'}", "{a: 1}", "{a: null}", "{}"}},
        {"{a: 1}", {"{a: [1, 2, 0]}", "{a: [1, 2]}", "{a: [1, 1, 9]}"}, {"{a: [1, 1, 9]}", "{a: [1, 2]}", "{a: [1, 2, 0]}"}},
        {"{a: 1, b: -1}",
         {"{a: 2, b: 1, i: 0}", "{a: 1, b: 1, i: 1}", "{a: 1, b: 2, i: 2}", "{a: 1, b: 1, i: 3}", "{a: 2.0, b: 1, i: 4}"},
         {"{a: 1, b: 2, i: 2}", "{a: 1, b: 1, i: 1}", "{a: 1, b: 1, i: 3}", "{a: 2, b: 1, i: 0}", "{a: 2.0, b: 1, i: 4}"}},
        // A path through an array of documents gives the array of the values found.
        {"{'a.b': 1}", {"{a: [{b: 2}, {c: 1}, 5, {b: 1}]}", "{a: {b: [2]}}", "{a: {b: [2, 0]}}"},
         {"{a: {b: [2]}}", "{a: {b: [2, 0]}}", "{a: [{b: 2}, {c: 1}, 5, {b: 1}]}"}},
        {"{a: 1}", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " over " + joined(objects(c.input)));
        boost::intrusive_ptr<DocumentSourceSort> stage = sort(c.keys);
        EXPECT_EQ(joined(objects(c.output)), joined(run(*stage, docs(c.input))));
        // A drained stage must go on answering nothing rather than read its source again; the last
        // row checks this for empty input too.
        EXPECT_FALSE(stage->getNext());
    }
}

TEST_F(DocumentSourceSortTest, SortsByTextScoreHighestFirstAndUnscoredLast) {
    // fromBsonWithMetadata moves "$textScore" out of the fields into the document's metadata,
    // which is why the expected output shows i alone.
    std::vector<Document> input;
    for (const char* json : {"{i: 0, $textScore: 1.0}", "{i: 1}", "{i: 2, $textScore: 3.0}", "{i: 3, $textScore: 2.0}"})
        input.push_back(Document::fromBsonWithMetadata(fromjson(json)));
    EXPECT_EQ(joined(objects({"{i: 2}", "{i: 3}", "{i: 0}", "{i: 1}"})),
              joined(run(*sort("{score: {$meta: 'textScore'}}"), input)));
}

TEST_F(DocumentSourceSortTest, AbsorbsFollowingLimitsAndSerializesThem) {
    boost::intrusive_ptr<DocumentSourceSort> stage = sort("{a: 1}");
    EXPECT_TRUE(stage->coalesce(DocumentSourceLimit::create(context, 5)));
    // The second limit is offered to the one already absorbed, and the smaller count wins: 5
    // followed by 3 leaves 3.
    EXPECT_TRUE(stage->coalesce(DocumentSourceLimit::create(context, 3)));
    // A stage that is not a limit is turned down, and the checks below show the keys and the limit
    // unchanged by the attempt.
    EXPECT_FALSE(stage->coalesce(sort("{b: 1}")));
    EXPECT_EQ(3, stage->getLimit());
    EXPECT_EQ(3, stage->absorbedLimitStage()->getLimit());
    EXPECT_EQ(joined(objects({"{$sort: {sortKey: {a: 1}, limit: NumberLong(3)}}"})), joined(serialized(*stage, true)));
    EXPECT_EQ(joined(objects({"{$sort: {a: 1}}", "{$limit: NumberLong(3)}"})), joined(serialized(*stage, false)));
    EXPECT_EQ(joined(objects({"{a: 1}", "{a: 2}", "{a: 3}"})),
              joined(run(*stage, docs({"{a: 5}", "{a: 3}", "{a: 1}", "{a: 4}", "{a: 2}"}))));

    // A limit of one keeps the first of the equal best documents.
    EXPECT_EQ(joined(objects({"{a: 1, i: 1}"})),
              joined(run(*sort("{a: 1}", 1), docs({"{a: 2, i: 0}", "{a: 1, i: 1}", "{a: 1, i: 2}"}))));

    // The merging copy shares the limit and says what it is.
    boost::intrusive_ptr<DocumentSourceSort> shardSort = sort("{a: 1, 'b.c': -1}", 10);
    // The shard part is the very same stage, not a copy, so its absorbed limit of 10 applies on
    // each shard as well as in the merger.
    EXPECT_EQ(shardSort.get(), shardSort->getShardPart().get());
    DocumentSourceHandle merger = shardSort->getMergePart();
    EXPECT_EQ(joined(objects({"{$sort: {a: 1, 'b.c': -1, $mergePresorted: true}}", "{$limit: NumberLong(10)}"})),
              joined(serialized(*merger, false)));
    EXPECT_EQ(joined(objects({"{$sort: {sortKey: {a: 1, 'b.c': -1}, mergePresorted: true, limit: NumberLong(10)}}"})),
              joined(serialized(*merger, true)));
}

TEST_F(DocumentSourceSortTest, DependsOnItsKeysAndSeesTheNextStage) {
    DependencyTracker deps;
    // The answer is partial because a sort passes its documents on whole: later stages may read
    // further fields. A dotted key is recorded by its full path, while "score" is only a label for
    // the metadata key and must not show up among the fields.
    EXPECT_EQ(DEPS_PARTIAL, sort("{'a.b': 1, score: {$meta: 'textScore'}, c: -1}")->getDependencies(&deps));
    EXPECT_EQ(std::set<std::string>({"a.b", "c"}), deps.fields);
    EXPECT_TRUE(deps.needsTextScore);
    EXPECT_FALSE(deps.needsWholeDocument);
}

TEST_F(DocumentSourceSortTest, TheBudgetFailsWithoutDiskUseAndSpillsWithIt) {
    // 37 and 50 share no factor, so each run of 50 values of i meets every a from 0 to 49 once: i
    // = 0, 1, 2 give a = 0, 37, 24. The 400 documents therefore hold eight of each key, scattered
    // over the input, which gives the order of equal keys something to prove.
    std::vector<Document> input;
    for (int i = 0; i < 400; ++i)
        input.push_back(Document(BSONObjBuilder().append("a", (i * 37) % 50).append("i", i).obj()));

    // This loop relies on disk use still being off in the context. A limit of 300 does not help:
    // keeping 300 documents within 4096 bytes would leave under 14 bytes for each.
    for (const long long limit : {-1LL, 300LL}) {
        SCOPED_TRACE(limit);
        boost::intrusive_ptr<DocumentSourceSort> stage = sort("{a: 1}", limit);
        stage->setMaxMemoryUsageBytes(4096);
        EXPECT_EQ(limit > 0 ? 16820 : 16819, errorCodeOf([&] { run(*stage, input); }));
    }

    // A limit of one never runs out of memory.
    boost::intrusive_ptr<DocumentSourceSort> best = sort("{a: 1}", 1);
    best->setMaxMemoryUsageBytes(1);
    EXPECT_EQ(1u, run(*best, input).size());

    TempDir dir("sort");
    // Switched on only now, since the failures expected above depend on spilling being refused.
    context->diskUseAllowed = true;
    context->tempDirectory = dir.path().string();
    boost::intrusive_ptr<DocumentSourceSort> stage = sort("{a: 1}");
    stage->setMaxMemoryUsageBytes(4096);
    // The source is attached by hand because run would drain the stage, and this test has to stop
    // partway.
    _sources.push_back(new DocumentListSource(context, input));
    stage->setSource(_sources.back().get());
    std::vector<BSONObj> out;
    while (std::optional<Document> next = stage->getNext()) {
        // By the time the first document arrives the whole input has been read, so the spilled
        // runs must be on disk; at least two directory entries are expected.
        if (out.empty()) {
            EXPECT_LT(1, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
        }
        out.push_back(next->toBson());
        // Stopping at 200 of 400 leaves the sorted stream half read, so that dispose, not the end
        // of the stream, has to remove the files.
        if (out.size() == 200)
            break;
    }
    stage->dispose();
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    // After dispose the stage must report its end, although half of the results were never handed
    // out.
    EXPECT_FALSE(stage->getNext());
    ASSERT_EQ(200u, out.size());
    // Equal keys in input order.
    for (std::size_t i = 1; i < out.size(); ++i) {
        const int previous = out[i - 1].getField("a").numberInt();
        const int current = out[i].getField("a").numberInt();
        EXPECT_TRUE(previous < current ||
                    (previous == current && out[i - 1].getField("i").numberInt() < out[i].getField("i").numberInt()))
            << out[i - 1].toString() << " then " << out[i].toString();
    }
}

TEST_F(DocumentSourceSortTest, AMergingCopyMergesThePresortedShardResults) {
    // The limit of 4 is given to the shard's stage and reaches the merger through getMergePart,
    // which is why only four of the seven shard documents come out.
    boost::intrusive_ptr<DocumentSourceSort> shardSort = sort("{a: 1}", 4);
    // Each array is written as an object with index names, the form a BSON array has, and is
    // already in order by a. Two shards start with a: 1, which tests the tie rule, and one is
    // empty.
    const std::vector<BSONObj> arrays = {
        fromjson("{'0': {a: 1, s: 0}, '1': {a: 3, s: 0}, '2': {a: 5, s: 0}}"),
        fromjson("{'0': {a: 1, s: 1}, '1': {a: 2, s: 1, $textScore: 2.0}}"),
        fromjson("{}"),
        fromjson("{'0': {a: 0, s: 3}, '1': {a: 9, s: 3}}"),
    };
    DocumentSourceHandle merger = shardSort->getMergePart();
    ShardArraysSource shards(context, arrays);
    merger->setSource(&shards);
    EXPECT_EQ(joined(objects({"{a: 0, s: 3}", "{a: 1, s: 0}", "{a: 1, s: 1}", "{a: 2, s: 1, $textScore: 2.0}"})),
              joined(drain(*merger)));

    // Over no shards the merge is empty; an element that is no document is refused.
    DocumentSourceHandle emptyMerger = sort("{a: 1}")->getMergePart();
    ShardArraysSource noShards(context, {});
    emptyMerger->setSource(&noShards);
    EXPECT_FALSE(emptyMerger->getNext());

    DocumentSourceHandle badMerger = sort("{a: 1}")->getMergePart();
    ShardArraysSource badShard(context, {fromjson("{'0': 5}")});
    badMerger->setSource(&badShard);
    EXPECT_EQ(10065, errorCodeOf([&] { badMerger->getNext(); }));

    // Over shard cursors, a shard's "$textScore" becomes the text score again.
    DocumentSourceHandle cursorMerger = sort("{a: -1}", 3)->getMergePart();
    // The merged order by descending a is 5, 5, 4, 1, and the limit of 3 cuts off the last. The
    // two fives come from different shards, so the first shard's must lead.
    ShardCursorsSource cursorShards(context, {{fromjson("{a: 5, s: 0}"), fromjson("{a: 1, s: 0}")},
                                              {fromjson("{a: 5, s: 1, $textScore: 1.5}"), fromjson("{a: 4, s: 1}")}});
    cursorMerger->setSource(&cursorShards);
    // Documents are collected here instead of using drain, because the text score sits in metadata
    // that toBson leaves out.
    std::vector<Document> merged;
    while (std::optional<Document> next = cursorMerger->getNext())
        merged.push_back(*next);
    // Has to stop the test on a mismatch, since the lines below index three elements.
    ASSERT_EQ(3u, merged.size());
    EXPECT_EQ(joined(objects({"{a: 5, s: 0}", "{a: 5, s: 1}", "{a: 4, s: 1}"})),
              joined({merged[0].toBson(), merged[1].toBson(), merged[2].toBson()}));
    EXPECT_FALSE(merged[0].hasTextScore());
    ASSERT_TRUE(merged[1].hasTextScore());
    EXPECT_EQ(1.5, merged[1].getTextScore());

    // The list source behind run offers neither presorted cursors nor arrays, so the first read of
    // the merging copy must fail.
    DocumentSourceHandle wrongMerger = sort("{a: 1}")->getMergePart();
    EXPECT_EQ(17196, errorCodeOf([&] { run(*wrongMerger, docs({"{a: 1}"})); }));
}

// Generated documents sorted by generated keys, in memory and spilled, with
// and without a limit, against std::stable_sort under the value order.
TEST_F(DocumentSourceSortTest, GeneratedSortsAgreeWithAStableSortInMemoryAndSpilled) {
    int rounds = 60;
    if (const char* env = std::getenv("TELVO_PIPELINE_SORT_ROUNDS"))
        rounds = std::atoi(env);
    TempDir dir("sort");
    context->tempDirectory = dir.path().string();
    // The seed is fixed, so a failing round comes back on the next run, and raising the round
    // count only adds rounds after the same first ones.
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const char* fields[] = {"a", "b", "c.d"};
    // Counts sorts that had files on disk at their first result. The closing check wants more than
    // a quarter of the rounds, 16 or more of the default 60, so the test cannot pass without
    // really spilling.
    int spilledRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<BSONObj> input;
        const int count = pick(0, 400);
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder builder;
            // The running number makes every document distinct; without it, swapped documents with
            // equal keys could look the same.
            builder.append("i", i);
            if (pick(0, 4) != 0)
                builder.append("a", pick(0, 9));
            // A quarter of the documents lack b, a quarter hold a string and half hold a double
            // from 0 to 1.5, so keys of different types and missing keys meet in one sort.
            switch (pick(0, 3)) {
                case 0:
                    break;
                case 1:
                    builder.append("b", "s" + std::to_string(pick(0, 3)));
                    break;
                default:
                    builder.append("b", pick(0, 3) * 0.5);
            }
            if (pick(0, 1))
                builder.append("c", BSONObjBuilder().append("d", pick(0, 2)).obj());
            input.push_back(builder.obj());
        }
        std::vector<std::pair<std::string, int>> keys;
        BSONObjBuilder keysBuilder;
        for (const char* field : fields) {
            // If neither of the first two fields was picked, the last is forced in, because a sort
            // without keys is refused. Comparing pointers is enough here, as field is copied from
            // the same array.
            if (pick(0, 1) || (keys.empty() && field == fields[2])) {
                keys.emplace_back(field, pick(0, 1) ? 1 : -1);
                keysBuilder.append(field, keys.back().second);
            }
        }
        const BSONObj keysSpec = keysBuilder.obj();
        const long long limit = pick(0, 2) == 0 ? -1 : pick(1, 50);

        // The test's own order: each key's value by the value order.
        auto compare = [&](const BSONObj& lhs, const BSONObj& rhs) {
            for (const auto& [field, direction] : keys) {
                // Reading the dotted path straight from the BSON agrees with the stage's keys
                // because no generated document holds an array; through one, the stage would
                // gather a list of values.
                const int result = Value::compare(Value(lhs.getFieldByDottedPath(field)), Value(rhs.getFieldByDottedPath(field)));
                if (result != 0)
                    return direction * result;
            }
            return 0;
        };
        std::vector<BSONObj> expected = input;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const BSONObj& lhs, const BSONObj& rhs) { return compare(lhs, rhs) < 0; });
        // A limit at or above the number of documents cuts nothing, so expected keeps its size.
        if (limit > 0 && static_cast<std::size_t>(limit) < expected.size())
            expected.resize(static_cast<std::size_t>(limit));

        for (const bool spilling : {false, true}) {
            const std::string request = std::string(spilling ? "spilled" : "in memory") + " sort " + keysSpec.toString() +
                " limit " + std::to_string(limit) + " over " + joined(input);
            context->diskUseAllowed = spilling;
            boost::intrusive_ptr<DocumentSourceSort> stage = DocumentSourceSort::create(context, keysSpec, limit);
            // The budget varies from round to round, so the number and length of the spilled runs
            // vary as well.
            if (spilling)
                stage->setMaxMemoryUsageBytes(pick(2000, 20000));
            _sources.push_back(new DocumentListSource(context, std::vector<Document>(input.begin(), input.end())));
            stage->setSource(_sources.back().get());
            std::vector<BSONObj> out;
            while (std::optional<Document> next = stage->getNext()) {
                // Looked at only before the first result is stored, so a sort counts once at most.
                // An iterator over an empty directory equals the end iterator, so the inequality
                // means that some file exists.
                if (out.empty() && std::filesystem::directory_iterator(dir.path()) != std::filesystem::directory_iterator())
                    ++spilledRounds;
                out.push_back(next->toBson());
            }
            stage->dispose();
            // The directory is shared by all rounds: a file left behind here would make a later
            // sort look as if it had spilled.
            EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(dir.path()), {}));

            // Equal sizes must be certain before the loop indexes expected and out side by side.
            ASSERT_EQ(expected.size(), out.size()) << request;
            for (std::size_t i = 0; i < out.size(); ++i) {
                // A top-K selection may order equal keys either way.
                if (limit > 1)
                    ASSERT_EQ(0, compare(expected[i], out[i])) << i << ": " << request;
                else
                    ASSERT_TRUE(sameDocument(expected[i], out[i])) << i << ": " << request;
            }
        }
    }
    // Most sorts without a limit over many documents spill.
    EXPECT_GT(spilledRounds, rounds / 4);
}

}  // namespace document_source_sort_test
}  // namespace telvo
