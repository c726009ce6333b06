/*
 * Drives a member's choice of sync source and its initial sync, with no real peers and no real
 * waiting. The choice tests install a replica set, write by hand what heartbeats would have
 * learned, and ask for a source. The initial sync tests run the whole sync against a scripted
 * source on the loopback interface, while a fake fetcher supplies the oplog entries to replay and
 * recorded pauses stand in for sleeps. Heartbeat counts, forced failures and the installed replica
 * set are shared by the process, so whatever a test changes there has to be put back.
 */
#include "telvo/db/repl/oplog/rs_initialsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/repl/oplog/bgsync_interface.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/db/repl/replset/rs_installed_test_support.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/time_support.h"

namespace telvo {
namespace {

using unittest::InstalledReplSet;
using unittest::setHeartbeat;

// Enough heartbeat replies counted for any set of the tests; the count
// before is put back.
class ScopedPings {
public:
    // The initializer reads the old count before the body overwrites it. The count is static and
    // shared by every set in the process, so a test that left it changed would alter later
    // choices.
    explicit ScopedPings(std::uint64_t pings) : _previous(ReplSetHealthPollTask::numPings.load()) {
        ReplSetHealthPollTask::numPings = pings;
    }
    ~ScopedPings() {
        ReplSetHealthPollTask::numPings = _previous;
    }

private:
    const std::uint64_t _previous;
};

// ---- The choice of a sync source.

// What heartbeats learned of one other member.
struct Peer {
    unsigned id;
    // The cases use 1 for a member that is up and 0 or -1 for one that cannot serve.
    double health;
    MemberState state;
    // Seconds of the member's last optime. The increment is fixed at 1, as it is for this member,
    // so equal seconds mean equal positions.
    unsigned secs;
    std::uint32_t ping;
};

constexpr auto P = MemberState::kPrimary;
constexpr auto S = MemberState::kSecondary;
constexpr auto R = MemberState::kRecovering;

struct ChoiceCase {
    // Shown through SCOPED_TRACE, so a failed expectation tells which row it belongs to.
    const char* name;
    // The members after this one, {_id: 0, host: 'h0:1'} unless self is set.
    const char* others;
    std::vector<Peer> peers;
    int primaryId;  // -1: none known
    unsigned lastWrittenSecs;
    // Vetoes: member id and seconds from now (negative: expired).
    std::vector<std::pair<unsigned, int>> vetoes;
    int expected;  // -1: none
    const char* self = "{_id: 0, host: 'h0:1'}";
    // The inside of the settings document, without its braces. When empty, the config made by
    // InstalledReplSet stays in place.
    const char* settings = "";
};

// Builds the set in the order the choice needs: members and settings first, then heartbeats, the
// known primary, this member's own position and the vetoes. Peer and veto ids must belong to the
// configured members, because they are looked up there.
std::unique_ptr<InstalledReplSet> installChoice(const ChoiceCase& c) {
    const std::string members = std::string(c.self) + ", " + c.others;
    auto rs = std::make_unique<InstalledReplSet>(members);
    // The constructor takes just the member list, so settings arrive through a second config that
    // repeats the same members.
    if (*c.settings) {
        auto cfg = std::make_unique<ReplSetConfig>();
        cfg->parse(fromjson("{_id: 'rs0', version: 3, members: [" + members + "], settings: {" + c.settings + "}}"));
        (*rs)->setConfig(std::move(cfg));
    }
    for (const Peer& p : c.peers) {
        setHeartbeat(**rs, p.id, p.health, p.state, OpTime(p.secs, 1));
        (*rs).heartbeat(p.id).pingMs = p.ping;
    }
    // Sets the known primary and keeps the current state. A peer whose heartbeat says primary is
    // not enough: the rows that count on a primary also name it here.
    if (c.primaryId >= 0)
        unittest::seedState(**rs, (*rs)->currentState(), &rs->member(static_cast<unsigned>(c.primaryId)));
    (*rs)->setLastOpWrittenValue(OpTime(c.lastWrittenSecs, 1), 0);
    // Vetoes are written straight into the map, keyed by full host name, so that a negative offset
    // can make one that has already run out: -1 gives an end one second in the past.
    const time_t now = curTimeSeconds();
    for (const auto& [id, offset] : c.vetoes)
        (*rs)->_veto[rs->member(id).fullName()] = now + offset;
    return rs;
}

const char* const kThree = "{_id: 1, host: 'h1:1'}, {_id: 2, host: 'h2:1'}, {_id: 3, host: 'h3:1'}";

TEST(ChooseSyncSourceTest, PicksTheClosestMemberThatMayServeByTheRules) {
    ScopedPings pings(1000);
    // Each row follows the field order of ChoiceCase, and each peer reads id, health, state,
    // seconds, ping. In the row where a lagging secondary loses, the primary is at 1000, member 2
    // at 960 (40 seconds behind) and member 3 at 990 (10 behind), so member 3 wins despite its
    // ping of 50 against 1. In the next row the primary is vetoed for 600 seconds, which leaves
    // the secondary 40 seconds behind as the one candidate.
    const ChoiceCase cases[] = {
        {"only healthy primaries and secondaries serve",
         kThree,
         {{1, 0, S, 200, 1}, {2, 1, R, 200, 1}, {3, 1, S, 200, 90}},
         -1,
         100,
         {},
         3},
        {"none serves", kThree, {{1, 0, S, 200, 1}, {2, 1, R, 200, 1}, {3, -1, S, 200, 1}}, -1, 100, {}, -1},
        {"the closest by ping", kThree, {{1, 1, S, 200, 50}, {2, 1, S, 200, 10}, {3, 1, S, 200, 30}}, -1, 100, {}, 2},
        {"equal pings: the last in the member list", kThree,
         {{1, 1, S, 200, 10}, {2, 1, S, 200, 10}, {3, 1, S, 200, 30}}, -1, 100, {}, 2},
        {"a secondary not ahead of this member never serves",
         "{_id: 1, host: 'h1:1'}",
         {{1, 1, S, 100, 1}},
         -1,
         100,
         {},
         -1},
        {"a primary at this member's position serves", "{_id: 1, host: 'h1:1'}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 100, 1}, {2, 1, P, 100, 50}}, 2, 100, {}, 2},
        {"a secondary far behind the primary loses to a farther one that is not",
         kThree,
         {{1, 1, P, 1000, 90}, {2, 1, S, 960, 1}, {3, 1, S, 990, 50}},
         1,
         100,
         {},
         3},
        {"a secondary far behind the primary serves when nothing else does",
         "{_id: 1, host: 'h1:1'}, {_id: 2, host: 'h2:1'}",
         {{1, 1, P, 1000, 90}, {2, 1, S, 960, 1}},
         1,
         100,
         {{1, 600}},
         2},
        {"a hidden member serves only when nothing else does",
         "{_id: 1, host: 'h1:1', hidden: true, priority: 0}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 200, 1}, {2, 1, R, 200, 1}},
         -1,
         100,
         {},
         1},
        {"a hidden member loses to a visible one farther away",
         "{_id: 1, host: 'h1:1', hidden: true, priority: 0}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 200, 1}, {2, 1, S, 200, 50}},
         -1,
         100,
         {},
         2},
        {"a member delayed more than this one loses to one farther away",
         "{_id: 1, host: 'h1:1', slaveDelay: 60, priority: 0}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 200, 1}, {2, 1, S, 200, 50}},
         -1,
         100,
         {},
         2},
        {"a member delayed as much as this one serves",
         "{_id: 1, host: 'h1:1', slaveDelay: 60, priority: 0}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 200, 1}, {2, 1, S, 200, 50}},
         -1,
         100,
         {},
         1,
         "{_id: 0, host: 'h0:1', slaveDelay: 60, priority: 0}"},
        {"a member without indexes does not serve one that builds them",
         "{_id: 1, host: 'h1:1', buildIndexes: false, priority: 0}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 200, 1}, {2, 1, R, 200, 50}},
         -1,
         100,
         {},
         -1},
        {"a member without indexes serves one that builds none",
         "{_id: 1, host: 'h1:1', buildIndexes: false, priority: 0}, {_id: 2, host: 'h2:1'}",
         {{1, 1, S, 200, 1}, {2, 1, S, 200, 50}},
         -1,
         100,
         {},
         1,
         "{_id: 0, host: 'h0:1', buildIndexes: false, priority: 0}"},
        {"a vetoed member does not serve", kThree, {{1, 1, S, 200, 1}, {2, 1, S, 200, 50}}, -1, 100, {{1, 60}}, 2},
        {"a veto whose time has passed is forgotten", kThree, {{1, 1, S, 200, 1}, {2, 1, S, 200, 50}}, -1, 100,
         {{1, -1}}, 1},
        {"without chaining the primary, even when vetoed and far away",
         kThree,
         {{1, 1, S, 200, 1}, {2, 1, P, 200, 90}},
         2,
         100,
         {{2, 60}},
         2,
         "{_id: 0, host: 'h0:1'}",
         "chainingAllowed: false"},
        {"without chaining and without a primary, none", kThree, {{1, 1, S, 200, 1}}, -1, 100, {}, -1,
         "{_id: 0, host: 'h0:1'}", "chainingAllowed: false"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rs = installChoice(c);
        const Member* const chosen = (*rs)->chooseSyncSource();
        // A row that expects no source ends here, so its vetoes are not checked either.
        if (c.expected < 0) {
            EXPECT_EQ(nullptr, chosen);
            continue;
        }
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(static_cast<unsigned>(c.expected), chosen->id());
        // The message is compared just for rows without settings; the row where chaining is off
        // and a primary is chosen leaves it open.
        if (c.settings[0] == '\0') {
            EXPECT_EQ("syncing to: " + chosen->fullName(), (*rs)->hbmsg());
        }
        // A veto whose time passed is gone; one still running stays.
        for (const auto& [id, offset] : c.vetoes)
            EXPECT_EQ(offset > 0, (*rs)->_veto.count(rs->member(id).fullName()) == 1) << id;
    }
}

TEST(ChooseSyncSourceTest, ARequestedTargetIsChosenOnceWhateverItsState) {
    ScopedPings pings(1000);
    InstalledReplSet rs("{_id: 0, host: 'h0:1'}, {_id: 1, host: 'h1:1', hidden: true, priority: 0}, "
                        "{_id: 2, host: 'h2:1'}");
    // Member 1 has three marks against it: it is hidden, it stands at 50 while this member is at
    // 100, and it is vetoed below. Its being chosen can therefore come from nothing but the
    // request.
    setHeartbeat(*rs, 1, 1, S, OpTime(50, 1));
    setHeartbeat(*rs, 2, 1, S, OpTime(200, 1));
    rs->setLastOpWrittenValue(OpTime(100, 1), 0);
    rs->veto("h1:1", 600);
    BSONObjBuilder reply;
    std::string errmsg;
    ASSERT_TRUE(rs->setRequestedSyncSource("h1:1", errmsg, reply)) << errmsg;
    EXPECT_TRUE(rs->syncTargetRequestPending());

    const Member* const requested = rs->chooseSyncSource();
    ASSERT_NE(nullptr, requested);
    EXPECT_EQ(1u, requested->id());
    EXPECT_EQ("syncing to: h1:1 by request", rs->hbmsg());
    // The first choice uses the request up. The next one goes by the ordinary rules again and
    // takes member 2, which is visible and ahead at 200.
    EXPECT_FALSE(rs->syncTargetRequestPending());

    const Member* const next = rs->chooseSyncSource();
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(2u, next->id());
}

TEST(ChooseSyncSourceTest, AnAcceptedRequestNamesTheSourceBeingFetchedFrom) {
    InstalledReplSet rs("{_id: 0, host: 'h0:1'}, {_id: 1, host: 'h1:1'}, {_id: 2, host: 'h2:1'}");
    setHeartbeat(*rs, 1, 1, S, OpTime(100, 1));
    setHeartbeat(*rs, 2, 1, P, OpTime(100, 1));
    unittest::FakeDataSync fetcher;
    rs->setServices(nullptr, nullptr, &fetcher);
    // The first round has no source being fetched from, the second has member 2.
    for (const Member* current : std::vector<const Member*>{nullptr, &rs.member(2)}) {
        fetcher.target = current;
        BSONObjBuilder reply;
        std::string errmsg;
        ASSERT_TRUE(rs->setRequestedSyncSource("h1:1", errmsg, reply)) << errmsg;
        const BSONObj answer = reply.obj();
        EXPECT_EQ(current ? "h2:1" : "", answer.getField("prevSyncTarget").str()) << answer;
        // A missing field also reads as an empty string, so the comparison above cannot tell an
        // absent prevSyncTarget from an empty one. This one requires the field to be absent when
        // there was no source.
        EXPECT_EQ(current != nullptr, !answer.getField("prevSyncTarget").eoo()) << answer;
    }
    // The fetcher was declared after the set and is destroyed before it, so the set must let go of
    // the pointer first.
    rs->setServices(nullptr, nullptr, nullptr);
}

TEST(ChooseSyncSourceTest, ARequestForAMemberMoreThanTenSecondsBehindIsWarnedOfInTheReplyAndTheSetLog) {
    InstalledReplSet rs("{_id: 0, host: 'h0:1'}, {_id: 1, host: 'h1:1'}, {_id: 2, host: 'h2:1'}");
    rs->setLastOpWrittenValue(OpTime(100, 1), 0);
    // Both sides of the limit with this member at 100: 89 is 11 seconds behind and is warned of,
    // 90 is exactly 10 behind and is not.
    const struct Case {
        unsigned id;
        unsigned secs;
        bool warned;
    } cases[] = {{1, 89, true}, {2, 90, false}};
    for (const Case& c : cases) {
        setHeartbeat(*rs, c.id, 1, S, OpTime(c.secs, 1));
        const std::string line = "attempting to sync from " + rs.member(c.id).fullName() +
            ", but its latest opTime is " + std::to_string(c.secs) + " and ours is 100 so this may not work";
        // The log is found by name and shared with other tests, so the check is on how many lines
        // were added rather than on the total.
        const int before = unittest::linesContaining(RamLog::get("rs"), line);
        BSONObjBuilder reply;
        std::string errmsg;
        ASSERT_TRUE(rs->setRequestedSyncSource(rs.member(c.id).fullName(), errmsg, reply)) << errmsg;
        const BSONObj answer = reply.obj();
        EXPECT_EQ(c.warned ? "requested member is more than 10 seconds behind us" : "",
                  answer.getField("warning").str())
            << answer;
        EXPECT_EQ(before + (c.warned ? 1 : 0), unittest::linesContaining(RamLog::get("rs"), line)) << c.secs;
    }
}

TEST(ChooseSyncSourceTest, TooFewHeartbeatRepliesChooseNothing) {
    InstalledReplSet rs("{_id: 0, host: 'h0:1'}, {_id: 1, host: 'h1:1'}");
    setHeartbeat(*rs, 1, 1, P, OpTime(200, 1));
    // Two members: four replies are needed.
    for (const auto& [count, chosen] : std::vector<std::pair<std::uint64_t, bool>>{{0, false}, {3, false}, {4, true}}) {
        // Lives for one round, so each count is put back before the next one is set. The rounds
        // test the edge: three replies are too few, four are enough.
        ScopedPings pings(count);
        EXPECT_EQ(chosen, rs->chooseSyncSource() != nullptr) << count;
    }
}

TEST(ChooseSyncSourceTest, AVetoRunsFromNowAndReplacesTheEarlierOne) {
    InstalledReplSet rs("{_id: 0, host: 'h0:1'}, {_id: 1, host: 'h1:1'}");
    const time_t before = curTimeSeconds();
    rs->veto("h1:1", 600);
    const time_t first = rs->_veto.at("h1:1");
    // The clock may move on to the next second during the call. The time read before it gives the
    // lower bound and the time read after it the upper one.
    EXPECT_GE(first, before + 600);
    EXPECT_LE(first, curTimeSeconds() + 600);
    rs->veto("h1:1", 5);
    // The shorter veto wins because it is later: an end 5 seconds away replaces one 600 seconds
    // away, and the map still holds one entry for the host.
    EXPECT_LE(rs->_veto.at("h1:1"), curTimeSeconds() + 5);
    EXPECT_EQ(1u, rs->_veto.size());
}

TEST(ChooseSyncSourceTest, AMemberIsFarAheadOnlyMoreThanThirtySecondsAheadAndAbleToServe) {
    const struct Case {
        double health;
        MemberState state;
        unsigned secs;
        bool farAhead;
    } cases[] = {
        {1, S, 131, true}, {1, P, 131, true}, {1, S, 130, false}, {0, S, 500, false}, {1, R, 500, false},
        {1, S, 50, false},
    };
    for (const Case& c : cases) {
        // This member is put at 100. A peer at 131 is 31 seconds ahead and counts, one at 130 is
        // exactly 30 ahead and does not. At 500 the lead is ample, so there health or state alone
        // decides.
        InstalledReplSet rs("{_id: 0, host: 'h0:1'}, {_id: 1, host: 'h1:1'}");
        setHeartbeat(*rs, 1, c.health, c.state, OpTime(c.secs, 1));
        EXPECT_EQ(c.farAhead, rs->memberFarAhead(OpTime(100, 5))) << c.secs << " " << c.health;
    }
}

// Both members are healthy and in a state that may serve, so the outcome turns on whether they
// build indexes. With no set installed, this member is taken to build them, which rules out a
// source that has none.
TEST(CanServeAsSourceTest, WithoutAReplicaSetObjectThisMemberCountsAsBuildingIndexes) {
    MemberCfg cfg;
    cfg.buildIndexes = false;
    Member* const m = Member::make(HostAndPort("h9:1"), 9, cfg, false);
    m->hbinfoForUpdate().health = 1;
    m->hbinfoForUpdate().state = S;
    // Keeps the installed view so that it can be put back below. The checks in between are EXPECT
    // rather than ASSERT because a failed ASSERT would return before that and leave later tests
    // without the view.
    ReplSetView* const previous = theReplSet.exchange(nullptr);
    EXPECT_FALSE(m->canServeAsSource());
    cfg.buildIndexes = true;
    Member* const builds = Member::make(HostAndPort("h10:1"), 10, cfg, false);
    builds->hbinfoForUpdate().health = 1;
    builds->hbinfoForUpdate().state = P;
    EXPECT_TRUE(builds->canServeAsSource());
    theReplSet = previous;
    registerReplSetView(theReplSet.load());
}

// ---- Initial sync.

// A sync source on 127.0.0.1: its databases, collections with their
// documents and indexes, and the newest entry of its oplog. Once down it
// closes every connection at its first request.
class FakeSyncSource {
public:
    // The handler uses the other fields of this object. The server is the last member, so those
    // fields exist before it can call the handler.
    FakeSyncSource() : _server([this](const LoopbackRequest& r) { return answer(r); }) {}

    void addCollection(const std::string& ns, std::vector<BSONObj> docs) {
        std::lock_guard<std::mutex> lk(_mutex);
        _collections[ns] = std::move(docs);
    }
    void addIndex(const std::string& ns, const std::string& name, const BSONObj& key) {
        std::lock_guard<std::mutex> lk(_mutex);
        _indexes.push_back(BSONObjBuilder().append("v", 1).append("key", key).append("ns", ns).append("name", name).obj());
    }
    // Takes its own copy, since the caller's object may go away. An empty object makes the oplog
    // look empty, because the answer then holds no entry.
    void setNewest(const BSONObj& entry) {
        std::lock_guard<std::mutex> lk(_mutex);
        _newest = entry.getOwned();
    }
    // The newest entry becomes entry once the databases were listed.
    void setNewestAfterListing(const BSONObj& entry) {
        std::lock_guard<std::mutex> lk(_mutex);
        _newestAfterListing = entry.getOwned();
    }
    // The text is parsed when the command is answered, so a malformed reply can be given to the
    // member under test.
    void setListing(const std::string& json) {
        std::lock_guard<std::mutex> lk(_mutex);
        _listing = json;
    }
    // The source goes down at its first query of a collection's documents.
    void goDownAtFirstCopy() {
        std::lock_guard<std::mutex> lk(_mutex);
        _downAtCopy = true;
    }
    void comeBack() {
        std::lock_guard<std::mutex> lk(_mutex);
        _down = _downAtCopy = false;
    }
    bool down() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _down;
    }
    // The namespace must have been added: at() throws for an unknown one.
    std::vector<BSONObj> docs(const std::string& ns) const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _collections.at(ns);
    }
    // The namespaces queried, in order.
    std::vector<std::string> queried() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _queried;
    }
    std::string host() const {
        return _server.hostText();
    }

private:
    static bool endsWith(const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    // Answers one request in a fixed order: a source that is down closes the connection, then
    // commands are answered, then queries by namespace. Query filters are not looked at, and an
    // unknown namespace gets an empty result.
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer a;
        // Armed by goDownAtFirstCopy, this fires at the first query of a stored collection. A
        // query of app.system.namespaces still succeeds because that name is not among the
        // collections, while one of app.c takes the source down. It then stays down until
        // comeBack, so the attempt fails after the copy has begun.
        if (_down || (_downAtCopy && _collections.count(asked.ns))) {
            _down = true;
            a.close = true;
            return a;
        }
        if (endsWith(asked.ns, ".$cmd")) {
            // The swap happens while the databases are being listed. An entry read before the
            // listing is the old newest one and an entry read after it the new one, which is how a
            // write during the copy looks to the member.
            if (asked.command() == "listDatabases" && !_newestAfterListing.isEmpty())
                _newest = _newestAfterListing;
            a.replies.push_back(client_test::commandReply(
                asked.command() == "listDatabases" ? _listing : "{ok: 1, ismaster: true, maxWireVersion: 2}"));
            return a;
        }
        // Commands have returned by now, so the record holds queries alone. Requests refused while
        // down are missing from it too.
        _queried.push_back(asked.ns);
        const std::string db = asked.ns.substr(0, asked.ns.find('.'));
        std::vector<BSONObj> found;
        if (asked.ns == "local.oplog.rs") {
            if (!_newest.isEmpty())
                found.push_back(_newest);
        } else if (endsWith(asked.ns, ".system.namespaces")) {
            // The prefix compared includes the dot, so database app would not pick up the
            // collections of one named apple.
            for (const auto& [ns, docs] : _collections) {
                if (ns.compare(0, db.size() + 1, db + ".") == 0)
                    found.push_back(BSONObjBuilder().append("name", ns).obj());
            }
            found.push_back(BSONObjBuilder().append("name", db + ".system.indexes").obj());
        } else if (endsWith(asked.ns, ".system.indexes")) {
            for (const BSONObj& index : _indexes) {
                if (index.getField("ns").str().compare(0, db.size() + 1, db + ".") == 0)
                    found.push_back(index);
            }
        } else if (_collections.count(asked.ns)) {
            found = _collections.at(asked.ns);
        }
        a.replies.push_back(client_test::replyFrame(found));
        return a;
    }

