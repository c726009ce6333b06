// The two ways a caller counts a stage's results, for tests that hold a
// stage's workCounting to its work: one call of work at a time, and
// batches of workCounting. Each run ends at the first answer other than
// ADVANCED and NEED_TIME, or at an exception, and keeps what the stage
// answered, counted and reported. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::unittest {

struct CountingOutcome {
    long long counted = 0;
    // The answer that ended the run; NEED_TIME after an exception.
    PlanStage::StageState last = PlanStage::NEED_TIME;
    // The text of the exception that ended the run, if any.
    std::string error;
    std::uint64_t works = 0;
    std::uint64_t needTime = 0;
    std::uint64_t advanced = 0;
    bool isEOF = false;
    // The works made when the run yielded, in order.
    std::vector<std::uint64_t> yieldsAt;
};

constexpr std::uint64_t kMostCountingWorks = 1000000;

inline void readCountingStats(PlanStage* stage, CountingOutcome* outcome) {
    const std::unique_ptr<PlanStageStats> stats = stage->getStats();
    outcome->works = stats->common.works;
    outcome->needTime = stats->common.needTime;
    outcome->advanced = stats->common.advanced;
    outcome->isEOF = stats->common.isEOF;
}

inline void yieldStage(PlanStage* stage) {
    stage->prepareToYield();
    stage->recoverFromYield();
}

// A result answered to the counting caller: counted, its member freed.
inline void countAnswered(WorkingSet* ws, WorkingSetID id, CountingOutcome* outcome) {
    ++outcome->counted;
    if (id != WorkingSet::INVALID_ID)
        ws->free(id);
}

// Batches of batch works, a yield after every yieldEvery-th (0: none).
inline CountingOutcome countByBatches(PlanStage* stage, WorkingSet* ws, int batch, int yieldEvery) {
    CountingOutcome outcome;
    std::uint64_t worked = 0;
    try {
        for (int made = 1; worked < kMostCountingWorks; ++made) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            int works = 0;
            const PlanStage::StageState state = stage->workCounting(batch, &works, &outcome.counted, &id);
            EXPECT_GE(works, 1);
            EXPECT_LE(works, batch);
            worked += static_cast<std::uint64_t>(works);
            if (state == PlanStage::ADVANCED) {
                countAnswered(ws, id, &outcome);
            } else if (state == PlanStage::NEED_TIME) {
                EXPECT_EQ(works, batch) << "a batch that answers NEED_TIME makes all its works";
            } else {
                outcome.last = state;
                break;
            }
            if (yieldEvery > 0 && made % yieldEvery == 0) {
                outcome.yieldsAt.push_back(worked);
                yieldStage(stage);
            }
        }
    } catch (const DBException& e) {
        outcome.error = e.toString();
    }
    readCountingStats(stage, &outcome);
    if (outcome.error.empty()) {
        EXPECT_EQ(outcome.works, worked);
    }
    return outcome;
}

// Works stage one call at a time, at most mostWorks times, handing each
// result's id to answered, with a yield after the works yieldsAt names
// (recorded in *yielded), up to the first answer other than ADVANCED and
// NEED_TIME, which it answers; NEED_TIME after mostWorks.
template <class Answered>
PlanStage::StageState workOneAtATime(PlanStage* stage, std::uint64_t mostWorks,
                                     const std::vector<std::uint64_t>& yieldsAt, std::vector<std::uint64_t>* yielded,
                                     Answered&& answered) {
    auto nextYield = yieldsAt.begin();
    for (std::uint64_t worked = 1; worked <= mostWorks; ++worked) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState state = stage->work(&id);
        if (state == PlanStage::ADVANCED)
            answered(id);
        else if (state != PlanStage::NEED_TIME)
            return state;
        if (nextYield != yieldsAt.end() && *nextYield == worked) {
            yielded->push_back(worked);
            ++nextYield;
            yieldStage(stage);
        }
    }
    return PlanStage::NEED_TIME;
}

// One work at a time, a yield after the works yieldsAt names.
inline CountingOutcome countByWork(PlanStage* stage, WorkingSet* ws, const std::vector<std::uint64_t>& yieldsAt) {
    CountingOutcome outcome;
    try {
        outcome.last = workOneAtATime(stage, kMostCountingWorks, yieldsAt, &outcome.yieldsAt,
                                      [&](WorkingSetID id) { countAnswered(ws, id, &outcome); });
    } catch (const DBException& e) {
        outcome.error = e.toString();
    }
    readCountingStats(stage, &outcome);
    return outcome;
}

inline void expectSameCounting(const CountingOutcome& batched, const CountingOutcome& plain) {
    EXPECT_EQ(batched.counted, plain.counted);
    EXPECT_EQ(batched.last, plain.last);
    EXPECT_EQ(batched.error, plain.error);
    EXPECT_EQ(batched.works, plain.works);
    EXPECT_EQ(batched.needTime, plain.needTime);
    EXPECT_EQ(batched.advanced, plain.advanced);
    EXPECT_EQ(batched.isEOF, plain.isEOF);
    EXPECT_EQ(batched.yieldsAt, plain.yieldsAt);
}

}  // namespace telvo::unittest
