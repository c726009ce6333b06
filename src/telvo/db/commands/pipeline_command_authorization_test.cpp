// The rights an aggregate request needs, checked as the dispatcher checks
// them with authorization on: find on the input, and for an $out the rights
// to write, create and rename in the target's database, always for the
// stage list that runs.
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/commands.h"

namespace telvo {
namespace {

class AggregateAuthorizationTest : public unittest::AuthorizedCommandTest {
protected:
    static Status check(const BSONObj& command, const std::string& db = "test") {
        return Command::findCommand("aggregate")->checkAuthForCommand(&cc(), db, command);
    }
    static BSONObj withPipelines(const char* first, const char* second) {
        BSONObjBuilder command;
        command.append("aggregate", "c");
        command.appendArray("pipeline", fromjson(first));
        command.appendArray("pipeline", fromjson(second));
        return command.obj();
    }
};

TEST_F(AggregateAuthorizationTest, AReaderMayReadButNotWriteThroughOut) {
    logInWithRoles("reader", "[{role: 'read', db: 'test'}]");
    EXPECT_TRUE(check(fromjson("{aggregate: 'c', pipeline: [{$match: {}}]}")).isOK());
    EXPECT_FALSE(check(fromjson("{aggregate: 'c', pipeline: [{$out: 'x'}]}")).isOK());
    // A harmless first pipeline does not stand for the second, which runs.
    EXPECT_FALSE(check(withPipelines("{'0': {$match: {}}}", "{'0': {$out: 'x'}}")).isOK());
    EXPECT_FALSE(check(fromjson("{aggregate: 'c'}"), "other").isOK());
}

TEST_F(AggregateAuthorizationTest, AWriterMayReplaceACollectionOfItsDatabase) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'test'}]");
    EXPECT_TRUE(check(fromjson("{aggregate: 'c', pipeline: [{$match: {}}, {$out: 'x'}]}")).isOK());
}

TEST_F(AggregateAuthorizationTest, WritingOneCollectionIsNotEnoughToReplaceIt) {
    // insert and remove on the target, but no right to create and rename in
    // its database.
    ASSERT_TRUE(store()
                    ->insert(authz::rolesNs,
                             fromjson("{_id: 'test.narrow', role: 'narrow', db: 'test', roles: [], privileges: ["
                                      "{resource: {db: 'test', collection: 'c'}, actions: ['find']}, "
                                      "{resource: {db: 'test', collection: 'x'}, "
                                      "actions: ['insert', 'remove', 'dropCollection']}]}"),
                             BSONObj())
                    .isOK());
    ASSERT_TRUE(store()->initialize().isOK());
    logInWithRoles("narrow", "[{role: 'narrow', db: 'test'}]");
    EXPECT_TRUE(check(fromjson("{aggregate: 'c', pipeline: [{$match: {}}]}")).isOK());
    EXPECT_FALSE(check(fromjson("{aggregate: 'c', pipeline: [{$out: 'x'}]}")).isOK());
}

}  // namespace
}  // namespace telvo
