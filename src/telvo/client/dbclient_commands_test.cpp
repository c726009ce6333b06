/*
 * Checks the command helpers of the client against a fake connection: queued replies go in, and
 * the requests that were sent are compared with expected documents. A typical test queues one
 * reply per command, calls the helper, then looks at the result and at the recorded requests by
 * index. Replies must be queued before the call that consumes them, since the fake has no server
 * behind it. Refusals are checked by error code, and for arguments also by the absence of any
 * request.
 */
#include <gtest/gtest.h>

#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using client_test::FakeDBClient;
using client_test::replyFrame;
using unittest::thrownException;

// The command sent i-th equals the document of json, type for type.
void expectCommand(const FakeDBClient& c, std::size_t i, const std::string& ns, const BSONObj& expected) {
    // Index i counts every request of this client since its construction, so a test that reuses a
    // client has to count its earlier commands too.
    const client_test::SentRequest r = c.request(i);
    EXPECT_EQ(r.ns, ns);
    // Guards the docs[0] access below. A fatal failure here leaves only this helper; the calling
    // test goes on.
    ASSERT_FALSE(r.docs.empty());
    // The binary comparison also covers field order and number types: a size sent as a 32-bit 1000
    // would not match NumberLong(1000).
    EXPECT_TRUE(r.docs[0].binaryEqual(expected)) << r.docs[0].toString() << " != " << expected.toString();
}
void expectCommand(const FakeDBClient& c, std::size_t i, const std::string& ns, const char* json) {
    expectCommand(c, i, ns, fromjson(json));
}

// {<name>: <code>, <arrayName>: <array>}: the extended JSON reader has no
// Code values.
BSONObj codeCommand(const char* name, const char* code, const char* arrayName, const BSONObj& array) {
    // The code field is appended first and the array second, because the comparison in
    // expectCommand depends on field order.
    BSONObjBuilder b;
    b.appendCode(name, code);
    b.appendArray(arrayName, array);
    return b.obj();
}

// Built by hand because map and reduce are Code values, not strings. The out field is what
// mapReduce must add by itself when its caller names no output.
BSONObj mapReduceCommand() {
    BSONObjBuilder b;
    b.append("mapreduce", "c");
    b.appendCode("map", "m");
    b.appendCode("reduce", "r");
    b.append("out", fromjson("{inline: 1}"));
    return b.obj();
}

// Each row pairs one helper call with the namespace and the exact document it must send. Rows with
// default arguments show which optional fields are left out: count without limit and skip sends
// neither, while 3 and 4 send both. For getLastErrorDetailed, w = 2 is sent as a number, -1
// becomes "majority" and -2 sends no w at all.
TEST(DBClientCommandsTest, HelpersSendTheirCommandDocuments) {
    struct Case {
        std::function<void(FakeDBClient&)> helper;
        std::string ns;
        BSONObj command;
    };
    // Declared outside the table because the eval row captures it by reference and runs only in
    // the loop below.
    BSONObj args = fromjson("{\"0\": 1}");
    const std::vector<Case> cases = {
        {[](FakeDBClient& c) { c.simpleCommand("d", nullptr, "ping"); }, "d.$cmd", fromjson("{ping: 1}")},
        {[](FakeDBClient& c) { c.getLastErrorDetailed(); }, "admin.$cmd", fromjson("{getlasterror: 1}")},
        {[](FakeDBClient& c) { c.getLastErrorDetailed("d", true, true, 2, 50); }, "d.$cmd",
         fromjson("{getlasterror: 1, fsync: 1, j: 1, w: 2, wtimeout: 50}")},
        {[](FakeDBClient& c) { c.getLastErrorDetailed("d", false, false, -1, 0); }, "d.$cmd",
         fromjson("{getlasterror: 1, w: \"majority\"}")},
        {[](FakeDBClient& c) { c.getLastErrorDetailed("d", false, false, -2, 0); }, "d.$cmd",
         fromjson("{getlasterror: 1}")},
        {[](FakeDBClient& c) { c.getPrevError(); }, "admin.$cmd", fromjson("{getpreverror: 1}")},
        {[](FakeDBClient& c) { c.count("d.c"); }, "d.$cmd", fromjson("{count: \"c\", query: {}}")},
        {[](FakeDBClient& c) { c.count("d.c", fromjson("{a: 1}"), 0, 3, 4); }, "d.$cmd",
         fromjson("{count: \"c\", query: {a: 1}, limit: 3, skip: 4}")},
        {[](FakeDBClient& c) { c.count("d"); }, "d.$cmd", fromjson("{count: \"\", query: {}}")},
        {[](FakeDBClient& c) { c.createCollection("d.c"); }, "d.$cmd", fromjson("{create: \"c\"}")},
        {[](FakeDBClient& c) { c.createCollection("d.c", 1000, true, 5); }, "d.$cmd",
         fromjson("{create: \"c\", size: NumberLong(1000), capped: true, max: 5}")},
        {[](FakeDBClient& c) { c.dropCollection("d.c"); }, "d.$cmd", fromjson("{drop: \"c\"}")},
        {[](FakeDBClient& c) { c.dropDatabase("d"); }, "d.$cmd", fromjson("{dropDatabase: 1}")},
        {[](FakeDBClient& c) { c.copyDatabase("a", "b", "h"); }, "admin.$cmd",
         fromjson("{copydb: 1, fromhost: \"h\", fromdb: \"a\", todb: \"b\"}")},
        {[](FakeDBClient& c) { c.setProfilingLevel("d", 0); }, "d.$cmd", fromjson("{profile: 0}")},
        {[](FakeDBClient& c) {
             // Only receives the answer; the level in the request is -1 whatever this variable
             // holds.
             int level = 0;
             c.getProfilingLevel("d", level);
         },
         "d.$cmd", fromjson("{profile: -1}")},
        {[&](FakeDBClient& c) {
             BSONObj info;
             BSONElement ret;
             // The argument document {"0": 1} has to travel as the BSON array [1], which is why
             // the expected command is built with appendArray.
             c.eval("d", "1", info, ret, &args);
         },
         "d.$cmd", codeCommand("$eval", "1", "args", fromjson("{\"0\": 1}"))},
        {[](FakeDBClient& c) { c.mapReduce("d.c", "m", "r"); }, "d.$cmd", mapReduceCommand()},
        {[](FakeDBClient& c) { c.lookupAvailableQueryOptions(); }, "admin.$cmd",
         fromjson("{availablequeryoptions: 1}")},
        {[](FakeDBClient& c) { c.exists("d.c"); }, "d.$cmd",
         fromjson("{count: \"system.namespaces\", query: {name: \"d.c\"}}")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command.toString());
        // A fresh client per row keeps the command under test at index 0 and stops an unused reply
        // from reaching the next row.
        FakeDBClient c;
        // One reply serves all rows: n is there for the helpers that read a count.
        c.queueCommandReply("{ok: 1, n: 0}");
        cases[i].helper(c);
        // Exactly one request: a helper that sent an additional command would fail here, before
        // its document is compared.
        ASSERT_EQ(c.sent.size(), 1u);
        expectCommand(c, 0, cases[i].ns, cases[i].command);
    }
}

