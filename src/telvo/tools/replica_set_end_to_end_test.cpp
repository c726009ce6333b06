// Replica sets of telvo_test_server children started with --replSet: an
// operator initiates the set on one member, every member loads the
// configuration, the members watch each other with heartbeats and elect a
// primary, a killed or stepped-down primary is replaced, bad configurations
// are refused, members of a set under --keyFile authenticate to each other,
// and the replica-set client follows the primary.
//
// A write acknowledged by a majority of the set is on the primary that
// replaces a killed one and, once it is SECONDARY again, on the killed
// member too: each test's ledger is checked on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_rs.h"
#include "telvo/client/query.h"
#include "telvo/client/read_preference.h"
#include "telvo/tools/replica_set_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::heldOnceApplied;
using unittest::InitiatedSet;
using unittest::initiate;
using unittest::internalUserParams;
using unittest::kElectionWait;
using unittest::kMajority;
using unittest::kSavedAnswer;
using unittest::kSetName;
using unittest::memberFlags;
using unittest::rejoinsAsSecondary;
using unittest::settledPrimary;
using unittest::statusOf;
using unittest::TestCluster;
using unittest::WriteLedger;
using unittest::writeKeyFile;

// Whether member i answers a heartbeat as a replica-set member does.
bool answersHeartbeats(const TestCluster& cluster, std::size_t i) {
    // The predicate accepts whatever answer comes, so the verdict rests on the reply's rs field
    // alone. Without an answer reply stays empty, the field is missing and the function returns
    // false.
    BSONObj reply;
    cluster.commandReaches(
        i, "admin", fromjson("{replSetHeartbeat: 'rs0', v: -1, pv: 1, checkEmpty: false, from: ''}"),
        [](const BSONObj&) { return true; }, &reply);
    return reply.getField("rs").trueValue();
}

// Whether, on every member, replSetGetStatus lists all three members by
// _id, each other member healthy, within the limit; the last status that
// failed goes to *last.
bool everyMemberSeesTheOthers(const TestCluster& cluster, BSONObj* last, std::chrono::milliseconds limit) {
    // Each try starts again at member 0, so the whole condition has to hold within a single pass
    // over the members; successes from earlier tries do not add up. On success *last holds the
    // status of the highest-numbered member.
    return unittest::waitUntilPaced(
        [&] {
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                const BSONObj status = statusOf(cluster, i);
                *last = status;
                if (status.getField("set").str() != kSetName)
                    return false;
                const std::vector<BSONElement> members = status.getField("members").Array();
                if (members.size() != cluster.size())
                    return false;
                // The array position has to match the _id and the index in the cluster: entry j
                // must carry _id j and the name host(j). A configuration that listed its members
                // in another order or with gaps in the _ids would fail here.
                for (std::size_t j = 0; j < members.size(); ++j) {
                    const BSONObj m = members[j].Obj();
                    // The entry marked self must be the answering member's own: with i == 1, entry
                    // 1 must have self true, and entries 0 and 2 must have it false or absent.
                    // Health must be 1 for the own entry too.
                    if (m.getField("_id").numberInt() != static_cast<int>(j) ||
                        m.getField("name").str() != cluster.host(j) ||
                        m.getField("health").numberDouble() != 1.0 ||
                        m.getField("self").trueValue() != (i == j))
                        return false;
                }
            }
            return true;
        },
        limit);
}

