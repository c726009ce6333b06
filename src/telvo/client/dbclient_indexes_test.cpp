/*
 * Checks the index operations against a fake client that records each request and hands out
 * replies queued beforehand. A test queues the replies first, makes the call, then inspects the
 * requests in sent and the contents of _seenIndexes. Only requests that expect an answer use up a
 * queued reply, so the number of replies can be lower than the number of requests.
 */
#include <gtest/gtest.h>

#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using client_test::FakeDBClient;
using client_test::replyFrame;
using unittest::thrownException;

// A null err is what makes getLastError return an empty string, which ensureIndex takes as
// success.
constexpr const char* kAcknowledged = "{ok: 1, err: null}";

TEST(DBClientIndexesTest, GeneratesIndexNames) {
    // Covers the less obvious results: fractions are cut toward zero, so 2.9 gives 2 and -0.5
    // gives 0 without a sign; a boolean leaves a trailing underscore; no keys give an empty name.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"{a: 1, b: -1}", "a_1_b_-1"}, {"{loc: \"2d\"}", "loc_2d"}, {"{x: 1.5}", "x_1"},  {"{}", ""},
        {"{a: true}", "a_"},           {"{a: 2.9}", "a_2"},         {"{a: -0.5}", "a_0"},
    };
    for (const auto& [keys, name] : cases)
        EXPECT_EQ(DBClientWithCommands::genIndexName(fromjson(keys)), name) << keys;
}

TEST(DBClientIndexesTest, EnsureIndexInsertsTheDescriptionAndAsksForItsAcknowledgement) {
    FakeDBClient c;
    c.queueCommandReply(kAcknowledged);
    // Version 0 is a real value and must appear in the description, since only a negative one is
    // left out.
    EXPECT_TRUE(c.ensureIndex("d.c", fromjson("{a: 1}"), true, "", true, true, 0, 30));
    // One reply is enough for two requests: the insert takes none, and getlasterror uses the
    // queued one.
    ASSERT_EQ(c.sent.size(), 2u);
    const client_test::SentRequest insert = c.request(0);
    EXPECT_EQ(insert.op, dbInsert);
    EXPECT_EQ(insert.ns, "d.system.indexes");
    ASSERT_EQ(insert.docs.size(), 1u);
    EXPECT_TRUE(
        insert.docs[0].binaryEqual(fromjson("{ns: \"d.c\", key: {a: 1}, name: \"a_1\", v: 0, unique: true, "
                                            "background: true, expireAfterSeconds: 30}")))
        << insert.docs[0].toString();
    EXPECT_EQ(c.request(1).docs.at(0).firstElement().fieldName(), std::string("getlasterror"));

    // Cached by namespace and name: the generated name and the same explicit
    // name send nothing more, another name sends.
    EXPECT_FALSE(c.ensureIndex("d.c", fromjson("{a: 1}"), false, "a_1"));
    EXPECT_EQ(c.sent.size(), 2u);
    c.queueCommandReply(kAcknowledged);
    EXPECT_TRUE(c.ensureIndex("d.c", fromjson("{a: 1}"), false, "idx"));
    EXPECT_EQ(c.sent.size(), 4u);
}

TEST(DBClientIndexesTest, EnsureIndexWithoutCacheSendsEveryTime) {
    FakeDBClient c;
    for (int i = 0; i < 2; ++i) {
        c.queueCommandReply(kAcknowledged);
        EXPECT_TRUE(c.ensureIndex("d.c", fromjson("{a: 1}"), false, "", false));
    }
    // Each uncached call sends an insert and a getlasterror, so two calls make four requests.
    EXPECT_EQ(c.sent.size(), 4u);
    EXPECT_TRUE(c._seenIndexes.empty());
    const BSONObj description = c.request(0).docs.at(0);
    // By default neither a version nor an expiry is sent.
    EXPECT_FALSE(description.hasFieldNamed("v"));
    EXPECT_FALSE(description.hasFieldNamed("expireAfterSeconds"));
}

