// The embedded shell-helper scripts: every script compiles, the scopes run
// them in their order, and the helpers that need no database (assertions,
// tojson and printing, the Array, Object and Date helpers, comparison,
// numbers and geometry, the shell commands) give their results. The test
// helpers are only in scopes that can load files.
#include "telvo/scripting/shell_scripts.h"

#include <gtest/gtest.h>

#include <v8.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/logger/log_manager.h"
#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// The value of a script expression as its text ("threw: " and the error's
// text when it throws).
std::string shellValue(V8Scope& scope, const std::string& expression) {
    // The parentheses make an object literal parse as an expression and pass a comma expression to
    // String as one argument, so "assert.eq(1, 1), 'ok'" gives "ok" once the assertion has
    // returned. String also fixes the form of results: an array reads "1,2,3" and a missing value
    // "null" or "undefined". In the catch, a thrown Error adds its own "Error: " after "threw: ",
    // while a thrown string adds only its text, so the expected texts tell the two apart.
    const std::string code = "try { __shellProbe = String((" + expression +
                             ")); } catch (e) { __shellProbe = 'threw: ' + e; }";
    // The script's own try cannot catch a syntax error in the expression, because then the whole
    // text fails to compile; this check is what reports it. It is an EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    EXPECT_TRUE(scope.exec(code, "probe", false, true, false)) << expression << ": " << scope.getError();
    // The probe is a global of the scope that the next call overwrites, so its text has to be read
    // before another expression runs.
    return scope.getString("__shellProbe");
}

// A scope set up as the shell's (external setup): every script has run.
std::unique_ptr<V8Scope> newShellScope() {
    // The connection class is built once start-up ran.
    EXPECT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    auto scope = unittest::newTestV8Scope();
    // Without this step the scope would be like the plain one in ScopesRunTheScriptsInTheirOrder,
    // where friendlyEqual is still undefined.
    scope->externalSetup();
    return scope;
}

// One row of a table: an expression and the exact text shellValue must give for it. The fields are
// std::string so that a row can be put together at run time, as the one with 70 x characters is.
struct ShellScriptCase {
    std::string expression;
    std::string expected;
};

// Rows run in the order given and share one scope, so a global that one row sets is still there
// for the next ones; the TestData row further down relies on this. A row that fails does not stop
// the rest, and its expression is printed with the failure.
void expectShellValues(V8Scope& scope, std::initializer_list<ShellScriptCase> cases) {
    for (const ShellScriptCase& c : cases)
        EXPECT_EQ(c.expected, shellValue(scope, c.expression)) << c.expression;
}

// Uses V8 directly instead of a V8Scope: the scripts are only compiled, not run, so nothing they
// refer to has to exist here.
TEST(ShellScriptsTest, EveryScriptCompilesWhole) {
    // V8 must have its platform before the first isolate is created.
    initializeV8Platform();
    v8::Isolate::CreateParams params;
    // The isolate gets only a raw pointer to the allocator, so this owner has to outlive it; it
    // does, since the isolate is disposed of before the function returns.
    std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    params.array_buffer_allocator = allocator.get();
    v8::Isolate* isolate = v8::Isolate::New(params);
    {
        // The inner block ends the isolate, handle and context scopes before Dispose, which must
        // not run while the isolate is still entered.
        v8::Isolate::Scope isolateScope(isolate);
        v8::HandleScope handles(isolate);
        v8::Local<v8::Context> context = v8::Context::New(isolate);
        v8::Context::Scope contextScope(context);
        for (const JSFile* file : shell_scripts::all) {
            // Cuts off as many characters as the directory prefix has, and the next check puts the
            // prefix back: the two agree only if the name really began with it. For
            // "src/telvo/shell/utils.js" the base is "utils.js". A name shorter than the prefix
            // makes substr throw.
            const std::string base = std::string(file->name).substr(std::string("src/telvo/shell/").size());
            EXPECT_EQ("src/telvo/shell/" + base, file->name);
            // The size leaves out the terminator, so this reads the one byte after the text and
            // requires every script to end in a zero byte there.
            EXPECT_EQ('\0', file->source.rawData()[file->source.size()]) << file->name;
            // A new TryCatch for each file keeps one script's syntax error from being reported
            // against the next.
            v8::TryCatch tryCatch(isolate);
            // The length is passed explicitly, so the conversion does not depend on the terminator
            // checked above.
            v8::Local<v8::String> source =
                v8::String::NewFromUtf8(isolate, file->source.rawData(), v8::NewStringType::kNormal,
                                        static_cast<int>(file->source.size()))
                    .ToLocalChecked();
            v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8(isolate, file->name).ToLocalChecked());
            v8::ScriptCompiler::Source scriptSource(source, origin);
            // Eager compilation parses every function body, so that an error
            // inside a function that nothing calls at load fails too.
            v8::Local<v8::Script> compiled;
            // A failed compile returns an empty MaybeLocal, which ToLocal turns into false. The
            // compiled script itself is not needed afterwards.
            const bool ok = v8::ScriptCompiler::Compile(context, &scriptSource,
                                                        v8::ScriptCompiler::kEagerCompile)
                                .ToLocal(&compiled);
            // gtest evaluates the streamed text only when the check fails. That matters here,
            // because after a successful compile the TryCatch has no message and following the
            // empty handle would crash.
            EXPECT_TRUE(ok) << file->name << ": "
                            << *v8::String::Utf8Value(isolate, tryCatch.Message()->Get()) << " at line "
                            << tryCatch.Message()->GetLineNumber(context).FromMaybe(0);
        }
    }
    isolate->Dispose();
}