TEST(ReplicaSetEndToEndTest, EveryMemberLoadsTheConfigurationTheSetWasInitiatedWith) {
    InitiatedSet set;
    ASSERT_TRUE(set.cluster.allListening()) << set.cluster.member(0).log();
    // This probe has to come before start(): it asks a member that holds no configuration yet, and
    // a skip leaves the set uninitiated.
    if (!answersHeartbeats(set.cluster, 0))
        GTEST_SKIP() << "the member does not answer heartbeats";
    TestCluster& cluster = set.cluster;
    const BSONObj reply = set.start();
    EXPECT_EQ(kSavedAnswer, reply.getField("info").str()) << reply << cluster.member(0).log();

    // Only member 0's reply has been seen so far, and the other members get the configuration
    // later. Each count is therefore polled until it is 1, and only then is the stored document
    // read, once.
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        BSONObj count;
        EXPECT_TRUE(cluster.commandReaches(
            i, "local", fromjson("{count: 'system.replset'}"),
            [](const BSONObj& r) { return r.getField("n").numberInt() == 1; }, &count))
            << "member " << i << ": " << count << cluster.member(i).log();
        const BSONObj stored = cluster.connect(i)->findOne("local.system.replset", Query());
        EXPECT_EQ(kSetName, stored.getField("_id").str()) << stored;
        // The reconfiguration tests build on this 1: the next version they send is 2.
        EXPECT_EQ(1, stored.getField("version").numberInt()) << stored;
        // The comparison is byte for byte, so a member that added defaults, reordered fields or
        // changed a number's type while storing the configuration would fail it.
        EXPECT_TRUE(stored.getField("members").Obj().binaryEqual(set.config.getField("members").Obj())) << stored;
    }
}

TEST(ReplicaSetEndToEndTest, MembersReportEachOtherAndOnePrimaryAndTwoSecondaries) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    const BSONObj reply = set.start();
    ASSERT_EQ(kSavedAnswer, reply.getField("info").str()) << reply << cluster.member(0).log();

    BSONObj status;
    // The hosts and roles checked below are read with single commands, so the test first waits
    // until heartbeats run between all pairs of members.
    ASSERT_TRUE(everyMemberSeesTheOthers(cluster, &status, kElectionWait))
        << status << cluster.member(0).log() << cluster.member(1).log();

    // isMaster names the set and every host, on every member.
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        BSONObj isMaster;
        ASSERT_TRUE(cluster.connect(i)->runCommand("admin", fromjson("{isMaster: 1}"), isMaster)) << isMaster;
        EXPECT_EQ(kSetName, isMaster.getField("setName").str()) << isMaster;
        EXPECT_EQ(cluster.host(i), isMaster.getField("me").str()) << isMaster;
        std::vector<std::string> hosts;
        for (const BSONElement& host : isMaster.getField("hosts").Array())
            hosts.push_back(host.str());
        // Both lists are sorted because the order in which a member reports the hosts is not part
        // of what is tested.
        std::sort(hosts.begin(), hosts.end());
        std::vector<std::string> expected = {cluster.host(0), cluster.host(1), cluster.host(2)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, hosts) << isMaster;
    }

    // The loop below reads each member's role just once, so it depends on the election being over
    // by the time an index comes back.
    const std::optional<std::size_t> primary = settledPrimary(cluster, kElectionWait);
    ASSERT_TRUE(primary) << statusOf(cluster, 0) << cluster.member(0).log();
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        BSONObj isMaster;
        ASSERT_TRUE(cluster.connect(i)->runCommand("admin", fromjson("{isMaster: 1}"), isMaster)) << isMaster;
        // Both flags are checked on each member. If the primary is member 1, it must report
        // ismaster true and secondary false, while members 0 and 2 must report the reverse, which
        // rules out a second primary and a member still starting up.
        EXPECT_EQ(i == *primary, isMaster.getField("ismaster").trueValue()) << isMaster;
        EXPECT_EQ(i != *primary, isMaster.getField("secondary").trueValue()) << isMaster;
        // A member knows its own role at once but may learn later who the primary is, so this
        // field is polled. A failed command leaves the fresh object empty, which matches no host
        // and leads to another try.
        EXPECT_TRUE(unittest::waitUntilPaced([&] {
            BSONObj again;
            cluster.connect(i)->runCommand("admin", fromjson("{isMaster: 1}"), again);
            return again.getField("primary").str() == cluster.host(*primary);
        })) << "member " << i;
    }
}

