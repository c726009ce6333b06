#include "telvo/db/runner/plan_executor.h"

#include <atomic>
#include <utility>

#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/projection.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

constexpr unsigned kNotInMemoryWarningPeriod = 16;

// The works of one batch of a plan that never yields.
constexpr int kUnyieldingBatch = 256;

// What getNext offers a root that works in batches: it takes every result.
class TakesEveryResult final : public PlanStage::ResultOffer {
public:
    bool takesMember(const DiskLoc&, const BSONObj&) override {
        return true;
    }
};

// Records still not in memory right after a fetch yield, over all executors.
NotInMemoryWarning recordsNotInMemoryAfterFetch;

// getNext's take: the parts asked for of the result with member id
// (INVALID_ID for none) into *objOut and *dlOut, each pointer possibly null;
// true when the result gives them. The member is freed in every case.
[[gnu::always_inline]] inline bool takeResult(WorkingSet& workingSet, WorkingSetID id, BSONObj* objOut,
                                              DiskLoc* dlOut) {
    if (id == WorkingSet::INVALID_ID) {
        invariant(nullptr == objOut);
        invariant(nullptr == dlOut);
        return true;
    }
    WorkingSetMember* member = workingSet.get(id);
    if (objOut) {
        if (member->state == WorkingSetMember::LOC_AND_IDX) {
            if (member->keyData.size() != 1) {
                workingSet.free(id);
                return false;
            }
            // A stage may hand out a key that views its own block (a
            // distinct scan does): the caller keeps a copy that outlives
            // the next work.
            *objOut = member->keyData[0].keyData.getOwned();
        } else if (member->hasObj()) {
            // The member is freed below in every case.
            *objOut = std::move(member->obj);
        } else {
            workingSet.free(id);
            return false;
        }
    }
    if (dlOut) {
        if (!member->hasLoc()) {
            workingSet.free(id);
            return false;
        }
        *dlOut = member->loc;
    }
    workingSet.free(id);
    return true;
}

// One batch of works of a root under yieldPolicy (null for none):
// batch(maxWorks, &worked) works the root up to maxWorks times. The works
// that follow one check of the yield policy up to its next check that may
// answer true are made in one batch, the checks between them counted as
// made: they would all have answered false.
template <class WorkBatch>
[[gnu::always_inline]] inline PlanStage::StageState workBatch(RunnerYieldPolicy* yieldPolicy, WorkBatch&& batch) {
    const int quiet = yieldPolicy ? yieldPolicy->quietChecks() : kUnyieldingBatch - 1;
    int worked = 1;
    const PlanStage::StageState code = batch(1 + quiet, &worked);
    if (yieldPolicy)
        yieldPolicy->countQuietChecks(worked - 1);
    return code;
}

}  // namespace

void NotInMemoryWarning::note(const DiskLoc& loc) {
    const unsigned seen = ++_seen;
    if (seen % kNotInMemoryWarningPeriod == 0) {
        warning() << "Record wasn't in memory immediately after fetch: " << loc.toString();
        ++_seen;
    }
}

PlanExecutor::PlanExecutor(WorkingSet* ws, PlanStage* rt)
    : _workingSet(ws),
      _root(rt),
      _projectionRoot(dynamic_cast<ProjectionStage*>(rt)),
      _rootWorksInBatches(rt->worksInBatches()) {}

PlanExecutor::~PlanExecutor() {
    _yieldPolicy.reset();
    _root.reset();
    _workingSet.reset();
}

bool PlanExecutor::isEOF() {
    return _killed || _root->isEOF();
}

void PlanExecutor::saveState() {
    if (!_killed)
        _root->prepareToYield();
}

bool PlanExecutor::restoreState() {
    if (!_killed)
        _root->recoverFromYield();
    return !_killed;
}

void PlanExecutor::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (!_killed)
        _root->invalidate(dl, type);
}

void PlanExecutor::kill() {
    _killed = true;
}

void PlanExecutor::setYieldPolicy(Runner::YieldPolicy policy) {
    if (policy == Runner::YIELD_MANUAL)
        _yieldPolicy.reset();
    else
        _yieldPolicy = std::make_unique<RunnerYieldPolicy>();
}

