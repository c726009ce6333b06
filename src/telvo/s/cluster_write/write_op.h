// WriteOp: one write of a client's batched write command while the router
// executes it. It asks the targeter for the write's shard endpoints, makes
// one ChildWriteOp and one TargetedWrite per endpoint, records each shard's
// answer for its child, and derives from the children the state and error
// of the write as a whole. When every failed child failed with a stale
// shard version (63), the write returns to Ready, to be targeted again.
//
// A TargetedWrite is a plain value handed to the caller of targetWrites; it
// names its child by index, so its answer can be noted from any copy. A
// child refers to its endpoint from its targeting on, and so does its
// targeted write: the endpoint is one the write op keeps when its own
// targeting made it, or one that the batch operation targeting the write
// keeps beside its write ops and shares among every child sent to that
// endpoint in one round, so that a write costs no copy of an endpoint. A
// child owns nothing: the endpoints and errors a write op made are kept
// apart from its children, made on first need. The children are plain
// values in one array, the retired ones first: the first held inline while
// it is the only one, every child kept beside the endpoints and errors from
// the second on. Targeting, noting and ending a single-shard write that did
// not fail allocate and free nothing here, and a write op is 32 bytes, so
// that one cache line holds two whole.
// Used by one thread, no locking.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/s/cluster_write/ns_targeter.h"

namespace telvo {

// At or above Completed means done.
enum WriteOpState : int { WriteOpState_Ready = 0, WriteOpState_Pending, WriteOpState_Completed,
                          WriteOpState_Error, WriteOpState_Cancelled };

struct WriteOpRef {
    int writeOpIndex = 0;
    int childIndex = 0;
};

struct TargetedWrite {
    TargetedWrite(const ShardEndpoint& e, const WriteOpRef& ref) : endpoint(&e), writeOpRef(ref) {}

    // Not owned: the endpoint of the write's child, which lives at least as
    // long as the write op.
    const ShardEndpoint* endpoint;
    WriteOpRef writeOpRef;
};

// A child lives in its write op's array of children, which is how it is
// reached: it keeps no pointer back.
struct ChildWriteOp {
    ChildWriteOp() = default;
    explicit ChildWriteOp(const ShardEndpoint& e, WriteOpState s = WriteOpState_Ready) : state(s), endpoint(&e) {}

    WriteOpState state = WriteOpState_Ready;
    // The number of the child's error among those its write op keeps, read
    // through WriteOp::childError; 0 unless the child failed or was called
    // off with a reason.
    std::uint32_t errorNumber = 0;
    // The endpoint of the child's targeted write: one its write op keeps, or
    // one its batch operation keeps for as long as its write ops.
    const ShardEndpoint* endpoint = nullptr;
};
static_assert(std::is_trivially_destructible_v<ChildWriteOp>);
static_assert(sizeof(ChildWriteOp) == 16);

class alignas(32) WriteOp {
public:
    // The write at index of its command; the command is not kept, and is
    // handed to each targeting.
    explicit WriteOp(int index) : _index(index) {}
    WriteOp(const WriteOp&) = delete;
    WriteOp& operator=(const WriteOp&) = delete;
    // Only before the first targeting, while no child points back at it
    // (a container of write ops built once).
    WriteOp(WriteOp&&) noexcept = default;

    WriteOpState getWriteState() const {
        return static_cast<WriteOpState>(_state);
    }
    int getIndex() const {
        return _index;
    }
    // Whether the write op owns nothing, so that its end frees nothing.
    bool ownsNothing() const {
        return !_kept;
    }
    // Fatal assertion unless the state is Error.
    const WriteErrorDetail& getOpError() const;

    // Only on a Ready write op of request, the command it is a write of;
    // appends one targeted write per endpoint. A failed status leaves it and
    // the list unchanged.
    Status targetWrites(const BatchedCommandRequest& request, const NSTargeter& targeter,
                        std::vector<TargetedWrite>* targetedWrites);