TEST(ReplicaSetEndToEndTest, AKilledPrimaryIsReplacedAndRejoinsAsASecondary) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    // An empty result has to end the test here, since *primary is used as an index from now on.
    const std::optional<std::size_t> primary = set.startAndElect();
    if (!primary)
        return;

    WriteLedger ledger;
    {
        auto connection = cluster.connect(*primary);
        BSONObj reply;
        // The majority acknowledgement is what makes the later check on the successor fair. A
        // write acknowledged by the primary alone could exist nowhere else when that member is
        // killed.
        ASSERT_TRUE(ledger.insert(*connection, "test.c", fromjson("{_id: 1, before: 'failover'}"), kMajority, &reply))
            << reply;
    }
    // The time includes the kill itself and the pauses between polls. It is printed for
    // information and no expectation depends on it.
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(unittest::kKilledServerExitCode, cluster.kill(*primary));
    // The killed member is passed as one to leave out, because it can't answer. After the restart
    // the same call is made without it, so that all three members count again.
    const std::optional<std::size_t> successor = settledPrimary(cluster, kElectionWait, {*primary});
    // (*primary + 1) % 3 names a survivor whichever member was killed: 0 gives 1, 1 gives 2 and 2
    // wraps to 0.
    ASSERT_TRUE(successor) << statusOf(cluster, (*primary + 1) % 3) << cluster.member((*primary + 1) % 3).log();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count();
    std::printf("failover took %lld ms\n", static_cast<long long>(tookMs));
    EXPECT_NE(*primary, *successor);
    EXPECT_TRUE(ledger.heldBy(*cluster.connect(*successor)));

    ASSERT_TRUE(cluster.restart(*primary)) << cluster.member(*primary).log();
    ASSERT_TRUE(rejoinsAsSecondary(cluster, *primary));
    // A size_t is compared with an optional here: the two are equal only if a primary was found
    // and it is the successor. No primary at all fails the expectation without dereferencing an
    // empty optional. It also shows that the returning member did not take the role back.
    EXPECT_EQ(*successor, settledPrimary(cluster, kElectionWait));
    // Being SECONDARY does not by itself mean that the latest writes are applied, so the ledger
    // check on the rejoined member goes through heldOnceApplied rather than heldBy.
    EXPECT_TRUE(heldOnceApplied(cluster, *primary, ledger));
}

TEST(ReplicaSetEndToEndTest, StepDownFreezeAndTheirRefusals) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    ASSERT_EQ(kSavedAnswer, set.start().getField("info").str()) << cluster.member(0).log();
    BSONObj status;
    ASSERT_TRUE(everyMemberSeesTheOthers(cluster, &status, kElectionWait)) << status;

    BSONObj reply;
    // No freeze has been set by this test: a freeze of 0 seconds gets the same answer whether or
    // not there is one to lift. It also leaves member 1 free to stand in the elections that
    // follow.
    ASSERT_TRUE(cluster.connect(1)->runCommand("admin", fromjson("{replSetFreeze: 0}"), reply)) << reply;
    EXPECT_EQ("unfreezing", reply.getField("info").str()) << reply;

    const std::optional<std::size_t> primary = settledPrimary(cluster, kElectionWait);
    ASSERT_TRUE(primary) << statusOf(cluster, 0);
    // Any member other than the primary will do, and the wrap-around keeps the index in range:
    // primary 2 gives secondary 0.
    const std::size_t secondary = (*primary + 1) % 3;
    EXPECT_FALSE(cluster.connect(secondary)->runCommand("admin", fromjson("{replSetStepDown: 10}"), reply));
    EXPECT_EQ("not primary so can't step down", reply.getField("errmsg").str()) << reply;

    // Forced, the primary steps down whether or not a secondary has caught
    // up with it. Closing its connections ends the command's own.
    try {
        // Both a normal reply and a lost connection are accepted, so the outcome is not judged
        // here but by the election that follows.
        cluster.connect(*primary)->runCommand("admin", fromjson("{replSetStepDown: 10, force: true}"), reply);
    } catch (const DBException&) {
    }
    const auto steppedDownAt = std::chrono::steady_clock::now();
    // The old primary is not left out this time and may be returned itself. A primary settled
    // after 4 seconds must be another member, while one settled after 12 seconds may be the old
    // one, so the comparison below is then skipped.
    const std::optional<std::size_t> successor = settledPrimary(cluster, kElectionWait);
    ASSERT_TRUE(successor) << statusOf(cluster, *primary);
    // Not re-elected while its 10 seconds last.
    if (std::chrono::steady_clock::now() - steppedDownAt < 10s) {
        EXPECT_NE(*primary, *successor);
    }
}