    // Mutable so that the const readers can lock it. The server's handler and the test's own
    // thread both use the fields below.
    mutable std::mutex _mutex;
    std::map<std::string, std::vector<BSONObj>> _collections;
    std::vector<BSONObj> _indexes;
    BSONObj _newest;
    BSONObj _newestAfterListing;
    // Lists local although it must not be copied; the tests check that the member leaves it out.
    std::string _listing = "{databases: [{name: 'app'}, {name: 'local'}, {name: 'logs'}], ok: 1}";
    bool _downAtCopy = false;
    bool _down = false;
    std::vector<std::string> _queried;
    LoopbackTestServer _server;  // last: its threads stop first
};

// The data-sync threads of the member, with the fetcher's buffer holding
// what the test gives it.
class FakeFetcher : public DataSyncThreads, public replset::BackgroundSyncInterface {
public:
    void startThreads() override {}
    // Tells the set that no source is being fetched from.
    const Member* getSyncTarget() override {
        return nullptr;
    }
    replset::BackgroundSyncInterface* fetcher() override {
        return this;
    }
    bool peek(BSONObj* op) override {
        std::lock_guard<std::mutex> lk(_mutex);
        if (_entries.empty())
            return false;
        *op = _entries.front();
        return true;
    }
    // Removes the entry that peek showed. The queue must not be empty, so a call has to follow a
    // peek that returned true.
    void consume() override {
        std::lock_guard<std::mutex> lk(_mutex);
        _entries.pop_front();
    }
    // Returns at once because nothing adds entries while a sync runs. Whatever the replay needs
    // must be pushed before the sync starts.
    void waitForMore() override {}

