// The one-crossing predicate call of a V8 scope against the plain sequence
// of scope calls it stands for (Scope::invokePredicate: setObject,
// setBoolean, invoke, getBoolean), over generated documents from a fixed
// seed: the same truth value or the same failure for every document and
// predicate, and the same globals left behind. The one-crossing road runs
// its documents in runs of calls (CallRun) of varied lengths, as a query's
// batches do, so that a run that meets a failure goes on as the plain road.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/call_run.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// A document with a few fields of mixed types; any may be missing.
BSONObj generatedDocument(std::mt19937& random, int id) {
    std::uniform_int_distribution<int> pick(0, 9);
    BSONObjBuilder doc;
    doc.append("_id", id);
    if (pick(random) < 8)
        doc.append("a", pick(random) - 3);
    switch (pick(random) % 5) {
        case 0:
            doc.append("s", "text-" + std::to_string(pick(random)));
            break;
        case 1:
            doc.append("s", BSONObjBuilder().append("x", pick(random)).append("y", "in").obj());
            break;
        case 2: {
            BSONArrayBuilder values;
            for (int i = pick(random) % 4; i > 0; --i)
                values.append(pick(random));
            doc.appendArray("s", values.arr());
            break;
        }
        case 3:
            doc.append("s", pick(random) % 2 == 0);
            break;
        default:
            doc.appendNull("s");
    }
    if (pick(random) < 3)
        doc.append("n", static_cast<long long>(pick(random)) << 40);
    return doc.obj();
}

// What one road answered for one document: its truth value or its failure.
std::string answerOf(Scope& scope, ScriptingFunction func, const BSONObj& doc, bool plain) {
    try {
        const bool matched = plain ? scope.Scope::invokePredicate(func, doc, 60000)
                                   : scope.invokePredicate(func, doc, 60000);
        return matched ? "true" : "false";
    } catch (const DBException& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    }
}

// The kind, type and attributes of the globals "obj" and "fullObject".
constexpr const char* kDescribePredicateGlobals =
    "__described = ['obj', 'fullObject'].map(function (n) { var d = Object.getOwnPropertyDescriptor(this, n);"
    " return d ? [typeof d.value, d.writable, d.enumerable, d.configurable, 'get' in d].join() : 'none'; },"
    " this).join(' ');";

