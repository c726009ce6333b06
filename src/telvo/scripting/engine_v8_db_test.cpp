/*
 * Runs short scripts in V8 scopes and checks what the database access classes do with them,
 * reading results back through script globals or through a second, direct client. The fixture
 * supplies a database, session rights and a scope connected in-process, with the embedded scripts
 * swapped for a small set so that the native classes meet known prototype methods. The remaining
 * tests build their own scopes: one opens a loopback server for the external form, one needs no
 * connection at all, and the death test depends on whether the global initializers ran before a
 * connection template was built.
 */
#include "telvo/scripting/engine_v8_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/commands/command_dispatcher.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// The scope connects to the database part of this name, and several scripts below spell the whole
// name out as a literal, so a change here has to be repeated there.
constexpr const char* kDbAccessNs = "dbaccess.items";

// The parts of the connection scripts the native classes rely on, and
// test-support globals as the shell's utilities define them.
const char kDbAccessConnectionScript[] =
    "Telvo.prototype.getDB = function (name) { return new DB(this, name); };\n"
    "DB.prototype.getCollection = function (name) {\n"
    "    return new DBCollection(this._telvo, this, name, this._name + '.' + name);\n"
    "};\n"
    "DB.prototype.getName = function () { return this._name; };\n"
    "DBCollection.prototype.getCollection = function (name) {\n"
    "    return this._db.getCollection(this._shortName + '.' + name);\n"
    "};\n"
    "DBQuery.prototype.arrayAccess = function (i) { return 'element ' + i; };\n"
    "var jsTestOptions = function () { return {keyFile: 'secret'}; };\n"
    "jsTest = {options: jsTestOptions};\n"
    "TestData = {keyFile: 'secret'};\n";
BSONObj dbAccessDocument(int id) {
    BSONObjBuilder b;
    b.append("_id", id);
    b.append("a", id);
    return b.obj();
}

// Equal field by field, numbers by value (scripts store doubles).
::testing::AssertionResult sameValues(const BSONObj& expected, const BSONObj& actual) {
    if (expected.woCompare(actual) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected.toString() << ", got " << actual.toString();
}

// Static storage matters: SetUp puts the address of this object into the embedded script set,
// which outlives SetUp.
const JSFile kDbAccessConnectionFile = {"dbaccess_connection.js", StringData(kDbAccessConnectionScript)};

// A database, the rights for the session, and a scope connected to the
// database "dbaccess" with the connection script above.
class DBAccessTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // The initializers close the list of prototype manipulators. They have to come before
        // localConnect, which builds a connection template and would otherwise end in fatal
        // assertion 16468.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        previousScripts = embeddedScripts();
        EmbeddedScripts scripts = previousScripts;
        // The loop variable is a reference to the pointer, so the slots of the copied set are
        // really cleared. Just one slot is then filled, and the scope has to connect after the set
        // is installed to get these scripts.
        for (const JSFile*& core : scripts.core)
            core = nullptr;
        scripts.core[3] = &kDbAccessConnectionFile;
        setEmbeddedScripts(scripts);
        scope = unittest::newTestV8Scope();
        scope->localConnect("dbaccess");
    }
    void TearDown() override {
        // The scope owns native connections and cursors that work on the fixture's database, so it
        // is dropped before the scripts are restored and before the base class takes the database
        // down.
        scope.reset();
        setEmbeddedScripts(previousScripts);
        DatabaseTest::TearDown();
    }

    // A failed ASSERT_TRUE leaves just this helper, not the calling test, so the test's later
    // checks still run and may fail as a consequence.
    void run(const std::string& code) {
        ASSERT_TRUE(scope->exec(code, "dbaccess test", false, true, false)) << code << ": " << scope->getError();
    }
    // The message of the Error the code throws, "" when it throws none.
    std::string errorOf(const std::string& code) {
        // A throw skips the assignment of '' and lands in the catch, so a script that throws still
        // counts as a successful exec; a false result points to something the catch could not
        // take, such as a syntax error. The code is pasted in front of a semicolon and may hold
        // several statements. The outcome travels through the global "failure", which the next
        // call overwrites.
        const std::string wrapped = "try { " + code + "; failure = ''; } catch (e) { failure = e.message; }";
        EXPECT_TRUE(scope->exec(wrapped, "dbaccess test", false, true, false)) << scope->getError();
        return scope->getString("failure");
    }
    // Each call's Error message ("" for none).
    struct ScriptCall {
        const char* call;
        const char* error;
    };
    // The calls run in order in the same scope, so globals and prototype changes made by one call
    // are still there for the next.
    void expectErrors(std::initializer_list<ScriptCall> calls) {
        for (const ScriptCall& c : calls)
            EXPECT_EQ(c.error, errorOf(c.call)) << c.call;
    }
    // Reads through the direct client rather than the script's connection, so a check does not
    // depend on the classes under test. Each document is made owned because it has to outlive the
    // cursor it came from. A null cursor gives an empty list.
    std::vector<BSONObj> stored(const BSONObj& query = BSONObj()) {
        std::vector<BSONObj> documents;
        std::unique_ptr<DBClientCursor> cursor = client.query(kDbAccessNs, Query(query));
        while (cursor && cursor->more())
            documents.push_back(cursor->next().getOwned());
        return documents;
    }

    // Being members, these hooks are in place before SetUp connects the scope, and they stay until
    // after TearDown has dropped it. Members are destroyed in reverse order, so the client below
    // also goes before them.
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights{true};
    // Commands on "$cmd" reach the command dispatcher, which asks the
    // authorization manager (authorization off).
    unittest::ScopedGlobalAuthorizationManager authorization{false};
    const unittest::ScopedHook<CommandPath, DispatcherCommandPath> dispatcherPath;
    DBDirectClient client{DirectPrivilege::kInternal};
    EmbeddedScripts previousScripts;
    std::unique_ptr<V8Scope> scope;
};