    void push(const BSONObj& entry) {
        std::lock_guard<std::mutex> lk(_mutex);
        _entries.push_back(entry.getOwned());
    }

private:
    std::mutex _mutex;
    std::deque<BSONObj> _entries;
};

// The fields come as JSON without the outer braces. With secs 1000 the entry gets the optime 1000
// with increment 1 and the hash 1000, so later entries have both a later time and a different
// hash.
BSONObj oplogEntry(unsigned secs, const std::string& fields) {
    BSONObjBuilder b;
    b.appendTimestamp("ts", OpTime(secs, 1).asULL());
    b.append("h", static_cast<long long>(secs));
    b.append("v", 2);
    b.appendElements(fromjson("{" + fields + "}"));
    return b.obj();
}

// Orders the documents by _id first, because the copy need not store them in the order the source
// holds them. The argument is a copy, so the caller's list keeps its order.
std::string sortedText(std::vector<BSONObj> docs) {
    std::sort(docs.begin(), docs.end(), [](const BSONObj& a, const BSONObj& b) {
        return a.getField("_id").woCompare(b.getField("_id"), false) < 0;
    });
    std::string text;
    for (const BSONObj& doc : docs)
        text += doc.toString() + ";";
    return text;
}

// A member in STARTUP2 with an empty oplog, in a set with the fake source as
// its primary.
class InitialSyncTest : public unittest::OplogTest {
protected:
    void SetUp() override {
        OplogTest::SetUp();
        startReplicaSet();
        // The source's address goes into the config, so the member finds it as a set member and
        // not through a special path.
        rs = std::make_unique<InstalledReplSet>("{_id: 0, host: 'localhost:1'}, {_id: 1, host: '" + source.host() +
                                                "'}");
        setHeartbeat(**rs, 1, 1, P, OpTime(newestSecs, 1));
        unittest::seedState(**rs, (*rs)->currentState(), &rs->member(1));
        (*rs)->driver().requestState(MemberState::kStartup2);
        (*rs)->setServices(nullptr, nullptr, &fetcher);
        _savedFailures = forcedInitialSyncFailures.load();

        // Document 99 is already here although the fetcher may later bring its insert. This is the
        // overlap of a real copy, which can pick up a write that the replay then applies again;
        // the result must still hold the document once.
        source.addCollection("app.c", {fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 2, s: 'two'}"),
                                       fromjson("{_id: 99, a: 9}")});
        source.addCollection("app.d", {fromjson("{_id: 'x', n: {deep: [1, 2]}}")});
        source.addCollection("logs.l", {fromjson("{_id: 7}")});
        // Would show up as a copied namespace if the member read the source's local database.
        source.addCollection("local.other", {fromjson("{_id: 'not copied'}")});
        source.addIndex("app.c", "a_1", fromjson("{a: 1}"));
        // The source lists its _id index like any other, and the copied collection must still end
        // up with just one.
        source.addIndex("app.c", "_id_", fromjson("{_id: 1}"));
        source.setNewest(oplogEntry(firstSecs, "op: 'n', ns: '', o: {msg: 'first'}"));
    }
    void TearDown() override {
        forcedInitialSyncFailures = _savedFailures;
        (*rs)->setServices(nullptr, nullptr, nullptr);
        // Undoes SetUp in reverse: the set was made after the base class was set up, so it goes
        // before the base class is taken down. Its services were cleared first, since they point
        // to the fetcher of this fixture.
        rs.reset();
        OplogTest::TearDown();
    }

