/*
 * Carries one write from targeting to its final state, in the parts too long to be inline in the
 * header. targetWrites turns the targeter's endpoints into Pending children, and noteWriteError
 * records a shard's failure on one of them. updateOpState then waits until each current child is
 * answered before it derives Completed, Ready or Error and retires the children. A write that went
 * back to Ready can be targeted again, with its new children numbered from 0 behind the retired
 * ones. Endpoints and errors made here live in the lazily created Kept, so references to them stay
 * good for the life of the write op.
 */
#include "telvo/s/cluster_write/write_op.h"

#include <stdexcept>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

// The state is checked along with the pointer because Kept may exist without an op error, for
// instance when it holds only endpoints or child errors.
const WriteErrorDetail& WriteOp::getOpError() const {
    fassert(17290, _state == WriteOpState_Error && _kept && _kept->error);
    return *_kept->error;
}

WriteOp::Kept& WriteOp::kept() {
    if (!_kept)
        _kept = std::make_unique<Kept>();
    return *_kept;
}

void WriteOp::addKeptChild(const ChildWriteOp& child) {
    Kept& owned = kept();
    if (_place != ChildPlace::kKept) {
        // Must be read before _place changes, since numRetired() answers from Kept once the place
        // is kKept. If the inline child was already retired, this stores 1 and the new child lands
        // at position 1 of the array, yet its reference says child 0.
        owned.numRetired = numRetired();
        owned.children.push_back(_firstChild);
        _place = ChildPlace::kKept;
    }
    owned.children.push_back(child);
}

const ShardEndpoint& WriteOp::keepEndpoint(std::unique_ptr<ShardEndpoint> endpoint) {
    // Each endpoint has its own allocation, so the pointers held by children and targeted writes
    // survive growth of this vector.
    return *kept().endpoints.emplace_back(std::move(endpoint));
}

std::uint32_t WriteOp::keepChildError(const WriteErrorDetail& error) {
    std::vector<std::unique_ptr<WriteErrorDetail>>& childErrors = kept().childErrors;
    error.cloneTo(childErrors.emplace_back(std::make_unique<WriteErrorDetail>()).get());
    // The size after the append is the error's number: the first error gets 1 and sits at position
    // 0. That leaves 0 free to mean no error, and childError subtracts the 1 again.
    return static_cast<std::uint32_t>(childErrors.size());
}

Status WriteOp::targetWrites(const BatchedCommandRequest& request, const NSTargeter& targeter,
                             std::vector<TargetedWrite>* targetedWrites) {
    OwnedEndpoints endpoints;
    Status status = Status::OK();
    switch (request.getBatchType()) {
        case BatchedCommandRequest::BatchType_Update:
            status = targeter.targetUpdate(*request.getUpdateRequest()->getUpdatesAt(_index), &endpoints);
            break;
        case BatchedCommandRequest::BatchType_Delete:
            status = targeter.targetDelete(*request.getDeleteRequest()->getDeletesAt(_index), &endpoints);
            break;
        case BatchedCommandRequest::BatchType_Insert:
            if (request.isInsertIndexRequest()) {
                status = targeter.targetAll(&endpoints);
            } else {
                // One endpoint at most: it needs no list.
                std::unique_ptr<ShardEndpoint> endpoint;
                status = targeter.targetInsert(request.getInsertRequest()->getDocumentsAt(_index), &endpoint);
                // Returning before any child is added keeps the write op Ready and the caller's
                // list unchanged, as for the other kinds of write below.
                if (!status.isOK())
                    return status;
                if (!endpoint) {
                    targetNoEndpoint();
                    return Status::OK();
                }
                const ShardEndpoint& targeted = keepEndpoint(std::move(endpoint));
                const WriteOpRef ref = addChild(targeted);
                setState(WriteOpState_Pending);
                targetedWrites->emplace_back(targeted, ref);
                return Status::OK();
            }
            break;
    }
    if (!status.isOK())
        return status;

    // The children keep the targeter's endpoints; a write spread over
    // several shards is applied there without version checks.
    const bool spread = endpoints.size() > 1;
    // The version is overwritten before the endpoint is handed over, so the child and its targeted
    // write see the same one. If the list is empty, the write op still becomes Pending, without
    // children.
    for (std::unique_ptr<ShardEndpoint>& endpoint : endpoints) {
        if (spread)
            endpoint->shardVersion = ChunkVersion::ignored();
        const ShardEndpoint& targeted = keepEndpoint(std::move(endpoint));
        const WriteOpRef ref = addChild(targeted);
        targetedWrites->emplace_back(targeted, ref);
    }
    setState(WriteOpState_Pending);
    return Status::OK();
}

