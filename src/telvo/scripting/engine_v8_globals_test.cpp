// The global variables of a V8 scope read and written by name.
#include "telvo/scripting/engine_v8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/string_data.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

TEST(V8GlobalsTest, ReadsConvertAsTheLanguageDoes) {
    auto scope = unittest::newTestV8Scope();
    ASSERT_TRUE(scope->exec("big = 4294967297; neg = -1.9; frac = 2.9; three = 3; half = 0.5;"
                            "o = {toString: function () { return 'text of o'; }}",
                            "globals", false, true, true));
    EXPECT_TRUE(std::isnan(scope->getNumber("never")));
    EXPECT_EQ(0, scope->getNumberInt("never"));
    EXPECT_EQ(0, scope->getNumberLongLong("never"));
    EXPECT_FALSE(scope->getBoolean("never"));
    EXPECT_EQ("undefined", scope->getString("never"));
    EXPECT_EQ(1, scope->getNumberInt("big"));
    EXPECT_EQ(-1, scope->getNumberInt("neg"));
    EXPECT_EQ(2, scope->getNumberLongLong("frac"));
    EXPECT_EQ(4294967297LL, scope->getNumberLongLong("big"));
    EXPECT_EQ("3", scope->getString("three"));
    EXPECT_EQ("0.5", scope->getString("half"));
    EXPECT_EQ("text of o", scope->getString("o"));
    EXPECT_TRUE(scope->getBoolean("half"));
}

TEST(V8GlobalsTest, WritesReplaceEvenReadOnlyGlobals) {
    auto scope = unittest::newTestV8Scope();
    ASSERT_TRUE(scope->exec("Object.defineProperty(this, 'fixed', {value: 1, writable: false, configurable: true})",
                            "fixed", false, true, true));
    scope->setNumber("fixed", 2);
    EXPECT_EQ(2, scope->getNumber("fixed"));
    ASSERT_TRUE(scope->exec("fixed = 3", "write", false, true, true));
    EXPECT_EQ(3, scope->getNumber("fixed"));
    scope->setString("nul", StringData("a\0b", 3));
    ASSERT_TRUE(scope->exec("nulLength = nul.length", "length", false, true, true));
    EXPECT_EQ(3, scope->getNumber("nulLength"));
    scope->setBoolean("flag", true);
    EXPECT_TRUE(scope->getBoolean("flag"));
}

