/*
 * Tests the health-poll task: what a round of heartbeats does to the polled member's record, to
 * the electable set and to the results handed to the manager. Most tests script a round as a list
 * of attempts, run it on the calling thread against clocks they control, and read the record back
 * from the set. The set has to be registered before a task is built, because the task picks its
 * time-out while it is constructed. The tests that use loopback servers send real heartbeats, and
 * those that start task threads wait on request and task counts instead of scripted time.
 */
#include "telvo/db/repl/replset/health.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/ramlog.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::linesContaining;

// The wall clock of the scripted rounds starts here, in seconds.
constexpr std::int64_t kWallStart = 1700000000;

// One heartbeat of a scripted round: whether it succeeded, the reply and the
// milliseconds it took.
struct Attempt {
    // This is what tryHeartbeat() returns and is separate from the reply's own "ok" field, so a
    // script has to keep the two in step.
    bool ok;
    BSONObj reply;
    std::int64_t millis;
};

BSONObj doc(const std::string& json) {
    return fromjson(json);
}

// A successful reply of a secondary with these fields added.
BSONObj upReply(const std::string& fields = "") {
    // The extra fields follow the fixed ones. A test that needs another state or hbmsg writes the
    // whole document instead, since adding the key here would put two fields of that name in the
    // reply.
    return doc("{ok: 1, rs: true, state: 2, hbmsg: ''" + (fields.empty() ? "" : ", " + fields) + "}");
}

// The text is pasted between single quotes, so it must not contain one.
BSONObj failedReply(const std::string& errmsg) {
    return doc("{ok: 0, errmsg: '" + errmsg + "'}");
}

// "opTime: <Date of the OpTime>" for a reply.
std::string opTimeField(std::uint32_t secs) {
    // The 64-bit value of the OpTime is carried in a field of type Date, so its number is not a
    // count of milliseconds. A plain number is the wrong type here, as the test of wrong types
    // shows.
    return "opTime: {$date: " + std::to_string(OpTime(secs, 0).asULL()) + "}";
}

// A health-poll task whose heartbeats, connection and clocks are the test's:
// each round runs the attempts it is given, advancing both clocks by each
// attempt's time, and records what it asks of the connection and posts to
// the manager. The object has no state manager thread, so the driver applies
// each posted result at once; a state check is seen as the coordinator's
// time of the last one moving.
class ScriptedPollTask : public ReplSetHealthPollTask {
public:
    ScriptedPollTask(ReplSetImpl& rs, const Member& member) : ReplSetHealthPollTask(rs, member.h(), member.hbinfo()) {}

    // Runs one round on the calling thread. The script states the exact number of heartbeats:
    // attempts left over fail here, and one too many fails in tryHeartbeat(). An empty list
    // therefore checks that nothing is sent.
    void round(std::vector<Attempt> attempts) {
        _attempts.assign(attempts.begin(), attempts.end());
        doWork();
        EXPECT_TRUE(_attempts.empty()) << _attempts.size() << " heartbeats were not sent";
    }
    // Rounded down to whole seconds: 1500 ms into the script this is kWallStart + 1.
    std::int64_t nowSecs() const {
        return wall / 1000000;
    }

    // In milliseconds, for measuring durations. Tests that let time pass between rounds move only
    // the wall clock, so the two clocks drift apart and must not be compared.
    std::int64_t counter = 0;
    // In microseconds since the epoch; adding 2000000 lets two seconds pass.
    std::int64_t wall = kWallStart * 1000000;
    // Calls in the order they came, with the time-out in seconds. A prepareConnection() without
    // reconnect and a setConnectionTimeout() both appear as "timeout N".
    std::vector<std::string> connection;
    std::vector<HeartbeatOutcome> posted;
    // Counts the posts that moved the coordinator's lastStateCheck. That time is in whole seconds,
    // so a second check within the same second would not be counted.
    int stateChecks = 0;
    std::vector<BSONObj> configs;

protected:
    bool tryHeartbeat(BSONObj& reply) override {
        // Calling front() on an empty deque is undefined, so a surplus heartbeat is reported and
        // returned as a failure, with the reply and the clocks left alone.
        if (_attempts.empty()) {
            ADD_FAILURE() << "a heartbeat more than scripted";
            return false;
        }
        // Copied, because pop_front() destroys the element and a reference would dangle.
        const Attempt attempt = _attempts.front();
        _attempts.pop_front();
        // Both clocks move before the attempt returns, so the task sees it as having taken that
        // long.
        counter += attempt.millis;
        wall += attempt.millis * 1000;
        reply = attempt.reply;
        return attempt.ok;
    }
    // The base class is not called, so a scripted round opens no connection.
    void prepareConnection(int timeoutSecs, bool reconnect) override {
        connection.push_back(std::string(reconnect ? "reconnect " : "timeout ") + std::to_string(timeoutSecs));
    }
    void setConnectionTimeout(int timeoutSecs) override {
        connection.push_back("timeout " + std::to_string(timeoutSecs));
    }
    std::int64_t counterMillis() override {
        return counter;
    }
    std::int64_t wallMicros() override {
        return wall;
    }
    void postHeartbeat(ReplSetImpl& rs, const HeartbeatOutcome& outcome, const HeartbeatInfo& mem,
                       std::int64_t nowMillis) override {
        posted.push_back(outcome);
        // Read before the base call, since that call applies the result and may queue the check.
        const time_t lastCheck = rs.driver().coordinator().memory().lastStateCheck;
        ReplSetHealthPollTask::postHeartbeat(rs, outcome, mem, nowMillis);
        if (rs.driver().coordinator().memory().lastStateCheck != lastCheck)
            ++stateChecks;
    }
    // The configuration may point into the reply's buffer, and getOwned() keeps it readable after
    // the round. It is not passed on to the base class, so it cannot change the set under test.
    void postNewConfig(ReplSetImpl&, const BSONObj& config) override {
        configs.push_back(config.getOwned());
    }

private:
    std::deque<Attempt> _attempts;
};

