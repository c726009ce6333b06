/*
 * Runs map-reduce jobs through the command interface against real collections and checks the
 * replies, the output collections and the cleanup of scratch collections. Each case loads its
 * documents, builds a request as JSON text, runs it with the inherited fixture, then reads the
 * output back through the same client. The fixture subclass holds the reading and loading helpers,
 * while the shared map and reduce scripts count documents per key, so expected answers can be
 * worked out by hand. The last case instead generates documents at random and compares many
 * request variants, and the group command, with totals computed in C++.
 */
#include "telvo/db/commands/script/mr_command.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "telvo/client/dbclientcursor.h"
#include "telvo/db/commands/script/script_command_test_fixture.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

class MapReduceTest : public unittest::ScriptCommandTest {
protected:
    // The documents of ns, ordered by _id.
    std::vector<BSONObj> documentsOf(const std::string& ns) {
        // Sorting by _id makes the order fixed, so callers can compare whole lists or number the
        // documents. Each document is copied with getOwned because the cursor's current document
        // need not outlive the next step. A null cursor gives an empty list, the same answer as an
        // empty collection.
        std::vector<BSONObj> docs;
        std::unique_ptr<DBClientCursor> cursor = client.query(ns, Query(BSONObj()).sort(fromjson("{_id: 1}")));
        while (cursor && cursor->more())
            docs.push_back(cursor->next().getOwned());
        return docs;
    }
    std::string textOf(const std::vector<BSONObj>& docs) {
        // The text form shows number types, which sameValues does not tell apart: a script's
        // result prints as 3.0, while a document inserted as 7 and left alone prints as 7.
        // Comparing texts therefore also shows which documents the job rewrote.
        std::string text;
        for (const BSONObj& doc : docs)
            text += doc.toString() + "\n";
        return text;
    }
    std::vector<std::string> scratchCollections(const std::string& db) {
        // Scratch collections are recognised by the ".tmp.mr." part of their name, so the search
        // covers one database and ignores all ordinary collections in it. An empty answer after a
        // run means that nothing was left behind there.
        std::vector<std::string> names;
        for (const std::string& name : client.getCollectionNames(db))
            if (name.find(".tmp.mr.") != std::string::npos)
                names.push_back(name);
        return names;
    }
    void insertWords() {
        // The key 'a' occurs three times, 'b' and 'c' once each. Many expected values below follow
        // from this: the sums 3, 1 and 1, and a single reduce call, since a key with one value
        // needs none.
        insertAll("test.words",
                  {"{_id: 1, w: 'a'}", "{_id: 2, w: 'b'}", "{_id: 3, w: 'a'}", "{_id: 4, w: 'c'}", "{_id: 5, w: 'a'}"});
    }
};

constexpr const char* kCountMap = "function() { emit(this.w, 1); }";
// Summing gives the same total however the values are split, so the engine may reduce partial
// results again: 1+1 and then 2+1 still gives 3. A reduce that counted vs.length would break as
// soon as a partial result came back in.
constexpr const char* kSumReduce =
    "function(k, vs) { var s = 0; for (var i = 0; i < vs.length; ++i) s += vs[i]; return s; }";

std::string mapReduceOn(const std::string& collection, const std::string& out, const std::string& extra = "") {
    // Both scripts are spliced between single quotes, so they must not contain a single quote
    // themselves. The out argument goes in as raw JSON, which is why a collection name is passed
    // with its own quotes, as in "'totals'", and extra has to begin with its own comma.
    return "{mapReduce: '" + collection + "', map: '" + kCountMap + "', reduce: '" + kSumReduce + "', out: " + out +
           extra + "}";
}

