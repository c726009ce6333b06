// QueuedDataStage: a leaf stage for tests that replays scripted answers, so
// inner stages can be tested without storage. Each scripted answer is a
// state; ADVANCED and NEED_FETCH answers carry a member (a document, and
// maybe a record location), copied into a newly allocated member of the
// working set when the answer is given. After the
// script, every work answers IS_EOF. It counts its answers, yields and
// invalidations by the common rule and reports itself as a collection scan
// with no specific statistics. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {

class QueuedDataStage : public PlanStage {
public:
    explicit QueuedDataStage(WorkingSet* ws) : _ws(ws) {}

    // An answer without a member: NEED_TIME, IS_EOF, DEAD or FAILURE.
    void pushBack(StageState state) {
        _script.push_back(Answer{state, {}, WorkingSetMember::INVALID, DiskLoc(), {}});
    }
    // An ADVANCED answer with a member holding obj (OWNED_OBJ by default).
    void pushBack(const BSONObj& obj,
                  WorkingSetMember::State memberState = WorkingSetMember::OWNED_OBJ,
                  StageState state = ADVANCED) {
        _script.push_back(Answer{state, obj, memberState, DiskLoc(), {}});
    }
    // An ADVANCED answer with a member at loc holding obj (borrowed by
    // default).
    void pushBack(const DiskLoc& loc, const BSONObj& obj,
                  WorkingSetMember::State memberState = WorkingSetMember::LOC_AND_UNOWNED_OBJ) {
        _script.push_back(Answer{ADVANCED, obj, memberState, loc, {}});
    }
    // An ADVANCED answer with a member at loc carrying the index key entry
    // {keyPattern, key}, as an index scan's does, and obj (none by default).
    void pushBackKey(const DiskLoc& loc, const BSONObj& keyPattern, const BSONObj& key,
                     const BSONObj& obj = BSONObj(),
                     WorkingSetMember::State memberState = WorkingSetMember::LOC_AND_IDX) {
        _script.push_back(Answer{ADVANCED, obj, memberState, loc,
                                 {IndexKeyDatum(keyPattern.getOwned(), key.getOwned())}});
    }

    int worksCalled() const {
        return static_cast<int>(_common.works);
    }
    int invalidatesCalled() const {
        return static_cast<int>(_common.invalidates);
    }

    StageState work(WorkingSetID* out) override {
        ++_common.works;
        if (_script.empty())
            return IS_EOF;
        Answer answer = _script.front();
        _script.pop_front();
        if (answer.state == ADVANCED || answer.state == NEED_FETCH) {
            WorkingSetID id = _ws->allocate();
            WorkingSetMember* member = _ws->get(id);
            member->loc = answer.loc;
            member->obj = answer.obj;
            member->state = answer.memberState;
            member->keyData.assign(answer.keys.begin(), answer.keys.end());
            *out = id;
        }
        if (answer.state == ADVANCED)
            ++_common.advanced;
        else if (answer.state == NEED_TIME)
            ++_common.needTime;
        else if (answer.state == NEED_FETCH)
            ++_common.needFetch;
        return answer.state;
    }

    bool isEOF() override {
        return _script.empty();
    }
    void prepareToYield() override {
        ++_common.yields;
    }
    void recoverFromYield() override {
        ++_common.unyields;
    }
    void invalidate(const DiskLoc&, InvalidationType) override {
        ++_common.invalidates;
    }

    std::unique_ptr<PlanStageStats> getStats() override {
        _common.isEOF = isEOF();
        return std::make_unique<PlanStageStats>(_common, STAGE_COLLSCAN);
    }

private:
    struct Answer {
        StageState state;
        BSONObj obj;
        WorkingSetMember::State memberState;
        DiskLoc loc;
        std::vector<IndexKeyDatum> keys;
    };

    WorkingSet* _ws;
    std::deque<Answer> _script;
    CommonStats _common;
};

// Short names of the answers, for the scripts and expectations of tests.
namespace stage_answers {
using State = PlanStage::StageState;
constexpr State A = PlanStage::ADVANCED;
constexpr State T = PlanStage::NEED_TIME;
constexpr State F = PlanStage::NEED_FETCH;
constexpr State E = PlanStage::IS_EOF;
constexpr State D = PlanStage::DEAD;
constexpr State X = PlanStage::FAILURE;
}  // namespace stage_answers