// theReplSet is the test's object while it runs.
class ScopedPublished {
public:
    explicit ScopedPublished(ReplSetView* replSet) : _previous(theReplSet.load()) {
        theReplSet = replSet;
        registerReplSetView(theReplSet.load());
    }
    // Puts back what the constructor found, in both places and whatever the test stored there
    // meanwhile. Nested scopes have to end in reverse order, or an outer set would be replaced by
    // the wrong one.
    ~ScopedPublished() {
        theReplSet = _previous;
        registerReplSetView(theReplSet.load());
    }
    // A copy would restore the previous pointer a second time, at some later moment.
    ScopedPublished(const ScopedPublished&) = delete;
    ScopedPublished& operator=(const ScopedPublished&) = delete;

private:
    ReplSetView* const _previous;
};

// The priority 0 of c:1 serves the case where a reply has no "e" and the priority decides; d:1
// plays the other member whose operations may be fresher.
constexpr const char* kMembers =
    "{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1', priority: 0}, {_id: 3, host: 'd:1'}";

// This member is a:1 of rs0 at version 5, its newest operation at 1000
// seconds; b:1 is polled by the task.
class HealthPollTest : public ::testing::Test {
protected:
    // The settings are the text of a whole object, braces included. They are stored before fresh()
    // runs, which reads them.
    explicit HealthPollTest(const std::string& settings = "") : _settings(settings) {
        fresh();
    }

    // A new object, published, and a new task polling member polled.
    void fresh(unsigned polled = 1) {
        // The order matters. The task refers to the set, so it goes first, and the set has to be
        // unpublished before the assignment to rs frees it, or theReplSet would point at a dead
        // object.
        task.reset();
        published.reset();
        rs = unittest::makeReplSet(doc("{_id: 'rs0', version: 5, members: [" + std::string(kMembers) + "]" +
                                       (_settings.empty() ? "" : ", settings: " + _settings) + "}"));
        published.emplace(rs.get());
        rs->setLastOpWrittenValue(OpTime(1000, 0), 0);
        // The offset is static and advances with each task built. Starting from 0 makes this task
        // reconnect in its 15th round, whatever ran before.
        ReplSetHealthPollTask::tryOffset = 0;
        // Built last, after the set is registered, so that it takes the time-out of this set's
        // settings.
        task = std::make_unique<ScriptedPollTask>(*rs, *rs->findById(polled));
    }
    // The polled member's record, as the state manager wrote it.
    const HeartbeatInfo& info() const {
        // Looked up in the set by member id, so a test sees what was posted and applied and not
        // what the task itself holds. The reference is good until the next fresh().
        return rs->findById(task->info().id)->hbinfo();
    }
    // A round of one successful heartbeat taking millis.
    void up(const BSONObj& reply = upReply(), std::int64_t millis = 10) {
        task->round({{true, reply, millis}});
    }
    // A round whose heartbeat and its retry fail.
    void down(const std::string& errmsg = "boom") {
        // Two attempts are scripted because 10 ms of a 10-second time-out leaves room for the
        // retry. With a time-out of 0 only one heartbeat is sent and the second would be reported
        // as not sent.
        task->round({{false, failedReply(errmsg), 10}, {false, failedReply(errmsg), 10}});
    }

    // Members are destroyed in reverse order of declaration: the task, then the publication, then
    // the set that both refer to.
    std::unique_ptr<ReplSet> rs;
    std::optional<ScopedPublished> published;
    std::unique_ptr<ScriptedPollTask> task;

private:
    const std::string _settings;
};