TEST_F(MapReduceTest, InlineAndCollectionOutputAnswerTheCounts) {
    insertWords();
    // Four runs in all: inline and collection output, each with and without jsMode. The collection
    // runs share 'totals', and the second one replaces the first one's documents, so both must end
    // with exactly three.
    for (const char* out : {"{inline: 1}", "'totals'"}) {
        SCOPED_TRACE(out);
        for (const char* jsMode : {"", ", jsMode: true"}) {
            SCOPED_TRACE(jsMode);
            const BSONObj reply = run(mapReduceOn("words", out, jsMode));
            ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
            // Five documents are read and five tuples emitted; only 'a' has several values, hence
            // one reduce and three results. The comparison ignores number types, so the next check
            // pins the integer type separately.
            EXPECT_TRUE(sameValues("{input: 5, emit: 5, reduce: 1, output: 3}", reply.getObjectField("counts")));
            EXPECT_EQ(NumberInt, reply.getObjectField("counts").getField("input").type());
            EXPECT_TRUE(reply.getField("timing").eoo());
            EXPECT_EQ(NumberInt, reply.getField("timeMillis").type());
            const char* expected = "{'0': {_id: 'a', value: 3}, '1': {_id: 'b', value: 1}, '2': {_id: 'c', value: 1}}";
            if (std::string(out) == "'totals'") {
                EXPECT_EQ("totals", reply.getField("result").str());
                // Wraps the documents into an object with the field names '0', '1' and '2', the
                // shape of the inline results array, so one expected text serves both kinds of
                // output.
                BSONObjBuilder all;
                int i = 0;
                for (const BSONObj& doc : documentsOf("test.totals"))
                    all.append(std::to_string(i++), doc);
                EXPECT_TRUE(sameValues(expected, all.obj()));
            } else {
                EXPECT_TRUE(sameValues(expected, reply.getObjectField("results")));
            }
            // Calling front() on an empty list would be undefined, but the streamed message is
            // evaluated only when the check fails, that is, when the list has an element.
            EXPECT_TRUE(scratchCollections("test").empty()) << scratchCollections("test").front();
        }
    }
}