// Checks the registration done at start-up first, then what it leads to in the two kinds of scope:
// a plain one, and one that has been through externalSetup.
TEST(ShellScriptsTest, ScopesRunTheScriptsInTheirOrder) {
    const EmbeddedScripts& scripts = embeddedScripts();
    EXPECT_EQ(&shell_scripts::assertJs, scripts.assertScript);
    EXPECT_EQ(&shell_scripts::typesJs, scripts.typesScript);
    // The position in this list is the position in the core array, so adding or moving a script
    // means changing both, along with the bound of the loop below.
    const char* const order[] = {"utils", "utils_sh", "db", "telvo", "mr", "query", "batch_api", "collection"};
    for (int i = 0; i < 8; ++i) {
        // Fatal, because the next line reads the name through this pointer.
        ASSERT_NE(nullptr, scripts.core[i]);
        // For i = 1 the expected name is "src/telvo/shell/utils_sh.js". With a std::string on the
        // left the texts are compared, not the pointers.
        EXPECT_EQ(std::string("src/telvo/shell/") + order[i] + ".js", scripts.core[i]->name);
    }

    // A new scope has the assertions and the value helpers; utils has not
    // run, so a failing comparison ends in a reference error.
    auto plain = unittest::newTestV8Scope();
    // The last row depends on the missing helper: in a shell scope the same call reports that the
    // values are not equal, as AssertionsPassOrFailWithTheirMessages shows.
    expectShellValues(*plain, {
        {"typeof assert.eq", "function"},
        {"typeof tojson", "function"},
        {"typeof Object.extend", "function"},
        {"typeof friendlyEqual", "undefined"},
        {"assert.eq({a: 1}, {a: 2})", "threw: ReferenceError: friendlyEqual is not defined"},
    });
    // The shell's scope has them all.
    auto shell = newShellScope();
    // The _batch_api_module row requires that this name is not visible as a global. The last row
    // joins four typeof results without a separator, hence "function" four times in a row.
    expectShellValues(*shell, {
        {"typeof friendlyEqual", "function"},
        {"typeof shellHelper", "function"},
        {"typeof sh.addTagRange", "function"},
        {"typeof DB.prototype.getCollection", "function"},
        {"typeof DBQuery.prototype.arrayAccess", "function"},
        {"typeof connect", "function"},
        {"typeof MR.emit", "function"},
        {"typeof WriteConcern", "function"},
        {"typeof _batch_api_module", "undefined"},
        {"typeof Thread + typeof ScopedThread + typeof fork + typeof ParallelTester",
         "functionfunctionfunctionfunction"},
    });
}