TEST_F(HealthPollTest, TheFirstReplyMarksTheMemberUpOnce) {
    // The counter is shared by all tasks of the process, so only its growth is checked.
    const std::uint64_t pings = ReplSetHealthPollTask::numPings.load();
    const unittest::LogCapture captured;
    // The 1500 ms carry the clock past a second boundary: a time taken at the start of the round
    // would be kWallStart, one taken at its end is kWallStart + 1.
    up(doc("{ok: 1, state: 2, hbmsg: 'syncing', syncingTo: 'c:1', " + opTimeField(990) + "}"), 1500);
    EXPECT_EQ(1.0, info().health);
    EXPECT_EQ(MemberState::kSecondary, info().state);
    EXPECT_EQ(kWallStart + 1, info().lastHeartbeat) << "the round ends after a whole second";
    EXPECT_EQ(info().lastHeartbeat, info().upSince);
    EXPECT_EQ("syncing", info().lastHeartbeatMessage.get());
    EXPECT_EQ("c:1", info().syncingTo.get());
    EXPECT_EQ(OpTime(990, 0), static_cast<OpTime>(info().opTime));
    EXPECT_EQ(1, captured.count("replSet member b:1 is up"));
    EXPECT_EQ(1, captured.count("replSet member b:1 is now in state SECONDARY"));
    // The log is fetched by name and not made by this test, so it may hold lines of others; hence
    // at least one and not exactly one.
    EXPECT_GE(linesContaining(RamLog::get("rs"), "replSet member b:1 is up"), 1);
    ASSERT_EQ(1u, task->posted.size());
    EXPECT_TRUE(task->posted[0].ok) << "the manager gets the round's result";
    EXPECT_EQ(1u, task->posted[0].id);
    EXPECT_EQ(1, task->stateChecks) << "a change queues a state check at once";

    // Two seconds pass so that an up period started anew would show a different upSince.
    task->wall += 2000000;
    up(upReply(opTimeField(995)));
    EXPECT_EQ(kWallStart + 1, info().upSince) << "the up period goes on";
    EXPECT_EQ("", info().syncingTo.get()) << "a reply without syncingTo clears it";
    EXPECT_EQ(OpTime(995, 0), static_cast<OpTime>(info().opTime));
    up();
    EXPECT_EQ(OpTime(995, 0), static_cast<OpTime>(info().opTime)) << "a reply without opTime keeps it";
    up(upReply("electionTime: Timestamp(980, 3)"));
    EXPECT_EQ(OpTime(980, 3), static_cast<OpTime>(info().electionTime)) << "when the member became primary";
    up();
    EXPECT_TRUE(static_cast<OpTime>(info().electionTime).isNull()) << "a reply without electionTime does not say";
    // Five successful rounds have run by now, but the member changed only in the first, so each
    // line still appears once.
    EXPECT_EQ(1, captured.count("replSet member b:1 is up"));
    EXPECT_EQ(1, captured.count("is now in state"));
    EXPECT_EQ(pings + 5, ReplSetHealthPollTask::numPings.load());
}

TEST_F(HealthPollTest, PingTimesAreSmoothed) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> rounds;  // milliseconds of a success; -1 a failed round
        std::vector<std::uint32_t> pingMs;
    };
    // A later time weighs 20 %: 100 * 0.8 + 200 * 0.2 = 120. A failed round leaves 0, which counts
    // as no measurement and not as a fast ping, so the next 50 is taken whole instead of becoming
    // 10.
    const Case cases[] = {
        {"second round 20 % of the new", {100, 200}, {100, 120}},
        {"the first taken as measured", {37}, {37}},
        {"a failure starts again", {100, -1, 50}, {100, 0, 50}},
    };
    for (const Case& c : cases) {
        fresh();
        std::vector<std::uint32_t> seen;
        for (const std::int64_t millis : c.rounds) {
            if (millis < 0)
                down();
            else
                up(upReply(), millis);
            seen.push_back(info().pingMs);
        }
        EXPECT_EQ(c.pingMs, seen) << c.name;
    }
}

