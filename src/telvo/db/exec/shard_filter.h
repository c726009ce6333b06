// ShardFilterStage: on a shard of a sharded collection, drops (and frees)
// every result whose shard key lies outside this shard's chunks, such as
// documents a migration left behind. The metadata is the snapshot taken when
// the plan was built; without metadata nothing is dropped. Results must
// carry their document. Owns its child and a share of the metadata; the
// working set is the caller's. One thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>

#include "telvo/db/catalog/collection_sharding_view.h"
#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/working_set.h"

namespace telvo {

struct ShardingFilterStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<ShardingFilterStats>(*this);
    }

    // Results dropped because they belong to another shard.
    uint64_t chunkSkips = 0;
};

class ShardFilterStage : public SingleChildStage {
public:
    // metadata may be null.
    ShardFilterStage(const CollectionShardingViewPtr& metadata, WorkingSet* ws, PlanStage* child);
    ~ShardFilterStage() override;

    // A dropped result answers NEED_TIME, uncounted in needTime, and leaves
    // the freed id in *out.
    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    WorkingSet* _ws;
    ShardingFilterStats _specificStats;
    CollectionShardingViewPtr _metadata;
};

}  // namespace telvo
