// The shell-helper scripts against an in-process database: a server-side
// scope (local connect) writes, queries, indexes and inspects collections
// through the collection, query and database scripts, and runs bulk writes,
// ordered and unordered, with their write errors, as legacy writes and as
// write commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/logger/log_manager.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// A script expression and the text that value() must give for it.
struct ShellDatabaseCase {
    std::string expression;
    std::string expected;
};

class ShellScriptsDatabaseTest : public unittest::WriteCommandTest {
protected:
    // The base fixture goes first, so that the database is there when localConnect binds db to
    // "test" and runs the shell-helper scripts.
    void SetUp() override {
        WriteCommandTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        scope = unittest::newTestV8Scope();
        scope->localConnect("test");
    }
    void TearDown() override {
        // The scope is freed while the database it is connected to still exists.
        scope.reset();
        WriteCommandTest::TearDown();
    }

    // A failed ASSERT here returns from run alone; the test that called it goes on.
    void run(const std::string& code) {
        ASSERT_TRUE(scope->exec(code, "shell test", false, true, false)) << code << ": " << scope->getError();
    }
    // The value of an expression as its text ("threw: " and the error's text
    // when it throws).
    std::string value(const std::string& expression) {
        // The expression stands in a double pair of brackets, so a comma expression counts as one
        // value and may change state first. A thrown string reads "threw: text", while a thrown
        // Error object reads "threw: Error: text", which is why the expected texts differ in form.
        const std::string code = "try { __shellProbe = String((" + expression +
                                 ")); } catch (e) { __shellProbe = 'threw: ' + e; }";
        // EXPECT and not ASSERT, since gtest's ASSERT macros can't be used in a function that
        // returns a value.
        EXPECT_TRUE(scope->exec(code, "probe", false, true, false)) << expression << ": " << scope->getError();
        return scope->getString("__shellProbe");
    }
    // The cases run in order in one scope, so what one expression changes, such as a dropped
    // index, is seen by those after it.
    void expectValues(std::initializer_list<ShellDatabaseCase> cases) {
        for (const ShellDatabaseCase& c : cases)
            EXPECT_EQ(c.expected, value(c.expression)) << c.expression;
    }

    std::unique_ptr<V8Scope> scope;
};