TEST_F(HealthPollTest, TheSkewIsTheMembersClockOutsideTheRound) {
    // Each round takes 3 seconds: before = B, after = B + 3.
    struct Case {
        const char* name;
        // Given the wall clock in seconds at the start of the round.
        std::function<std::string(std::int64_t before)> time;  // the "time" field, or empty for none
        std::int32_t skew;
    };
    const std::int32_t kept = 77;
    // The skew is measured from the nearer end of the round: (B + 8) - (B + 3) = 5 when ahead, (B
    // - 3) - B = -3 when behind. The double is B - 2.7 and must drop its fraction to give -3;
    // rounding would give -2. Extreme values are clamped to INT32_MAX either way, and the
    // subtraction must not overflow 64 bits on the way there.
    const Case cases[] = {
        {"ahead of after", [](std::int64_t b) { return "time: " + std::to_string(b + 3 + 5); }, 5},
        {"behind before", [](std::int64_t b) { return "time: " + std::to_string(b - 3); }, -3},
        {"a double truncated", [](std::int64_t b) { return "time: " + std::to_string(b - 3) + ".7"; }, -3},
        {"inside the round", [](std::int64_t b) { return "time: " + std::to_string(b + 1); }, kept},
        {"absent", [](std::int64_t) { return std::string(); }, HeartbeatInfo::kSkewUnknown},
        {"not a number", [](std::int64_t) { return std::string("time: 'noon'"); }, HeartbeatInfo::kSkewUnknown},
        {"far ahead", [](std::int64_t) { return std::string("time: {$numberLong: '4611686018427387904'}"); },
         INT32_MAX},
        {"far behind", [](std::int64_t) { return std::string("time: {$numberLong: '-9223372036854775807'}"); },
         -INT32_MAX},
    };
    for (const Case& c : cases) {
        fresh();
        // A first round leaves a measured skew that an inside time keeps.
        up(upReply("time: " + std::to_string(task->nowSecs() + kept)), 0);
        ASSERT_EQ(kept, info().skew);
        const unittest::LogCapture captured;
        // Worked out before the round runs, since the round moves the clock by 3 seconds.
        const std::string time = c.time(task->nowSecs());
        up(upReply(time), 3000);
        EXPECT_EQ(c.skew, info().skew) << c.name;
        // Only a "time" of the wrong type is logged; a missing one gives an unknown skew silently.
        EXPECT_EQ(std::string(c.name) == "not a number" ? 1 : 0, captured.count("heatbeat.time isn't a number: "))
            << c.name;
    }
}

TEST_F(HealthPollTest, AFailedHeartbeatIsRetriedWithinTheRemainingTimeOut) {
    struct Case {
        const char* name;
        std::int64_t firstMillis;
        bool retried;
        std::vector<std::string> connection;
        // Length of the whole round rounded down: 9900 + 500 ms gives 10.
        std::int64_t roundSecs;
    };
    // The time-out is 10 seconds and elapsed time counts in whole seconds: 3 s leaves 7 for the
    // retry, 9.9 s leaves 10 - 9 = 1, and 10 s leaves nothing, so no retry is sent. The last
    // "timeout 10" sets the connection back to the full time after a retry.
    const Case cases[] = {
        {"after 3 seconds", 3000, true, {"timeout 10", "timeout 7", "timeout 10"}, 3},
        {"after 9.9 seconds", 9900, true, {"timeout 10", "timeout 1", "timeout 10"}, 10},
        {"after the whole time-out", 10000, false, {"timeout 10"}, 10},
    };
    for (const Case& c : cases) {
        fresh();
        const unittest::LogCapture captured;
        std::vector<Attempt> attempts = {{false, failedReply("slow"), c.firstMillis}};
        if (c.retried)
            attempts.push_back({true, upReply(), 500});
        task->round(attempts);
        EXPECT_EQ(c.connection, task->connection) << c.name;
        EXPECT_EQ(c.retried ? 1 : 0, captured.count("replset info b:1 heartbeat failed, retrying")) << c.name;
        EXPECT_EQ(c.retried ? 1.0 : 0.0, info().health) << c.name;
        EXPECT_EQ(c.retried ? 500u : 0u, info().pingMs) << c.name << ": the second attempt's time";
        EXPECT_EQ(kWallStart + c.roundSecs, info().lastHeartbeat) << c.name;
    }
}

class HealthPollWithoutTimeOutTest : public HealthPollTest {
protected:
    HealthPollWithoutTimeOutTest() : HealthPollTest("{heartbeatTimeoutSecs: 0}") {}
};

TEST_F(HealthPollWithoutTimeOutTest, NoRetryEverHappens) {
    EXPECT_EQ(0, task->timeoutSecs());
    // The attempt takes 0 ms, so not even a moment has passed, yet a time-out of 0 leaves nothing
    // for a retry. A second heartbeat would fail as unscripted.
    task->round({{false, failedReply("refused"), 0}});
    EXPECT_EQ((std::vector<std::string>{"timeout 0"}), task->connection);
    EXPECT_EQ(0.0, info().health);
}

