// ShutdownReplication: what the shutdown command asks of replication before
// it ends the process: whether this member is the primary of a replica set
// with other members, how far its own oplog and the other members' reach,
// and the step-down that lets a secondary take over.
//
// The methods of this class answer for a process that takes part in no
// replication: there is no replica set, so shutdown never waits. The
// replication area derives from it and registers its implementation at
// start-up (see HookSlot); it is asked on the thread of the shutdown
// command, without any lock held.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/optime.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class ShutdownReplication {
public:
    virtual ~ShutdownReplication() = default;

    // A replica set is configured, its configuration has more than one
    // member and this member is primary.
    virtual bool isPrimaryOfSeveralMembers() {
        return false;
    }
    // The newest operation this member wrote to its oplog.
    virtual OpTime lastWrittenOpTime() {
        return OpTime();
    }
    // The newest operation time among the healthy other members; zero when
    // there is none.
    virtual OpTime lastOtherOpTime() {
        return OpTime();
    }
    // Steps this member down for that many seconds.
    virtual void stepDown(int seconds) {
        (void)seconds;
    }
};

inline ShutdownReplication& shutdownReplication() {
    return hookSlot<ShutdownReplication>().get();
}

inline std::unique_ptr<ShutdownReplication> setShutdownReplication(std::unique_ptr<ShutdownReplication> hook) {
    return hookSlot<ShutdownReplication>().set(std::move(hook));
}

}  // namespace telvo
