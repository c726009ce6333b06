#include "telvo/scripting/engine_v8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/call_run.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/logger/log_manager.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/scripting/scope_cache.h"
#include "telvo/unittest/deep_bson.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {


int userAssertionCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const DBException& e) {
        return e.getCode();
    }
    return 0;
}

std::string userAssertionText(const std::function<void()>& action) {
    try {
        action();
    } catch (const DBException& e) {
        return e.what();
    }
    return "";
}

TEST(V8ScopeTest, ExecRunsCodeAndKeepsTheLastResult) {
    auto scope = unittest::newTestV8Scope();
    EXPECT_TRUE(scope->exec("1+1", "sum", true, false, false));
    EXPECT_EQ(2, scope->getNumber("__lastres__"));
    EXPECT_FALSE(scope->exec("x = 1;\ny = 2;\n)", "t.js", false, false, false));
    EXPECT_TRUE(StringData(scope->getError()).endsWith(" at t.js:3")) << scope->getError();
    EXPECT_FALSE(scope->exec(")", "(shell)", false, false, false));
    EXPECT_EQ(std::string::npos, scope->getError().find(" at ")) << scope->getError();
    EXPECT_EQ(16722, userAssertionCode([&] { scope->exec("throw 'no'", "t.js", false, false, true); }));
}

TEST(V8ScopeTest, FunctionsCompileWrappedAndRunWithTheirArguments) {
    auto scope = unittest::newTestV8Scope();
    scope->setNumber("x", 41);
    EXPECT_EQ(0, scope->invoke("x + 1", nullptr, nullptr));
    EXPECT_EQ(42, scope->getNumber("__returnValue"));
    const BSONObj args = fromjson("{a: 2, b: 3}");
    EXPECT_EQ(0, scope->invoke("function (a, b) { return a * b; }", &args, nullptr));
    EXPECT_EQ(6, scope->getNumber("__returnValue"));
    const BSONObj receiver = fromjson("{v: 'me'}");
    EXPECT_EQ(0, scope->invoke("function () { return this.v; }", nullptr, &receiver));
    EXPECT_EQ("me", scope->getString("__returnValue"));

    BSONObjBuilder many;
    for (int i = 0; i < 25; ++i)
        many.append(std::to_string(i), i);
    const BSONObj twentyFive = many.obj();
    const ScriptingFunction count = scope->createFunction("function () { return arguments.length; }");
    EXPECT_EQ(16862, userAssertionCode([&] { scope->invoke(count, &twentyFive, nullptr); }));
    BSONObjBuilder fewer;
    for (int i = 0; i < 24; ++i)
        fewer.append(std::to_string(i), i);
    const BSONObj twentyFour = fewer.obj();
    EXPECT_EQ(0, scope->invoke(count, &twentyFour, nullptr));
    EXPECT_EQ(24, scope->getNumber("__returnValue"));

    EXPECT_EQ(0, scope->invoke("function () { return print; }", nullptr, nullptr));
    EXPECT_TRUE(scope->isLastReturnNativeFunction());

    const std::string failure =
        userAssertionText([&] { scope->invoke("function () {\n  var q = 1;\n  nothere(); }", nullptr, nullptr); });
    EXPECT_NE(std::string::npos, failure.find(" near '")) << failure;
    EXPECT_NE(std::string::npos, failure.find("(line 3)")) << failure;
}

BSONObj throwingNative(const BSONObj&, void*) {
    uassertFailed(17000, "native failed");
}

BSONObj echoNative(const BSONObj& args, void*) {
    return args;
}

// The arguments document itself, as the one field of the result.
BSONObj argumentsNative(const BSONObj& args, void*) {
    return BSONObjBuilder().append("", args).obj();
}

TEST(V8ScopeTest, NativeFunctionsTakeDocumentsAndTheirFailuresReachScripts) {
    auto scope = unittest::newTestV8Scope();
    scope->injectNative("fail", throwingNative);
    scope->injectNative("echo", echoNative);
    EXPECT_TRUE(scope->exec("try { fail(); r = 'no' } catch (e) { r = e.message }", "n", false, true, true));
    EXPECT_EQ("native failed", scope->getString("r"));
    EXPECT_TRUE(scope->exec("e = echo({a: [1, 'x']})", "n", false, true, true));
    EXPECT_TRUE(fromjson("{a: [1.0, 'x']}").binaryEqual(scope->getObject("e")));
    // Arguments, and the elements of arrays, are named by their decimal
    // indexes, past one digit too.
    scope->injectNative("collect", argumentsNative);
    EXPECT_TRUE(scope->exec("a = collect(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'ten', [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10])",
                            "n", false, true, true));
    EXPECT_TRUE(fromjson("{'0': 0.0, '1': 1.0, '2': 2.0, '3': 3.0, '4': 4.0, '5': 5.0, '6': 6.0, '7': 7.0, '8': 8.0,"
                         " '9': 9.0, '10': 'ten', '11': [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0]}")
                    .binaryEqual(scope->getObject("a")))
        << scope->getObject("a");
    EXPECT_NE(std::string::npos, userAssertionText([&] { scope->exec("echo(print)", "n", false, false, true); })
                                     .find("cannot convert native function to BSON"));
    EXPECT_TRUE(scope->exec("p = {f: print}", "n", false, true, true));
    EXPECT_EQ(16716, userAssertionCode([&] { scope->getObject("p"); }));
}

// Each call's arguments document, byte for byte, into the vector of
// strings at data.
BSONObj recordingNative(const BSONObj& args, void* data) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(args.bytes(), static_cast<std::size_t>(args.objsize()));
    return BSONObj();
}

// Arguments of numbers and short ASCII strings are written as their bytes:
// over generated calls that mix them with texts past the shortcut's length
// or beyond ASCII, numbers at their limits, and values of every other kind,
// each call's document is the one the arguments appended one by one make,
// and a call that fails fails alike.
TEST(V8ScopeTest, NativeArgumentsWrittenAsBytesAreThoseAppendedOverGeneratedCalls) {
    const char* const values[] = {"0", "-0", "1", "-1.5", "NaN", "Infinity", "-Infinity", "2147483648", "1e300",
                                  "5e-324", "''", "'a'", "'w' + 7", "'\\u00e9t\\u00e9'", "'\\u20ac'", "'a\\u0000b'",
                                  "'\\u007f'", "true", "null", "undefined", "({a: 1})", "[1, 'x']", "NumberLong(5)",
                                  "new Date(0)", "print"};
    std::mt19937 random(20261220);
    std::string script = "var r = []; function t(f) { try { f(); r.push('ok') } catch (e) { r.push(e.message) } }\n";
    for (int call = 0; call < unittest::differentialCases(300); ++call) {
        std::string args;
        for (int i = static_cast<int>(random() % 13); i > 0; --i) {
            if (!args.empty())
                args += ", ";
            if (random() % 3 == 0) {
                // ASCII texts around the shortcut's 64 characters.
                args += "'" + std::string(random() % 70, static_cast<char>('a' + random() % 26)) + "'";
            } else if (random() % 4 == 0) {
                args += std::to_string(static_cast<long long>(static_cast<int>(random())) - (1 << 30));
            } else {
                args += values[random() % std::size(values)];
            }
        }
        script += "t(function() { rec(" + args + ") });\n";
    }
    script += "answers = r.join('|')";
    auto callsOf = [&](bool written) {
        auto scope = unittest::newTestV8Scope();
        scope->setNativeArgumentsWritten(written);
        std::vector<std::string> documents;
        scope->injectNative("rec", recordingNative, &documents);
        EXPECT_TRUE(scope->exec(script, "calls", false, true, true));
        documents.push_back(scope->getString("answers"));
        return documents;
    };
    EXPECT_EQ(callsOf(false), callsOf(true));
}

// Strings just read from documents are written from the texts they were
// made of: over generated documents (short and long texts, ASCII and not,
// with NULs, repeated and fresh) and generated calls that pass fields just
// read, read before others, copied, changed, assigned, deleted or kept in
// variables past later reads, each call's document is the one the
// arguments appended one by one make.
TEST(V8ScopeTest, NativeArgumentsOfStringsJustReadAreThoseAppendedOverGeneratedDocuments) {
    const std::string texts[] = {"w",  "word7", "word7", "", std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9",
                                 "sixteen-bytes-16", "seventeen-bytes-1", "\x7f", "word8"};
    const char* const passed[] = {"d.w",        "d.v",          "d.w + ''",      "String(d.w).toUpperCase()", "(d.w = 'set')",
                                  "kept",       "(kept = d.v)", "(delete d.w)",  "d.w",               "1",
                                  "d.missing",  "d.w",          "(d.w = d.v)",   "String(d.v).length",      "'word7'"};
    std::mt19937 random(20261221);
    BSONArrayBuilder documents;
    for (int i = 0; i < 24; ++i)
        documents.append(BSONObjBuilder()
                             .append("w", texts[random() % std::size(texts)])
                             .append("v", texts[random() % std::size(texts)])
                             .obj());
    const BSONObj docs = BSONObjBuilder().append("a", documents.arr()).obj();
    std::string script = "var kept = ''; var d;\n";
    for (int call = 0; call < unittest::differentialCases(200); ++call) {
        std::string args;
        for (int i = 1 + static_cast<int>(random() % 3); i > 0; --i)
            args += std::string(args.empty() ? "" : ", ") + passed[random() % std::size(passed)];
        script += "d = docs.a[" + std::to_string(random() % 24) + "]; rec(" + args + ");\n";
    }
    auto callsOf = [&](bool written) {
        auto scope = unittest::newTestV8Scope();
        scope->setNativeArgumentsWritten(written);
        std::vector<std::string> calls;
        scope->injectNative("rec", recordingNative, &calls);
        scope->setObject("docs", docs, false);
        EXPECT_TRUE(scope->exec(script, "calls", false, true, true));
        return calls;
    };
    const std::vector<std::string> plain = callsOf(false);
    EXPECT_EQ(static_cast<std::size_t>(unittest::differentialCases(200)), plain.size());
    EXPECT_EQ(plain, callsOf(true));
}

TEST(V8ScopeTest, ConnectionStatesGoOneWay) {
    // A connection class is built only once start-up closed the list of
    // prototype manipulators.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    auto scope = unittest::newTestV8Scope();
    scope->externalSetup();
    scope->externalSetup();
    EXPECT_EQ(12510, userAssertionCode([&] { scope->localConnect("a"); }));
    EXPECT_EQ(Code, scope->type("load"));
}

