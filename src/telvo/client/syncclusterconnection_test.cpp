/*
 * Runs a SyncClusterConnection against scripted loopback servers and checks what each was asked,
 * in what order, and what the caller gets back as result, exception or log line. A scripted server
 * reduces each request to a short kind text, appends it to its list under a lock and picks the
 * reply from its fields. A test sets those fields, calls the connection and then compares the
 * lists. The fixture supplies three servers and connects on request; tests that need another
 * number of servers, or a refusing port without the fixture, build their own set.
 */
#include "telvo/client/syncclusterconnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using client_test::Asked;
using client_test::commandReply;
using unittest::thrownException;

// A scripted config server: it answers resetError, getlasterror (the one
// right after resetError is the readiness check, any other the durability
// check) and help, serves a query on "config.x" with one document, and
// records every request. Tests change the answers through its fields.
class ScriptedConfigServer {
public:
    // The handler keeps a pointer to this object, which the mutex member makes non-copyable. The
    // server is the last member initialized, so the lock, the list and the script fields exist
    // before a request can arrive.
    ScriptedConfigServer()
        : server([this](const LoopbackRequest& r) { return answer(client_test::readRequest(r)); }) {}

    // What each request kind is answered with; a missing entry is {ok: 1}.
    std::string readinessError;  // the "err" of the readiness getLastError
    // Passes the durability check as it stands, and its n of 1 on every server makes an update's
    // counts agree. The server's threads read the script fields without the lock, so change them
    // only between calls on the connection.
    std::string durabilityReply = "{ok: 1, n: 1, fsyncFiles: 1}";
    // The lockType in the help reply: 1 makes the connection treat the command as a write, 0 as a
    // read. A name missing here gets a failed help reply.
    std::map<std::string, int> lockTypes = {{"drop", 1}, {"ping", 0}};
    // Affects "drop" itself but not its help request, so the connection can still learn the lock
    // type before the write breaks.
    bool closeOnCommand = false;

    // The request kinds received, in order: a command's name, or
    // "insert"/"update"/"remove", or "query <ns>".
    std::vector<std::string> seen() const {
        // Returns a copy, because the server's threads may append while the test reads.
        std::lock_guard<std::mutex> lk(_mutex);
        return _seen;
    }
    // Counts writes received, whether or not they were answered. The match is on the whole text,
    // so "drop help" is not a write.
    int writesSeen() const {
        int n = 0;
        for (const std::string& s : seen())
            n += s == "insert" || s == "update" || s == "remove" || s == "drop";
        return n;
    }
    std::string host() const {
        return server.hostText();
    }

private:
    // Declared before the server, so that they outlive its threads: the
    // server's destructor joins them, and until then they record requests.
    mutable std::mutex _mutex;
    std::vector<std::string> _seen;

public:
    LoopbackTestServer server;

private:
    // Runs on the server's threads. The request is recorded before its reply is sent, so a client
    // that holds a reply can rely on the list containing that request.
    LoopbackAnswer answer(const Asked& a) {
        LoopbackAnswer out;
        std::string kind;
        if (a.op == dbInsert)
            kind = "insert";
        else if (a.op == dbUpdate)
            kind = "update";
        else if (a.op == dbDelete)
            kind = "remove";
        else if (a.op == dbQuery && a.ns.find(".$cmd") != std::string::npos)
            kind = a.command();
        else
            kind = "query " + a.ns;
        bool afterReset = false;
        {
            std::lock_guard<std::mutex> lk(_mutex);
            // Must look at the last entry before this request is appended. In resetError,
            // getlasterror, insert, getlasterror the first getlasterror finds "resetError" and is
            // the readiness check; the second finds "insert" and is the durability check.
            afterReset = !_seen.empty() && _seen.back() == "resetError";
            _seen.push_back(kind + (a.query.hasFieldNamed("help") ? " help" : ""));
        }
        // Insert, update and remove messages get no reply; the client learns their outcome from a
        // later getlasterror.
        if (a.op != dbQuery)
            return out;
        // Comes before the tests on the command's name, since a help request carries that same
        // name: {drop: ..., help: ...} must yield a lock type and not run or close anything.
        if (a.query.hasFieldNamed("help")) {
            auto found = lockTypes.find(kind);
            out.replies.push_back(found == lockTypes.end()
                                      ? commandReply("{ok: 0, errmsg: 'no such cmd'}")
                                      : commandReply("{ok: 1, lockType: " + std::to_string(found->second) + "}"));
        } else if (kind == "getlasterror") {
            // Three outcomes: the durability reply unless resetError came just before, then a null
            // err when readinessError is empty, else that text as err. The text is placed between
            // single quotes, so it must not contain one.
            out.replies.push_back(commandReply(!afterReset ? durabilityReply
                                                          : readinessError.empty()
                                                                ? "{ok: 1, err: null}"
                                                                : "{ok: 1, err: '" + readinessError + "'}"));
        } else if (kind == "drop" && closeOnCommand) {
            // The client sees the connection end without a reply, although the drop is already on
            // the list.
            out.close = true;
        } else if (kind.rfind("query ", 0) == 0) {
            // The document names the answering server, which lets a test tell which one served a
            // read.
            out.replies.push_back(client_test::replyFrame({fromjson("{_id: 1, from: '" + host() + "'}")}));
        } else {
            out.replies.push_back(commandReply("{ok: 1}"));
        }
        return out;
    }
};

