// The tool's connection mode end to end: telvoadmin against the loopback
// test server, both built programs run as child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/platform/child_process.h"
#include "telvo/tools/test_server_child_test_support.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::connectTo;
using unittest::kServerPassword;
using unittest::kServerUser;
using unittest::TestServer;

constexpr int kKilled = unittest::kKilledServerExitCode;

// The writes a server acknowledged, by namespace: each _id was inserted
// and then made durable by a getLastError with j: true that answered
// without an error.
using Ledger = std::map<std::string, std::set<int>>;

// Inserts count documents into ns with _ids from firstId on, asks for the
// journal commit, and records them in the ledger once it is acknowledged.
void insertAcknowledged(DBClientConnection& connection, const std::string& ns, int firstId, int count,
                        Ledger* ledger) {
    for (int id = firstId; id < firstId + count; ++id)
        connection.insert(ns, BSONObjBuilder().append("_id", id).append("pad", std::string(100, 'p')).obj());
    BSONObj reply;
    connection.runCommand(ns.substr(0, ns.find('.')), fromjson("{getLastError: 1, j: true}"), reply);
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    ASSERT_EQ(Null, reply.getField("err").type()) << reply.toString();
    for (int id = firstId; id < firstId + count; ++id)
        (*ledger)[ns].insert(id);
}

std::set<int> storedIds(DBClientConnection& connection, const std::string& ns) {
    std::set<int> ids;
    std::unique_ptr<DBClientCursor> cursor = connection.query(ns, Query());
    while (cursor && cursor->more())
        ids.insert(cursor->next().getField("_id").numberInt());
    return ids;
}

std::string lockFileText(const std::filesystem::path& dbpath) {
    return unittest::testServerFileText((dbpath / "telvod.lock").string());
}

TEST(TestServerEndToEndTest, TheToolConnectsAndTheServerEndsInOrderOnSigterm) {
    TestServer server;
    const platform::ChildProcessResult run = unittest::runTool({"--host", server.host(), "--upgradeCheck"});
    EXPECT_NE(std::string::npos, run.standardOutput.find("connected to: " + server.host())) << run.standardOutput;
    // In connection mode the check reads the default data path, which this
    // machine does not have: a file-system error, run result -1.
    EXPECT_EQ(255, run.exitCode) << run.standardError;
    EXPECT_NE(std::string::npos, run.standardError.find("error: ")) << run.standardError;
    EXPECT_EQ(0, server.stop()) << server.log();
    EXPECT_NE(std::string::npos, server.log().find("dbexit: ")) << server.log();
}

// A server whose parent is killed (a test program that crashed, say) ends
// in order by itself: here the parent is a shell that started it in the
// background and is killed before it could wait for it.
TEST(TestServerEndToEndTest, AServerWhoseParentIsKilledEndsInOrder) {
    unittest::TempDir dir("orphan");
    const std::string log = dir.file("server.log");
    platform::BackgroundChild parent(
        "/bin/sh",
        {"sh", "-c", "\"$0\" --port 0 --dbpath \"$1\" >\"$2\" 2>&1 & wait", TELVO_TEST_SERVER_PATH,
         dir.file("data"), log},
        dir.file("shell.log"));
    ASSERT_TRUE(parent.started());
    ASSERT_TRUE(unittest::waitUntilPaced(
        [&] { return unittest::testServerFileText(log).find("listening on port ") != std::string::npos; },
        unittest::kPortLineWait))
        << unittest::testServerFileText(log);
    parent.kill();
    EXPECT_TRUE(unittest::waitUntilPaced(
        [&] { return unittest::testServerFileText(log).find("dbexit: really exiting now") != std::string::npos; }))
        << unittest::testServerFileText(log);
    EXPECT_NE(std::string::npos,
              unittest::testServerFileText(log).find("the process that started this server has ended; ending"));
}

