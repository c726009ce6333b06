// CommandPlacement: what the command dispatcher asks the replication and
// sharding areas before and after a command runs: whether this node accepts
// writes for a database, whether it is a replica-set member and then a
// secondary, the member's maintenance mode, and whether the connection came
// from a router (its reply then carries "$gleStats").
//
// The methods of this class answer for a process that takes part in no
// replication and no sharding: writes are accepted everywhere, there is no
// replica set, and no connection came from a router. The replication and
// sharding areas derive from it and register their placement at start-up
// (see HookSlot); it is asked on the thread of the command, before the
// command's lock is taken.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/catalog/replication_observer.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CommandPlacement {
public:
    virtual ~CommandPlacement() = default;

    virtual bool isMasterForDatabase(StringData dbname) {
        return replicationObserver().isMasterForDatabase(dbname);
    }
    // A replica set is configured.
    virtual bool replSetConfigured() {
        return false;
    }
    virtual bool isSecondary() {
        return false;
    }
    // Puts the member into maintenance mode (true) or takes it out; answers
    // whether the change was made.
    virtual bool setMaintenanceMode(bool inMaintenance) {
        (void)inMaintenance;
        return false;
    }
    // The request came through a router that needs shard metadata.
    virtual bool needsMetadataForConnection() {
        return false;
    }
    virtual OID electionId() {
        return OID();
    }
};

inline CommandPlacement& commandPlacement() {
    return hookSlot<CommandPlacement>().get();
}

inline std::unique_ptr<CommandPlacement> setCommandPlacement(std::unique_ptr<CommandPlacement> placement) {
    return hookSlot<CommandPlacement>().set(std::move(placement));
}

}  // namespace telvo
