/*
 * Works the child once per call and rewrites each result's member in place, so the id handed up is
 * the child's own. work and workUnprojected share one path and differ only in whether the
 * transform runs. Other child answers go up unchanged; of these only NEED_FETCH also sets *out and
 * is counted.
 */
#include "telvo/db/exec/projection.h"

#include "telvo/logger/log.h"

namespace telvo {

// _distinctChild is a second, non-owning pointer to the child, valid as long as _child holds it.
ProjectionStage::ProjectionStage(const BSONObj& projection, const MatchExpression* fullExpression,
                                 WorkingSet* ws, PlanStage* child)
    : SingleChildStage(child),
      _exec(std::make_unique<ProjectionExec>(projection, fullExpression)),
      _ws(ws),
      _distinctChild(dynamic_cast<DistinctScan*>(child)) {}

ProjectionStage::~ProjectionStage() {
    // The child goes first, then the projection.
    _child.reset();
}

PlanStage::StageState ProjectionStage::work(WorkingSetID* out) {
    return workProjecting(out, true);
}

PlanStage::StageState ProjectionStage::workUnprojected(WorkingSetID* out) {
    return workProjecting(out, false);
}

PlanStage::StageState ProjectionStage::workProjecting(WorkingSetID* out, bool project) {
    ++_commonStats.works;

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState status = _child->work(&id);
    if (status == ADVANCED) {
        WorkingSetMember* const member = _ws->get(id);
        if (!project) {
            *out = id;
            ++_commonStats.advanced;
            return status;
        }
        Status projStatus = _exec->transform(member);
        // A failed call has counted as a work but not as advanced, and leaves *out untouched.
        if (!projStatus.isOK()) {
            warning() << "Couldn't execute projection, status = " << projStatus.toString();
            return FAILURE;
        }
        *out = id;
        ++_commonStats.advanced;
    } else if (status == NEED_FETCH) {
        *out = id;
        ++_commonStats.needFetch;
    }
    return status;
}

bool ProjectionStage::isEOF() {
    return _child->isEOF();
}

std::unique_ptr<PlanStageStats> ProjectionStage::getStats() {
    return statsWithChild(STAGE_PROJECTION);
}

}  // namespace telvo
