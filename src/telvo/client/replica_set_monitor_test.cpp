/*
 * Tests the monitor from the inside out. Host selection, latency smoothing and statistics run on a
 * hand-filled SetState without any network. Refreshes run real scans against fake members on
 * loopback, and the table and watcher tests go through the static functions. The table, seed
 * cache, connection pool and limits are process-wide, so the fixture clears or restores them
 * around its tests. That also leaves the watcher stopped, so fixture tests call checkAll
 * themselves, and the one test of the watcher's thread uses a child process and no fixture.
 */
#include "telvo/client/replica_set_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/replica_set_monitor_internal.h"
#include "telvo/client/replica_set_monitor_settings.h"
#include "telvo/client/replica_set_monitor_test_support.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using client_test::FakeReplicaSetMember;
using SetState = ReplicaSetMonitor::SetState;

// The JSON text must be a document, so the tag array travels as the value of its first field: "{t:
// [{dc: 'ny'}]}" gives the array [{dc: 'ny'}]. The field's name plays no part.
TagSet tagSet(const char* json) {
    return TagSet(BSONArray(fromjson(json).firstElement().embeddedObject()));
}

// The default is one empty tag document, which any member satisfies because it has no pair to fail
// on. It differs from "{t: []}", which offers no document to match, so that a secondary read finds
// nothing.
ReadPreferenceSetting setting(ReadPreference mode, const char* tags = "{t: [{}]}") {
    return ReadPreferenceSetting(mode, tagSet(tags));
}

// The monitors of a test run without the watcher: a pass of it in the
// middle of a test would contact the test's members out of turn. The watcher
// stays stopped for the rest of the process.
class ReplicaSetMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReplicaSetMonitor::clearAll();
        // Clears pooled connections too, so that a test counting accepted connections or ismaster
        // exchanges starts with none left over from an earlier test.
        ScopedDbConnection::clearGlobalPool();
    }
    void TearDown() override {
        ReplicaSetMonitor::clearAll();
        ScopedDbConnection::clearGlobalPool();
        // These globals outlive a test. The 30 repeats the initial value in
        // replica_set_monitor_settings.h, and the two have to change together; a limit of 1 left
        // behind would make a later pass drop a set after a single down scan.
        replMonitorMaxFailedChecks.store(30);
        ReplicaSetMonitor::pendingContactLimitMillis.store(ReplicaSetMonitor::kDefaultPendingContactLimitMillis);
        ReplicaSetMonitor::useDeterministicHostSelection = false;
    }
};

// ---- host selection

struct NodeSetup {
    // One member as a test wants it seen: its flags and latency are copied straight into the node,
    // and tags is JSON text for a document, "{}" for none.
    const char* host;
    bool up;
    bool master;
    std::int64_t latencyMicros;
    const char* tags;
};

// A set state holding the nodes as given.
std::unique_ptr<SetState> stateWith(const std::vector<NodeSetup>& setups) {
    // Members go in through the seed set, so the constructor builds the node list in its required
    // host order whatever the order of the setups.
    std::set<HostAndPort> seeds;
    for (const NodeSetup& s : setups)
        seeds.insert(HostAndPort(s.host));
    auto state = std::make_unique<SetState>("rs", seeds);
    for (const NodeSetup& s : setups) {
        // Relies on the constructor having made a node for each seed, since the result is used
        // without a null check. The pointer is used only within this pass of the loop, and nothing
        // here inserts nodes, which would invalidate it.
        ReplicaSetMonitor::Node* node = state->findNode(HostAndPort(s.host));
        node->isUp = s.up;
        node->isMaster = s.master;
        node->latencyMicros = s.latencyMicros;
        node->tags = fromjson(s.tags);
        // Keeps the remembered primary in step with the node flagged as primary. Setups name at
        // most one; with two, the later would win.
        if (s.master)
            state->lastSeenMaster = node->host;
    }
    // Fixes the latency window at 15 milliseconds, so the expected hosts do not depend on the
    // value the constructor chose.
    state->localThresholdMicros = 15000;
    return state;
}