TEST_F(ShellScriptsDatabaseTest, InsertFindCountUpdateAndRemove) {
    // Gives _id 0 to 4 with a = 0, 1, 0, 1, 0 and b = 5, 4, 3, 2, 1, so sorting by b reverses the
    // order of _id.
    run("for (var i = 0; i < 5; i++) db.c.insert({_id: i, a: i % 2, b: 5 - i});");
    // Sorting by b puts _id 4 (b 1) and 3 (b 2) first. size() honours skip and limit and gives 2,
    // while count() ignores them and gives 5. toArray keeps its array, so two calls return the
    // same object. Once next has run the query, its options can no longer be changed.
    expectValues({
        {"db.c.count()", "5"},
        {"db.c.count({a: 1})", "2"},
        {"db.c.find().sort({b: 1}).limit(2).toArray().map(function (d) { return d._id; }).join()", "4,3"},
        {"tojson(db.c.find({a: 0}).sort({b: 1})._query)", "{ \"query\" : { \"a\" : 0 }, \"orderby\" : { \"b\" : 1 } }"},
        {"db.c.find({a: 0}).sort({b: 1}).count()", "3"},
        {"db.c.find().skip(1).limit(2).size() + ' ' + db.c.find().skip(1).limit(2).count()", "2 5"},
        {"db.c.find()[3]._id", "3"},
        {"(function () { var q = db.c.find(); return q.toArray() === q.toArray(); })()", "true"},
        {"(function () { var q = db.c.find().limit(2); q.next(); q.next(); return q.hasNext(); })()", "false"},
        {"(function () { var q = db.c.find(); q.next(); q.addOption(DBQuery.Option.slaveOk); q.limit(1); })()",
         "threw: query already executed"},
        {"db.c.findOne({_id: 2}).b", "3"},
        {"db.c.findOne({a: 0})._id", "0"},
        {"db.c.findOne({_id: 99})", "null"},
        {"db.c.find({_id: {$gt: 2}}).map(function (d) { return d.b; }).join()", "2,1"},
        {"db.c.find('000000000000000000000001').count()", "0"},
        {"db.c.find({}, {b: 1}).next().a", "undefined"},
    });

    // The first update takes b of _id 1 from 4 to 10. The second passes upsert false and multi
    // true, so _id 0, 2 and 4 get b = 105, 103 and 101. The third matches nothing and inserts _id
    // 9, which makes six documents.
    run("db.c.update({_id: 1}, {$set: {b: 10}});"
        "db.c.update({a: 0}, {$inc: {b: 100}}, false, true);"
        "db.c.update({_id: 9}, {$set: {z: 1}}, {upsert: true});");
    // The three documents with b over 100 are the ones the multi update reached; _id 1 stays at
    // 10. An options object together with a fourth argument is refused, as is a replacement
    // document with a dot in a field name.
    expectValues({
        {"db.c.findOne({_id: 1}).b", "10"},
        {"db.c.count({b: {$gt: 100}})", "3"},
        {"db.c.findOne({_id: 9}).z", "1"},
        {"db.c.update({_id: 1}, {$set: {b: 1}}, {upsert: true}, true)",
         "threw: assert failed : Fourth argument must be empty when specifying upsert and multi with an object."},
        {"db.c.update({_id: 1}, {'x.y': 1})", "threw: can't have . in field names [x.y]"},
    });

    // Removing _id 9 leaves five documents. The second call's true limits it to one of the three
    // with a = 0, so four remain, two of them with a = 0.
    run("db.c.remove({_id: 9}); db.c.remove({a: 0}, true);");
    expectValues({
        {"db.c.count()", "4"},
        {"db.c.count({a: 0})", "2"},
        {"db.c.remove({_id: undefined})", "threw: Error: can't have _id set to undefined in a remove expression"},
    });
    // An empty query matches all four remaining documents.
    run("db.c.remove({});");
    EXPECT_EQ("0", value("db.c.count()"));
}

TEST_F(ShellScriptsDatabaseTest, InsertValidatesAndLeavesTheCallersDocument) {
    // insert leaves the caller's object without an _id, while save puts the new _id on it. Saving
    // a document that already has one updates it in place, so the count stays at 2. $ref and $id
    // are let through as a reference, which makes the third document; other names that start with
    // $ are refused, nested ones included.
    expectValues({
        {"(function () { var p = {x: 1}; db.d.insert(p); return typeof p._id; })()", "undefined"},
        {"(function () { var o = {x: 2}; db.d.save(o); return o._id.isObjectId; })()", "true"},
        {"(function () { var o = db.d.findOne({x: 2}); o.y = 3; db.d.save(o); return db.d.findOne({x: 2}).y; })()",
         "3"},
        {"db.d.count()", "2"},
        {"db.d.insert({'a.b': 1})", "threw: can't have . in field names [a.b]"},
        {"db.d.insert({$set: 1})", "threw: field names cannot start with $ [$set]"},
        {"db.d.insert({n: {$x: 1}})", "threw: field names cannot start with $ [$x]"},
        {"db.d.insert({r: {$ref: 'c', $id: 1}}), db.d.count()", "3"},
        {"db.d.insert(5)", "threw: attempted to save a number value.  document expected."},
        {"db.d.insert()", "threw: no object passed to insert!"},
        {"db.d.save(null)", "threw: can't save a null"},
        {"db.d.save('x')", "threw: can't save a number or string"},
        {"db.d.insert(db.d.find())", "threw: can't save a DBQuery object"},
    });
    // The last error of a failed legacy write.
    run("db.d.insert({_id: 1}); db.d.insert({_id: 1});");
    // The second insert of _id 1 does not throw, so run passes and the failure is read back
    // through getLastError. The text is matched in part, the code in full.
    EXPECT_NE(std::string::npos, value("db.getLastError()").find("duplicate key")) << value("db.getLastError()");
    EXPECT_EQ("11000", value("db.getLastErrorObj().code"));
}