// Every BSON type through a script and back. The document is touched first
// so that it is converted field by field, not returned as it came.
TEST(V8ConversionTest, EveryTypeRoundTrips) {
    auto scope = unittest::newTestV8Scope();
    BSONObjBuilder b;
    b.append("_id", 1);
    b.append("d", 1.5);
    b.append("s", "text");
    b.append("o", fromjson("{x: 1}"));
    b.appendArray("a", fromjson("{'0': 1, '1': 'two'}"));
    b.appendBinData("bin", 3, BinDataGeneral, "abc");
    OID oid("0123456789abcdef01234567");
    b.append("oid", oid);
    b.append("t", true);
    b.appendDate("date", Date_t(1234567));
    b.appendNull("n");
    b.appendRegex("re", "^a.c", "i");
    b.appendDBRef("ptr", "db.coll", oid);
    b.appendTimestamp("ts", (7ULL << 32) | 9);
    b.append("small", 9007199254740991LL);
    b.append("big", 9007199254740992LL);
    b.append("neg", -1LL);
    b.appendMinKey("min");
    b.appendMaxKey("max");
    BSONObjBuilder ref;
    ref.append("$ref", "c");
    ref.append("$id", 5);
    ref.append("more", "x");
    b.append("ref", ref.obj());
    const BSONObj all = b.obj();

    scope->setObject("doc", all, false);
    EXPECT_TRUE(scope->exec("doc.o.y = 2; delete doc.o.y", "touch", false, true, true));
    const BSONObj back = scope->getObject("doc");

    BSONObjBuilder expected;
    expected.append("_id", 1);
    for (BSONObjIterator it(all); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() == "_id")
            continue;
        if (e.fieldNameSlice() == "a")
            expected.appendArray("a", fromjson("{'0': 1.0, '1': 'two'}"));
        else if (e.fieldNameSlice() == "ref") {
            BSONObjBuilder refBack;
            refBack.append("$ref", "c");
            refBack.append("$id", 5.0);
            refBack.append("more", "x");
            expected.append("ref", refBack.obj());
        } else
            expected.append(e);
    }
    EXPECT_TRUE(expected.obj().binaryEqual(back)) << back.toString();
}

TEST(V8ConversionTest, AnUnchangedDocumentComesBackByteForByte) {
    auto scope = unittest::newTestV8Scope();
    const BSONObj doc = fromjson("{a: 1, _id: 2, s: {x: 'y'}}");
    scope->setObject("doc", doc, false);
    EXPECT_TRUE(scope->exec("doc.a + 1", "read", false, true, true));
    EXPECT_TRUE(doc.binaryEqual(scope->getObject("doc")));
    EXPECT_TRUE(scope->exec("doc.a = 5; doc.b = 5", "write", false, true, true));
    EXPECT_TRUE(fromjson("{_id: 2, a: 5, s: {x: 'y'}, b: 5.0}").binaryEqual(scope->getObject("doc")))
        << scope->getObject("doc").toString();
}

TEST(V8ConversionTest, ScriptOnlyValuesConvertByTheirKind) {
    auto scope = unittest::newTestV8Scope();
    EXPECT_TRUE(scope->exec("v = {u: undefined, n: null, f: function (x) { return x; }, re: /a\\/b/g, "
                            "l: new NumberLong(5), i: new NumberInt(6)}",
                            "kinds", false, true, true));
    const BSONObj v = scope->getObject("v");
    EXPECT_EQ(Undefined, v.getField("u").type());
    EXPECT_EQ(Null, v.getField("n").type());
    EXPECT_EQ(Code, v.getField("f").type());
    EXPECT_STREQ("a\\/b", v.getField("re").regex());
    EXPECT_STREQ("g", v.getField("re").regexFlags());
    EXPECT_EQ(NumberLong, v.getField("l").type());
    EXPECT_EQ(NumberInt, v.getField("i").type());
    EXPECT_EQ(6, v.getField("i").numberInt());
}

TEST(V8ConversionTest, ValuesTheScriptClassesRefuseAreReported) {
    auto scope = unittest::newTestV8Scope();
    BSONObjBuilder late;
    late.appendTimestamp("ts", 2147483648ULL << 32);
    const BSONObj lateDoc = late.obj();
    EXPECT_EQ(17355, userAssertionCode([&] { scope->setElement("ts", lateDoc.firstElement()); }));
    BSONObjBuilder badRegex;
    badRegex.appendRegex("re", "(", "");
    const BSONObj badRegexDoc = badRegex.obj();
    EXPECT_EQ(16863, userAssertionCode([&] { scope->setElement("re", badRegexDoc.firstElement()); }));
    EXPECT_TRUE(scope->exec("try { new BinData(256, '') } catch (e) { m = e.message }", "bin", false, true, true));
    EXPECT_EQ("BinData subtype must be a Number between 0 and 255 inclusive)", scope->getString("m"));
    EXPECT_TRUE(scope->exec("try { new ObjectId('x') } catch (e) { m = e.message }", "oid", false, true, true));
    EXPECT_EQ("invalid object id: length", scope->getString("m"));
}

// Reading a script's object back may run the script's own code (a getter,
// a proxy's trap); what that code throws fails the read as a script error,
// and the scope stays usable.
TEST(V8ConversionTest, ScriptCodeThatThrowsWhileAnObjectIsReadFailsTheRead) {
    auto scope = unittest::newTestV8Scope();
    const struct {
        const char* name;
        const char* setup;
    } cases[] = {
        {"getter", "v = {a: 1, get b() { throw 'boom' }}"},
        {"id getter", "v = {get _id() { throw 'boom' }}"},
        {"nested getter", "v = {s: {get b() { throw 'boom' }}}"},
        {"array element", "v = {a: [1, 2]}; Object.defineProperty(v.a, 1, {get: function () { throw 'boom' }})"},
        {"own keys trap", "v = {p: new Proxy({}, {ownKeys: function () { throw 'boom' }})}"},
        {"get trap", "v = new Proxy({a: 1}, {get: function () { throw 'boom' }})"},
        {"descriptor trap", "v = new Proxy({a: 1}, {getOwnPropertyDescriptor: function () { throw 'boom' }})"},
        {"class field", "v = {o: ObjectId()}; Object.defineProperty(v.o, 'str', {get: function () { throw 'boom' }})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(scope->exec(c.setup, c.name, false, true, true));
        EXPECT_EQ(16722, userAssertionCode([&] { scope->getObject("v"); }));
        EXPECT_NE(std::string::npos, userAssertionText([&] { scope->getObject("v"); }).find("boom"));
        ASSERT_TRUE(scope->exec("w = {x: 1}", "after", false, true, true));
        EXPECT_TRUE(fromjson("{x: 1.0}").binaryEqual(scope->getObject("w")));
    }
    // A getter put on a lazily read document throws into the script.
    scope->setObject("d", fromjson("{a: 1, b: 2}"), false);
    ASSERT_TRUE(scope->exec("Object.defineProperty(d, 'a', {get: function () { throw 'boom' }}); "
                            "try { d.a; m = 'read' } catch (e) { m = e }",
                            "lazy", false, true, true));
    EXPECT_EQ("boom", scope->getString("m"));
}

// A collection asked for from outside any script (as a command asks once
// it is done) takes the scope's entry: it waits for a script another
// thread runs in the scope rather than collecting under it.
TEST(V8ScopeTest, ACollectionAskedForOutsideAScriptWaitsForTheScriptInTheScope) {
    auto scope = unittest::newTestV8Scope();
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        ran = scope->exec("kept = []; for (var i = 0; i < 200000; ++i) { var junk = {i: i, s: 'x' + i}; "
                          "if (i % 1000 == 0) kept.push(junk) }",
                          "fill", false, true, true);
    });
    for (int i = 0; i < 20; ++i)
        scope->gc();
    worker.join();
    ASSERT_TRUE(ran);
    ASSERT_TRUE(scope->exec("gc(); n = kept.length; last = kept[199].s", "after", false, true, true));
    EXPECT_EQ(200, scope->getNumber("n"));
    EXPECT_EQ("x199000", scope->getString("last"));
}

TEST(V8ConversionTest, NestingDeeperThan500IsRefused) {
    auto scope = unittest::newTestV8Scope();
    EXPECT_TRUE(scope->exec("c = {}; c.self = c", "cycle", false, true, true));
    const std::string cycle = userAssertionText([&] { scope->getObject("c"); });
    EXPECT_EQ("Exceeded depth limit of 500 when converting js object to BSON. Do you have a cycle?", cycle);
    EXPECT_EQ(17279, userAssertionCode([&] { scope->getObject("c"); }));
    EXPECT_TRUE(scope->exec("deep = {}; var at = deep; for (var i = 0; i < 498; ++i) { at.x = {}; at = at.x }",
                            "deep", false, true, true));
    EXPECT_EQ(0, userAssertionCode([&] { scope->getObject("deep"); }));
    EXPECT_TRUE(scope->exec("at.x = {}; at.x.y = 1", "deeper", false, true, true));
    EXPECT_EQ(17279, userAssertionCode([&] { scope->getObject("deep"); }));
}

// A converted document may hold 16777216 bytes; a larger one, even one past
// the largest document a BSONObj accepts, is refused naming its size.
TEST(V8ConversionTest, ADocumentPastTheSizeLimitIsRefusedNamingItsSize) {
    auto scope = unittest::newTestV8Scope();
    // The bytes of {s: <string>} beside the string's own.
    constexpr int kOverhead = 4 + 1 + 2 + 4 + 1 + 1;
    const struct {
        int documentBytes;
        bool converts;
    } cases[] = {
        {16777216, true},
        {16777217, false},
        {16793601, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.documentBytes);
        ASSERT_TRUE(scope->exec("o = {s: new Array(" + std::to_string(c.documentBytes - kOverhead + 1) +
                                    ").join('x')}",
                                "sized", false, true, true));
        if (c.converts) {
            EXPECT_EQ(c.documentBytes, scope->getObject("o").objsize());
        } else {
            EXPECT_EQ(17260, userAssertionCode([&] { scope->getObject("o"); }));
            EXPECT_EQ("Converting from JavaScript to BSON failed: Object size " + std::to_string(c.documentBytes) +
                          " exceeds limit of 16777216 bytes.",
                      userAssertionText([&] { scope->getObject("o"); }));
        }
    }
}

// Arrays and references convert whole: a script walks them to the bottom,
// and a conversion back refuses them past the limit. Run in a child, where
// a regression that overflows the stack ends only the child.
TEST(V8ConversionTest, DeepArraysAndReferencesConvertWithoutACallPerLevel) {
    unittest::expectInChild([] {
        auto scope = unittest::newTestV8Scope();
        const std::string arrays = unittest::nestedAround(100000, Array);
        scope->setObject("deep", BSONObj(arrays.data()), true);
        scope->setElement("arr", BSONObj(arrays.data()).firstElement());
        EXPECT_EQ("100000 100000", unittest::scriptTextOf(*scope, "(function (d, e) { var n = 0, m = 0; "
                                                                  "while (Array.isArray(d)) { d = d[0]; ++n } "
                                                                  "while (Array.isArray(e)) { e = e[0]; ++m } "
                                                                  "return n + ' ' + m })(deep.a, arr)"));
        EXPECT_TRUE(scope->exec("back = {a: arr}", "back", false, true, true));
        EXPECT_EQ(17279, userAssertionCode([&] { scope->getObject("back"); }));

        const std::string references = unittest::nestedReferences(100000);
        scope->setObject("ref", BSONObj(references.data()), false);
        EXPECT_EQ("100000 c 1", unittest::scriptTextOf(*scope, "(function (r) { var n = 0; "
                                                               "while (r.$id instanceof DBRef) { r = r.$id; ++n } "
                                                               "return n + ' ' + r.$ref + ' ' + r.$id })(ref)"));
        EXPECT_EQ(17279, userAssertionCode([&] { scope->getObject("ref"); }));
    });
}

