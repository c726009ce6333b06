#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/scripting/scope_cache.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/deep_bson.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

constexpr const char* kEvalDb = "evaltest";

// The command fixture with the process's script engine set up, which the
// command fixture alone does not do.
class EvalTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        previousEngine = std::exchange(globalScriptEngine, &unittest::v8TestEngine());
    }
    void TearDown() override {
        // Forgets the scopes this test's evaluations gave back to the pool.
        while (scopeCache().tryAcquire(std::string(kEvalDb) + "dbeval")) {
        }
        globalScriptEngine = previousEngine;
        CommandTest::TearDown();
    }

    BSONObj eval(const BSONObj& cmd) {
        return run(cmd, kEvalDb);
    }
    BSONObj eval(const char* json) {
        return run(json, kEvalDb);
    }

    // The body of a thread that runs the request on a connection of its own
    // and keeps the reply.
    static std::function<void()> evalOnItsOwnConnection(const char* request, BSONObj& reply) {
        return [request, &reply] {
            DBDirectClient direct(DirectPrivilege::kSession);
            BSONObj answer;
            direct.runCommand(kEvalDb, fromjson(request), answer);
            reply = answer.getOwned();
        };
    }

    ScriptEngine* previousEngine = nullptr;
};

TEST_F(EvalTest, ReturnsTheFunctionsValue) {
    BSONObjBuilder withScope;
    withScope.appendCodeWScope("eval", "function () { return x * 2; }", fromjson("{x: 21}"));
    const struct {
        BSONObj request;
        const char* retval;
    } cases[] = {
        {fromjson("{eval: 'function (a, b) { return a + b; }', args: [1, 2]}"), "{retval: 3.0}"},
        {fromjson("{$eval: 'function (a, b) { return a + b; }', args: [1, 2]}"), "{retval: 3.0}"},
        {fromjson("{eval: 'function () { return arguments.length; }', args: 5}"), "{retval: 0.0}"},
        {fromjson("{eval: 'function () { return {a: [1, \"x\"]}; }', nolock: true}"), "{retval: {a: [1.0, 'x']}}"},
        {fromjson("{eval: '6 * 7'}"), "{retval: 42.0}"},
        {withScope.obj(), "{retval: 42.0}"},
    };
    for (const auto& c : cases) {
        const BSONObj reply = eval(c.request);
        EXPECT_EQ(1, reply.getField("ok").numberDouble()) << c.request << " -> " << reply;
        BSONObjBuilder retval;
        retval.append(reply.getField("retval"));
        EXPECT_TRUE(fromjson(c.retval).binaryEqual(retval.obj()))
            << c.request << " -> " << reply;
    }
}

TEST_F(EvalTest, ReportsScriptsThatFail) {
    const struct {
        const char* request;
        const char* errmsgStart;
        bool errno_;
    } cases[] = {
        {"{eval: 5}", "exception: eval needs Code", false},
        {"{eval: 'function ( {'}", "compile failed: ", false},
        {"{eval: 'function () { throw \"boom\"; }'}", "invoke failed: boom", true},
        {"{eval: 'function () { return print; }'}", "invoke failed: cannot return native function", true},
    };
    for (const auto& c : cases) {
        const BSONObj reply = eval(c.request);
        EXPECT_EQ(0, reply.getField("ok").numberDouble()) << c.request << " -> " << reply;
        EXPECT_EQ(0u, reply.getField("errmsg").str().rfind(c.errmsgStart, 0)) << c.request << " -> " << reply;
        EXPECT_EQ(c.errno_, reply.hasFieldNamed("errno")) << c.request << " -> " << reply;
    }
    EXPECT_EQ(10046, eval("{eval: 5}").getField("code").numberInt());
}