TEST_F(HealthPollWithoutTimeOutTest, ATaskTakesItsSetsTimeOutOnceTheSetIsRegistered) {
    // The slot alone says whether the set is there: theReplSet is not read.
    theReplSet = nullptr;
    const ScriptedPollTask registered(*rs, *rs->findById(3));
    EXPECT_EQ(0, registered.timeoutSecs());
    // With no view registered the task falls back to 10 seconds, although the set with its setting
    // of 0 is passed to the constructor. The fixture restores both pointers when it is destroyed.
    registerReplSetView(nullptr);
    const ScriptedPollTask early(*rs, *rs->findById(3));
    EXPECT_EQ(10, early.timeoutSecs());
}

TEST_F(HealthPollTest, TasksReconnectEveryFifteenRoundsAtTheirOffsets) {
    // Reset again, because the fixture's own task has already taken an offset.
    ReplSetHealthPollTask::tryOffset = 0;
    ScriptedPollTask first(*rs, *rs->findById(1));
    ScriptedPollTask second(*rs, *rs->findById(3));
    // Each task moves the offset on by 7, so the first one has 0 and the second 7.
    EXPECT_EQ(14, ReplSetHealthPollTask::tryOffset.load());
    EXPECT_EQ(10, first.timeoutSecs());
    for (int round = 0; round < 30; ++round) {
        first.round({{true, upReply(), 1}});
        second.round({{true, upReply(), 1}});
    }
    // A round with one successful heartbeat records one call, so the index plus one is the number
    // of the round. A failed attempt would add calls and shift the count.
    const auto reconnectRounds = [](const ScriptedPollTask& t) {
        std::vector<int> rounds;
        for (std::size_t i = 0; i < t.connection.size(); ++i)
            if (t.connection[i] == "reconnect 10")
                rounds.push_back(static_cast<int>(i) + 1);
        return rounds;
    };
    EXPECT_EQ((std::vector<int>{15, 30}), reconnectRounds(first));
    // An offset of 7 brings the reconnect forward to round 15 - 7 = 8 and then every 15 rounds, so
    // the tasks do not all reconnect at once.
    EXPECT_EQ((std::vector<int>{8, 23}), reconnectRounds(second));
}

TEST_F(HealthPollTest, AMemberThatJustHeartbeatedUsIsNotMarkedDown) {
    up();
    // The member has to be electable beforehand, or its staying so after one failure and its
    // removal after the next would prove nothing.
    unittest::seedElectable(*rs, 1);
    const unittest::LogCapture captured;
    rs->noteHeartbeatReceived(1, task->nowSecs() - 1);
    down("boom");
    EXPECT_EQ(1.0, info().health);
    EXPECT_EQ(MemberState::kSecondary, info().state);
    EXPECT_EQ(1, captured.count(
                     "replset info b:1 just heartbeated us, but our heartbeat failed: boom, not changing state"));
    EXPECT_TRUE(rs->isElectable(1));

    // A heartbeat from the member 1 second ago shielded it above; one from 3 seconds ago no longer
    // does, and the same failure now marks it down.
    rs->noteHeartbeatReceived(1, task->nowSecs() - 3);
    down("boom");
    EXPECT_EQ(0.0, info().health);
    EXPECT_EQ(MemberState::kDown, info().state);
    EXPECT_EQ(0, info().upSince);
    const std::int64_t downSince = info().downSince;
    // downSince is in milliseconds, unlike upSince and lastHeartbeat, which are in seconds; the
    // test's clock is in microseconds.
    EXPECT_EQ(task->wall / 1000, downSince) << "milliseconds of the wall clock";
    EXPECT_EQ("boom", info().lastHeartbeatMessage.get());
    EXPECT_FALSE(rs->isElectable(1));
    EXPECT_EQ(1, captured.count("replSet info b:1 is down (or slow to respond): boom"));

    task->wall += 5000000;
    down("still boom");
    EXPECT_EQ(downSince, info().downSince) << "the member stays down from its first failure";
    EXPECT_EQ("still boom", info().lastHeartbeatMessage.get());
    // Only the change to down is logged. Later failures replace the message in the record but
    // write no such line.
    EXPECT_EQ(0, captured.count("is down (or slow to respond): still boom"));
}

TEST_F(HealthPollTest, AFirstFailureEverMarksTheMemberDown) {
    // No success came before, so the member goes down from the record it was created with, and
    // downSince has to be set all the same.
    down("refused");
    EXPECT_EQ(0.0, info().health);
    EXPECT_EQ(MemberState::kDown, info().state);
    EXPECT_NE(0, info().downSince);
}