// Builds the document in C++ so that the values reach tojson through the conversion from BSON,
// which can give another result than a value made in script: the stored int prints as 5, but new
// NumberInt(3) as NumberInt(3).
TEST(ShellScriptsTest, ToJsonShowsEveryValueKind) {
    auto scope = newShellScope();
    const OID oid("0123456789abcdef01234567");
    BSONObjBuilder doc;
    doc.append("double", 1.5);
    doc.append("string", "x\"y");
    doc.append("object", fromjson("{a: 1}"));
    doc.appendArray("array", fromjson("{'0': 1, '1': 'two'}"));
    // The length is 3, so the literal's own terminator is not stored. The bytes 01 02 03 are
    // "AQID" in base64, the text expected below.
    doc.appendBinData("binary", 3, BinDataGeneral, "\x01\x02\x03");
    // A stored undefined comes out as "null", while undefined written in script prints as
    // "undefined"; both rows are in the table.
    doc.appendUndefined("undefined");
    doc.append("oid", oid);
    doc.append("bool", true);
    // 1005 milliseconds after the epoch is 00:00:01.005. The new Date(0) row shows that a whole
    // second is printed without a fraction.
    doc.appendDate("date", Date_t(1005));
    doc.appendNull("null");
    doc.appendRegex("regex", "a.b", "i");
    doc.appendDBRef("dbpointer", "test.c", oid);
    doc.appendCode("code", "function () { return 1; }");
    doc.appendSymbolString("symbol", "sym");
    // Only the function's text is expected back; the scope {k: 1} does not show in the output.
    doc.appendCodeWScope("codeWScope", "function () { return k; }", fromjson("{k: 1}"));
    doc.append("int", 5);
    // The high 32 bits hold the seconds and the low 32 bits the increment, so (2 << 32) | 3 prints
    // as Timestamp(2, 3).
    doc.appendTimestamp("timestamp", (2ULL << 32) | 3);
    doc.append("long", 7LL);
    // Two longs are needed because they print differently: 7 stands bare in NumberLong(7), while
    // this one, which does not fit in 32 bits, is put in quotes.
    doc.append("bigLong", 12345678901234LL);
    doc.appendMinKey("minKey");
    doc.appendMaxKey("maxKey");
    // The sub-object is written into doc's own buffer, so it has to be closed with done() before
    // anything else is appended and before doc.obj() is called.
    BSONObjBuilder dbref(doc.subobjStart("dbref"));
    dbref.append("$ref", "c");
    dbref.append("$id", 4);
    dbref.done();
    scope->setObject("doc", doc.obj(), true);
    expectShellValues(*scope, {
        {"tojson(doc.double)", "1.5"},
        {"tojson(doc.string)", "\"x\\\"y\""},
        {"tojson(doc.object)", "{ \"a\" : 1 }"},
        {"tojson(doc.array)", "[ 1, \"two\" ]"},
        {"tojson(doc.binary)", "BinData(0,\"AQID\")"},
        {"tojson(doc.undefined)", "null"},
        {"tojson(doc.oid)", "ObjectId(\"0123456789abcdef01234567\")"},
        {"tojson(doc.bool)", "true"},
        {"tojson(doc.date)", "ISODate(\"1970-01-01T00:00:01.005Z\")"},
        {"tojson(doc.null)", "null"},
        {"tojson(doc.regex)", "/a.b/i"},
        {"tojson(doc.dbpointer)", "DBPointer(\"test.c\", ObjectId(\"0123456789abcdef01234567\"))"},
        {"tojson(doc.code)", "function () { return 1; }"},
        {"tojson(doc.symbol)", "\"sym\""},
        {"tojson(doc.codeWScope)", "function () { return k; }"},
        {"tojson(doc.int)", "5"},
        {"tojson(doc.timestamp)", "Timestamp(2, 3)"},
        {"tojson(doc.long)", "NumberLong(7)"},
        {"tojson(doc.bigLong)", "NumberLong(\"12345678901234\")"},
        {"tojson(doc.minKey)", "{ \"$minKey\" : 1 }"},
        {"tojson(doc.maxKey)", "{ \"$maxKey\" : 1 }"},
        {"tojson(doc.dbref)", "DBRef(\"c\", 4)"},
        {"tojson(new NumberInt(3))", "NumberInt(3)"},
        {"tojson(undefined)", "undefined"},
        {"tojson(new Date(0))", "ISODate(\"1970-01-01T00:00:00Z\")"},
    });
}

