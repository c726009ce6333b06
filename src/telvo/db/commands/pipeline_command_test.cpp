// The aggregate command through the in-process client: the inline, cursor
// and explain forms, the cursor options, get-more over the cursor, the
// rights a request needs, and $out replacing its target.
#include "telvo/db/commands/pipeline_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/pipeline/pipeline_telvod.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

class AggregateCommandTest : public unittest::WriteCommandTest {
protected:
    void insertNumbered(const std::string& ns, int count) {
        DBDirectClient direct(DirectPrivilege::kSession);
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("a", i % 2);
            direct.insert(ns, doc.obj());
        }
    }
    static std::vector<std::string> collectionsOf(const std::string& db) {
        DBDirectClient direct(DirectPrivilege::kSession);
        std::vector<std::string> names;
        const std::unique_ptr<DBClientCursor> cursor = direct.query(db + ".system.namespaces", Query());
        while (cursor && cursor->more())
            names.push_back(cursor->next().getField("name").str());
        return names;
    }
    static std::vector<std::string> indexNamesOf(const std::string& ns) {
        DBDirectClient direct(DirectPrivilege::kSession);
        std::vector<std::string> names;
        const std::unique_ptr<DBClientCursor> indexes = direct.getIndexes(ns);
        while (indexes && indexes->more())
            names.push_back(indexes->next().getField("name").str());
        return names;
    }
    static int countTempCollections(const std::string& db) {
        int count = 0;
        for (const std::string& name : collectionsOf(db))
            count += name.find(".tmp.agg_out.") != std::string::npos && name.find(".$") == std::string::npos;
        return count;
    }
};

TEST_F(AggregateCommandTest, CursorFormHandsOutAFirstBatchAndGetMoreDrainsTheRest) {
    insertNumbered("test.c", 5);
    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$match: {}}], cursor: {batchSize: 2}}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    const BSONObj cursor = reply.getObjectField("cursor").getOwned();
    EXPECT_EQ("test.c", cursor.getField("ns").str());
    const std::vector<BSONElement> firstBatch = cursor.getField("firstBatch").Array();
    ASSERT_EQ(2u, firstBatch.size());
    const long long id = cursor.getField("id").numberLong();
    ASSERT_NE(0, id);

    DBDirectClient direct(DirectPrivilege::kSession);
    std::unique_ptr<DBClientCursor> more = direct.getMore("test.c", id);
    std::vector<int> rest;
    while (more && more->more())
        rest.push_back(more->next().getField("_id").numberInt());
    EXPECT_EQ((std::vector<int>{2, 3, 4}), rest);
}

TEST_F(AggregateCommandTest, CursorFormEndsTheCursorWhenThePipelineEnds) {
    insertNumbered("test.c", 3);
    const BSONObj cursor =
        run("{aggregate: 'c', pipeline: [{$match: {a: 1}}], cursor: {}}").getObjectField("cursor").getOwned();
    EXPECT_EQ(0, cursor.getField("id").numberLong());
    EXPECT_EQ(1u, cursor.getField("firstBatch").Array().size());
}

TEST_F(AggregateCommandTest, ABatchSizeOfZeroKeepsTheCursorOpen) {
    insertNumbered("test.c", 3);
    const BSONObj cursor = run("{aggregate: 'c', cursor: {batchSize: 0}}").getObjectField("cursor").getOwned();
    EXPECT_NE(0, cursor.getField("id").numberLong());
    EXPECT_TRUE(cursor.getField("firstBatch").Array().empty());
}

TEST_F(AggregateCommandTest, ADocumentTooLargeForTheFirstBatchComesWithTheNext) {
    DBDirectClient direct(DirectPrivilege::kSession);
    BSONObjBuilder large;
    large.append("_id", 1);
    large.append("s", std::string(PipelineCommand::kMaxFirstBatchBytes, 'x'));
    direct.insert("test.c", large.obj());
    const BSONObj cursor = run("{aggregate: 'c', cursor: {}}").getObjectField("cursor").getOwned();
    EXPECT_TRUE(cursor.getField("firstBatch").Array().empty());
    const long long id = cursor.getField("id").numberLong();
    ASSERT_NE(0, id);
    std::unique_ptr<DBClientCursor> more = direct.getMore("test.c", id);
    ASSERT_TRUE(more && more->more());
    EXPECT_EQ(1, more->next().getField("_id").numberInt());
    EXPECT_FALSE(more->more());
}