TEST_F(HealthPollTest, AnUnauthorizedReplyIsAnAuthorizationIssue) {
    // Either sign is enough: the code, as an integer or a double, or the error text without a
    // code.
    const char* replies[] = {"{ok: 0, code: 13}", "{ok: 0, code: 13.0}", "{ok: 0, errmsg: 'unauthorized'}"};
    for (const char* reply : replies) {
        fresh();
        up();
        unittest::seedElectable(*rs, 1);
        const std::int64_t upSince = info().upSince;
        task->round({{false, doc(reply), 10}, {false, doc(reply), 10}});
        EXPECT_TRUE(info().authIssue) << reply;
        EXPECT_EQ(MemberState::kUnknown, info().state) << reply;
        EXPECT_EQ(0.0, info().health) << reply;
        EXPECT_FALSE(rs->isElectable(1)) << reply;
        // A plain failure resets upSince to 0; an authorization issue leaves it and sets the state
        // to UNKNOWN instead of DOWN.
        EXPECT_EQ(upSince, info().upSince) << reply;
        up();
        EXPECT_FALSE(info().authIssue) << reply << ": a later success clears it";
    }
}

TEST_F(HealthPollTest, TheReplyDecidesWhetherTheMemberIsElectable) {
    struct Case {
        const char* name;
        unsigned polled;
        const char* electable;  // the reply's "e", or empty for none
        std::uint32_t theirSecs;
        std::uint32_t freshestSecs;  // of d:1, up; 0: d:1 is not up
        bool before;
        bool after;
    };
    // Our own newest operation is at 1000. A member at 989 is 11 seconds behind us and is taken
    // out. One at 995 is close enough to us and is then held against the freshest other member: 8
    // seconds behind 1003 lets it in, 11 behind 1006 does not. With no other member up its
    // standing stays as it was. Without "e" the configured priority decides.
    const Case cases[] = {
        {"11 seconds behind us", 1, "e: true", 989, 1000, true, false},
        {"5 behind, the freshest 8 ahead of it", 1, "e: true", 995, 1003, false, true},
        {"too far behind the freshest", 1, "e: true", 995, 1006, false, false},
        {"no other member up, out", 1, "e: true", 995, 0, false, false},
        {"no other member up, in", 1, "e: true", 995, 0, true, true},
        {"says it is not", 1, "e: false", 1000, 1000, true, false},
        {"priority 1 without e", 1, "", 1000, 1000, false, true},
        {"priority 0 without e", 2, "", 1000, 1000, true, false},
    };
    for (const Case& c : cases) {
        fresh(c.polled);
        HeartbeatInfo freshest(3);
        freshest.health = c.freshestSecs ? 1.0 : 0.0;
        freshest.opTime = OpTime(c.freshestSecs, 0);
        // Written straight into the set, so d:1 needs no task of its own.
        rs->updateHeartbeatInfo(freshest);
        unittest::seedElectable(*rs, c.polled, c.before);
        std::string fields = opTimeField(c.theirSecs);
        if (*c.electable)
            fields += std::string(", ") + c.electable;
        up(upReply(fields));
        EXPECT_EQ(c.after, rs->isElectable(c.polled)) << c.name;
    }
}

TEST_F(HealthPollTest, AConfigurationInAReplyGoesToTheManager) {
    up(upReply("config: {_id: 'rs0', version: 6, members: [{_id: 0, host: 'a:1'}]}"));
    ASSERT_EQ(1u, task->configs.size());
    EXPECT_EQ(6, task->configs[0].getField("version").numberInt());
    up();
    // The count stays at 1: a reply without a configuration posts nothing.
    EXPECT_EQ(1u, task->configs.size());
}

TEST_F(HealthPollTest, AReplyOfTheWrongTypesMarksTheMemberDown) {
    const char* fields[] = {"state: 'two'", "config: 5", "opTime: 5", "syncingTo: 5", "hbmsg: 5",
                            "electionTime: 5"};
    for (const char* field : fields) {
        fresh();
        const unittest::LogCapture captured;
        // Built by hand because upReply() already has a state and an hbmsg, which would stand
        // beside the wrong field.
        BSONObjBuilder reply;
        reply.append("ok", 1);
        reply.appendElements(doc(std::string("{") + field + "}"));
        // hbmsg is added unless it is the field under test, so each reply has a single field of
        // the wrong type.
        if (std::string(field).rfind("hbmsg", 0) != 0)
            reply.append("hbmsg", "");
        up(reply.obj());
        EXPECT_EQ(0.0, info().health) << field;
        EXPECT_EQ(MemberState::kDown, info().state) << field;
        // The heartbeat itself succeeded and the error arises while the reply is read. It is
        // caught inside the round, so doWork() returns normally.
        EXPECT_EQ(1, captured.count("replSet health poll task caught a DBException: ")) << field;
        EXPECT_NE("", info().lastHeartbeatMessage.get()) << field << ": the error is the message";
        EXPECT_TRUE(task->configs.empty()) << field;
    }
}