TEST_F(EvalTest, ScriptsReadAndWriteTheCommandsDatabase) {
    const BSONObj written = eval(
        "{eval: 'function (n) { for (var i = 0; i < n; ++i) _telvo.insert(\"evaltest.c\", {_id: i}, 0);"
        " _telvo.update(\"evaltest.c\", {_id: 1}, {$set: {b: 1}}); _telvo.remove(\"evaltest.c\", {_id: 2});"
        " var c = _telvo.find(\"evaltest.c\", {}, {}, 0, 0, 0, 0), seen = 0; while (c.hasNext()) { c.next(); ++seen; }"
        " return seen; }', args: [4]}");
    EXPECT_EQ(1, written.getField("ok").numberDouble()) << written;
    EXPECT_EQ(3, written.getField("retval").numberDouble()) << written;
    DBDirectClient client(DirectPrivilege::kInternal);
    EXPECT_EQ(3u, client.count("evaltest.c"));
    EXPECT_EQ(1, client.findOne("evaltest.c", Query(fromjson("{_id: 1}"))).getField("b").numberDouble());
}

// A stored document of arrays nested 100,000 deep is read by a script to its
// bottom; a script's value as deep is refused when it comes back. Run in a
// child, where a regression that overflows the stack ends only the child.
TEST_F(EvalTest, AStoredDeepDocumentIsReadToItsBottom) {
    unittest::expectInChild([&] {
        DBDirectClient client(DirectPrivilege::kInternal);
        client.insert("evaltest.c", unittest::storedWithNestedArrays(1, 100000));
        ASSERT_EQ(1u, client.count("evaltest.c"));

        const char* const read =
            "function (keep) { var c = _telvo.find(\"evaltest.c\", {_id: 1}, {}, 0, 0, 0, 0);"
            " var d = c.next().a, top = d, n = 0; while (Array.isArray(d)) { d = d[0]; ++n }"
            " return keep ? top : n; }";
        const BSONObj counted = eval(fromjson(std::string("{eval: '") + read + "', args: [false]}"));
        EXPECT_EQ(1, counted.getField("ok").numberDouble()) << counted;
        EXPECT_EQ(100000, counted.getField("retval").numberDouble()) << counted;
        const BSONObj returned = eval(fromjson(std::string("{eval: '") + read + "', args: [true]}"));
        EXPECT_EQ(0, returned.getField("ok").numberDouble()) << returned;
        EXPECT_NE(std::string::npos, returned.getField("errmsg").str().find("Exceeded depth limit of 500"))
            << returned;
    });
}

// Every slow evaluation is logged; one of every 16 under a second logs its
// code too.
TEST_F(EvalTest, SlowEvaluationsAreLoggedWithTheirCodeNowAndThen) {
    const int previousThreshold = std::exchange(serverGlobalParams.slowOpThresholdMs, -1);
    unittest::LogCapture logs;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(1, eval("{eval: 'function () { return \"slow code\"; }'}").getField("ok").numberDouble());
    serverGlobalParams.slowOpThresholdMs = previousThreshold;
    const std::vector<std::string> lines = logs.lines();
    EXPECT_EQ(16, logs.count("dbeval slow, time: "));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "function () { return \"slow code\"; }"));
}

// A script may do anything: with authorization on, only a user holding every
// action on every resource runs one.
TEST_F(EvalTest, WithAuthorizationOnAnUnauthenticatedClientIsRefused) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("evaltest.opened", fromjson("{}"));
    authorization.manager().setAuthEnabled(true);
    const BSONObj reply = eval("{eval: 'function () { _telvo.insert(\"evaltest.refused\", {}, 0); return 1; }'}");
    authorization.manager().setAuthEnabled(false);
    EXPECT_EQ(13, reply.getField("code").numberInt()) << reply;
    EXPECT_FALSE(reply.hasFieldNamed("retval")) << reply;
    EXPECT_EQ(0u, client.count("evaltest.refused"));
}

TEST_F(EvalTest, WithoutAScriptEngineServerSideExecutionIsDisabled) {
    globalScriptEngine = nullptr;
    const BSONObj reply = eval("{eval: 'function () { return 1; }'}");
    EXPECT_EQ(0, reply.getField("ok").numberDouble());
    EXPECT_EQ("db side execution is disabled", reply.getField("errmsg").str());
}

// Tells the test that the script runs: the native "started" of the scopes
// the killop test makes.
struct EvalStartSignal {
    std::mutex lock;
    std::condition_variable cv;
    unsigned opId = 0;
};
EvalStartSignal* evalStartSignal = nullptr;