// How a server connection to s prints itself.
std::string syncClusterServerText(const ScriptedConfigServer& s) {
    // Durability failures and toString use this longer form; the divergence log and
    // UpdateNotTheSame use the bare host text.
    return s.host() + " (127.0.0.1)";
}


class SyncClusterConnectionTest : public ::testing::Test {
protected:
    // A second call destroys the earlier connection, so a reference from the first must no longer
    // be used.
    SyncClusterConnection& connect() {
        _conn = std::make_unique<SyncClusterConnection>(a.host(), b.host(), c.host());
        return *_conn;
    }
    int writesAnywhere() const {
        return a.writesSeen() + b.writesSeen() + c.writesSeen();
    }

    // Declared before _conn, so the connection is destroyed while its servers still run.
    ScriptedConfigServer a, b, c;
    std::unique_ptr<SyncClusterConnection> _conn;
};

TEST_F(SyncClusterConnectionTest, WriteRunsThePhasesOnEveryServerInStep) {
    SyncClusterConnection& conn = connect();
    conn.insert("config.x", fromjson("{_id: 1}"));
    // The first two entries are the readiness check, then comes the write, and the last
    // getlasterror is the durability check.
    const std::vector<std::string> expected = {"resetError", "getlasterror", "insert", "getlasterror"};
    for (const ScriptedConfigServer* s : {&a, &b, &c})
        EXPECT_EQ(s->seen(), expected);
    // The recorded durability reply answers without another exchange.
    EXPECT_EQ(conn.getLastErrorDetailed().toString(), fromjson(a.durabilityReply).toString());
    // Still four entries, so getLastErrorDetailed sent nothing.
    EXPECT_EQ(a.seen().size(), expected.size());
}

TEST_F(SyncClusterConnectionTest, AFailedReadinessCheckWritesNothingAnywhere) {
    // The last server is the one that fails: the first two have already passed by then, so a write
    // total of zero shows that every check precedes the first write.
    c.readinessError = "not ready";
    SyncClusterConnection& conn = connect();
    struct Case {
        std::function<void()> write;
        int code;
        std::string prefix;
    };
    // One case for each write path, told apart by code and prefix. Two documents take the batched
    // path, and findOne counts as a write here because the help reply gives drop lock type 1.
    const std::vector<Case> cases = {
        {[&] { conn.insert("config.x", fromjson("{_id: 1}")); }, 8003,
         "SyncClusterConnection::insert prepare failed:  "},
        {[&] { conn.insert("config.x", {fromjson("{_id: 1}"), fromjson("{_id: 2}")}); }, 16744,
         "SyncClusterConnection::insert (batched) prepare failed:  "},
        {[&] { conn.remove("config.x", fromjson("{_id: 1}")); }, 8020,
         "SyncClusterConnection::remove prepare failed:  "},
        {[&] { conn.update("config.x", fromjson("{_id: 1}"), fromjson("{$set: {a: 1}}")); }, 8005,
         "SyncClusterConnection::update prepare failed:  "},
        {[&] { conn.findOne("config.$cmd", fromjson("{drop: 'x'}")); }, 13104,
         "SyncClusterConnection::findOne prepare failed:  "},
    };
    for (const Case& k : cases) {
        const auto e = thrownException(k.write);
        ASSERT_TRUE(e) << k.prefix;
        EXPECT_EQ(e->code, k.code);
        // rfind with position 0 matches only at the start, so this tests that the message begins
        // with the prefix.
        EXPECT_EQ(e->message.rfind(k.prefix, 0), 0u) << e->message;
        EXPECT_NE(e->message.find(c.host()), std::string::npos) << e->message;
        EXPECT_NE(e->message.find(":not ready"), std::string::npos) << e->message;
    }
    EXPECT_EQ(writesAnywhere(), 0);
}

