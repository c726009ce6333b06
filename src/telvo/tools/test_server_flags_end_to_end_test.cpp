// telvo_test_server's flags end to end: a wrong flag ends the program with
// exit code 2 naming it, and the flags a running server shows reach what
// it answers over the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/tools/test_server_child_test_support.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::connectTo;
using unittest::TestServer;

// Spelled as a number rather than taken from the server's kExitBadOptionValue, so a change of that
// constant fails these tests.
constexpr int kBadFlagExitCode = 2;
// Serves both as the contents of a key file and as the password the internal user logs in with;
// the two uses have to agree.
constexpr const char* kKey = "abcdef123456";

// Writes a key file into dir and answers its path. The file lives only as long as dir, so the
// TempDir has to outlast the server that reads it. The default mode gives access to the owner
// alone; a test passes other permissions to have the file refused.
std::string writeKeyFile(const unittest::TempDir& dir, const std::string& name, const std::string& contents,
                         std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                             std::filesystem::perms::owner_write) {
    const std::string path = dir.file(name);
    // The temporary stream closes at the end of this statement, so the contents are written out
    // before the mode changes and before a server opens the path.
    std::ofstream(path) << contents;
    // This replaces the whole mode, so the umask has no say in it: owner_read with group_read
    // gives exactly 0440.
    std::filesystem::permissions(path, permissions);
    return path;
}

// Whether the connection authenticates as the internal user with key.
bool authenticatesAsInternalUser(DBClientConnection& connection, const std::string& key) {
    try {
        // The pwd field already holds the digest of user name and key, and digestPassword: false
        // keeps the client from digesting it a second time. This form of auth reports a failure by
        // throwing, which the catch below turns into false. Any DBException counts, so a false by
        // itself does not tell a refused key from a lost connection.
        connection.auth(BSONObjBuilder()
                            .append("mechanism", "TELVODB-CR")
                            .append("db", kInternalUserDb)
                            .append("user", kInternalUserName)
                            .append("pwd", passwordDigest(kInternalUserName, key))
                            .append("digestPassword", false)
                            .obj());
        return true;
    } catch (const DBException&) {
        return false;
    }
}

TEST(TestServerFlagsEndToEndTest, AWrongFlagEndsTheProgramWithTwoNamingIt) {
    unittest::TempDir dir("flags");
    const std::string dbpath = dir.file("data");
    // The text in named is looked for anywhere in standard error: the flag, then the start of the
    // reason.
    struct Case {
        std::vector<std::string> flags;
        std::string named;
    };
    // The key files are written while this list is built, so they exist before the first server
    // starts. The file "open" holds the key that other tests log in with, which leaves its
    // group-read bit as the cause of the refusal. The three bad key files and the missing one give
    // the same message.
    const std::vector<Case> cases = {
        {{"--port", "0", "--dbpath", dbpath, "--bogus"}, "--bogus: unknown flag"},
        {{"--port", "0", "--dbpath", dbpath, "--oplogSize", "0"}, "--oplogSize: expected a whole number"},
        {{"--port", "0", "--dbpath", dbpath, "--slavedelay"}, "--slavedelay: needs a value"},
        {{"--dbpath", dbpath}, "--port: is required"},
        {{"--port", "0", "--dbpath", dbpath, "--setParameter", "noSuchParameter=1"},
         "--setParameter: Illegal --setParameter parameter: \"noSuchParameter\""},
        {{"--port", "0", "--dbpath", dbpath, "--setParameter", "authSchemaVersion=1"},
         "--setParameter: Cannot use --setParameter to set \"authSchemaVersion\" at startup"},
        {{"--port", "0", "--dbpath", dbpath, "--setParameter", "replTestIntervalPercent=0"},
         "--setParameter: Bad value for parameter \"replTestIntervalPercent\""},
        {{"--port", "0", "--dbpath", dbpath, "--keyFile", dir.file("missing")}, "--keyFile: cannot use the key file"},
        {{"--port", "0", "--dbpath", dbpath, "--keyFile",
          writeKeyFile(dir, "open", kKey, std::filesystem::perms::owner_read | std::filesystem::perms::group_read)},
         "--keyFile: cannot use the key file"},
        {{"--port", "0", "--dbpath", dbpath, "--keyFile", writeKeyFile(dir, "short", "abc")},
         "--keyFile: cannot use the key file"},
        {{"--port", "0", "--dbpath", dbpath, "--keyFile", writeKeyFile(dir, "badchar", "abcdef!123456")},
         "--keyFile: cannot use the key file"},
    };
    for (const Case& c : cases) {
        // The cases share one dbpath. That works because a refused flag returns from runServer
        // before openAndListen creates the directory, so no case leaves data to the next.
        const platform::ChildProcessResult result = unittest::runProgram(TELVO_TEST_SERVER_PATH, c.flags);
        EXPECT_EQ(kBadFlagExitCode, result.exitCode) << c.named << "\n" << result.standardError;
        EXPECT_NE(std::string::npos, result.standardError.find(c.named)) << result.standardError;
        EXPECT_EQ(std::string::npos, result.standardOutput.find("listening on port")) << c.named;
        // The lock file is taken before the port is opened, so its absence shows that the server
        // stopped before touching its data.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dbpath) / "telvod.lock")) << c.named;
    }
}

