/*
 * Runs $where queries through a direct client against a real database and the V8 test engine.
 * answerOf reduces a query to its sorted _id values or its error text, and most tests compare two
 * such answers or look for an error. The fixture swaps the process-wide script engine and the
 * client that loads stored functions, and puts both back after each test. Other tests build nodes
 * directly, read one cursor from several threads, or kill a running query from outside.
 */
#include "telvo/scripting/expression_where.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/scripting/scope_cache.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/deep_bson.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

constexpr const char* kWhereNs = "test.where";

// The _id values a query answers, in order, or the error text it gave.
struct WhereAnswer {
    std::vector<int> ids;
    std::string error;
};

// An error can arrive as a document with a "$err" field or as an exception, and both end up in
// error. A null cursor gives an empty answer without an error.
WhereAnswer answerOf(DBDirectClient& client, const BSONObj& query) {
    WhereAnswer answer;
    try {
        std::unique_ptr<DBClientCursor> cursor = client.query(kWhereNs, Query(query));
        while (cursor && cursor->more()) {
            const BSONObj doc = cursor->next();
            if (!doc.getField("$err").eoo()) {
                answer.error = doc.getField("$err").str();
                return answer;
            }
            answer.ids.push_back(doc.getField("_id").numberInt());
        }
    } catch (const DBException& e) {
        answer.error = e.what();
    }
    // Makes two answers comparable whatever order the documents were found in.
    std::sort(answer.ids.begin(), answer.ids.end());
    return answer;
}

// A database with the script engine of the process set up, which the
// database fixture alone does not do.
class WhereTest : public unittest::DatabaseTest {
protected:
    // The initializers install the $where parser, so they run before any query does. The two
    // previous values are kept for TearDown.
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        previousEngine = std::exchange(globalScriptEngine, &unittest::v8TestEngine());
        previousClient = Scope::setStoredFunctionsClient(&client);
    }
    // The pool key in the loop is the database "test" followed by "where" and the users' names,
    // which are none here; it has to match what WhereMatchExpression::init builds.
    void TearDown() override {
        // Forgets the scopes this test's queries gave back to the pool.
        while (scopeCache().tryAcquire("testwhere")) {
        }
        // The client is a member of this fixture, so leaving it registered would leave a dangling
        // pointer once the test object is gone.
        Scope::setStoredFunctionsClient(previousClient);
        globalScriptEngine = previousEngine;
        DatabaseTest::TearDown();
    }

    // Documents {_id, a, b} from a fixed seed; a or b is missing now and then.
    void insertGenerated(int count) {
        std::mt19937 random(20261216);
        // Nine values, of which one drops the field: a is left out when it draws 4 and b when it
        // draws -4, so about one document in nine lacks each.
        std::uniform_int_distribution<int> value(-4, 4);
        for (int id = 0; id < count; ++id) {
            BSONObjBuilder doc;
            doc.append("_id", id);
            const int a = value(random);
            const int b = value(random);
            if (a != 4)
                doc.append("a", a);
            if (b != -4)
                doc.append("b", b);
            client.insert(kWhereNs, doc.obj());
        }
    }

    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights{true};
    DBDirectClient client{DirectPrivilege::kInternal};
    DBClientBase* previousClient = nullptr;
    ScriptEngine* previousEngine = nullptr;
};

