// The requests of the shard's splitChunk and mergeChunks commands: what each
// refuses before it locks or writes anything, and who may turn sharding on
// with the config servers a request names. Their work against config
// servers is tested end to end in
// src/telvo/tools/shard_split_merge_end_to_end_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

class ChunkCommandsRequestTest : public unittest::AuthorizedCommandTest {
protected:
    // The initializer graph, which makes the mergeChunks command, runs in
    // each case's child; authorization stays off until a case turns it on.
    static void SetUpTestSuite() {}
    void SetUp() override {
        CommandTest::SetUp();
    }
    void turnOnAuthorization() {
        store()->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        authorization.manager().setAuthEnabled(true);
    }

    // The errmsg of the reply, or "unauthorized" for the Unauthorized
    // status.
    std::string outcome(const std::string& json) {
        const BSONObj reply = run(fromjson(json), "admin");
        if (reply.getField("ok").trueValue())
            return "ok";
        if (reply.getField("code").numberInt() == ErrorCode::Unauthorized)
            return "unauthorized";
        return reply.getField("errmsg").str();
    }
};

TEST_F(ChunkCommandsRequestTest, SplitChunkRefusesBadRequestsBeforeLocking) {
    const std::string base = "splitChunk: 'test.c', ";
    const struct {
        std::string request;
        std::string outcome;
    } cases[] = {
        // An absent document field is a user error naming no field; an empty
        // one is refused by name.
        {"{splitChunk: 'test.c'}", "exception: invalid parameter: expected an object ()"},
        {"{" + base + "keyPattern: 5}", "exception: invalid parameter: expected an object (keyPattern)"},
        {"{" + base + "keyPattern: {}}", "need to specify the key pattern the collection is sharded over"},
        {"{" + base + "keyPattern: {x: 1}, min: {}}", "need to specify the min key for the chunk"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {}}", "need to specify the max key for the chunk"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 5}",
         "need specify server to split chunk at"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: []}",
         "need to provide the split points to chunk over"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 5}, 3]}",
         "exception: invalid parameter: expected an object (1)"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 5}]}",
         "need to provide shardId"},
        // The keys are checked before anything is locked: none would give an
        // empty or overlapping chunk on the config servers.
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 0}], shardId: 'i'}",
         "invalid split keys: split key { x: 0 } is not above the chunk's min { x: 0 }"},
        {"{" + base +
             "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 6}, {x: 3}], shardId: 'i'}",
         "invalid split keys: split key { x: 3 } is not above the split key before it { x: 6 }"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 9}], shardId: 'i'}",
         "invalid split keys: split key { x: 9 } is not below the chunk's max { x: 9 }"},
        {"{" + base + "keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 5}], shardId: 'i'}",
         "sharding not enabled"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.outcome, outcome(c.request)) << c.request;
    EXPECT_FALSE(shardingState.enabled());
}

TEST_F(ChunkCommandsRequestTest, MergeChunksRefusesBadRequests) {
    unittest::expectInChild([this] {
        unittest::runAuthorizationInitializers();
        const struct {
            const char* request;
            const char* outcome;
        } cases[] = {
            {"{mergeChunks: 'test.foo'}", "no bounds were specified"},
            {"{mergeChunks: 'test.foo', bounds: [{x: 0}, {x: 1}, {x: 2}]}",
             "only a min and max bound may be specified"},
            {"{mergeChunks: 'test.foo', bounds: [{}, {x: 10}]}", "no min key specified"},
            {"{mergeChunks: 'test.foo', bounds: [{x: 0}, {}]}", "no max key specified"},
            {"{mergeChunks: 'test.foo', bounds: 5}", "wrong type for 'bounds' field, expected vector array, found bounds: 5"},
            {"{mergeChunks: 'test.foo', bounds: [1, 2]}",
             "error parsing element 0 of field bounds :: caused by :: wrong type for '0' field, expected object, "
             "found 0: 1"},
            {"{mergeChunks: 'test.foo', bounds: [{x: 0}, {x: 1}]}",
             "sharding state must be enabled or config server specified to merge chunks"},
            {"{mergeChunks: 'test.foo', bounds: [{x: 0}, {x: 1}], config: 5}",
             "wrong type for 'config' field, expected string, found config: 5"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.outcome, outcome(c.request)) << c.request;
        // A first element that names no collection fails in parseNamespace.
        EXPECT_EQ("exception: Main argument to mergeChunks must be a fully qualified namespace string.  Found: "
                  "\"foo\"",
                  outcome("{mergeChunks: 'foo', bounds: [{x: 0}, {x: 1}]}"));
        EXPECT_FALSE(shardingState.enabled());
    });
}

// Each command may name the config servers to start sharding with; only a
// caller holding the cluster's internal action may make the process use
// them. A user who may split and merge the namespace is refused, and the
// process stays unsharded.
TEST_F(ChunkCommandsRequestTest, OnlyTheClusterMayStartShardingFromARequest) {
    unittest::expectInChild([this] {
        unittest::runAuthorizationInitializers();
        turnOnAuthorization();
        logInWithRoles("manager", "[{role: 'clusterManager', db: 'admin'}]");
        const char* const requests[] = {
            "{splitChunk: 'test.c', keyPattern: {x: 1}, min: {x: 0}, max: {x: 9}, from: 's0', splitKeys: [{x: 5}],"
            " shardId: 'i', configdb: '127.0.0.1:1'}",
            "{mergeChunks: 'test.c', bounds: [{x: 0}, {x: 9}], config: '127.0.0.1:1'}",
        };
        for (const char* request : requests) {
            EXPECT_EQ("initializing sharding requires the internal action on the cluster", outcome(request))
                << request;
            EXPECT_FALSE(shardingState.enabled()) << request;
            EXPECT_EQ("", shardingState.getConfigServer()) << request;
        }
        // Without the namespace's splitChunk action the request is not run.
        cc().getAuthorizationSession()->logoutDatabase("test");
        logInWithRoles("reader", "[{role: 'read', db: 'test'}]");
        for (const char* request : requests)
            EXPECT_EQ("unauthorized", outcome(request)) << request;
    });
}

}  // namespace
}  // namespace telvo