TEST(DBClientCommandsTest, ResultsAreReadFromTheReply) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 0, ismaster: true}");
    bool master = false;
    EXPECT_FALSE(c.isMaster(master));
    EXPECT_TRUE(master);  // set also when refused

    // The fractional n is truncated, not rounded: 3.9 gives 3.
    c.queueCommandReply("{ok: 1, n: 3.9}");
    EXPECT_EQ(c.count("d.c"), 3u);

    c.queueCommandReply("{ok: 0, errmsg: \"no\"}");
    // A refused count throws instead of returning 0, so a caller cannot take the failure for an
    // empty collection. The message carries the whole reply.
    const auto e = thrownException([&] { c.count("d.c"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 11010);
    EXPECT_EQ(e->message, "count fails:{ ok: 0, errmsg: \"no\" }");

    // An accepted reply without an options field and a refused reply give different results: the
    // smallest int for the first, 0 for the second.
    c.queueCommandReply("{ok: 1}");
    EXPECT_EQ(c.lookupAvailableQueryOptions(), std::numeric_limits<int>::min());
    c.queueCommandReply("{ok: 0}");
    EXPECT_EQ(c.lookupAvailableQueryOptions(), 0);

    // Starts at 7, a value neither reply contains, to prove that a refused command leaves the
    // caller's variable untouched.
    int level = 7;
    c.queueCommandReply("{ok: 0}");
    EXPECT_FALSE(c.getProfilingLevel("d", level));
    EXPECT_EQ(level, 7);
    c.queueCommandReply("{ok: 1, was: 2}");
    EXPECT_TRUE(c.getProfilingLevel("d", level));
    EXPECT_EQ(level, 2);

    c.queueCommandReply("{ok: 1, n: 1}");
    EXPECT_TRUE(c.exists("d.c"));
    // The existence check may be answered by a secondary, so the request must carry the slave-ok
    // flag.
    EXPECT_EQ(c.request(c.sent.size() - 1).flags, QueryOption_SlaveOk);
}

// A null err and an absent err both mean no error and give an empty text. A refused command gives
// a text only if it has an errmsg, which then follows a fixed prefix.
TEST(DBClientCommandsTest, LastErrorText) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"{ok: 1, err: null}", ""},
        {"{ok: 1}", ""},
        {"{ok: 1, err: \"dup\"}", "dup"},
        {"{ok: 0}", ""},
        {"{ok: 0, errmsg: \"bad\"}", "getLastError command failed: bad"},
    };
    for (const auto& [reply, text] : cases)
        EXPECT_EQ(DBClientWithCommands::getLastErrorString(fromjson(reply)), text) << reply;
}