BSONObj evalStarted(const BSONObj&, void* data) {
    auto* signal = static_cast<EvalStartSignal*>(data);
    std::lock_guard<std::mutex> lk(signal->lock);
    signal->opId = ScriptEngine::getCurrentOpId();
    signal->cv.notify_all();
    return BSONObj();
}

void injectEvalStarted(Scope& scope) {
    scope.injectNative("started", evalStarted, evalStartSignal);
}

// An endless script on another connection, ended by a kill of its
// operation while it runs; the server then goes on serving evaluations.
TEST_F(EvalTest, AnEndlessScriptIsEndedByKillop) {
    EvalStartSignal signal;
    evalStartSignal = &signal;
    unittest::v8TestEngine().setScopeInitCallback(injectEvalStarted);
    BSONObj endless;
    {
        unittest::ClientThread worker(
            evalOnItsOwnConnection("{eval: 'function () { started(); while (true) {} }'}", endless), "evalworker");
        unsigned opId = 0;
        {
            std::unique_lock<std::mutex> lk(signal.lock);
            EXPECT_TRUE(signal.cv.wait_for(lk, unittest::kBoundedWait, [&] { return signal.opId != 0; }));
            opId = signal.opId;
        }
        EXPECT_TRUE(killCurrentOp.kill(opId));
        ASSERT_TRUE(worker.finishes());
        worker.rethrow();
    }
    unittest::v8TestEngine().setScopeInitCallback(nullptr);
    evalStartSignal = nullptr;
    EXPECT_EQ(0, endless.getField("ok").numberDouble()) << endless;
    EXPECT_TRUE(endless.hasFieldNamed("errno")) << endless;
    EXPECT_EQ("invoke failed: JavaScript execution terminated", endless.getField("errmsg").str()) << endless;
    EXPECT_EQ(2, eval("{eval: 'function () { return 2; }'}").getField("retval").numberDouble());
}

// The operation's time limit ends the script, locked or not.
TEST_F(EvalTest, AnEndlessScriptEndsWithItsOperationsTimeLimit) {
    for (const char* request : {"{eval: 'function () { while (true) {} }', maxTimeMS: 50}",
                                "{eval: 'function () { while (true) {} }', maxTimeMS: 50, nolock: true}"}) {
        BSONObj reply;
        {
            unittest::ClientThread worker(evalOnItsOwnConnection(request, reply));
            ASSERT_TRUE(worker.finishes()) << request;
            worker.rethrow();
        }
        // Ended while it runs ("invoke failed: "), or, when the limit ran out
        // while the scope was being connected (a loaded machine), refused
        // before the function starts: either way it never runs on.
        EXPECT_EQ(0, reply.getField("ok").numberDouble()) << request << " -> " << reply;
        EXPECT_NE(std::string::npos, reply.getField("errmsg").str().find("JavaScript execution terminated"))
            << request << " -> " << reply;
    }
    EXPECT_EQ(2, eval("{eval: 'function () { return 2; }'}").getField("retval").numberDouble());
}

// With nolock the script holds no lock: another connection writes while it
// runs, and the script sees the write.
TEST_F(EvalTest, ANoLockScriptLetsOtherOperationsRun) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("evaltest.opened", fromjson("{}"));
    BSONObj reply;
    {
        unittest::ClientThread worker(
            evalOnItsOwnConnection("{eval: 'function () { _telvo.insert(\"evaltest.waiting\", {}, 0);"
                                   " while (!_telvo.find(\"evaltest.go\", {}, {}, 1, 0, 0, 0).hasNext()) {}"
                                   " return 1; }', nolock: true, maxTimeMS: 60000}",
                                   reply),
            "evalworker");
        EXPECT_TRUE(unittest::waitUntil([&] { return client.count("evaltest.waiting") == 1; }));
        client.insert("evaltest.go", fromjson("{}"));
        ASSERT_TRUE(worker.finishes());
        worker.rethrow();
    }
    EXPECT_EQ(1, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ(1, reply.getField("retval").numberDouble()) << reply;
}

}  // namespace
}  // namespace telvo
