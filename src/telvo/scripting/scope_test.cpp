/*
 * Checks what Scope itself does above the calls a script engine supplies: numbering functions,
 * loading stored functions, running files and copying globals to BSON. RecordingScope plays the
 * engine, so a test calls a base method and then reads the recorded globals, code and
 * compilations. Two fixtures add a temporary directory for execFile and a database for loadStored.
 * The stored-function version is shared by the process, so tests compare it with a value read just
 * before.
 */
#include "telvo/scripting/engine.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/structure/catalog/stored_functions_notifier.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// A scope that records what the base class asks of it: the code it runs,
// the globals it sets and the functions it compiles. Code "fail" does not
// compile; a global whose value is the string "bad" cannot be set.
class RecordingScope final : public Scope {
public:
    using Scope::invoke;

    void reset() override {}
    void init(const BSONObj*) override {}
    void localConnect(const char*) override {}
    void externalSetup() override {}
    BSONObj getObject(const char* field) override {
        // Looking up an unknown name adds an empty element under it, so a later count(name) would
        // be 1.
        return globals[field].Obj().getOwned();
    }
    std::string getString(const char* field) override {
        return globals[field].String();
    }
    bool getBoolean(const char* field) override {
        return globals[field].boolean();
    }
    double getNumber(const char* field) override {
        return globals[field].numberDouble();
    }
    void setElement(const char* field, const BSONElement& e) override {
        // The type is tested first, so String() is not called on a number. The throw comes before
        // either map changes, leaving the field's former value in place.
        uassert(17999, "cannot set", !(e.type() == String && e.String() == "bad"));
        BSONObjBuilder b;
        b.appendAs(e, field);
        // An element only points into its document, so globalDocs keeps the bytes and the element
        // is taken from the stored copy.
        globalDocs[field] = b.obj();
        globals[field] = globalDocs[field].firstElement();
    }
    void setNumber(const char*, double) override {}
    void setString(const char*, StringData) override {}
    void setObject(const char*, const BSONObj&, bool) override {}
    void setBoolean(const char*, bool) override {}
    void setFunction(const char*, const char*) override {}
    int type(const char* field) override {
        return globals[field].type();
    }
    void rename(const char*, const char*) override {}
    std::string getError() override {
        return "";
    }
    bool hasOutOfMemoryException() override {
        return false;
    }
    bool isKillPending() const override {
        return false;
    }
    void gc() override {}
    int invoke(ScriptingFunction, const BSONObj*, const BSONObj*, int, bool, bool, bool) override {
        return 0;
    }
    void injectNative(const char*, NativeFunction, void*) override {}
    // Reports success without running anything, so ran shows file contents as well as statements
    // loadStored issues, such as "delete f".
    bool exec(StringData code, const std::string& name, bool, bool, bool, int) override {
        ran.push_back(code.toString());
        names.push_back(name);
        return true;
    }
    ScriptingFunction createFunctionImpl(const char* code, ScriptingFunction number) override {
        uassert(17998, "does not compile", std::string(code) != "fail");
        // Recorded after the check, so code that fails to compile is absent. The offered number is
        // returned unchanged, which shows the numbering chosen by the base class.
        compiled.push_back(code);
        return number;
    }

    std::map<std::string, BSONObj> globalDocs;
    std::map<std::string, BSONElement> globals;
    std::vector<std::string> ran;
    std::vector<std::string> names;
    std::vector<std::string> compiled;
};

TEST(ScopeTest, ANoticeOfChangedStoredFunctionsMovesTheVersion) {
    const long long version = Scope::lastVersion();
    notifyStoredFunctionsChanged();
    EXPECT_EQ(Scope::lastVersion(), version + 1);
    notifyStoredFunctionsChanged();
    EXPECT_EQ(Scope::lastVersion(), version + 2);
}

TEST(ScopeTest, WritesToStoredFunctionsMoveTheVersionWhateverIsLogged) {
    const struct {
        const char* ns;
        int notices;
    } cases[] = {{"test.system.js", 1}, {"test.c", 0}, {"test.$cmd", 0}, {"admin.system.js", 1}};
    for (const auto& c : cases) {
        // Read anew for each row, so the notices of earlier rows do not add up.
        const long long version = Scope::lastVersion();
        logOp(WriteOpType::kInsert, c.ns, DOC("_id" << 1));
        EXPECT_EQ(Scope::lastVersion(), version + c.notices) << c.ns;
    }
}