TEST(V8ConversionTest, ReferencesKeepTheirFieldsInOrder) {
    BSONObjBuilder inner;
    inner.append("$ref", "d");
    inner.append("$id", 2);
    inner.appendArray("x", fromjson("{'0': 3}"));
    BSONArrayBuilder id;
    id.append(1);
    id.append(inner.obj());
    BSONObjBuilder outer;
    outer.append("$ref", "c");
    outer.appendArray("$id", id.arr());
    outer.append("y", fromjson("{z: 4}"));
    auto scope = unittest::newTestV8Scope();
    scope->setObject("ref", outer.obj(), false);
    EXPECT_EQ("$ref,$id,y $ref,$id,x 3 4",
              unittest::scriptTextOf(*scope, "Object.keys(ref) + ' ' + Object.keys(ref.$id[1]) + ' ' + "
                                             "ref.$id[1].x[0] + ' ' + ref.y.z"));
}

// A random array for the conversion of arrays: mostly of scalars alone,
// some with a nested array, document or date among them.
void appendGeneratedArray(BSONObjBuilder& parent, const std::string& name, std::mt19937& random, int depth) {
    std::uniform_int_distribution<int> pick(0, 11);
    BSONArrayBuilder values(parent.subarrayStart(name));
    const int count = pick(random) < 2 ? 40 + pick(random) : pick(random) % 6;
    const bool scalarsOnly = depth > 1 || pick(random) < 7;
    for (int i = 0; i < count; ++i) {
        switch (pick(random) % (scalarsOnly ? 7 : 10)) {
            case 0:
                values.append(pick(random) - 5);
                break;
            case 1:
                values.append(pick(random) / 4.0);
                break;
            case 2:
                values.append("s" + std::string(static_cast<std::size_t>(pick(random)), 'x'));
                break;
            case 3:
                values.append(pick(random) % 2 == 0);
                break;
            case 4:
                values.appendNull();
                break;
            case 5:
                values.append(BSONObjBuilder().appendUndefined("u").obj().firstElement());
                break;
            case 6:
                values.append(BSONObjBuilder().appendSymbolString("y", "sym").obj().firstElement());
                break;
            case 7: {
                BSONObjBuilder nested;
                appendGeneratedArray(nested, "n", random, depth + 1);
                values.append(nested.obj().firstElement());
                break;
            }
            case 8:
                values.append(BSONObjBuilder().append("k", pick(random)).obj());
                break;
            default:
                values.appendDate(Date_t(static_cast<unsigned long long>(pick(random)) * 1000));
        }
    }
    values.done();
}

// Arrays of scalars are made whole at once: over generated documents,
// scripts see what the arrays made element by element show them (values,
// types, length, identity, what a write does, the prototype), whether the
// array comes as an argument, nested in a document or read from a lazily
// read object, and the values come back to BSON the same.
TEST(V8ConversionTest, ArraysMadeAtOnceAnswerAsArraysMadeByElementOverGeneratedDocuments) {
    const char* const probe =
        "function (arg) { var out = [];"
        " function show(a) { if (!Array.isArray(a)) return typeof a + ':' + tojson(a);"
        "  var r = [a.length, Object.getPrototypeOf(a) === Array.prototype, Object.keys(a).join('.'),"
        "   a[0] === a[0], a.indexOf(null), JSON.stringify(a)];"
        "  for (var i = 0; i < a.length; ++i) r.push(typeof a[i], String(a[i]), show(a[i]));"
        "  return r.join('|'); }"
        " out.push(show(arg), show(this.a), show(this.d && this.d.b), show(ro.a));"
        " if (Array.isArray(this.a)) { this.a.push(7); this.a[0] = 'w'; out.push(show(this.a)); }"
        " return out.join(' # '); }";
    auto answersOf = [&](bool atOnce) {
        auto scope = unittest::newTestV8Scope();
        scope->setFlatArraysAtOnce(atOnce);
        const ScriptingFunction func = scope->createFunction(probe);
        std::mt19937 random(20261219);
        std::vector<std::string> answers;
        for (int id = 0; id < unittest::differentialCases(200); ++id) {
            BSONObjBuilder doc;
            doc.append("_id", id);
            appendGeneratedArray(doc, "a", random, 0);
            BSONObjBuilder inner(doc.subobjStart("d"));
            appendGeneratedArray(inner, "b", random, 0);
            inner.done();
            const BSONObj made = doc.obj();
            const BSONObj args = BSONObjBuilder().appendAs(made.getField("a"), "0").obj();
            try {
                scope->setObject("ro", made, true);
                scope->invoke(func, &args, &made);
                answers.push_back(scope->getString("__returnValue"));
                scope->execSetup("back = {a: ro.a, d: ro.d, c: [ro.a, 1]}");
                answers.push_back(scope->getObject("back").toString());
            } catch (const DBException& e) {
                answers.push_back("error " + std::to_string(e.getCode()) + ": " + e.what());
            }
        }
        return answers;
    };
    const std::vector<std::string> byElement = answersOf(false);
    const std::vector<std::string> atOnce = answersOf(true);
    ASSERT_EQ(byElement.size(), atOnce.size());
    for (std::size_t i = 0; i < byElement.size(); ++i)
        ASSERT_EQ(byElement[i], atOnce[i]) << "answer " << i;
}

// The "_id" of an object is converted at the object's own depth, so that a
// chain through "_id" is bounded by the objects the conversion is inside of.
TEST(V8ConversionTest, ChainsAndCyclesThroughIdAreRefused) {
    unittest::expectInChild([] {
        auto scope = unittest::newTestV8Scope();
        EXPECT_TRUE(scope->exec("c = {}; c._id = c; d = {x: 1}; for (var i = 0; i < 100000; ++i) d = {_id: d}",
                                "chains", false, true, true));
        for (const char* name : {"c", "d"}) {
            EXPECT_EQ("Exceeded depth limit of 500 when converting js object to BSON. Do you have a cycle?",
                      userAssertionText([&] { scope->getObject(name); }))
                << name;
        }
    });
    auto scope = unittest::newTestV8Scope();
    EXPECT_TRUE(scope->exec("s = {a: 1, _id: {b: 2, _id: 3}}", "nested", false, true, true));
    EXPECT_EQ(fromjson("{_id: {_id: 3.0, b: 2.0}, a: 1.0}").toString(), scope->getObject("s").toString());
}

TEST(V8ConversionTest, DocumentsOver16MBAreRefused) {
    auto scope = unittest::newTestV8Scope();
    // {s: "<n bytes>"} takes n + 13 bytes: 4 size, 1 type, "s\0", 4 length,
    // the text and its NUL, the document's end byte.
    const int limit = 16 * 1024 * 1024;
    scope->setNumber("n", limit - 13);
    EXPECT_TRUE(scope->exec("big = {s: new Array(n + 1).join('x')}", "big", false, true, true));
    EXPECT_EQ(limit, scope->getObject("big").objsize());
    EXPECT_TRUE(scope->exec("big.s += 'x'", "bigger", false, true, true));
    EXPECT_EQ("Converting from JavaScript to BSON failed: Object size 16777217 exceeds limit of 16777216 bytes.",
              userAssertionText([&] { scope->getObject("big"); }));
}

TEST(V8ConversionTest, BinDataCopiesNoMoreThanItsDecodedBytes) {
    auto scope = unittest::newTestV8Scope();
    EXPECT_TRUE(scope->exec("b = {v: new BinData(0, 'YWJj')}", "bin", false, true, true));
    int length = 0;
    EXPECT_EQ(0, std::string(scope->getObject("b").getField("v").binData(length), 0).size());
    EXPECT_EQ(3, length);
    EXPECT_TRUE(scope->exec("b.v.len = 1000000", "grow", false, true, true));
    EXPECT_EQ(17997, userAssertionCode([&] { scope->getObject("b"); }));
}

