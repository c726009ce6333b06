/*
 * Drives the fetch as a small state machine around _idBeingPagedIn: work sets it when it answers
 * NEED_FETCH itself, and fetchCompleted clears it on the following call. While it is set the child
 * is not worked, and invalidate looks after the waiting member. Members that came with a document,
 * were read at once or were paged in all leave through returnIfMatches, which applies the filter.
 */
#include "telvo/db/exec/fetch.h"

#include "telvo/db/exec/filter.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(fetchInMemoryFail);
TELVO_FAIL_POINT_DEFINE(fetchInMemorySucceed);

namespace {

bool recordInMemory(const Record* record) {
    if (fetchInMemoryFail.shouldFail())
        return false;
    if (fetchInMemorySucceed.shouldFail())
        return true;
    return record->likelyResident();
}

// Gives the member the document at its location, borrowed, in place of its
// index keys.
void readDocument(WorkingSetMember* member) {
    member->keyData.clear();
    member->obj = member->loc.obj();
    member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
}

}  // namespace

FetchStage::FetchStage(WorkingSet* ws, PlanStage* child, const MatchExpression* filter)
    : SingleChildStage(child), _ws(ws), _filter(filter) {}

FetchStage::~FetchStage() = default;

bool FetchStage::isEOF() {
    // The child may have reached its end with the very result now pending. Answering true here
    // would lose that last member, since work tests isEOF first.
    if (_idBeingPagedIn != WorkingSet::INVALID_ID)
        return false;
    return _child->isEOF();
}

PlanStage::StageState FetchStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;
    if (_idBeingPagedIn != WorkingSet::INVALID_ID)
        return fetchCompleted(out);

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState status = _child->work(&id);
    if (status != ADVANCED) {
        passUpChildAnswer(status, id, out, &_commonStats);
        return status;
    }

    WorkingSetMember* member = _ws->get(id);
    if (member->hasObj()) {
        ++_specificStats.alreadyHasObj;
        return returnIfMatches(member, id, out);
    }

    verify(WorkingSetMember::LOC_AND_IDX == member->state);
    verify(member->hasLoc());
    if (!recordInMemory(member->loc.rec())) {
        verify(WorkingSet::INVALID_ID == _idBeingPagedIn);
        // The member stays in the working set under this id until the next work call, so the
        // caller must not free it on NEED_FETCH.
        _idBeingPagedIn = id;
        *out = id;
        ++_commonStats.needFetch;
        return NEED_FETCH;
    }
    readDocument(member);
    return returnIfMatches(member, id, out);
}

PlanStage::StageState FetchStage::fetchCompleted(WorkingSetID* out) {
    const WorkingSetID id = _idBeingPagedIn;
    WorkingSetMember* member = _ws->get(id);
    // An owned document was already copied by invalidate; the location must not be read then, as
    // its record may be gone.
    if (!member->hasOwnedObj()) {
        verify(member->hasLoc());
        verify(!member->hasObj());
        readDocument(member);
        verify(!member->obj.isOwned());
    }
    // Cleared before the filter runs, because a rejected member is freed and its id must not stay
    // pending.
    _idBeingPagedIn = WorkingSet::INVALID_ID;
    return returnIfMatches(member, id, out);
}

PlanStage::StageState FetchStage::returnIfMatches(WorkingSetMember* member, WorkingSetID id,
                                                  WorkingSetID* out) {
    if (!passesFilter(member, _filter)) {
        _ws->free(id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    if (_filter)
        ++_specificStats.matchTested;
    *out = id;
    ++_commonStats.advanced;
    return ADVANCED;
}

void FetchStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    SingleChildStage::invalidate(dl, type);
    if (_idBeingPagedIn == WorkingSet::INVALID_ID)
        return;
    WorkingSetMember* member = _ws->get(_idBeingPagedIn);
    // The type is not consulted: whatever happens to this record, the copy must be taken while it
    // can still be read.
    if (member->hasLoc() && member->loc == dl)
        fetchAndInvalidate(member);
}

std::unique_ptr<PlanStageStats> FetchStage::getStats() {
    auto stats = statsWithChild(STAGE_FETCH);
    stats->specific = _specificStats.clone();
    return stats;
}

}  // namespace telvo
