#include "telvo/s/d_state.h"

#include "telvo/db/catalog/sharding_observer.h"
#include "telvo/db/commands/command_placement.h"

namespace telvo {

bool ShardingState::needsMetadataFor(const std::string& ns) const {
    return enabled() && commandPlacement().needsMetadataForConnection() &&
           shardingObserver().getCollectionMetadata(ns) != nullptr;
}

}  // namespace telvo
