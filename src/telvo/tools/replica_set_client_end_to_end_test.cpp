// The replica-set client against a real set of telvo_test_server children
// whose members carry tags: a read goes to the member its read preference
// and tag set select, and a tag set no member fits fails the read; a
// secondary in maintenance (RECOVERING) refuses a slave-ok read and the
// client takes the read to another secondary; and telvoadmin reaches a set
// whose primary was just killed.
//
// Every write a test had acknowledged by all three members is found at the
// end on each member still running.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_rs.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/read_preference.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::TestCluster;
using unittest::WriteLedger;

// The set forms, and elects its first primary, well within this.
constexpr std::chrono::milliseconds kTaggedSetFormsWithin = 60s;
// Acknowledged once every member of the three has the write on its journal,
// so that any one of them may be asked for it afterwards.
const BSONObj kOnEveryTaggedMember = fromjson("{w: 3, j: true, wtimeout: 60000}");
// The client's calls wait this many seconds, longer than the write
// concern's wtimeout: its getLastError may wait that long for the members.
constexpr double kClientSocketTimeout = 70;
// The replSetGetStatus "myState" of a secondary and of a member in
// maintenance.
constexpr int kSecondaryMemberState = 2;
constexpr int kRecoveringMemberState = 3;
constexpr const char* kTaggedSetNs = "test.tagged";

// A three-member set whose member i carries {dc: 'a'} (member 0) or
// {dc: 'b'} (members 1 and 2) and {rack: 'r<i>'}, initiated on member 0, with
// a DBClientReplicaSet seeded with all three. Each test names its set
// differently: the set's monitor is process-wide, and this object removes
// it, seeds and all, when it goes.
class TaggedReplicaSet {
public:
    explicit TaggedReplicaSet(const std::string& setName)
        : name(setName), cluster(1, taggedMemberFlags(setName)) {}
    ~TaggedReplicaSet() {
        client.reset();
        ReplicaSetMonitor::remove(name, true);
    }

    static std::vector<std::string> taggedMemberFlags(const std::string& replSet) {
        return {"--replSet", replSet, "--oplogSize", "1", "--noscripting"};
    }

    // Starts members 1 and 2 (seeded with member 0), initiates the set with
    // the tags, and waits until the client's monitor sees one primary and
    // each other member as a secondary with its tags: the primary's index.
    // None when that failed the test.
    std::optional<std::size_t> start() {
        EXPECT_TRUE(cluster.allListening()) << cluster.member(0).log();
        for (int i = 0; i < 2; ++i)
            cluster.add(taggedMemberFlags(name + "/" + cluster.host(0)));
        EXPECT_TRUE(cluster.allListening()) << cluster.member(1).log() << cluster.member(2).log();
        if (!cluster.allListening())
            return std::nullopt;

        BSONObjBuilder config;
        config.append("_id", name);
        BSONArrayBuilder members(config.subarrayStart("members"));
        for (std::size_t i = 0; i < 3; ++i) {
            members.append(BSONObjBuilder()
                               .append("_id", static_cast<int>(i))
                               .append("host", cluster.host(i))
                               .append("tags", BSONObjBuilder().append("dc", dc(i)).append("rack", rack(i)).obj())
                               .obj());
        }
        members.done();
        BSONObj reply;
        cluster.commandReaches(
            0, "admin", BSONObjBuilder().append("replSetInitiate", config.obj()).obj(),
            [](const BSONObj& r) {
                return r.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
            },
            &reply);
        EXPECT_TRUE(reply.getField("ok").trueValue()) << reply << cluster.member(0).log();
        if (!reply.getField("ok").trueValue())
            return std::nullopt;

        std::vector<HostAndPort> seeds;
        for (std::size_t i = 0; i < 3; ++i)
            seeds.emplace_back(cluster.host(i));
        // The monitor is asked once a member names a primary: until then
        // each of its scans would end without one.
        EXPECT_TRUE(cluster.commandReaches(
            0, "admin", fromjson("{isMaster: 1}"), [](const BSONObj& r) { return !r.getField("primary").str().empty(); },
            &reply, kTaggedSetFormsWithin))
            << reply << cluster.member(0).log();
        client = std::make_unique<DBClientReplicaSet>(name, seeds, kClientSocketTimeout);
        const ReplicaSetMonitorPtr monitor = client->getMonitor();
        std::optional<std::size_t> primary;
        const bool settled = unittest::waitUntilPaced(
            [&] {
                primary = indexOf(monitor->getHostOrRefresh(
                    ReadPreferenceSetting(ReadPreference::PrimaryOnly, TagSet())));
                if (!primary)
                    return false;
                for (std::size_t i = 0; i < 3; ++i) {
                    if (i != *primary && monitor->getHostOrRefresh(onRack(ReadPreference::SecondaryOnly, i)) !=
                                             HostAndPort(cluster.host(i)))
                        return false;
                }
                return true;
            },
            kTaggedSetFormsWithin);
        EXPECT_TRUE(settled) << monitor->getServerAddress() << cluster.member(0).log();
        return settled ? primary : std::nullopt;
    }