TEST_F(HealthPollTest, StateChecksAreQueuedOnChangesAndEveryFiveSeconds) {
    up();
    EXPECT_EQ(1, task->stateChecks) << "health and state changed";
    EXPECT_EQ(kWallStart, rs->driver().coordinator().memory().lastStateCheck);
    task->wall += 4000000;
    up();
    EXPECT_EQ(1, task->stateChecks) << "4 seconds later, nothing changed";
    task->wall += 1000000;
    // The clock now stands at kWallStart + 5 and some milliseconds, while the last check was at
    // kWallStart.
    up();
    EXPECT_EQ(2, task->stateChecks) << "5 seconds after the last check";

    // Another task whose member looks as it did: the check just queued
    // holds for it too.
    HeartbeatInfo d(3);
    d.health = 1.0;
    d.state = MemberState::kSecondary;
    rs->updateHeartbeatInfo(d);
    // Built after the update, so the record handed to it already shows d:1 up and SECONDARY, and
    // its first success is no change.
    ScriptedPollTask other(*rs, *rs->findById(3));
    // A new task's clock starts at kWallStart, which is before the last check; the two have to
    // agree for the interval to mean anything.
    other.wall = task->wall;
    other.round({{true, upReply(), 10}});
    EXPECT_EQ(0, other.stateChecks);
    other.wall += 5000000;
    other.round({{true, upReply(), 10}});
    EXPECT_EQ(1, other.stateChecks);
}

TEST_F(HealthPollTest, NothingIsPolledBeforeTheObjectExists) {
    // Hides the fixture's set for this test only; the fixture's pointer is back before the fixture
    // itself is torn down.
    ScopedPublished none(nullptr);
    task->round({});
    EXPECT_TRUE(task->posted.empty());
    EXPECT_EQ(0, task->stateChecks);
    EXPECT_TRUE(task->connection.empty());
}

// A far member on 127.0.0.1 that answers every heartbeat as a secondary.
void answerHeartbeatsAsASecondary(unittest::FarMember& far) {
    // The answer is the same whatever was asked, so tests check the request separately, from what
    // the server recorded.
    far.on("replSetHeartbeat", [](const BSONObj&) {
        return fromjson("{rs: true, set: 'rs0', state: 2, e: false, hbmsg: 'far', time: 1, v: 5, ok: 1}");
    });
}

TEST(HealthPollTaskTest, TasksPollTheirMembersUntilHalted) {
    unittest::FarMember farB;
    unittest::FarMember farC;
    answerHeartbeatsAsASecondary(farB);
    answerHeartbeatsAsASecondary(farC);
    auto rs = unittest::makeReplSet("{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '" + farB.server().hostText() +
                                    "'}, {_id: 2, host: '" + farC.server().hostText() + "'}");
    const ScopedPublished published(rs.get());
    const int tasksBefore = ReplSetHealthPollTask::liveTasks();
    const std::uint64_t pings = ReplSetHealthPollTask::numPings.load();
    // Set before the tasks start; a short pause makes several rounds arrive quickly.
    rs->healthPollPauseMillis = 1;
    // The two tasks count their pings and state checks together.
    rs->startHealthTaskFor(rs->findById(1));
    rs->startHealthTaskFor(rs->findById(2));
    EXPECT_EQ(2u, rs->healthTasks.size());
    EXPECT_TRUE(farB.server().waitForRequests(3));
    EXPECT_TRUE(farC.server().waitForRequests(3));
    rs->endOldHealthTasks();
    EXPECT_TRUE(rs->healthTasks.empty());
    // The list is emptied at once, but a thread may still be in its round. The tasks use the set
    // and the servers, so they must have ended before these go out of scope.
    EXPECT_TRUE(unittest::waitUntil([&] { return ReplSetHealthPollTask::liveTasks() == tasksBefore; }))
        << "a halted task ends after its round";
    // Three requests were awaited at each server, hence at least six. The counter is read after
    // the tasks have ended, when no round is half done.
    EXPECT_GE(ReplSetHealthPollTask::numPings.load(), pings + 6);
    for (unittest::FarMember* far : {&farB, &farC}) {
        const std::vector<client_test::Asked> asked = client_test::asked(far->server());
        // A task reconnects once every 15 rounds: most rounds reuse the
        // member's connection.
        EXPECT_LT(static_cast<std::size_t>(far->server().connectionsAccepted()), asked.size());
        // The whole command is compared as text, so a change to its fields or their order has to
        // be made here and in the next test.
        EXPECT_EQ("{ replSetHeartbeat: \"rs0\", v: 3, pv: 1, checkEmpty: false, from: \"127.0.0.1:1\", fromId: 0 }",
                  asked.front().query.toString());
    }
}