TEST_F(DBAccessTest, ALocalConnectionIsEmbeddedAndTakesNoArguments) {
    // Connecting leaves the globals "db" and "_telvo" in the scope; the identity check shows that
    // the database object holds that very connection and not another one.
    run("t = new Telvo(); host = t.host; slave = t.slaveOk; dbName = db.getName(); same = db._telvo === _telvo");
    EXPECT_EQ("EMBEDDED", scope->getString("host"));
    EXPECT_FALSE(scope->getBoolean("slave"));
    EXPECT_EQ("dbaccess", scope->getString("dbName"));
    EXPECT_TRUE(scope->getBoolean("same"));
    EXPECT_EQ("local Telvo constructor takes no args", errorOf("new Telvo('x')"));
    EXPECT_EQ("Telvo function is only usable as a constructor", errorOf("Telvo()"));
}

TEST_F(DBAccessTest, ScriptsInsertFindUpdateAndRemove) {
    const std::string ns = std::string("'") + kDbAccessNs + "'";
    run("_telvo.insert(" + ns + ", {_id: 1, a: 1}, 0); _telvo.insert(" + ns + ", {_id: 2, a: 2}, 0);"
        "_telvo.insert(" + ns + ", {_id: 3, a: 3}, 0);");
    ASSERT_EQ(3u, stored().size());

    run("c = _telvo.find(" + ns + ", {a: {$gte: 2}}, {a: 1}, 0, 0, 0, 0); seen = [];"
        "while (c.hasNext()) seen.push(c.next().a); seen = seen.join(',')");
    EXPECT_EQ("2,3", scope->getString("seen"));

    // Starting from a = 1, 2, 3, the first update makes the second document 20 and the
    // multi-update adds 100 to each, giving 101, 120 and 103. The number 1 as fourth argument
    // inserts nothing for _id 9, while true inserts _id 8, which leaves four documents.
    run("_telvo.update(" + ns + ", {_id: 2}, {$set: {a: 20}})");
    run("_telvo.update(" + ns + ", {}, {$inc: {a: 100}}, false, true)");
    run("_telvo.update(" + ns + ", {_id: 9}, {a: 9}, 1)");
    run("_telvo.update(" + ns + ", {_id: 8}, {a: 8}, true)");
    EXPECT_TRUE(sameValues(fromjson("{_id: 2, a: 120}"), stored(fromjson("{_id: 2}")).at(0)));
    EXPECT_TRUE(sameValues(fromjson("{_id: 1, a: 101}"), stored(fromjson("{_id: 1}")).at(0)));
    EXPECT_TRUE(stored(fromjson("{_id: 9}")).empty()) << "only a Boolean true upserts";
    EXPECT_EQ(1u, stored(fromjson("{_id: 8}")).size());

    // Three documents exceed 100 at this point. The string 'yes' is truthy, so one of them goes
    // and three documents remain; the call without a third argument then removes the other two and
    // leaves _id 8.
    run("_telvo.remove(" + ns + ", {a: {$gt: 100}}, 'yes')");
    EXPECT_EQ(3u, stored().size()) << "any truthy justOne removes one";
    run("_telvo.remove(" + ns + ", {a: {$gt: 100}})");
    EXPECT_EQ(1u, stored().size());
    EXPECT_TRUE(sameValues(fromjson("{_id: 8, a: 8}"), stored().at(0)));
}