TEST(ShellScriptsTest, ToJsonLaysOutTextsArraysAndObjects) {
    auto scope = newShellScope();
    // The texts are escaped twice, once for C++ and once for JavaScript: 'a\\tb' reaches the
    // script as a\tb, which is a real tab, and tojson must turn it back into a backslash and a t.
    // In the row with 70 x characters the one-line form would be 82 characters long, past the
    // limit, so the line breaks stay. Passing false as the third argument keeps them for a short
    // object too.
    expectShellValues(*scope, {
        {"tojson('a\\tb')", "\"a\\tb\""},
        {"tojson('\\u0001')", "\"\\u0001\""},
        {"tojson('\\\\ \\n \\r \\b \\f')", "\"\\\\ \\n \\r \\b \\f\""},
        {"tojson([])", "[ ]"},
        {"tojson({})", "{ }"},
        {"tojson({a: 1})", "{ \"a\" : 1 }"},
        {"tojson({a: [1, {b: 2}]})", "{ \"a\" : [ 1, { \"b\" : 2 } ] }"},
        // From 80 characters on, the object keeps its lines.
        {"tojson({a: '" + std::string(70, 'x') + "'})", "{\n\t\"a\" : \"" + std::string(70, 'x') + "\"\n}"},
        {"tojson({a: {b: 1}}, '', false)", "{\n\t\"a\" : {\n\t\t\"b\" : 1\n\t}\n}"},
        {"tojsononeline({a: [1, 2]})", "{  \"a\" : [ 1, 2 ]  }"},
        {"tojson(function () { return 2; })", "function () { return 2; }"},
        {"tojson(new Error('bad'))", "Error: bad"},
        {"tojson({tojson: function () { return 'own'; }})", "own"},
        {"tojson(Symbol('s'))", "threw: tojson can't handle type symbol"},
    });
}

TEST(ShellScriptsTest, PrintJsonPrintsTheJsonText) {
    auto scope = newShellScope();
    // The capture has to exist before the script runs, since it is what collects the printed
    // lines.
    unittest::LogCapture output(logger::globalLogManager()->getNamedDomain("javascriptOutput"));
    // Fatal, because the counts below mean nothing if the script did not run.
    ASSERT_TRUE(scope->exec("printjson({a: 1, b: 'x'}); printjsononeline({c: [1]})", "print", false, true, false));
    // Exactly one match is wanted, so a text printed twice fails as well. On failure all captured
    // lines are shown.
    EXPECT_EQ(1, output.count("{ \"a\" : 1, \"b\" : \"x\" }")) << testing::PrintToString(output.lines());
    EXPECT_EQ(1, output.count("{  \"c\" : [ 1 ]  }"));
}

