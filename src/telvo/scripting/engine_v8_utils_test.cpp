// The global utility functions of a V8 scope and its CPU profiler.
#include "telvo/scripting/engine_v8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "telvo/foundation/assert_util.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/scripting/script_cpu_profiler.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/util/version.h"

namespace telvo {
namespace {

// Each row is an expression and the text it must yield, where a thrown error reads as "error: "
// plus its message. The third hex_md5 row expects the digest of 'abc' for a string with a zero
// character after abc, so the hash covers only what stands before the first zero character. The
// sleep rows keep two refusals apart: a wrong count or type of arguments, and a number that is
// negative, NaN or infinite. A fraction such as 10.9 is accepted.
const struct {
    const char* expression;
    const char* expected;
} kUtilityCases[] = {
    {"hex_md5('')", "d41d8cd98f00b204e9800998ecf8427e"},
    {"hex_md5('abc')", "900150983cd24fb0d6963f7d28e17f72"},
    {"hex_md5('abc\\u0000def')", "900150983cd24fb0d6963f7d28e17f72"},
    {"hex_md5(5)", "error: hex_md5 takes a single string argument -- hex_md5(string)"},
    {"hex_md5('a', 'b')", "error: hex_md5 takes a single string argument -- hex_md5(string)"},
    {"sleep(10.9)", "null"},
    {"sleep(0)", "null"},
    {"sleep(NumberInt(1))", "null"},
    {"sleep(NumberLong(1))", "null"},
    {"sleep('10')", "error: sleep takes a single numeric argument -- sleep(milliseconds)"},
    {"sleep()", "error: sleep takes a single numeric argument -- sleep(milliseconds)"},
    {"sleep(1, 2)", "error: sleep takes a single numeric argument -- sleep(milliseconds)"},
    {"sleep(-1)", "error: sleep takes a non-negative, finite number of milliseconds -- sleep(milliseconds)"},
    {"sleep(NumberLong(-1))", "error: sleep takes a non-negative, finite number of milliseconds -- sleep(milliseconds)"},
    {"sleep(NaN)", "error: sleep takes a non-negative, finite number of milliseconds -- sleep(milliseconds)"},
    {"sleep(Infinity)", "error: sleep takes a non-negative, finite number of milliseconds -- sleep(milliseconds)"},
    {"typeof gc", "function"},
};

TEST(V8UtilsTest, GlobalFunctionsAnswerAndRefuseBadArguments) {
    auto scope = unittest::newTestV8Scope();
    for (const auto& c : kUtilityCases)
        EXPECT_EQ(c.expected, unittest::scriptTextOf(*scope, c.expression)) << c.expression;
    EXPECT_EQ(releaseVersion, unittest::scriptTextOf(*scope, "version()"));
}

// Runs code, which sleeps, on a thread of its own, calls stop once the
// scope sleeps, and answers whether the run ended, and how. A run that does
// not end fails the test and is left behind with its scope.
struct SleepOutcome {
    // The defaults stand for a run that never reported back: ended is false, and ran is true
    // because the tests expect false, so an outcome nobody filled in cannot pass for a stopped
    // script.
    bool ended = false;
    bool ran = true;
};

// The scope comes by reference to its owner, because a run that does not end forces this function
// to give up that ownership.
SleepOutcome stopASleep(std::unique_ptr<V8Scope>& scope, const std::string& code,
                        const std::function<void()>& stop) {
    struct Run {
        // Stored after ran is written, so whoever sees ended as true can also read the plain ran.
        std::atomic<bool> ended{false};
        bool ran = true;
    };
    // Shared with the thread, which may outlive this call.
    auto run = std::make_shared<Run>();
    V8Scope* sleeping = scope.get();
    // Captures by value only: a reference into this frame would dangle if the thread is left
    // behind.
    std::thread sleeper([run, sleeping, code] {
        // A stopped script has to come back as false here, since an exception that leaves the
        // function of a std::thread ends the process.
        run->ran = sleeping->exec(code, "sleep", false, false, false);
        run->ended.store(true);
    });
    // Also ends when the run is already over, so code that fails before it sleeps does not use up
    // the whole wait. A failure here must not return early, as the thread is still joinable.
    EXPECT_TRUE(unittest::waitUntil([&] { return sleeping->isSleeping() || run->ended.load(); }));
    stop();
    SleepOutcome outcome;
    // join has no time limit, so the bounded wait comes first and join is reached only by a run
    // known to have ended.
    outcome.ended = unittest::waitUntil([&] { return run->ended.load(); });
    if (!outcome.ended) {
        // Destroying a joinable std::thread would terminate the process. The scope is released
        // rather than deleted because the thread still uses it, which leaves the caller's pointer
        // null.
        sleeper.detach();
        (void)scope.release();
        return outcome;
    }
    sleeper.join();
    outcome.ran = run->ran;
    return outcome;
}

// A kill ends a sleep at once, however long it was asked to be; the scope
// works again after a reset.
TEST(V8UtilsTest, AKillEndsALongSleep) {
    auto scope = unittest::newTestV8Scope();
    // In milliseconds, 1e9 is about eleven and a half days and 4294967295 is the largest unsigned
    // 32-bit value, so neither sleep can end by itself during the test.
    for (const char* duration : {"1e9", "4294967295"}) {
        const SleepOutcome outcome = stopASleep(scope, std::string("sleep(") + duration + ")", [&] { scope->kill(); });
        // Has to stop the test: after a run that did not end, scope is null and the lines below
        // would use it.
        ASSERT_TRUE(outcome.ended) << duration;
        EXPECT_FALSE(outcome.ran) << duration;
        EXPECT_EQ("JavaScript execution terminated", scope->getError());
        EXPECT_FALSE(scope->isSleeping());
        // The second duration runs in this same scope, so the kill must not linger past the reset.
        scope->reset();
        EXPECT_TRUE(scope->exec("sleep(1)", "after", false, true, true));
    }
}

// Stops the sleep through the engine by operation id, where the test above calls kill on the scope
// itself.
TEST(V8UtilsTest, TheInterruptOfTheOperationEndsASleep) {
    auto scope = unittest::newTestV8Scope();
    // The test thread runs no operation: the scope is registered under 0.
    const SleepOutcome outcome = stopASleep(scope, "sleep(1e9)", [] { unittest::v8TestEngine().interrupt(0); });
    ASSERT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.ran);
}

class V8CpuProfilerTest : public testing::Test {
protected:
    void SetUp() override {
        scope->injectScriptFunction("startCpuProfiler", startCpuProfilerCallback);
        scope->injectScriptFunction("stopCpuProfiler", stopCpuProfilerCallback);
        scope->injectScriptFunction("getCpuProfile", getCpuProfileCallback);
    }
    // Built with the fixture, so it exists before SetUp injects the callbacks, and each test gets
    // a scope of its own.
    std::unique_ptr<V8Scope> scope = unittest::newTestV8Scope();
};

TEST_F(V8CpuProfilerTest, AStoppedProfileReadsAsADocumentTree) {
    // p is assigned without var and so becomes a global, which is what getObject can read
    // afterwards. The profile is asked for only after the stop, because a running one reads as
    // empty.
    ASSERT_TRUE(scope->exec("function busy() { var x = 0; for (var i = 0; i < 2e6; ++i) x += i; return x }"
                            "startCpuProfiler('p'); busy(); stopCpuProfiler('p'); p = getCpuProfile('p')",
                            "profile", false, true, true));
    const BSONObj profile = scope->getObject("p");
    ASSERT_EQ(1, profile.nFields()) << profile.toString();
    const BSONObj root = profile.firstElement().Obj();
    std::vector<std::string> names;
    for (BSONObjIterator it(root); it.hasMore();)
        names.push_back(it.next().fieldName());
    // Compared as a list, so the order of the fields is checked along with their names.
    const std::vector<std::string> expectedNames = {"Function", "Source", "Line", "SelfTime", "TotalTime",
                                                    "Children"};
    EXPECT_EQ(expectedNames, names) << root.toString();
    EXPECT_EQ(String, root.getField("Function").type());
    EXPECT_EQ(NumberInt, root.getField("Line").type());
    EXPECT_EQ(NumberDouble, root.getField("SelfTime").type());
    // Times differ from run to run, so only their relation is checked: the total of a node
    // includes its own time.
    EXPECT_GE(root.getField("TotalTime").numberDouble(), root.getField("SelfTime").numberDouble());
    EXPECT_EQ(Array, root.getField("Children").type());
}

TEST_F(V8CpuProfilerTest, UnknownNamesAndRepeatedStopsAndBadArguments) {
    // The loop gives the second 'twice' run different work, so first and second could hardly be
    // equal if the later stop replaced the stored profile. The comma expression yields the profile
    // of 'open' while it is still running, and the stop after it keeps that profiler from running
    // on.
    ASSERT_TRUE(scope->exec("never = getCpuProfile('never');"
                            "startCpuProfiler('twice'); stopCpuProfiler('twice'); first = getCpuProfile('twice');"
                            "startCpuProfiler('twice'); for (var i = 0; i < 1e5; ++i) {} stopCpuProfiler('twice');"
                            "second = getCpuProfile('twice');"
                            "unstopped = (startCpuProfiler('open'), getCpuProfile('open')); stopCpuProfiler('open')",
                            "names", false, true, true));
    EXPECT_EQ(0, scope->getObject("never").nFields());
    EXPECT_EQ(0, scope->getObject("unstopped").nFields());
    EXPECT_TRUE(scope->getObject("first").binaryEqual(scope->getObject("second")));
    for (const char* call : {"startCpuProfiler()", "stopCpuProfiler(1)", "getCpuProfile('a', 'b')"}) {
        // Cuts the call at its parenthesis: "stopCpuProfiler(1)" gives "stopCpuProfiler", the name
        // the message starts with.
        const std::string name = std::string(call).substr(0, std::string(call).find('('));
        EXPECT_EQ("error: " + name + " takes a string argument", unittest::scriptTextOf(*scope, call));
    }
}

}  // namespace
}  // namespace telvo
