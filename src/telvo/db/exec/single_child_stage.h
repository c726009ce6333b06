// SingleChildStage: what every stage over one child shares. It owns the
// child, keeps the common statistics, and passes yields and invalidations
// down to the child, counting each in its own statistics.
#pragma once

#include <memory>

#include "telvo/db/exec/plan_stage.h"

namespace telvo {

class SingleChildStage : public PlanStage {
public:
    void prepareToYield() override {
        ++_commonStats.yields;
        _child->prepareToYield();
    }
    void recoverFromYield() override {
        ++_commonStats.unyields;
        _child->recoverFromYield();
    }
    void invalidate(const DiskLoc& dl, InvalidationType type) override {
        ++_commonStats.invalidates;
        _child->invalidate(dl, type);
    }

protected:
    explicit SingleChildStage(PlanStage* child) : _child(child) {}

    // The stage's statistics as of now, of the given type, with its child's
    // below them; the caller adds any specific statistics.
    std::unique_ptr<PlanStageStats> statsWithChild(StageType type) {
        _commonStats.isEOF = isEOF();
        auto stats = std::make_unique<PlanStageStats>(_commonStats, type);
        stats->children.push_back(_child->getStats());
        return stats;
    }

    std::unique_ptr<PlanStage> _child;
    CommonStats _commonStats;
};

}  // namespace telvo
