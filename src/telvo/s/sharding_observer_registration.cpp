// Sharding's answers to the catalog, registered at start-up: the server's
// ShardingState says whether it runs as a shard, and the shard-version
// check decides whether an operation may proceed.
#include "telvo/db/catalog/sharding_observer.h"

#include <memory>

#include "telvo/s/d_state.h"

namespace telvo {
namespace {

class ShardingObserverOfThisServer final : public ShardingObserver {
public:
    bool shardingEnabled() override {
        return shardingState().enabled();
    }
    bool shardVersionOk(const std::string& ns,
                        std::string& errmsg,
                        ChunkVersion& received,
                        ChunkVersion& wanted) override {
        return ::telvo::shardVersionOk(ns, errmsg, received, wanted);
    }
};

const bool registered = [] {
    setShardingObserver(std::make_unique<ShardingObserverOfThisServer>());
    return true;
}();

}  // namespace
}  // namespace telvo