// The server flags over the wire: the parameters through getParameter, the
// command line through getCmdLineOpts, a config server's refusal of a user
// database, the key file through the internal user's authentication.
TEST(TestServerFlagsEndToEndTest, TheServerFlagsReachWhatTheServerAnswers) {
    unittest::TempDir dir("flags");
    // The file ends in a newline, yet the login below uses kKey without one: the line end does not
    // count as part of the key.
    const std::string keyFile = writeKeyFile(dir, "key", std::string(kKey) + "\n");
    TestServer server(dir.file("data"),
                      {"--configsvr", "--shardsvr", "--keyFile", keyFile, "--setParameter", "enableTestCommands=1",
                       "--setParameter", "replTestIntervalPercent=25", "--setParameter", "quiet=true"});
    // A port of 0 means the server never came to listen; stopping here shows its log instead of a
    // failed connect.
    ASSERT_NE(0, server.port()) << server.log();
    DBClientConnection connection;
    connectTo(server, &connection);
    ASSERT_TRUE(authenticatesAsInternalUser(connection, kKey));

    BSONObj parameters;
    ASSERT_TRUE(connection.runCommand(
        "admin", fromjson("{getParameter: 1, enableTestCommands: 1, replTestIntervalPercent: 1, quiet: 1}"),
        parameters))
        << parameters;
    EXPECT_EQ(1, parameters.getField("enableTestCommands").numberInt()) << parameters;
    EXPECT_EQ(25, parameters.getField("replTestIntervalPercent").numberInt()) << parameters;
    EXPECT_TRUE(parameters.getField("quiet").trueValue()) << parameters;

    BSONObj options;
    ASSERT_TRUE(connection.runCommand("admin", fromjson("{getCmdLineOpts: 1}"), options)) << options;
    EXPECT_TRUE(options.getField("parsed").Obj().getField("shardsvr").trueValue()) << options;
    EXPECT_TRUE(options.getField("parsed").Obj().getField("configsvr").trueValue()) << options;
    // The array's fields are named by position. Since --shardsvr is the second flag passed above,
    // --configsvr is at 5 and the entries 0 to 4 come before the test's own flags. Adding an
    // argument ahead of them shifts this index.
    EXPECT_EQ("--shardsvr", options.getField("argv").Obj().getField("6").str()) << options;

    BSONObj created;
    // The insert itself brings no reply; the config server's refusal is read with getLastError on
    // the same connection.
    connection.insert("test.c", BSONObjBuilder().append("_id", 1).obj());
    connection.runCommand("test", fromjson("{getLastError: 1}"), created);
    EXPECT_EQ(14037, created.getField("code").numberInt()) << created;
    EXPECT_EQ(0, server.stop()) << server.log();
}

TEST(TestServerFlagsEndToEndTest, WithoutAKeyFileTheInternalUserCannotAuthenticate) {
    TestServer server;
    DBClientConnection connection;
    connectTo(server, &connection);
    // The same key is accepted by servers started with a key file, so the refusal comes from the
    // lack of one.
    EXPECT_FALSE(authenticatesAsInternalUser(connection, kKey));
    EXPECT_FALSE(authenticatesAsInternalUser(connection, ""));
}

TEST(TestServerFlagsEndToEndTest, AKeyFileAuthenticatesTheInternalUserWithItsKeyOnly) {
    unittest::TempDir dir("flags");
    TestServer server(dir.file("data"), {"--keyFile", writeKeyFile(dir, "key", kKey)});
    DBClientConnection connection;
    connectTo(server, &connection);
    // The wrong key goes first on purpose of order: the login that then succeeds on the same
    // connection shows that this false was a refusal and not a dead connection.
    EXPECT_FALSE(authenticatesAsInternalUser(connection, "another-key"));
    EXPECT_TRUE(authenticatesAsInternalUser(connection, kKey));
}

// The script engine is set up unless --noscripting: eval runs, or answers
// that server-side execution is disabled.
TEST(TestServerFlagsEndToEndTest, EvalRunsUnlessScriptingIsOff) {
    unittest::TempDir dir("flags");
    // Both servers run until the test ends, and each holds the lock file of its data directory, so
    // they need separate ones.
    TestServer scripting(dir.file("scripting"), {});
    DBClientConnection withEngine;
    connectTo(scripting, &withEngine);
    BSONObj ran;
    // The element of args becomes the parameter a, so the reply's retval is 7 * 6 = 42.
    ASSERT_TRUE(withEngine.runCommand("test", fromjson("{eval: 'function (a) { return a * 6; }', args: [7]}"), ran))
        << ran << scripting.log();
    EXPECT_EQ(42, ran.getField("retval").numberInt()) << ran;

    // With this flag runServer skips ScriptEngine::setup and still starts; it is the eval command
    // that answers with the error.
    TestServer withoutScripting(dir.file("noscripting"), {"--noscripting"});
    DBClientConnection withoutEngine;
    connectTo(withoutScripting, &withoutEngine);
    BSONObj refused;
    EXPECT_FALSE(withoutEngine.runCommand("test", fromjson("{eval: 'function () { return 1; }'}"), refused));
    EXPECT_EQ("db side execution is disabled", refused.getField("errmsg").str()) << refused;
}

}  // namespace
}  // namespace telvo