TEST_F(ShellScriptsDatabaseTest, IndexesStatsAndDatabaseCommands) {
    // b is different in all four documents and a repeats (0, 1, 0, 1), so a unique index can be
    // built on b but not on a.
    run("for (var i = 0; i < 4; i++) db.c.insert({_id: i, a: i % 2, b: i});");
    // The order of the cases matters. Two indexes join _id_, in the order they were made, so
    // getIndexes()[2] is byB. The failed unique index on a leaves nindexes at 3. Dropping byB
    // leaves 2, dropIndexes leaves _id_ alone, and the collection goes near the end, where a
    // second drop gives false.
    expectValues({
        {"db.c.ensureIndex({a: 1, b: -1})", "undefined"},
        {"db.c.ensureIndex({b: 1}, {name: 'byB', unique: true})", "undefined"},
        {"db.c.getIndexes().map(function (i) { return i.name; }).join()", "_id_,a_1_b_-1,byB"},
        {"tojson(db.c.getIndexKeys())", "[ { \"_id\" : 1 }, { \"a\" : 1, \"b\" : -1 }, { \"b\" : 1 } ]"},
        {"db.c.getIndexes()[2].unique", "true"},
        {"db.c._genIndexName({a: 1, b: -1})", "a_1_b_-1"},
        {"tojson(db.c._indexSpec({a: 1}, ['n', true]))",
         "{ \"ns\" : \"test.c\", \"key\" : { \"a\" : 1 }, \"name\" : \"n\", \"unique\" : true }"},
        // A unique index over repeated values fails: the last error comes back.
        {"db.c.ensureIndex({a: 1}, {unique: true}).code", "11000"},
        {"db.c.stats().count + ' ' + db.c.stats().ns + ' ' + db.c.stats().nindexes", "4 test.c 3"},
        {"db.c.dataSize() > 0 && db.c.storageSize() >= db.c.dataSize() && db.c.totalIndexSize() > 0", "true"},
        {"db.stats().db + ' ' + (db.stats().objects >= 4)", "test true"},
        // Index namespaces (with a '$') are not collections.
        {"db.getCollectionNames().join()", "c,system.indexes"},
        {"db.runCommand('ping').ok", "1"},
        {"db.getName() + ' ' + db + ' ' + db.c + ' ' + db.c.getName()", "test test test.c c"},
        {"db.getSiblingDB('other').getName()", "other"},
        {"db.c.exists().name", "test.c"},
        {"db.c.isCapped()", "false"},
        {"db.c.distinct('a').sort().join()", "0,1"},
        {"db.c.findAndModify({query: {_id: 2}, update: {$set: {f: 1}}, new: true}).f", "1"},
        {"db.c.findAndModify({query: {_id: 99}, update: {$set: {f: 1}}})", "null"},
        {"db.c.dropIndex('byB').ok", "1"},
        {"db.c.getIndexes().length", "2"},
        {"db.c.dropIndexes().ok + ' ' + db.c.getIndexes().length", "1 1"},
        {"db.setProfilingLevel(3)", "threw: Error: input level 3 is out of range [0..2]"},
        {"(function () { try { db.setProfilingLevel(-1); } catch (e) { return e.dbSetProfilingException; } })()",
         "input level -1 is out of range [0..2]"},
        {"db.dropDatabase(1)", "threw: dropDatabase doesn't take arguments"},
        {"db.c.drop() + ' ' + db.c.drop()", "true false"},
        {"db.getTelvo().useWriteCommands()", "false"},
        {"db.getTelvo().host", "EMBEDDED"},
        {"tojson(db.getTelvo())", "connection to EMBEDDED"},
    });
}

