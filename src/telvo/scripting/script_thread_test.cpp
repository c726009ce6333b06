// Script threads: functions run in scopes of their own, their results
// collected by join.
#include "telvo/scripting/script_thread.h"

#include <gtest/gtest.h>

#include "telvo/logger/log_manager.h"
#include "telvo/scripting/engine_v8.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// A scope set up for scripts that talk to a server, with T, a class whose
// prototype carries the thread methods.
class ScriptThreadTest : public testing::Test {
protected:
    void SetUp() override {
        // The connection class an external set-up installs is made from
        // what the start-up initializers register.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        previousEngine = globalScriptEngine;
        // A script thread takes its scope from globalScriptEngine, so the test engine has to be in
        // place before a thread starts.
        globalScriptEngine = &unittest::v8TestEngine();
        scope->externalSetup();
        ASSERT_TRUE(scope->exec("function T() {}; _threadInject(T.prototype)", "setup", false, true, true));
    }
    void TearDown() override {
        scope.reset();
        globalScriptEngine = previousEngine;
    }
    std::string textOf(const std::string& expression) {
        return unittest::scriptTextOf(*scope, expression);
    }

    ScriptEngine* previousEngine = nullptr;
    // Made with the fixture, before SetUp swaps the engine pointer.
    std::unique_ptr<V8Scope> scope = unittest::newTestV8Scope();
};

TEST_F(ScriptThreadTest, AFunctionRunsOnItsThreadAndJoinGivesItsResult) {
    // Without a join, returnData joins by itself: arg1 and arg2 are 2 and 3, so the result is 5.
    EXPECT_EQ("5", textOf("(function () { var t = new T(); t.init(function (a, b) { return a + b }, 2, 3);"
                          "t.start(); return t.returnData() })()"));
    // After the join the stored result can be read repeatedly; neither returnData call tries to
    // join again.
    EXPECT_EQ("7,7", textOf("(function () { var t = new T(); t.init(function () { return 7 }); t.start();"
                            "t.join(); return [t.returnData(), t.returnData()] })()"));
    // Thirty numbers follow the function, but runThreadFunction converts no more than 24 of them.
    EXPECT_EQ("24", textOf("(function () { var t = new T(); var args = [function () { return arguments.length }];"
                           "for (var i = 0; i < 30; ++i) args.push(i); t.init.apply(t, args); t.start();"
                           "return t.returnData() })()"));
    // onlyHere is a global of the creating scope, which the thread's new scope does not have.
    EXPECT_EQ("undefined", textOf("(function () { onlyHere = 1; var t = new T();"
                                  "t.init(function () { return typeof onlyHere }); t.start();"
                                  "return t.returnData() })()"));
    // init copies o while v is 1, so o.v = 3 comes too late to be seen. The function's own x.v = 2
    // does not take effect on the converted argument either, so it returns 1. The second 1 shows
    // that o can still be sized as BSON.
    EXPECT_EQ("1,1", textOf("(function () { var o = {v: 1}; var t = new T();"
                            "t.init(function (x) { x.v = 2; return x.v }, o); o.v = 3; t.start();"
                            "return [t.returnData(), Object.bsonsize(o) > 0 && 1] })()"));
}

// Several threads at once, each in a scope and an isolate of its own, all
// freed once the threads are joined.
TEST_F(ScriptThreadTest, JoinedThreadsLeaveNoScopeBehind) {
    // The thread frees its scope before it ends, so once the joins are done the count must be back
    // at this value.
    const int before = V8Scope::liveScopes();
    // The four threads are all started before the first is joined. map joins them in the order of
    // ts, so the squares of 0 to 3 come in that order whichever thread ends first.
    EXPECT_EQ("0,1,4,9", textOf("(function () { var ts = []; for (var i = 0; i < 4; ++i) { var t = new T();"
                                "t.init(function (n) { return n * n }, i); t.start(); ts.push(t) }"
                                "return ts.map(function (t) { return t.returnData() }) })()"));
    EXPECT_EQ(before, V8Scope::liveScopes());
}

TEST_F(ScriptThreadTest, AThrowingFunctionGivesUndefinedAndALogLine) {
    unittest::LogCapture output(logger::globalLogDomain());
    // The string thrown on the thread does not reach the joining script: runThreadFunction catches
    // and logs it, and ret becomes undefined.
    EXPECT_EQ("undefined", textOf("(function () { var t = new T(); t.init(function () { throw 'bad' }); t.start();"
                                  "return t.returnData() })()"));
    // The thread logs before it ends, so the line is there once returnData has joined.
    bool logged = false;
    for (const std::string& line : output.lines())
        logged = logged || line.find("js thread raised js exception: bad") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ScriptThreadTest, MisusesAreRefused) {
    // A case makes its own object, so no state carries over. start without init fails because no
    // configuration is attached; join and returnData without start fail on _started, and a second
    // join fails on _done. The last case is no misuse: it shows that _scopedThreadInject adds init
    // alone.
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"(function () { var t = new T(); t.init(function () {}); t.start(); t.start() })()",
         "error: Thread already started"},
        {"(function () { var t = new T(); t.init(function () {}); t.join() })()", "error: Thread not running"},
        {"(function () { var t = new T(); t.init(function () {}); t.start(); t.join(); t.join() })()",
         "error: Thread not running"},
        {"(function () { var t = new T(); t.init(function () {}); t.returnData() })()", "error: Thread not running"},
        {"(function () { var t = new T(); t.start() })()", "error: Thread not running"},
        {"new T().init(1)", "error: first argument must be a function"},
        {"new T().init()", "error: need at least one argument"},
        {"_threadInject()", "error: threadInject takes exactly 1 argument"},
        {"_threadInject(1)", "error: threadInject needs to be passed a prototype"},
        {"_scopedThreadInject(1, 2)", "error: threadInject takes exactly 1 argument"},
        {"(function () { var p = {}; _scopedThreadInject(p); return Object.keys(p).join() })()", "init"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, textOf(c.expression)) << c.expression;
}

}  // namespace
}  // namespace telvo