TEST(ScopeTest, FunctionsAreNumberedByFirstCompilationAndCachedByText) {
    RecordingScope scope;
    EXPECT_EQ(1u, scope.createFunction("a"));
    EXPECT_EQ(2u, scope.createFunction("b"));
    // The leading comment is dropped before the lookup, so this finds the cached "a" and compiles
    // nothing.
    EXPECT_EQ(1u, scope.createFunction("/* note */a"));
    EXPECT_EQ(2u, scope.createFunction("b"));
    // Only the last byte of an unterminated comment is left as code.
    EXPECT_EQ(3u, scope.createFunction("/* open"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "n"}), scope.compiled);
    // The failed text stays cached: the first call passes on the compile error, the repeat answers
    // 0 instead of throwing. Zero means no function, and invoke with code text turns it into error
    // 10207.
    EXPECT_THROW(scope.createFunction("fail"), UserException);
    EXPECT_EQ(0u, scope.createFunction("fail"));
    try {
        scope.invoke("fail", nullptr, nullptr);
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(10207, e.getCode());
    }
}

TEST(ScopeTest, CodeTextHelpers) {
    const struct {
        const char* code;
        bool hasReturn;
    } returns[] = {
        {"return x", true},   {"a; return(x)", true}, {"'return' x", false}, {"returnx", false},
        {"return1", false},   {"xreturn y", false},   {"no word", false},    {"return", true},
        {"\"a\" return", true},
    };
    // The word must stand alone: "return(x)" counts, "returnx" and "return1" do not. A quoted
    // 'return' is no match, yet a quoted string before a real one does not hide it.
    for (const auto& row : returns)
        EXPECT_EQ(row.hasReturn, hasJSReturn(row.code)) << row.code;

    EXPECT_STREQ("x", jsSkipWhiteSpace("  // note\n  x"));
    EXPECT_STREQ("", jsSkipWhiteSpace("  // only a comment"));

    EXPECT_TRUE(isFunctionDefinition("function (x) { return x; }"));
    EXPECT_TRUE(isFunctionDefinition("function(x) {}"));
    EXPECT_FALSE(isFunctionDefinition("functionX"));
    EXPECT_FALSE(isFunctionDefinition("function"));
}

// Code 0 marks accepted text. Lengths 23 and 25 give 10448, while 24 characters ending in "g" give
// 10430.
TEST(ScopeTest, ObjectIdTextIsTwentyFourHexDigits) {
    const struct {
        std::string text;
        int code;
    } rows[] = {
        {"0123456789abcdefABCDEF01", 0},
        {"0123456789abcdefABCDEF0", 10448},
        {"0123456789abcdefABCDEF012", 10448},
        {"0123456789abcdefABCDEF0g", 10430},
    };
    for (const auto& row : rows) {
        try {
            Scope::validateObjectIdString(row.text);
            // Reached when validation did not throw, so a row that expects an error fails here
            // instead of passing unnoticed.
            EXPECT_EQ(0, row.code) << row.text;
        } catch (const UserException& e) {
            EXPECT_EQ(row.code, e.getCode()) << row.text;
        }
    }
}

TEST(ScopeTest, AppendCopiesAGlobalByItsType) {
    RecordingScope scope;
    const BSONObj values = fromjson("{d: 1.5, s: 'x', o: {a: 1}, b: true, n: null, i: 3, l: {$numberLong: '4'}, "
                                    "r: /x/}");
    for (BSONObjIterator it(values); it.hasMore();) {
        const BSONElement e = it.next();
        scope.setElement(e.fieldName(), e);
    }
    BSONObjBuilder b;
    for (const char* name : {"d", "s", "o", "b", "n", "i", "l"})
        scope.append(b, name, name);
    // Comparing bytes makes types and order count: the int 3 must not come back as the double 3.0,
    // nor the long 4 as an int.
    EXPECT_TRUE(fromjson("{d: 1.5, s: 'x', o: {a: 1}, b: true, n: null, i: 3, l: {$numberLong: '4'}}")
                    .binaryEqual(b.obj()));
    // A regular expression is BSON type 11, which append refuses; the type number ends the
    // message.
    BSONObjBuilder refused;
    try {
        scope.append(refused, "r", "r");
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(10206, e.getCode());
        EXPECT_STREQ("can't append type from: 11", e.what());
    }
}

// Gives each test its own randomly named directory, so tests running at once do not see one
// another's files, and removes it with its contents.
class ScopeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("scope-file-%%%%%%%%");
        boost::filesystem::create_directories(dir);
    }
    void TearDown() override {
        boost::filesystem::remove_all(dir);
    }
    std::string write(const std::string& name, const std::string& text) {
        const boost::filesystem::path path = dir / name;
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path.string(), std::ios::binary) << text;
        return path.string();
    }
    boost::filesystem::path dir;
};