TEST_F(DBAccessTest, InsertGivesMissingIdsWithoutTouchingArrayElements) {
    const std::string ns = std::string("'") + kDbAccessNs + "'";
    // A single object gets its new _id written back into the script's own object. The elements of
    // an array stay as the script made them, although the stored documents do have ids, as the
    // type check further down shows.
    run("one = {a: 1}; _telvo.insert(" + ns + ", one, 0); oneHasId = one._id !== undefined;"
        "pair = [{b: 1}, {b: 2}]; _telvo.insert(" + ns + ", pair, 0);"
        "pairHasIds = pair[0]._id !== undefined || pair[1]._id !== undefined;");
    EXPECT_TRUE(scope->getBoolean("oneHasId"));
    // The flags apply to arrays: continue-on-error goes past a duplicate.
    run("_telvo.insert(" + ns + ", [{_id: 5}, {_id: 5}, {_id: 6}], 1); _telvo.insert(" + ns +
        ", [{_id: 7}, {_id: 7}, {_id: 8}], 0)");
    EXPECT_EQ(1u, stored(fromjson("{_id: 6}")).size());
    EXPECT_EQ(1u, stored(fromjson("{_id: 7}")).size());
    EXPECT_TRUE(stored(fromjson("{_id: 8}")).empty());
    // Clears the numeric ids 5, 6 and 7 of the flag check. The generated ids are ObjectIds, which
    // a numeric range does not match, so the three documents of the first script stay for the
    // count below.
    client.remove(kDbAccessNs, Query(fromjson("{_id: {$gte: 5}}")));
    EXPECT_FALSE(scope->getBoolean("pairHasIds"));
    const std::vector<BSONObj> documents = stored();
    ASSERT_EQ(3u, documents.size());
    for (const BSONObj& document : documents)
        EXPECT_EQ(ObjectId, document.firstElement().type()) << document;

    // Argument counts and types are refused with an Error before anything is written. The
    // read-only cases set the flag on a fresh connection object, so _telvo stays writable, and the
    // value 1 shows that a truthy flag is enough.
    expectErrors({
        {"_telvo.insert('dbaccess.items', [1, {a: 1}], 0)", "attempted to insert an array of non-object types"},
        {"_telvo.insert('dbaccess.items', [], 0)", "attempted to insert an empty array"},
        {"_telvo.insert('dbaccess.items', 5, 0)", "attempted to insert a non-object"},
        {"_telvo.insert('dbaccess.items', {})", "insert needs 3 args"},
        {"_telvo.remove('dbaccess.items')", "remove needs 2 or 3 args"},
        {"_telvo.remove('dbaccess.items', 1)", "attempted to remove a non-object"},
        {"_telvo.update('dbaccess.items', {})", "update needs at least 3 args"},
        {"_telvo.update('dbaccess.items', 1, {})", "1st param to update has to be an object"},
        {"_telvo.update('dbaccess.items', {}, 1)", "2nd param to update has to be an object"},
        {"_telvo.find('dbaccess.items', {}, {}, 0, 0, 0)", "find needs 7 args"},
        {"_telvo.find('dbaccess.items', 1, {}, 0, 0, 0, 0)", "needs to be an object"},
        {"_telvo.logout()", "logout needs 1 arg"},
        {"_telvo.auth('a', 'b')", "telvoAuth takes 1 object or 3 string arguments"},
        {"_telvo.cursorFromId('dbaccess.items', 5)", "2nd arg must be a NumberLong"},
        {"_telvo.cursorFromId('dbaccess.items', new NumberLong(5), 'x')", "3rd arg must be a js Number"},
        {"t = new Telvo(); t.readOnly = true; t.insert('dbaccess.items', {a: 1}, 0)", "js db in read only mode"},
        {"t = new Telvo(); t.readOnly = 1; t.remove('dbaccess.items', {})", "js db in read only mode"},
        {"t = new Telvo(); t.readOnly = true; t.update('dbaccess.items', {}, {a: 1})", "js db in read only mode"},
    });
    // The count is unchanged, so the refused calls stored and removed nothing. That includes the
    // mixed array, whose second element alone would have been a valid document.
    EXPECT_EQ(3u, stored().size());
}

