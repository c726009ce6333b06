// PlanExecutor: drives one tree of execution stages for the runners that own
// a single plan. It turns the stages' answers into runner states, hands out
// documents, index keys or record locations, and, with automatic yielding,
// gives up the locks every so often and around records that are not in
// memory.
//
// The executor owns its working set and root stage and lives as long as the
// runner that owns it; one thread at a time, the one holding the database
// lock. kill is final: afterwards getNext answers RUNNER_DEAD, isEOF true,
// restoreState false, and saveState and invalidate do nothing. The runner
// that owns the executor is the one registered with the cursor cache; the
// executor only checks, after each yield, whether it was killed meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "telvo/db/catalog/runner.h"

namespace telvo {

class PlanStage;
struct PlanStageStats;
class ProjectionStage;
class WorkingSet;

// Counts the records found still not in memory right after a fetch, over
// every thread that shares the counter, and warns about once in sixteen of
// them, naming the record.
class NotInMemoryWarning {
public:
    void note(const DiskLoc& loc);

private:
    std::atomic<unsigned> _seen{0};
};

class PlanExecutor {
public:
    // Takes ownership of both; manual yielding; not killed.
    PlanExecutor(WorkingSet* ws, PlanStage* rt);
    // The yield policy first, then the root, then the working set.
    ~PlanExecutor();

    PlanExecutor(const PlanExecutor&) = delete;
    PlanExecutor& operator=(const PlanExecutor&) = delete;

    // Either pointer may be null. A result without a working-set member (a
    // count plan) is RUNNER_ADVANCED only for a caller that asks for neither
    // part; asking for one from such a plan stops the process. A member that
    // cannot give what was asked for is skipped. A stage's FAILURE is
    // RUNNER_ERROR, its DEAD or a kill noticed after a yield RUNNER_DEAD.
    // Interruption noticed in a yield is thrown.
    // A root that works in batches (PlanStage::worksInBatches) is worked so,
    // each batch from one check of the yield policy up to the next that may
    // answer true.
    Runner::RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut);
    // As Runner::forEachObject: the documents are handed out from one
    // working loop here, with no call of getNext each. The root works in
    // batches (PlanStage::workOffering) as getNext's may, and offers the
    // sink each document it can before making its member, so that *objOut
    // holds only the documents handed out in members. A sink that throws
    // leaves the yield policy counting none of the checks of that batch.
    Runner::RunnerState forEachObject(BSONObj* objOut, Runner::ObjectSink& sink);

    // As Runner::getNextFieldValue. When the root is a projection that
    // writes only field (ProjectionStage::projectsOnlyField), no result is
    // projected: one the projection's child reads from an index key gives
    // its value as a view of that key and an empty *objOut (from a distinct
    // scan child without a working-set member), one with a
    // document gives that document (as the child gave it) and its value of
    // field, each valid until the next call; the value is the one the
    // projected document would hold. Otherwise every result is projected
    // and given as getNext gives it.
    Runner::RunnerState getNextFieldValue(StringData field, BSONObj* objOut, BSONElement* valueOut);
    // As Runner::forEachFieldValue. The values getNextFieldValue reads from
    // a distinct scan are worked through in one loop here, with no call of
    // getNextFieldValue each.
    Runner::RunnerState forEachFieldValue(StringData field, BSONObj* objOut, Runner::FieldValueSink& sink);
    // As Runner::givesEachValueOnce: true when getNextFieldValue(field)
    // reads its values from a distinct scan (a root projection that writes
    // only field over a distinct scan that handsOutValueOf field), which
    // returns each distinct value of its key's first field once.
    bool givesEachValueOnce(StringData field) const;

    // As Runner::countToEnd: the results getNext would hand out are counted
    // in the one working loop, each member freed, none handed out. The root
    // works in batches (PlanStage::workCounting), each from one check of the
    // yield policy up to the next that may answer true.
    Runner::RunnerState countToEnd(long long* count);

    bool isEOF();
    void saveState();
    // False exactly when killed.
    bool restoreState();
    void invalidate(const DiskLoc& dl, InvalidationType type);
    void kill();

    // YIELD_MANUAL discards the yield policy; YIELD_AUTO starts a fresh one.
    void setYieldPolicy(Runner::YieldPolicy policy);

    // A new statistics tree of the root, owned by the caller.
    std::unique_ptr<PlanStageStats> getStats();

    WorkingSet* getWorkingSet() {
        return _workingSet.get();
    }

private:
    // Saves the tree, gives up the locks when other clients wait or a record
    // is to be brought into memory, and recovers the tree; false when the
    // executor was killed meanwhile (the tree is then left alone).
    bool yield(const Record* record);

    // Works the tree by work(&id) (one work of the root, as the caller
    // words it), yielding and fetching on the way, until take accepts a
    // result, answering RUNNER_ADVANCED then, or the tree ends, fails or
    // dies. take(id) receives each result's member id, INVALID_ID for a
    // result without one, and frees the member whether it accepts it or not.
    template <class WorkRoot, class TakeResult>
    Runner::RunnerState workUntilTaken(WorkRoot&& work, TakeResult&& take);
    // Learns, when field is not the one last asked for, whether the root
    // projection writes only field and whether its distinct scan child hands
    // out its value.
    void noteOnlyField(StringData field);
    // getNextFieldValue's road when _distinctGivesOnlyField: the next value
    // read from the distinct scan into *valueOut, *objOut emptied.
    Runner::RunnerState getNextDistinctValue(BSONObj* objOut, BSONElement* valueOut);

    std::unique_ptr<WorkingSet> _workingSet;
    std::unique_ptr<PlanStage> _root;
    // The root when it is a projection, else null.
    ProjectionStage* _projectionRoot;
    // PlanStage::worksInBatches of the root.
    bool _rootWorksInBatches;
    // The last field getNextFieldValue was asked for, and whether the root
    // projection writes only it.
    bool _onlyFieldKnown = false;
    std::string _onlyFieldName;
    bool _rootProjectsOnlyField = false;
    // Whether, besides, the projection's child is a distinct scan that
    // hands out the value of that field (DistinctScan::handsOutValueOf),
    // so that the values are read from it with no member.
    bool _distinctGivesOnlyField = false;
    std::unique_ptr<RunnerYieldPolicy> _yieldPolicy;
    bool _killed = false;
};

}  // namespace telvo