TEST_F(ScopeFileTest, ADirectoryRunsItsScriptFilesOnly) {
    RecordingScope scope;
    const std::string script = write("a.js", "x = 1");
    write("notes.txt", "not code");
    EXPECT_TRUE(scope.execFile(dir.string(), false, true));
    EXPECT_EQ((std::vector<std::string>{"x = 1"}), scope.ran);
    EXPECT_EQ((std::vector<std::string>{script}), scope.names);
}

TEST_F(ScopeFileTest, MissingPathsAndEmptyDirectoriesRunNothing) {
    RecordingScope scope;
    EXPECT_FALSE(scope.execFile((dir / "missing.js").string(), false, true));
    // An empty directory fails like a missing path, but one holding just a file that is no script
    // succeeds with nothing run.
    EXPECT_FALSE(scope.execFile(dir.string(), false, true));
    write("notes.txt", "not code");
    EXPECT_TRUE(scope.execFile(dir.string(), false, true));
    EXPECT_TRUE(scope.ran.empty());
}

TEST_F(ScopeFileTest, AnInterpreterLineIsSkippedUpToItsNewline) {
    RecordingScope scope;
    // Without a newline the interpreter line takes up the whole file: execFile succeeds and exec
    // is not called.
    EXPECT_TRUE(scope.execFile(write("only.js", "#!/bin/sh"), false, true));
    EXPECT_TRUE(scope.ran.empty());
    EXPECT_TRUE(scope.execFile(write("code.js", "#!/bin/sh\nx = 2"), false, true));
    EXPECT_EQ((std::vector<std::string>{"\nx = 2"}), scope.ran);
}

class StoredFunctionsTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        previous = Scope::setStoredFunctionsClient(&client);
    }
    void TearDown() override {
        // Scope holds a plain pointer to client, so the former one is put back while this
        // fixture's member still exists.
        Scope::setStoredFunctionsClient(previous);
        DatabaseTest::TearDown();
    }
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights{true};
    DBDirectClient client{DirectPrivilege::kInternal};
    DBClientBase* previous = nullptr;
};

TEST_F(StoredFunctionsTest, LoadsOncePerVersionAndDeletesWhatWentAway) {
    client.insert("test.system.js", fromjson("{_id: 'f', value: 1}"));
    client.insert("test.system.js", fromjson("{_id: 'g', value: 2}"));
    RecordingScope scope;
    // With no local database set, true lets the load do nothing quietly, while false makes it
    // throw.
    scope.loadStored(true);
    EXPECT_TRUE(scope.globals.empty());
    EXPECT_THROW(scope.loadStored(false), UserException);

    scope.setLocalDB("test");
    scope.loadStored();
    EXPECT_EQ(1, scope.globals.count("f"));
    EXPECT_EQ(1, scope.globals.count("g"));
    // The scope does not know that its recorded globals were cleared. They stay empty after the
    // next load, which shows that an unchanged version sets nothing again.
    scope.globals.clear();
    scope.loadStored();
    EXPECT_TRUE(scope.globals.empty());

    client.remove("test.system.js", fromjson("{_id: 'g'}"));
    // f still exists, but setElement refuses "bad"; g is gone from the collection. loadStored does
    // not pass on the refusal and deletes both globals, so neither old function stays callable.
    client.update("test.system.js", fromjson("{_id: 'f'}"), fromjson("{_id: 'f', value: 'bad'}"));
    Scope::storedFunctionsChanged();
    scope.loadStored();
    EXPECT_EQ((std::vector<std::string>{"delete f", "delete g"}), scope.ran);
}

TEST_F(StoredFunctionsTest, AFailedLoadIsTriedAgainAtTheNextUse) {
    client.insert("test.system.js", fromjson("{_id: 5, value: 1}"));
    RecordingScope scope;
    scope.setLocalDB("test");
    Scope::storedFunctionsChanged();
    // The second round must fail like the first: a failed load does not count as done for this
    // version.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            scope.loadStored();
            FAIL();
        } catch (const UserException& e) {
            EXPECT_EQ(10209, e.getCode());
            EXPECT_STREQ("name has to be a string: _id: 5", e.what());
        }
    }
    client.remove("test.system.js", BSONObj());
    // The name is a string this time but there is no value to set, hence 10210 rather than 10209.
    client.insert("test.system.js", fromjson("{_id: 'h'}"));
    try {
        scope.loadStored();
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(10210, e.getCode());
    }
}

}  // namespace
}  // namespace telvo
