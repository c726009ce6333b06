// ProjectionStage: replaces each result of its child by its projected
// document (see ProjectionExec), in place in the working set; the member
// then holds an owned document, no key data and no record location (but
// see workUnprojected). A projection error fails the plan: the stage
// answers FAILURE and logs the error at warning severity. Owns its child and
// its ProjectionExec; the working set and the match expression belong to
// the caller, and the expression must outlive the stage. No specific
// statistics. One thread, as every stage.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/distinct_scan.h"
#include "telvo/db/exec/projection_exec.h"
#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

class ProjectionStage : public SingleChildStage {
public:
    // fullExpression, the whole query's match tree, may be null unless the
    // projection holds the positional operator.
    ProjectionStage(const BSONObj& projection, const MatchExpression* fullExpression, WorkingSet* ws,
                    PlanStage* child);
    ~ProjectionStage() override;

    // The child's NEED_TIME is passed up uncounted.
    StageState work(WorkingSetID* out) override;
    // As work, counted as work, except that the child's result is passed up
    // unprojected. For a caller that reads the one field of a projection
    // that writes only it (projectsOnlyField): the member's getFieldDotted
    // of that field, from its key data or its document, then answers what
    // the projected document would hold under it, since the projection
    // reads it so.
    StageState workUnprojected(WorkingSetID* out);
    bool projectsOnlyField(StringData field) const {
        return _exec->projectsOnlyField(field);
    }
    // The child when it is a distinct scan, else null.
    DistinctScan* distinctChild() const {
        return _distinctChild;
    }
    // As workUnprojected over a distinct scan child, counted as that work,
    // except that a result is handed out as its value
    // (DistinctScan::workToValue) rather than in a member. For a caller that
    // reads the one field of a projection that writes only it, a field the
    // child handsOutValueOf.
    StageState workDistinctValue(BSONElement* value) {
        ++_commonStats.works;
        const StageState status = _distinctChild->workToValue(value);
        if (status == ADVANCED)
            ++_commonStats.advanced;
        return status;
    }
    bool isEOF() override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    StageState workProjecting(WorkingSetID* out, bool project);

    std::unique_ptr<ProjectionExec> _exec;
    WorkingSet* _ws;
    DistinctScan* _distinctChild;
};

}  // namespace telvo