// A write defines the global as a plain writable, enumerable, configurable
// value whatever it was before, unless it cannot be redefined (declared
// with var, or made non-configurable): then it stays as it was. A setter
// the global had is never called.
TEST(V8GlobalsTest, WritesDefineAPlainValueUnlessTheGlobalIsFixed) {
    const std::string plain = R"({"value":5,"writable":true,"enumerable":true,"configurable":true})";
    const struct {
        const char* before;
        std::string descriptor;
    } cases[] = {
        {"", plain},
        {"g = 1", plain},
        {"Object.defineProperty(this, 'g', {value: 1, writable: false, configurable: true})", plain},
        {"Object.defineProperty(this, 'g', {get: function () { return 1; },"
         " set: function (v) { ++setterCalls; }, configurable: true})",
         plain},
        {"var g = 1", R"({"value":1,"writable":true,"enumerable":true,"configurable":false})"},
        {"Object.defineProperty(this, 'g', {value: 1})",
         R"({"value":1,"writable":false,"enumerable":false,"configurable":false})"},
        // The global object's own property, whatever its prototypes hold.
        {"Object.setPrototypeOf(this, {set g(v) { ++setterCalls; }})", plain},
        {"Object.setPrototypeOf(Object.getPrototypeOf(this), Object.freeze({g: 1}))", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        auto scope = unittest::newTestV8Scope();
        ASSERT_TRUE(scope->exec(std::string("setterCalls = 0;") + c.before, "before", false, true, true));
        scope->setNumber("g", 5);
        ASSERT_TRUE(scope->exec("d = JSON.stringify(Object.getOwnPropertyDescriptor(this, 'g'))", "descriptor",
                                false, true, true));
        EXPECT_EQ(c.descriptor, scope->getString("d"));
        EXPECT_EQ(0, scope->getNumber("setterCalls"));
    }
}

TEST(V8GlobalsTest, RenameLeavesTheOldNameUndefined) {
    auto scope = unittest::newTestV8Scope();
    scope->setNumber("before", 7);
    scope->rename("before", "after");
    EXPECT_EQ(7, scope->getNumber("after"));
    ASSERT_TRUE(scope->exec("kept = ('before' in this) && before === undefined", "in", false, true, true));
    EXPECT_TRUE(scope->getBoolean("kept"));
    scope->rename("nothing", "stillNothing");
    ASSERT_TRUE(scope->exec("defined = ('stillNothing' in this) && stillNothing === undefined", "in", false, true, true));
    EXPECT_TRUE(scope->getBoolean("defined"));
}

// A global whose getter or conversion throws is the script's own fault: the
// read answers as for an undefined value and the scope goes on.
TEST(V8GlobalsTest, AThrowingGlobalReadsAsUndefinedAndTheScopeGoesOn) {
    auto scope = unittest::newTestV8Scope();
    ASSERT_TRUE(scope->exec("Object.defineProperty(this, 'trap', {get: function () { throw 'no'; }, configurable: true});"
                            "bad = {valueOf: function () { throw 'no'; }, toString: function () { throw 'no'; }}",
                            "traps", false, true, true));
    EXPECT_EQ(0, scope->getNumberInt("trap"));
    EXPECT_FALSE(scope->getBoolean("trap"));
    EXPECT_EQ(0, scope->getNumberLongLong("bad"));
    EXPECT_EQ(0, scope->getNumberInt("bad"));
    EXPECT_THROW(scope->getString("bad"), DBException);
    EXPECT_TRUE(scope->exec("ok = 1", "after", false, true, true));
    EXPECT_EQ(1, scope->getNumber("ok"));
}

TEST(V8GlobalsTest, GcAnswersUndefinedAndAnInterruptedOperationIsAPendingKill) {
    auto scope = unittest::newTestV8Scope();
    ASSERT_TRUE(scope->exec("g = gc()", "gc", false, true, true));
    EXPECT_EQ(Undefined, scope->type("g"));
    scope->gc();
    EXPECT_FALSE(scope->hasOutOfMemoryException());
    EXPECT_FALSE(scope->isKillPending());
    const ScriptEngine::InterruptCallback previous =
        ScriptEngine::setCheckInterruptCallback([]() -> const char* { return "stop"; });
    EXPECT_TRUE(scope->isKillPending());
    ScriptEngine::setCheckInterruptCallback(previous);
}

// Names of globals are kept for the next uses of the same text: a global
// set and read by names drawn from more texts than are kept, some of one
// length, some prefixes of others, still reads the value last set under its
// own name, also when the name's text was built anew in another buffer.
TEST(V8GlobalsTest, EachNameReadsTheValueSetUnderItAmongManyNames) {
    auto scope = unittest::newTestV8Scope();
    const std::vector<std::string> names = {"n",  "obj", "$key", "a",  "b",  "ab", "abc", "obj2", "o",
                                            "$k", "x1",  "x2",   "x3", "yy", "zz", "",    "long_name_1"};
    std::vector<double> values(names.size(), -1);
    for (const std::string& name : names)
        scope->setNumber(name.c_str(), -1);
    std::mt19937 random(20261220);
    for (int step = 0; step < unittest::differentialCases(400); ++step) {
        const std::size_t which = random() % names.size();
        const std::string name(names[which]);
        if (random() % 2) {
            values[which] = step;
            scope->setNumber(name.c_str(), step);
        }
        const std::string again(names[which]);
        ASSERT_EQ(values[which], scope->getNumber(again.c_str())) << "step " << step << " name '" << name << "'";
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(values[i], scope->getNumber(names[i].c_str())) << names[i];
}

// init defines each field of a document as a global, as setElement of each
// field in turn does, whether the document is the one init was given last
// (a code-with-scope $where gives one before each document) or another,
// over documents drawn from a fixed seed and scripts that change the
// globals between two inits.
TEST(V8GlobalsTest, InitDefinesTheGlobalsAsSetElementOfEachFieldDoesOverGeneratedDocuments) {
    const std::string bigText(5000, 'b');
    const std::vector<BSONObj> documents = {
        BSONObjBuilder().append("x", 1).append("y", "two").obj(),
        BSONObjBuilder().append("y", 1).append("x", "two").obj(),
        BSONObjBuilder().append("x", 2).append("y", "two").obj(),
        BSONObjBuilder().append("x", 1).append("yy", BSONObjBuilder().append("in", 3).obj()).obj(),
        BSONObjBuilder().append("__returnValue", 7).append("x", true).obj(),
        BSONObjBuilder().append("x", bigText).append("y", 4).obj(),
        BSONObj(),
    };
    const char* const changes[] = {
        "",
        "x = 'changed'; delete y",
        "if (typeof yy == 'object') { yy.in = 9; kept = yy; }",
        "Object.defineProperty(this, 'x', {value: 'fixed', writable: false, configurable: true})",
        "delete x; delete yy; __returnValue = 0",
    };
    const std::string describe =
        "['x', 'y', 'yy', '__returnValue'].map(function (n) { var d = Object.getOwnPropertyDescriptor(this, n);"
        " return d ? n + ':' + JSON.stringify(d) : n + ':none'; }, this).join(' ') +"
        " ' kept:' + (typeof kept == 'undefined' ? 'none' : kept === this.yy)";
    auto plain = unittest::newTestV8Scope();
    auto fast = unittest::newTestV8Scope();
    std::mt19937 random(20261220);
    const int steps = unittest::differentialCases(200);
    for (int step = 0; step < steps; ++step) {
        // Mostly the document of the step before, as $where gives.
        const BSONObj& doc = documents[random() % 3 == 0 ? random() % documents.size() : step % 2];
        const char* change = changes[random() % (sizeof(changes) / sizeof(changes[0]))];
        SCOPED_TRACE("step " + std::to_string(step) + ": " + doc.toString() + " then " + change);
        for (BSONObjIterator it(doc); it.hasMore();) {
            const BSONElement e = it.next();
            plain->setElement(e.fieldName(), e);
        }
        fast->init(&doc);
        ASSERT_EQ(unittest::scriptTextOf(*plain, describe), unittest::scriptTextOf(*fast, describe));
        ASSERT_TRUE(plain->exec(change, "change", false, true, true));
        ASSERT_TRUE(fast->exec(change, "change", false, true, true));
    }
}

// The text of the globals "obj" and "n" (their descriptors) and of what the
// functions of the steps saw.
constexpr const char* kDescribeStepGlobals =
    "['obj', 'n'].map(function (name) { var d = Object.getOwnPropertyDescriptor(this, name);"
    " return d ? [name, typeof d.value, d.value === null || typeof d.value != 'object' ? d.value : '',"
    " d.writable, d.enumerable, d.configurable, 'get' in d].join() : name + ':none'; }, this).join(' ') +"
    " ' seen:' + seen.join('|')";

// Two new scopes, for the plain road and the fast one, each holding function
// under the same number and an empty array "seen".
struct StepScopes {
    std::unique_ptr<V8Scope> plain;
    std::unique_ptr<V8Scope> fast;
    ScriptingFunction function = 0;
};

// A step's function that makes "obj" an accessor at the step numbered 4.
constexpr const char* kObjAccessorStep =
    "function () { if (n == 4) Object.defineProperty(this, 'obj', {get: function () { return 'got'; },"
    " set: function (v) { seen.push('set'); }, configurable: true}); seen.push(String(obj)); }";

void makeStepScopes(const char* function, StepScopes& made) {
    made.plain = unittest::newTestV8Scope();
    made.fast = unittest::newTestV8Scope();
    made.function = made.plain->createFunction(function);
    ASSERT_NE(0u, made.function);
    ASSERT_EQ(made.function, made.fast->createFunction(function));
    for (Scope* scope : {static_cast<Scope*>(made.plain.get()), static_cast<Scope*>(made.fast.get())})
        ASSERT_TRUE(scope->exec("seen = []", "seen", false, true, true));
}

// Runs body on the new scopes of each function in turn, the log captured,
// until an assertion fails.
template <typename Functions, typename Body>
void forEachStepFunction(const Functions& functions, Body body) {
    const unittest::LogCapture captured;
    for (const char* function : functions) {
        SCOPED_TRACE(function);
        StepScopes scopes;
        ASSERT_NO_FATAL_FAILURE(makeStepScopes(function, scopes));
        ASSERT_NO_FATAL_FAILURE(body(*scopes.plain, *scopes.fast, scopes.function));
    }
}

// invokeWithGlobals in one entry against the plain sequence it stands for
// (setObject, setNumber, invoke), over documents and numbers drawn from a
// fixed seed and functions that read the two globals, change them, redefine
// or fix them, or fail: the same result or failure at every step, the same
// globals left behind and the same values seen by the functions.
TEST(V8GlobalsTest, InvokeWithGlobalsAnswersAsThePlainSequenceOverGeneratedSteps) {
    const char* const functions[] = {
        "function () { seen.push(n + ':' + obj.a + ':' + (this.obj === obj)); }",
        "function () { obj.a = 5; seen.push(obj.a + ':' + Object.keys(obj).join('.')); }",
        "function () { if (n == 2) throw 'two'; seen.push(n); }",
        "function () { seen.push(typeof obj.b == 'object' && obj.b !== null ? obj.b.c : 'none'); }",
        "function () { n = 'changed'; obj = null; }",
        "function () { if (n == 0) delete obj; if (n == 1) Object.defineProperty(this, 'n',"
        " {value: -1, writable: false, enumerable: false, configurable: true}); seen.push(n); }",
        "function () { if (n == 3) Object.defineProperty(this, 'n', {value: 3, writable: true,"
        " configurable: false}); seen.push(n); }",
        kObjAccessorStep,
    };
    std::mt19937 random(20261220);
    forEachStepFunction(functions, [&](V8Scope& plain, V8Scope& fast, ScriptingFunction plainFunction) {
        for (int step = 0; step < unittest::differentialCases(60); ++step) {
            BSONObjBuilder doc;
            doc.append("_id", step);
            if (random() % 4 != 0)
                doc.append("a", static_cast<int>(random() % 10));
            if (random() % 3 == 0)
                doc.append("b", BSONObjBuilder().append("c", "in").obj());
            const BSONObj document = doc.obj();
            const double number = random() % 5 == 0 ? 2.5 : static_cast<double>(random() % 6);
            // Now and then a function the scope does not hold.
            const ScriptingFunction called = random() % 13 == 0 ? 99 : plainFunction;
            SCOPED_TRACE("step " + std::to_string(step) + ": " + document.toString() + " n " +
                         std::to_string(number));
            const auto answerOf = [&](Scope& scope, bool plainRoad) -> std::string {
                try {
                    const int result = plainRoad ? scope.Scope::invokeWithGlobals(called, "obj", document, "n", number)
                                                 : scope.invokeWithGlobals(called, "obj", document, "n", number);
                    return std::to_string(result);
                } catch (const DBException& e) {
                    return "error " + std::to_string(e.getCode()) + ": " + e.what();
                }
            };
            ASSERT_EQ(answerOf(plain, true), answerOf(fast, false));
            ASSERT_EQ(unittest::scriptTextOf(plain, kDescribeStepGlobals),
                      unittest::scriptTextOf(fast, kDescribeStepGlobals));
        }
    });
}

// A document of a random part of every type the conversion handles, the
// value of a timestamp or a regular expression now and then one that its
// script class refuses.
BSONObj generatedStepDocument(int id, std::mt19937& random) {
    BSONObjBuilder b;
    b.append("_id", id);
    const OID oid("0123456789abcdef01234567");
    const auto wanted = [&] { return random() % 3 == 0; };
    if (wanted())
        b.append("d", random() % 2 ? 1.5 : -0.0);
    if (wanted())
        b.append("i", static_cast<int>(random() % 7));
    if (wanted())
        b.append("s", random() % 2 ? "text" : "");
    if (wanted())
        b.appendSymbolString("sym", "symbol");
    if (wanted())
        b.append("o", BSONObjBuilder().append("x", 1).append("y", BSONObjBuilder().append("z", "in").obj()).obj());
    if (wanted())
        b.appendArray("a", fromjson("{'0': 1, '1': 'two', '2': {p: 3}}"));
    if (wanted())
        b.appendBinData("bin", 3, BinDataGeneral, "abc");
    if (wanted())
        b.append("oid", oid);
    if (wanted())
        b.append("t", random() % 2 == 0);
    if (wanted())
        b.appendDate("date", Date_t(1234567));
    if (wanted())
        b.appendNull("n0");
    if (wanted())
        b.appendUndefined("u");
    if (wanted())
        b.appendRegex("re", random() % 4 ? "^a.c" : "(", "i");
    if (wanted())
        b.appendDBRef("ptr", "db.coll", oid);
    if (wanted())
        b.appendCode("code", "function () { return 1; }");
    if (wanted())
        b.appendTimestamp("ts", random() % 4 ? (7ULL << 32) | 9 : 2147483648ULL << 32);
    if (wanted())
        b.append("long", random() % 2 ? 9007199254740991LL : 9007199254740993LL);
    if (wanted())
        b.appendMinKey("min");
    if (wanted())
        b.appendMaxKey("max");
    if (wanted())
        b.append("ref", BSONObjBuilder().append("$ref", "c").append("$id", 5).append("more", "x").obj());
    return b.obj();
}

// The number global of invokeWithGlobals, small integers among others, is
// the value setNumber defines: -0 stays -0 and every other number keeps its
// value, its type and its sign.
TEST(V8GlobalsTest, InvokeWithGlobalsDefinesEveryNumberAsSetNumberDoes) {
    const double numbers[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              19999.0,
                              2147483647.0,
                              -2147483648.0,
                              2147483648.0,
                              -2147483649.0,
                              4294967296.0,
                              2.5,
                              -0.5,
                              1e300,
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    const char* const functions[] = {
        "function () { seen.push(typeof n + ':' + n + ':' + Object.is(n, -0) + ':' + (n === (n | 0))); }",
    };
    forEachStepFunction(functions, [&](V8Scope& plain, V8Scope& fast, ScriptingFunction function) {
        const BSONObj document = BSONObjBuilder().append("_id", 1).obj();
        for (const double number : numbers) {
            SCOPED_TRACE(number);
            ASSERT_EQ(0, plain.Scope::invokeWithGlobals(function, "obj", document, "n", number));
            ASSERT_EQ(0, fast.invokeWithGlobals(function, "obj", document, "n", number));
        }
        ASSERT_EQ(unittest::scriptTextOf(plain, kDescribeStepGlobals),
                  unittest::scriptTextOf(fast, kDescribeStepGlobals));
    });
}

// invokeWithEachGlobals in one crossing against the plain sequence of
// steps it stands for, over runs of generated documents of every type,
// numbers, a step that fails now and then and functions that read every
// field, change or redefine the two globals, fail, or look for their
// caller: the same answer or failure, the same steps taken, the same globals
// left behind and the same values seen by the functions.
TEST(V8GlobalsTest, InvokeWithEachGlobalsAnswersAsThePlainSequenceOverGeneratedRuns) {
    const char* const functions[] = {
        "function () { var f = []; for (var k in obj) f.push(k + '=' + typeof obj[k] + ':' + String(obj[k])); seen.push(n + ' ' + f); }",
        "function () { obj.a = 5; n = 'changed'; seen.push(obj.a + ':' + Object.keys(obj).join('.')); }",
        "function () { if (n == 2) throw 'two'; seen.push(n + ':' + (this.obj === obj)); }",
        "function () { if (n == 1) delete obj; if (n == 3) Object.defineProperty(this, 'n',"
        " {value: -1, writable: false, enumerable: false, configurable: true}); seen.push(n); }",
        kObjAccessorStep,
        "function () { var c = arguments.callee.caller; seen.push(c === null ? 'none' : typeof c); }",
        "function () { 'use strict'; seen.push(n + ':' + (this === undefined ? 'none' : this.obj === obj)); }",
    };
    std::mt19937 random(20261221);
    forEachStepFunction(functions, [&](V8Scope& plain, V8Scope& fast, ScriptingFunction plainFunction) {
        for (int run = 0; run < unittest::differentialCases(4); ++run) {
            std::vector<BSONObj> documents;
            const std::size_t count = random() % 8;
            for (std::size_t i = 0; i < count; ++i)
                documents.push_back(generatedStepDocument(run * 10 + static_cast<int>(i), random));
            const std::size_t failAt = random() % (count + 4);
            // Now and then a function the scope does not hold.
            const ScriptingFunction called = random() % 7 == 0 ? 99 : plainFunction;
            SCOPED_TRACE("run " + std::to_string(run) + ": " + std::to_string(count) + " documents, step " +
                         std::to_string(failAt) + " fails");
            const auto answerOf = [&](Scope& scope, bool plainRoad) -> std::string {
                std::size_t steps = 0;
                const Scope::GlobalsStep next = [&](BSONObj& doc, double& number) {
                    if (steps == failAt)
                        uassertFailed(99001, "step " + std::to_string(steps) + " fails");
                    if (steps == documents.size())
                        return false;
                    doc = documents[steps];
                    number = steps % 5 == 4 ? 2.5 : static_cast<double>(steps);
                    ++steps;
                    return true;
                };
                std::string answer;
                try {
                    answer = std::to_string(plainRoad ? scope.Scope::invokeWithEachGlobals(called, "obj", "n", next)
                                                      : scope.invokeWithEachGlobals(called, "obj", "n", next));
                } catch (const DBException& e) {
                    answer = "error " + std::to_string(e.getCode()) + ": " + e.what();
                }
                return answer + " after " + std::to_string(steps) + " steps";
            };
            ASSERT_EQ(answerOf(plain, true), answerOf(fast, false));
            ASSERT_EQ(unittest::scriptTextOf(plain, kDescribeStepGlobals),
                      unittest::scriptTextOf(fast, kDescribeStepGlobals));
        }
    });
}

}  // namespace
}  // namespace telvo