struct CursorOptionCase {
    const char* command;
    // The reply's code, or 0 for success.
    int code;
    // The size of the first batch on success.
    std::size_t firstBatch;
};

TEST_F(AggregateCommandTest, CursorOptions) {
    insertNumbered("test.c", 3);
    const CursorOptionCase cases[] = {
        {"{aggregate: 'c', cursor: 1}", 16954, 0},
        {"{aggregate: 'c', cursor: {foo: 1}}", 16955, 0},
        {"{aggregate: 'c', cursor: {batchSize: '5'}}", 16956, 0},
        {"{aggregate: 'c', cursor: {batchSize: -1}}", 16957, 0},
        {"{aggregate: 'c', cursor: {batchSize: 5, foo: 1}}", 0, 3},
        {"{aggregate: 'c', cursor: {batchSize: 2.9}}", 0, 2},
        {"{aggregate: 'c', cursor: {}}", 0, 3},
    };
    for (const CursorOptionCase& c : cases) {
        SCOPED_TRACE(c.command);
        const BSONObj reply = run(c.command);
        if (c.code) {
            EXPECT_EQ(c.code, reply.getField("code").numberInt()) << reply.toString();
            continue;
        }
        EXPECT_EQ(c.firstBatch, reply.getObjectField("cursor").getField("firstBatch").Array().size());
    }
}

TEST_F(AggregateCommandTest, MissingCollectionAnswersNothing) {
    const BSONObj cursor = run("{aggregate: 'none', cursor: {}}").getObjectField("cursor").getOwned();
    EXPECT_EQ(0, cursor.getField("id").numberLong());
    EXPECT_EQ("test.none", cursor.getField("ns").str());
    EXPECT_TRUE(cursor.getField("firstBatch").Array().empty());
    EXPECT_TRUE(run("{aggregate: 'none'}").getField("result").Array().empty());
}

TEST_F(AggregateCommandTest, InlineAndExplainForms) {
    insertNumbered("test.c", 4);
    const BSONObj inlineReply = run("{aggregate: 'c', pipeline: [{$match: {a: 0}}, {$limit: 1}]}");
    EXPECT_TRUE(unittest::sameDocument(fromjson("{result: [{_id: 0, a: 0}], ok: 1.0}"), inlineReply));

    // Explain ignores even a malformed cursor field.
    const BSONObj explained = run("{aggregate: 'c', pipeline: [{$match: {a: 0}}], explain: true, cursor: 1}");
    ASSERT_EQ(1.0, explained.getField("ok").numberDouble()) << explained.toString();
    const std::vector<BSONElement> stages = explained.getField("stages").Array();
    ASSERT_EQ(1u, stages.size());
    EXPECT_EQ(fromjson("{a: 0}").jsonString(),
              stages[0].Obj().getObjectField("$cursor").getObjectField("query").jsonString());
}

TEST_F(AggregateCommandTest, UnknownAndRepeatedFieldsAreRefused) {
    const BSONObj unknown = run("{aggregate: 'c', pipelin: [], cursor: 1}");
    EXPECT_EQ(0.0, unknown.getField("ok").numberDouble());
    EXPECT_EQ("unrecognized field 'pipelin'", unknown.getField("errmsg").str());
}