TEST(V8ScopePredicateTest, OneCrossingAnswersAsThePlainSequenceOverGeneratedDocuments) {
    const char* const predicates[] = {
        "this.a > 0",
        "obj.a == this.a && fullObject",
        "this === obj",
        "typeof this.s == 'object' && this.s !== null && this.s.x > 4",
        "Array.isArray(this.s) && this.s.length > 1",
        "Object.keys(this).length > 2",
        "this.n instanceof NumberLong",
        "function () { this.a = 7; delete this.s; return this.a == 7 && this.s === undefined; }",
        "function () { obj.a = 7; return obj.a == 7; }",
        "function () { for (var k in this) if (k == 's') return true; return false; }",
        "function () { if (this.a == 2) throw 'two'; return this.a; }",
        "function () { return this.s; }",
        "function () { return this.a == 1 ? print : undefined; }",
        "fullObject = false",
        "function () { return this._id % 5 == 3 ? obj._id == this._id : true; }",
        "function () { if (this._id % 3 == 0) delete obj; if (this._id % 4 == 0) delete fullObject; return true; }",
        "function () { if (this._id % 3 == 1) { obj = this._id; fullObject = 'no'; } return true; }",
        "function () { var g = (function () { return this; })(); if (this._id % 4 == 2)"
        " Object.defineProperty(g, 'obj', {value: 1, writable: true, enumerable: false, configurable: true});"
        " if (this._id % 5 == 4) Object.defineProperty(g, 'fullObject', {enumerable: false}); return true; }",
        "function () { var g = (function () { return this; })(); if (this._id % 6 == 5)"
        " Object.defineProperty(g, 'obj', {writable: false}); return true; }",
        "function () { var g = (function () { return this; })(); if (this._id == 7)"
        " Object.defineProperty(g, 'obj', {configurable: false}); return this._id % 2 == 0; }",
        // Last: the globals stay sealed.
        "function () { if (this._id == 8) Object.seal((function () { return this; })()); return true; }",
    };
    const unittest::LogCapture captured;
    // A scope reads back the globals "obj" and "fullObject" after every
    // call, or after every tenth and the last only, so that the ones no
    // script reads are read as they were left many calls before; their
    // kinds and attributes are compared after every tenth and the last.
    for (const bool readGlobalsEveryCall : {true, false}) {
        SCOPED_TRACE(readGlobalsEveryCall ? "globals read after every call" : "globals read after some calls");
        auto plain = unittest::newTestV8Scope();
        auto fast = unittest::newTestV8Scope();
        std::mt19937 random(20261217);
        const int documents = unittest::differentialCases(readGlobalsEveryCall ? 300 : 120);
        std::vector<BSONObj> docs;
        for (int id = 0; id < documents; ++id)
            docs.push_back(generatedDocument(random, id));
        // What a road answered for one document, and what it left behind.
        struct Outcome {
            std::string answer;
            int nativeReturnLines;
            bool lastReturnNative;
            std::string obj;
            bool fullObject;
        };
        auto outcomeOf = [&](Scope& scope, ScriptingFunction func, std::size_t docIndex, bool plainRoad) {
            const int linesBefore = captured.count("storing native function as return value");
            Outcome outcome;
            outcome.answer = answerOf(scope, func, docs[docIndex], plainRoad);
            outcome.nativeReturnLines = captured.count("storing native function as return value") - linesBefore;
            outcome.lastReturnNative = scope.isLastReturnNativeFunction();
            outcome.fullObject = false;
            const bool sampled = docIndex % 10 == 9 || docIndex + 1 == docs.size();
            if (readGlobalsEveryCall || sampled) {
                try {
                    outcome.obj = scope.getObject("obj").toString();
                } catch (const DBException& e) {
                    outcome.obj = "error " + std::to_string(e.getCode());
                }
                outcome.fullObject = scope.getBoolean("fullObject");
            }
            if (sampled) {
                scope.exec(kDescribePredicateGlobals, "describe", false, true, true);
                outcome.obj += " " + scope.getString("__described");
            }
            return outcome;
        };
        for (const char* predicate : predicates) {
            const ScriptingFunction plainFunc = plain->createFunction(predicate);
            const ScriptingFunction fastFunc = fast->createFunction(predicate);
            ASSERT_NE(0u, plainFunc);
            ASSERT_EQ(plainFunc, fastFunc);
            // The plain road runs outside any run of calls.
            std::vector<Outcome> expected;
            for (std::size_t i = 0; i < docs.size(); ++i)
                expected.push_back(outcomeOf(*plain, plainFunc, i, true));
            std::optional<CallRun> run;
            int leftInRun = 0;
            for (std::size_t i = 0; i < docs.size(); ++i) {
                if (leftInRun-- == 0) {
                    run.reset();
                    leftInRun = static_cast<int>(random() % 9);
                    if (leftInRun != 0)
                        run.emplace();
                }
                const Outcome answered = outcomeOf(*fast, fastFunc, i, false);
                SCOPED_TRACE(std::string("predicate ") + predicate + " on " + docs[i].toString());
                ASSERT_EQ(expected[i].answer, answered.answer);
                ASSERT_EQ(expected[i].nativeReturnLines, answered.nativeReturnLines);
                ASSERT_EQ(expected[i].lastReturnNative, answered.lastReturnNative);
                ASSERT_EQ(expected[i].obj, answered.obj);
                ASSERT_EQ(expected[i].fullObject, answered.fullObject);
            }
        }
    }
}