    // While the data are copied the source takes one more write, which the
    // fetcher brings.
    void sourceWritesDuringTheCopy() {
        // The sync first reads 1000 as the source's newest entry, where the replay starts. After
        // the listing the source reports 1010, which becomes minValid, and the fetcher already
        // holds the entry that reaches it.
        const BSONObj write = oplogEntry(newestSecs, "op: 'i', ns: 'app.c', o: {_id: 99, a: 9}");
        fetcher.push(write);
        source.setNewestAfterListing(write);
    }

    static std::vector<std::string> localIndexNames(const std::string& ns) {
        std::vector<std::string> names;
        for (const BSONObj& index : documents(ns.substr(0, ns.find('.')) + ".system.indexes")) {
            if (index.getField("ns").str() == ns)
                names.push_back(index.getField("name").str());
        }
        // Sorted so that the order of creation does not matter. An underscore sorts before a
        // lower-case letter, so _id_ comes before a_1.
        std::sort(names.begin(), names.end());
        return names;
    }

    static constexpr unsigned firstSecs = 1000;
    static constexpr unsigned newestSecs = 1010;

    ScopedPings pings{1000};
    // Takes the place of the real sleep, so the 5, 15 and 30 second pauses are noted and cost no
    // time.
    unittest::RecordedSleeps pauses{initialSyncSleep()};
    FakeSyncSource source;
    FakeFetcher fetcher;
    std::unique_ptr<InstalledReplSet> rs;

private:
    std::uint32_t _savedFailures = 0;
};