// The aggregate helper over a server that answers with a cursor, and over
// one that refuses the cursor field and answers with a result array.
TEST_F(ShellScriptsDatabaseTest, AggregateTakesStagesEitherWayAndReadsBothReplies) {
    // Puts a scripted server in place of the aggregate command and passes other commands to the
    // native method. A command is recorded in sent before it is answered, so refused ones are
    // recorded too. A $bad stage fails in either mode. withCursor chooses between a cursor reply,
    // whose id 0 means there are no further batches, and a server that refuses the cursor field
    // but answers the same command without it.
    run("var sent = [];"
        "var nativeCommand = DB.prototype._dbCommand;"
        "var withCursor = true;"
        "DB.prototype._dbCommand = function (cmd) {"
        "    if (!cmd.aggregate)"
        "        return nativeCommand.call(this, cmd);"
        "    sent.push(JSON.stringify(cmd));"
        "    if (cmd.pipeline.length && cmd.pipeline[0].$bad)"
        "        return {ok: 0, errmsg: 'bad stage', code: 16436};"
        "    if (withCursor)"
        "        return {ok: 1, cursor: {ns: 'test.c', id: NumberLong(0), firstBatch: [{_id: 1}, {_id: 2}]}};"
        "    if ('cursor' in cmd)"
        "        return {ok: 0, errmsg: 'unrecognized field \"cursor', code: 17020};"
        "    return {ok: 1, result: [{_id: 3}]};"
        "};");
    // Stages passed as an array or as separate arguments give the same command, to which the
    // helper adds an empty cursor field. With withCursor switched off, the helper is refused once
    // and sends the command again without that field: the last two recorded commands read true,
    // false. That check has to come straight after the call it is about.
    expectValues({
        {"db.c.aggregate([{$match: {a: 1}}, {$limit: 2}]).toArray().map(function (d) { return d._id; }).join()",
         "1,2"},
        {"db.c.aggregate({$match: {a: 1}}, {$limit: 2}).toArray().map(function (d) { return d._id; }).join()",
         "1,2"},
        {"sent[0] == sent[1]", "true"},
        {"sent[0]", "{\"aggregate\":\"c\",\"pipeline\":[{\"$match\":{\"a\":1}},{\"$limit\":2}],\"cursor\":{}}"},
        {"db.c.aggregate([{$bad: 1}])", "threw: command failed: { \"ok\" : 0, \"errmsg\" : \"bad stage\", "
                                         "\"code\" : 16436 } : aggregate failed"},
        {"withCursor = false, db.c.aggregate([{$match: {}}]).next()._id", "3"},
        {"sent.slice(-2).map(function (c) { return c.indexOf('cursor') >= 0; }).join()", "true,false"},
        // A caller that asked for a cursor gets the refusal.
        {"db.c.aggregate([{$match: {}}], {cursor: {batchSize: 1}})",
         "threw: command failed: { \"ok\" : 0, \"errmsg\" : \"unrecognized field \\\"cursor\", "
         "\"code\" : 17020 } : aggregate failed"},
    });
    run("DB.prototype._dbCommand = nativeCommand;");
}

TEST_F(ShellScriptsDatabaseTest, ExplainPrintingAndAuthentication) {
    // Twenty-five documents are more than the shell prints at once and fewer than two such
    // batches.
    run("for (var i = 0; i < 25; i++) db.c.insert({_id: i, a: i % 3});");
    // explain() leaves out allPlans unless it is passed true. Failed logins answer 0 and dropping
    // an unknown user or role answers false, without an exception. The second half of the
    // write-command case reads the answer held on the connection itself.
    expectValues({
        {"(function () { var e = db.c.find({a: 1}).explain(); return typeof e.allPlans + ' ' + (e.n > 0); })()",
         "undefined true"},
        {"typeof db.c.find({a: 1}).explain(true).allPlans", "object"},
        {"db.c.find({a: 1}).toString()", "DBQuery: test.c -> { \"a\" : 1 }"},
        {"db.dropUser('nobody')", "false"},
        {"db.auth('nobody', 'wrong')", "0"},
        {"db._authOrThrow({user: 'u', pwd: 'p', db: 'admin'})",
         "threw: Error: Do not override db field on db.auth(). Use getTelvo().auth(), instead."},
        {"db.auth(1, 2, 3)", "0"},
        {"DB.prototype.getTelvo.call({})", "threw: assert failed : why no telvo!"},
        {"db.getTelvo().useWriteCommands() + ' ' + db.getTelvo()._useWriteCommands", "false false"},
        {"db.dropRole('nobody')", "false"},
        // A server-side scope has no thread classes and no test helpers.
        {"typeof Thread + ' ' + typeof ScopedThread + ' ' + typeof fork + ' ' + typeof jsTest",
         "undefined undefined undefined undefined"},
    });

    // The shell shows a query a batch at a time.
    unittest::LogCapture output(logger::globalLogManager()->getNamedDomain("javascriptOutput"));
    // Prints _id 0 to 19 and the prompt to go on. Document 19 has a = 19 % 3 = 1, and document 20
    // must not appear before the next batch is asked for.
    run("db.c.find().shellPrint();");
    EXPECT_EQ(1, output.count("{ \"_id\" : 19, \"a\" : 1 }"));
    EXPECT_EQ(0, output.count("{ \"_id\" : 20, \"a\" : 2 }"));
    EXPECT_EQ(1, output.count("Type \"it\" for more"));
    // The shell keeps the unfinished query in ___it___ so that a later call can go on from where
    // it stopped.
    EXPECT_EQ("true", value("___it___ instanceof DBQuery"));
    // Prints the five documents left, up to _id 24 with a = 24 % 3 = 0. The query is then used up
    // and ___it___ becomes null.
    run("___it___.shellPrint();");
    EXPECT_EQ(1, output.count("{ \"_id\" : 24, \"a\" : 0 }"));
    EXPECT_EQ("null", value("___it___"));
    run("shellHelper('show', 'collections', false);");
    EXPECT_EQ(1, output.count("system.indexes"));
    // With ___it___ null there is nothing to go on with, so the helper says so and does not fail.
    run("shellHelper('it', '', false);");
    EXPECT_EQ(1, output.count("no cursor"));
}

