// Health polling of the other members: ScopedConn, the one connection this
// server keeps to each member host, shared by heartbeats, elections,
// step-down requests and configuration fetches; the heartbeat request; and
// the health-poll task, one per other member, whose results reach the member
// records through the state manager's queue.
//
// Thread-safety: a ScopedConn holds its host's entry mutex for its whole
// life, so every use of one host's connection is serialised. The map of
// entries is guarded by "ScopedConn::mapMutex", taken before an entry's
// mutex and never while one is held. A health-poll task's own record is
// used only on its thread; the counters shared by all tasks are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/repl/replset/rs_coordinator.h"
#include "telvo/db/repl/replset/rs_member.h"
#include "telvo/util/concurrency/task.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class DBClientConnection;
class ReplSetImpl;

// While on, a heartbeat command first sleeps its data's "delay" seconds.
extern FailPoint rsDelayHeartbeatResponse;
// While on, requestHeartbeat to the member named by its data's "member"
// ("host:port", compared exactly) fails without sending anything.
extern FailPoint rsStopHeartbeatRequest;

class ScopedConn {
public:
    // The tag bit of a message port that keeps the connection open when this
    // member relinquishes primary and closes client connections.
    static constexpr unsigned keepOpen = 1;
    static constexpr int kDefaultTimeoutSecs = 10;

    // Takes the entry of hostText ("host:port"), creating it on first use,
    // and connects it when it is not connected (a failure is logged and
    // surfaces at the first command).
    explicit ScopedConn(const std::string& hostText);
    ~ScopedConn();
    ScopedConn(const ScopedConn&) = delete;
    ScopedConn& operator=(const ScopedConn&) = delete;

    DBClientConnection* conn();
    // The socket time-out of the connection, in seconds; it stays for later
    // users of the entry and for its replacement connections.
    void setTimeout(int seconds);
    // Replaces the connection by a new one and connects it.
    void reconnect();

    struct ConnectionInfo;

private:
    bool connect();

    std::string _hostText;
    ConnectionInfo* _info;
};

// Sends a heartbeat request to memberFullName: true when it was sent and the
// reply, stored in result, has a true "ok". False without sending while
// blindTestFlag is set or rsStopHeartbeatRequest names the member. Callers
// without a configuration pass a negative version. While a set is registered
// (registeredReplSetView) the request carries its own id as "fromId".
// Connection errors are thrown.
bool requestHeartbeat(const std::string& setName,
                      const std::string& from,
                      const std::string& memberFullName,
                      BSONObj& result,
                      int myConfigVersion,
                      bool checkEmpty);

// The health-poll task of one other member ("rsHealthPoll"): each round
// sends a heartbeat and posts the reply or the failure, with what the round
// measured (the smoothed ping time, the clock skew), to the state manager,
// whose driver alone writes the member records: there the coordinator marks
// the member up or down, keeps its electability current and runs a state
// check when something changed, and otherwise at most every five seconds
// across all members (ReplCoordinator::onHeartbeat). Started by
// startHealthTaskFor and halted by endOldHealthTasks; it deletes itself when
// its loop ends.
class ReplSetHealthPollTask : public task::Task {
public:
    static constexpr int kThreshold = 15;
    static constexpr int kTryOffsetStep = 7;

    // owner is the replica-set object whose driver starts the task and takes
    // its results; it outlives the task. info is a copy of the member's
    // record. The time-out is owner's configuration's heartbeat time-out once
    // the set is registered (registeredReplSetView).
    ReplSetHealthPollTask(ReplSetImpl& owner, const HostAndPort& host, const HeartbeatInfo& info);
    ~ReplSetHealthPollTask() override;

    std::string name() const override {
        return "rsHealthPoll";
    }

    // One polling round.
    void doWork() override;

    // What the task's rounds measured of its member: the ping time, the
    // last round's end, the clock skew, the state and sync source the member
    // last reported. Whether it is up is the member's record's
    // (Member::hbinfo), which the state manager writes.
    const HeartbeatInfo& info() const {
        return _info;
    }
    int tries() const {
        return _tries;
    }
    std::int64_t timeoutSecs() const {
        return _timeoutSecs;
    }

    // The start of the round counter of the next task; each task adds
    // kTryOffsetStep, so that the reconnections of tasks fall apart.
    static std::atomic<int> tryOffset;
    // Successful heartbeat replies handled since start.
    static std::atomic<std::uint64_t> numPings;
    // The tasks alive (started and not yet ended, or never started).
    static int liveTasks() {
        return _liveTasks.load();
    }

protected:
    // The task's outside world, replaced in tests: the exchange with the
    // member, its connection, the clocks and the state manager's queue.

    // One heartbeat; a DBException of the connection is false.
    virtual bool tryHeartbeat(BSONObj& reply);
    // Sets the time-out of the member's connection, replacing the
    // connection first when reconnect is true.
    virtual void prepareConnection(int timeoutSecs, bool reconnect);
    virtual void setConnectionTimeout(int timeoutSecs);
    // The performance counter in milliseconds and the wall clock in
    // microseconds since the epoch.
    virtual std::int64_t counterMillis();
    virtual std::int64_t wallMicros();
    // The round's outcome at nowMillis, with what it measured in mem, for
    // the state manager (ReplDriver::postHeartbeat).
    virtual void postHeartbeat(ReplSetImpl& rs, const HeartbeatOutcome& outcome, const HeartbeatInfo& mem,
                               std::int64_t nowMillis);
    virtual void postNewConfig(ReplSetImpl& rs, const BSONObj& config);

private:
    bool heartbeatWithRetry(HeartbeatInfo& mem, BSONObj& reply);
    // A successful reply's fields: the sync source into mem, the rest into
    // outcome. A field of the wrong type throws (13111).
    void readUpReply(const BSONObj& reply, HeartbeatInfo& mem, HeartbeatOutcome& outcome);
    // outcome becomes the failure with message, without a configuration.
    static void failed(HeartbeatOutcome& outcome, std::optional<BSONObj>& config, const std::string& message);
    std::int64_t wallSecs() {
        return wallMicros() / 1000000;
    }

    static std::atomic<int> _liveTasks;

    friend class ReplSetImpl;

    // The object whose healthTasks lists this task, under its replica-set
    // lock; null once the task was halted. A task whose loop ends on its own
    // (at shutdown) takes itself off that list as it is destroyed.
    std::atomic<ReplSetImpl*> _listedBy{nullptr};
    ReplSetImpl& _owner;
    const HostAndPort _host;
    const std::string _fullName;
    HeartbeatInfo _info;
    int _tries;
    std::int64_t _timeoutSecs = ScopedConn::kDefaultTimeoutSecs;
};

}  // namespace telvo