TEST_F(InitialSyncTest, CopiesTheSourcesDataAndIndexesAndReplaysItsOplogUpToMinValid) {
    {
        // The lock is held in its own block and released before the sync starts.
        Lock::GlobalWrite lock;
        Client::Context ctx("stale.c");
        ASSERT_TRUE(ctx.db()->createCollection("stale.c"));
    }
    sourceWritesDuringTheCopy();

    (*rs)->initialSyncWithRetries();

    EXPECT_EQ("initial sync done", (*rs)->hbmsg());
    EXPECT_EQ(MemberState::kRecovering, (*rs)->currentState());
    // The newest entry as read after the copy, 1010, and not the 1000 at which the replay began:
    // until the member reaches it, the copied data may mix earlier and later states.
    EXPECT_EQ(OpTime(newestSecs, 1), getMinValid());
    EXPECT_FALSE(getInitialSyncFlag());
    EXPECT_TRUE(pauses.seconds().empty());
    for (const char* ns : {"app.c", "app.d", "logs.l"})
        EXPECT_EQ(sortedText(source.docs(ns)), sortedText(documents(ns))) << ns;
    EXPECT_EQ((std::vector<std::string>{"_id_", "a_1"}), localIndexNames("app.c"));
    // The source listed no index for app.d, so this one comes from creating the collection here.
    EXPECT_EQ(std::vector<std::string>{"_id_"}, localIndexNames("app.d"));
    // The local oplog holds the start of the replay and what followed it.
    const std::vector<BSONObj> oplog = rsEntries();
    ASSERT_EQ(2u, oplog.size());
    EXPECT_EQ(OpTime(firstSecs, 1), opTimeOf(oplog[0].getField("ts")));
    EXPECT_EQ(OpTime(newestSecs, 1), opTimeOf(oplog[1].getField("ts")));
    EXPECT_EQ(OpTime(newestSecs, 1), (*rs)->lastOpTimeWrittenValue());

    // The member's own databases are gone; the source's "local" is not read.
    const BSONObj listed = run("{listDatabases: 1}", "admin");
    EXPECT_EQ(std::string::npos, listed.toString().find("stale")) << listed;
    // rfind from position 0 returns 0 just when the name begins with the text. The whole local
    // database cannot be ruled out this way, because local.oplog.rs is read on purpose.
    for (const std::string& ns : source.queried())
        EXPECT_NE(0u, ns.rfind("local.other", 0)) << ns;
    const std::vector<std::string> queried = source.queried();
    EXPECT_EQ(queried.end(), std::find(queried.begin(), queried.end(), "local.system.namespaces"));
}