TEST_F(ShellScriptsDatabaseTest, ReplicaSetHelpersReadTheStoredConfiguration) {
    // The configuration is written straight into the local database, so the helpers have something
    // to read though no replica set runs.
    run("db.getSisterDB('local').system.replset.insert({_id: 'set', version: 1, members: [{_id: 0, host: 'a:1'}]});");
    // rs.remove returns its error text and does not throw, hence "error:" and not "threw:". As b:2
    // is no member, the stored configuration keeps version 1 and its one member.
    expectValues({
        {"rs.conf().version", "1"},
        {"rs.remove('b:2')", "error: couldn't find b:2 in [ { \"_id\" : 0, \"host\" : \"a:1\" } ]"},
        {"rs.conf().version + ' ' + rs.conf().members.length", "1 1"},
    });
}

TEST_F(ShellScriptsDatabaseTest, OrderedBulkStopsAtItsFirstWriteError) {
    // The operations are numbered from 0. Insert 0 (_id 2) succeeds and insert 1 (_id 1) meets the
    // document already there; the update and the insert of _id 3 after it are not run.
    run("db.e.insert({_id: 1});"
        "var bulk = db.e.initializeOrderedBulkOp();"
        "bulk.insert({_id: 2});"
        "bulk.insert({_id: 1});"
        "bulk.find({_id: 2}).update({$set: {x: 1}});"
        "bulk.insert({_id: 3});"
        "var result = bulk.execute();");
    // One insert counted and one error, at index 1. Two documents exist, _id 1 and 2, and _id 2
    // has no x because the update was never reached. isOK stays true in spite of the write error,
    // so callers have to ask hasWriteErrors. An error index past the end gives null, and a bulk
    // runs once.
    expectValues({
        {"result.nInserted + ' ' + result.nUpdated + ' ' + result.nRemoved", "1 0 0"},
        {"result.hasWriteErrors() + ' ' + result.getWriteErrorCount()", "true 1"},
        {"result.getWriteErrorAt(0).index + ' ' + result.getWriteErrorAt(0).code", "1 11000"},
        {"tojson(result.getWriteErrorAt(0).getOperation())", "{ \"_id\" : 1 }"},
        {"result.getWriteErrorAt(1)", "null"},
        {"db.e.count() + ' ' + db.e.findOne({_id: 2}).x", "2 undefined"},
        {"bulk.execute()", "threw: Error: batch cannot be re-executed"},
        {"result.toString().indexOf('BulkWriteResult({') == 0", "true"},
        {"result.isOK()", "true"},
        {"result.toSingleResult().getWriteError().code", "11000"},
        {"db.e.initializeOrderedBulkOp().insert([{a: 1}])", "threw: Error: operation passed in cannot be an Array"},
        {"db.e.initializeOrderedBulkOp().insert({'a.b': 1})", "threw: can't have . in field names [a.b]"},
    });
}