TEST_F(SyncClusterConnectionTest, AStoppedServerFailsTheWriteAndNothingIsWritten) {
    unittest::LogCapture logs;
    const RefusingLoopbackPort refusing;
    const std::string down = refusing.hostText();
    // A refused connection does not make the constructor throw; it is logged, and the server then
    // fails the readiness check of the first write.
    SyncClusterConnection conn(a.host(), down, c.host());
    EXPECT_EQ(logs.count("SyncClusterConnection connect fail to: " + down + " errmsg: "), 1);
    const auto e = thrownException([&] { conn.insert("config.x", fromjson("{_id: 1}")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 8003);
    EXPECT_NE(e->message.find(down), std::string::npos) << e->message;
    EXPECT_EQ(a.writesSeen() + c.writesSeen(), 0);
}

TEST_F(SyncClusterConnectionTest, DurabilityRepliesAreJudgedPerServer) {
    struct Case {
        std::string reply;
        bool ok;
        std::string errorText;  // after the reply in the failure message
    };
    // As the table shows, ok: 0 fails even with fsyncFiles present. A syncMillis of -1 fails on
    // its own but passes beside waited, even at 0, or fsyncFiles; a syncMillis of 0 passes alone.
    const std::vector<Case> cases = {
        {"{ok: 1}", true, ""},
        {"{ok: 1, syncMillis: -1}", false, ""},
        {"{ok: 0, fsyncFiles: 3}", false, "cmd failed: "},
        {"{ok: 1, syncMillis: -1, waited: 0}", true, ""},
        {"{ok: 1, syncMillis: -1, fsyncFiles: 2}", true, ""},
        {"{ok: 1, syncMillis: 0}", true, ""},
    };
    SyncClusterConnection& conn = connect();
    for (const Case& k : cases) {
        // Only the middle server's reply varies, on one connection, so a failed case must leave
        // nothing behind that affects the next.
        b.durabilityReply = k.reply;
        const auto e = thrownException([&] { conn.remove("config.x", fromjson("{_id: 1}")); });
        EXPECT_EQ(!e, k.ok) << k.reply;
        if (e) {
            EXPECT_EQ(e->code, 8001);
            // A space follows the reply even when there is no error text, so the message for
            // syncMillis: -1 ends in a space.
            EXPECT_EQ(e->message, "SyncClusterConnection write op failed: " + syncClusterServerText(b) + ": " + fromjson(k.reply).toString() + " " +
                                      k.errorText);
        }
    }
}

TEST_F(SyncClusterConnectionTest, TwoFailingServersShareOneMessage) {
    a.durabilityReply = "{ok: 0}";
    c.durabilityReply = "{ok: 0}";
    SyncClusterConnection& conn = connect();
    const auto e = thrownException([&] { conn.remove("config.x", fromjson("{_id: 1}")); });
    ASSERT_TRUE(e);
    // The entries follow each other in connection order with no separator but the space that ends
    // "cmd failed: ". The middle server passed and is not named.
    EXPECT_EQ(e->message, "SyncClusterConnection write op failed: " + syncClusterServerText(a) + ": { ok: 0 } cmd failed: " +
                              syncClusterServerText(c) + ": { ok: 0 } cmd failed: ");
    // Every server was written and every reply is kept.
    EXPECT_EQ(writesAnywhere(), 3);
}

TEST_F(SyncClusterConnectionTest, DifferingCountsRaiseUpdateNotTheSame) {
    // All three replies pass the durability check, so only the differing n, 1 against 0, can raise
    // the exception.
    c.durabilityReply = "{ok: 1, n: 0}";
    SyncClusterConnection& conn = connect();
    try {
        conn.update("config.x", fromjson("{_id: 1}"), fromjson("{$set: {a: 1}}"));
        FAIL() << "no exception";
    } catch (const UpdateNotTheSame& e) {
        EXPECT_EQ(e.getCode(), 8017);
        // The middle server agrees with the first, so gle2 is the reply of the third server, the
        // one that differs.
        EXPECT_EQ(std::string(e.what()),
                  "update not consistent  ns: config.x query: { _id: 1 } update: { $set: { a: 1 } } gle1: " +
                      fromjson(a.durabilityReply).toString() + " gle2: { ok: 1, n: 0 }");
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[2].first, c.host());
        EXPECT_EQ(e[2].second.toString(), "{ ok: 1, n: 0 }");
    }
}

TEST_F(SyncClusterConnectionTest, ArgumentChecksComeBeforeAnyServerIsAsked) {
    SyncClusterConnection& conn = connect();
    struct Case {
        std::function<void()> write;
        int code;
    };
    // Each case breaks one rule: the batch is refused though its second document has an _id, and
    // "nodot" comes with a valid document so that only the namespace is at fault.
    const std::vector<Case> cases = {
        {[&] { conn.update("config.x", fromjson("{x: 1}"), fromjson("{x: 2}"), true); }, 13120},
        {[&] { conn.insert("config.x", fromjson("{x: 1}")); }, 13119},
        {[&] { conn.insert("config.x", {fromjson("{x: 1}"), fromjson("{_id: 2}")}); }, 16743},
        {[&] { conn.insert("config.system.indexes", {fromjson("{x: 1}"), fromjson("{x: 2}")}); }, 16743},
        {[&] { conn.insert("nodot", fromjson("{_id: 1}")); }, 16886},
        {[&] { conn.getMore("config.x", 5); }, 10022},
    };
    for (const Case& k : cases) {
        const auto e = thrownException(k.write);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, k.code);
    }
    EXPECT_TRUE(a.seen().empty());
    // The index collection takes a document without an _id.
    EXPECT_NO_THROW(conn.insert("config.system.indexes", fromjson("{x: 1}")));
    // The vector is spelled out because braces around one document would also fit the
    // single-document overload. One document passes here, while the batch of two above is refused.
    EXPECT_NO_THROW(conn.insert("config.system.indexes", std::vector<BSONObj>{fromjson("{x: 1}")}));
}