TEST(V8ConversionTest, ReadOnlyObjectsKeepTheirFields) {
    auto scope = unittest::newTestV8Scope();
    scope->setObject("doc", fromjson("{a: 1}"), true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(scope->exec("doc.a = 2; r = doc.a; d = delete doc.a", "ro", false, true, true));
    EXPECT_EQ("cannot write property a to read-only object\ncannot delete property a from read-only object\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, scope->getNumber("r"));
    EXPECT_FALSE(scope->getBoolean("d"));
}

// What a script sees of the two kinds of lazily read object: their marker,
// their classes (the read-only one derived from the writable one), and an
// object their constructor makes, which has no document behind it.
TEST(V8ConversionTest, LazyObjectsShowTheirClassesAndAnEmptyOneReadsNothing) {
    auto scope = unittest::newTestV8Scope();
    scope->setObject("ro", fromjson("{_id: 1, a: 2}"), true);
    scope->setObject("rw", fromjson("{_id: 1, a: 2}"), false);
    const struct {
        const char* expression;
        const char* text;
    } cases[] = {
        {"ro._bson && rw._bson", "true"},
        {"Object.keys(ro).join() + ' ' + Object.keys(rw).join()", "_id,a _id,a"},
        {"ro instanceof rw.constructor", "true"},
        {"rw instanceof ro.constructor", "false"},
        {"Object.getPrototypeOf(ro) === Object.getPrototypeOf(rw)", "false"},
        {"typeof new rw.constructor().a", "undefined"},
        {"Object.keys(new ro.constructor()).length", "0"},
        {"(function () { var o = new rw.constructor(); o.a = 5; return o.a; })()", "5"},
        // Made by a script, through a subclass, or called without new: an
        // object that reads no document, or the call's receiver.
        {"(function () { class Sub extends ro.constructor {} var o = new Sub(); return Object.keys(o).length + ' ' + typeof o.a + ' ' + (o instanceof ro.constructor); })()",
         "0 undefined true"},
        {"Reflect.construct(rw.constructor, [], Array) instanceof Array", "true"},
        {"rw.constructor() === rw", "true"},
        {"rw.constructor.call(ro) === ro", "true"},
        {"typeof ro.constructor.call(7)", "object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, unittest::scriptTextOf(*scope, c.expression)) << c.expression;
}

// Each read answers by its own name, whatever name was read before: the
// same name again, another, one computed by the script, one past the
// inline text of a name, one outside ASCII, one deleted since. A read whose
// receiver is another object (one made on the object as its prototype, or
// named by Reflect.get) reads the receiver's document, if it has one.
TEST(V8ConversionTest, LazyObjectsAnswerEachReadByItsName) {
    auto scope = unittest::newTestV8Scope();
    const std::string longName(70, 'n');
    scope->setObject("d", BSONObjBuilder().append("a", 1).append("b", "x").append("\xc3\xa9", 2).append(longName, 3).obj(),
                     false);
    scope->setObject("e", fromjson("{a: 'other', c: 4}"), true);
    const struct {
        std::string expression;
        const char* text;
    } cases[] = {
        {"[d.a, d.a, d.b, d.a].join()", "1,1,x,1"},
        {"[d['a' + ''], d[String.fromCharCode(98)], d.a].join()", "1,x,1"},
        {"[d['\u00e9'], d.a, d['\u00e9']].join()", "2,1,2"},
        {"[d." + longName + ", d.a, d['" + longName + "']].join()", "3,1,3"},
        {"[d.a, e.a, d.a, e.c, typeof d.c, typeof e.b].join()", "1,other,1,4,undefined,undefined"},
        {"(Object.defineProperty(d, 'g', {get: function () { return d.a + d.b }}), [d.g, d.a].join())", "1x,1"},
        {"(d.b, delete d.b, typeof d.b)", "undefined"},
        {"[typeof Object.create(d).a, typeof Object.create(e).c, typeof Reflect.get(d, 'a', {}), d.a].join()",
         "undefined,undefined,undefined,1"},
        {"[Reflect.get(d, 'a', e), Reflect.get(e, 'a', d), Reflect.get(d, 0, e)].join()", "other,1,"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, unittest::scriptTextOf(*scope, c.expression.c_str())) << c.expression;
}

// A field of a small document read twice is one value, whatever its type:
// a value made an object (an embedded document, an array, a date, an id, a
// number of 64 bits, code...) is kept at its first read, and any other is a
// primitive, equal to itself.
TEST(V8ConversionTest, AFieldReadTwiceIsOneValueOfEveryType) {
    auto scope = unittest::newTestV8Scope();
    const OID oid("0123456789abcdef01234567");
    const std::vector<std::function<void(BSONObjBuilder&)>> values = {
        [](BSONObjBuilder& b) { b.append("v", 1.5); },
        [](BSONObjBuilder& b) { b.append("v", std::numeric_limits<double>::quiet_NaN()); },
        [](BSONObjBuilder& b) { b.append("v", 7); },
        [](BSONObjBuilder& b) { b.append("v", -1LL); },
        [](BSONObjBuilder& b) { b.append("v", "text"); },
        [](BSONObjBuilder& b) { b.appendSymbolString("v", "sym"); },
        [](BSONObjBuilder& b) { b.append("v", true); },
        [](BSONObjBuilder& b) { b.appendNull("v"); },
        [](BSONObjBuilder& b) { b.appendUndefined("v"); },
        [](BSONObjBuilder& b) { b.append("v", fromjson("{x: 1}")); },
        [](BSONObjBuilder& b) { b.appendArray("v", fromjson("{'0': 1}")); },
        [](BSONObjBuilder& b) { b.appendBinData("v", 3, BinDataGeneral, "abc"); },
        [oid](BSONObjBuilder& b) { b.append("v", oid); },
        [](BSONObjBuilder& b) { b.appendDate("v", Date_t(1234567)); },
        [](BSONObjBuilder& b) { b.appendRegex("v", "^a.c", "i"); },
        [oid](BSONObjBuilder& b) { b.appendDBRef("v", "db.coll", oid); },
        [](BSONObjBuilder& b) { b.appendCode("v", "function() { return 1; }"); },
        [](BSONObjBuilder& b) { b.appendTimestamp("v", (7ULL << 32) | 9); },
        [](BSONObjBuilder& b) { b.appendMinKey("v"); },
        [](BSONObjBuilder& b) { b.appendMaxKey("v"); },
    };
    for (const auto& value : values) {
        BSONObjBuilder doc;
        value(doc);
        const BSONObj made = doc.obj();
        scope->setObject("d", made, false);
        EXPECT_EQ("true", unittest::scriptTextOf(*scope, "Object.is(d.v, d.v)")) << made.toString();
    }
}

TEST(V8ConversionTest, LazyObjectsTrackDeletionsAndWrites) {
    auto scope = unittest::newTestV8Scope();
    scope->setObject("doc", fromjson("{a: 1, _id: 2, b: 3, s: {x: 1}}"), false);
    EXPECT_TRUE(scope->exec("delete doc.a; k1 = Object.keys(doc).join(); doc.a = 4; k2 = Object.keys(doc).join()",
                            "lazy", false, true, true));
    EXPECT_EQ("_id,b,s", scope->getString("k1"));
    // Set again, the name is a field of the document once more, in its place.
    EXPECT_EQ("a,_id,b,s", scope->getString("k2"));
    EXPECT_TRUE(fromjson("{_id: 2, a: 4, b: 3, s: {x: 1}}").binaryEqual(scope->getObject("doc")))
        << scope->getObject("doc").toString();

    // Reading a sub-document counts as a change: "_id" then comes first.
    scope->setObject("doc", fromjson("{a: 1, _id: 2, s: {x: 1}}"), false);
    EXPECT_TRUE(scope->exec("doc.s", "read", false, true, true));
    EXPECT_TRUE(fromjson("{_id: 2, a: 1, s: {x: 1}}").binaryEqual(scope->getObject("doc")))
        << scope->getObject("doc").toString();
    EXPECT_EQ(Object, scope->type("doc"));
    EXPECT_EQ(Undefined, scope->type("missing"));
}

TEST(V8ScopeTest, PrintWritesToTheScriptOutputLog) {
    auto scope = unittest::newTestV8Scope();
    unittest::LogCapture output(logger::globalLogManager()->getNamedDomain("javascriptOutput"));
    EXPECT_TRUE(scope->exec("print('a', 1, null); print()", "print", false, true, true));
    const std::vector<std::string> lines = output.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("a 1 null"));
}

// The time limits and kills of running scripts.
struct StartSignal {
    std::mutex lock;
    std::condition_variable started;
    bool running = false;
};

BSONObj signalStarted(const BSONObj&, void* data) {
    auto* signal = static_cast<StartSignal*>(data);
    {
        std::lock_guard<std::mutex> lk(signal->lock);
        signal->running = true;
    }
    signal->started.notify_all();
    return BSONObj();
}

TEST(V8InterruptTest, AnEndlessLoopEndsAtItsDeadlineAndTheScopeRecoversAfterReset) {
    auto scope = unittest::newTestV8Scope();
    EXPECT_EQ(16721, userAssertionCode([&] { scope->exec("while (true) {}", "loop", false, false, true, 100); }));
    EXPECT_EQ("JavaScript execution terminated", scope->getError());
    EXPECT_EQ(13475, userAssertionCode([&] { scope->exec("1", "next", false, false, true); }));
    scope->reset();
    EXPECT_TRUE(scope->exec("2", "after", false, false, true));
    const ScriptingFunction loop = scope->createFunction("function () { while (true) {} }");
    EXPECT_EQ(16712, userAssertionCode([&] { scope->invoke(loop, nullptr, nullptr, 100); }));
}

// A scope answers alike whichever threads enter it: always the thread that
// entered it first, a new thread each time, or the two in turn; and alike
// whether its calls run inside runs of calls (CallRun) that keep its lock:
// all in one run, or each step in a run of its own on the two threads in
// turn, as batches of a query that resume on another thread. The steps
// leave failures, kills and terminations behind for the next entry to meet.
TEST(V8InterruptTest, AScopeAnswersAlikeWhicheverThreadsEnterIt) {
    using Step = std::function<std::string(V8Scope&)>;
    auto ran = [](bool ok, V8Scope& scope) { return ok ? std::string("ok") : "failed: " + scope.getError(); };
    auto code = [](const std::function<void()>& action) { return "code " + std::to_string(userAssertionCode(action)); };
    const BSONObj doc = fromjson("{_id: 1, a: 2, s: 'text'}");
    const std::vector<Step> steps = {
        [&](V8Scope& scope) { return ran(scope.exec("x = 1", "set", false, false, false), scope); },
        [&](V8Scope& scope) { return ran(scope.exec("throw 'boom'", "throw", false, false, false), scope); },
        [&](V8Scope& scope) { return ran(scope.exec("x + 1 == 2", "after throw", false, false, false), scope); },
        [&](V8Scope& scope) {
            return scope.invokePredicate(scope.createFunction("this.a == 2 && obj.s == 'text'"), doc, 0) ? "true"
                                                                                                         : "false";
        },
        [&](V8Scope& scope) { return code([&] { scope.exec("while (true) {}", "loop", false, false, true, 20); }); },
        [&](V8Scope& scope) { return ran(scope.exec("x", "refused", false, false, false), scope); },
        [&](V8Scope& scope) {
            scope.reset();
            return ran(scope.exec("x = 2", "after reset", false, false, false), scope);
        },
        [&](V8Scope& scope) {
            const ScriptingFunction loop = scope.createFunction("function () { while (true) {} }");
            return code([&] { scope.invoke(loop, nullptr, nullptr, 20); });
        },
        [&](V8Scope& scope) {
            scope.reset();
            scope.kill();
            return ran(scope.exec("x = 3", "killed", false, false, false), scope);
        },
        // Compiling makes no crossing: a refused run left nothing behind.
        [&](V8Scope& scope) { return code([&] { scope.createFunction("function () { return 5; }"); }); },
        [&](V8Scope& scope) {
            scope.reset();
            const std::string before = std::to_string(scope.getNumber("x"));
            return before + " " + ran(scope.exec("x = 4", "alive", false, false, false), scope);
        },
        [&](V8Scope& scope) { return code([&] { scope.invoke(scope.createFunction("function () { return y.z; }"), nullptr, nullptr); }); },
        [&](V8Scope& scope) { return std::to_string(scope.getNumber("x")); },
    };
    enum class Threads { First, EachNew, InTurn, FirstInOneRun, InTurnEachInARun };
    auto answersOf = [&](Threads threads) {
        auto scope = unittest::newTestV8Scope();
        std::optional<CallRun> oneRun;
        if (threads == Threads::FirstInOneRun)
            oneRun.emplace();
        const bool runPerStep = threads == Threads::InTurnEachInARun;
        auto step = [&](std::size_t i) {
            std::optional<CallRun> run;
            if (runPerStep)
                run.emplace();
            return steps[i](*scope);
        };
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const bool inTurn = threads == Threads::InTurn || threads == Threads::InTurnEachInARun;
            const bool elsewhere = threads == Threads::EachNew || (inTurn && i % 2 == 1);
            if (!elsewhere) {
                answers.push_back(step(i));
                continue;
            }
            std::string answer;
            std::thread other([&] { answer = step(i); });
            other.join();
            answers.push_back(answer);
        }
        return answers;
    };
    const std::vector<std::string> first = answersOf(Threads::First);
    EXPECT_EQ("ok", first[0]);
    EXPECT_EQ("failed: JavaScript execution terminated", first[5]);
    EXPECT_EQ("failed: JavaScript execution terminated", first[8]);
    EXPECT_EQ("code 0", first[9]);
    EXPECT_EQ(first, answersOf(Threads::EachNew));
    EXPECT_EQ(first, answersOf(Threads::InTurn));
    EXPECT_EQ(first, answersOf(Threads::FirstInOneRun));
    EXPECT_EQ(first, answersOf(Threads::InTurnEachInARun));
}

// A run keeps the scope's lock from its first call to its end: another
// thread that enters the scope meanwhile waits for the end, then runs as
// before. A scope that goes away inside the run gives the lock up first.
TEST(V8ScopeTest, AnotherThreadEnteringAScopeWaitsForTheRunThatKeepsIt) {
    auto scope = unittest::newTestV8Scope();
    StartSignal signal;
    std::atomic<bool> otherRan{false};
    std::thread other;
    {
        const CallRun run;
        ASSERT_TRUE(scope->exec("x = 1", "in the run", false, true, true));
        other = std::thread([&] {
            signalStarted(BSONObj(), &signal);
            otherRan = scope->exec("x = x * 10", "other thread", false, true, true);
        });
        {
            std::unique_lock<std::mutex> lk(signal.lock);
            signal.started.wait(lk, [&] { return signal.running; });
        }
        EXPECT_TRUE(scope->exec("x = x + 1", "still in the run", false, true, true));
        EXPECT_FALSE(otherRan);
        auto goneInTheRun = unittest::newTestV8Scope();
        EXPECT_TRUE(goneInTheRun->exec("y = 2", "kept", false, true, true));
        goneInTheRun.reset();
        EXPECT_EQ(2, scope->getNumber("x"));
    }
    other.join();
    EXPECT_TRUE(otherRan);
    EXPECT_EQ(20, scope->getNumber("x"));
}

// Scopes that one run keeps are entered in turn, inside one another (a
// native function of one runs a script of the other, then fails) and given
// up in any order while the run goes on: each answers as it would outside a
// run.
TEST(V8ScopeTest, ScopesKeptByOneRunAnswerWhicheverOrderTheyAreEnteredAndGivenUp) {
    struct Nested {
        V8Scope* inner;
    };
    auto runInner = [](const BSONObj&, void* data) {
        V8Scope* inner = static_cast<Nested*>(data)->inner;
        inner->exec("n = (typeof n == 'number' ? n : 0) + 1", "nested", false, true, true);
        return BSONObjBuilder().append("n", inner->getNumber("n")).obj();
    };
    // The error the outer script meets is made in the outer scope's engine.
    auto failAfterInner = [](const BSONObj& args, void* data) -> BSONObj {
        V8Scope* inner = static_cast<Nested*>(data)->inner;
        inner->exec("m = (typeof m == 'number' ? m : 0) + 1", "nested before a failure", false, true, true);
        uassertFailed(17000, "failed after the inner script");
    };
    auto answersOf = [&](bool inRun) {
        std::vector<std::string> answers;
        std::optional<CallRun> run;
        if (inRun)
            run.emplace();
        auto first = unittest::newTestV8Scope();
        auto second = unittest::newTestV8Scope();
        Nested nested{second.get()};
        first->injectNative("nested", runInner, &nested);
        first->injectNative("nestedFails", failAfterInner, &nested);
        for (int i = 0; i < 3; ++i) {
            first->exec("try { nestedFails(); } catch (e) { caught = String(e) + ' ' + (e instanceof Error); }",
                        "outer catching", false, true, true);
            answers.push_back(first->getString("caught"));
            first->exec("x = (typeof x == 'number' ? x : 0) + nested()", "outer", false, true, true);
            second->exec("y = (typeof y == 'number' ? y : 0) + 10", "turn", false, true, true);
            answers.push_back(std::to_string(first->getNumber("x")) + " " + std::to_string(second->getNumber("y")));
        }
        first.reset();
        second->exec("y = y + 1", "after the first went", false, true, true);
        auto third = unittest::newTestV8Scope();
        third->exec("z = 5", "third", false, true, true);
        second.reset();
        answers.push_back(std::to_string(third->getNumber("z")));
        auto fourth = unittest::newTestV8Scope();
        answers.push_back(std::to_string(fourth->getNumber("z")) + " " + std::to_string(third->getNumber("z")));
        return answers;
    };
    const std::vector<std::string> alone = answersOf(false);
    EXPECT_EQ("5.000000", alone[6]);
    EXPECT_NE(std::string::npos, alone[0].find("failed after the inner script")) << alone[0];
    EXPECT_EQ(" true", alone[0].substr(alone[0].size() - 5));
    EXPECT_EQ(alone, answersOf(true));
}

// Alike when the killed script runs inside a run of calls: the run goes on
// with the scope reset and gives the lock up at its end.
TEST(V8InterruptTest, AKillOfTheOperationEndsItsRunningScript) {
    for (const bool inRun : {false, true}) {
        SCOPED_TRACE(inRun ? "in a run" : "alone");
        auto scope = unittest::newTestV8Scope();
        StartSignal signal;
        scope->injectNative("started", signalStarted, &signal);
        int code = 0;
        bool ranAfterReset = false;
        std::thread runner([&] {
            std::optional<CallRun> run;
            if (inRun)
                run.emplace();
            code = userAssertionCode([&] { scope->exec("started(); while (true) {}", "loop", false, false, true); });
            if (inRun) {
                scope->reset();
                ranAfterReset = scope->exec("2", "reset in the run", false, false, true);
            }
        });
        {
            std::unique_lock<std::mutex> lk(signal.lock);
            signal.started.wait(lk, [&] { return signal.running; });
        }
        // The test thread runs no operation: the scope is registered under 0.
        unittest::v8TestEngine().interrupt(0);
        runner.join();
        EXPECT_EQ(16721, code);
        EXPECT_EQ(inRun, ranAfterReset);
        if (!inRun) {
            EXPECT_TRUE(scope->isKillPending());
        }
        scope->reset();
        EXPECT_FALSE(scope->isKillPending());
        EXPECT_TRUE(scope->exec("3", "after", false, false, true));
    }
}

TEST(V8InterruptTest, AKillOfAnIdleScopeStopsItsNextRun) {
    auto scope = unittest::newTestV8Scope();
    scope->kill();
    EXPECT_FALSE(scope->exec("1", "next", false, false, false));
    EXPECT_EQ("JavaScript execution terminated", scope->getError());
}

const char* operationKilled() {
    return "interrupted";
}

unsigned operationSeven() {
    return 7;
}

TEST(V8InterruptTest, AKilledOperationRunsNoScript) {
    auto scope = unittest::newTestV8Scope();
    const ScriptEngine::InterruptCallback previous = ScriptEngine::setCheckInterruptCallback(operationKilled);
    EXPECT_EQ(13475, userAssertionCode([&] { scope->exec("ran = 1", "killed", false, false, true); }));
    const ScriptingFunction f = scope->createFunction("function () { return 1; }");
    EXPECT_EQ(16711, userAssertionCode([&] { scope->invoke(f, nullptr, nullptr); }));
    ScriptEngine::setCheckInterruptCallback(previous);
    scope->reset();
    EXPECT_EQ(Undefined, scope->type("ran"));
    EXPECT_TRUE(scope->exec("ran = 1", "alive", false, false, true));
}

TEST(V8InterruptTest, ScopesRegisterUnderTheirOperation) {
    const ScriptEngine::OpIdCallback previous = ScriptEngine::setGetCurrentOpIdCallback(operationSeven);
    auto earlier = unittest::newTestV8Scope();
    auto later = unittest::newTestV8Scope();
    unittest::v8TestEngine().interrupt(7);
    EXPECT_TRUE(later->isKillPending());
    EXPECT_FALSE(earlier->isKillPending());
    unittest::v8TestEngine().interrupt(8);
    earlier.reset();
    later->reset();
    unittest::v8TestEngine().interrupt(7);
    EXPECT_TRUE(later->isKillPending());
    later.reset();
    ScriptEngine::setGetCurrentOpIdCallback(previous);
}

class V8ScopeCacheTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // Connected scopes build their connection class once start-up ran.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        previousClient = Scope::setStoredFunctionsClient(&client);
        previous = globalScriptEngine;
        globalScriptEngine = &unittest::v8TestEngine();
    }
    void TearDown() override {
        // Empties the cache of this test's scopes. The scopes that push them
        // out are made on a thread without an operation: a new scope runs
        // its set-up scripts, which a test's killed operation would stop.
        std::thread([] {
            for (std::size_t i = 0; i < ScopeCache::kMaxIdleScopes; ++i)
                scopeCache().release("drain", std::make_shared<V8Scope>(&unittest::v8TestEngine()));
        }).join();
        while (scopeCache().tryAcquire("drain")) {
        }
        globalScriptEngine = previous;
        Scope::setStoredFunctionsClient(previousClient);
        DatabaseTest::TearDown();
    }
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights{true};
    DBDirectClient client{DirectPrivilege::kInternal};
    DBClientBase* previousClient = nullptr;
    ScriptEngine* previous = nullptr;
};

TEST_F(V8ScopeCacheTest, AReturnedScopeIsLentAgainWithoutTheLastUsersGlobals) {
    std::unique_ptr<Scope> first = unittest::v8TestEngine().getPooledScope("cachetest", "where");
    first->setNumber("secret", 7);
    first->setFunction("stolen", "function () { return 1; }");
    EXPECT_TRUE(first->exec("var declared = 'key'; function named() { return 2; }", "user", false, true, true));
    FunctionCacheMap* realCache = &first->functionCache();
    first.reset();
    std::unique_ptr<Scope> second = unittest::v8TestEngine().getPooledScope("cachetest", "where");
    EXPECT_EQ(realCache, &second->functionCache());
    EXPECT_EQ(Undefined, second->type("secret"));
    EXPECT_EQ(Undefined, second->type("stolen"));
    EXPECT_EQ(Undefined, second->type("declared"));
    EXPECT_EQ(Undefined, second->type("named"));
    EXPECT_EQ(Code, second->type("print"));
    std::unique_ptr<Scope> other = unittest::v8TestEngine().getPooledScope("cachetest", "group");
    EXPECT_NE(realCache, &other->functionCache());
}

TEST_F(V8ScopeCacheTest, AScopeThatFailedIsNotKept) {
    std::unique_ptr<Scope> failing = unittest::v8TestEngine().getPooledScope("cachetest", "dbeval");
    FunctionCacheMap* realCache = &failing->functionCache();
    EXPECT_FALSE(failing->exec(")", "bad", false, false, false));
    failing.reset();
    std::unique_ptr<Scope> next = unittest::v8TestEngine().getPooledScope("cachetest", "dbeval");
    EXPECT_TRUE(next->getError().empty());
    (void)realCache;
}

TEST_F(V8ScopeCacheTest, AScopeIsLentTwelveTimesAtMost) {
    std::shared_ptr<Scope> real = std::make_shared<V8Scope>(&unittest::v8TestEngine());
    Scope* const address = real.get();
    scopeCache().release("cachetestcount", std::move(real));
    int lent = 1;
    while (std::shared_ptr<Scope> again = scopeCache().tryAcquire("cachetestcount")) {
        EXPECT_EQ(address, again.get());
        ++lent;
        scopeCache().release("cachetestcount", std::move(again));
    }
    EXPECT_EQ(12, lent);
}

TEST_F(V8ScopeCacheTest, ServerSideScopesCannotLoadFilesNorStartThreads) {
    auto scope = unittest::newTestV8Scope();
    scope->localConnect("cachetest");
    scope->localConnect("cachetest");
    EXPECT_EQ(Undefined, scope->type("load"));
    EXPECT_EQ(Undefined, scope->type("_threadInject"));
    EXPECT_EQ(Undefined, scope->type("_scopedThreadInject"));
    EXPECT_EQ(12512, userAssertionCode([&] { scope->externalSetup(); }));
    EXPECT_EQ("localConnect previously called with name cachetest",
              userAssertionText([&] { scope->localConnect("other"); }));
}

TEST_F(V8ScopeCacheTest, StoredFunctionsRunInAScope) {
    BSONObjBuilder stored;
    stored.append("_id", "triple");
    stored.appendCode("value", "function (x) { return 3 * x; }");
    client.insert("cachetest.system.js", stored.obj());
    Scope::storedFunctionsChanged();
    std::unique_ptr<Scope> scope = unittest::v8TestEngine().getPooledScope("cachetest", "where");
    EXPECT_TRUE(scope->exec("r = triple(2)", "stored", false, true, true));
    EXPECT_EQ(6, scope->getNumber("r"));
}

TEST_F(V8ScopeCacheTest, TheLeastRecentlyReturnedOfElevenIdleScopesGoes) {
    std::vector<Scope*> returned;
    for (int i = 0; i < 11; ++i) {
        auto scope = std::make_shared<V8Scope>(&unittest::v8TestEngine());
        returned.push_back(scope.get());
        scopeCache().release("cachetestpool" + std::to_string(i), std::move(scope));
    }
    EXPECT_EQ(ScopeCache::kMaxIdleScopes, scopeCache().idleCount());
    EXPECT_EQ(nullptr, scopeCache().tryAcquire("cachetestpool0"));
    std::shared_ptr<Scope> newest = scopeCache().tryAcquire("cachetestpool10");
    EXPECT_EQ(returned[10], newest.get());
}

// A pooled scope given back inside a run is lent to another thread at once,
// not at the run's end.
TEST_F(V8ScopeCacheTest, AScopeGivenBackInsideARunIsLentAtOnce) {
    std::optional<CallRun> run(std::in_place);
    std::unique_ptr<Scope> borrowed = unittest::v8TestEngine().getPooledScope("cachetest", "runs");
    ASSERT_TRUE(borrowed->exec("1", "in the run", false, true, true));
    borrowed.reset();
    std::mutex lock;
    std::condition_variable done;
    bool ran = false;
    std::thread other([&] {
        // The thread runs no operation: it takes the idle scope itself.
        std::shared_ptr<Scope> again = scopeCache().tryAcquire("cachetestruns");
        const bool ok = again && again->exec("2", "other thread", false, true, true);
        if (again)
            scopeCache().release("cachetestruns", std::move(again));
        std::lock_guard<std::mutex> lk(lock);
        ran = ok;
        done.notify_all();
    });
    {
        std::unique_lock<std::mutex> lk(lock);
        EXPECT_TRUE(done.wait_for(lk, std::chrono::seconds(60), [&] { return ran; }));
    }
    run.reset();
    other.join();
}

// The thread runs an operation (the fixture's client): a kill of that
// operation ends its running script, and the operation's kill flag stops
// every later script of it.
TEST_F(V8ScopeCacheTest, AKillOfTheRunningOperationEndsItsScript) {
    const unsigned opId = currentClient()->curop()->opNum();
    auto scope = unittest::newTestV8Scope();
    StartSignal signal;
    scope->injectNative("started", signalStarted, &signal);
    std::thread killer([&] {
        {
            std::unique_lock<std::mutex> lk(signal.lock);
            signal.started.wait(lk, [&] { return signal.running; });
        }
        killCurrentOp.kill(opId);
    });
    EXPECT_EQ(16721, userAssertionCode([&] { scope->exec("started(); while (true) {}", "loop", false, false, true); }));
    killer.join();
    scope->reset();
    EXPECT_EQ(13475, userAssertionCode([&] { scope->exec("1", "after", false, false, true); }));
}

// A script asked to run without a limit still ends with its operation's.
TEST_F(V8ScopeCacheTest, AScriptEndsWhenItsOperationRunsOutOfTime) {
    // The scope is made first: making it runs scripts of its own, which a
    // slow machine could not finish within the limit.
    auto scope = unittest::newTestV8Scope();
    CurOp* op = currentClient()->curop();
    op->setMaxTimeMicros(100 * 1000);
    op->ensureStarted();
    ASSERT_NE(0u, op->remainingMaxTimeMicros());
    // The script is ended while it runs (16721), or, when the limit has run
    // out before the script could start (a slow compile on a loaded
    // machine), refused at the start (13475): either way it never runs on.
    const int code = userAssertionCode([&] { scope->exec("while (true) {}", "loop", false, false, true); });
    EXPECT_TRUE(code == 16721 || code == 13475) << code;
    op->setMaxTimeMicros(0);
}

// A new scope, its isolate locked and entered and its context entered, for
// a test that makes script values itself.
struct EnteredTestScope {
    std::unique_ptr<V8Scope> scope = unittest::newTestV8Scope();
    v8::Isolate* const isolate = scope->isolate();
    const v8::Locker locker{isolate};
    const v8::Isolate::Scope isolateScope{isolate};
    const v8::HandleScope handles{isolate};
    const v8::Context::Scope contextScope{scope->context()};
};

// Texts cross into scripts and back by a shortcut where they are ASCII: over
// generated texts of every kind of character, and bytes that are no UTF-8,
// both ways give what the UTF-8 coding alone gives.
TEST(V8ScopeTest, TextsCrossAsTheirUtf8CodingAloneCarriesThem) {
    EnteredTestScope entered;
    V8Scope* const scope = entered.scope.get();
    v8::Isolate* const isolate = entered.isolate;
    const char* const fragments[] = {"a", "Z", "0", " ", "\x7f", "\x01", "\xc3\xa9", "\xc2\x80", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "\xff", "\xc3", "\x80", "\xed\xa0\x80"};
    std::mt19937 random(20261221);
    const int rounds = unittest::differentialCases(3000);
    for (int round = 0; round < rounds; ++round) {
        std::string text;
        const bool asciiOnly = random() % 2 == 0;
        for (int i = static_cast<int>(random() % 90); i > 0; --i)
            text += fragments[random() % (asciiOnly ? 6 : std::size(fragments))];
        SCOPED_TRACE(text);
        const v8::Local<v8::String> decoded =
            v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
                .ToLocalChecked();
        ASSERT_TRUE(scope->v8String(text)->StrictEquals(decoded));
        BSONObjBuilder converted;
        scope->jsValueToBsonElement(converted, "t", decoded, 0, nullptr);
        const v8::String::Utf8Value encoded(isolate, decoded);
        ASSERT_EQ(std::string(*encoded, static_cast<std::size_t>(encoded.length())),
                  converted.obj().firstElement().str());
    }
}

// Numbers cross into scripts by a shortcut where they are whole values of
// 32 bits: over the edges of that range, -0, NaN, the infinities and
// generated values of every size, the shortcut and the conversion of BSON
// doubles and 32-bit integers make the number v8::Number::New makes, the
// same value and the same kind of number.
TEST(V8ScopeTest, NumbersCrossAsV8MakesThem) {
    EnteredTestScope entered;
    V8Scope* const scope = entered.scope.get();
    v8::Isolate* const isolate = entered.isolate;
    constexpr double kMinInt = std::numeric_limits<std::int32_t>::min();
    constexpr double kMaxInt = std::numeric_limits<std::int32_t>::max();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.5,
                                  -0.5,
                                  1e-300,
                                  -1e-300,
                                  kMinInt,
                                  kMinInt - 1,
                                  kMinInt - 0.5,
                                  kMinInt + 0.5,
                                  kMaxInt,
                                  kMaxInt + 1,
                                  kMaxInt + 0.5,
                                  kMaxInt - 0.5,
                                  4294967296.0,
                                  9007199254740993.0,
                                  1e300,
                                  -1e300,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min()};
    std::mt19937_64 random(20261231);
    for (int i = unittest::differentialCases(3000); i > 0; --i) {
        const int kind = static_cast<int>(random() % 3);
        if (kind == 0)
            values.push_back(static_cast<double>(static_cast<std::int64_t>(random()) >> (random() % 64)));
        else if (kind == 1)
            values.push_back(static_cast<double>(static_cast<std::int32_t>(random())) / (1 << (random() % 4)));
        else
            values.push_back(std::bit_cast<double>(random()));
    }
    for (const double value : values) {
        SCOPED_TRACE(std::to_string(value) + (std::signbit(value) ? " (negative)" : ""));
        const v8::Local<v8::Number> plain = v8::Number::New(isolate, value);
        BSONObjBuilder fields;
        fields.append("d", value);
        // Each 32-bit integer a double holds, by its truncation.
        if (std::isfinite(value))
            fields.append("i", static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                   static_cast<std::int64_t>(std::fmod(std::trunc(value), 4294967296.0)))));
        const BSONObj document = fields.obj();
        const v8::Local<v8::Value> made[] = {scope->v8Number(value),
                                             scope->bsonElementToJs(document.getField("d"), false)};
        for (const v8::Local<v8::Value> number : made) {
            ASSERT_TRUE(number->SameValue(plain));
            ASSERT_EQ(plain->IsInt32(), number->IsInt32());
            ASSERT_EQ(plain->IsUint32(), number->IsUint32());
        }
        const BSONElement whole = document.getField("i");
        if (!whole.eoo()) {
            ASSERT_EQ(NumberInt, whole.type());
            ASSERT_TRUE(scope->bsonElementToJs(whole, false)->SameValue(v8::Number::New(isolate, whole.numberDouble())));
        }
    }
}