TEST_F(ShellScriptsDatabaseTest, UnorderedBulkRunsEveryOperation) {
    // Operation 0 fails on the existing _id 1 and the others still run. The update of n: 0 reaches
    // _id 1 and 2, the upsert makes _id 5, and the update of _id 6 matches nothing. replaceOne
    // leaves _id 1 without n, so the last remove, for n: 1, takes _id 2 alone; _id 7 is inserted
    // and removed again.
    run("db.e.insert({_id: 1, n: 0});"
        "var bulk = db.e.initializeUnorderedBulkOp();"
        "bulk.insert({_id: 1});"
        "bulk.insert({_id: 2, n: 0});"
        "bulk.find({n: 0}).update({$inc: {n: 1}});"
        "bulk.find({_id: 5}).upsert().updateOne({$set: {y: 1}});"
        "bulk.find({_id: 6}).updateOne({$set: {y: 2}});"
        "bulk.find({_id: 1}).replaceOne({_id: 1, r: true});"
        "bulk.insert({_id: 7});"
        "bulk.find({_id: 7}).removeOne();"
        "bulk.find({n: 1}).remove();"
        "var result = bulk.execute();");
    // Inserted: _id 2 and 7. Upserted: _id 5. Updated: two by the $inc and one by the replacement.
    // Removed: _id 7 and 2. That leaves _id 1 and 5. The indexes of the error (0) and of the
    // upsert (3) are positions in the order the caller added the operations.
    expectValues({
        {"result.nInserted + ' ' + result.nUpserted + ' ' + result.nUpdated + ' ' + result.nRemoved", "2 1 3 2"},
        {"result.getWriteErrorCount() + ' ' + result.getWriteErrors()[0].index", "1 0"},
        {"tojson(result.getUpsertedIds())", "[ { \"index\" : 3, \"_id\" : 5 } ]"},
        {"result.getUpsertedIdAt(0)._id", "5"},
        {"db.e.find().sort({_id: 1}).map(function (d) { return d._id; }).join()", "1,5"},
        {"db.e.findOne({_id: 1}).r", "true"},
        // The upsert was asked for one update only.
        {"db.e.findOne({_id: 6})", "null"},
        {"result.getWriteConcernError()", "null"},
    });
}

// A write concern the server refuses ends the bulk: the reply is no write
// result. A last-error reply that tells of no replication (norepl,
// noreplset) fails each batch's concern, not its writes, and the result
// reports one error that joins their messages.
TEST_F(ShellScriptsDatabaseTest, BulkWriteConcernErrorsAreReportedAsOne) {
    run("var refused = db.e.initializeOrderedBulkOp();"
        "refused.insert({_id: 1});");
    // Finding the text at position 0 checks how the message begins and leaves the server's own
    // part of it open.
    EXPECT_EQ(0u, value("refused.execute({w: 2})").find("threw: Error: Unexpected error from getLastError: "));

    // The server's answer when the set has no replication, for the concern
    // {w: 'tagged'}.
    run("var nativeRunCommand = DB.prototype.runCommand;"
        "var concernsAsked = 0;"
        "DB.prototype.runCommand = function (cmd) {"
        "    if (cmd.getlasterror && cmd.w == 'tagged')"
        "        return {ok: 1, err: concernsAsked++ ? 'noreplset' : 'norepl', wnote: 'no replication ' + cmd.w};"
        "    return nativeRunCommand.call(this, cmd);"
        "};"
        "var bulk = db.e.initializeUnorderedBulkOp();"
        "bulk.insert({_id: 2});"
        "bulk.find({_id: 2}).remove();"
        "var result = bulk.execute({w: 'tagged'});");
    // The insert and the remove go as two batches, and each asks for the concern once: the first
    // is answered norepl, the second noreplset. Both writes count as done, with no write error.
    // The two concern errors stay apart in the raw response; getWriteConcernError joins their
    // messages with "and" under code 64, while the single result carries one message.
    expectValues({
        {"result.nInserted + ' ' + result.nRemoved + ' ' + result.getWriteErrorCount()", "1 1 0"},
        {"result.getRawResponse().writeConcernErrors.length", "2"},
        {"result.getWriteConcernError().code", "64"},
        {"result.getWriteConcernError().errmsg", "no replication tagged and no replication tagged"},
        {"result.toSingleResult().getWriteConcernError().code", "64"},
        {"result.toSingleResult().getWriteConcernError().errmsg", "no replication tagged"},
        {"concernsAsked", "2"},
    });
    run("DB.prototype.runCommand = nativeRunCommand;");
}

