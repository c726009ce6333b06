/*
 * Runs ConfigCoordinator against a fake dispatcher that answers by host, then checks both the
 * commands that went out and the response that came back. The coordinate helper sets up three
 * hosts and one update on config.chunks, while the tests vary the write replies, the fsync switch
 * and the host whose fsync fails. FsyncResponse parsing is tested separately, without a
 * coordinator.
 */
#include "telvo/s/cluster_write/config_coordinator.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using cluster_write_test::FakeDispatch;

std::vector<ConnectionString> threeConfigHosts() {
    return {ConnectionString(HostAndPort("c1", 1)), ConnectionString(HostAndPort("c2", 1)),
            ConnectionString(HostAndPort("c3", 1))};
}

// Holds the results by themselves, because the fake dispatcher and the coordinator end with the
// helper's scope.
struct CoordinatedRun {
    std::vector<cluster_write_test::SentCommand> sent;
    BSONObj response;
};

// Each config server's write reply by host, an fsync failure for the host
// named by failFsync.
CoordinatedRun coordinate(const std::map<std::string, std::string>& writeReplies, bool fsyncCheck,
                          const std::string& failFsync = "") {
    // Both rounds reach this one handler, so the first field of the command tells an fsync from
    // the write.
    FakeDispatch dispatch([&](const std::string& host, const std::string&, const BSONObj& command) {
        if (command.firstElement().fieldNameSlice() == "fsync") {
            if (host == failFsync)
                return StatusWith<BSONObj>(ErrorCode::HostUnreachable, "down");
            return StatusWith<BSONObj>(fromjson("{ok: 1.0}"));
        }
        // A host left out of the map still answers fsync but is unreachable for the write, which
        // lets a test lose a server between the two rounds.
        const auto reply = writeReplies.find(host);
        if (reply == writeReplies.end())
            return StatusWith<BSONObj>(ErrorCode::HostUnreachable, "down");
        return StatusWith<BSONObj>(fromjson(reply->second));
    });
    ConfigCoordinator coordinator(&dispatch, threeConfigHosts());
    const auto request =
        cluster_write_test::parseRequest("{update: 'chunks', updates: [{q: {_id: 'a'}, u: {$set: {b: 1}}}]}",
                                        "config.chunks");
    BatchedCommandResponse response;
    coordinator.executeBatch(*request, &response, fsyncCheck);
    return CoordinatedRun{dispatch.sent, response.toBSON()};
}

TEST(ConfigCoordinatorTest, ConfigServersInStepGiveTheFirstReply) {
    // The replies differ in nModified (1, 0 and absent) but share ok and n, so they count as
    // agreeing.
    const CoordinatedRun run = coordinate({{"c1:1", "{ok: 1, n: 1, nModified: 1}"},
                                           {"c2:1", "{ok: 1, n: 1, nModified: 0}"},
                                           {"c3:1", "{ok: 1, n: 1}"}},
                                          true);
    // Three fsync commands come first, then three writes, so index 3 + i is the write to host i +
    // 1.
    ASSERT_EQ(run.sent.size(), 6u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run.sent[i].dbName, "admin");
        EXPECT_TRUE(unittest::sameDocument(fromjson("{fsync: true}"), run.sent[i].command));
        EXPECT_EQ(run.sent[3 + i].host, "c" + std::to_string(i + 1) + ":1");
        EXPECT_EQ(run.sent[3 + i].dbName, "config");
        EXPECT_EQ(run.sent[3 + i].command.getField("update").str(), "chunks");
    }
    // nModified: 1 is what c1 alone reported, which shows whose reply was passed on.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, nModified: 1, n: 1}"), run.response));
}

TEST(ConfigCoordinatorTest, AConfigServerOutOfStepNeedsManualIntervention) {
    // c2 reports n: 0 between two replies of n: 1. There is no majority vote: one differing server
    // is enough for the error.
    const CoordinatedRun run = coordinate(
        {{"c1:1", "{ok: 1, n: 1}"}, {"c2:1", "{ok: 1, n: 0}"}, {"c3:1", "{ok: 1, n: 1}"}}, true);
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{ok: 0, code: 51, errmsg: 'config write was not consistent, manual intervention may be required'}"),
        run.response));
}

TEST(ConfigCoordinatorTest, AllFailingAlikeAgree) {
    // The same duplicate key error everywhere is a consistent result, so the client must get it
    // whole, write errors included.
    const std::string dup = "{ok: 1, n: 0, writeErrors: [{index: 0, code: 11000, errmsg: 'dup on %'}]}";
    const CoordinatedRun run = coordinate({{"c1:1", dup}, {"c2:1", dup}, {"c3:1", dup}}, true);
    EXPECT_TRUE(unittest::sameDocument(fromjson(dup), run.response));
}

TEST(ConfigCoordinatorTest, AnUnreachableConfigServerStopsTheWriteAtTheFsyncCheck) {
    const CoordinatedRun run =
        coordinate({{"c1:1", "{ok: 1, n: 1}"}, {"c2:1", "{ok: 1, n: 1}"}, {"c3:1", "{ok: 1, n: 1}"}}, true, "c2:1");
    // The three commands are the fsyncs. No write follows, though the scripted write replies would
    // all have agreed.
    EXPECT_EQ(run.sent.size(), 3u);
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{ok: 0, code: 25, errmsg: 'could not verify config servers were active and reachable before "
                 "write'}"),
        run.response));
}

// Without the check the write goes out and the missing reply disagrees.
TEST(ConfigCoordinatorTest, WithoutTheFsyncCheckAnUnreachableServerShowsInTheWriteReplies) {
    const CoordinatedRun run = coordinate({{"c1:1", "{ok: 1, n: 1}"}, {"c3:1", "{ok: 1, n: 1}"}}, false);
    // One write per host and no fsync before them.
    EXPECT_EQ(run.sent.size(), 3u);
    EXPECT_EQ(run.response.getField("code").numberInt(), 51);
}

TEST(FsyncResponseTest, ReadsItsThreeFields) {
    FsyncResponse response;
    std::string errMsg;
    // ok arrives as a double and is stored as an int; the unknown field is ignored and does not
    // come back from toBSON.
    ASSERT_TRUE(response.parseBSON(fromjson("{ok: 0.0, code: 13, errmsg: 'denied', other: 1}"), &errMsg));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 0, code: 13, errmsg: 'denied'}"), response.toBSON()));
    // A number for errmsg fails the whole parse, although ok was read without trouble.
    EXPECT_FALSE(response.parseBSON(fromjson("{ok: 1, errmsg: 5}"), &errMsg));
    // The same object is used again, so this also checks that parseBSON forgets the ok of the
    // earlier documents; otherwise isValid would pass.
    ASSERT_TRUE(response.parseBSON(fromjson("{code: 1}"), &errMsg));
    EXPECT_FALSE(response.isValid(&errMsg));
    EXPECT_EQ(errMsg, "missing ok field");
}

}  // namespace
}  // namespace telvo