TEST_F(InitialSyncTest, ForcedFailuresEmptyTheOplogOneAttemptAtATime) {
    // What an unfinished earlier copy left in the local oplog.
    {
        Lock::GlobalWrite lock;
        // Also moves the last written optime, as checked below, so the test can see that a failed
        // sync clears both the oplog and that value.
        logOpObjRS(oplogEntry(500, "op: 'n', ns: '', o: {msg: 'left over'}"));
    }
    ASSERT_EQ(1u, rsEntries().size());
    ASSERT_FALSE((*rs)->lastOpTimeWrittenValue().isNull());
    // Each call uses up one forced failure and returns after a single 5 second pause, without
    // trying again itself. The count goes from 2 to 1 to 0, and the third call succeeds.
    forcedInitialSyncFailures = 2;
    for (std::uint32_t left : {1u, 0u}) {
        (*rs)->initialSyncWithRetries();
        EXPECT_EQ(left, forcedInitialSyncFailures.load());
        // The flag outlives the failed call, marking the data as incomplete; the successful sync
        // at the end clears it.
        EXPECT_TRUE(getInitialSyncFlag());
        EXPECT_EQ(MemberState::kStartup2, (*rs)->currentState());
        EXPECT_TRUE(rsEntries().empty());
        EXPECT_TRUE((*rs)->lastOpTimeWrittenValue().isNull());
        EXPECT_EQ(std::vector<int>{5}, pauses.seconds());
        pauses.seconds().clear();
    }
    (*rs)->initialSyncWithRetries();
    EXPECT_EQ("initial sync done", (*rs)->hbmsg());
    EXPECT_FALSE(getInitialSyncFlag());
    // No write came during the copy, so the start of the replay and minValid are the same entry,
    // 1000.
    EXPECT_EQ(OpTime(firstSecs, 1), getMinValid());
}

