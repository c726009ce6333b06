// CommandPlacement: what the command dispatcher asks the sharding area
// before and after a command runs: whether the connection came from a
// router (its reply then carries "$gleStats"). What it asks of replication
// goes to ReplicationFace.
//
// The methods of this class answer for a process that takes part in no
// sharding: no connection came from a router. The sharding area derives
// from it and registers its placement at start-up (see HookSlot); it is
// asked on the thread of the command, before the command's lock is taken.
#pragma once

#include <memory>
#include <utility>

#include "telvo/db/catalog/hook_slot.h"

namespace telvo {

class CommandPlacement {
public:
    virtual ~CommandPlacement() = default;

    // The request came through a router that needs shard metadata.
    virtual bool needsMetadataForConnection() {
        return false;
    }
};

inline CommandPlacement& commandPlacement() {
    return hookSlot<CommandPlacement>().get();
}

inline std::unique_ptr<CommandPlacement> setCommandPlacement(std::unique_ptr<CommandPlacement> placement) {
    return hookSlot<CommandPlacement>().set(std::move(placement));
}

}  // namespace telvo