TEST_F(DBAccessTest, CursorsCountTheirBatchAndHandOutReadOnlyDocuments) {
    for (int id = 0; id < 3; ++id)
        client.insert(kDbAccessNs, dbAccessDocument(id));
    // Three documents arrive in one batch, so the count is 3 before next() and 2 after it. An
    // ordinary document accepts the assignment of 7. One from a readOnly() cursor keeps its 1, and
    // the assignment is ignored without an exception, since run() requires the script to succeed.
    run("c = _telvo.find('dbaccess.items', {}, {}, 0, 0, 0, 0); before = c.objsLeftInBatch(); first = c.next();"
        "after = c.objsLeftInBatch(); first.a = 7; changed = first.a;"
        "r = _telvo.find('dbaccess.items', {_id: 1}, {}, 0, 0, 0, 0).readOnly().next(); r.a = 7; kept = r.a;"
        "p = _telvo.find('dbaccess.items', {_id: 2}, {_id: 0}, 0, 0, 0, 0).next(); fields = Object.keys(p).join();");
    EXPECT_EQ(3, scope->getNumber("before"));
    EXPECT_EQ(2, scope->getNumber("after"));
    EXPECT_EQ(7, scope->getNumber("changed"));
    EXPECT_EQ(1, scope->getNumber("kept"));
    EXPECT_EQ("a", scope->getString("fields"));
}

// A cursor whose connection object the engine already collected reads on
// through that connection.
TEST_F(DBAccessTest, ACursorKeepsItsConnection) {
    for (int id = 0; id < 7; ++id)
        client.insert(kDbAccessNs, dbAccessDocument(id));
    // Once the function returns, no script variable refers to the connection, so the collection
    // below may take its object. With a batch size of 2 the seven documents need several batches,
    // so the loop has to fetch through that connection after the collection; with one big batch
    // the test would prove nothing.
    run("c = (function () { return new Telvo().find('dbaccess.items', {}, {}, 0, 0, 2, 0); })()");
    scope->gc();
    run("n = 0; while (c.hasNext()) { c.next(); ++n; }");
    EXPECT_EQ(7, scope->getNumber("n"));
}

