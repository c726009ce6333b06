// The two ways a caller that takes only some of a stage's results works the
// stage, for tests that hold a stage's workOffering to its work: one call of
// work at a time, freeing each result it does not take, and batches of
// workOffering, answering each result offered. Each run ends at the first
// answer other than ADVANCED and NEED_TIME and keeps what the caller saw and
// the stage reported. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/counting_batch_test_support.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/plan_stats.h"

namespace telvo::unittest {

// Whether the caller takes the result whose document is obj.
using TakesResult = std::function<bool(const BSONObj& obj)>;

struct OfferingOutcome {
    // Every result the caller saw, offered or answered, as its document and
    // location; and those it took.
    std::vector<std::string> seen;
    std::vector<std::string> taken;
    PlanStage::StageState last = PlanStage::NEED_TIME;
    // The stage's statistics, then its first child's (zero without one).
    std::vector<std::uint64_t> stats;
    std::vector<std::uint64_t> childStats;
    // The works made when the run yielded, in order.
    std::vector<std::uint64_t> yieldsAt;
};

constexpr std::uint64_t kMostOfferingWorks = 1000000;

inline std::string describeResult(const BSONObj& obj, const DiskLoc& loc) {
    return obj.toString() + " at " + loc.toString();
}

inline std::vector<std::uint64_t> offeringStats(const CommonStats& common) {
    return {common.works, common.needTime, common.advanced, common.needFetch, common.yields, common.isEOF};
}

inline void readOfferingStats(PlanStage* stage, OfferingOutcome* outcome) {
    const std::unique_ptr<PlanStageStats> stats = stage->getStats();
    outcome->stats = offeringStats(stats->common);
    if (!stats->children.empty())
        outcome->childStats = offeringStats(stats->children.front()->common);
}

// A result answered in a member: seen unless it was offered just before,
// taken when it was or when takes says so, and freed.
inline void receiveAnswered(WorkingSet* ws, WorkingSetID id, bool offeredAndTaken, const TakesResult& takes,
                            OfferingOutcome* outcome) {
    const WorkingSetMember* member = ws->get(id);
    const std::string result = describeResult(member->obj, member->hasLoc() ? member->loc : DiskLoc());
    if (offeredAndTaken) {
        EXPECT_EQ(result, outcome->seen.back()) << "the result taken is the one offered";
        outcome->taken.push_back(result);
    } else {
        outcome->seen.push_back(result);
        if (takes(member->obj))
            outcome->taken.push_back(result);
    }
    ws->free(id);
}

// Batches of batch works, a yield after every yieldEvery-th (0: none).
inline OfferingOutcome offerByBatches(PlanStage* stage, WorkingSet* ws, int batch, int yieldEvery,
                                      const TakesResult& takes) {
    class RecordingOffer final : public PlanStage::ResultOffer {
    public:
        RecordingOffer(const TakesResult& takes, OfferingOutcome* outcome) : _takes(takes), _outcome(outcome) {}
        bool takesMember(const DiskLoc& loc, const BSONObj& obj) override {
            EXPECT_FALSE(takenPending) << "a result taken is answered before the next is offered";
            _outcome->seen.push_back(describeResult(obj, loc));
            takenPending = _takes(obj);
            return takenPending;
        }
        bool takenPending = false;

    private:
        const TakesResult& _takes;
        OfferingOutcome* _outcome;
    };

    OfferingOutcome outcome;
    RecordingOffer offer(takes, &outcome);
    std::uint64_t worked = 0;
    for (int made = 1; worked < kMostOfferingWorks; ++made) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        int works = 0;
        const PlanStage::StageState state = stage->workOffering(batch, &works, offer, &id);
        EXPECT_GE(works, 1);
        EXPECT_LE(works, batch);
        worked += static_cast<std::uint64_t>(works);
        if (state == PlanStage::ADVANCED) {
            receiveAnswered(ws, id, offer.takenPending, takes, &outcome);
            offer.takenPending = false;
        } else if (state == PlanStage::NEED_TIME) {
            EXPECT_EQ(works, batch) << "a batch that answers NEED_TIME makes all its works";
        } else {
            outcome.last = state;
            break;
        }
        EXPECT_FALSE(offer.takenPending) << "a result taken is answered at once";
        if (yieldEvery > 0 && made % yieldEvery == 0) {
            outcome.yieldsAt.push_back(worked);
            yieldStage(stage);
        }
    }
    readOfferingStats(stage, &outcome);
    EXPECT_EQ(outcome.stats.front(), worked);
    return outcome;
}

// One work at a time, a yield after the works yieldsAt names.
inline OfferingOutcome offerByWork(PlanStage* stage, WorkingSet* ws, const std::vector<std::uint64_t>& yieldsAt,
                                   const TakesResult& takes) {
    OfferingOutcome outcome;
    outcome.last = workOneAtATime(stage, kMostOfferingWorks, yieldsAt, &outcome.yieldsAt,
                                  [&](WorkingSetID id) { receiveAnswered(ws, id, false, takes, &outcome); });
    readOfferingStats(stage, &outcome);
    return outcome;
}

inline void expectSameOffering(const OfferingOutcome& batched, const OfferingOutcome& plain) {
    EXPECT_EQ(batched.seen, plain.seen);
    EXPECT_EQ(batched.taken, plain.taken);
    EXPECT_EQ(batched.last, plain.last);
    EXPECT_EQ(batched.stats, plain.stats);
    EXPECT_EQ(batched.childStats, plain.childStats);
    EXPECT_EQ(batched.yieldsAt, plain.yieldsAt);
}

}  // namespace telvo::unittest