std::unique_ptr<PlanStageStats> PlanExecutor::getStats() {
    return _root->getStats();
}

bool PlanExecutor::yield(const Record* record) {
    saveState();
    const int micros = ClientCursor::suggestYieldMicros();
    if (micros > 0 || record) {
        ClientCursor::staticYield(micros, "", record);
        _yieldPolicy->resetTracker();
    }
    if (_killed)
        return false;
    _root->recoverFromYield();
    return true;
}

// In line: each instance has one caller, which calls it for every result.
template <class WorkRoot, class TakeResult>
[[gnu::always_inline]] inline Runner::RunnerState PlanExecutor::workUntilTaken(WorkRoot&& work, TakeResult&& take) {
    if (_killed)
        return Runner::RUNNER_DEAD;

    for (;;) {
        if (_yieldPolicy && _yieldPolicy->shouldYield() && !yield(nullptr))
            return Runner::RUNNER_DEAD;

        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState code = work(&id);

        if (code == PlanStage::ADVANCED) {
            if (take(id))
                return Runner::RUNNER_ADVANCED;
        } else if (code == PlanStage::NEED_TIME) {
            continue;
        } else if (code == PlanStage::NEED_FETCH) {
            WorkingSetMember* member = _workingSet->get(id);
            verify(member->hasLoc());
            const Record* record = member->loc.rec();
            if (_yieldPolicy) {
                if (!yield(record))
                    return Runner::RUNNER_DEAD;
            } else {
                record->touch();
            }
            if (!record->likelyResident())
                recordsNotInMemoryAfterFetch.note(member->loc);
        } else if (code == PlanStage::IS_EOF) {
            return Runner::RUNNER_EOF;
        } else if (code == PlanStage::DEAD) {
            return Runner::RUNNER_DEAD;
        } else {
            verify(PlanStage::FAILURE == code);
            return Runner::RUNNER_ERROR;
        }
    }
}

Runner::RunnerState PlanExecutor::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    const auto take = [&](WorkingSetID id) { return takeResult(*_workingSet, id, objOut, dlOut); };
    if (_rootWorksInBatches) {
        TakesEveryResult every;
        const auto workOffering = [&](WorkingSetID* id) {
            return workBatch(_yieldPolicy.get(),
                             [&](int maxWorks, int* worked) { return _root->workOffering(maxWorks, worked, every, id); });
        };
        return workUntilTaken(workOffering, take);
    }
    const auto workRoot = [this](WorkingSetID* id) { return _root->work(id); };
    return workUntilTaken(workRoot, take);
}

Runner::RunnerState PlanExecutor::forEachObject(BSONObj* objOut, Runner::ObjectSink& sink) {
    // The sink reads each document the root offers before its member is
    // made: one after which it goes on costs no member. The one it stops
    // after is taken as a member, so that the plan stands as after handing
    // it out, and is not handed to the sink again.
    class SinkOffer final : public PlanStage::ResultOffer {
    public:
        explicit SinkOffer(Runner::ObjectSink& sink) : _sink(sink) {}
        bool takesMember(const DiskLoc&, const BSONObj& obj) override {
            _stopped = !_sink.take(obj);
            return _stopped;
        }
        // Whether the result last answered was offered, and the sink stopped
        // after it; clears the answer.
        bool takeStopped() {
            return std::exchange(_stopped, false);
        }

    private:
        Runner::ObjectSink& _sink;
        bool _stopped = false;
    } offer(sink);
    const auto workOffering = [&](WorkingSetID* id) {
        return workBatch(_yieldPolicy.get(),
                         [&](int maxWorks, int* worked) { return _root->workOffering(maxWorks, worked, offer, id); });
    };
    const auto take = [&](WorkingSetID id) { return takeResult(*_workingSet, id, objOut, nullptr); };
    for (;;) {
        const Runner::RunnerState state = workUntilTaken(workOffering, take);
        if (state != Runner::RUNNER_ADVANCED || offer.takeStopped() || !sink.take(*objOut))
            return state;
    }
}

