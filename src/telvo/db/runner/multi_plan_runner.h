// MultiPlanRunner: races the planner's candidate solutions for one query on
// the live data, lets the plan ranker choose the winner, records the choice
// in the collection's plan cache and then answers the winner's results:
// first those it buffered during the race, then those it produces on
// demand. When the winner sorts in memory and buffered nothing, the first
// candidate (in the order added) that does not sort in memory is kept as a
// backup; it takes over, and the cached entry for the query's shape is
// dropped, when the winner fails before its first result.
//
// Owns its canonical query, every candidate's solution, stage tree and
// working set, and after the race the winner's and the backup's executors
// and a share of the losers' statistics trees, which the plan cache's
// entry may hold too and nobody changes; the collection is not owned and is
// forgotten on kill. The race runs lazily, in the first getNext. A killed
// runner, or one whose every candidate failed, stays so. One thread at a
// time (see Runner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/working_set.h"

namespace telvo {

class CanonicalQuery;
class PlanExecutor;
class PlanStage;
struct PlanStageStats;
class QuerySolution;

class MultiPlanRunner final : public Runner {
public:
    // The most passes of the race: each candidate is worked at most this
    // many times.
    static constexpr int kMaxRacePasses = 100;

    // Takes ownership of the query.
    MultiPlanRunner(Collection* collection, CanonicalQuery* query);
    ~MultiPlanRunner() override;

    // Appends a candidate and takes ownership of all three; called once per
    // solution, in the planner's order, before the first getNext.
    void addPlan(QuerySolution* solution, PlanStage* root, WorkingSet* ws);

    // Runs the race and keeps the winner (and any backup), caching the
    // choice when the query may be cached. False, with nothing chosen, when
    // the runner was killed or every candidate failed. *out, when given,
    // receives the winner's index among the candidates.
    bool pickBestPlan(size_t* out);

    void setYieldPolicy(YieldPolicy policy) override;
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    // The canonical query's namespace.
    const std::string& ns() override;
    Collection* collection() override;
    // The explain record of the winner, with the winner and every loser in
    // "allPlans"; InternalError "No plan available to provide stats" before
    // the race. The plan summary of the winning solution.
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    struct Candidate;

    // One pass of the race: works every candidate that has not failed once.
    // False when the race is over: a candidate reached its end, every
    // candidate failed, or the runner was killed during a yield.
    bool workAllPlans();

    // Gives up the locks around the race when other clients wait for them
    // or record is to be brought into memory; false when the runner was
    // killed meanwhile (the stages are then left alone).
    bool yieldRace(const Record* record);

    Collection* _collection;
    bool _killed = false;
    bool _failure = false;
    uint64_t _failureCount = 0;
    YieldPolicy _policy = YIELD_MANUAL;

    std::unique_ptr<CanonicalQuery> _query;

    std::vector<std::unique_ptr<Candidate>> _candidates;
    // Statistics of the losing candidates, for explain: a ranked loser's
    // are the trees of the ranking decision, shared with the plan cache.
    std::vector<std::shared_ptr<const PlanStageStats>> _candidateStats;
    // Used while racing under the automatic policy only.
    std::unique_ptr<RunnerYieldPolicy> _yieldPolicy;

    // The stage trees point into their solutions, so each solution is
    // declared before (and so outlives) its executor.
    std::unique_ptr<QuerySolution> _bestSolution;
    std::unique_ptr<PlanExecutor> _bestPlan;
    // Results of the winner from the race, not returned yet.
    std::list<WorkingSetID> _alreadyProduced;

    std::unique_ptr<QuerySolution> _backupSolution;
    std::unique_ptr<PlanExecutor> _backupPlan;
    std::list<WorkingSetID> _backupAlreadyProduced;
};

}  // namespace telvo