TEST_F(ShellScriptsDatabaseTest, BulkWritesRunAsWriteCommandsOnAConnectionThatUsesThem) {
    // The connection's cached answer: a server that offers write commands.
    run("var conn = db.getTelvo();"
        "conn._useWriteCommands = true;"
        "var commands = [];"
        "var nativeFind = conn.find;"
        "conn.find = function (ns, query) {"
        "    if (ns == 'test.$cmd' && (query.insert || query.update || query.delete))"
        "        commands.push(Object.keySet(query)[0] + ':' + (query.documents || query.updates ||"
        "                      query.deletes).length);"
        "    return nativeFind.apply(this, arguments);"
        "};");
    // The first bulk fills _id 0 to 2499. The second is ordered and fails on its first insert, so
    // neither its update nor _id 3000 is sent. The third is unordered: _id 0 fails again, 3001 is
    // inserted, the upsert on _id 1 finds a document and updates it, the one on 4000 inserts, and
    // _id 2 is removed.
    run("var bulk = db.w.initializeOrderedBulkOp();"
        "for (var i = 0; i < 2500; i++) bulk.insert({_id: i});"
        "var many = bulk.execute();"
        "bulk = db.w.initializeOrderedBulkOp();"
        "bulk.insert({_id: 0});"
        "bulk.find({_id: 1}).update({$set: {x: 1}});"
        "bulk.insert({_id: 3000});"
        "var stopped = bulk.execute();"
        "bulk = db.w.initializeUnorderedBulkOp();"
        "bulk.insert({_id: 0});"
        "bulk.insert({_id: 3001});"
        "bulk.find({_id: 1}).upsert().update({$set: {x: 2}});"
        "bulk.find({_id: 4000}).upsert().updateOne({$set: {x: 3}});"
        "bulk.find({_id: 2}).removeOne();"
        "var all = bulk.execute();");
    // 2500 inserts go as 999 + 1000 + 501. The stopped bulk adds one command, insert:1, and the
    // unordered one adds three. The upsert of 4000 was the fourth operation, so its index is 3.
    // The count is 2500 + 3001's and 4000's documents - 1 removed = 2501. The command list is
    // checked before the writes of _id 5000, which would lengthen it.
    expectValues({
        {"many.nInserted", "2500"},
        {"commands.slice(0, 3).join()", "insert:999,insert:1000,insert:501"},
        {"stopped.nInserted + ' ' + stopped.nUpdated + ' ' + stopped.getWriteErrorAt(0).index", "0 0 0"},
        {"commands.slice(3).join()", "insert:1,insert:2,update:2,delete:1"},
        {"all.nInserted + ' ' + all.nUpdated + ' ' + all.nUpserted + ' ' + all.nRemoved", "1 1 1 1"},
        {"all.getWriteErrorAt(0).code + ' ' + all.getUpsertedIdAt(0).index", "11000 3"},
        {"db.w.count()", "2501"},
        // The collection's own writes go through bulk writes too.
        {"db.w.insert({_id: 5000}).toString().indexOf('SingleWriteResult(') == 0", "true"},
        {"db.w.insert({_id: 5000}).getWriteError().code", "11000"},
        {"db.w.update({_id: 5000}, {$set: {u: 1}}).nUpdated", "1"},
        {"db.w.remove({_id: 5000}).nRemoved", "1"},
    });
}