TEST(ShellScriptsTest, ArrayObjectAndDateHelpers) {
    auto scope = newShellScope();
    // Worked values: the average is 12 / 4 = 3. For the deviation the mean is 5, the squared
    // differences add up to 32, and 32 / 8 = 4 has the root 2, so the divisor is the count and not
    // the count less one. ISODate rounds 59.9995 seconds up, which carries past midnight into the
    // next day. An offset is taken off the time: 12:30 at +01:30 is 11:00 UTC, and at -01:00 it is
    // 13:30. An ObjectId's first eight digits are its seconds, so 00000001 gives 1000
    // milliseconds.
    expectShellValues(*scope, {
        {"Array.sum([1, 2, 3.5])", "6.5"},
        {"Array.sum([])", "null"},
        {"Array.sum(['a', 'b'])", "ab"},
        {"Array.avg([1, 2, 3, 6])", "3"},
        {"Array.stdDev([2, 4, 4, 4, 5, 5, 7, 9])", "2"},
        {"Array.unique([1, 2, 1, 3, 2])", "1,2,3"},
        {"Array.contains([1, 2], 2) + ' ' + Array.contains([1, 2], 3)", "true false"},
        // A shallow copy shares nested objects; a deep one does not.
        {"(function () { var src = {a: {b: 1}}; var dst = Object.extend({z: 0}, src);"
         " dst.a.b = 2; return tojson(dst) + ' ' + src.a.b; })()",
         "{ \"z\" : 0, \"a\" : { \"b\" : 2 } } 2"},
        {"(function () { var src = {a: {b: 1}, l: [1, [2]]}; var dst = Object.extend({}, src, true);"
         " dst.a.b = 2; dst.l[1][0] = 3; return tojson(src) + ' ' + Array.isArray(dst.l); })()",
         "{ \"a\" : { \"b\" : 1 }, \"l\" : [ 1, [ 2 ] ] } true"},
        {"(function () { var dst = Object.extend({}, {n: new NumberLong('12345678901234')}, true);"
         " return (dst.n instanceof NumberLong) + ' ' + tojson(dst.n); })()",
         "true NumberLong(\"12345678901234\")"},
        {"tojson(Object.merge({a: 1}, {b: 2}))", "{ \"a\" : 1, \"b\" : 2 }"},
        {"'ab'.pad(4) + '|' + 'ab'.pad(4, true, '-') + '|' + 'abcde'.pad(2)", "  ab|ab--|abcde"},
        {"' x '.ltrim() + '|' + ' x '.rtrim()", "x | x"},
        {"(0.1234).toPercentStr() + ' ' + (7).zeroPad(3)", "12.34% 007"},
        {"RegExp.escape('a.b*c')", "a\\.b\\*c"},
        {"ISODate('2013-11-05T23:59:59.9995Z').tojson()", "ISODate(\"2013-11-06T00:00:00Z\")"},
        {"ISODate('20131105 12:30:00+0130').tojson()", "ISODate(\"2013-11-05T11:00:00Z\")"},
        {"ISODate('2013-11-05T12:30:00-01:00').tojson()", "ISODate(\"2013-11-05T13:30:00Z\")"},
        {"ISODate('not a date')", "threw: invalid ISO date"},
        {"new ObjectId('00000001aaaaaaaaaaaaaaaa').getTimestamp().getTime()", "1000"},
        {"new ObjectId('00000001aaaaaaaaaaaaaaaa').equals(new ObjectId('00000001aaaaaaaaaaaaaaaa'))", "true"},
        {"new Timestamp(4, 5).getTime() + ' ' + new Timestamp(4, 5).getInc()", "4 5"},
        {"new BinData(0, 'AQID').subtype() + ' ' + new BinData(0, 'AQID').length()", "0 3"},
    });
}