TEST_F(DBAccessTest, ACursorContinuesAServerCursorById) {
    for (int id = 0; id < 5; ++id)
        client.insert(kDbAccessNs, dbAccessDocument(id));
    std::unique_ptr<DBClientCursor> started = client.query(kDbAccessNs, Query(BSONObj()), 0, 0, nullptr, 0, 2);
    ASSERT_TRUE(started && started->more());
    const long long cursorId = started->getCursorId();
    // A zero id would mean that the server kept no cursor open, leaving nothing to continue. Five
    // documents with a batch size of 2 leave three on the server.
    ASSERT_NE(0, cursorId);
    // Without this, destroying the client cursor would also end the server cursor that the script
    // is about to take over.
    started->decouple();
    // A script number is a double and cannot hold each 64-bit id exactly, so the id is passed as
    // two 32-bit halves. An id of 4294967298, which is 2^32 + 2, gives high 1 and low 2. The cast
    // to unsigned keeps the sign bit of a negative id from spreading in the shift.
    const auto high = static_cast<std::uint32_t>(static_cast<unsigned long long>(cursorId) >> 32);
    const auto low = static_cast<std::uint32_t>(cursorId & 0xffffffffULL);
    run("c = _telvo.cursorFromId('dbaccess.items', new NumberLong(0, " + std::to_string(high) + ", " +
        std::to_string(low) + "), 10); n = 0; while (c.hasNext()) { c.next(); ++n; }");
    EXPECT_EQ(3, scope->getNumber("n"));
}

TEST_F(DBAccessTest, DatabaseCollectionAndQueryObjectsCheckTheirArguments) {
    expectErrors({
        {"new DB(_telvo)", "db constructor requires 2 arguments"},
        {"new DB(_telvo, 'a.b')", "[a.b] is not a valid database name"},
        {"new DB(undefined, 'a')", "db initializer called with undefined argument"},
        {"DB(_telvo, 'a b')", "[a b] is not a valid database name"},
        {"new DBCollection(_telvo, db, 'x')", "collection constructor requires 4 arguments"},
        {"new DBCollection(_telvo, db, undefined, 'dbaccess.x')", "collection constructor called with undefined argument"},
        {"new DBQuery(_telvo, db, 'x')", "dbQuery constructor requires at least 4 arguments"},
        {"new DB(_telvo, 'fine')", ""},
        {"DBCollection(_telvo, db, 'x', 'dbaccess.x')", ""},
    });

    // Omitted or unusable arguments fall back to defaults: an undefined query becomes {}, and the
    // text 'ten' as limit becomes 0, as do the missing numbers. In the joined text both null and
    // undefined appear as an empty part, so the expected string does not tell them apart for
    // _fields and _cursor. The helper function can be used before its line because function
    // declarations are hoisted.
    run("q = new DBQuery(_telvo, db, db.items, 'dbaccess.items', undefined, undefined, 'ten');"
        "shape = [tojsonKeys(q), JSON.stringify(q._query), q._fields, q._limit, q._skip, q._batchSize, q._options,"
        "         q._cursor, q._numReturned, q._special].join('|');"
        "function tojsonKeys(o) { return Object.keys(o).join(','); }"
        "full = new DBQuery(_telvo, db, db.items, 'dbaccess.items', {a: 1}, {b: 1}, 1, 2, 3, 4);"
        "fullShape = [full._query.a, full._fields.b, full._limit, full._skip, full._batchSize, full._options].join();"
        "element = q[3];");
    EXPECT_EQ("_telvo,_db,_collection,_ns,_query,_fields,_limit,_skip,_batchSize,_options,_cursor,_numReturned,"
              "_special|{}||0|0|0|0||0|false",
              scope->getString("shape"));
    EXPECT_EQ("1,1,1,2,3,4", scope->getString("fullShape"));
    EXPECT_EQ("element 3", scope->getString("element"));
    // Stands last because it replaces arrayAccess on the prototype for the rest of this scope's
    // life, after which indexed reads on query objects fail.
    EXPECT_EQ("16660 arrayAccess is not a function",
              errorOf("DBQuery.prototype.arrayAccess = 1; new DBQuery(_telvo, db, db.items, 'dbaccess.items')[0]"));
}