// The stage list that runs decides the rights: a harmless first "pipeline"
// must not stand for a second one that writes.
TEST_F(AggregateCommandTest, RightsComeFromTheStagesThatRun) {
    BSONObjBuilder command;
    command.append("aggregate", "c");
    command.appendArray("pipeline", fromjson("{'0': {$match: {}}}"));
    command.appendArray("pipeline", fromjson("{'0': {$out: 'x'}}"));
    const BSONObj twice = command.obj();
    std::vector<Privilege> privileges;
    Command::findCommand("aggregate")->addRequiredPrivileges("test", twice, &privileges);
    bool insertOnTarget = false;
    bool renameInDatabase = false;
    for (const Privilege& privilege : privileges) {
        if (privilege.getResourcePattern() == ResourcePattern::forExactNamespace(NamespaceString("test.x")))
            insertOnTarget = privilege.getActions().contains(ActionType::insert);
        if (privilege.getResourcePattern() == ResourcePattern::forDatabaseName("test"))
            renameInDatabase = privilege.getActions().contains(ActionType::renameCollectionSameDB) &&
                privilege.getActions().contains(ActionType::createCollection);
    }
    EXPECT_TRUE(insertOnTarget);
    EXPECT_TRUE(renameInDatabase);

    // And such a request does not run: the dispatcher refuses it first.
    insertNumbered("test.c", 1);
    BSONObj reply;
    DBDirectClient direct(DirectPrivilege::kSession);
    direct.runCommand("test", twice, reply);
    EXPECT_EQ("duplicate field 'pipeline' in command document", std::string(reply.getField("errmsg").str()));
    EXPECT_TRUE(unittest::documentsInIdOrder("test.x").empty());
}

TEST_F(AggregateCommandTest, RightsRefuseForbiddenOutTargets) {
    for (const char* command : {"{aggregate: 'c', pipeline: [{$out: 'system.users'}]}",
                                "{aggregate: 'c', pipeline: [{$out: 5}]}"}) {
        SCOPED_TRACE(command);
        std::vector<Privilege> privileges;
        int code = 0;
        try {
            Command::findCommand("aggregate")->addRequiredPrivileges("test", fromjson(command), &privileges);
        } catch (const DBException& e) {
            code = e.getCode();
        }
        EXPECT_EQ(17139, code);
    }
    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$out: 'system.js'}]}");
    EXPECT_EQ(17139, reply.getField("code").numberInt());
}

TEST_F(AggregateCommandTest, AClientCannotChooseCursorsToMerge) {
    insertNumbered("test.c", 1);
    const BSONObj reply =
        run("{aggregate: 'c', pipeline: [{$mergeCursors: [{host: 'localhost:1', id: NumberLong(5)}]}]}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
    EXPECT_EQ(static_cast<int>(ErrorCode::Unauthorized), reply.getField("code").numberInt()) << reply.toString();
}

TEST_F(AggregateCommandTest, OutReplacesItsTargetWithItsIndexes) {
    insertNumbered("test.c", 4);
    DBDirectClient direct(DirectPrivilege::kSession);
    direct.insert("test.x", fromjson("{_id: 'old', a: 7}"));
    direct.insert("test.system.indexes", fromjson("{ns: 'test.x', key: {a: 1}, name: 'a_1'}"));
    // Someone's collection with the name a process's first $out once took.
    direct.insert("test.tmp.agg_out.1", fromjson("{_id: 'theirs'}"));

    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$out: 'x'}]}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_TRUE(reply.getField("result").Array().empty());
    const std::vector<BSONObj> target = unittest::documentsInIdOrder("test.x");
    ASSERT_EQ(2u, target.size());
    EXPECT_EQ(fromjson("{_id: 1, a: 1}").jsonString(), target[0].jsonString());
    EXPECT_EQ(fromjson("{_id: 3, a: 1}").jsonString(), target[1].jsonString());

    const std::vector<std::string> indexNames = indexNamesOf("test.x");
    EXPECT_EQ((std::vector<std::string>{"_id_", "a_1"}), indexNames);
    EXPECT_EQ(1u, unittest::documentsInIdOrder("test.tmp.agg_out.1").size());
    EXPECT_EQ(1, countTempCollections("test"));  // theirs, not ours
}