TEST(ShellScriptsTest, AssertionsPassOrFailWithTheirMessages) {
    auto scope = newShellScope();
    // A row ending in ", 'ok'" expects the assertion to return. NumberInt(1) counts as equal to 1,
    // and docEq ignores the order of fields. betweenEx leaves out its bounds, so 3 fails between 1
    // and 3. assert.throws hands back what was thrown, here "x". With a condition that stays
    // false, assert.repeat simply returns while assert.soon throws, and assert.soon also takes its
    // condition as script text.
    expectShellValues(*scope, {
        {"assert.eq(1, 1), 'ok'", "ok"},
        {"assert.eq({a: new NumberInt(1)}, {a: 1}), 'ok'", "ok"},
        {"assert.eq({a: 1}, {a: 2}, 'why')", "threw: [{ \"a\" : 1 }] != [{ \"a\" : 2 }] are not equal : why"},
        {"assert(false)", "threw: assert failed"},
        {"assert(false, 'm')", "threw: assert failed : m"},
        {"assert.neq(1, 1, 'm')", "threw: [1] != [1] are equal : m"},
        {"assert.docEq({b: 1, a: 2}, {a: 2, b: 1}), 'ok'", "ok"},
        {"assert.contains(2, {x: 1, y: 2}), 'ok'", "ok"},
        {"assert.contains(3, {x: 1, y: 2}, 'm')", "threw: 3 was not in { \"x\" : 1, \"y\" : 2 } : m"},
        {"assert.lt(2, 1, 'm')", "threw: 2 is not less than 1 : m"},
        {"assert.between(1, 5, 3, 'm')", "threw: 5 is not between 1 and 3 : m"},
        {"assert.betweenEx(1, 3, 3, 'm')", "threw: 3 is not between 1 and 3 : m"},
        {"assert.close(1.00001, 1), 'ok'", "ok"},
        {"assert.throws(function () { throw 'x'; })", "x"},
        {"assert.throws(function () {}, [], 'm')", "threw: did not throw exception: m"},
        {"assert.throws(function () {}, 'text')", "threw: 2nd argument to assert.throws has to be an array, not text"},
        {"assert.isnull(1, 'm')", "threw: supposed to be null (m) was: 1"},
        {"assert.commandWorked({ok: 0}, 'm')", "threw: command failed: { \"ok\" : 0 } : m"},
        {"assert.repeat(function () { return false; }, 'm', 1, 1), 'returned'", "returned"},
        {"assert.soon('false', 'm', 1, 1)", "threw: assert.soon failed: false, msg:m"},
        {"JSON.stringify(sortDoc({b: {d: 1, c: 2}, a: [{f: 1, e: 2}], n: 3}))",
         "{\"a\":[{\"e\":2,\"f\":1}],\"b\":{\"c\":2,\"d\":1},\"n\":3}"},
    });
}

TEST(ShellScriptsTest, ComparisonNumbersGeometryAndShellCommands) {
    auto scope = newShellScope();
    // Worked values: sigFig keeps three digits unless told otherwise, so 1234.5 becomes 1230.
    // Opposite points on the equator are pi apart, so sphereDistance is in radians. A bar of width
    // 4 filled to 0.5 has two signs and two spaces, and 1536 / 1024 is 1.5KiB. The connect rows
    // all expect the arguments to be refused, so they need no server. WriteConcern works without
    // new and fills in the fields that were not given.
    expectShellValues(*scope, {
        {"friendlyEqual({a: new NumberInt(1)}, {a: 1})", "true"},
        {"friendlyEqual({a: 1}, {a: 2})", "false"},
        {"compare(1, 2) + ' ' + compare(2, 2) + ' ' + compare(3, 2)", "-1 0 1"},
        {"[{k: 2}, {k: 1}].sort(compareOn('k'))[0].k", "1"},
        {"Math.sigFig(1234.5)", "1230"},
        {"Math.sigFig(0.012345, 2)", "0.012"},
        {"Geo.distance({x: 0, y: 0}, {x: 3, y: 4})", "5"},
        {"Geo.sphereDistance([10, 20], [10, 20])", "0"},
        {"Geo.sphereDistance([0, 0], [180, 0]) == Math.PI", "true"},
        {"_barFormat([[0.5, '=']], 4)", "[==  ]"},
        {"shellHelper('nope', '')", "threw: no command [nope]"},
        {"shellHelper.show('nonsense')", "threw: don't know how to show [nonsense]"},
        {"rs()", "try rs.help()"},
        {"sh()", "try sh.help();"},
        {"sh.addTagRange('t.c', {a: 1}, {a: 1}, 'tag')", "threw: Error: min and max cannot be the same"},
        {"sh._dataFormat(1536)", "1.5KiB"},
        {"connect('host:99999/test')",
         "threw: Error: Invalid port number \"99999\" in connection string \"host:99999/test\""},
        {"connect('host/')", "threw: Error: Missing database name in connection string \"host/\""},
        {"connect('host:')", "threw: Error: Missing port number in connection string \"host:\""},
        {"connect(':1/test')", "threw: Error: Missing host name in connection string \":1/test\""},
        {"connect('  ')", "threw: Error: Empty connection string"},
        {"connect(5)", "threw: Error: Incorrect type \"number\" for connection string \"5\""},
        {"connect('h/db', 'user')",
         "threw: Error: you specified a user and not a password.  either you need a password, or you're using "
         "the old connect api"},
        {"tojson(WriteConcern())", "{ \"w\" : 1, \"j\" : false, \"wtimeout\" : 0 }"},
        {"new WriteConcern({w: 'majority', wtimeout: 5}).toString()",
         "WriteConcern({ \"w\" : \"majority\", \"j\" : false, \"wtimeout\" : 5 })"},
        {"WriteConcern(true)", "threw: assert failed : w value must be a number or string but was found to be a boolean"},
    });
}

