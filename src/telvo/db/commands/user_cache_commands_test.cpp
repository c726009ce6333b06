/*
 * Checks the release-series test that guards authSchemaUpgrade, both through the command and by
 * calling verifyMemberReleaseSeries directly. A scripted replication face stands in for the
 * replica set: a test sets its members and their common answer, then reads back which commands
 * were sent and to which hosts. With members left unset, the face acts as a server without a
 * replica set.
 */
#include "telvo/db/commands/user_cache_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"

namespace telvo {
namespace {

// A replication face whose member list and buildInfo answers a test sets,
// and which records every fan-out it is asked for.
class ScriptedMembersFace : public ReplicationFace {
public:
    std::optional<std::vector<ConfiguredMember>> otherConfiguredMembers() override {
        if (throwOnMembers)
            uassertFailed(ErrorCode::HostUnreachable, "member list unavailable");
        return members;
    }
    // Marks every target as answered with the same reply, and records the hosts in the order they
    // were given.
    void runCommandOnTargets(const BSONObj& cmd, std::list<CommandTarget>& targets) override {
        commands.push_back(cmd.toString());
        for (CommandTarget& target : targets) {
            asked.push_back(target.host);
            target.ok = true;
            target.result = answer;
        }
    }

    std::optional<std::vector<ConfiguredMember>> members;
    bool throwOnMembers = false;
    // A version of this server's own release series, so members pass unless a test changes it.
    BSONObj answer = fromjson("{version: '2.5.1', ok: 1}");
    std::vector<std::string> commands;
    std::vector<std::string> asked;
};

ConfiguredMember configuredMember(int id, const std::string& host, double health, bool known = true) {
    ConfiguredMember member;
    member.id = id;
    member.known = known;
    member.host = host;
    member.health = health;
    return member;
}

class AuthSchemaUpgradeCommandTest : public unittest::CommandTest {
protected:
    unittest::ScopedHook<ReplicationFace, ScriptedMembersFace> face;
};

TEST_F(AuthSchemaUpgradeCommandTest, WithoutAReplicaSetTheUpgradeRunsWithoutAskingAnyone) {
    EXPECT_EQ("{ done: true, ok: 1.0 }", run("{authSchemaUpgrade: 1}", "admin").toString());
    EXPECT_TRUE(face->commands.empty());
    // Both values lie outside the range accepted for maxSteps, and the refusal must not report
    // "done".
    for (const char* refused : {"{authSchemaUpgrade: 1, maxSteps: 0}", "{authSchemaUpgrade: 1, maxSteps: 3}"}) {
        const BSONObj reply = run(refused, "admin");
        EXPECT_EQ(ErrorCode::BadValue, reply.getField("code").numberInt()) << refused;
        EXPECT_FALSE(reply.hasFieldNamed("done")) << refused;
    }
}

TEST_F(AuthSchemaUpgradeCommandTest, TheMembersUpOrNotYetKnownAreAskedForTheirBuildInfoOnce) {
    // Only a health of exactly 0.0 counts as down, which drops b:2. Health -1.0, 0.5 and NaN,
    // which equals nothing, are all asked; id 4 is skipped because it has no record.
    face->members = std::vector<ConfiguredMember>{
        configuredMember(1, "a:1", 1.0), configuredMember(2, "b:2", 0.0), configuredMember(3, "c:3", -1.0),
        configuredMember(4, "", -1.0, false), configuredMember(5, "e:5", 0.5),
        configuredMember(6, "f:6", std::nan(""))};
    EXPECT_TRUE(verifyMemberReleaseSeries().isOK());
    // A single fan-out carries all four hosts.
    EXPECT_EQ(std::vector<std::string>{"{ buildInfo: 1 }"}, face->commands);
    EXPECT_EQ((std::vector<std::string>{"a:1", "c:3", "e:5", "f:6"}), face->asked);

    face->answer = fromjson("{version: '2.6.0', ok: 1}");
    const BSONObj reply = run("{authSchemaUpgrade: 1}", "admin");
    EXPECT_EQ(ErrorCode::RemoteValidationError, reply.getField("code").numberInt());
    // The check stops at the first mismatch, a:1. Each number is printed with its array index as
    // field name, so 2.6 reads "0: 2.1: 6".
    EXPECT_EQ("To upgrade auth schema in a replica set, all members must be running the same release series of "
              "telvod; found 0: 2.1: 6 on host  a:1 but expected 0: 2.1: 5",
              reply.getField("errmsg").str());
    EXPECT_FALSE(reply.hasFieldNamed("done"));
}

TEST_F(AuthSchemaUpgradeCommandTest, AnExceptionWhileGatheringTheMembersIsTheResult) {
    face->members = std::vector<ConfiguredMember>{};
    // The throw comes before the member list is returned, so the empty list set above is never
    // seen.
    face->throwOnMembers = true;
    EXPECT_EQ("HostUnreachable member list unavailable", verifyMemberReleaseSeries().toString());
    // The failure ends the check before any member is asked.
    EXPECT_TRUE(face->commands.empty());
}

}  // namespace
}  // namespace telvo