TEST(ReplicaSetEndToEndTest, AfterAReconfigurationOfTagsAloneASteppedDownPrimaryIsReplaced) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    const std::optional<std::size_t> primary = set.startAndElect();
    if (!primary)
        return;
    WriteLedger ledger;
    BSONObj reply;
    ASSERT_TRUE(ledger.insert(*cluster.connect(*primary), "test.c", fromjson("{_id: 1, before: 'tags'}"), kMajority,
                              &reply))
        << reply;

    // The same members, each with a tag of its own.
    BSONObjBuilder config;
    // The set was initiated with version 1 and a reconfiguration has to raise it, hence 2.
    config.append("_id", kSetName);
    config.append("version", 2);
    // This builder writes straight into the buffer of config. Nothing else may be appended to
    // config until members.done() has closed the array, and config.obj() may be called only after
    // that.
    BSONArrayBuilder members(config.subarrayStart("members"));
    for (const BSONElement& member : set.config.getField("members").Array()) {
        BSONObjBuilder tagged;
        // All existing fields are copied first, so _id and host stay as they were and the tag is
        // the only difference: member 0 gets dc0, member 1 gets dc1 and member 2 gets dc2.
        tagged.appendElements(member.Obj());
        const std::string dc = "dc" + std::to_string(member.Obj().getField("_id").numberInt());
        tagged.append("tags", BSONObjBuilder().append("dc", dc).obj());
        members.append(tagged.obj());
    }
    members.done();
    try {
        // The reply may be lost along with the connection, so success is read from the isMaster
        // answers below instead of from this call.
        cluster.connect(*primary)->runCommand("admin", BSONObjBuilder().append("replSetReconfig", config.obj()).obj(),
                                              reply);
    } catch (const DBException&) {
    }
    // The command went to the primary alone, and the others take the new configuration over
    // afterwards. Waiting for version 2 and tags on all of them makes sure that the step-down
    // below is handled by members that already run with the new configuration.
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_TRUE(cluster.commandReaches(i, "admin", fromjson("{isMaster: 1}"), [](const BSONObj& r) {
            return r.getField("setVersion").numberInt() == 2 && r.hasFieldNamed("tags");
        })) << "member " << i << " " << reply;
    }

    try {
        cluster.connect(*primary)->runCommand("admin", fromjson("{replSetStepDown: 10, force: true}"), reply);
    } catch (const DBException&) {
    }
    const auto steppedDownAt = std::chrono::steady_clock::now();
    // The wait is twice the usual one and the old primary may win again, since its 10 seconds can
    // run out meanwhile. What counts is that the set has a primary at all.
    const std::optional<std::size_t> successor = settledPrimary(cluster, 2 * kElectionWait);
    ASSERT_TRUE(successor) << statusOf(cluster, 0) << statusOf(cluster, 1) << statusOf(cluster, 2);
    std::printf("a primary again %lld ms after the step-down\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - steppedDownAt)
                                           .count()));
    // A majority of three is two members, so this acknowledgement needs at least one secondary
    // that replicates from the new primary. It shows that replication works again, not just the
    // election.
    ASSERT_TRUE(ledger.insert(*cluster.connect(*successor), "test.c", fromjson("{_id: 2, after: 'tags'}"), kMajority,
                              &reply))
        << reply;
    EXPECT_TRUE(ledger.heldBy(*cluster.connect(*successor)));
}