TEST_F(WhereTest, AgreesWithTheSameQueryWrittenAsADocument) {
    insertGenerated(200);
    // The rows cover a bare expression, a statement with return and a whole function, with the
    // document read both as this and as obj. A missing field is where the two languages differ: in
    // JavaScript undefined != 0 is true, and $ne also matches a missing field, so that row asks
    // for existence on both sides. The row "false" is paired with a query no document meets, as
    // the ids start at 0.
    const struct {
        const char* where;
        const char* query;
    } cases[] = {
        {"this.a > 2", "{a: {$gt: 2}}"},
        {"return obj.a >= -1 && obj.a < 3", "{a: {$gte: -1, $lt: 3}}"},
        {"function () { return this.a === 1 || this.b === 3; }", "{$or: [{a: 1}, {b: 3}]}"},
        {"this.b === undefined", "{b: {$exists: false}}"},
        {"this.a !== undefined && this.a != 0 && this.b < 0", "{a: {$exists: true, $ne: 0}, b: {$lt: 0}}"},
        {"false", "{_id: {$lt: 0}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        BSONObjBuilder where;
        where.append("$where", c.where);
        const WhereAnswer byScript = answerOf(client, where.obj());
        const WhereAnswer byDocument = answerOf(client, fromjson(c.query));
        // A failed query has no ids, which would agree with the empty answer expected for "false",
        // so the error is checked as well.
        EXPECT_EQ("", byScript.error);
        EXPECT_EQ(byDocument.ids, byScript.ids);
    }
    // Code, and code with a scope whose fields are globals of every run.
    BSONObjBuilder code;
    code.appendCode("$where", "this.a > 2");
    EXPECT_EQ(answerOf(client, fromjson("{a: {$gt: 2}}")).ids, answerOf(client, code.obj()).ids);
    BSONObjBuilder withScope;
    // limit is not a field of the documents; it resolves only because the scope object is
    // published as globals, and with 2 the query equals the one above.
    withScope.appendCodeWScope("$where", "this.a > limit", fromjson("{limit: 2}"));
    EXPECT_EQ(answerOf(client, fromjson("{a: {$gt: 2}}")).ids, answerOf(client, withScope.obj()).ids);
}

// Each batch of a $where cursor is one run of the script's calls, which
// keeps the scope's lock until the batch ends: batches that alternate
// between threads, as getMores on different connections do, answer as the
// whole query does on one.
TEST_F(WhereTest, ACursorsBatchesMayRunOnOtherThreads) {
    insertGenerated(300);
    const std::vector<int> expected = answerOf(client, fromjson("{a: {$gt: 0}}")).ids;
    // More than 40 matches read 7 at a time need at least six batches, which leaves room for the
    // check on batches below.
    ASSERT_GT(expected.size(), 40u);
    std::unique_ptr<DBClientCursor> cursor =
        client.query(kWhereNs, Query(fromjson("{$where: 'this.a > 0'}")), 0, 0, nullptr, 0, 7);
    ASSERT_TRUE(cursor);
    std::vector<int> ids;
    std::string error;
    int batches = 0;
    // Reads one batch and no further. The call to more may fetch the next batch, and so runs the
    // script on whichever thread calls readBatch; moreInCurrentBatch only looks at what has
    // already arrived. False means the cursor is exhausted.
    auto readBatch = [&] {
        if (!cursor->more())
            return false;
        ++batches;
        while (cursor->moreInCurrentBatch()) {
            const BSONObj doc = cursor->next();
            if (!doc.getField("$err").eoo())
                error = doc.getField("$err").str();
            ids.push_back(doc.getField("_id").numberInt());
        }
        return true;
    };
    // Odd batches are read here and even ones on a new thread. The variables are shared without a
    // lock, which works because each thread has finished before the loop goes on.
    for (bool here = true, more = true; more; here = !here) {
        if (here) {
            more = readBatch();
            continue;
        }
        unittest::ClientThread other([&] { more = readBatch(); });
        ASSERT_TRUE(other.finishes());
        // Brings an exception thrown on the other thread into the test, where it would otherwise
        // go unnoticed.
        other.rethrow();
    }
    EXPECT_EQ("", error);
    EXPECT_GT(batches, 4);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(expected, ids);
}

// A stored document of arrays, or of references, nested 100,000 deep is read
// by $where to its bottom. Run in a child, where a regression that
// overflows the stack ends only the child.
TEST_F(WhereTest, AStoredDeepDocumentIsReadToItsBottom) {
    unittest::expectInChild([&] {
        client.insert(kWhereNs, unittest::storedWithNestedArrays(1, 100000));
        const std::string references = unittest::nestedReferences(100000);
        BSONObjBuilder deepReferences;
        deepReferences.append("_id", 2);
        // The BSONObj only points into the string, so references has to live until append has
        // copied it.
        deepReferences.append("r", BSONObj(references.data()));
        client.insert(kWhereNs, deepReferences.obj());
        // A refused insert would otherwise show up below only as a missing id.
        ASSERT_EQ(2u, client.count(kWhereNs));

        // The scripts go down with a loop and not by recursion, so the depth strains the
        // conversion of the document and not the script's own stack. Each document lacks the field
        // the other row follows, so its count stays 0 and only one id matches.
        const struct {
            const char* where;
            std::vector<int> ids;
        } cases[] = {
            {"var d = this.a, n = 0; while (Array.isArray(d)) { d = d[0]; ++n } return n == 100000", {1}},
            {"var r = this.r, n = 0; while (r && r.$id instanceof DBRef) { r = r.$id; ++n } return n == 100000", {2}},
        };
        for (const auto& c : cases) {
            BSONObjBuilder where;
            where.appendCode("$where", std::string("function () { ") + c.where + " }");
            const WhereAnswer answer = answerOf(client, where.obj());
            EXPECT_EQ("", answer.error) << c.where;
            EXPECT_EQ(c.ids, answer.ids) << c.where;
        }
    });
}

TEST_F(WhereTest, BadWhereValuesAndFailingCodeAreRefused) {
    // The code that throws needs a document to run on; with an empty collection it would not be
    // called at all.
    client.insert(kWhereNs, fromjson("{_id: 1, a: 1}"));
    const struct {
        const char* query;
        const char* error;
    } cases[] = {
        {"{$where: 5}", "$where got bad type"},
        {"{$where: ''}", "code for $where cannot be empty"},
        // The scope's own compile error passes through.
        {"{$where: 'this.a ++ ++'}", "SyntaxError"},
        {"{$where: 'function () { throw \"broken\"; }'}", "broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const WhereAnswer answer = answerOf(client, fromjson(c.query));
        // Looks for a part of the text, since the message may carry more around it.
        EXPECT_NE(std::string::npos, answer.error.find(c.error)) << answer.error;
        EXPECT_TRUE(answer.ids.empty());
    }
}

TEST_F(WhereTest, WithoutAScriptEngineWhereIsRefusedAsScriptingDisabled) {
    client.insert(kWhereNs, fromjson("{_id: 1}"));
    // Only for this test: TearDown restores the engine saved by SetUp.
    globalScriptEngine = nullptr;
    const std::string refused = answerOf(client, fromjson("{$where: 'true'}")).error;
    EXPECT_NE(std::string::npos, refused.find("no globalScriptEngine in $where parsing")) << refused;
    // Outside an operation's context the parser refuses before it looks.
    const BSONObj where = fromjson("{$where: 'true'}");
    // The engine is still null here, so this code also shows that the context is checked before
    // the engine.
    EXPECT_EQ(ErrorCode::NoClientContext, parseWhereOperator(where.firstElement()).getStatus().code());
}

TEST_F(WhereTest, NodesAreEquivalentByNamespaceCodeAndScope) {
    auto node = [](const char* scope) {
        auto where = std::make_unique<WhereMatchExpression>();
        EXPECT_TRUE(where->init(kWhereNs, "this.x", fromjson(scope)).isOK());
        return where;
    };
    // Scopes compare by value, so 1 equals 1.0, but field order counts, as the next check shows.
    // The temporary nodes live until the end of the whole expression, so passing get() is fine.
    EXPECT_TRUE(node("{x: 1}")->equivalent(node("{x: 1.0}").get()));
    EXPECT_FALSE(node("{x: 1, y: 2}")->equivalent(node("{y: 2, x: 1}").get()));
    const auto original = node("{x: 1}");
    EXPECT_TRUE(original->equivalent(original->shallowClone().get()));
    EXPECT_EQ("$where\n    ns: test.where\n    code: this.x\n    scope: { x: 1 }\n", original->toString());
}

TEST_F(WhereTest, AnEndlessWhereIsEndedByKillAndTheProcessGoesOn) {
    client.insert(kWhereNs, fromjson("{_id: 1}"));
    // Written by the worker while the test thread polls them, hence atomic.
    std::atomic<Client*> workerClient{nullptr};
    std::atomic<unsigned> idleOpId{0};
    WhereAnswer endless;
    {
        unittest::ClientThread worker([&] {
            DBDirectClient workerDirect(DirectPrivilege::kInternal);
            // Stored before workerClient, so once the test sees the client, the idle id it
            // compares with is already in place.
            idleOpId = cc().curop()->opNum();
            workerClient = &cc();
            endless = answerOf(workerDirect, fromjson("{$where: 'function () { while (true) {} }'}"));
        });
        // The query runs as an operation of its own on the worker's client.
        const bool started = unittest::waitUntil([&] {
            Client* running = workerClient.load();
            return running && running->curop() && running->curop()->opNum() != idleOpId.load();
        });
        EXPECT_TRUE(started);
        // Tried even when the wait above failed, so a query that started late still gets a chance
        // to end. The pointer is null if the worker never got as far as storing it.
        if (Client* running = workerClient.load()) {
            EXPECT_TRUE(killCurrentOp.kill(running->curop()->opNum()));
        }
        ASSERT_TRUE(worker.finishes());
        worker.rethrow();
    }
    // endless is a plain object written by the worker, so it is read only after the worker has
    // finished.
    EXPECT_NE("", endless.error);
    EXPECT_TRUE(endless.ids.empty());
    EXPECT_EQ(std::vector<int>{1}, answerOf(client, fromjson("{$where: 'true'}")).ids);
}

}  // namespace
}  // namespace telvo
