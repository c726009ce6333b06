#include "telvo/db/exec/oplog_start.h"

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The current operation's database; there must be one.
Database* currentDatabase() {
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    verify(db);
    return db;
}

ExtentManager& currentExtents() {
    return currentDatabase()->getExtentManager();
}

}  // namespace

OplogStart::OplogStart(const std::string& ns, const MatchExpression* filter, WorkingSet* workingSet,
                       int backwardScanTimeLimitSeconds)
    : _workingSet(workingSet),
      _ns(ns),
      _filter(filter),
      _backwardScanTimeLimitSeconds(backwardScanTimeLimitSeconds) {}

OplogStart::~OplogStart() = default;

PlanStage::StageState OplogStart::work(WorkingSetID* out) {
    if (_needInit) {
        CollectionScanParams params;
        params.ns = _ns;
        params.direction = CollectionScanParams::BACKWARD;
        _cs = std::make_unique<CollectionScan>(params, _workingSet, nullptr);
        _nsd = currentDatabase()->namespaceIndex().details(_ns);
        _needInit = false;
        _backwardsScanning = true;
        _timer.reset();
    }

    // Until a matching record has been seen there is nothing to hop from.
    if (_curloc.isNull() && !_extentHopping)
        return workBackwardsScan(out);

    if (_backwardsScanning) {
        if (_timer.seconds() < _backwardScanTimeLimitSeconds)
            return workBackwardsScan(out);
        switchToExtentHopping();
    }

    verify(_extentHopping);
    return workExtentHopping(out);
}

PlanStage::StageState OplogStart::workBackwardsScan(WorkingSetID* out) {
    const StageState state = _cs->work(out);
    if (state == IS_EOF) {
        _done = true;
        return IS_EOF;
    }
    if (state != ADVANCED)
        return state;

    WorkingSetMember* member = _workingSet->get(*out);
    verify(member->hasObj());
    verify(member->hasLoc());
    if (!_filter->matchesBSON(member->obj)) {
        _done = true;
        return ADVANCED;
    }
    _curloc = member->loc;
    _workingSet->free(*out);
    return NEED_TIME;
}

void OplogStart::switchToExtentHopping() {
    _backwardsScanning = false;
    _extentHopping = true;
    _cs.reset();

    // The start is the first record of the extent holding the last match, or
    // in a wrapped capped collection's current extent, the oldest record of
    // this lap there.
    const Extent* e = currentExtents().extentFor(_curloc);
    if (_nsd->capLooped() && e->myLoc == _nsd->capExtent())
        _curloc = _nsd->capFirstNewRecord();
    else
        _curloc = e->firstRecord;
}

PlanStage::StageState OplogStart::workExtentHopping(WorkingSetID* out) {
    if (_curloc.isNull()) {
        _done = true;
        return IS_EOF;
    }

    const BSONObj doc = _curloc.obj();
    if (_filter->matchesBSON(doc)) {
        _curloc = firstRecordOfEarlierExtent(currentExtents().extentFor(_curloc));
        return NEED_TIME;
    }

    _done = true;
    const WorkingSetID id = _workingSet->allocate();
    WorkingSetMember* member = _workingSet->get(id);
    member->loc = _curloc;
    member->obj = doc;
    member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    *out = id;
    return ADVANCED;
}

DiskLoc OplogStart::firstRecordOfEarlierExtent(const Extent* e) const {
    ExtentManager& em = currentExtents();
    // The links are read from a data file: a walk that meets more extents
    // than the files can hold is refused, as its links loop.
    const long long maxExtents = em.maxExtentCount();
    long long walked = 0;
    if (_nsd->capLooped()) {
        // The extents form a ring; the one inserts fill holds the newest
        // records, so reaching it means no older data remains.
        for (;;) {
            const DiskLoc prev = e->xprev.isNull() ? _nsd->lastExtent() : e->xprev;
            if (prev == _nsd->capExtent())
                return DiskLoc();
            if (++walked > maxExtents)
                em.refuseExtentLoop(prev, maxExtents);
            e = em.getExtent(prev);
            if (!e->firstRecord.isNull())
                return e->firstRecord;
        }
    }
    for (;;) {
        if (e->xprev.isNull())
            return DiskLoc();
        if (++walked > maxExtents)
            em.refuseExtentLoop(e->xprev, maxExtents);
        e = em.getExtent(e->xprev);
        if (!e->firstRecord.isNull())
            return e->firstRecord;
    }
}

bool OplogStart::isEOF() {
    return _done;
}

void OplogStart::prepareToYield() {
    if (_cs && _backwardsScanning)
        _cs->prepareToYield();
}

void OplogStart::recoverFromYield() {
    if (_cs && _backwardsScanning)
        _cs->recoverFromYield();
}

void OplogStart::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (_needInit || type != INVALIDATION_DELETION)
        return;
    if (_backwardsScanning) {
        _cs->invalidate(dl, type);
    } else {
        verify(_extentHopping);
    }
    if (dl == _curloc)
        _curloc = DiskLoc();
}

std::unique_ptr<PlanStageStats> OplogStart::getStats() {
    return nullptr;
}

}  // namespace telvo
