// The administrative replica-set commands: replSetGetStatus, replSetReconfig,
// replSetFreeze, replSetStepDown, replSetMaintenance, replSetSyncFrom, the
// internal replSetGetRBID and replSetUpdatePosition, and the test hook
// replSetTest (registered only with enableTestCommands). Each requires one
// action on the cluster resource: replSetGetStatus, replSetConfigure
// (replSetReconfig), replSetStateChange (freeze, step-down, maintenance,
// sync-from) or internal (replSetGetRBID, replSetUpdatePosition and
// replSetTest, which stops heartbeats and forces sync failures and so is
// for the cluster's own members only).
//
// Once a command's own checks pass, it hands the work to the replica-set
// object and the configuration code through ReplSetAdminActions, whose
// slot (hookSlot) holds the default below: the operations themselves. The
// commands run on connection threads; the test state is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "telvo/foundation/hook_slot.h"

namespace telvo {

class BSONObj;
class BSONObjBuilder;
class DBClientWithCommands;
class ReplSetConfig;
class ReplSetImpl;

// Set by replSetTest {forceInitialSyncFailure: n}: the number of coming
// initial-sync attempts that fail with a test error, one per attempt;
// consumed by InitialSync::applyFromTo.
extern std::atomic<std::uint32_t> forcedInitialSyncFailures;

// This member's rollback id, which replSetGetRBID reports: the time the
// process started in milliseconds, cut to 32 bits, raised by one per
// rollback. A member rolling back against this one reads it before and
// after and gives up when it changed.
int rollbackId();
void incRollbackId();

// The rollback id of the peer on conn: the "rbid" of its replSetGetRBID
// reply read as a number (a double truncated, a 64-bit integer by its low 32
// bits), 0 when it is missing or not a number. Network failures are thrown.
int getRemoteRollbackId(DBClientWithCommands* conn);

class ReplSetAdminActions {
public:
    virtual ~ReplSetAdminActions() = default;

    // replSetStepDown, replSetFreeze and replSetMaintenance.
    virtual bool stepDown(ReplSetImpl& rs, int seconds);
    virtual bool freeze(ReplSetImpl& rs, int seconds);
    virtual bool setMaintenanceMode(ReplSetImpl& rs, bool on);

    // replSetReconfig: the new configuration from the document (parse
    // failures are thrown), whether the current one may be replaced by it
    // (false with errmsg), that its members are up (thrown when not; result
    // may receive fields), and its installation.
    virtual std::unique_ptr<ReplSetConfig> configFromDocument(const BSONObj& doc, bool force);
    virtual bool checkChangeAllowed(const ReplSetConfig& current,
                                    const ReplSetConfig& proposed,
                                    std::string& errmsg);
    virtual void checkMembersReachable(const ReplSetConfig& proposed, BSONObjBuilder& result);
    virtual void haveNewConfig(ReplSetImpl& rs, ReplSetConfig& proposed);
};

inline ReplSetAdminActions& replSetAdminActions() {
    return hookSlot<ReplSetAdminActions>().get();
}

}  // namespace telvo