// One refusal to provoke: the configuration sent to the member and the exact reason expected back.
struct BadConfiguration {
    const char* what;
    // Null selects the case whose error lies outside the member list, namely in the version.
    const char* members;  // as JSON; "<i>" stands for host(i)
    const char* errmsg;
};

// Works on its own copy of the text and replaces every occurrence of a mark: "[{host: '<0>'},
// {host: '<0>'}]" ends up with host(0) twice. A mark whose number is not below the cluster's size
// stays as it is.
std::string withHosts(const TestCluster& cluster, std::string text) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        const std::string mark = "<" + std::to_string(i) + ">";
        // The search starts from the beginning after each replacement. It ends because a host name
        // contains no such mark, so each round leaves one fewer.
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), cluster.host(i));
    }
    return text;
}

TEST(ReplicaSetEndToEndTest, BadConfigurationsAreRefusedWithTheirReasons) {
    TestCluster cluster(2, memberFlags(kSetName));
    ASSERT_TRUE(cluster.allListening()) << cluster.member(0).log();
    // Equal _ids on different hosts get the same text as equal hosts. The number in member[1] is
    // the position in the array, not the _id: the member with _id 256 is reported as member[1].
    // The slaveDelay case gives no priority, which is enough for the refusal because the default
    // is not zero.
    const BadConfiguration cases[] = {
        {"duplicate hosts", "[{_id: 0, host: '<0>'}, {_id: 1, host: '<0>'}]",
         "couldn't parse cfg object bad replset config -- duplicate hosts in the config object?"},
        {"duplicate _id", "[{_id: 0, host: '<0>'}, {_id: 0, host: '<1>'}]",
         "couldn't parse cfg object bad replset config -- duplicate hosts in the config object?"},
        {"_id out of range", "[{_id: 0, host: '<0>'}, {_id: 256, host: '<1>'}]",
         "couldn't parse cfg object bad config for member[1] bad Member config"},
        {"slaveDelay with a priority", "[{_id: 0, host: '<0>'}, {_id: 1, host: '<1>', slaveDelay: 10}]",
         "couldn't parse cfg object bad config for member[1] slaveDelay requires priority be zero"},
        {"a version above 1", nullptr, "can't initiate with a version number greater than 1"},
    };
    for (const BadConfiguration& c : cases) {
        SCOPED_TRACE(c.what);
        // The version case has a single, valid member, so that version 2 is the only thing left to
        // refuse.
        const BSONObj config = c.members
            ? fromjson("{_id: 'rs0', members: " + withHosts(cluster, c.members) + "}")
            : fromjson(withHosts(cluster, "{_id: 'rs0', version: 2, members: [{_id: 0, host: '<0>'}]}"));
        // All cases go to member 0 one after another. That works only as long as each is refused,
        // because an accepted configuration would make the later cases fail for a different
        // reason.
        const BSONObj reply = initiate(cluster, 0, config);
        EXPECT_FALSE(reply.getField("ok").trueValue()) << reply;
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str()) << reply;
    }
    // Nothing was saved: the member may still be initiated.
    BSONObj count;
    // The collection has not been created at this point; count still succeeds on it and reports 0.
    ASSERT_TRUE(cluster.connect(0)->runCommand("local", fromjson("{count: 'system.replset'}"), count)) << count;
    EXPECT_EQ(0, count.getField("n").numberInt()) << count;
}