TEST_F(InitialSyncTest, ASourceLostDuringTheCopyFailsTheAttemptWithTheFlagSetAndTheNextStartsOver) {
    source.goDownAtFirstCopy();
    // At the pause after the failed attempt the source comes back.
    struct Seen {
        bool flag = false;
        OpTime minValid;
        MemberState state = MemberState::kUnknown;
        std::string hbmsg;
    };
    // The lambda below captures nothing, so it reaches the source, the member and its notes
    // through statics. They are set anew before use because statics keep their values when the
    // test is repeated.
    static Seen seen;
    static FakeSyncSource* comingBack = nullptr;
    static ReplSet* member = nullptr;
    seen = Seen();
    comingBack = &source;
    member = &**rs;
    unittest::RecordedSleeps::onSleep = [] {
        if (!comingBack->down())
            return;
        // Noted at the pause, before the source returns: the next attempt succeeds and overwrites
        // the flag, minValid, state and message.
        seen = {getInitialSyncFlag(), getMinValid(), member->currentState(), member->hbmsg()};
        comingBack->comeBack();
    };

    (*rs)->initialSyncWithRetries();
    // The callback is static and reaches this test's source, which is gone when the next test
    // pauses.
    unittest::RecordedSleeps::onSleep = nullptr;

    EXPECT_TRUE(seen.flag);
    EXPECT_TRUE(seen.minValid.isNull());
    EXPECT_EQ(MemberState::kStartup2, seen.state);
    EXPECT_EQ(0u, seen.hbmsg.rfind("initial sync exception: ", 0)) << seen.hbmsg;
    // The first of ten attempts has failed, which leaves nine.
    EXPECT_NE(std::string::npos, seen.hbmsg.find(" 9 attempts remaining")) << seen.hbmsg;
    EXPECT_EQ(std::vector<int>{30}, pauses.seconds());

    EXPECT_EQ("initial sync done", (*rs)->hbmsg());
    EXPECT_FALSE(getInitialSyncFlag());
    EXPECT_EQ(sortedText(source.docs("app.c")), sortedText(documents("app.c")));
}

