#include "telvo/scripting/bench_run.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// The natives' argument document: the first element is the first argument.
BSONObj benchArguments(const char* firstArgumentJson) {
    return fromjson(std::string("{'0': ") + firstArgumentJson + "}");
}

TEST(BenchRunNativesTest, BenchFinishRefusesIdsOfNoActiveRun) {
    struct Case {
        const char* argument;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"5", 13111, nullptr},
        {"'abc'", 0, nullptr},
        {"'0123456789abcdef0123456z'", 10430, nullptr},
        // A well-formed id that names no run is an error, not a run.
        {"'0123456789abcdef01234567'", 4, "benchFinish: no benchmark run is active with id 0123456789abcdef01234567"},
        {"'0123456789ABCDEF01234567'", 4, "benchFinish: no benchmark run is active with id 0123456789abcdef01234567"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const BSONObj args = benchArguments(c.argument);
        if (c.code == 0) {
            EXPECT_TRUE(unittest::failsVerify([&] { BenchRun::benchFinish(args, nullptr); }, "s.size() == 24"));
            continue;
        }
        const auto thrown = unittest::thrownException([&] { BenchRun::benchFinish(args, nullptr); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
        if (c.message) {
            EXPECT_EQ(c.message, thrown->message);
        }
    }
}

TEST(BenchRunNativesTest, RunsThatCannotStartAreRefusedAndLeaveNothingBehind) {
    struct Case {
        const char* config;
        int code;
    };
    const Case cases[] = {
        {"{parallel: -2, ops: []}", 2},
        {"{seconds: -3, ops: []}", 2},
        {"{ops: [{ns: 'test.c', op: 'insert', doc: {}, delay: -1}]}", 2},
        {"{ops: [], loopCommands: []}", 16164},
        {"{host: 'a,b,c,d', ops: []}", 16157},
        {"{host: 'set/a:1,b:2', parallel: 3, ops: []}", 16158},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        for (NativeFunction native : {&BenchRun::benchStart, &BenchRun::benchRunSync}) {
            const auto thrown = unittest::thrownException([&] { native(benchArguments(c.config), nullptr); });
            ASSERT_TRUE(thrown);
            EXPECT_EQ(c.code, thrown->code) << thrown->message;
        }
    }
    EXPECT_TRUE(unittest::failsVerify([&] { BenchRun::benchStart(benchArguments("'x'"), nullptr); },
                                      "argsFake.firstElement().isABSONObj()"));
}

TEST(BenchRunNativesTest, ARunIsRegisteredFromConstructionToStop) {
    std::unique_ptr<BenchRun> run = BenchRun::create(fromjson("{parallel: 0, ops: []}"));
    const OID id = run->getId();
    BenchRun* const registered = run.release();
    std::unique_ptr<BenchRun> taken = BenchRun::takeRegisteredRun(id);
    EXPECT_EQ(registered, taken.get());
    EXPECT_FALSE(BenchRun::takeRegisteredRun(id));
    taken.reset();
    std::unique_ptr<BenchRun> destroyed = BenchRun::create(fromjson("{parallel: 0, ops: []}"));
    const OID destroyedId = destroyed->getId();
    destroyed.reset();
    EXPECT_FALSE(BenchRun::takeRegisteredRun(destroyedId));
}

TEST(BenchRunNativesTest, RegisteringKeepsTheOtherScriptsAndScopesInjectTheNatives) {
    const EmbeddedScripts previous = embeddedScripts();
    static const JSFile kMarkerScript{"marker.js", "markerLoaded = 1;"};
    EmbeddedScripts withMarker = previous;
    withMarker.typesScript = &kMarkerScript;
    setEmbeddedScripts(withMarker);
    registerBenchmarkNatives();
    EXPECT_EQ(&kMarkerScript, embeddedScripts().typesScript);
    EXPECT_EQ(&BenchRun::benchRunSync, embeddedScripts().benchRun);
    EXPECT_EQ(&BenchRun::benchStart, embeddedScripts().benchStart);
    EXPECT_EQ(&BenchRun::benchFinish, embeddedScripts().benchFinish);

    const std::unique_ptr<V8Scope> scope = unittest::newTestV8Scope();
    scope->installBenchmarkSystem();
    EXPECT_TRUE(scope->exec("r = [typeof benchRun, typeof benchRunSync, typeof benchStart, typeof benchFinish].join()",
                            "types", false, false, false));
    EXPECT_EQ("function,function,function,function", scope->getString("r"));
    EXPECT_FALSE(scope->exec("benchFinish('0123456789abcdef01234567')", "finish", false, false, false));
    EXPECT_NE(std::string::npos, scope->getError().find("no benchmark run is active")) << scope->getError();
    setEmbeddedScripts(previous);
}

}  // namespace
}  // namespace telvo