TEST(ReplicaSetEndToEndTest, AReconfigurationMustRaiseTheVersionAndKeepTheLimits) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    const std::optional<std::size_t> primary = set.startAndElect();
    if (!primary)
        return;

    // members: the set's own, or these.
    const auto reconfig = [&](int version, BSONObj* reply, const BSONArray& members = BSONArray()) {
        BSONObjBuilder config;
        config.append("_id", kSetName);
        config.append("version", version);
        // An empty array, the default, stands for the set's own members. That element is appended
        // under the name it already has, "members"; a list passed by the caller gets the name
        // explicitly.
        if (members.isEmpty())
            config.append(set.config.getField("members"));
        else
            config.appendArray("members", members);
        // A refusal and a lost connection both return false. They differ in the reply: a refusal
        // carries errmsg, a lost connection the field "exception". Callers that expect a refusal
        // therefore check errmsg or code as well.
        try {
            return cluster.connect(*primary)->runCommand(
                "admin", BSONObjBuilder().append("replSetReconfig", config.obj()).obj(), *reply);
        } catch (const DBException& e) {
            *reply = BSONObjBuilder().append("exception", e.toString()).obj();
            return false;
        }
    };
    BSONObj reply;
    for (int version : {2, 3}) {
        // A reconfiguration closes the primary's connections; it is done
        // once the primary reports the version.
        reconfig(version, &reply);
        EXPECT_TRUE(cluster.commandReaches(
            *primary, "admin", fromjson("{isMaster: 1}"),
            [&](const BSONObj& r) { return r.getField("setVersion").numberInt() == version; }))
            << reply;
        // The lambda sends each command to the same member, so that member has to be primary again
        // before the next round and before the refusals below; otherwise the answer would be about
        // its role and not about the configuration.
        ASSERT_EQ(primary, settledPrimary(cluster, kElectionWait));
    }
    // The set is at version 3 now, and sending 3 again shows that an equal version is refused just
    // like a lower one.
    EXPECT_FALSE(reconfig(3, &reply));
    EXPECT_EQ("version number must increase, old: 3 new: 3", reply.getField("errmsg").str()) << reply;

    // Thirteen members, the ten added without a vote and down, which a
    // reconfiguration tolerates: the limit refuses it.
    BSONArrayBuilder thirteen;
    for (const BSONElement& member : set.config.getField("members").Array())
        thirteen.append(member.Obj());
    // The indexes 3 to 12 give ten members, which with the set's own three makes 13, one above the
    // limit.
    for (int i = 3; i < 13; ++i)
        thirteen.append(BSONObjBuilder().append("_id", i).append("host", "127.0.0.1:" + std::to_string(i)).append(
            "votes", 0).obj());
    // Version 4 is higher than the current 3, so the version rule is met and the number of members
    // is what gets the command refused.
    EXPECT_FALSE(reconfig(4, &reply, BSONArray(thirteen.arr())));
    EXPECT_EQ(13309, reply.getField("code").numberInt()) << reply;
    EXPECT_NE(std::string::npos, reply.getField("errmsg").str().find("replSet bad config maximum number of members is 12"))
        << reply;
}