TEST_F(InitialSyncTest, EarlyEndsPauseAndReturnWithoutCopying) {
    const struct Case {
        const char* name;
        bool primary;
        bool noSource;
        bool emptyOplog;
        const char* hbmsg;
        std::vector<int> pauses;
    } cases[] = {
        {"primary", true, false, false, "I'm already primary, no need for initial sync", {}},
        {"no source", false, true, false,
         "initial sync need a member to be primary or secondary to do our initial sync", {15}},
        {"empty remote oplog", false, false, true, "initial sync couldn't read remote oplog", {15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pauses.seconds().clear();
        // Undone at the end of the round, so the following cases start from STARTUP2 again.
        if (c.primary)
            (*rs)->driver().requestState(MemberState::kPrimary);
        // Member 1 is the one possible source, so health 0 leaves none to choose.
        setHeartbeat(**rs, 1, c.noSource ? 0 : 1, P, OpTime(newestSecs, 1));
        source.setNewest(c.emptyOplog ? BSONObj() : oplogEntry(firstSecs, "op: 'n', ns: '', o: {}"));
        (*rs)->initialSyncWithRetries();
        EXPECT_EQ(c.hbmsg, (*rs)->hbmsg());
        EXPECT_EQ(c.pauses, pauses.seconds());
        // These ends come before the member gives up its own data, so the flag must not be set.
        EXPECT_FALSE(getInitialSyncFlag());
        (*rs)->driver().requestState(MemberState::kStartup2);
    }
}

TEST_F(InitialSyncTest, FastSyncAppliesTheSourcesNewestEntryAloneAndCopiesNothing) {
    const bool previous = replSettings.fastsync.exchange(true);
    // Gives the source a later entry that appears just after a listing. Fast sync asks for no
    // listing, so the source still reports 1000, and the pushed entry 1010 does not reach the
    // oplog.
    sourceWritesDuringTheCopy();
    (*rs)->initialSyncWithRetries();
    // Put back before the first ASSERT, which could otherwise leave the setting on for later
    // tests.
    replSettings.fastsync = previous;

    const std::vector<BSONObj> oplog = rsEntries();
    ASSERT_EQ(1u, oplog.size());
    EXPECT_EQ(OpTime(firstSecs, 1), opTimeOf(oplog[0].getField("ts")));
    EXPECT_EQ(MemberState::kStartup2, (*rs)->currentState());
    EXPECT_FALSE(getInitialSyncFlag());
    EXPECT_TRUE(getMinValid().isNull());
    EXPECT_NE("initial sync done", (*rs)->hbmsg());
    const std::vector<std::string> queried = source.queried();
    EXPECT_EQ(queried.end(), std::find(queried.begin(), queried.end(), "app.system.namespaces"));
}

TEST_F(InitialSyncTest, ABadDatabaseListFailsTheAttemptAndTheTenthFailureEndsTheProcess) {
    // The fixture's server runs threads, and a plain fork would carry over none but the calling
    // one. This style runs the test afresh in a new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If the sync returned, the child would exit with 0 and fail the expected code 14. The bad
    // list is set inside the statement, so it affects the child alone. In the pattern, the space
    // before 0 keeps a count such as 10 from matching, and (.|\n)* spans the log lines between the
    // messages.
    EXPECT_EXIT(
        {
            source.setListing("{databases: 'not a list', ok: 1}");
            (*rs)->initialSyncWithRetries();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(14),
        "bad listDatabases reply from 127\\.0\\.0\\.1:[0-9]+(.|\n)* 0 attempts remaining(.|\n)*Fatal Assertion 16233");
}

}  // namespace
}  // namespace telvo