TEST(TestServerEndToEndTest, CommandsAnswerOverTheMessagingPort) {
    TestServer server;
    DBClientConnection connection;
    std::string errmsg;
    ASSERT_TRUE(connection.connect(HostAndPort("127.0.0.1", std::stoi(server.host().substr(10))), errmsg)) << errmsg;
    const auto run = [&](const char* db, const char* json) {
        BSONObj reply;
        connection.runCommand(db, fromjson(json), reply);
        return reply.getOwned();
    };
    EXPECT_EQ("help for: count count objects in collection", run("test", "{count: 'c', help: 1}").getField("help").str());
    const BSONObj unknown = run("test", "{nosuch: 1}");
    EXPECT_EQ("no such cmd: nosuch", unknown.getField("errmsg").str());
    EXPECT_EQ(59, unknown.getField("code").numberInt());
    EXPECT_EQ("maxTimeMS is out of range", run("test", "{ping: 1, maxTimeMS: -1}").getField("errmsg").str());
    const BSONObj status = run("admin", "{serverStatus: 1, metrics: 0}");
    EXPECT_EQ(1.0, status.getField("ok").numberDouble());
    EXPECT_FALSE(status.hasFieldNamed("metrics"));
    EXPECT_TRUE(status.hasFieldNamed("opcounters"));
    const BSONObj connections = status.getField("connections").embeddedObject();
    EXPECT_LE(1, connections.getField("current").numberInt()) << status.toString();
    EXPECT_LE(1, connections.getField("totalCreated").numberLong()) << status.toString();
    EXPECT_EQ("Linux", run("admin", "{hostInfo: 1}").getFieldByDottedPath("os.type").str());
    EXPECT_EQ(NumberInt, run("admin", "{features: 1}").getField("oidMachine").type());
    EXPECT_TRUE(run("admin", "{getParameter: '*'}").hasFieldNamed("logLevel"));
    EXPECT_TRUE(run("admin", "{setParameter: 1, logLevel: 0}").hasFieldNamed("was"));
    connection.insert("test.c", fromjson("{_id: 1}"));
    connection.insert("test.c", fromjson("{_id: 1}"));
    const BSONObj gle = run("test", "{getLastError: 1, w: 1}");
    EXPECT_EQ(11000, gle.getField("code").numberInt()) << gle.toString();
    EXPECT_EQ(1.0, gle.getField("ok").numberDouble());
    // An unreplicated server refuses to wait for more members, error or not.
    connection.insert("test.c", fromjson("{_id: 1}"));
    const BSONObj unreplicated = run("test", "{getLastError: 1, w: 2}");
    EXPECT_EQ(0.0, unreplicated.getField("ok").numberDouble()) << unreplicated.toString();
    EXPECT_EQ("cannot use 'w' > 1 when a host is not replicated", unreplicated.getField("errmsg").str());
    EXPECT_EQ(0, server.stop()) << server.log();
}

// The largest reply document a server sends, in bytes.
constexpr int kLargestReplyDocument = 16793600;

// A command whose reply document is past the size limit gets the error
// reply that names the refused size (10334), and the same connection
// answers the next command; a reply of exactly the limit is sent.
TEST(TestServerEndToEndTest, ACommandReplyPastTheSizeLimitIsAnErrorReplyOnALiveConnection) {
    TestServer server;
    DBClientConnection connection;
    connectTo(server, &connection);
    constexpr int kPadBytes = 1024 * 1024;
    constexpr int kPaddedPlaces = 17;
    for (int id = 0; id < kPaddedPlaces; ++id)
        connection.insert("test.places", BSONObjBuilder()
                                             .append("_id", id)
                                             .append("loc", fromjson("{x: 0, y: 0}"))
                                             .append("pad", std::string(kPadBytes, 'p'))
                                             .obj());
    connection.ensureIndex("test.places", fromjson("{loc: '2d'}"));
    // The bytes of {retval: <string>, ok: 1.0} beside the string's own.
    constexpr int kEvalReplyOverhead = 30;
    const auto evalOfLength = [](int length) {
        return BSONObjBuilder()
            .append("$eval", "function () { return new Array(" + std::to_string(length + 1) + ").join('x'); }")
            .append("nolock", true)
            .obj();
    };
    struct Case {
        BSONObj command;
        bool sent;
    };
    const Case cases[] = {
        {evalOfLength(kLargestReplyDocument - kEvalReplyOverhead), true},
        {evalOfLength(kLargestReplyDocument - kEvalReplyOverhead + 1), false},
        {fromjson("{geoNear: 'places', near: [0, 0]}"), false},
    };
    for (const Case& c : cases) {
        // The reply as it came, an error reply included.
        std::unique_ptr<DBClientCursor> cursor = connection.query("test.$cmd", Query(c.command), 1);
        ASSERT_TRUE(cursor && cursor->more()) << c.command.firstElement().fieldName();
        const BSONObj reply = cursor->next().getOwned();
        EXPECT_EQ(c.sent, reply.getField("ok").trueValue())
            << c.command.firstElement().fieldName() << " -> " << reply.getField("$err");
        if (c.sent) {
            EXPECT_EQ(kLargestReplyDocument, reply.objsize());
        } else {
            EXPECT_EQ(10334, reply.getField("code").numberInt()) << reply.getField("$err");
            EXPECT_TRUE(reply.getField("$err").str().starts_with("BSONObj size: ")) << reply.getField("$err");
        }
        BSONObj ping;
        EXPECT_TRUE(connection.runCommand("admin", fromjson("{ping: 1}"), ping)) << ping;
    }
    EXPECT_EQ(0, server.stop()) << server.log();
}