// One scripted answer: a result {a: a} (at record offset loc of file 0
// unless loc is 0, which gives an owned document without a location), or a
// bare state; a NEED_FETCH carries {a: a} too.
struct ScriptStep {
    PlanStage::StageState state;
    int a = 0;
    int loc = 0;
};
inline ScriptStep scriptedResult(int a, int loc = 0) {
    return ScriptStep{PlanStage::ADVANCED, a, loc};
}

namespace stage_answers {
// A scripted result, the short way.
inline ScriptStep R(int a, int loc = 0) {
    return scriptedResult(a, loc);
}
}  // namespace stage_answers

// A new scripted stage, to be owned by the stage it is given to.
inline QueuedDataStage* scriptedChild(WorkingSet* ws, const std::vector<ScriptStep>& script) {
    auto* child = new QueuedDataStage(ws);
    for (const ScriptStep& step : script) {
        if (step.state == PlanStage::ADVANCED && step.loc != 0)
            child->pushBack(DiskLoc(0, step.loc), DOC("a" << step.a));
        else if (step.state == PlanStage::ADVANCED || step.state == PlanStage::NEED_FETCH)
            child->pushBack(DOC("a" << step.a), WorkingSetMember::OWNED_OBJ, step.state);
        else
            child->pushBack(step.state);
    }
    return child;
}

// Works stage once per expected answer, checking each; answers the "a" of
// every ADVANCED member, none of which may be flagged.
inline std::vector<int> checkAnswers(PlanStage* stage, WorkingSet* ws,
                                     const std::vector<PlanStage::StageState>& expected) {
    std::vector<int> results;
    for (size_t i = 0; i < expected.size(); ++i) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        PlanStage::StageState state = stage->work(&id);
        EXPECT_EQ(state, expected[i]) << "answer " << i;
        if (state == PlanStage::ADVANCED) {
            EXPECT_FALSE(ws->isFlagged(id)) << "answer " << i;
            results.push_back(ws->get(id)->obj.getField("a").numberInt());
        }
    }
    return results;
}

// Checks the statistics of a stage run to its end: its type, its answer
// counts and the number of its children's statistics.
inline void checkFinishedStats(const PlanStageStats& stats, StageType type, size_t works,
                               size_t advanced, uint64_t needTime, uint64_t needFetch,
                               size_t children) {
    EXPECT_EQ(stats.stageType, type);
    EXPECT_TRUE(stats.common.isEOF);
    EXPECT_EQ(stats.common.works, works);
    EXPECT_EQ(stats.common.advanced, advanced);
    EXPECT_EQ(stats.common.needTime, needTime);
    EXPECT_EQ(stats.common.needFetch, needFetch);
    EXPECT_EQ(stats.children.size(), children);
}

// Yields stage, invalidates a record once and recovers it, checking that
// the stage and each of its children counted one of each.
inline void checkYieldAndInvalidationReachChildren(PlanStage* stage) {
    stage->prepareToYield();
    stage->invalidate(DiskLoc(0, 8), INVALIDATION_DELETION);
    stage->recoverFromYield();
    std::unique_ptr<PlanStageStats> stats = stage->getStats();
    std::vector<const PlanStageStats*> nodes = {stats.get()};
    for (const auto& child : stats->children)
        nodes.push_back(child.get());
    for (const PlanStageStats* node : nodes) {
        EXPECT_EQ(node->common.yields, 1u);
        EXPECT_EQ(node->common.unyields, 1u);
        EXPECT_EQ(node->common.invalidates, 1u);
    }
}

}  // namespace telvo

namespace telvo {

// A new scripted stage of results at their locations (every step is one),
// each carrying the index key entry {keyPattern, {"": a}} beside its
// document {a: a}, as a fetched index scan's would; to be owned by the stage
// it is given to.
inline QueuedDataStage* keyedScriptedChild(WorkingSet* ws, const BSONObj& keyPattern,
                                           const std::vector<ScriptStep>& script) {
    auto* child = new QueuedDataStage(ws);
    for (const ScriptStep& step : script)
        child->pushBackKey(DiskLoc(0, step.loc), keyPattern, DOC("" << step.a), DOC("a" << step.a),
                           WorkingSetMember::LOC_AND_UNOWNED_OBJ);
    return child;
}

}  // namespace telvo
