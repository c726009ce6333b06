/*
 * Works the child once per call and lets a result through only if the metadata claims its shard
 * key; a result dropped here costs the caller one more work.
 */
#include "telvo/db/exec/shard_filter.h"

#include "telvo/db/query/key_pattern.h"

namespace telvo {

ShardFilterStage::ShardFilterStage(const CollectionShardingViewPtr& metadata, WorkingSet* ws,
                                   PlanStage* child)
    : SingleChildStage(child), _ws(ws), _metadata(metadata) {}

ShardFilterStage::~ShardFilterStage() = default;

bool ShardFilterStage::isEOF() {
    return _child->isEOF();
}

PlanStage::StageState ShardFilterStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    StageState status = _child->work(out);
    if (status != ADVANCED) {
        passUpChildAnswer(status, *out, out, &_commonStats);
        return status;
    }

    if (_metadata) {
        KeyPattern shardKeyPattern(_metadata->getKeyPattern());
        WorkingSetMember* member = _ws->get(*out);
        // Reads the whole document in obj: {_id: 1, b: 2, a: 15} under the pattern {a: 1} gives
        // the key {a: 15}.
        BSONObj key = shardKeyPattern.extractKeyFromDoc(member->obj);
        if (!_metadata->keyBelongsToMe(key)) {
            // Freed here because NEED_TIME hands the caller no result to release.
            _ws->free(*out);
            ++_specificStats.chunkSkips;
            return NEED_TIME;
        }
    }
    ++_commonStats.advanced;
    return ADVANCED;
}

std::unique_ptr<PlanStageStats> ShardFilterStage::getStats() {
    auto stats = statsWithChild(STAGE_SHARDING_FILTER);
    stats->specific = _specificStats.clone();
    return stats;
}

}  // namespace telvo