// Whatever a script does to the globals "obj" and "fullObject" between two
// predicate calls, the second call leaves them as the plain sequence does.
TEST(V8ScopePredicateTest, GlobalsAScriptChangedBetweenCallsAreDefinedAsThePlainSequenceDefinesThem) {
    const char* const changes[] = {
        "",
        "Object.defineProperty(this, 'obj', {get: function () { return 'mine'; }, configurable: true,"
        " enumerable: true})",
        "Object.defineProperty(this, 'fullObject', {get: function () { return 'mine'; }, configurable: true})",
        "this.__defineGetter__('obj', function () { return 'mine'; })",
        "delete obj; delete fullObject",
        "obj = 3; fullObject = 4",
        "Object.defineProperty(this, 'obj', {value: 5, writable: false})",
        "Object.defineProperty(this, 'obj', {enumerable: false})",
        "Object.defineProperty(this, 'fullObject', {configurable: false})",
        "Object.seal(this)",
        "Object.freeze(this)",
    };
    const char* const predicates[] = {"this.a > 0", "obj.a > 0"};
    const BSONObj first = BSONObjBuilder().append("_id", 1).append("a", 1).obj();
    const BSONObj second = BSONObjBuilder().append("_id", 2).append("a", 2).obj();
    for (const char* predicate : predicates) {
        for (const char* change : changes) {
            SCOPED_TRACE(std::string(predicate) + " after: " + change);
            std::string described[2];
            for (const bool plainRoad : {true, false}) {
                auto scope = unittest::newTestV8Scope();
                const ScriptingFunction func = scope->createFunction(predicate);
                std::string& answers = described[plainRoad ? 0 : 1];
                answers = answerOf(*scope, func, first, plainRoad);
                scope->exec(change, "change", false, true, false);
                answers += " " + answerOf(*scope, func, second, plainRoad);
                scope->exec(kDescribePredicateGlobals, "describe", false, true, true);
                answers += " " + scope->getString("__described");
                scope->exec("__described = typeof obj + ' ' + (obj && obj._id) + ' ' + fullObject", "read", false,
                            true, true);
                answers += " " + scope->getString("__described");
            }
            EXPECT_EQ(described[0], described[1]);
        }
    }
}