TEST_F(AggregateCommandTest, AnEmptyOutputLeavesTheTargetEmptyWithItsIndexes) {
    insertNumbered("test.c", 2);
    DBDirectClient direct(DirectPrivilege::kSession);
    direct.insert("test.x", fromjson("{_id: 'old'}"));
    direct.insert("test.system.indexes", fromjson("{ns: 'test.x', key: {b: 1}, name: 'b_1'}"));
    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$match: {a: 5}}, {$out: 'x'}]}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_TRUE(unittest::documentsInIdOrder("test.x").empty());
    const std::vector<std::string> indexNames = indexNamesOf("test.x");
    EXPECT_EQ((std::vector<std::string>{"_id_", "b_1"}), indexNames);
    EXPECT_EQ(0, countTempCollections("test"));
}

// The rename drops the input collection, and with it the cursor the
// command holds pinned.
TEST_F(AggregateCommandTest, OutOverItsOwnInputInTheCursorForm) {
    insertNumbered("test.c", 4);
    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$match: {a: 0}}, {$out: 'c'}], cursor: {}}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ(0, reply.getObjectField("cursor").getField("id").numberLong());
    const std::vector<BSONObj> after = unittest::documentsInIdOrder("test.c");
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(2, after[1].getField("_id").numberInt());
}

TEST_F(AggregateCommandTest, AFailedOutLeavesTheOldTargetIntact) {
    DBDirectClient direct(DirectPrivilege::kSession);
    // The target's unique index, copied to the temporary collection, refuses
    // the pipeline's output.
    direct.insert("test.c", fromjson("{_id: 1, a: 5}"));
    direct.insert("test.c", fromjson("{_id: 2, a: 5}"));
    direct.insert("test.x", fromjson("{_id: 'old', a: 7}"));
    direct.insert("test.system.indexes", fromjson("{ns: 'test.x', key: {a: 1}, name: 'a_1', unique: true}"));

    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$out: 'x'}]}");
    EXPECT_EQ(16996, reply.getField("code").numberInt()) << reply.toString();
    const std::vector<BSONObj> target = unittest::documentsInIdOrder("test.x");
    ASSERT_EQ(1u, target.size());
    EXPECT_EQ(fromjson("{_id: 'old', a: 7}").jsonString(), target[0].jsonString());
    EXPECT_EQ(0, countTempCollections("test"));
}

TEST_F(AggregateCommandTest, OutRefusesACappedTargetBeforeCreatingAnything) {
    insertNumbered("test.c", 2);
    ASSERT_EQ(1.0, run("{create: 'capped', capped: true, size: 4096}").getField("ok").numberDouble());
    const BSONObj reply = run("{aggregate: 'c', pipeline: [{$out: 'capped'}]}");
    EXPECT_EQ(17152, reply.getField("code").numberInt()) << reply.toString();
    EXPECT_EQ(0, countTempCollections("test"));
}

TEST_F(AggregateCommandTest, PipelineRunnerRefusesALocationRequest) {
    insertNumbered("test.c", 2);
    ExpressionContextHandle context(new ExpressionContext(InterruptStatusTelvod::status, NamespaceString("test.c")));
    std::string errmsg;
    PipelineHandle pipeline = Pipeline::parseCommand(errmsg, fromjson("{aggregate: 'c'}"), context);
    ASSERT_TRUE(pipeline);
    PipelineD::prepareCursorSource(pipeline, context);
    pipeline->stitch();
    PipelineRunner runner(pipeline);
    BSONObj object;
    DiskLoc location;
    EXPECT_EQ(Runner::RUNNER_ERROR, runner.getNext(&object, &location));
    EXPECT_EQ(Runner::RUNNER_ERROR, runner.getNext(nullptr, nullptr));
    EXPECT_FALSE(runner.isEOF());
    int count = 0;
    while (runner.getNext(&object, nullptr) == Runner::RUNNER_ADVANCED)
        ++count;
    EXPECT_EQ(2, count);
    EXPECT_TRUE(runner.isEOF());
}

}  // namespace
}  // namespace telvo