TEST(HealthPollTaskTest, ARoundAsksAsItsOwnSetAndTellsItsDriver) {
    unittest::FarMember far;
    answerHeartbeatsAsASecondary(far);
    auto rs = unittest::makeReplSet("{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '" + far.server().hostText() + "'}");
    const ScopedPublished published(rs.get());
    // The slot alone says whether the set is there: theReplSet is not read.
    theReplSet = nullptr;
    ReplSetHealthPollTask task(*rs, rs->findById(1)->h(), rs->findById(1)->hbinfo());
    // Runs on this thread, so the record is complete when the call returns and nothing has to be
    // waited for.
    task.doWork();
    EXPECT_EQ(1.0, rs->findById(1)->hbinfo().health);
    EXPECT_EQ(MemberState::kSecondary, rs->findById(1)->hbinfo().state);
    const std::vector<client_test::Asked> asked = client_test::asked(far.server());
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ("{ replSetHeartbeat: \"rs0\", v: 3, pv: 1, checkEmpty: false, from: \"127.0.0.1:1\", fromId: 0 }",
              asked.front().query.toString());
}

TEST(HealthPollTaskDeathTest, ATaskEndedByShutdownLeavesTheListOfRunningTasks) {
    // In this style the child runs the test binary afresh instead of continuing from a fork, which
    // matters in a process that has had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child process is used because the exit count it sets would affect the other tests.
    // Expectations failing there would not reach the parent, so the three results travel in the
    // exit code, and _Exit skips destructors and exit handlers. The list is read under the set's
    // lock and only after the task count has dropped, as a task has to be off the list by the time
    // it is gone.
    EXPECT_EXIT(
        {
            unittest::FarMember farB;
            answerHeartbeatsAsASecondary(farB);
            auto rs = unittest::makeReplSet("{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '" +
                                            farB.server().hostText() + "'}");
            const ScopedPublished published(rs.get());
            const int tasksBefore = ReplSetHealthPollTask::liveTasks();
            rs->healthPollPauseMillis = 1;
            rs->startHealthTaskFor(rs->findById(1));
            const bool polled = farB.server().waitForRequests(1);
            // The orderly exit has begun: the task's loop ends on its own.
            exitCallCount = 1;
            const bool ended =
                unittest::waitUntil([&] { return ReplSetHealthPollTask::liveTasks() == tasksBefore; });
            bool unlisted;
            {
                RSBase::lock lk(rs.get());
                unlisted = rs->healthTasks.empty();
            }
            // A reconfiguration now halts no freed task.
            rs->endOldHealthTasks();
            std::_Exit(polled && ended && unlisted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HealthPollTaskTest, AnUnreachableMemberIsDown) {
    const RefusingLoopbackPort refusing;
    const std::string host = refusing.hostText();
    auto rs = unittest::makeReplSet("{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '" + host + "'}");
    const ScopedPublished published(rs.get());
    ReplSetHealthPollTask task(*rs, rs->findById(1)->h(), rs->findById(1)->hbinfo());
    const unittest::LogCapture captured;
    task.doWork();
    EXPECT_EQ(0.0, rs->findById(1)->hbinfo().health);
    EXPECT_EQ(MemberState::kDown, rs->findById(1)->hbinfo().state);
    // The text after the colon is the connection error, which may differ between systems, so it is
    // left out of the match.
    EXPECT_EQ(1, captured.count("replSet info " + host + " is down (or slow to respond): "));
}

// Data-sync threads that count their starts.
class CountingSyncThreads final : public DataSyncThreads {
public:
    void startThreads() override {
        ++started;
    }
    const Member* getSyncTarget() override {
        return nullptr;
    }
    // Atomic, so the count holds whichever thread calls startThreads().
    std::atomic<int> started{0};
};

TEST(ReplSetThreadsTest, AnArbiterStartsTheManagerButNoSyncThreads) {
    // The manager's thread gives its client the internal user, which needs
    // the process's authorization manager.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    for (const bool arbiter : {true, false}) {
        // Kept for the process: the manager's thread never ends.
        ReplSet* const rs =
            unittest::makeReplSet(arbiter ? "{_id: 0, host: 'a:1', arbiterOnly: true}" : "{_id: 0, host: 'a:1'}")
                .release();
        // Never deleted, like the set: the manager's thread keeps running and may still reach
        // them.
        auto* const threads = new CountingSyncThreads();
        rs->setServices(nullptr, nullptr, threads);
        auto* const manager = new Manager(rs);
        // The set needs its services and its manager before startThreads(), which starts the
        // threads of both.
        rs->mgr = manager;
        rs->startThreads();
        bool served = false;
        // Returns once the function has run on the manager's thread, so the plain bool can be read
        // without a lock.
        manager->callAndWait([&] { served = true; });
        EXPECT_TRUE(served) << "the manager's thread runs";
        EXPECT_EQ(arbiter ? 0 : 1, threads->started.load()) << (arbiter ? "arbiter" : "member");
    }
}

}  // namespace
}  // namespace telvo