TEST_F(MapReduceTest, PrivilegesFollowTheOutputMode) {
    // Looks the command up by its old all-lowercase name and expects the command registered as
    // "mapReduce", so both spellings lead to one object.
    Command* const command = Command::findCommand("mapreduce");
    ASSERT_TRUE(command);
    EXPECT_EQ("mapReduce", command->name);
    const struct {
        const char* out;
        // Replacing needs insert and remove on the target, while merge and reduce need insert and
        // update, and inline output needs nothing beyond find on the input. The db field moves the
        // target's privileges to the other database but not those of the input.
        const char* privileges;  // resource and actions of each, or the error code
    } cases[] = {
        {"{inline: 1}", "<test.words> find"},
        {"'totals'", "<test.words> find <test.totals> insert,remove"},
        {"{merge: 'totals', db: 'other'}", "<test.words> find <other.totals> insert,update"},
        {"{reduce: 'totals'}", "<test.words> find <test.totals> insert,update"},
        {"''", "17143"},
        {"{sideways: 1}", "13522"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<Privilege> privileges;
        const auto thrown = unittest::thrownException(
            [&] { command->addRequiredPrivileges("test", fromjson(mapReduceOn("words", c.out)), &privileges); });
        // A thrown code is compared as text with the same table column as the privileges. If a
        // case that expects a code throws nothing, it falls through to the privilege text, which
        // cannot equal a bare number, so it still fails.
        if (thrown) {
            EXPECT_EQ(c.privileges, std::to_string(thrown->code));
            continue;
        }
        std::string text;
        for (const Privilege& privilege : privileges)
            text += (text.empty() ? "" : " ") + privilege.getResourcePattern().toString() + " " +
                    privilege.getActions().toString();
        EXPECT_EQ(c.privileges, text);
    }
}

TEST_F(MapReduceTest, VerboseAddsTheTimingSection) {
    insertWords();
    const BSONObj reply = run(mapReduceOn("words", "{inline: 1}", ", verbose: true"));
    std::vector<std::string> names;
    // Collects the field names in reply order, so the comparison fixes the order of the timing
    // section as well as its contents.
    for (BSONObjIterator it(reply.getObjectField("timing")); it.hasMore();)
        names.push_back(it.next().fieldName());
    EXPECT_EQ((std::vector<std::string>{"mapTime", "emitLoop", "reduceTime", "mode", "total"}), names);
    EXPECT_EQ("mixed", reply.getObjectField("timing").getField("mode").str());
}

TEST_F(MapReduceTest, MergeKeepsTheUnrelatedDocumentsAndReduceFoldsTheOldValues) {
    insertWords();
    // The key 'a' collides with a result of the job and 'z' does not. Merge overwrites 'a' with 3,
    // whereas reduce combines 100 and 3 into 103; 'z' must stay as it is under both.
    insertAll("test.merged", {"{_id: 'a', value: 100}", "{_id: 'z', value: 7}"});
    insertAll("test.reduced", {"{_id: 'a', value: 100}", "{_id: 'z', value: 7}"});
    const BSONObj merged = run(mapReduceOn("words", "{merge: 'merged'}"));
    ASSERT_EQ(1.0, merged.getField("ok").numberDouble()) << merged.toString();
    // The output count is the size of the target after the merge, not the number of results: three
    // results plus the untouched 'z' make 4.
    EXPECT_EQ(4, merged.getObjectField("counts").getField("output").numberInt());
    EXPECT_EQ(
        "{ _id: \"a\", value: 3.0 }\n{ _id: \"b\", value: 1.0 }\n{ _id: \"c\", value: 1.0 }\n"
        "{ _id: \"z\", value: 7 }\n",
        textOf(documentsOf("test.merged")));

    // Runs over the already merged target, so every result key exists by now and the size must
    // stay at 4.
    const BSONObj nonAtomic = run(mapReduceOn("words", "{merge: 'merged', nonAtomic: true}"));
    ASSERT_EQ(1.0, nonAtomic.getField("ok").numberDouble()) << nonAtomic.toString();
    EXPECT_EQ(4u, documentsOf("test.merged").size());

    const BSONObj reduced = run(mapReduceOn("words", "{reduce: 'reduced'}"));
    ASSERT_EQ(1.0, reduced.getField("ok").numberDouble()) << reduced.toString();
    EXPECT_EQ(
        "{ _id: \"a\", value: 103.0 }\n{ _id: \"b\", value: 1.0 }\n{ _id: \"c\", value: 1.0 }\n"
        "{ _id: \"z\", value: 7 }\n",
        textOf(documentsOf("test.reduced")));
    EXPECT_TRUE(scratchCollections("test").empty());
}

TEST_F(MapReduceTest, ReplaceKeepsTheOutputsIndexesAndOtherDatabasesGetTheScratchCollections) {
    insertWords();
    insertAll("other.totals", {"{_id: 'old', value: 1}"});
    // The index is made on the target before the run. Since replace swaps in a newly filled
    // collection, the index survives only if the job recreates it there.
    ASSERT_TRUE(run("{createIndexes: 'totals', indexes: [{key: {value: 1}, name: 'value_1'}]}", "other")
                    .getField("ok")
                    .trueValue());
    const BSONObj reply = run(mapReduceOn("words", "{replace: 'totals', db: 'other'}"));
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    // With a db in the output mode the reply names the target as an object of database and
    // collection; without one it is a plain string.
    EXPECT_TRUE(sameValues("{db: 'other', collection: 'totals'}", reply.getObjectField("result")));
    // The three results only: the document 'old' goes away with the replaced collection.
    EXPECT_EQ(3u, documentsOf("other.totals").size());
    std::vector<std::string> indexNames;
    std::unique_ptr<DBClientCursor> indexes =
        client.query("other.system.indexes", Query(fromjson("{ns: 'other.totals'}")));
    while (indexes && indexes->more())
        indexNames.push_back(indexes->next().getField("name").str());
    // The query gives no order, so the names are sorted before they are compared with a fixed
    // list.
    std::sort(indexNames.begin(), indexNames.end());
    EXPECT_EQ((std::vector<std::string>{"_id_", "value_1"}), indexNames);
    EXPECT_TRUE(scratchCollections("other").empty());
}

TEST_F(MapReduceTest, FinalizeAndScopeAndTheFailuresOfTheRequest) {
    insertWords();
    // The query drops document 5, so 'a' is emitted twice, each time with the scope's k of 2,
    // giving 4, and 'b' and 'c' give 2 each. These two are never reduced but still pass through
    // finalize. hasDb shows that scripts here see no db variable.
    const BSONObj finalized =
        run("{mapReduce: 'words', map: 'function() { emit(this.w, k); }', reduce: '" + std::string(kSumReduce) +
            "', finalize: 'function(key, v) { return {n: v, hasDb: typeof db !== \"undefined\"}; }',"
            " scope: {k: 2}, out: {inline: 1}, query: {_id: {$lt: 5}}, sort: {_id: 1}}");
    ASSERT_EQ(1.0, finalized.getField("ok").numberDouble()) << finalized.toString();
    EXPECT_TRUE(
        sameValues("{'0': {_id: 'a', value: {n: 4, hasDb: false}}, '1': {_id: 'b', value: {n: 2, hasDb: false}},"
                   " '2': {_id: 'c', value: {n: 2, hasDb: false}}}",
                   finalized.getObjectField("results")));

    struct Failure {
        std::string request;
        const char* error;
    };
    // Each error text only has to occur somewhere in the message. The last request selects no
    // documents and still fails on its broken finalize, so a script that cannot be compiled is
    // reported even when there is nothing to apply it to.
    const Failure failures[] = {
        {mapReduceOn("missing", "{inline: 1}"), "ns doesn't exist"},
        {mapReduceOn("words", "5"), "'out' has to be a string or an object"},
        {mapReduceOn("words", "''"), "Invalid target namespace test."},
        {mapReduceOn("words", "{replace: 't', db: 'a/b'}"), "Invalid target namespace a/b.t"},
        {mapReduceOn("words", "{inline: 1}", ", outType: null"), "outType is no longer a valid option"},
        {mapReduceOn("words", "{inline: 1}", ", query: 1"), "query has to be blank or an Object"},
        {"{mapReduce: 'words', map: 5, reduce: 'function(){}', out: {inline: 1}}", "not code"},
        {"{mapReduce: 'words', map: 'function() { emit(1); }', reduce: 'function(){}', out: {inline: 1}}",
         "fast_emit takes 2 args"},
        {"{mapReduce: 'words', map: 'function() { emit(1, 2, 3); }', reduce: 'function(){}', out: {inline: 1}}",
         "fast_emit takes 2 args"},
        {"{mapReduce: 'words', map: 'function() { throw \"map broke\"; }', reduce: 'function(){}', out: 't'}",
         "map broke"},
        {"{mapReduce: 'words', map: '" + std::string(kCountMap) +
             "', reduce: 'function(k, v){ return [1]; }',"
             " out: 't'}",
         "reduce -> multiple not supported yet"},
        {"{mapReduce: 'words', map: 'function() { emit(this.w, 1); }', reduce: 'function(){ return 1; }',"
         " out: {inline: 1}, query: {_id: 99}, finalize: 'function(){'}",
         "SyntaxError"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.request);
        const BSONObj reply = run(failure.request);
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
        EXPECT_NE(std::string::npos, reply.getField("errmsg").str().find(failure.error)) << reply.toString();
        EXPECT_TRUE(scratchCollections("test").empty());
    }
    // The failing requests that name 't' as their output must not have created any documents in
    // it, not even partial results.
    EXPECT_TRUE(documentsOf("test.t").empty());
}

// An undefined key is emitted as a null key under another name; once its
// tuples are reduced it joins the null key. Inline and collection output
// then answer one null key with every value, by the same reduces.
TEST_F(MapReduceTest, UndefinedAndNullKeysAnswerAsOneKeyInEveryOutput) {
    struct Case {
        std::vector<const char*> docs;
        const char* results;
        const char* counts;
    };
    // In the first case the two documents without w are reduced to 2, which then joins the 1 of
    // the null key in a second reduce, giving 3. In the second case both groups have two tuples:
    // one reduce each and one to join them make three, and 'a' needs none.
    const Case cases[] = {
        {{"{_id: 1}", "{_id: 2}", "{_id: 3, w: null}"},
         "{'0': {_id: null, value: 3}}",
         "{input: 3, emit: 3, reduce: 2, output: 1}"},
        {{"{_id: 1}", "{_id: 2}", "{_id: 3, w: null}", "{_id: 4, w: null}", "{_id: 5, w: 'a'}"},
         "{'0': {_id: null, value: 4}, '1': {_id: 'a', value: 1}}",
         "{input: 5, emit: 5, reduce: 3, output: 2}"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's documents, whose _id values would collide. The output
        // collection needs no such step because each run replaces it.
        client.dropCollection("test.keys");
        insertAll("test.keys", c.docs);
        for (const char* out : {"{inline: 1}", "'keysout'"}) {
            SCOPED_TRACE(std::string(c.results) + " " + out);
            const BSONObj reply = run(mapReduceOn("keys", out));
            ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
            EXPECT_TRUE(sameValues(c.counts, reply.getObjectField("counts")));
            BSONObjBuilder all;
            if (std::string(out) == "'keysout'") {
                int i = 0;
                for (const BSONObj& doc : documentsOf("test.keysout"))
                    all.append(std::to_string(i++), doc);
            } else {
                all.appendElements(reply.getObjectField("results"));
            }
            EXPECT_TRUE(sameValues(c.results, all.obj()));
        }
    }
}

TEST_F(MapReduceTest, AFilterThatMatchesNothingAndALimit) {
    for (int i = 0; i < 50; ++i)
        client.insert("test.n", BSONObjBuilder().append("_id", i).append("w", std::to_string(i % 3)).obj());
    // The collection exists but the filter matches nothing, so the reply has zero counts rather
    // than the error for a missing collection.
    const BSONObj none = run(mapReduceOn("n", "{inline: 1}", ", query: {_id: -1}"));
    EXPECT_TRUE(sameValues("{input: 0, emit: 0, reduce: 0, output: 0}", none.getObjectField("counts")));
    // A fractional limit is cut down, not rounded: 10.7 maps 10 of the 50 documents.
    const BSONObj limited = run(mapReduceOn("n", "'t'", ", limit: 10.7, sort: {_id: 1}"));
    EXPECT_EQ(10, limited.getObjectField("counts").getField("input").numberInt()) << limited.toString();
}

// A result the output collection refuses (here by a unique index copied
// from it) fails the run: the output keeps its old documents rather than
// losing results under a success.
TEST_F(MapReduceTest, AnInsertTheOutputRefusesFailsTheRun) {
    insertWords();
    insertAll("test.unique", {"{_id: 'old', value: 1}"});
    ASSERT_TRUE(run("{createIndexes: 'unique', indexes: [{key: {value: 1}, name: 'value_1', unique: true}]}")
                    .getField("ok")
                    .trueValue());
    // The results are 3 for 'a' and 1 for both 'b' and 'c', so the last two collide under the
    // unique index on value. The old document's own value of 1 plays no part, as the results are
    // gathered apart from it before the swap.
    const BSONObj reply = run(mapReduceOn("words", "'unique'"));
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ("{ _id: \"old\", value: 1 }\n", textOf(documentsOf("test.unique")));
    EXPECT_TRUE(scratchCollections("test").empty());
}

// A key the incremental collection's index refuses fails the run instead
// of leaving its values out of an output reported as complete.
TEST_F(MapReduceTest, ATupleTheIncrementalCollectionRefusesFailsTheRun) {
    insertAll("test.long", {"{_id: 1, w: 'short'}", "{_id: 2, w: 'long'}"});
    insertAll("test.totals", {"{_id: 'old', value: 1}"});
    // The array join yields a key of 2999 characters for the second document. The short key alone
    // would be acceptable, but one refused tuple must fail the whole job and leave 'totals' as it
    // was.
    const BSONObj reply = run(
        "{mapReduce: 'long', map: 'function() { emit(this.w == \"long\" ? new Array(3000).join(\"k\") : this.w, 1); }',"
        " reduce: '" +
        std::string(kSumReduce) + "', out: 'totals'}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ("{ _id: \"old\", value: 1 }\n", textOf(documentsOf("test.totals")));
    EXPECT_TRUE(scratchCollections("test").empty());
}

// The emit phase spills to the incremental collection while it scans.
TEST_F(MapReduceTest, ALargeRunSpillsDuringItsScanAndAnswersEveryKey) {
    const std::string padding(1000, 'p');
    for (int i = 0; i < 2000; ++i)
        client.insert("test.large", BSONObjBuilder().append("_id", i).append("pad", padding).obj());
    // The ids 0 to 1999 modulo 1500 give the keys 0 to 499 twice and 500 to 1499 once, hence 2000
    // tuples and 1500 results. Every value is the same padding, so returning the first one is
    // right in whatever order they are combined. The values come to about 2 MB.
    const BSONObj reply = run("{mapReduce: 'large', map: 'function() { emit(this._id % 1500, this.pad); }',"
                              " reduce: 'function(k, vs) { return vs[0]; }', out: 'largeout'}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    const BSONObj counts = reply.getObjectField("counts");
    EXPECT_EQ(2000, counts.getField("input").numberInt());
    EXPECT_EQ(2000, counts.getField("emit").numberInt());
    EXPECT_EQ(1500, counts.getField("output").numberInt());
    EXPECT_EQ(1500u, client.count("test.largeout"));
    EXPECT_TRUE(scratchCollections("test").empty());
}

// The input collection may be the output collection too.
TEST_F(MapReduceTest, TheOutputMayReplaceTheInput) {
    insertWords();
    // Input and target are the same namespace, so the five source documents must all have been
    // read before the three results take their place.
    const BSONObj reply = run(mapReduceOn("words", "'words'"));
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ("{ _id: \"a\", value: 3.0 }\n{ _id: \"b\", value: 1.0 }\n{ _id: \"c\", value: 1.0 }\n",
              textOf(documentsOf("test.words")));
}

// Keys of different types stay apart in JS mode too: the number 1 and the
// string "1" are two keys.
TEST_F(MapReduceTest, JsModeKeepsKeysOfDifferentTypesApart) {
    insertAll("test.mixed", {"{_id: 1, k: 1}", "{_id: 2, k: '1'}", "{_id: 3, k: 1}", "{_id: 4, k: '1'}"});
    for (const char* out : {"{inline: 1}", "'t'"}) {
        SCOPED_TRACE(out);
        // Property names of a script object are strings, so a plain object used as a table would
        // merge 1 and "1" into one key with the value 4. Two results of 2 each show that the types
        // were kept.
        const BSONObj reply = run("{mapReduce: 'mixed', map: 'function() { emit(this.k, 1); }', reduce: '" +
                                  std::string(kSumReduce) + "', out: " + out + ", jsMode: true}");
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
        EXPECT_EQ(2, reply.getObjectField("counts").getField("output").numberInt()) << reply.toString();
        EXPECT_EQ(4, reply.getObjectField("counts").getField("emit").numberInt()) << reply.toString();
    }
    // Numbers sort before strings in the _id order, which fixes the order of the two lines.
    EXPECT_EQ("{ _id: 1.0, value: 2.0 }\n{ _id: \"1\", value: 2.0 }\n", textOf(documentsOf("test.t")));
}

TEST_F(MapReduceTest, AMapReduceKilledInItsMapPhaseFailsAndLeavesTheOldOutput) {
    insertWords();
    insertAll("test.totals", {"{_id: 'old', value: 1}"});
    // The map function never returns, so only the kill can end this job; without a working
    // interrupt inside the script the case would hang.
    const BSONObj reply = runKilled(
        "{mapReduce: 'words', map: 'function() { while (true) {} }', reduce: 'function() {}', out: 'totals'}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ("{ _id: \"old\", value: 1 }\n", textOf(documentsOf("test.totals")));
    EXPECT_TRUE(scratchCollections("test").empty());
}

// The plain road: the same grouping computed by a query and a sort here.
TEST_F(MapReduceTest, ResultsAgreeWithAGroupingComputedByAQuery) {
    const unsigned seed = 20261216;
    // The fixed seed makes a failing data set repeatable with the same standard library. The draws
    // below happen in separate statements, so their order, and with it the data, does not depend
    // on the compiler.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> keyOf(0, 40);
    std::uniform_int_distribution<int> valueOf(-5, 20);
    std::uniform_int_distribution<int> kindOf(0, 9);
    const int documents = unittest::differentialCases(3000);
    for (int id = 0; id < documents; ++id) {
        BSONObjBuilder doc;
        doc.append("_id", id);
        // Kinds 0 to 4 give a number, 5 to 7 a string, 8 an explicit null, and 9 leaves k out.
        // About half the keys are numbers, and one document in ten has no key.
        const int kind = kindOf(random);
        // Keys of several types, a missing key now and then.
        if (kind < 5)
            doc.append("k", keyOf(random));
        else if (kind < 8)
            doc.append("k", "s" + std::to_string(keyOf(random)));
        else if (kind == 8)
            doc.appendNull("k");
        doc.append("v", valueOf(random));
        client.insert("test.gen", doc.obj());
    }
    // Expected: per key, the sum and count of v over the documents with v >= 0.
    std::map<std::string, std::pair<long long, long long>> expected;
    std::unique_ptr<DBClientCursor> cursor =
        client.query("test.gen", Query(fromjson("{v: {$gte: 0}}")).sort(fromjson("{k: 1}")));
    while (cursor && cursor->more()) {
        const BSONObj doc = cursor->next();
        const BSONElement k = doc.getField("k");
        // A missing key and a null key share one entry. The prefixes keep the types apart and must
        // match the texts that the second map function builds: the number 7 becomes "n:7" and the
        // string "s7" becomes "s:s7".
        const std::string key = k.eoo() || k.type() == Null ? "null"
                                : k.type() == String        ? "s:" + k.str()
                                                            : "n:" + std::to_string(k.numberInt());
        expected[key].first += doc.getField("v").numberInt();
        expected[key].second += 1;
    }
    // Keys as they are, and keys as texts that name their type (which keep
    // JS mode in the script to the end).
    const std::string maps[] = {
        "function() { emit(this.k === undefined ? null : this.k, {sum: this.v, n: 1}); }",
        "function() { var k = this.k; emit(k === undefined || k === null ? \"null\" :"
        " (typeof k === \"string\" ? \"s:\" + k : \"n:\" + k), {sum: this.v, n: 1}); }",
    };
    // The result has the same shape as an emitted value, {sum, n}, so it can be reduced again. The
    // count is added up from v.n; counting the array's length would be wrong for values that are
    // already partial results.
    const std::string reduce =
        "function(k, vs) { var r = {sum: 0, n: 0}; vs.forEach(function(v) { r.sum += v.sum; r.n += v.n; });"
        " return r; }";
    for (const std::string& map : maps) {
        for (const char* out : {"{inline: 1}", "'genout'", "{merge: 'genmerge'}"}) {
            for (const char* jsMode : {"false", "true"}) {
                SCOPED_TRACE(map + " " + out + " jsMode " + jsMode + " seed " + std::to_string(seed));
                // Merge keeps documents of earlier runs, and the two map functions produce
                // different keys, so leftovers would show up as surplus results. 'genout' is
                // replaced by each run and needs no clearing.
                client.dropCollection("test.genmerge");
                const BSONObj reply = run("{mapReduce: 'gen', map: '" + map + "', reduce: '" + reduce +
                                          "', out: " + out + ", query: {v: {$gte: 0}}, jsMode: " + jsMode + "}");
                ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
                std::vector<BSONObj> results;
                if (std::string(out) == "{inline: 1}") {
                    for (BSONObjIterator it(reply.getObjectField("results")); it.hasMore();)
                        results.push_back(it.next().Obj().getOwned());
                } else {
                    results =
                        documentsOf(std::string("test.") + (std::string(out) == "'genout'" ? "genout" : "genmerge"));
                }
                std::map<std::string, std::pair<long long, long long>> actual;
                for (const BSONObj& result : results) {
                    const BSONElement k = result.getField("_id");
                    // The second map function already emits the comparison text as its key, so _id
                    // is used as it stands; for the first one the text is rebuilt from the value
                    // and its type.
                    const bool textKeys = map == maps[1];
                    const std::string key = textKeys             ? k.str()
                                            : k.type() == Null   ? "null"
                                            : k.type() == String ? "s:" + k.str()
                                                                 : "n:" + std::to_string(k.numberInt());
                    const BSONObj value = result.getObjectField("value");
                    // Checked before the entry is stored, as a second result for the same key
                    // would otherwise overwrite the first and hide the split.
                    ASSERT_EQ(0u, actual.count(key)) << "key twice: " << result.toString();
                    actual[key] = {static_cast<long long>(value.getField("sum").numberDouble()),
                                   static_cast<long long>(value.getField("n").numberDouble())};
                }
                // Stops at the first difference, so a broad failure reports one key instead of
                // dozens. The map is ordered by text, so "smallest" means that order, in which
                // "n:10" comes before "n:2".
                for (const auto& [key, totals] : expected) {
                    EXPECT_EQ(totals, actual[key]) << "smallest disagreement: key " << key;
                    if (totals != actual[key])
                        break;
                }
                // Looking up a missing key above adds a zero entry, which already fails since each
                // expected count is at least 1. What this check adds is results with keys that
                // were not expected.
                EXPECT_EQ(expected.size(), actual.size());
                EXPECT_TRUE(scratchCollections("test").empty());
            }
        }
    }

    // group over the same documents gives the same grouping.
    const BSONObj grouped =
        run("{group: {ns: 'gen', key: {k: 1}, cond: {v: {$gte: 0}}, initial: {sum: 0, n: 0},"
            " $reduce: 'function(doc, out) { out.sum += doc.v; out.n++; }'}}");
    ASSERT_EQ(1.0, grouped.getField("ok").numberDouble()) << grouped.getField("errmsg").str();
    EXPECT_EQ(static_cast<int>(expected.size()), grouped.getField("keys").numberInt());
    for (BSONObjIterator it(grouped.getObjectField("retval")); it.hasMore();) {
        const BSONObj state = it.next().Obj();
        const BSONElement k = state.getField("k");
        // Documents without k and those with a null k have to form one group here too, or the
        // number of keys would exceed the expected one.
        const std::string key = k.type() == Null     ? "null"
                                : k.type() == String ? "s:" + k.str()
                                                     : "n:" + std::to_string(k.numberInt());
        // A key that was not expected reads as a pair of zeros and fails, since each returned
        // group has counted at least one document.
        EXPECT_EQ(expected[key], std::make_pair(static_cast<long long>(state.getField("sum").numberDouble()),
                                                static_cast<long long>(state.getField("n").numberDouble())))
            << "smallest disagreement: group key " << key;
    }
}

}  // namespace
}  // namespace telvo