// The paths, from the scope's global object and from what the shell's test
// helpers answer, of every string that contains the text __probeKey holds
// reversed (so that no global holds the text itself); TestData, the
// harness's own input, is not searched. The answer is in __keyHolders.
const char kKeySearch[] = R"(
(function () {
    var key = __probeKey.split('').reverse().join('');
    var seen = new Set();
    var found = [];
    function walk(value, path, depth) {
        if (typeof value === 'string') {
            if (value.indexOf(key) >= 0)
                found.push(path);
            return;
        }
        if (value === null || (typeof value !== 'object' && typeof value !== 'function') || depth > 8 ||
            seen.has(value))
            return;
        seen.add(value);
        var names = [];
        try { names = Object.getOwnPropertyNames(value); } catch (e) {}
        for (var i = 0; i < names.length; i++) {
            if (depth == 0 && names[i] == 'TestData')
                continue;
            var child;
            try { child = value[names[i]]; } catch (e) { continue; }
            walk(child, path + '.' + names[i], depth + 1);
        }
    }
    walk(this, 'this', 0);
    if (typeof jsTestOptions == 'function')
        walk(jsTestOptions(), 'jsTestOptions()', 1);
    if (typeof jsTest == 'object' && typeof jsTest.options == 'function')
        walk(jsTest.options(), 'jsTest.options()', 1);
    __keyHolders = found.join(' ');
})();
)";

// The key of a key file set up as this process's internal authentication
// reaches no script scope: not the server's, and not the shell's, whose
// test harness names the key file and hands over its contents.
TEST_F(ShellScriptsDatabaseTest, NoScopeHoldsTheKeyOfTheKeyFile) {
    const std::string key = "k3yOfTheF1le";
    // The scopes are handed the key backwards, so the globals that carry it into them do not
    // themselves match the search.
    std::string reversed = key;
    std::reverse(reversed.begin(), reversed.end());
    const unittest::TempDir dir("keyfile");
    const std::string keyFile = dir.file("key");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read.
    std::ofstream(keyFile) << key << "\n";
    // Replaces the file's permissions outright, leaving read and write for the owner and nothing
    // for others.
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The internal user's credentials go back as they were.
    const std::shared_ptr<void> restore(nullptr, [saved = internalSecurity.user->getCredentials()](void*) {
        // A shared_ptr made with a deleter runs it even for a null pointer, so the saved
        // credentials go back when the test ends, also when an ASSERT returns early. They are
        // captured before setUpSecurityKey is called.
        internalSecurity.user->setCredentials(saved);
    });
    ASSERT_TRUE(setUpSecurityKey(keyFile));

    // A second scope with the external set-up plays the shell, next to the fixture's scope that is
    // connected to the database.
    auto shell = unittest::newTestV8Scope();
    shell->externalSetup();
    shell->setString("__harnessKeyFile", keyFile);
    shell->setString("__harnessKey", reversed);
    // TestData holds the key in clear, as a harness would pass it, which is why the search skips
    // that one global. Copies the test helpers hand out are still searched, through
    // jsTestOptions() and jsTest.options(). The reversed key is deleted once used.
    ASSERT_TRUE(shell->exec("TestData = {keyFile: __harnessKeyFile, keyFileData: "
                            "__harnessKey.split('').reverse().join(''), auth: true}; "
                            "delete __harnessKey;",
                            "harness", false, true, true))
        << shell->getError();

    // An empty answer means that no path was found; any path that is found appears in the failure
    // message with the scope it belongs to.
    for (V8Scope* searched : {scope.get(), shell.get()}) {
        searched->setString("__probeKey", reversed);
        ASSERT_TRUE(searched->exec(kKeySearch, "key search", false, true, true)) << searched->getError();
        EXPECT_EQ("", searched->getString("__keyHolders")) << (searched == shell.get() ? "shell" : "server");
    }

    // The search finds a key that a global does hold, however deep.
    run("__planted = {a: [{b: 'x' + __probeKey.split('').reverse().join('')}]}; null;");
    // Without this check an empty answer could also come from a search that finds nothing at all.
    // __probeKey is still set from the loop above.
    ASSERT_TRUE(scope->exec(kKeySearch, "key search", false, true, true)) << scope->getError();
    // The path runs from the global object through __planted, its array a and element 0 to b. The
    // planted string has an x before the key, so a match inside a longer string counts too.
    EXPECT_EQ("this.__planted.a.0.b", scope->getString("__keyHolders"));
}

}  // namespace
}  // namespace telvo