    // start, then writes doc through the client, acknowledged by every
    // member, into the ledger: the primary's index. None when either failed
    // the test.
    std::optional<std::size_t> startWithAWrite(WriteLedger& ledger, const BSONObj& doc) {
        const std::optional<std::size_t> primary = start();
        if (!primary)
            return std::nullopt;
        BSONObj reply;
        const bool acknowledged = ledger.insert(*client, kTaggedSetNs, doc, kOnEveryTaggedMember, &reply);
        EXPECT_TRUE(acknowledged) << reply;
        return acknowledged ? primary : std::nullopt;
    }

    static std::string dc(std::size_t i) {
        return i == 0 ? "a" : "b";
    }
    static std::string rack(std::size_t i) {
        return "r" + std::to_string(i);
    }
    static ReadPreferenceSetting onRack(ReadPreference mode, std::size_t i) {
        BSONArrayBuilder tags;
        tags.append(BSONObjBuilder().append("rack", rack(i)).obj());
        return ReadPreferenceSetting(mode, TagSet(BSONArray(tags.arr())));
    }

    // The members other than primary, in index order.
    static std::vector<std::size_t> secondariesBeside(std::size_t primary) {
        std::vector<std::size_t> secondaries;
        for (std::size_t i = 0; i < 3; ++i) {
            if (i != primary)
                secondaries.push_back(i);
        }
        return secondaries;
    }

    // The member at host, none for another host.
    std::optional<std::size_t> indexOf(const HostAndPort& host) const {
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            if (!host.empty() && host == HostAndPort(cluster.host(i)))
                return i;
        }
        return std::nullopt;
    }

    // A read of the document with _id 1 that carries the read preference:
    // mode and tags as JSON.
    static Query routedRead(const std::string& mode, const std::string& tagsJson) {
        return Query(fromjson("{query: {_id: 1}, $readPreference: {mode: '" + mode + "', tags: " + tagsJson + "}}"));
    }

    // Whether member i holds every write of the ledger, read with slave-ok,
    // within the bounded wait; the last answer when not.
    ::testing::AssertionResult memberHolds(std::size_t i, const WriteLedger& ledger) const {
        ::testing::AssertionResult held = ::testing::AssertionFailure();
        unittest::waitUntilPaced([&] {
            held = ledger.heldBy(*cluster.connect(i), QueryOption_SlaveOk);
            return static_cast<bool>(held);
        });
        return held;
    }

    // The "myState" member i reports of itself reaches state within the
    // bounded wait.
    bool reportsState(std::size_t i, int state) const {
        return cluster.commandReaches(i, "admin", fromjson("{replSetGetStatus: 1}"), [state](const BSONObj& r) {
            return r.getField("myState").numberInt() == state;
        });
    }

    const std::string name;
    TestCluster cluster;
    std::unique_ptr<DBClientReplicaSet> client;
};

// One routed read and the members that may answer it. The primary is p and
// the secondaries, in index order, s and t: in the tags, "<p>", "<s>" and
// "<t>" stand for their racks; answeredBy lists the members allowed to answer
// ("b" standing for every secondary with dc 'b'), empty when no member fits.
struct TaggedRead {
    const char* mode;
    const char* tags;
    const char* answeredBy;
};