TEST_F(DBAccessTest, PropertyReadsOnADatabaseGiveCollections) {
    // An unknown name goes to getCollection and the result is kept, so the second read of "users"
    // gives the same object. On a collection the short names are chained: "archive" under "users"
    // becomes "dbaccess.users.archive". Prototype methods win over collections, a leading
    // underscore gives undefined, and assigning 5 to db.x does not stop db.x from reading as a
    // collection. The keys are listed last, when collections are already cached.
    run("users = db.users; again = db.users; sameObject = users === again; fullName = users._fullName;"
        "archive = db.users.archive._fullName; method = db.getName === DB.prototype.getName;"
        "hidden = db._nothing === undefined; db.x = 5; x = db.x._fullName; listed = Object.keys(db).join()");
    EXPECT_TRUE(scope->getBoolean("sameObject"));
    EXPECT_EQ("dbaccess.users", scope->getString("fullName"));
    EXPECT_EQ("dbaccess.users.archive", scope->getString("archive"));
    EXPECT_TRUE(scope->getBoolean("method"));
    EXPECT_TRUE(scope->getBoolean("hidden"));
    EXPECT_EQ("dbaccess.x", scope->getString("x"));
    EXPECT_EQ("_telvo,_name", scope->getString("listed")) << "cached collections are not enumerable";

    // Each case reads a name not used before. A collection that is already cached, such as
    // "users", would be returned without calling the replaced getCollection.
    EXPECT_EQ("16861 getCollection returned something other than a collection",
              errorOf("DB.prototype.getCollection = function () { return 1; }; db.other"));
    EXPECT_EQ("thrown", errorOf("DB.prototype.getCollection = function () { throw new Error('thrown'); }; db.more"));
    EXPECT_EQ("getCollection is not a function", errorOf("DB.prototype.getCollection = 3; db.last"));
}

// A database name is a value, never script text.
TEST_F(DBAccessTest, ADatabaseNameNeverRunsAsScript) {
    // Pasted between single quotes, this name would read 'x'+(injected=1)+'' and set the global.
    // Getting the exact text back, with "injected" still undefined, shows that it was handled as a
    // plain value.
    const std::string tricky = "x'+(injected=1)+'";
    auto named = unittest::newTestV8Scope();
    named->localConnect(tricky.c_str());
    EXPECT_TRUE(named->exec("n = db._name", "name", false, true, true));
    EXPECT_EQ(tricky, named->getString("n"));
    EXPECT_EQ(Undefined, named->type("injected"));

    auto quoted = unittest::newTestV8Scope();
    // This name is built for double quotes. It also contains blanks, which the database
    // constructor refuses as it does for 'a b', so connecting throws, and the assignment inside
    // the name has still not run.
    EXPECT_THROW(quoted->localConnect("a\");injected = 1;(\""), DBException);
    EXPECT_EQ(Undefined, quoted->type("injected"));
}

// The shell's test helpers carry the harness's password and key file: the
// shell has them, server-side scopes do not.
TEST_F(DBAccessTest, ServerSideScopesHoldNoTestHelpers) {
    // The connection script installed by SetUp defines these three itself, so finding them
    // undefined shows that they do not survive a local connect. The external scope below uses the
    // same script set and keeps them.
    for (const char* name : {"jsTest", "jsTestOptions", "TestData"})
        EXPECT_EQ(Undefined, scope->type(name)) << name;
    auto shell = unittest::newTestV8Scope();
    shell->externalSetup();
    EXPECT_EQ(Object, shell->type("jsTest"));
    EXPECT_EQ(Code, shell->type("jsTestOptions"));
    EXPECT_EQ(Object, shell->type("TestData"));
}

TEST_F(DBAccessTest, AuthenticationFailuresCarryTheirCode) {
    run("out = _telvo.logout('dbaccess'); loggedOut = JSON.stringify(out)");
    EXPECT_EQ("{\"ok\":1}", scope->getString("loggedOut"));
    const std::string byTexts = errorOf("_telvo.auth('dbaccess', 'nobody', 'wrong')");
    const std::string byDocument =
        errorOf("_telvo.auth({mechanism: 'TELVODB-CR', db: 'dbaccess', user: 'nobody', pwd: 'wrong'})");
    // The three-string form and the document form have to fail alike. The message starts with the
    // numeric code and a blank: atoi reads the leading digits, so a text like "16660 arrayAccess
    // is not a function" gives 16660, and a text without a leading number gives 0 and fails the
    // check.
    EXPECT_EQ(byTexts, byDocument);
    EXPECT_NE(std::string::npos, byTexts.find(' ')) << byTexts;
    EXPECT_LT(0, std::atoi(byTexts.c_str())) << byTexts;
}

