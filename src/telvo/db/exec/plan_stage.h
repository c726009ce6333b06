// PlanStage: the interface of every node of an executable query plan. A
// caller pulls results one bounded unit of work at a time with work; stages
// of one tree hand each other the ids of members of the tree's shared
// working set, never documents. A stage owns its child stages and deletes
// them with itself; the working set and any filter belong to whoever built
// the tree and outlive it.
//
// A tree is used by one thread at a time, the runner's, under the database
// lock; invalidate arrives from the writer's thread while the tree is
// suspended between prepareToYield and recoverFromYield.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/kept_blocks.h"

namespace telvo {

class BSONObj;

// The stages a planning makes one of per raced candidate (index scans, and
// the fetch and keep-mutations stages above them) are dropped together when
// the race ends and made again by the next planning: each thread keeps the
// blocks of up to this many dropped stages of each such kind for the next
// (kept_blocks.h).
constexpr std::size_t kKeptStages = 32;

// Names a member of a tree's working set.
using WorkingSetID = uint64_t;

class PlanStage {
public:
    // The answer of work.
    enum StageState {
        // One result: *out names a member that now belongs to the caller.
        ADVANCED = 0,
        // No result, and no more will come.
        IS_EOF = 1,
        // No result this time; call again.
        NEED_TIME = 2,
        // The data the stage reads has gone; no more results.
        DEAD = 3,
        // The stage failed; no more results.
        FAILURE = 4,
        // No result; *out names a member whose record must be brought into
        // memory before the next call.
        NEED_FETCH = 5,
    };

    virtual ~PlanStage() = default;

    // Does a bounded amount of work; *out is meaningful only with ADVANCED
    // and NEED_FETCH.
    virtual StageState work(WorkingSetID* out) = 0;

    // Works the stage up to maxWorks times (at least 1) for a caller that
    // counts its results and hands none out, as it would call work that
    // many times. NEED_TIME goes on to the next work. A result the stage
    // counts itself adds one to *counted, and the batch goes on; a stage may
    // count so a result it would hand out in a member, without making the
    // member. Any other answer, a result answered (ADVANCED) included, ends
    // the batch and is answered, *out set as work sets it; after maxWorks
    // works, NEED_TIME. *worked: the works made, the last one included. The
    // stage's statistics and state are those of as many calls of work.
    virtual StageState workCounting(int maxWorks, int* worked, long long* counted, WorkingSetID* out) {
        (void)counted;
        return workWhileNeedTime(maxWorks, worked, out);
    }

    // What a caller that lets most results go at once (a sort keeping the
    // best few, a consumer reading each document once) answers of a result
    // before the stage makes its member.
    class ResultOffer {
    public:
        // Whether the caller takes the result whose document obj was read
        // from the record at loc as a member. False: the caller is done with
        // it, as if it had received the member and freed it at once. obj
        // views the record, valid until the stage works again.
        virtual bool takesMember(const DiskLoc& loc, const BSONObj& obj) = 0;

    protected:
        ~ResultOffer() = default;
    };
    // Works the stage up to maxWorks times (at least 1) as it would call
    // work that many times, for a caller that answers offer. NEED_TIME goes
    // on to the next work. A stage may offer a result before it makes its
    // member: a result the caller does not take is counted as handed out,
    // no member is made and the batch goes on. Any other answer, a result
    // answered (ADVANCED) included, ends the batch and is answered, *out set
    // as work sets it; a result answered need not have been offered.
    // *worked: the works made, the last one included. The stage's
    // statistics and state are those of as many calls of work, and each
    // result offered is offered once.
    virtual StageState workOffering(int maxWorks, int* worked, ResultOffer& offer, WorkingSetID* out) {
        (void)offer;
        return workWhileNeedTime(maxWorks, worked, out);
    }
    // Whether workOffering, with an offer that takes every result, does
    // more than as many calls of work would: a caller that works the stage
    // many times for each result it receives gains from calling it instead.
    virtual bool worksInBatches() const {
        return false;
    }

    // Whether the stage has no more results to give; changes nothing.
    virtual bool isEOF() = 0;

    // Before the runner releases its locks: positions in storage structures
    // are saved, since records may move or vanish meanwhile.
    virtual void prepareToYield() = 0;
    // After the locks are held again: positions are restored.
    virtual void recoverFromYield() = 0;

    // The record at dl is about to be deleted, moved or changed in place;
    // the stage stops relying on it.
    virtual void invalidate(const DiskLoc& dl, InvalidationType type) = 0;

    // A new statistics tree of this stage and every stage below it, owned
    // by the caller; may be called at any time.
    virtual std::unique_ptr<PlanStageStats> getStats() = 0;

protected:
    // Calls work up to maxWorks times while it answers NEED_TIME; the last
    // answer, and in *worked the calls made.
    StageState workWhileNeedTime(int maxWorks, int* worked, WorkingSetID* out) {
        int works = 0;
        while (works < maxWorks) {
            ++works;
            const StageState state = work(out);
            if (state != NEED_TIME) {
                *worked = works;
                return state;
            }
        }
        *worked = works;
        return NEED_TIME;
    }

    // workCounting's batch for a stage whose every work from now on is
    // ++stats->works and then step(), which answers IS_EOF at the end (which
    // ends the batch), ADVANCED for a result it counts without a member or
    // NEED_TIME.
    template <class Step>
    static StageState countSteps(int maxWorks, int* worked, long long* counted, CommonStats* stats, Step&& step) {
        int works = 0;
        while (works < maxWorks) {
            ++works;
            ++stats->works;
            const StageState state = step();
            if (state == IS_EOF) {
                *worked = works;
                return IS_EOF;
            }
            if (state == ADVANCED)
                ++*counted;
        }
        *worked = works;
        return NEED_TIME;
    }

    // The convention of a single-child stage for a child's answer it does not
    // produce itself, which it then answers unchanged: NEED_FETCH puts the
    // child's id in *out and counts needFetch; NEED_TIME counts needTime;
    // IS_EOF, DEAD and FAILURE are uncounted and leave *out untouched.
    static void passUpChildAnswer(StageState childState, WorkingSetID childId, WorkingSetID* out,
                                  CommonStats* stats) {
        if (childState == NEED_FETCH) {
            *out = childId;
            ++stats->needFetch;
        } else if (childState == NEED_TIME) {
            ++stats->needTime;
        }
    }
};

}  // namespace telvo