// No reply is queued, since each call must throw on its arguments alone; the check at the end
// proves that nothing was sent.
TEST(DBClientCommandsTest, ArgumentRefusalsSendNothing) {
    FakeDBClient c;
    auto e = thrownException([&] { c.dropCollection("d."); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 10011);
    e = thrownException([&] { c.createCollection("d.c", 0, true); });
    ASSERT_TRUE(e);
    // The database part is 128 characters long, which is refused for its length although the
    // collection part is valid.
    e = thrownException([&] { c.count(std::string(128, 'x') + ".c"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 10088);
    // A name without '.' names no collection.
    e = thrownException([&] { c.createCollection("nodot"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 16886);
    EXPECT_TRUE(c.sent.empty());
}

// A level other than 0 takes two commands, hence two replies, and their order matters: the capped
// collection is requested before profiling is turned on. Level 0 sends the profile command alone,
// as the table of helpers shows.
TEST(DBClientCommandsTest, SetProfilingLevelFirstCreatesTheProfileCollection) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 1}");
    c.queueCommandReply("{ok: 1}");
    EXPECT_TRUE(c.setProfilingLevel("d", 2));
    ASSERT_EQ(c.sent.size(), 2u);
    expectCommand(c, 0, "d.$cmd", "{create: \"system.profile\", size: NumberLong(1048576), capped: true}");
    expectCommand(c, 1, "d.$cmd", "{profile: 2}");
}

TEST(DBClientCommandsTest, ListsDatabasesAndCollections) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 1, databases: [{name: \"a\"}, {name: \"b\"}]}");
    EXPECT_EQ(c.getDatabaseNames(), (std::list<std::string>{"a", "b"}));
    // Three malformed answers, each with its own code: a refused command, a databases field that
    // is no array, and an array element that is no document.
    for (const auto& [reply, code] : std::vector<std::pair<const char*, int>>{
             {"{ok: 0}", 10005}, {"{ok: 1, databases: 1}", 10006}, {"{ok: 1, databases: [1]}", 10065}}) {
        c.queueCommandReply(reply);
        const auto e = thrownException([&] { c.getDatabaseNames(); });
        ASSERT_TRUE(e) << reply;
        EXPECT_EQ(e->code, code) << reply;
    }

    // The middle entry is an index namespace, marked by its '$', and must be filtered out. The
    // names that remain keep their "d." prefix.
    c.queueReply(replyFrame(
        {fromjson("{name: \"d.c\"}"), fromjson("{name: \"d.c.$_id_\"}"), fromjson("{name: \"d.e\"}")}));
    EXPECT_EQ(c.getCollectionNames("d"), (std::list<std::string>{"d.c", "d.e"}));
    EXPECT_EQ(c.request(c.sent.size() - 1).ns, "d.system.namespaces");

    // No reply at all: a transport error, not a null cursor read.
    const auto e = thrownException([&] { c.getCollectionNames("d"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 10276);
}

// The first hook may add to a command before it is sent, so its field comes last in the document.
// The second sees each reply with the server's address, once per command and in order.
TEST(DBClientCommandsTest, HooksRewriteCommandsAndSeeReplies) {
    FakeDBClient c;
    c.setRunCommandHook([](BSONObjBuilder* b) { b->append("extra", 1); });
    std::vector<std::string> seen;
    c.setPostRunCommandHook([&](const BSONObj& reply, const std::string& server) {
        seen.push_back(reply.toString() + "@" + server);
    });
    c.queueCommandReply("{ok: 1}");
    c.queueCommandReply("{ok: 1}");
    EXPECT_TRUE(c.simpleCommand("d", nullptr, "ping"));
    c.dropIndexes("d.c");
    expectCommand(c, 0, "d.$cmd", "{ping: 1, extra: 1}");
    expectCommand(c, 1, "d.$cmd", "{deleteIndexes: \"c\", index: \"*\", extra: 1}");
    EXPECT_EQ(seen, (std::vector<std::string>{"{ ok: 1 }@fake:27017", "{ ok: 1 }@fake:27017"}));
}

TEST(DBClientCommandsTest, NotMasterErrorStrings) {
    // The phrase counts anywhere inside a string (a); the word "master" alone does not (b), and a
    // value that is no string gives false instead of an error (c).
    const BSONObj o = fromjson("{a: \"xx not master yy\", b: \"master\", c: 1}");
    EXPECT_TRUE(DBClientWithCommands::isNotMasterErrorString(o.getField("a")));
    EXPECT_FALSE(DBClientWithCommands::isNotMasterErrorString(o.getField("b")));
    EXPECT_FALSE(DBClientWithCommands::isNotMasterErrorString(o.getField("c")));
}

}  // namespace
}  // namespace telvo