// A text query may only stand for a 24-hexadecimal id: any other text is
// refused instead of running as server-side code ($where).
TEST(ShellScriptsTest, ATextQueryIsOnlyEverAnId) {
    auto scope = newShellScope();
    // The first text has 24 digits and becomes an _id that stays a string, not an ObjectId; the
    // second has 23 and is refused. A function is still accepted and ends up in $where, undefined
    // gives an empty query, an ObjectId is wrapped as _id, and a number is refused.
    expectShellValues(*scope, {
        {"tojson(DBCollection.prototype._massageObject('0123456789abcdef01234567'))",
         "{ \"_id\" : \"0123456789abcdef01234567\" }"},
        {"DBCollection.prototype._massageObject('0123456789abcdef0123456')",
         "threw: Error: a text query must be an id of 24 hexadecimal digits, not \"0123456789abcdef0123456\"; "
         "pass server-side code as a function"},
        {"DBCollection.prototype._massageObject('this.a == 1 || sleep(100000) || true ')",
         "threw: Error: a text query must be an id of 24 hexadecimal digits, not \"this.a == 1 || sleep(100000) "
         "|| true \"; pass server-side code as a function"},
        {"tojson(DBCollection.prototype._massageObject(undefined))", "{ }"},
        {"typeof DBCollection.prototype._massageObject(function () { return true; }).$where", "function"},
        {"tojson(DBCollection.prototype._massageObject(new ObjectId('0123456789abcdef01234567')))",
         "{ \"_id\" : ObjectId(\"0123456789abcdef01234567\") }"},
        {"DBCollection.prototype._massageObject(5)", "threw: don't know how to massage : number"},
    });
}

// The test-suite helpers name the key file, never its contents, and create
// a superuser: they exist only where files can be loaded, and the superuser
// gets no built-in password.
TEST(ShellScriptsTest, TestHelpersAreTheShellsOnlyAndHaveNoBuiltInPassword) {
    auto shell = newShellScope();
    // The order of the rows matters: jsTestName is read before any test data is set, then the next
    // row assigns TestData without var, so it becomes a global that the later rows read. It holds
    // no adminPassword, which is why addAuth throws.
    expectShellValues(*shell, {
        {"typeof jsTest + ' ' + typeof jsTestOptions", "object function"},
        {"jsTestName()", "__unknown_name__"},
        {"(function () { TestData = {keyFile: 'k', keyFileData: 'secret'}; return jsTestOptions().adminPassword; })()",
         "undefined"},
        {"jsTestOptions().authPassword", "undefined"},
        {"jsTestOptions().keyFile", "k"},
        {"jsTestOptions().adminUser", "admin"},
        {"jsTest.addAuth({host: 'localhost:1'})",
         "threw: Error: jsTest.addAuth needs an admin password in the test data (TestData.adminPassword)"},
    });

    // A scope that never loads files: the server's.
    auto server = unittest::newTestV8Scope();
    // Runs the core scripts by hand, in array order, on a scope that has not been through
    // externalSetup. Any helper missing afterwards is therefore missing because of the kind of
    // scope, not because its script was left out.
    for (const JSFile* file : embeddedScripts().core)
        server->execSetup(*file);
    // The friendlyEqual row is the counter-check: it shows that the core scripts did run here, so
    // the undefined names above it are not just the result of an empty scope.
    expectShellValues(*server, {
        {"typeof load", "undefined"},
        {"typeof jsTest + typeof jsTestOptions + typeof jsTestName + typeof setJsTestOption + typeof jsTestLog",
         "undefinedundefinedundefinedundefinedundefined"},
        {"typeof friendlyEqual", "function"},
    });
}

}  // namespace
}  // namespace telvo
