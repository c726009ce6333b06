// MultiChildStage: what every stage over several children shares. It owns
// the children, in the order they were added, keeps the common statistics,
// passes yields down to every child in order, counting each in its own
// statistics, and builds a statistics node with every child's below it.
// Invalidations are the stage's own: each stage says what it does with them.
#pragma once

#include <memory>
#include <vector>

#include "telvo/db/exec/plan_stage.h"

namespace telvo {

class MultiChildStage : public PlanStage {
public:
    // Takes child; all children are added before the first work.
    void addChild(PlanStage* child) {
        _children.emplace_back(child);
    }

    void prepareToYield() override {
        ++_commonStats.yields;
        for (auto& child : _children)
            child->prepareToYield();
    }
    void recoverFromYield() override {
        ++_commonStats.unyields;
        for (auto& child : _children)
            child->recoverFromYield();
    }

protected:
    // Passes an invalidation to every child in order.
    void invalidateChildren(const DiskLoc& dl, InvalidationType type) {
        for (auto& child : _children)
            child->invalidate(dl, type);
    }

    // Answers a child's NEED_TIME, NEED_FETCH, DEAD or FAILURE unchanged, by
    // the convention of passUpChildAnswer.
    StageState passUpChild(StageState childState, WorkingSetID childId, WorkingSetID* out) {
        passUpChildAnswer(childState, childId, out, &_commonStats);
        return childState;
    }

    // The stage's statistics as of now, of the given type, with a copy of
    // specific and every child's statistics below them in child order.
    std::unique_ptr<PlanStageStats> statsWithChildren(StageType type,
                                                      const SpecificStats& specific) {
        _commonStats.isEOF = isEOF();
        auto stats = std::make_unique<PlanStageStats>(_commonStats, type);
        stats->specific = specific.clone();
        for (auto& child : _children)
            stats->children.push_back(child->getStats());
        return stats;
    }

    std::vector<std::unique_ptr<PlanStage>> _children;
    CommonStats _commonStats;
};

}  // namespace telvo