// What a script sees of a lazily read object: a clone of the blank instance
// answers as a new instance of the class's template, for the writable and
// the read-only class alike, over generated documents; also once a script
// replaced the prototype of the class's function, which instances of the
// class do not take.
TEST(V8ScopePredicateTest, ClonedLazyObjectsAnswerAsNewInstancesOverGeneratedDocuments) {
    const char* const probes[] = {
        "function () { return Object.keys(this).join() + '|' + Object.keys(ro).join(); }",
        "function () { return JSON.stringify(this) + JSON.stringify(ro) + tojson(this); }",
        "function () { return [this instanceof this.constructor, ro instanceof ro.constructor, this._bson, ro._bson,"
        " Object.getPrototypeOf(this) === Object.getPrototypeOf(ro), this.constructor === ro.constructor,"
        " Object.getPrototypeOf(Object.getPrototypeOf(ro)) === Object.getPrototypeOf(this)].join(); }",
        "function () { this.a = 5; delete this.s; this.z = [1]; var r = JSON.stringify(this);"
        " try { ro.a = 1; r += ' wrote ' + ro.a; } catch (e) { r += ' ' + e; }"
        " try { delete ro._id; r += ' deleted ' + ro._id; } catch (e) { r += ' ' + e; } return r; }",
        "function () { Object.defineProperty(this, 'q', {value: 3, enumerable: false});"
        " return [this.q, this.hasOwnProperty('q'), this.hasOwnProperty('a'), 'a' in this, 'a' in ro,"
        " Object.getOwnPropertyNames(this).join(' '), Object.isExtensible(ro)].join(); }",
        "function () { return Object.prototype.toString.call(this) + String(ro) + (this.toString === ro.toString)"
        " + typeof this.constructor; }",
        "function () { Object.getPrototypeOf(this).shared = this._id; return this.shared + ',' + ro.shared; }",
        "function () { var seen = [String(this.marker), String(ro.marker)];"
        " this.constructor.prototype = {marker: 'new-' + this._id}; ro.constructor.prototype = {marker: 'ro'};"
        " return seen.join(); }",
        "function () { return [String(this.marker), String(ro.marker), this instanceof this.constructor,"
        " Object.keys(this).length].join(); }",
    };
    auto answersOf = [&](bool cloned) {
        auto scope = unittest::newTestV8Scope();
        scope->setLazyObjectsCloned(cloned);
        std::mt19937 random(20261218);
        std::vector<std::string> answers;
        for (const char* probe : probes) {
            const ScriptingFunction func = scope->createFunction(probe);
            for (int id = 0; id < unittest::differentialCases(40); ++id) {
                const BSONObj doc = generatedDocument(random, id);
                try {
                    scope->setObject("ro", doc, true);
                    scope->invoke(func, nullptr, &doc);
                    answers.push_back(scope->getString("__returnValue"));
                } catch (const DBException& e) {
                    answers.push_back("error " + std::to_string(e.getCode()) + ": " + e.what());
                }
            }
        }
        return answers;
    };
    const std::vector<std::string> instantiated = answersOf(false);
    const std::vector<std::string> cloned = answersOf(true);
    ASSERT_EQ(instantiated.size(), cloned.size());
    for (std::size_t i = 0; i < instantiated.size(); ++i)
        ASSERT_EQ(instantiated[i], cloned[i]) << "answer " << i;
    // The prototypes were replaced: the instances made since keep the old.
    EXPECT_EQ(0u, instantiated.back().find("undefined,undefined,false,"));
}

// Holders live in the storage of their groups, made and freed in turn: the
// objects a script keeps must go on reading their own documents while the
// others go.
TEST(V8ScopePredicateTest, ObjectsAScriptKeepsReadTheirOwnDocumentsWhileOthersAreCollected) {
    auto scope = unittest::newTestV8Scope();
    scope->exec("kept = [];", "kept", false, true, true);
    const ScriptingFunction keep =
        scope->createFunction("function () { if (this._id % 50 == 0) kept.push(this, obj); return true; }");
    constexpr int kDocuments = 2000;
    for (int id = 0; id < kDocuments; ++id) {
        const BSONObj doc = BSONObjBuilder().append("_id", id).append("w", "word" + std::to_string(id)).obj();
        ASSERT_TRUE(scope->invokePredicate(keep, doc, 60000));
        if (id % 700 == 699)
            scope->gc();
    }
    scope->exec("wrong = kept.filter(function (d, i) { var id = Math.floor(i / 2) * 50;"
                " return d._id !== id || d.w !== 'word' + id; }).length + Math.abs(kept.length - 80);",
                "check", false, true, true);
    EXPECT_EQ(0, scope->getNumberInt("wrong"));
}

TEST(V8ScopePredicateTest, AKilledScopeRefusesThePredicateOnBothRoads) {
    const BSONObj doc = BSONObjBuilder().append("_id", 1).append("a", 1).obj();
    for (const bool plain : {true, false}) for (const bool inRun : {false, true}) {
        SCOPED_TRACE(std::string(plain ? "plain" : "one crossing") + (inRun ? " in a run" : ""));
        std::optional<CallRun> run;
        if (inRun)
            run.emplace();
        auto scope = unittest::newTestV8Scope();
        const ScriptingFunction func = scope->createFunction("this.a == 1");
        EXPECT_EQ("true", answerOf(*scope, func, doc, plain));
        scope->kill();
        EXPECT_EQ("error 16711: JavaScript execution terminated", answerOf(*scope, func, doc, plain));
        scope->reset();
        EXPECT_EQ("true", answerOf(*scope, func, doc, plain));
        EXPECT_NE(std::string::npos, answerOf(*scope, 0, doc, plain).find("error 10232")) << plain;
    }
}