TEST(ReplicaSetClientEndToEndTest, AReadGoesToTheMemberItsReadPreferenceAndTagsSelect) {
    TaggedReplicaSet set("rsTaggedReads");
    WriteLedger ledger;
    const BSONObj written = fromjson("{_id: 1, tagged: true}");
    const std::optional<std::size_t> primary = set.startWithAWrite(ledger, written);
    if (!primary)
        return;
    const std::vector<std::size_t> secondaries = TaggedReplicaSet::secondariesBeside(*primary);

    const TaggedRead cases[] = {
        {"secondary", "[{rack: '<s>'}]", "s"},
        {"secondary", "[{rack: '<t>'}]", "t"},
        {"secondary", "[{rack: '<p>'}]", ""},
        {"secondary", "[{dc: 'nowhere'}]", ""},
        {"secondary", "[{dc: 'nowhere'}, {rack: '<t>'}]", "t"},
        {"secondary", "[{}]", "st"},
        {"secondary", "[{dc: 'b'}]", "b"},
        {"secondaryPreferred", "[{rack: '<s>'}]", "s"},
        {"secondaryPreferred", "[{rack: '<p>'}]", "p"},
        {"secondaryPreferred", "[{dc: 'nowhere'}]", "p"},
        {"nearest", "[{rack: '<p>'}]", "p"},
        {"nearest", "[{dc: 'nowhere'}, {rack: '<s>'}]", "s"},
        {"nearest", "[{dc: 'nowhere'}]", ""},
        {"primaryPreferred", "[{rack: '<t>'}]", "p"},
        {"primary", "[]", "p"},
    };
    for (const TaggedRead& c : cases) {
        std::string tags = c.tags;
        const std::pair<const char*, std::size_t> racks[] = {
            {"<p>", *primary}, {"<s>", secondaries[0]}, {"<t>", secondaries[1]}};
        for (const auto& [mark, member] : racks) {
            for (std::size_t at = tags.find(mark); at != std::string::npos; at = tags.find(mark))
                tags.replace(at, std::string(mark).size(), TaggedReplicaSet::rack(member));
        }
        SCOPED_TRACE(std::string(c.mode) + " " + tags);
        std::set<std::size_t> allowed;
        for (const char role : std::string(c.answeredBy)) {
            if (role == 'b') {
                for (std::size_t secondary : secondaries) {
                    if (TaggedReplicaSet::dc(secondary) == "b")
                        allowed.insert(secondary);
                }
            } else {
                allowed.insert(role == 'p' ? *primary : role == 's' ? secondaries[0] : secondaries[1]);
            }
        }

        std::unique_ptr<DBClientCursor> cursor;
        try {
            cursor = set.client->query(kTaggedSetNs, TaggedReplicaSet::routedRead(c.mode, tags));
        } catch (const DBException& e) {
            EXPECT_TRUE(allowed.empty()) << e.toString();
            EXPECT_EQ(16370, e.getCode()) << e.toString();
            EXPECT_EQ("Failed to do query, no good nodes in " + set.name, std::string(e.what()));
            continue;
        }
        ASSERT_TRUE(cursor);
        EXPECT_FALSE(allowed.empty()) << "answered by " << cursor->originalHost();
        const std::optional<std::size_t> answered = set.indexOf(HostAndPort(cursor->originalHost()));
        ASSERT_TRUE(answered) << cursor->originalHost();
        EXPECT_TRUE(allowed.count(*answered)) << "answered by member " << *answered;
        ASSERT_TRUE(cursor->more());
        EXPECT_TRUE(cursor->next().binaryEqual(written));
    }

    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(set.memberHolds(i, ledger)) << "member " << i;
}

// Whether member i accepted replSetMaintenance with the flag and then
// reports the state.
::testing::AssertionResult maintenanceReaches(const TaggedReplicaSet& set, std::size_t i, bool inMaintenance,
                                              int state) {
    BSONObj reply;
    if (!set.cluster.connect(i)->runCommand(
            "admin", BSONObjBuilder().append("replSetMaintenance", inMaintenance).obj(), reply))
        return ::testing::AssertionFailure() << "member " << i << ": " << reply;
    if (!set.reportsState(i, state))
        return ::testing::AssertionFailure() << "member " << i << " is not in state " << state;
    return ::testing::AssertionSuccess();
}