// What a run of calls that push to the global array "seen" showed: what
// the caller took of the calls, what they saw, and their failure.
struct RecordedCalls {
    std::string taken;
    std::string seen;
    std::string failure;
};

RecordedCalls recordCalls(V8Scope& scope, const char* reset, const std::function<void()>& calls) {
    RecordedCalls recorded;
    scope.exec(reset, "reset", false, true, true);
    try {
        calls();
    } catch (const DBException& e) {
        recorded.failure = std::to_string(e.getCode()) + " " + e.what();
    }
    scope.exec("seenText = seen.join(',')", "read", false, true, true);
    recorded.seen = scope.getString("seenText");
    return recorded;
}

void expectSameCalls(const RecordedCalls& plain, const RecordedCalls& batched) {
    EXPECT_EQ(plain.taken, batched.taken);
    EXPECT_EQ(plain.seen, batched.seen);
    EXPECT_EQ(plain.failure, batched.failure);
}

// The calls of invokeOnEach made inside the engine against the plain
// sequence of invokes: the same receivers seen, in order, writable, the
// same stop after a native function asks for it, the same failure after the
// same calls.
TEST(V8ScopeTest, InvokeOnEachCallsAsASequenceOfInvokes) {
    auto scope = unittest::newTestV8Scope();
    scope->injectNative(
        "stopHere",
        [](const BSONObj&, void* data) {
            static_cast<Scope*>(data)->stopInvokeOnEach();
            return BSONObj();
        },
        scope.get());
    const ScriptingFunction func = scope->createFunction(
        "function() { seen.push(this.n + ':' + (this.o ? this.o.p : '-') + ':' + this.written);"
        " this.written = 1; if (this.n == stopAt) stopHere(); if (this.n == failAt) throw new Error('at ' + this.n);"
        " seen.push(typeof this.written); }");
    std::mt19937 random(20261222);
    for (int round = 0; round < 60; ++round) {
        std::vector<BSONObj> receivers;
        const std::size_t count = random() % 120;
        for (std::size_t i = 0; i < count; ++i) {
            BSONObjBuilder receiver;
            receiver.append("n", static_cast<int>(i));
            if (random() % 2)
                receiver.append("o", BSONObjBuilder().append("p", static_cast<int>(random() % 9)).obj());
            receivers.push_back(receiver.obj());
        }
        const int stopAt = static_cast<int>(random() % (count + 5));
        const int failAt = static_cast<int>(random() % (count + 5));
        SCOPED_TRACE(std::to_string(count) + " receivers, stop at " + std::to_string(stopAt) + ", fail at " +
                     std::to_string(failAt));
        scope->setNumber("stopAt", stopAt);
        scope->setNumber("failAt", failAt);
        const auto run = [&](bool plain) {
            std::size_t calls = 0;
            RecordedCalls outcome = recordCalls(*scope, "seen = []", [&] {
                calls = plain ? scope->Scope::invokeOnEach(func, receivers.data(), receivers.size())
                              : scope->invokeOnEach(func, receivers.data(), receivers.size());
            });
            outcome.taken = std::to_string(calls);
            return outcome;
        };
        expectSameCalls(run(true), run(false));
    }
}