// A refused description is reported and not remembered: the next call sends
// it again.
TEST(DBClientIndexesTest, EnsureIndexRemembersOnlyAnAcknowledgedIndex) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 1, err: \"bad index key pattern\"}");
    const auto e = thrownException([&] { c.ensureIndex("d.c", fromjson("{a: 1}")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ErrorCode::CannotCreateIndex);
    EXPECT_EQ(e->message, "ensureIndex failed: bad index key pattern");
    EXPECT_TRUE(c._seenIndexes.empty());

    c.queueCommandReply(kAcknowledged);
    EXPECT_TRUE(c.ensureIndex("d.c", fromjson("{a: 1}")));
    // The refused call and its repetition sent two requests each, so the repetition really went to
    // the server.
    EXPECT_EQ(c.sent.size(), 4u);
    EXPECT_EQ(c._seenIndexes, (std::set<std::string>{"d.c--a_1"}));
}

TEST(DBClientIndexesTest, DropIndexRunsDeleteIndexesAndEmptiesTheCache) {
    FakeDBClient c;
    // The second entry belongs to another collection; it must vanish too, as a drop clears the
    // whole cache.
    c._seenIndexes = {"d.c--a_1", "d.e--b_1"};
    c.queueCommandReply("{ok: 1}");
    c.dropIndex("d.c", fromjson("{a: 1}"));
    EXPECT_TRUE(c.command(0).binaryEqual(fromjson("{deleteIndexes: \"c\", index: \"a_1\"}")));
    EXPECT_TRUE(c._seenIndexes.empty());

    c._seenIndexes = {"d.c--a_1"};
    unittest::LogCapture capture;
    struct Case {
        std::function<void()> drop;
        int code;
    };
    const std::vector<Case> cases = {
        {[&] { c.dropIndex("d.c", std::string("a_1")); }, 10007},
        {[&] { c.dropIndexes("d.c"); }, 10008},
    };
    for (const Case& k : cases) {
        c.queueCommandReply("{ok: 0, errmsg: \"no\"}");
        const auto e = thrownException(k.drop);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, k.code);
        // The error is thrown before the cache is cleared, so the entry survives both failures.
        EXPECT_EQ(c._seenIndexes.size(), 1u);
    }
    // Both drops failed, but dropIndex alone writes the server's reply to the log.
    EXPECT_EQ(capture.count("dropIndex failed: { ok: 0, errmsg: \"no\" }"), 1);
    const std::size_t sent = c.sent.size();
    // A namespace without a dot has no collection part and is rejected while the command is being
    // built, so nothing is sent.
    const auto e = thrownException([&] { c.dropIndex("nodot", std::string("a_1")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 16886);
    EXPECT_EQ(c.sent.size(), sent);
}

TEST(DBClientIndexesTest, GetIndexesQueriesTheIndexCollection) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{name: \"_id_\"}")}));
    std::unique_ptr<DBClientCursor> cursor = c.getIndexes("nodot");
    ASSERT_TRUE(cursor);
    // Unlike dropIndex, this call accepts a namespace without a dot: the database part is empty
    // and the query still goes out.
    EXPECT_EQ(c.request(0).ns, ".system.indexes");
    EXPECT_TRUE(c.request(0).docs.at(0).binaryEqual(fromjson("{ns: \"nodot\"}")));
}

// The server rebuilds the indexes: the client drops nothing itself, and a
// refusal is reported rather than ending with the indexes gone.
TEST(DBClientIndexesTest, ReIndexRunsTheServersCommandAndReportsItsFailure) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 1, nIndexes: 2}");
    c.reIndex("d.c");
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_TRUE(c.command(0).binaryEqual(fromjson("{reIndex: \"c\"}")));

    c.queueCommandReply("{ok: 0, errmsg: \"ns not found\", code: 26}");
    auto e = thrownException([&] { c.reIndex("d.c"); });
    ASSERT_TRUE(e);
    // The server's own code is passed on unchanged, with the full reply in the message.
    EXPECT_EQ(e->code, 26);
    EXPECT_EQ(e->message, "reIndex failed: { ok: 0, errmsg: \"ns not found\", code: 26 }");
    // No reply at all (the transport failed): reported, no null cursor read.
    e = thrownException([&] { c.reIndex("d.c"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 10276);
    // The request without a reply is still recorded as sent, which makes three.
    EXPECT_EQ(c.sent.size(), 3u);
}

}  // namespace
}  // namespace telvo