// Deterministic selection takes candidates in turn, so six calls are sure to show both hosts where
// two qualify. Fair random picks between two would miss one of them in 2 of 64 runs.
TEST_F(ReplicaSetMonitorTest, SelectsHostsByModeTagsAndLatencyWindow) {
    ReplicaSetMonitor::useDeterministicHostSelection = true;
    const std::vector<NodeSetup> primaryAndTwoSecondaries = {
        {"p:1", true, true, 100, "{dc: 'ny'}"},
        {"s1:1", true, false, 1000, "{dc: 'sf', rack: 1}"},
        {"s2:1", true, false, 2000, "{dc: 'ny', rack: 2}"},
    };
    // The primary is down yet has the lowest latency, so a selection that looked at latency before
    // the up flag would give a wrong host.
    const std::vector<NodeSetup> onlySecondaries = {
        {"p:1", false, false, 100, "{}"},
        {"s1:1", true, false, 1000, "{dc: 'sf'}"},
        {"s2:1", false, false, 2000, "{}"},
    };
    const std::vector<NodeSetup> onlyPrimary = {
        {"p:1", true, true, 100, "{}"},
        {"s1:1", false, false, 1000, "{}"},
    };
    // The fastest member takes 1000 microseconds, which puts the limit at 1000 + 15000 = 16000.
    // The bound is exclusive: 15999 is admitted and 16000 is not.
    const std::vector<NodeSetup> window = {
        {"a:1", true, false, 1000, "{}"},
        {"b:1", true, false, 15999, "{}"},
        {"c:1", true, false, 16000, "{}"},
    };
    // The cases pin some less obvious rules. PrimaryOnly ignores tags, so 'zz' still yields the
    // primary. Tag numbers compare by value, so 2.0 matches a stored 2, but the string '2' does
    // not. Tag documents are tried in order, so {} after an unmatched {dc: 'la'} admits both
    // secondaries. Nearest applies the tags to the primary as well.
    const struct {
        const char* name;
        const std::vector<NodeSetup>& nodes;
        ReadPreferenceSetting criteria;
        std::set<std::string> answers;  // every host the selection may give; empty: none
    } cases[] = {
        {"primary", primaryAndTwoSecondaries, setting(ReadPreference::PrimaryOnly, "{t: [{dc: 'zz'}]}"), {"p:1"}},
        {"primary none", onlySecondaries, setting(ReadPreference::PrimaryOnly), {}},
        {"primary preferred", primaryAndTwoSecondaries, setting(ReadPreference::PrimaryPreferred), {"p:1"}},
        {"primary preferred falls back", onlySecondaries, setting(ReadPreference::PrimaryPreferred), {"s1:1"}},
        {"secondary", primaryAndTwoSecondaries, setting(ReadPreference::SecondaryOnly), {"s1:1", "s2:1"}},
        {"secondary tags", primaryAndTwoSecondaries, setting(ReadPreference::SecondaryOnly, "{t: [{dc: 'ny'}]}"),
         {"s2:1"}},
        {"secondary numeric tag", primaryAndTwoSecondaries,
         setting(ReadPreference::SecondaryOnly, "{t: [{rack: 2.0}]}"), {"s2:1"}},
        {"secondary string tag", primaryAndTwoSecondaries,
         setting(ReadPreference::SecondaryOnly, "{t: [{rack: '2'}]}"), {}},
        {"secondary second tag document", primaryAndTwoSecondaries,
         setting(ReadPreference::SecondaryOnly, "{t: [{dc: 'la'}, {}]}"), {"s1:1", "s2:1"}},
        {"secondary no tag document", primaryAndTwoSecondaries, setting(ReadPreference::SecondaryOnly, "{t: []}"),
         {}},
        {"secondary none", onlyPrimary, setting(ReadPreference::SecondaryOnly), {}},
        {"secondary preferred falls back", onlyPrimary, setting(ReadPreference::SecondaryPreferred), {"p:1"}},
        {"nearest admits the primary", primaryAndTwoSecondaries,
         setting(ReadPreference::Nearest, "{t: [{dc: 'ny'}]}"), {"p:1", "s2:1"}},
        {"latency window", window, setting(ReadPreference::Nearest), {"a:1", "b:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = stateWith(c.nodes);
        std::set<std::string> answers;
        for (int i = 0; i < 6; ++i) {
            const HostAndPort host = state->getMatchingHost(c.criteria);
            // An empty host is recorded as an empty string, so a case that expects no host must
            // see exactly that one entry. A single call that did return a host would add a second
            // entry and fail the case.
            answers.insert(host.empty() ? std::string() : host.toString());
        }
        if (c.answers.empty())
            EXPECT_EQ(std::set<std::string>{""}, answers);
        else
            EXPECT_EQ(c.answers, answers);
    }
}

TEST_F(ReplicaSetMonitorTest, RefusesATagThatIsNotADocumentAndAnUnknownMode) {
    // The one member is an up secondary, so the SecondaryOnly call has a candidate whose tags must
    // be compared with the malformed entry 'ny'.
    auto state = stateWith({{"s:1", true, false, 10, "{}"}});
    const auto badTag = unittest::thrownException(
        [&] { state->getMatchingHost(setting(ReadPreference::SecondaryOnly, "{t: ['ny']}")); });
    ASSERT_TRUE(badTag.has_value());
    EXPECT_EQ(16358, badTag->code);
    const auto badMode = unittest::thrownException(
        [&] { state->getMatchingHost(ReadPreferenceSetting(static_cast<ReadPreference>(9), TagSet())); });
    // The cast makes a mode the selection does not know; the refusal has its own code, apart from
    // the one for a bad tag.
    ASSERT_TRUE(badMode.has_value());
    EXPECT_EQ(16337, badMode->code);
}

// The new value is old + (sample - old) / 4 in integer arithmetic that rounds toward zero. From
// 1000, a sample of 2000 adds 250; a sample of 3 gives -997 / 4 = -249, hence 751 and not 750;
// from 10, a sample of 13 adds 3 / 4 = 0. The first sample replaces kUnknownLatency outright, as
// averaging with the largest integer would be meaningless, and a negative sample leaves the old
// value alone.
TEST_F(ReplicaSetMonitorTest, SmoothsLatencyByAQuarterOfEachSample) {
    const struct {
        std::int64_t old, sample, expected;
    } cases[] = {
        {ReplicaSetMonitor::kUnknownLatency, 700, 700}, {1000, 2000, 1250}, {1000, 3, 751}, {10, 13, 10},
        {1000, -1, 1000},
    };
    for (const auto& c : cases) {
        ReplicaSetMonitor::Node node(HostAndPort("h:1"));
        node.latencyMicros = c.old;
        node.update(ReplicaSetMonitor::IsMasterReply(HostAndPort("h:1"), c.sample,
                                                     fromjson("{ok: 1, setName: 'rs', secondary: true}")));
        EXPECT_EQ(c.expected, node.latencyMicros) << c.old << " " << c.sample;
        // A new node starts down, so the flag shows the reply was applied, even in the case where
        // its latency was unknown and therefore skipped.
        EXPECT_TRUE(node.isUp);
    }
}

// ---- the statistics

TEST_F(ReplicaSetMonitorTest, StatisticsShowEachMemberAndMinusOneForAnUnmeasuredLatency) {
    // The latencies cover the conversion to milliseconds: 1999 microseconds is cut to 1, a
    // measured 0 stays 0, and only the unmeasured member shows -1. "secondary" is derived from the
    // flags: b is up and not primary, while c is not primary either but is down, so it shows
    // false.
    auto state = stateWith({
        {"a:1", true, true, 1999, "{dc: 'ny'}"},
        {"b:1", true, false, 0, "{}"},
        {"c:1", false, false, ReplicaSetMonitor::kUnknownLatency, "{}"},
    });
    BSONObjBuilder builder;
    state->appendInfo(builder);
    // Comparing the text makes the order of the fields part of the check, as well as the absence
    // of "tags" for members whose tag document is empty.
    EXPECT_EQ(fromjson("{hosts: ["
                       "{addr: 'a:1', ok: true, ismaster: true, hidden: false, secondary: false, "
                       "pingTimeMillis: 1, tags: {dc: 'ny'}},"
                       "{addr: 'b:1', ok: true, ismaster: false, hidden: false, secondary: true, "
                       "pingTimeMillis: 0},"
                       "{addr: 'c:1', ok: false, ismaster: false, hidden: false, secondary: false, "
                       "pingTimeMillis: -1}]}")
                  .toString(),
              builder.obj().toString());
}

// ---- the table

TEST_F(ReplicaSetMonitorTest, OrdersSeedsAndKeepsTheFirstRegistration) {
    // The host without a port takes 27017, so it is a different member from a:1, and the list
    // comes out sorted by host and then port, not in the order given here.
    ReplicaSetMonitor::createIfNeeded("rsOrder", {HostAndPort("b:1"), HostAndPort("a:1"), HostAndPort("a")});
    ReplicaSetMonitor::createIfNeeded("rsOrder", {HostAndPort("z:9")});
    const ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get("rsOrder");
    ASSERT_TRUE(monitor);
    EXPECT_EQ("rsOrder/a:1,a:27017,b:1", monitor->getServerAddress());
    EXPECT_TRUE(monitor->contains(HostAndPort("a:27017")));
    EXPECT_FALSE(monitor->contains(HostAndPort("z:9")));
    EXPECT_EQ(std::set<std::string>{"rsOrder"}, ReplicaSetMonitor::getMonitoredSetNames());

    // The refused registration must leave no trace: the lookup below asks for a rebuild from the
    // seed cache and still gets null.
    const auto empty = unittest::thrownException([] { ReplicaSetMonitor::createIfNeeded("rsEmpty", {}); });
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(13642, empty->code);
    EXPECT_FALSE(ReplicaSetMonitor::get("rsEmpty", true));

    // Removal without clearing keeps the member list in the seed cache. A plain get then finds
    // nothing, while get with true rebuilds a monitor with the same three members; the second
    // removal clears the cache too, so even that form returns null.
    ReplicaSetMonitor::remove("rsOrder");
    EXPECT_FALSE(ReplicaSetMonitor::get("rsOrder"));
    const ReplicaSetMonitorPtr rebuilt = ReplicaSetMonitor::get("rsOrder", true);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ("rsOrder/a:1,a:27017,b:1", rebuilt->getServerAddress());
    ReplicaSetMonitor::remove("rsOrder", true);
    EXPECT_FALSE(ReplicaSetMonitor::get("rsOrder", true));
}

// ---- refreshes against members on loopback

TEST_F(ReplicaSetMonitorTest, ARefreshLearnsTheMembersTheirRolesAndTags) {
    FakeReplicaSetMember primary;
    FakeReplicaSetMember secondary;
    const std::vector<HostAndPort> members = {primary.host(), secondary.host()};
    primary.setReply(FakeReplicaSetMember::memberReply("rs", true, false, members));
    secondary.setReply(
        FakeReplicaSetMember::memberReply("rs", false, true, members, primary.host(), fromjson("{dc: 'ny'}")));

    unittest::LogCapture logs;
    // Only the primary is a seed, so the secondary can enter the view only through the member list
    // in the primary's reply. The monitor is built directly and is not in the table.
    ReplicaSetMonitor monitor("rs", {primary.host()});
    // Taken before the refresh, because the log line checked below quotes the old address beside
    // the new one.
    const std::string before = monitor.getServerAddress();
    // The tag comes only from the secondary's own reply, so the scan has to go on past the primary
    // and contact the discovered host before it can answer.
    EXPECT_EQ(secondary.host(),
              monitor.getHostOrRefresh(setting(ReadPreference::SecondaryOnly, "{t: [{dc: 'ny'}]}")));
    EXPECT_TRUE(monitor.isPrimary(primary.host()));
    EXPECT_TRUE(monitor.isHostUp(secondary.host()));
    EXPECT_FALSE(monitor.isPrimary(secondary.host()));
    EXPECT_EQ(primary.host(), monitor.getMasterOrUassert());
    EXPECT_TRUE(monitor.contains(secondary.host()));
    EXPECT_EQ(1, logs.count("changing hosts to " + monitor.getServerAddress() + " from " + before));

    // Reporting a failure changes just that member's flags and starts no scan. Both fakes still
    // answer, so a refresh here would mark the secondary up again and fail the next check.
    monitor.failedHost(secondary.host());
    EXPECT_FALSE(monitor.isHostUp(secondary.host()));
    EXPECT_TRUE(monitor.isPrimary(primary.host()));
    monitor.failedHost(primary.host());
    EXPECT_FALSE(monitor.isPrimary(primary.host()));
    // A host outside the member list is tolerated: the call only has to return without throwing.
    monitor.failedHost(HostAndPort("nowhere:1"));
}

TEST_F(ReplicaSetMonitorTest, APrimaryThatNoLongerListsAMemberDropsItFromTheView) {
    FakeReplicaSetMember primary;
    FakeReplicaSetMember dropped;
    primary.setReply(FakeReplicaSetMember::memberReply("rs", true, false, {primary.host()}));
    // The dropped member still answers as a healthy secondary and lists itself, in conflict with
    // the primary. The primary's list must win whichever of the two is contacted first.
    dropped.setReply(FakeReplicaSetMember::memberReply("rs", false, true, {primary.host(), dropped.host()},
                                                       primary.host()));
    ReplicaSetMonitor monitor("rs", {primary.host(), dropped.host()});
    monitor.startOrContinueRefresh().refreshFully();
    EXPECT_FALSE(monitor.contains(dropped.host()));
    EXPECT_FALSE(monitor.isHostUp(dropped.host()));
    EXPECT_EQ("rs/" + primary.host().toString(), monitor.getServerAddress());
    BSONObjBuilder stats;
    monitor.appendInfo(stats);
    const BSONObj info = stats.obj();
    const BSONObj hosts = info.getField("hosts").embeddedObject();
    // Stops the test here if the array has another size, since the next check reads its first
    // element.
    ASSERT_EQ(1, hosts.nFields());
    EXPECT_EQ(primary.host().toString(), hosts.firstElement().embeddedObject().getField("addr").str());
    // No secondary is left in the view, so this call runs a further refresh. The dropped member
    // must not come back through it, although it would still answer.
    EXPECT_TRUE(monitor.getHostOrRefresh(setting(ReadPreference::SecondaryOnly)).empty());
}

TEST_F(ReplicaSetMonitorTest, ASetWithEveryMemberDownHasNoMasterAndCountsADownScan) {
    FakeReplicaSetMember member;
    member.goDown();
    unittest::LogCapture logs;
    ReplicaSetMonitor monitor("rsDown", {member.host()});
    // The view starts without a primary, so the call runs one scan before it throws. That single
    // scan accounts for the count of 1 below and for the 30 - 1 = 29 checks left in the log line.
    const auto thrown = unittest::thrownException([&] { monitor.getMasterOrUassert(); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(10009, thrown->code);
    EXPECT_EQ("ReplicaSetMonitor no master found for set: rsDown", thrown->message);
    EXPECT_EQ(1, monitor.getConsecutiveDownScans());
    EXPECT_EQ(1, logs.count("No primary detected for set rsDown"));
    EXPECT_EQ(1, logs.count("All nodes for set rsDown are down. This has happened for 1 checks in a row. "
                            "Polling will stop after 29 more failed checks"));
}

TEST_F(ReplicaSetMonitorTest, AMalformedReplyMarksItsHostDownAndNamesIt) {
    // The replies fail at three stages. The first four cannot be parsed: a host that is not text,
    // a bad port, an empty host, a primary with no host name. The next two parse but carry another
    // set name or none. The last two are not ok, by value or by a missing field, and have no log
    // line to check.
    const struct {
        const char* reply;
        const char* logged;  // a log line naming the host begins with this, or empty
    } cases[] = {
        {"{ok: 1, setName: 'rs', ismaster: true, hosts: [5]}", "exception while parsing isMaster reply from "},
        {"{ok: 1, setName: 'rs', ismaster: true, hosts: ['h:notaport']}",
         "exception while parsing isMaster reply from "},
        {"{ok: 1, setName: 'rs', ismaster: true, passives: ['']}", "exception while parsing isMaster reply from "},
        {"{ok: 1, setName: 'rs', ismaster: true, primary: ':5', hosts: []}",
         "exception while parsing isMaster reply from "},
        {"{ok: 1, setName: 'other', ismaster: true}", "node: "},
        {"{ok: 1, ismaster: true}", "node: "},
        {"{ok: 0, errmsg: 'no'}", ""},
        {"{setName: 'rs', ismaster: true}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeReplicaSetMember member;
        member.setReply(fromjson(c.reply));
        unittest::LogCapture logs;
        ReplicaSetMonitor monitor("rs", {member.host()});
        monitor.startOrContinueRefresh().refreshFully();
        // An unusable reply is not asked for again within the same scan, and it does not count as
        // an answer: the host ends down and the scan is a down scan, just as if nothing had been
        // reached.
        EXPECT_EQ(1, member.ismasterCount());
        EXPECT_FALSE(monitor.isHostUp(member.host()));
        EXPECT_EQ(1, monitor.getConsecutiveDownScans());
        if (*c.logged) {
            EXPECT_EQ(1, logs.count(std::string(c.logged) + member.host().toString())) << logs.lines().size();
        }
    }
}

// Each contact used to take a pooled connection and drop it unreturned: a
// new connection per ismaster and a log line about it every time.
TEST_F(ReplicaSetMonitorTest, RefreshesHandHealthyConnectionsBackToThePool) {
    FakeReplicaSetMember primary;
    primary.setReply(FakeReplicaSetMember::memberReply("rs", true, false, {primary.host()}));
    unittest::LogCapture logs;
    ReplicaSetMonitor monitor("rs", {primary.host()});
    // Each refresh runs to its end before the next begins, so this makes three separate scans and
    // not one that is joined.
    for (int i = 0; i < 3; ++i)
        monitor.startOrContinueRefresh().refreshFully();
    // Three exchanges over one accepted connection show that each scan returned its connection to
    // the pool and the next one took it from there.
    EXPECT_EQ(3, primary.ismasterCount());
    EXPECT_EQ(1, primary.server().connectionsAccepted());
    EXPECT_EQ(0, logs.count("not being returned to the pool"));
    EXPECT_TRUE(monitor.isPrimary(primary.host()));
}

// A thread waiting for another's answer used to wait without a limit, so a
// contact that never answered left every waiter hanging.
TEST_F(ReplicaSetMonitorTest, AWaiterGivesUpAContactThatNeverAnswers) {
    // Shortens the wait from 30 seconds to 100 milliseconds, so the waiter gives up well within
    // the test's patience.
    ReplicaSetMonitor::pendingContactLimitMillis.store(100);
    // Nothing connects to this address: the test takes the contact step for it and never carries
    // it out.
    const HostAndPort host("127.0.0.1:1");
    auto state = std::make_shared<SetState>("rs", std::set<HostAndPort>{host});
    // A Refresher must be constructed with the set's mutex held. The lambda holds it just for that
    // long, and the copy it returns shares the scan it started.
    auto abandoned = std::make_shared<ReplicaSetMonitor::Refresher>([&] {
        mutex::Guard lk(state->setMutex);
        return ReplicaSetMonitor::Refresher(state);
    }());
    {
        mutex::Guard lk(state->setMutex);
        // Takes the set's only host out of the queue and leaves it pending. From here another
        // refresh of the scan has nothing to contact and can only wait.
        const RefreshStep step = abandoned->getNextStep();
        ASSERT_EQ(RefreshStep::ContactHost, step.step);
    }

    // The state is captured by value, so the shared pointer keeps it alive for the waiter even if
    // the call outlasts this test's body.
    const bool returned = unittest::returnsWithin([state] {
        ReplicaSetMonitor::Refresher waiter = [&] {
            mutex::Guard lk(state->setMutex);
            return ReplicaSetMonitor::Refresher(state);
        }();
        // Joining matters: a waiter that had started a scan of its own would contact the host
        // itself and never wait on the abandoned step.
        EXPECT_FALSE(waiter.startedScan());
        EXPECT_TRUE(waiter.refreshUntilMatches(setting(ReadPreference::PrimaryOnly)).empty());
    });
    if (!returned) {
        // Lets the waiter go before the test ends.
        mutex::Guard lk(state->setMutex);
        abandoned->failedHost(host);
    }
    EXPECT_TRUE(returned);
    mutex::Guard lk(state->setMutex);
    // Giving up the last pending host completes the scan: it is detached from the set and, as no
    // host answered, counted as a down scan.
    EXPECT_FALSE(state->currentScan);
    EXPECT_EQ(1, state->consecutiveDownScans);
}

// ---- the watcher's pass

TEST_F(ReplicaSetMonitorTest, APassStopsMonitoringASetDownForTheLimitAndKeepsItsSeeds) {
    // With a limit of 1 a single pass both reaches the limit and removes the set, which is why the
    // first log line announces 1 - 1 = 0 further checks.
    replMonitorMaxFailedChecks.store(1);
    FakeReplicaSetMember member;
    member.goDown();
    ReplicaSetMonitor::createIfNeeded("rsGone", {member.host()});
    unittest::LogCapture logs;
    ReplicaSetMonitor::checkAll();
    EXPECT_EQ(1, logs.count("All nodes for set rsGone are down. This has happened for 1 checks in a row. "
                            "Polling will stop after 0 more failed checks"));
    EXPECT_EQ(1, logs.count("Replica set rsGone was down for 1 checks in a row. "
                            "Stopping polled monitoring of the set."));
    EXPECT_TRUE(ReplicaSetMonitor::getMonitoredSetNames().empty());
    EXPECT_FALSE(ReplicaSetMonitor::get("rsGone"));
    const ReplicaSetMonitorPtr rebuilt = ReplicaSetMonitor::get("rsGone", true);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ("rsGone/" + member.host().toString(), rebuilt->getServerAddress());
    // The rebuilt monitor takes over the member list but not the count of down scans; otherwise it
    // would start out already at the limit.
    EXPECT_EQ(0, rebuilt->getConsecutiveDownScans());
}

TEST_F(ReplicaSetMonitorTest, APassKeepsASetThatAnswers) {
    replMonitorMaxFailedChecks.store(1);
    FakeReplicaSetMember member;
    // The only member is a secondary, so the scan finds no primary. One host that answers is still
    // enough to keep the down count at 0, and with a limit of 1 a single down scan would have
    // removed the set.
    member.setReply(FakeReplicaSetMember::memberReply("rsUp", false, true, {member.host()}));
    ReplicaSetMonitor::createIfNeeded("rsUp", {member.host()});
    ReplicaSetMonitor::checkAll();
    const ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get("rsUp");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(0, monitor->getConsecutiveDownScans());
    EXPECT_TRUE(monitor->isHostUp(member.host()));
}

// The watcher's own thread, in a child process: the thread starts once per
// process, and the fixture's clearAll has stopped it for good in this one.
// Its first pass comes 10 seconds after it started.
TEST(ReplicaSetMonitorWatcherTest, TheWatcherStopsPollingASetDownForTheLimit) {
    unittest::expectInChild([] {
        // Set before createIfNeeded, which starts the watcher, so that the first pass already sees
        // the limit. It needs no restoring, since the change stays in the child process.
        replMonitorMaxFailedChecks.store(1);
        FakeReplicaSetMember member;
        member.goDown();
        unittest::LogCapture logs;
        ReplicaSetMonitor::createIfNeeded("rsWatched", {member.host()});
        const std::string stopping =
            "Replica set rsWatched was down for 1 checks in a row. Stopping polled monitoring of the set.";
        // The bound adds the 10 seconds before the first pass to the usual allowance for the work
        // itself.
        EXPECT_TRUE(unittest::waitUntil([&] { return logs.count(stopping) == 1; },
                                        std::chrono::seconds(10) + unittest::kBoundedWait));
        EXPECT_EQ(1, logs.count("All nodes for set rsWatched are down. This has happened for 1 checks in a row. "
                                "Polling will stop after 0 more failed checks"));
        // The watcher runs on its own thread and may log the line before it takes the set out of
        // the table, so the removal is waited for and not checked at once.
        EXPECT_TRUE(unittest::waitUntil([] { return ReplicaSetMonitor::getMonitoredSetNames().empty(); }));
        const ReplicaSetMonitorPtr rebuilt = ReplicaSetMonitor::get("rsWatched", true);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ("rsWatched/" + member.host().toString(), rebuilt->getServerAddress());
        // Stops the watcher while the fake member and the log capture still exist, before the
        // lambda's locals are destroyed.
        ReplicaSetMonitor::clearAll();
    });
}

}  // namespace
}  // namespace telvo