// childAt counts the index from the first current child. Once a write's only child has retired
// there are no current ones, so a second answer for child 0 ends here.
void WriteOp::throwNoChild(int childIndex) {
    throw std::out_of_range("no child write op at index " + std::to_string(childIndex));
}

void WriteOp::noteWriteError(const TargetedWrite& targetedWrite, const WriteErrorDetail& error) {
    // Looked up first, so that a bad index throws before an error is stored. The reference stays
    // valid across keepChildError, which grows the list of errors and not the array of children.
    ChildWriteOp& child = childFor(targetedWrite);
    const std::uint32_t errorNumber = keepChildError(error);
    // The copy takes this write's index in the client's command in place of the one it arrived
    // with.
    _kept->childErrors[errorNumber - 1]->setIndex(_index);
    child.errorNumber = errorNumber;
    child.state = WriteOpState_Error;
    updateOpState();
}

void WriteOp::updateOpState() {
    bool anyError = false;
    bool allRetryable = true;
    for (const ChildWriteOp& child : children()) {
        if (child.state != WriteOpState_Completed && child.state != WriteOpState_Error)
            return;
        if (child.state == WriteOpState_Error) {
            anyError = true;
            // One error of another code is enough to make the write fail. Two children with a
            // stale version and a success give Ready; a stale version beside a duplicate key gives
            // Error, and the combined error then lists both.
            if (childError(child)->getErrCode() != ErrorCode::StaleShardVersion)
                allRetryable = false;
        }
    }
    if (!anyError) {
        setState(WriteOpState_Completed);
    } else if (allRetryable) {
        setState(WriteOpState_Ready);
    } else {
        std::vector<const WriteErrorDetail*> errors;
        for (const ChildWriteOp& child : children()) {
            if (child.state == WriteOpState_Error)
                errors.push_back(childError(child));
        }
        kept().error = std::make_unique<WriteErrorDetail>();
        combineOpErrors(errors, _kept->error.get());
        setState(WriteOpState_Error);
    }
    // Retiring in each outcome empties the set of current children, so a later targeting starts
    // from child 0 while the old ones remain readable through history().
    retireChildren();
}

void WriteOp::cancelWrites(const WriteErrorDetail* why) {
    ChildWriteOp* const childOps = childData();
    const std::uint32_t count = numChildren();
    // Starts past the retired children, whose outcomes belong to earlier targetings. childOps
    // stays valid in the loop because storing a reason does not touch the children.
    for (std::uint32_t i = numRetired(); i < count; i++) {
        ChildWriteOp& child = childOps[i];
        if (child.state != WriteOpState_Pending)
            continue;
        if (why)
            child.errorNumber = keepChildError(*why);
        child.state = WriteOpState_Cancelled;
    }
    retireChildren();
    setState(WriteOpState_Ready);
}

void WriteOp::setOpError(const WriteErrorDetail& error) {
    Kept& owned = kept();
    // Replaces an earlier op error, if there was one; the children and their errors are left as
    // they are.
    owned.error = std::make_unique<WriteErrorDetail>();
    error.cloneTo(owned.error.get());
    owned.error->setIndex(_index);
    setState(WriteOpState_Error);
}

// Needs at least one error, as front() is read in both paths. A single error is copied whole and
// keeps its own code. Messages "x" and "y" become "multiple errors for op : x :: and :: y".
void combineOpErrors(const std::vector<const WriteErrorDetail*>& errors, WriteErrorDetail* error) {
    if (errors.size() == 1) {
        errors.front()->cloneTo(error);
        return;
    }
    std::string message = "multiple errors for op : ";
    std::vector<BSONObj> causedBy;
    for (std::size_t i = 0; i < errors.size(); i++) {
        const WriteErrorDetail& childError = *errors[i];
        if (i > 0)
            message += " :: and :: ";
        message += childError.getErrMessage();
        causedBy.push_back(childError.toBSON());
    }
    error->clear();
    // The first error's index serves for all, since noteWriteError gave each child's error the
    // index of the same write.
    error->setIndex(errors.front()->getIndex());
    error->setErrCode(ErrorCode::MultipleErrorsOccurred);
    error->setErrMessage(message);
    error->setErrInfo(BSONObjBuilder().appendArrayOfObjects("causedBy", causedBy).obj());
}

}  // namespace telvo