// A repair through the server works in its data directory and keeps the
// database's documents.
TEST(TestServerEndToEndTest, RepairDatabaseRepairsInTheDataDirectory) {
    TestServer server;
    DBClientConnection connection;
    connectTo(server, &connection);
    Ledger ledger;
    insertAcknowledged(connection, "test.repaired", 0, 10, &ledger);
    BSONObj reply;
    EXPECT_TRUE(connection.runCommand("test", fromjson("{repairDatabase: 1}"), reply)) << reply;
    EXPECT_EQ(ledger["test.repaired"], storedIds(connection, "test.repaired"));
    for (const auto& entry : std::filesystem::directory_iterator(server.dbpath()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("_repairDatabase_")) << entry.path();
    EXPECT_EQ(0, server.stop()) << server.log();
}

TEST(TestServerEndToEndTest, TheShutdownCommandEndsTheServerInOrder) {
    TestServer server;
    DBClientConnection connection;
    std::string errmsg;
    ASSERT_TRUE(connection.connect(HostAndPort("127.0.0.1", server.port()), errmsg)) << errmsg;
    BSONObj reply;
    connection.runCommand("test", fromjson("{shutdown: 1}"), reply);
    EXPECT_EQ("shutdown may only be run against the admin database.", reply.getField("errmsg").str());
    // A successful shutdown sends no reply: the connection ends instead.
    try {
        connection.runCommand("admin", fromjson("{shutdown: 1}"), reply);
    } catch (const DBException&) {
    }
    EXPECT_EQ(0, server.wait()) << server.log();
    EXPECT_NE(std::string::npos, server.log().find("terminating, shutdown command received")) << server.log();
    EXPECT_NE(std::string::npos, server.log().find("dbexit: shutdown called")) << server.log();
}

TEST(TestServerEndToEndTest, NothingListeningEndsTheToolWith255) {
    int freePort = 0;
    {
        TestServer server;
        freePort = std::stoi(server.host().substr(std::string("127.0.0.1:").size()));
        server.stop();
    }
    const std::string host = "127.0.0.1:" + std::to_string(freePort);
    const platform::ChildProcessResult run = unittest::runTool({"--host", host, "--upgradeCheck"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_NE(std::string::npos, run.standardError.find("couldn't connect to [" + host + "]")) << run.standardError;
}

TEST(TestServerEndToEndTest, WithAuthorizationOnlyALoggedInUserReadsAndWrites) {
    TestServer server(true);
    DBClientConnection connection;
    std::string errmsg;
    ASSERT_TRUE(connection.connect(HostAndPort("127.0.0.1", std::stoi(server.host().substr(10))), errmsg)) << errmsg;
    try {
        connection.findOne("test.c", Query());
        ADD_FAILURE() << "a query before logging in was answered";
    } catch (const DBException& e) {
        EXPECT_NE(std::string::npos, e.toString().find("\"not authorized for query on test.c\", code: 13"))
            << e.toString();
    }
    connection.insert("test.c", fromjson("{_id: 100}"));
    EXPECT_EQ("not authorized for insert on test.c", connection.getLastError());

    EXPECT_FALSE(connection.auth("test", kServerUser, "not-the-password", errmsg));
    EXPECT_TRUE(connection.auth("test", kServerUser, kServerPassword, errmsg)) << errmsg;
    EXPECT_EQ(1, connection.findOne("test.c", Query()).getField("_id").numberInt());
    connection.insert("test.c", fromjson("{_id: 100}"));
    EXPECT_EQ("", connection.getLastError());
    EXPECT_EQ(0, server.stop()) << server.log();
}

TEST(TestServerEndToEndTest, TheToolLogsInAndRuns) {
    TestServer server(true);
    const platform::ChildProcessResult run = unittest::runTool(
        {"--host", server.host(), "-u", kServerUser, "-p", kServerPassword, "--authenticationDatabase", "test"});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    EXPECT_NE(std::string::npos, run.standardOutput.find("connected to: " + server.host())) << run.standardOutput;
    EXPECT_EQ(0, server.stop()) << server.log();
    EXPECT_NE(std::string::npos, server.log().find(" authenticate db: test ")) << server.log();
    EXPECT_EQ(std::string::npos, server.log().find("Failed to authenticate")) << server.log();
}

TEST(TestServerEndToEndTest, AWrongPasswordEndsTheToolWith255AndShowsNoPassword) {
    TestServer server(true);
    const std::string wrongPassword = "wrong-password-7319";
    const platform::ChildProcessResult run = unittest::runTool(
        {"--host", server.host(), "-u", kServerUser, "-p", wrongPassword, "--authenticationDatabase", "test"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_NE(std::string::npos, run.standardError.find("auth failed")) << run.standardError;
    EXPECT_EQ(0, server.stop()) << server.log();
    const std::string digests[] = {passwordDigest(kServerUser, wrongPassword),
                                   passwordDigest(kServerUser, kServerPassword)};
    for (const std::string& output : {run.standardOutput, run.standardError, server.log()}) {
        EXPECT_EQ(std::string::npos, output.find(wrongPassword)) << output;
        for (const std::string& digest : digests)
            EXPECT_EQ(std::string::npos, output.find(digest)) << output;
    }
    EXPECT_NE(std::string::npos, server.log().find("Failed to authenticate u@test")) << server.log();
}

// A server killed over its data directory leaves its journal and an old
// lock file; the next server over the directory replays the journal and
// holds every write the killed one acknowledged as journaled, and after a
// replay it journals again, so a second kill loses nothing either.
TEST(TestServerEndToEndTest, ARestartAfterAKillHoldsEveryJournaledWrite) {
    unittest::TempDir dir("killed");
    const std::filesystem::path dbpath = dir.path() / "data";
    Ledger ledger;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TestServer server(dbpath, {});
        ASSERT_NE(0, server.port()) << server.log();
        if (run > 0) {
            EXPECT_NE(std::string::npos, server.log().find("recover begin")) << server.log();
        }
        DBClientConnection connection;
        connectTo(server, &connection);
        for (int batch = 0; batch < 2; ++batch) {
            insertAcknowledged(connection, "test.c", run * 1000 + batch * 50, 50, &ledger);
            // A database the run makes: its files are created through the journal.
            insertAcknowledged(connection, "run" + std::to_string(run) + ".docs", batch * 10, 10, &ledger);
        }
        EXPECT_EQ(kKilled, server.kill());
        EXPECT_NE("", lockFileText(dbpath));
    }

    TestServer restarted(dbpath, {});
    ASSERT_NE(0, restarted.port()) << restarted.log();
    EXPECT_NE(std::string::npos, restarted.log().find("recover begin")) << restarted.log();
    DBClientConnection connection;
    connectTo(restarted, &connection);
    for (const auto& [ns, ids] : ledger)
        EXPECT_EQ(ids, storedIds(connection, ns)) << ns;
    EXPECT_EQ(0, restarted.stop()) << restarted.log();
    EXPECT_EQ("", lockFileText(dbpath));
}

// Without the journal an unclean stop cannot be mended: the server refuses
// the directory with the lock file's message and ends through the orderly
// exit with its code, not with an escaped exception.
TEST(TestServerEndToEndTest, WithoutTheJournalAnUncleanStopIsRefusedInOrder) {
    struct Case {
        const char* name;
        // The arguments of the server that is killed.
        std::vector<std::string> killedArguments;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing journaled",
         {"--nojournal"},
         {"Unclean shutdown detected.", ": 12596 old lock file"}},
        {"a journal left",
         {},
         {"Error: journal files are present in journal directory, yet starting without journaling enabled.",
          ": 13597 can't start without --journal enabled when journal/ files are present"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unittest::TempDir dir("unclean");
        const std::filesystem::path dbpath = dir.path() / "data";
        {
            TestServer killed(dbpath, c.killedArguments);
            DBClientConnection connection;
            connectTo(killed, &connection);
            connection.insert("test.c", fromjson("{_id: 1}"));
            BSONObj reply;
            connection.runCommand("test", fromjson("{getLastError: 1}"), reply);
            EXPECT_EQ(Null, reply.getField("err").type()) << reply.toString();
            EXPECT_EQ(kKilled, killed.kill());
        }
        TestServer refused(dbpath, {"--nojournal"});
        EXPECT_EQ(0, refused.port());
        EXPECT_EQ(kExitLockFileNotTaken, refused.wait()) << refused.log();
        const std::string log = refused.log();
        for (const std::string& text : c.expected)
            EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
        EXPECT_NE(std::string::npos, log.find("dbexit: ")) << log;
        EXPECT_EQ(std::string::npos, log.find("terminate called")) << log;
    }
}

}  // namespace
}  // namespace telvo