// Global because the callback is a plain function with no parameter that could carry a counter.
std::atomic<int> dbAccessConnectCallbacks{0};

void countDbAccessConnection(DBClientWithCommands&) {
    ++dbAccessConnectCallbacks;
}

TEST(DBAccessClassesTest, AnExternalConnectionOpensItsHost) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    // Declared before the scope, so the scope and the connection it owns are destroyed while the
    // server still exists.
    LoopbackTestServer server([](const LoopbackRequest&) { return LoopbackAnswer(); });
    ASSERT_TRUE(server.listening());
    auto scope = unittest::newTestV8Scope();
    scope->externalSetup();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    ScriptEngine::setConnectCallback(countDbAccessConnection);
    ASSERT_TRUE(scope->exec("t = new Telvo('" + address + "'); host = t.host; slave = t.slaveOk", "external", false,
                            true, false))
        << scope->getError();
    // Taken out again right after the one connection that is counted, so that later connections do
    // not reach the counter.
    ScriptEngine::setConnectCallback(nullptr);
    EXPECT_EQ(address, scope->getString("host"));
    EXPECT_FALSE(scope->getBoolean("slave"));
    EXPECT_EQ(1, dbAccessConnectCallbacks.load());

    // The length is checked before the call form: without "new", the long host is still reported
    // as too long, while the short address gets the constructor message.
    const std::string longHost(250, 'h');
    const struct {
        std::string call;
        const char* error;
    } refusals[] = {
        {"new Telvo('" + longHost + "')", "string argument too long"},
        {"Telvo('" + longHost + "')", "string argument too long"},
        {"Telvo('" + address + "')", "Telvo function is only usable as a constructor"},
    };
    for (const auto& refusal : refusals) {
        EXPECT_TRUE(scope->exec("try { " + refusal.call + "; failure = ''; } catch (e) { failure = e.message; }",
                                "external", false, true, false));
        EXPECT_EQ(refusal.error, scope->getString("failure")) << refusal.call;
    }
}

// The list of prototype manipulators closes at start-up: a connection class
// is built only after it closed, and nothing registers once it closed. Each
// case runs afresh in a child, before or after the start-up it needs.
TEST(DBAccessClassesDeathTest, ThePrototypeManipulatorListClosesAtStartUp) {
    // In this style the child runs the test binary afresh instead of continuing from a fork. A
    // forked child would inherit a list already closed by earlier tests, and the first case could
    // then not reach assertion 16468.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches its pattern against the child's standard error, so the log line with
    // the assertion number has to go there.
    const unittest::LogToStderr logs;
    EXPECT_DEATH(
        {
            auto scope = unittest::newTestV8Scope();
            scope->externalSetup();
        },
        "Fatal Assertion 16468");
    // Here the initializers run first in the child and close the list, so the registration that
    // follows is the step that ends the process.
    EXPECT_DEATH(
        {
            (void)unittest::runGlobalInitializersOnce();
            registerV8TelvoPrototypeManipulator([](V8Scope&, v8::Local<v8::FunctionTemplate>) {});
        },
        "Fatal Assertion 16467");
}

TEST(DBAccessClassesTest, OnlyConnectedScopesHaveThem) {
    // The scope is neither connected locally nor set up externally. No connection template is
    // built, so this test does not need the global initializers.
    auto scope = unittest::newTestV8Scope();
    for (const char* name : {"Telvo", "DB", "DBCollection", "DBQuery"})
        EXPECT_EQ(Undefined, scope->type(name)) << name;
}

}  // namespace
}  // namespace telvo
