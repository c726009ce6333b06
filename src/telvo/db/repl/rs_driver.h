// The driver of the replica-set decisions: the decisions themselves are the
// steps of ReplCoordinator (rs_coordinator.h); the driver runs one step over
// the replica-set object's state and carries out what the step returns. It
// loads a coordinator from the object (the member records, the state box,
// the electable set, the step-down time, the maintenance count, the last
// vote, the election state), runs the step, carries out the actions in
// order (log lines, the heartbeat message, a relinquish under the global
// write lock, a step-down request to another member, leaving a sync source
// after a vote) and stores back into the object what the step changed, then
// publishes the object's view.
//
// A step runs under the replica-set lock, taken by the caller: the state
// manager ("rsMgr") for its checks and the election, the replica-set
// commands for step-down, freeze, maintenance and the election answers. The
// network exchanges of an election run between steps, without the lock
// (Consensus::electSelf).
#pragma once

#include "telvo/db/repl/rs_coordinator.h"

namespace telvo {

class ReplSetImpl;

// What the driver keeps between steps that the replica-set object does not
// hold: the counters of the state check's quiet log lines and the running
// election's start and configuration version. Touched only under the
// replica-set lock.
struct DriverMemory {
    unsigned cannotElectChecks = 0;
    int noMajorityChecks = 0;
    time_t noMajorityLast = 0;
    time_t electionStart = 0;
    int electionConfigVersion = 0;
    bool evenVotesWarned = false;
};
DriverMemory& driverMemory();

// A coordinator holding the object's decision state now; electionInProgress
// as the state manager knows it. Under the replica-set lock.
ReplCoordinator loadCoordinator(ReplSetImpl& rs, bool electionInProgress);

// Carries out actions in order, then stores into the object what the step
// changed from before (the memory of the coordinator as it was loaded) and
// publishes the view. The election's own actions (kSendFresh, kSendElect,
// kRetryAfterSleep, kAssumePrimary) and kInstallConfig are left to the
// caller. Under the replica-set lock.
void completeStep(ReplSetImpl& rs,
                  const ReplCoordinator::Memory& before,
                  const ReplCoordinator& after,
                  const CoordinatorActions& actions);

// The one relinquish of the primary role (or of STARTUP2): under the global
// write lock, a primary becomes SECONDARY and closes the client connections
// but the members', a member in STARTUP2 becomes RECOVERING; then, unless
// it was in STARTUP2, the sharding state is reset.
void carryOutRelinquish(ReplSetImpl& rs);

// Writes the log lines among actions, in order.
void carryOutLogs(const CoordinatorActions& actions);

// The action of kind in actions, or null.
const CoordinatorAction* findAction(const CoordinatorActions& actions, CoordinatorAction::Kind kind);

}  // namespace telvo
