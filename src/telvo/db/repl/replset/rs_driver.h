// ReplDriver: the one decider of the replica set. It owns the coordinator
// (rs_coordinator.h), a long-lived value that holds what the decisions read
// and write, takes every step of it and carries out what the step returns:
// log lines, the heartbeat message, a relinquish under the global write
// lock, a step-down request to another member. After each step it stores
// the coordinator's state, primary, electable set, step-down time,
// maintenance count, block on syncing and its records of the other members
// into the replica-set object, for the code that reads them there, and
// publishes the object's view. No other code changes the member's state or
// writes what heartbeats taught of the members.
//
// A step runs under the replica-set lock, which the driver takes (it is
// re-entrant): the state manager ("rsMgr") takes its checks, the heartbeat
// results (postHeartbeat), the election's rounds and the configurations
// learned from peers; the replica-set commands take step-down, freeze,
// maintenance mode, the election answers and reconfigurations. Threads that may hold the global
// lock (the applier, rollback, initial sync, the fetcher, resync) must not
// take the replica-set lock: they post their request (post), which never
// takes it, and the state manager's thread takes it in arrival order. None
// of them needs to see the change before it goes on: each holds the global
// write lock across what the state guards, or finds the state on its next
// pass.
#pragma once

#include <functional>

#include "telvo/db/repl/replset/rs_coordinator.h"

namespace telvo {

struct HeartbeatInfo;
class Member;
class ReplSetConfig;
class ReplSetImpl;

class ReplDriver {
public:
    using Decision = std::function<CoordinatorActions(ReplCoordinator&)>;

    explicit ReplDriver(ReplSetImpl& rs);
    ReplDriver(const ReplDriver&) = delete;
    ReplDriver& operator=(const ReplDriver&) = delete;

    // Runs decide over the coordinator under the replica-set lock, carries
    // out its actions in order, stores the outcome into the object and
    // publishes its view; returns the actions. The election's own actions
    // (kStartElection, kSendFresh, kSendElect, kRetryAfterSleep,
    // kAssumePrimary), kInstallConfig and kLeaveSyncSource are left to the
    // caller.
    CoordinatorActions step(const Decision& decide);

    // Queues decide for the state manager's thread; takes no lock but the
    // queue's. While no state manager thread serves
    // (start-up before the member's threads start, objects without one), or
    // on that thread itself, the step runs at once on the caller's thread.
    void post(Decision decide);
    // post of the move to state.
    void requestState(MemberState state);

    // The result of one health-poll round (ReplCoordinator::onHeartbeat at
    // nowMillis, the round's clock in milliseconds): the coordinator's
    // record of the member, and the state check the round may run, go into
    // the member's record in the object together with what the round
    // measured (measured's ping time, clock skew and sync source). Returns
    // the actions; an election among them is the caller's to run.
    CoordinatorActions applyHeartbeat(const HeartbeatOutcome& outcome, const HeartbeatInfo& measured,
                                      std::int64_t nowMillis);
    // Hands the result of a health-poll round to the state manager's thread,
    // which applies it (Manager::heartbeatResult); takes no lock but the
    // queue's. While no state manager thread serves it is applied at once on
    // the caller's thread, where no election is started.
    void postHeartbeat(const HeartbeatOutcome& outcome, const HeartbeatInfo& measured, std::int64_t nowMillis);
    // A heartbeat from member id arrived at now (seconds since the epoch).
    void noteHeartbeatReceived(unsigned id, time_t now);
    // What a heartbeat learned of member id (info.id), given whole: the
    // coordinator's record and the member's record in the object take it.
    void updateHeartbeatInfo(const HeartbeatInfo& info);

    // The configuration the object holds now, as the decisions see it. Under
    // the replica-set lock.
    CoordinatorConfig configOfObject() const;

    // The step of a configuration installed into the object: the decisions
    // about the recorded primary and this member (ReplCoordinator::
    // installConfig); full when every record was rebuilt.
    CoordinatorActions installConfig(bool full);
    // The step of a configuration that does not name this server: the
    // object keeps its own, the member becomes REMOVED.
    CoordinatorActions removeSelf(const CoordinatorConfig& without);

    // What the coordinator knows, for the object's own reports and tests.
    // Under the replica-set lock.
    const ReplCoordinator& coordinator() const {
        return _coordinator;
    }

private:
    // Brings the coordinator's inputs up to date: the configuration the
    // object holds (installed into the coordinator when it is a new one) and
    // this member's newest oplog position, which the oplog writers keep
    // under the "local" database's write lock and so cannot post.
    void takeInputs();
    // This member's id in the object, which a configuration may change.
    void takeSelfId();
    void carryOut(const CoordinatorActions& actions);
    // The under-lock part of a relinquish: the state moves in the object
    // while the global write lock is held.
    void carryOutRelinquish(const CoordinatorAction& relinquish);
    void storeAndPublish(const CoordinatorActions& actions);
    // What the coordinator knows of the other members, into their records
    // in the object, which the other threads read.
    void storeRecords();
    const CoordinatorPeer* storedPeer(unsigned id) const;

    ReplSetImpl& _rs;
    ReplCoordinator _coordinator;
    // The object's configuration and own record the coordinator was last
    // given; a different one is installed before the next step.
    const ReplSetConfig* _installedConfig = nullptr;
    const Member* _installedSelf = nullptr;
    const Member* _installedHead = nullptr;
    // The coordinator's records of the other members as they were last
    // stored into the object's member records.
    std::vector<CoordinatorPeer> _storedPeers;
};

// config as the decisions see it.
CoordinatorConfig coordinatorConfigOf(const ReplSetConfig& config);

// Writes the log lines among actions, in order.
void carryOutLogs(const CoordinatorActions& actions);

// The action of kind in actions, or null.
const CoordinatorAction* findAction(const CoordinatorActions& actions, CoordinatorAction::Kind kind);

}  // namespace telvo
