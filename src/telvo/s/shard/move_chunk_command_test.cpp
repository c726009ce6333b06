/*
 * Sends moveChunk requests that must fail and checks both the error text and that the global
 * shardingState is still untouched afterwards. One test walks a table of malformed requests, and
 * the other sends a well-formed request carrying configdb from a logged-in user who lacks the
 * internal action. The fixture resets shardingState after each test, so neither test depends on
 * the other having run.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace move_chunk_command_test {

class MoveChunkRequestTest : public unittest::WriteCommandTest {
protected:
    // This static method hides the base version, and gtest calls only the one it finds on the
    // fixture, so the base setup has to be called explicitly.
    static void SetUpTestSuite() {
        WriteCommandTest::SetUpTestSuite();
        unittest::runAuthorizationInitializers();
    }
    void TearDown() override {
        // shardingState outlives the fixture object, so a test that did enable sharding would
        // otherwise change the result of the next one.
        shardingState.resetShardingState();
        WriteCommandTest::TearDown();
    }
};

TEST_F(MoveChunkRequestTest, ARequestMissingAFieldIsRefusedBeforeAnythingStarts) {
    struct Case {
        const char* request;
        // Matched as a substring of the reply's errmsg, so the server may add text around it.
        const char* errmsg;
    };
    // Each row spoils one field, except the 1.5 row, which shows how far a fractional size gets:
    // it passes the size check, where the string '1' fails, and stops at "sharding not enabled".
    // An empty min and an absent min give different errors: {} yields "need to specify a min",
    // while leaving the field out yields "invalid parameter: expected an object (min)". Some rows
    // use toShard and fromShard in place of to and from.
    const Case cases[] = {
        {"{moveChunk: 'test.foo', from: 's0', min: {a: 1}, max: {a: 2}, shardId: 'x', maxChunkSizeBytes: 1}",
         "need to specify shard to move chunk to"},
        {"{moveChunk: 'test.foo', to: 's1', min: {a: 1}, max: {a: 2}, shardId: 'x', maxChunkSizeBytes: 1}",
         "need to specify shard to move chunk from"},
        {"{moveChunk: 'test.foo', to: 1, fromShard: 's0', min: {a: 1}, max: {a: 2}, shardId: 'x', "
         "maxChunkSizeBytes: 1}",
         "need to specify shard to move chunk to"},
        {"{moveChunk: 'test.foo', toShard: 's1', fromShard: 's0', min: {}, max: {a: 2}, shardId: 'x', "
         "maxChunkSizeBytes: 1}",
         "need to specify a min"},
        {"{moveChunk: 'test.foo', to: 's1', from: 's0', min: {a: 1}, max: {}, shardId: 'x', maxChunkSizeBytes: 1}",
         "need to specify a max"},
        {"{moveChunk: 'test.foo', to: 's1', from: 's0', min: {a: 1}, max: {a: 2}, maxChunkSizeBytes: 1}",
         "need shardId"},
        {"{moveChunk: 'test.foo', to: 's1', from: 's0', min: {a: 1}, max: {a: 2}, shardId: 'x', "
         "maxChunkSizeBytes: '1'}",
         "need to specify maxChunkSizeBytes"},
        {"{moveChunk: 'test.foo', to: 's1', from: 's0', min: {a: 1}, max: {a: 2}, shardId: 'x', "
         "maxChunkSizeBytes: 1.5}",
         "sharding not enabled"},
        {"{moveChunk: 'test.foo', to: 's1', from: 's0', max: {a: 2}, shardId: 'x', maxChunkSizeBytes: 1}",
         "invalid parameter: expected an object (min)"},
    };
    for (const Case& c : cases) {
        const BSONObj reply = run(c.request, "admin");
        EXPECT_FALSE(reply.getField("ok").trueValue()) << c.request;
        EXPECT_NE(reply.getField("errmsg").str().find(c.errmsg), std::string::npos) << c.request << " " << reply;
    }
    EXPECT_FALSE(shardingState.enabled());
}

TEST_F(MoveChunkRequestTest, OnlyAnInternalPeerMayInitializeShardingThroughConfigdb) {
    // The cast gives null if the manager is backed by another external state, and the ASSERT then
    // ends the test before store is used.
    auto* store = dynamic_cast<AuthzManagerExternalStateMock*>(authorization.manager().getExternalState());
    ASSERT_NE(store, nullptr);
    store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
    ASSERT_TRUE(store
                    ->insert(authz::usersNs,
                             fromjson("{user: 'ops', db: 'admin', credentials: {'TELVODB-CR': 'x'}, "
                                      "roles: [{role: 'clusterManager', db: 'admin'}]}"),
                             BSONObj())
                    .isOK());
    // The user document is already stored at this point, so the login below can find it.
    authorization.manager().setAuthEnabled(true);
    const Status added = cc().getAuthorizationSession()->addAndAuthorizeUser(UserName("ops", "admin"));
    ASSERT_TRUE(added.isOK()) << added.toString();

    // Apart from configdb, these are the same fields that reach "sharding not enabled" in the
    // table above, so the refusal comes from the privilege check and not from a malformed field.
    // The clusterManager role is not enough to pass it.
    const BSONObj reply = dispatch("admin.$cmd", fromjson("{moveChunk: 'test.foo', to: 's1', from: 's0', min: {a: 1}, "
                                                          "max: {a: 2}, shardId: 'x', maxChunkSizeBytes: 1, "
                                                          "configdb: '127.0.0.1:1'}"));
    EXPECT_FALSE(reply.getField("ok").trueValue()) << reply;
    EXPECT_EQ(reply.getField("errmsg").str(), "initializing sharding requires the internal action on the cluster")
        << reply;
    EXPECT_FALSE(shardingState.enabled());
    // Checked separately from enabled(), since a config server could be recorded without sharding
    // being switched on.
    EXPECT_EQ(shardingState.getConfigServer(), "");
}

}  // namespace move_chunk_command_test
}  // namespace telvo