Runner::RunnerState PlanExecutor::countToEnd(long long* count) {
    long long counted = 0;
    const auto workCounting = [&](WorkingSetID* id) {
        return workBatch(_yieldPolicy.get(),
                         [&](int maxWorks, int* worked) { return _root->workCounting(maxWorks, worked, &counted, id); });
    };
    const Runner::RunnerState state = workUntilTaken(workCounting, [&](WorkingSetID id) {
        if (id != WorkingSet::INVALID_ID)
            _workingSet->free(id);
        ++counted;
        return false;
    });
    *count += counted;
    return state;
}

bool PlanExecutor::givesEachValueOnce(StringData field) const {
    if (!_projectionRoot || !_projectionRoot->projectsOnlyField(field))
        return false;
    const DistinctScan* const distinct = _projectionRoot->distinctChild();
    return distinct && distinct->handsOutValueOf(field);
}

void PlanExecutor::noteOnlyField(StringData field) {
    if (_projectionRoot && (!_onlyFieldKnown || field != StringData(_onlyFieldName))) {
        _onlyFieldName = field.toString();
        _rootProjectsOnlyField = _projectionRoot->projectsOnlyField(field);
        DistinctScan* const distinct = _projectionRoot->distinctChild();
        _distinctGivesOnlyField = _rootProjectsOnlyField && distinct && distinct->handsOutValueOf(field);
        _onlyFieldKnown = true;
    }
}

[[gnu::always_inline]] inline Runner::RunnerState PlanExecutor::getNextDistinctValue(BSONObj* objOut, BSONElement* valueOut) {
    // The value the member's key would give, read from the distinct scan's
    // key into *valueOut, which the scan sets on ADVANCED alone; the scan
    // never asks for a fetch.
    const auto workToValue = [&](WorkingSetID*) { return _projectionRoot->workDistinctValue(valueOut); };
    const Runner::RunnerState state = workUntilTaken(workToValue, [&](WorkingSetID) {
        if (!objOut->isEmpty())
            *objOut = BSONObj();
        return true;
    });
    if (state != Runner::RUNNER_ADVANCED)
        *valueOut = BSONElement();
    return state;
}

Runner::RunnerState PlanExecutor::forEachFieldValue(StringData field, BSONObj* objOut, Runner::FieldValueSink& sink) {
    noteOnlyField(field);
    BSONElement value;
    Runner::RunnerState state;
    if (_distinctGivesOnlyField) {
        while ((state = getNextDistinctValue(objOut, &value)) == Runner::RUNNER_ADVANCED)
            sink.take(value);
        return state;
    }
    while ((state = getNextFieldValue(field, objOut, &value)) == Runner::RUNNER_ADVANCED)
        sink.take(value);
    return state;
}

Runner::RunnerState PlanExecutor::getNextFieldValue(StringData field, BSONObj* objOut, BSONElement* valueOut) {
    noteOnlyField(field);
    if (!_projectionRoot || !_rootProjectsOnlyField) {
        const Runner::RunnerState state = getNext(objOut, nullptr);
        *valueOut = state == Runner::RUNNER_ADVANCED ? objOut->getField(field) : BSONElement();
        return state;
    }
    if (_distinctGivesOnlyField)
        return getNextDistinctValue(objOut, valueOut);
    *valueOut = BSONElement();
    const auto workUnprojected = [this](WorkingSetID* id) { return _projectionRoot->workUnprojected(id); };
    return workUntilTaken(workUnprojected, [&](WorkingSetID id) {
        WorkingSetMember* member = _workingSet->get(id);
        // What the projection would write: the member's value of field, as
        // the projection reads it, and nothing when it holds none. The
        // value views the key or the document, not the member, so it
        // outlives the member's release; a document is handed out whole
        // rather than copied into a projected one.
        BSONElement value;
        if (member->getFieldDotted(field, &value))
            *valueOut = value;
        if (member->hasObj())
            *objOut = std::move(member->obj);
        else
            *objOut = BSONObj();
        _workingSet->free(id);
        return true;
    });
}

}  // namespace telvo