    // What targetWrites does once the targeter gave the one endpoint of a
    // write (an insert into a collection), for a caller that asked the
    // targeter itself: the write op gets its one child, referring to
    // endpoint, and becomes Pending. Returns the reference of the child's
    // targeted write. The caller keeps endpoint, unchanged, for as long as
    // the write op.
    WriteOpRef targetOneEndpoint(const ShardEndpoint& endpoint) {
        const WriteOpRef ref = addChild(endpoint);
        setState(WriteOpState_Pending);
        return ref;
    }
    // Whether the write op has no child, retired or current.
    bool childless() const {
        return _place == ChildPlace::kNone;
    }
    // What targetOneEndpoint does on a childless write op.
    WriteOpRef targetFirstEndpoint(const ShardEndpoint& endpoint) {
        const WriteOpRef ref = addFirstChild(endpoint);
        setState(WriteOpState_Pending);
        return ref;
    }
    // The same when the targeter gave no endpoint: Pending without children.
    void targetNoEndpoint() {
        setState(WriteOpState_Pending);
    }

    // The child is the one the write's reference names among the current
    // children; an index outside them throws (out of range).
    void noteWriteComplete(const TargetedWrite& targetedWrite) {
        noteChildComplete(targetedWrite.writeOpRef.childIndex);
    }
    // The same for the child the write's reference numbers childIndex.
    void noteChildComplete(int childIndex) {
        // The one child of a write that reaches one shard at its first
        // targeting, answered without error, completes it: the child held
        // inline, no child retired before it.
        if (_place == ChildPlace::kInline && childIndex == 0) [[likely]] {
            _firstChild.state = WriteOpState_Completed;
            setState(WriteOpState_Completed);
            _place = ChildPlace::kInlineRetired;
            return;
        }
        childAt(childIndex).state = WriteOpState_Completed;
        updateOpState();
    }
    void noteWriteError(const TargetedWrite& targetedWrite, const WriteErrorDetail& error);

    // Asks the cache for what noting the answer of a write op reaching one
    // shard touches: the state, where the children are, and the child held
    // inline. They lie in the write op's 32 bytes, aligned to 32, which the
    // line of its start holds.
    void prefetchForNote() const {
        __builtin_prefetch(this, 1, 3);
    }

    // Calls off every pending child (with the reason, when given) and makes
    // the write op Ready.
    void cancelWrites(const WriteErrorDetail* why);
    // Targeting failed: error (numbered with this write's index) becomes the
    // write's result.
    void setOpError(const WriteErrorDetail& error);