// Lazily read objects made in a row go together: their documents go once
// all of them are collected. An object a script keeps, alone of its batch or
// with its nested objects, reads its own document whole after its batch is
// gone and the others are collected, on both ways of making the objects;
// large documents fill a group sooner.
TEST(V8ScopeTest, ObjectsKeptPastTheirBatchReadTheirOwnDocuments) {
    for (const bool cloned : {true, false}) {
        SCOPED_TRACE(cloned ? "cloned" : "instantiated");
        auto scope = unittest::newTestV8Scope();
        scope->setLazyObjectsCloned(cloned);
        scope->exec("kept = [];", "kept", false, true, true);
        const ScriptingFunction keep = scope->createFunction(
            "function() { if (this._id % 97 == 0) kept.push(this); if (this._id % 89 == 0) kept.push(this.o); }");
        int id = 0;
        for (int batch = 0; batch < 40; ++batch) {
            std::vector<BSONObj> receivers;
            const std::string padding(batch % 4 == 0 ? 40000 : 8, 'p');
            for (int i = 0; i < 25; ++i, ++id)
                receivers.push_back(BSONObjBuilder()
                                        .append("_id", id)
                                        .append("o", BSONObjBuilder().append("p", id).obj())
                                        .append("pad", padding)
                                        .obj());
            ASSERT_EQ(receivers.size(), scope->invokeOnEach(keep, receivers.data(), receivers.size()));
            if (batch % 7 == 6)
                scope->gc();
        }
        scope->gc();
        scope->exec("wrong = 0; ids = 0; ps = 0; kept.forEach(function(d) {"
                    "  if (d.o !== undefined) { ++ids; if (d._id % 97 || d.o.p !== d._id || d.pad.length < 8) ++wrong; }"
                    "  else { ++ps; if (d.p % 89) ++wrong; } });",
                    "check", false, true, true);
        EXPECT_EQ(0, scope->getNumberInt("wrong"));
        EXPECT_EQ(11, scope->getNumberInt("ids"));
        EXPECT_EQ(12, scope->getNumberInt("ps"));
    }
}