TEST(ReplicaSetClientEndToEndTest, ASecondaryInMaintenanceRefusesTheReadAndItMovesToAnother) {
    TaggedReplicaSet set("rsMaintenance");
    WriteLedger ledger;
    const std::optional<std::size_t> primary = set.startWithAWrite(ledger, fromjson("{_id: 1}"));
    if (!primary)
        return;

    // The member that answers a read, checked to have found the document.
    const auto answeringMember = [&](const Query& read) -> std::optional<std::size_t> {
        std::unique_ptr<DBClientCursor> cursor = set.client->query(kTaggedSetNs, read);
        if (!cursor || !cursor->more())
            return std::nullopt;
        EXPECT_TRUE(cursor->next().binaryEqual(fromjson("{_id: 1}"))) << cursor->originalHost();
        return set.indexOf(HostAndPort(cursor->originalHost()));
    };
    const Query anySecondary = TaggedReplicaSet::routedRead("secondary", "[{}]");
    const std::optional<std::size_t> first = answeringMember(anySecondary);
    ASSERT_TRUE(first && *first != *primary);
    const std::size_t other = 3 - *primary - *first;

    // The read that follows goes to the same member first, on the
    // connection kept for that read preference.
    ASSERT_TRUE(maintenanceReaches(set, *first, true, kRecoveringMemberState));
    {
        unittest::LogCapture logs;
        EXPECT_EQ(other, answeringMember(anySecondary));
        EXPECT_EQ(1, logs.count("slave no longer has secondary status: " + set.cluster.host(*first)));
        // The refusal was the secondary's: the primary stays the primary.
        EXPECT_EQ(0, logs.count("got not master for: "));
    }
    EXPECT_FALSE(set.client->isFailed());
    EXPECT_EQ(primary, answeringMember(TaggedReplicaSet::routedRead("primaryPreferred", "[{}]")));

    // With no secondary left the read fails after the last refusal; a read
    // that may fall back to the primary reaches it.
    ASSERT_TRUE(maintenanceReaches(set, other, true, kRecoveringMemberState));
    try {
        set.client->query(kTaggedSetNs, anySecondary);
        ADD_FAILURE() << "a read with no secondary to take it succeeded";
    } catch (const DBException& e) {
        EXPECT_EQ(16370, e.getCode());
        const std::string text = e.what();
        EXPECT_EQ(0u, text.find("Failed to do query, no good nodes in " + set.name +
                                ", last error: can't query replica set node " + set.cluster.host(other) + ": "))
            << text;
        EXPECT_NE(std::string::npos, text.find("slave " + set.cluster.host(other) + " is no longer secondary"))
            << text;
    }
    EXPECT_EQ(primary, answeringMember(TaggedReplicaSet::routedRead("secondaryPreferred", "[{}]")));

    // Out of maintenance, the members take reads again once the monitor has
    // seen them.
    for (const std::size_t member : {*first, other})
        ASSERT_TRUE(maintenanceReaches(set, member, false, kSecondaryMemberState));
    std::optional<std::size_t> again;
    EXPECT_TRUE(unittest::waitUntilPaced([&] {
        try {
            again = answeringMember(anySecondary);
        } catch (const DBException&) {
            again.reset();
        }
        return again && *again != *primary;
    }));

    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(set.memberHolds(i, ledger)) << "member " << i;
}

// Right after the primary's end the other members still name it as primary
// and no election has run: the tool reaches the set through a secondary,
// whether or not the dead primary is among its seeds.
TEST(ReplicaSetClientEndToEndTest, TheToolConnectsToASetWhosePrimaryIsDead) {
    TaggedReplicaSet set("rsToolWithoutPrimary");
    WriteLedger ledger;
    const std::optional<std::size_t> primary = set.startWithAWrite(ledger, fromjson("{_id: 1}"));
    if (!primary)
        return;
    const std::vector<std::size_t> secondaries = TaggedReplicaSet::secondariesBeside(*primary);
    EXPECT_EQ(unittest::kKilledServerExitCode, set.cluster.kill(*primary));

    const TestCluster& cluster = set.cluster;
    for (const std::string& address :
         {set.name + "/" + cluster.host(*primary) + "," + cluster.host(secondaries[0]),
          set.name + "/" + cluster.host(secondaries[0]) + "," + cluster.host(secondaries[1])}) {
        SCOPED_TRACE(address);
        const platform::ChildProcessResult run = unittest::runTool({"--host", address});
        EXPECT_EQ(0, run.exitCode) << run.standardError;
        EXPECT_EQ("connected to: " + address + "\n", run.standardOutput) << run.standardError;
    }

    // A slave-ok read of the set's connection reaches a secondary as well.
    EXPECT_TRUE(ledger.heldBy(*set.client, QueryOption_SlaveOk));
    for (const std::size_t secondary : secondaries)
        EXPECT_TRUE(set.memberHolds(secondary, ledger)) << "member " << secondary;
}

}  // namespace
}  // namespace telvo