    // The children of the current targeting, and those retired before;
    // valid until the next targeting.
    std::span<const ChildWriteOp> children() const {
        return std::span<const ChildWriteOp>(childData() + numRetired(), numChildren() - numRetired());
    }
    std::span<const ChildWriteOp> history() const {
        return std::span<const ChildWriteOp>(childData(), numRetired());
    }
    // The error of child, one of this write op's children or retired
    // children; null when it has none.
    const WriteErrorDetail* childError(const ChildWriteOp& child) const {
        return child.errorNumber == 0 ? nullptr : _kept->childErrors[child.errorNumber - 1].get();
    }

private:
    ChildWriteOp& childFor(const TargetedWrite& targetedWrite) {
        return childAt(targetedWrite.writeOpRef.childIndex);
    }
    ChildWriteOp& childAt(int childIndex) {
        const std::uint32_t numRetiredChildren = numRetired();
        if (childIndex < 0 || static_cast<std::uint32_t>(childIndex) >= numChildren() - numRetiredChildren)
            throwNoChild(childIndex);
        return childData()[numRetiredChildren + childIndex];
    }
    // The retired children, then the current ones: the first child inline
    // while it is the only one, every child among the kept ones from the
    // second on.
    ChildWriteOp* childData() {
        return _place == ChildPlace::kKept ? _kept->children.data() : &_firstChild;
    }
    const ChildWriteOp* childData() const {
        return _place == ChildPlace::kKept ? _kept->children.data() : &_firstChild;
    }
    // How many children there are, retired ones included, and how many of
    // them are retired.
    std::uint32_t numChildren() const {
        switch (_place) {
            case ChildPlace::kNone:
                return 0;
            case ChildPlace::kInline:
            case ChildPlace::kInlineRetired:
                return 1;
            case ChildPlace::kKept:
                break;
        }
        return static_cast<std::uint32_t>(_kept->children.size());
    }
    std::uint32_t numRetired() const {
        switch (_place) {
            case ChildPlace::kNone:
            case ChildPlace::kInline:
                return 0;
            case ChildPlace::kInlineRetired:
                return 1;
            case ChildPlace::kKept:
                break;
        }
        return _kept->numRetired;
    }
    void setState(WriteOpState state) {
        _state = static_cast<std::uint8_t>(state);
    }
    [[noreturn]] static void throwNoChild(int childIndex);
    // Appends a Pending child with endpoint; returns its reference. Inline
    // in the targeting loop of a batch operation.
    [[gnu::always_inline]] WriteOpRef addChild(const ShardEndpoint& endpoint) {
        if (_place == ChildPlace::kNone) [[likely]]
            return addFirstChild(endpoint);
        const WriteOpRef ref{_index, static_cast<int>(numChildren() - numRetired())};
        addKeptChild(ChildWriteOp(endpoint, WriteOpState_Pending));
        return ref;
    }
    // The first child, held inline, on a childless write op.
    WriteOpRef addFirstChild(const ShardEndpoint& endpoint) {
        _firstChild = ChildWriteOp(endpoint, WriteOpState_Pending);
        _place = ChildPlace::kInline;
        return WriteOpRef{_index, 0};
    }
    // Appends child past the first, among the kept children.
    void addKeptChild(const ChildWriteOp& child);
    // What the write op owns: its children once it has more than one, with
    // how many of them are retired, the endpoints its own targeting made,
    // the errors of its children (numbered from 1 in order) and its own.
    struct Kept {
        std::vector<ChildWriteOp> children;
        std::uint32_t numRetired = 0;
        std::vector<std::unique_ptr<ShardEndpoint>> endpoints;
        std::vector<std::unique_ptr<WriteErrorDetail>> childErrors;
        std::unique_ptr<WriteErrorDetail> error;
    };
    Kept& kept();
    const ShardEndpoint& keepEndpoint(std::unique_ptr<ShardEndpoint> endpoint);
    // A copy of error for a child, kept for as long as the write op;
    // returns its number.
    std::uint32_t keepChildError(const WriteErrorDetail& error);
    // Nothing while a current child is pending; once each was answered,
    // the write op's state from theirs, and the children retire.
    void updateOpState();
    void retireChildren() {
        switch (_place) {
            case ChildPlace::kNone:
            case ChildPlace::kInlineRetired:
                break;
            case ChildPlace::kInline:
                _place = ChildPlace::kInlineRetired;
                break;
            case ChildPlace::kKept:
                _kept->numRetired = static_cast<std::uint32_t>(_kept->children.size());
                break;
        }
    }

    // Where the children are: none yet; the first inline, current or
    // retired; or all of them among the kept ones, which hold their counts.
    enum class ChildPlace : std::uint8_t { kNone, kInline, kInlineRetired, kKept };

    const int _index;
    // A WriteOpState.
    std::uint8_t _state = WriteOpState_Ready;
    ChildPlace _place = ChildPlace::kNone;
    // Null until the write op first owns something.
    std::unique_ptr<Kept> _kept;
    // Unused before the first child and once there are more.
    ChildWriteOp _firstChild;
};

static_assert(sizeof(WriteOp) == 32);

// The combined error of several failed children, given their errors in
// order (code 65, the messages joined, "causedBy" holding each), or a copy
// of the one.
void combineOpErrors(const std::vector<const WriteErrorDetail*>& errors, WriteErrorDetail* error);

}  // namespace telvo