// The objects made of a document hold it until they are collected, and no
// longer: once a collection took the objects of many calls (several groups
// of them, the last one open), or once the scope ends without one, the
// caller's reference is the document's only one.
TEST(V8ScopeTest, CollectedObjectsLetTheirDocumentsGo) {
    const BSONObj doc = BSONObjBuilder().append("_id", 1).append("w", "word").obj();
    ASSERT_EQ(1, doc.sharedBuffer()->refCount());
    for (const bool collected : {true, false}) {
        SCOPED_TRACE(collected ? "collected" : "scope ended");
        {
            auto scope = unittest::newTestV8Scope();
            const ScriptingFunction read = scope->createFunction("function() { return this.w.length; }");
            for (int call = 0; call < 3 * 64 + 5; ++call)
                scope->invoke(read, nullptr, &doc);
            EXPECT_EQ(4, scope->getNumberInt("__returnValue"));
            EXPECT_LT(1, doc.sharedBuffer()->refCount());
            if (collected) {
                scope->gc();
                EXPECT_EQ(1, doc.sharedBuffer()->refCount());
            }
        }
        EXPECT_EQ(1, doc.sharedBuffer()->refCount());
    }
}

// String values kept by their bytes against strings made anew at each
// conversion, over generated documents whose string fields repeat from
// more texts than are kept (so that kept strings are replaced), with texts
// of every length around the bound, empty, with a zero byte and not ASCII,
// and as symbols, nested and in arrays: scripts that read, compare,
// change, delete and define the fields and keep values across documents in
// globals (also one that changes String.prototype) answer alike, and what
// they hand back converts to the same documents.
TEST(V8ScopeTest, KeptValueStringsAnswerAsNewStringsOverGeneratedDocuments) {
    // Plain texts, more than are kept, and the texts of every case.
    std::vector<std::string> plainTexts;
    for (int i = 0; i < 6000; ++i)
        plainTexts.push_back("v" + std::to_string(i * 7));
    std::vector<std::string> caseTexts;
    for (int length = 0; length <= 20; ++length)
        caseTexts.push_back(std::string(static_cast<std::size_t>(length), static_cast<char>('a' + length)));
    caseTexts.push_back(std::string("a\0b", 3));
    caseTexts.push_back("\xc3\xa9t\xc3\xa9");
    caseTexts.push_back("\xe6\x97\xa5\xe6\x9c\xac");
    const char* const probes[] = {
        "function() { var r = []; for (var k in this) { var v = this[k]; r.push(k + '=' + typeof v + ':' +"
        " (typeof v === 'string' ? v.length + v : tojson(v))); } return r.join('|'); }",
        "function() { var r = ''; for (var k in this) { var v = this[k]; if (typeof v !== 'string') continue;"
        " seen[v] = (seen[v] || 0) + 1; r += (v === last) + ',' + seen[v] + ',' + (v == String(v)) + ';'; last = v; }"
        " return r; }",
        "function() { this.f0 = this.f0 + 'x'; delete this.f1; this.f2 = this.f3;"
        " Object.defineProperty(this, 'f3', {value: 'd', enumerable: true}); kept.push(this.f4); return this; }",
        "function() { String.prototype.tag = function() { return '<' + this + '>'; };"
        " return [this.f0 && this.f0.tag(), this.o && this.o.s, this.a && this.a.join('/'), typeof this.y].join(); }",
        "function() { var o = Object(this.f0); o.extra = 1;"
        " return [o.extra, Object(this.f0).extra, this.f0 === String(o),"
        " kept.length && kept[kept.length - 1] === this.f4].join(); }",
    };
    const auto answersOf = [&](bool keptStrings) {
        auto scope = unittest::newTestV8Scope();
        scope->setValueStringsKept(keptStrings);
        scope->exec("seen = {}; last = null; kept = [];", "globals", false, true, true);
        std::mt19937 random(20261220);
        // A text comes twice in a row, so that texts are kept in place of
        // others, and one in four is a text of a case.
        std::string repeated;
        int uses = 0;
        const auto text = [&]() -> const std::string& {
            if (uses++ % 2 == 0)
                repeated = random() % 4 == 0 ? caseTexts[random() % caseTexts.size()]
                                             : plainTexts[random() % plainTexts.size()];
            return repeated;
        };
        std::vector<std::string> answers;
        for (const char* probe : probes) {
            const ScriptingFunction func = scope->createFunction(probe);
            std::vector<BSONObj> docs;
            for (int id = 0; id < 12; ++id) {
                BSONObjBuilder doc;
                doc.append("_id", id);
                for (int f = 0; f < 80; ++f)
                    doc.append("f" + std::to_string(f), text());
                doc.appendSymbolString("y", text());
                doc.append("o", BSONObjBuilder().append("s", text()).obj());
                doc.appendArray("a", BSONArrayBuilder().append(text()).append(text()).arr());
                docs.push_back(doc.obj());
            }
            // Each document alone and a batch of them: the two roads of a map.
            for (const BSONObj& doc : docs) {
                scope->invoke(func, nullptr, &doc);
                answers.push_back(scope->type("__returnValue") == Object ? scope->getObject("__returnValue").toString()
                                                                           : scope->getString("__returnValue"));
            }
            EXPECT_EQ(docs.size(), scope->invokeOnEach(func, docs.data(), docs.size()));
            scope->exec("digest = JSON.stringify(seen) + tojson(kept);", "digest", false, true, true);
            answers.push_back(scope->getString("digest"));
        }
        return answers;
    };
    const std::vector<std::string> plain = answersOf(false);
    const std::vector<std::string> kept = answersOf(true);
    ASSERT_EQ(plain.size(), kept.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(plain[i], kept[i]) << "answer " << i;
}

// Kept value strings against strings made anew, over texts of 1 to 20
// bytes in families of 64 that differ in one byte only (the first of one
// family, the last of the next): families share sets, so that a text found
// by fewer than all of its bytes, or put in a set by bytes past its end,
// reads as another text of its family. Each text comes twice in a row, to
// be kept, and later once more in another order.
TEST(V8ScopeTest, KeptValueStringsAreFoundByAllTheirBytes) {
    std::mt19937 random(20261231);
    std::vector<std::string> texts;
    for (int family = 0; family < 256; ++family) {
        std::string stem(1 + random() % 20, ' ');
        for (char& c : stem)
            c = static_cast<char>('a' + random() % 4);
        const std::size_t varied = family % 2 == 0 ? 0 : stem.size() - 1;
        for (int variant = 0; variant < 64; ++variant) {
            stem[varied] = static_cast<char>('0' + variant);
            texts.push_back(stem);
        }
    }
    std::vector<std::string> later = texts;
    std::shuffle(later.begin(), later.end(), random);
    std::vector<std::string> sequence;
    for (const std::string& text : texts) {
        sequence.push_back(text);
        sequence.push_back(text);
    }
    sequence.insert(sequence.end(), later.begin(), later.end());
    constexpr std::size_t kFieldsPerDocument = 100;
    const auto answersOf = [&](bool keptStrings) {
        auto scope = unittest::newTestV8Scope();
        scope->setValueStringsKept(keptStrings);
        const ScriptingFunction func =
            scope->createFunction("function() { var r = []; for (var k in this) r.push(this[k]); return r.join(); }");
        std::vector<std::string> answers;
        for (std::size_t first = 0; first < sequence.size(); first += kFieldsPerDocument) {
            BSONObjBuilder doc;
            for (std::size_t i = first; i < std::min(sequence.size(), first + kFieldsPerDocument); ++i)
                doc.append("f" + std::to_string(i - first), sequence[i]);
            const BSONObj made = doc.obj();
            scope->invoke(func, nullptr, &made);
            answers.push_back(scope->getString("__returnValue"));
        }
        return answers;
    };
    const std::vector<std::string> plain = answersOf(false);
    const std::vector<std::string> kept = answersOf(true);
    ASSERT_EQ(plain.size(), kept.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        std::string expected;
        for (std::size_t f = i * kFieldsPerDocument; f < std::min(sequence.size(), (i + 1) * kFieldsPerDocument); ++f)
            expected += (expected.empty() ? "" : ",") + sequence[f];
        ASSERT_EQ(expected, plain[i]) << "document " << i;
        ASSERT_EQ(plain[i], kept[i]) << "document " << i;
    }
}

// The calls of invokeOnEachGroup made inside the engine against the plain
// sequence of invokes of argument documents: the same keys and values seen,
// in order, the values writable, each call's result the next one's
// "__returnValue" and what afterEach reads, the same failure after the same
// calls, of the function or of afterEach. Every other round hands the engine
// the tuples' values as well, as stepped to by an iterator.
TEST(V8ScopeTest, InvokeOnEachGroupCallsAsASequenceOfInvokes) {
    auto scope = unittest::newTestV8Scope();
    const ScriptingFunction func = scope->createFunction(
        "function(k, vs) { var last = typeof __returnValue === 'undefined' ? '-' : tojson(__returnValue);"
        " seen.push(tojson(k) + '/' + tojson(vs) + '/' + last + '/' + (this === globalThis)); vs.push(vs.length);"
        " if (vs.length == failAt) throw new Error('at ' + tojson(k));"
        " return vs.length % 4 == 0 ? {n: vs.length, first: vs[0]} : vs.length % 4 == 1 ? [vs.length] :"
        " vs.length % 4 == 2 ? vs[0] : 'n' + vs.length; }");
    const char* const values[] = {"{v: 1}", "{v: 2.5}", "{v: 's'}", "{v: null}", "{v: true}",
                                  "{v: {a: 1, b: [1, {c: 'd'}]}}", "{v: [1, [2, 3], {e: 4}]}", "{v: new Date(5)}",
                                  "{v: NumberLong(7)}", "{v: ObjectId('0123456789abcdef01234567')}"};
    const char* const keys[] = {"{k: 1}", "{'0': 's'}", "{'': null}", "{'0': {a: 1}}", "{'0': [1, 2]}"};
    std::mt19937 random(20261223);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::vector<BSONObj>> tuples(random() % 12);
        for (std::vector<BSONObj>& group : tuples) {
            const BSONObj key = fromjson(keys[random() % std::size(keys)]);
            for (std::size_t i = 0, count = 1 + random() % 6; i < count; ++i) {
                BSONObjBuilder tuple;
                tuple.append(key.firstElement());
                tuple.appendAs(fromjson(values[random() % std::size(values)]).firstElement(), "1");
                group.push_back(tuple.obj());
            }
        }
        // Now and then a group of more values than the engine holds in its
        // frame.
        if (round % 8 == 7) {
            std::vector<BSONObj>& group = tuples.emplace_back();
            for (std::size_t i = 0; i < 40; ++i) {
                BSONObjBuilder tuple;
                tuple.append("0", "long");
                tuple.appendAs(fromjson(values[i % std::size(values)]).firstElement(), "1");
                group.push_back(tuple.obj());
            }
        }
        std::vector<std::vector<BSONElement>> stepped(tuples.size());
        std::vector<Scope::TupleGroup> groups;
        for (std::size_t g = 0; g < tuples.size(); ++g) {
            groups.push_back(Scope::TupleGroup{tuples[g].data(), tuples[g].size()});
            if (round % 2 == 0)
                continue;
            for (const BSONObj& tuple : tuples[g]) {
                BSONObjIterator fields(tuple);
                fields.next();
                stepped[g].push_back(fields.next());
            }
            groups.back().values = stepped[g].data();
        }
        const int failAt = static_cast<int>(random() % 10);
        const std::size_t takeFailsAt = random() % 3 == 0 ? random() % (groups.size() + 1) : groups.size();
        SCOPED_TRACE(std::to_string(groups.size()) + " groups, fail at " + std::to_string(failAt) +
                     ", afterEach fails at " + std::to_string(takeFailsAt));
        scope->setNumber("failAt", failAt);
        const auto run = [&](bool plain) {
            std::string taken;
            const auto afterEach = [&](std::size_t i) {
                uassert(0, "afterEach failed", i != takeFailsAt);
                BSONObjBuilder result;
                scope->append(result, "r", "__returnValue");
                taken += std::to_string(i) + result.obj().toString();
            };
            RecordedCalls outcome = recordCalls(*scope, "seen = []; delete __returnValue;", [&] {
                if (plain)
                    scope->Scope::invokeOnEachGroup(func, groups.data(), groups.size(), afterEach);
                else
                    scope->invokeOnEachGroup(func, groups.data(), groups.size(), afterEach);
            });
            outcome.taken = taken;
            return outcome;
        };
        expectSameCalls(run(true), run(false));
    }
}