TEST(ReplicaSetEndToEndTest, MembersUnderAKeyFileAuthenticateToEachOtherAndAWrongKeyStaysOut) {
    // Declared before the cluster, the directory is destroyed after it, so the key files exist for
    // as long as the servers run.
    unittest::TempDir keys("keys");
    const std::string key = "theSetsSharedSecret";
    const std::vector<std::string> goodKey = {"--auth", "--keyFile", writeKeyFile(keys.path(), "good", key)};
    const std::string otherKey = "notTheSetsSecret";
    const std::vector<std::string> wrongKey = {"--auth", "--keyFile", writeKeyFile(keys.path(), "wrong", otherKey)};
    // There is one list of flags per member: members 0 and 1 hold the shared key, member 2 the
    // other one.
    TestCluster cluster({memberFlags(kSetName, goodKey), memberFlags(kSetName, goodKey),
                         memberFlags(kSetName, wrongKey)});
    ASSERT_TRUE(cluster.allListening()) << cluster.member(0).log() << cluster.member(2).log();

    // Commands of an operator who holds the key.
    const auto runAuthenticated = [&](std::size_t i, const std::string& db, const BSONObj& command,
                                      const std::function<bool(const BSONObj&)>& reached, BSONObj* reply,
                                      const std::string& withKey) {
        // Each try opens and authenticates a connection of its own, so a failed login or a dropped
        // connection costs only that try. Only the predicate reached decides when to stop; the
        // success flag of the command is ignored. After a time-out *reply holds the last answer or
        // exception.
        return unittest::waitUntilPaced(
            [&] {
                try {
                    auto connection = cluster.connect(i);
                    connection->auth(internalUserParams(withKey));
                    // The reply outlives the connection, which goes out of scope at the end of
                    // this try, so it is given its own buffer right afterwards.
                    connection->runCommand(db, command, *reply);
                    *reply = reply->getOwned();
                    return reached(*reply);
                } catch (const DBException& e) {
                    *reply = BSONObjBuilder().append("exception", e.toString()).obj();
                    return false;
                }
            },
            kElectionWait);
    };
    // True for every answer but the one that asks to wait, refusals included. The caller thus gets
    // the first final answer and must still check whether it was a success.
    const auto notWaitingForSeeds = [](const BSONObj& r) {
        return r.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
    };

    // The member with the wrong key refuses the others' heartbeats, so the
    // set that names it may not be initiated.
    BSONObj reply;
    runAuthenticated(0, "admin", BSONObjBuilder().append("replSetInitiate", cluster.replicaSetConfig(kSetName)).obj(),
                     notWaitingForSeeds, &reply, key);
    EXPECT_FALSE(reply.getField("ok").trueValue()) << reply;
    // The refusal has to name member 2: this shows that the wrong key is the cause and that
    // members 0 and 1 already accept each other.
    EXPECT_EQ("couldn't initiate : need all members up to initiate, not ok : " + cluster.host(2),
              reply.getField("errmsg").str())
        << reply << cluster.member(0).log();

    // The two members that share the key form the set.
    const BSONObj config = fromjson(withHosts(cluster, "{_id: 'rs0', members: [{_id: 0, host: '<0>'}, "
                                                       "{_id: 1, host: '<1>'}]}"));
    // The refused attempt left member 0 without a configuration, so it can be initiated again.
    // True here means only that a final answer came; the info field checked next tells that the
    // set was saved.
    ASSERT_TRUE(runAuthenticated(0, "admin", BSONObjBuilder().append("replSetInitiate", config).obj(),
                                 notWaitingForSeeds, &reply, key))
        << reply;
    EXPECT_EQ(kSavedAnswer, reply.getField("info").str()) << reply << cluster.member(0).log();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(runAuthenticated(
            i, "admin", fromjson("{replSetGetStatus: 1}"),
            [&](const BSONObj& r) {
                // An error reply has no members list, so it is turned away before the list is
                // read.
                if (!r.getField("ok").trueValue())
                    return false;
                for (const BSONElement& m : r.getField("members").Array()) {
                    // The mere presence of an authenticated field counts as a failure here,
                    // whatever its value; a member in order has none.
                    if (m.Obj().getField("health").numberDouble() != 1.0 ||
                        !m.Obj().getField("authenticated").eoo())
                        return false;
                }
                // The loop above would also pass on an empty list, so the size is checked as well.
                return r.getField("members").Array().size() == 2;
            },
            &reply, key))
            << "member " << i << ": " << reply << cluster.member(i).log();
    }

    // The member with the wrong key never learns the configuration.
    BSONObj count;
    // Member 2 accepts only the key it was started with, so otherKey is used here. The count comes
    // after the other two have reported each other healthy, when a configuration would have had
    // the chance to spread.
    EXPECT_TRUE(runAuthenticated(
        2, "local", fromjson("{count: 'system.replset'}"), [](const BSONObj& r) { return !r.getField("n").eoo(); }, &count,
        otherKey))
        << count;
    EXPECT_EQ(0, count.getField("n").numberInt()) << count;
}