// A kill from another thread, whenever it comes in a stream of calls, ends
// the stream at the call it meets, inside its script or at one of its
// crossings, and every later call is refused until a reset: the crossings
// take no lock, so the kill and the crossing each look at the other's mark.
TEST(V8ScopePredicateTest, AKillFromAnotherThreadEndsAStreamOfCallsAtTheCallItMeets) {
    const BSONObj doc = BSONObjBuilder().append("_id", 1).append("a", 1).obj();
    const std::set<std::string> stops = {"error 16711: JavaScript execution terminated",
                                         "error 16712: JavaScript execution terminated"};
    constexpr int kRounds = 12;
    constexpr long kMaximumCalls = 5000000;
    for (const bool inRun : {false, true}) {
        SCOPED_TRACE(inRun ? "in a run" : "alone");
        auto scope = unittest::newTestV8Scope();
        const ScriptingFunction func =
            scope->createFunction("var s = 0; for (var i = 0; i < 20; ++i) s += i; return this.a == 1 && s == 190;");
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<long> calls{0};
            std::atomic<bool> ended{false};
            std::string stop;
            std::thread caller([&] {
                std::optional<CallRun> run;
                if (inRun)
                    run.emplace();
                while (calls.load() < kMaximumCalls) {
                    const std::string answer = answerOf(*scope, func, doc, false);
                    if (answer != "true") {
                        stop = answer;
                        break;
                    }
                    ++calls;
                }
                ended = true;
            });
            const long killAfter = 1 + round * 29;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (calls.load() < killAfter && !ended.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            scope->kill();
            caller.join();
            EXPECT_EQ(1u, stops.count(stop)) << stop;
            EXPECT_LE(killAfter, calls.load());
            EXPECT_EQ("error 16711: JavaScript execution terminated", answerOf(*scope, func, doc, false));
            scope->reset();
            EXPECT_EQ("true", answerOf(*scope, func, doc, false));
        }
    }
}

// Field names and strings of every length and script, read from a document
// and handed back to one: short ones take a buffer of their own, long ones
// the heap.
TEST(V8ScopePredicateTest, NamesAndStringsOfAnyLengthPassBothWays) {
    const std::string longName(100, 'n');
    const std::string longText = "\xc3\xa9t\xc3\xa9 " + std::string(90, 'x') + " \xe5\x90\x8d";
    const BSONObj doc = BSONObjBuilder()
                            .append("_id", 1)
                            .append("\xc3\xbc\xe5\x90\x8d", 2)
                            .append(longName, 3)
                            .append("s", longText)
                            .append("short", "\xc3\xa9")
                            .obj();
    auto scope = unittest::newTestV8Scope();
    const std::string predicate = "this['\xc3\xbc\xe5\x90\x8d'] == 2 && this['" + longName +
                                  "'] == 3 && this.s.length == 96 && this.short == '\xc3\xa9'";
    EXPECT_TRUE(scope->invokePredicate(scope->createFunction(predicate.c_str()), doc, 0));
    scope->setObject("doc", doc, true);
    ASSERT_TRUE(scope->exec("copy = {}; for (var k in doc) copy[k] = doc[k]; copy.joined = doc.s + doc.short",
                            "copy", false, true, false));
    const BSONObj copy = scope->getObject("copy");
    EXPECT_EQ(2, copy.getField("\xc3\xbc\xe5\x90\x8d").numberInt());
    EXPECT_EQ(3, copy.getField(longName).numberInt());
    EXPECT_EQ(longText, copy.getField("s").str());
    EXPECT_EQ(longText + "\xc3\xa9", copy.getField("joined").str());
    EXPECT_EQ("\xc3\xa9", copy.getField("short").str());
}

}  // namespace
}  // namespace telvo