// A global appended by the engine's own reading of it answers as the base
// scope's append through type and the getters: each type, a conversion that
// throws, a value without a type.
// The result an afterEach appends is the one the global "__returnValue"
// holds, also when the reduce function redefines that global: a getter, a
// value that stays, a global made read-only or one deleted, at a generated
// call, with results of every kind.
TEST(V8ScopeTest, InvokeOnEachGroupAppendsTheReturnValueTheGlobalHolds) {
    // The redefinitions a scope can undo go in one round, at the second,
    // fourth and sixth call; each of the others has a round of its own.
    const std::string rounds[] = {
        "if (calls == 2) Object.defineProperty(globalThis, '__returnValue', {get: function() { return 'kept'; },"
        " configurable: true}); if (calls == 4) Object.defineProperty(globalThis, '__returnValue', {value: 'fixed',"
        " writable: false, configurable: true}); if (calls == 6) delete globalThis.__returnValue",
        "if (calls == 2) Object.defineProperty(globalThis, '__returnValue', {get: function() { return 'got ' + calls; }})",
        "if (calls == 3) Object.defineProperty(globalThis, '__returnValue', {value: 'stays', writable: true})",
        "if (calls == 2) Object.freeze(globalThis)"};
    const char* const results[] = {"vs.length", "'s' + vs.length", "null", "undefined", "true", "vs[0]", "[calls]",
                                   "({c: calls})", "function() { return 1; }", "new Proxy(function() {}, {})"};
    std::mt19937 random(20261220);
    // A scope each road and round: most redefinitions outlast a scope's
    // reset.
    for (const std::string& round : rounds) {
        // Every other result is a text, which the road that takes it from
        // its definition takes.
        const std::string code = "function(k, vs) { ++calls; " + round + "; return calls % 2 ? " +
                                 results[random() % std::size(results)] + " : 'r' + calls; }";
        SCOPED_TRACE(code);
        std::vector<std::vector<BSONObj>> tuples(8);
        for (std::vector<BSONObj>& group : tuples)
            for (std::size_t i = 0, count = 1 + random() % 3; i < count; ++i)
                group.push_back(BSONObjBuilder().append("0", "k").append("1", static_cast<int>(i)).obj());
        std::vector<Scope::TupleGroup> groups;
        for (const std::vector<BSONObj>& group : tuples)
            groups.push_back(Scope::TupleGroup{group.data(), group.size()});
        const auto run = [&](bool plain) {
            auto scope = unittest::newTestV8Scope();
            scope->setNumber("calls", 0);
            const ScriptingFunction func = scope->createFunction(code.c_str());
            std::string taken;
            const auto afterEach = [&](std::size_t i) {
                BSONObjBuilder result;
                try {
                    scope->append(result, "r", "__returnValue");
                    taken += std::to_string(i) + result.obj().toString();
                } catch (const DBException& e) {
                    taken += std::to_string(i) + " failed " + std::to_string(e.getCode());
                }
            };
            if (plain)
                scope->Scope::invokeOnEachGroup(func, groups.data(), groups.size(), afterEach);
            else
                scope->invokeOnEachGroup(func, groups.data(), groups.size(), afterEach);
            return taken;
        };
        EXPECT_EQ(run(true), run(false));
    }
}

TEST(V8ScopeTest, AppendAnswersAsTheBaseScopeAppend) {
    auto scope = unittest::newTestV8Scope();
    const char* const values[] = {
        "7",
        "-0.5",
        "'text'",
        "{a: 1, b: [1, {c: 'd'}], e: new Date(3)}",
        "[1, 'two', {three: 3}]",
        "null",
        "undefined",
        "false",
        "new Date(7000)",
        "new Date(-7.9)",
        "(function() { var d = new Date(5); d.valueOf = function() { throw new Error('no'); }; return d; })()",
        "function() { return 1; }",
        "NumberLong(7)",
        "NumberInt(3)",
        "ObjectId('0123456789abcdef01234567')",
        "/a+/i",
        "Symbol('s')",
        "({get g() { throw new Error('getter'); }})",
        "(function() { var f = function() {}; f.toString = function() { throw new Error('text'); };"
        " return f; })()",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        scope->exec(std::string("x = ") + value, "set", false, true, true);
        const auto appended = [&](bool plain) {
            BSONObjBuilder builder;
            try {
                if (plain)
                    scope->Scope::append(builder, "v", "x");
                else
                    scope->append(builder, "v", "x");
            } catch (const DBException& e) {
                return std::to_string(e.getCode()) + " " + e.what();
            }
            const BSONObj result = builder.obj();
            return std::to_string(result.firstElement().type()) + " " + result.toString();
        };
        EXPECT_EQ(appended(true), appended(false));
    }
}

}  // namespace
}  // namespace telvo
