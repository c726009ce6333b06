// The statistics an execution stage reports: the counters every stage keeps
// (CommonStats), the counters of one kind of stage (a SpecificStats
// subclass) and the tree of both that a stage tree hands out (PlanStageStats).
//
// A PlanStageStats tree is a value owned by whoever asked for it: a node owns
// its specific statistics and its children, and clone makes a copy that
// outlives the stages it was taken from (the plan cache keeps such copies).
// A tree is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "telvo/db/query/stage_types.h"

namespace telvo {

// The counters of one stage, all zero when the stage is made. A stage counts
// a work first thing in every call of work, whatever it answers, so advanced
// never exceeds works.
struct CommonStats {
    uint64_t works = 0;
    uint64_t yields = 0;
    uint64_t unyields = 0;
    uint64_t invalidates = 0;
    uint64_t advanced = 0;
    uint64_t needTime = 0;
    uint64_t needFetch = 0;
    // The stage's isEOF when its statistics were last taken.
    bool isEOF = false;
};

// The base of the statistics particular to one kind of stage.
class SpecificStats {
public:
    virtual ~SpecificStats() = default;

    // A new copy of the same class, owned by the caller; document-valued
    // statistics own their bytes in the copy.
    virtual std::unique_ptr<SpecificStats> clone() const = 0;
};

// One node of a statistics tree.
struct PlanStageStats {
    PlanStageStats(const CommonStats& commonStats, StageType type)
        : stageType(type), common(commonStats) {}

    PlanStageStats(const PlanStageStats&) = delete;
    PlanStageStats& operator=(const PlanStageStats&) = delete;

    // Destroys the children first, then the specific statistics.
    ~PlanStageStats();

    // A deep copy: the type and counters, the specific statistics through
    // their clone, every child in order. A null child is the invariant
    // failure "children[i]".
    std::unique_ptr<PlanStageStats> clone() const;

    StageType stageType;
    CommonStats common;
    // Null for the kinds of stage that keep no statistics of their own.
    std::unique_ptr<SpecificStats> specific;
    // One per child stage, in the order of the stage's children.
    std::vector<std::unique_ptr<PlanStageStats>> children;
};

}  // namespace telvo