TEST(ReplicaSetEndToEndTest, TheReplicaSetClientWritesThroughThePrimaryAndFollowsANewOne) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    const std::optional<std::size_t> primary = set.startAndElect();
    if (!primary)
        return;

    std::string errmsg;
    // The address has the form set/host,host,host: the part before the slash is the set's name,
    // the rest are the members to start from.
    const ConnectionString address = ConnectionString::parse(
        std::string(kSetName) + "/" + cluster.host(0) + "," + cluster.host(1) + "," + cluster.host(2), errmsg);
    ASSERT_TRUE(address.isValid()) << errmsg;
    DBClientReplicaSet client(kSetName, address.getServers(), 10);
    ASSERT_TRUE(client.connect());

    WriteLedger ledger;
    ASSERT_TRUE(ledger.insert(client, "test.c", fromjson("{_id: 1}"), kMajority)) << client.getServerAddress();
    EXPECT_EQ(cluster.host(*primary), client.checkMaster().getServerAddress());
    EXPECT_TRUE(ledger.heldBy(*cluster.connect(*primary)));

    // A read that may go to a secondary goes to one, once the client's
    // monitor has seen one (it may have stopped at the primary so far).
    const ReadPreferenceSetting secondaryOnly(ReadPreference::SecondaryOnly, TagSet());
    EXPECT_TRUE(
        unittest::waitUntilPaced([&] { return !client.getMonitor()->getHostOrRefresh(secondaryOnly).empty(); }));
    // This has to follow the wait above: until the monitor knows a secondary, the client has none
    // to choose for the connection.
    DBClientConnection& secondary = client.secondaryConn();
    EXPECT_NE(cluster.host(*primary), secondary.getServerAddress());

    EXPECT_EQ(unittest::kKilledServerExitCode, cluster.kill(*primary));
    const std::optional<std::size_t> successor = settledPrimary(cluster, kElectionWait, {*primary});
    ASSERT_TRUE(successor) << statusOf(cluster, (*primary + 1) % 3);
    // Each try writes a document of its own: a try whose acknowledgement
    // was lost may still have written.
    WriteLedger afterFailover;
    BSONObj reply;
    int nextId = 2;
    // The client is the one built before the kill, so it has to find the new primary by itself.
    // With one of three members down, a majority is both survivors: an acknowledged try also shows
    // that the remaining secondary follows the successor. If the tries with _id 2 and 3 fail, the
    // next one writes _id 4.
    EXPECT_TRUE(unittest::waitUntilPaced(
        [&] {
            return afterFailover.insert(client, "test.c", BSONObjBuilder().append("_id", nextId++).obj(), kMajority,
                                        &reply);
        },
        kElectionWait))
        << reply;
    EXPECT_EQ(cluster.host(*successor), client.checkMaster().getServerAddress());
    EXPECT_TRUE(ledger.heldBy(*cluster.connect(*successor)));
    EXPECT_TRUE(afterFailover.heldBy(*cluster.connect(*successor)));

    ASSERT_TRUE(cluster.restart(*primary)) << cluster.member(*primary).log();
    ASSERT_TRUE(rejoinsAsSecondary(cluster, *primary));
    EXPECT_TRUE(heldOnceApplied(cluster, *primary, ledger));
    // These writes were made while the member was down, so it can hold them only by fetching them
    // from the others after its restart. The first ledger was written before the kill.
    EXPECT_TRUE(heldOnceApplied(cluster, *primary, afterFailover));
}

}  // namespace
}  // namespace telvo