TEST_F(SyncClusterConnectionTest, WriteCommandsRunEverywhereAndReadCommandsOnTheFirstAnswering) {
    SyncClusterConnection& conn = connect();
    // query refuses a command that takes a write lock, while runCommand below carries it out on
    // all servers.
    const auto refused = thrownException([&] { conn.query("config.$cmd", fromjson("{drop: 'x'}")); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 13054);
    EXPECT_EQ(refused->message, "write $cmd not supported in SyncClusterConnection::query for:drop");

    BSONObj info;
    EXPECT_TRUE(conn.runCommand("config", fromjson("{drop: 'x'}"), info));
    for (const ScriptedConfigServer* s : {&b, &c})
        EXPECT_EQ(s->seen(), (std::vector<std::string>{"resetError", "getlasterror", "drop", "getlasterror"}));
    // The help exchange for "drop" happened once, on the first server.
    EXPECT_EQ(a.seen().front(), "drop help");

    EXPECT_TRUE(conn.runCommand("config", fromjson("{ping: 1}"), info));
    EXPECT_TRUE(conn.runCommand("config", fromjson("{ping: 1}"), info));
    // The four entries are those of the drop; neither ping reached the second server.
    EXPECT_EQ(b.seen().size(), 4u);
    int pingHelps = 0;
    for (const std::string& s : a.seen())
        pingHelps += s == "ping help";
    // Two pings but one help request: the lock type is remembered by command name after the first
    // successful reply.
    EXPECT_EQ(pingHelps, 1);
}

// A failed help reply must not be cached, or a command would stay unusable after one bad answer;
// the second attempt therefore sends help again.
TEST_F(SyncClusterConnectionTest, AFailedHelpIsAskedAgain) {
    SyncClusterConnection& conn = connect();
    for (int attempt = 0; attempt < 2; attempt++) {
        const auto e = thrownException([&] { conn.query("config.$cmd", fromjson("{unknownCmd: 1}")); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 13053);
    }
    EXPECT_EQ(a.seen(), (std::vector<std::string>{"unknownCmd help", "unknownCmd help"}));
}

TEST_F(SyncClusterConnectionTest, ReadsGoToTheFirstServerThatAnswers) {
    unittest::LogCapture logs;
    const RefusingLoopbackPort refusing;
    const std::string down = refusing.hostText();
    SyncClusterConnection conn(down, b.host(), c.host());
    // Declared after the connection, so the cursor is destroyed first, as it must be.
    std::unique_ptr<DBClientCursor> cursor = conn.query("config.x", BSONObj());
    ASSERT_TRUE(cursor);
    ASSERT_TRUE(cursor->more());
    EXPECT_EQ(cursor->next().getField("from").str(), b.host());
    EXPECT_EQ(logs.count("query failed to: "), 1);
    EXPECT_TRUE(c.seen().empty());
}

TEST_F(SyncClusterConnectionTest, AServerFailingDuringTheWriteIsReportedWithTheDivergence) {
    // The server passes the readiness check and fails only at the write itself, when the first
    // server has already been written.
    b.closeOnCommand = true;
    SyncClusterConnection& conn = connect();
    unittest::LogCapture logs;
    BSONObj info;
    EXPECT_TRUE(thrownException([&] { conn.runCommand("config", fromjson("{drop: 'x'}"), info); }));
    // The failing server is listed as not written, together with the one after it that was never
    // reached.
    EXPECT_EQ(logs.count("SyncClusterConnection command drop failed on " + b.host() + ", written on [" +
                         a.host() + "], not written on [" + b.host() + "," + c.host() + "]"),
              1);
    EXPECT_EQ(c.writesSeen(), 0);
}

TEST(SyncClusterConnectionUnacknowledgedTest, AnUpdateThatMissesAServerIsReported) {
    ScriptedConfigServer a, c;
    const RefusingLoopbackPort refusing;
    const std::string down = refusing.hostText();
    SyncClusterConnection conn(a.host(), down, c.host());
    // With write concern 0 the update skips both checks, and a failing server does not stop the
    // loop: the third server, after the refused one, is still sent the update.
    conn.setWriteConcern(0);
    unittest::LogCapture logs;
    EXPECT_THROW(conn.update("config.x", fromjson("{_id: 1}"), fromjson("{$set: {a: 1}}")), std::exception);
    // Every reachable server still got the update, without any check.
    for (const ScriptedConfigServer* s : {&a, &c}) {
        // Nothing is read back after an unacknowledged update, so it may still be on its way when
        // the call returns.
        EXPECT_TRUE(unittest::waitUntil([s] { return !s->seen().empty(); }));
        EXPECT_EQ(s->seen(), std::vector<std::string>{"update"});
    }
    EXPECT_EQ(logs.count("SyncClusterConnection update failed, written on [" + a.host() + "," + c.host() +
                         "], not written on [" + down + "]"),
              1);
}

TEST(SyncClusterConnectionServerListTest, ListsOfTheWrongSizeAreRefused) {
    ScriptedConfigServer a;
    const auto empty = thrownException([] { SyncClusterConnection conn(std::vector<HostAndPort>{}); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, 8004);
    // The same host twice counts as two entries, one short of the required three.
    const auto two = thrownException([&] { SyncClusterConnection conn(a.host() + "," + a.host()); });
    ASSERT_TRUE(two);
    EXPECT_EQ(two->code, 8004);
    EXPECT_EQ(two->message, "SyncClusterConnection needs 3 servers");
}

TEST(SyncClusterConnectionServerListTest, ASingleServerActsAsAPlainConnection) {
    ScriptedConfigServer a;
    SyncClusterConnection conn(std::vector<HostAndPort>{a.server.hostAndPort()});
    EXPECT_NO_THROW(conn.update("config.x", fromjson("{_id: 1}"), fromjson("{$set: {a: 1}}")));
    EXPECT_EQ(conn.getLastErrorDetailed().getField("ok").numberInt(), 1);
    // No resetError and just one getlasterror across both calls: a single server skips the phases.
    EXPECT_EQ(a.seen(), (std::vector<std::string>{"update", "getlasterror"}));
}

TEST(SyncClusterConnectionServerListTest, TextAndTypeNameEveryServer) {
    ScriptedConfigServer a, b, c;
    const std::string text = a.host() + "," + b.host() + "," + c.host();
    std::string errmsg;
    // Three comma-separated hosts are enough for the parser to choose the SYNC type.
    std::unique_ptr<DBClientBase> conn = ConnectionString::parse(text, errmsg).connect(errmsg);
    ASSERT_TRUE(conn) << errmsg;
    EXPECT_EQ(conn->type(), ConnectionString::SYNC);
    EXPECT_EQ(conn->getServerAddress(), text);
    EXPECT_EQ(conn->toString(),
              "SyncClusterConnection  [" + syncClusterServerText(a) + "," + syncClusterServerText(b) + "," + syncClusterServerText(c) + "]");
    // killCursor ends in a failed verify whatever id it is given, hence the expected expression
    // text "false".
    EXPECT_TRUE(unittest::failsVerify([&] { conn->killCursor(1); }, "false"));
}

}  // namespace
}  // namespace telvo
