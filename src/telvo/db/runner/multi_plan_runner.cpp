/*
 * Races candidate plans by working each one in turn, buffers what they return, and then hands the
 * ranker's choice to an executor that answers the query. Before the choice, the runner itself
 * saves, restores, invalidates and yields for the candidates' stage trees; afterwards _bestPlan is
 * set, _candidates is empty, and the same calls are forwarded to the winner's executor and any
 * backup. Whether _bestPlan is set is therefore the switch that most methods test, after the
 * _killed and _failure flags that end the runner for good. Buffered results are ids into one
 * particular working set, so a list of ids must travel with the executor that owns that set.
 */
#include "telvo/db/runner/multi_plan_runner.h"

#include <atomic>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/plan_executor.h"
#include "telvo/db/runner/plan_ranker.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

// One raced plan. The root is declared after the working set and the
// solution, so it is destroyed before both.
struct MultiPlanRunner::Candidate {
    std::unique_ptr<QuerySolution> solution;
    std::unique_ptr<WorkingSet> ws;
    std::unique_ptr<PlanStage> root;
    // Results returned during the race, in the order produced.
    std::list<WorkingSetID> results;
    // Once set, the candidate is neither worked nor ranked again, but it keeps its slot so that
    // the indexes of the others do not shift.
    bool failed = false;
};

namespace {

// Records still not in memory right after a fetch during a race, over all
// multi-plan runners, which may race on several threads at once.
NotInMemoryWarning raceRecordsNotInMemory;

// The collection of the current client's database that the query reads;
// the plan cache the race's choice goes to.
Collection* collectionOfQuery(const CanonicalQuery& query) {
    // Without a client context db stays null and the verify below stops the process from going on;
    // a collection missing from the database is treated the same way.
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    verify(NULL != db);
    Collection* collection = db->getCollection(query.getParsed().getNs());
    verify(NULL != collection);
    return collection;
}

// Copies what the caller asked for out of a buffered result and frees it.
// False, with the id freed too, when the member cannot give it: an index
// key is one key entry, any other document needs an object, and a location
// needs a location.
bool takeBufferedResult(WorkingSet* ws, WorkingSetID id, BSONObj* objOut, DiskLoc* dlOut) {
    WorkingSetMember* member = ws->get(id);
    bool hasRequestedData = true;
    if (objOut) {
        // Checked before hasObj because a member in this state answers with its key. Two key
        // entries cannot be merged into one document, so only a size of exactly 1 is accepted.
        if (member->state == WorkingSetMember::LOC_AND_IDX) {
            if (member->keyData.size() == 1)
                *objOut = member->keyData[0].keyData;
            else
                hasRequestedData = false;
        } else if (member->hasObj()) {
            *objOut = member->obj;
        } else {
            hasRequestedData = false;
        }
    }
    // Skipped once the document was unavailable. On a false return objOut may already have been
    // written, for example when the document was there but the location was not, so the caller
    // must not use it.
    if (hasRequestedData && dlOut) {
        if (member->hasLoc())
            *dlOut = member->loc;
        else
            hasRequestedData = false;
    }
    // Freed on success and on refusal alike: the caller has already taken the id off its list, so
    // nothing else would release the member.
    ws->free(id);
    return hasRequestedData;
}

// A buffered result that points at dl is about to lose its record: its
// document is copied into the member, which forgets the location and is
// flagged for review. It stays buffered, so the result is still returned
// when a document is asked for.
void invalidateBuffered(WorkingSet* ws, const std::list<WorkingSetID>& buffered, const DiskLoc& dl) {
    for (const WorkingSetID id : buffered) {
        WorkingSetMember* member = ws->get(id);
        if (member->hasLoc() && member->loc == dl) {
            // From here on hasLoc is false for this member, so takeBufferedResult refuses it to a
            // caller who passes dlOut.
            fetchAndInvalidate(member);
            ws->flagForReview(id);
        }
    }
}

}  // namespace

MultiPlanRunner::MultiPlanRunner(Collection* collection, CanonicalQuery* query)
    : _collection(collection), _query(query) {}

// Defined here because the header only forward declares Candidate, PlanExecutor and the other
// owned types, and deleting them needs their full definitions.
MultiPlanRunner::~MultiPlanRunner() = default;

void MultiPlanRunner::addPlan(QuerySolution* solution, PlanStage* root, WorkingSet* ws) {
    // The position in _candidates is the plan's identity during the race: ties to the index appear
    // in the ranking, the cached decision and pickBestPlan's output.
    auto candidate = std::make_unique<Candidate>();
    candidate->solution.reset(solution);
    candidate->ws.reset(ws);
    candidate->root.reset(root);
    _candidates.push_back(std::move(candidate));
}

void MultiPlanRunner::setYieldPolicy(YieldPolicy policy) {
    if (_killed || _failure)
        return;
    // Remembered even before the race, since pickBestPlan passes it on to the executors it
    // creates.
    _policy = policy;
    if (_bestPlan) {
        _bestPlan->setYieldPolicy(policy);
        if (_backupPlan)
            _backupPlan->setYieldPolicy(policy);
    } else if (policy == YIELD_AUTO) {
        // During the race this object's presence is what turns yielding on: workAllPlans checks
        // the pointer, not _policy.
        _yieldPolicy = std::make_unique<RunnerYieldPolicy>();
    } else {
        _yieldPolicy.reset();
    }
}

void MultiPlanRunner::saveState() {
    if (_killed || _failure)
        return;
    // yieldRace also calls this method, at a time when _bestPlan is still unset, and so reaches
    // the loop over the candidates.
    if (_bestPlan) {
        _bestPlan->saveState();
        if (_backupPlan)
            _backupPlan->saveState();
        return;
    }
    for (const auto& candidate : _candidates)
        candidate->root->prepareToYield();
}

bool MultiPlanRunner::restoreState() {
    if (_killed || _failure)
        return false;
    if (_bestPlan) {
        // The backup is restored as well, so that it can take over later, but only the winner's
        // outcome is reported.
        const bool restored = _bestPlan->restoreState();
        if (_backupPlan)
            _backupPlan->restoreState();
        return restored;
    }
    for (const auto& candidate : _candidates)
        candidate->root->recoverFromYield();
    return true;
}

void MultiPlanRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (_killed || _failure)
        return;
    if (_bestPlan) {
        _bestPlan->invalidate(dl, type);
        // Buffered results have already been returned by the tree, so notifying the executor is
        // not enough; the members waiting in its working set are handled separately.
        invalidateBuffered(_bestPlan->getWorkingSet(), _alreadyProduced, dl);
        if (_backupPlan) {
            _backupPlan->invalidate(dl, type);
            invalidateBuffered(_backupPlan->getWorkingSet(), _backupAlreadyProduced, dl);
        }
        return;
    }
    for (const auto& candidate : _candidates) {
        candidate->root->invalidate(dl, type);
        invalidateBuffered(candidate->ws.get(), candidate->results, dl);
    }
}

bool MultiPlanRunner::isEOF() {
    if (_killed || _failure)
        return true;
    // False before the race, even if no plan will return anything: the end is known only once a
    // winner exists. Buffered results count as output still to come, even when the winner's tree
    // has finished.
    return _bestPlan && _alreadyProduced.empty() && _bestPlan->isEOF();
}

void MultiPlanRunner::kill() {
    // Sticky: getNext, saveState, restoreState and invalidate return early once it is set. It can
    // be set in the middle of a race, while yieldRace has given up the locks, which is why the
    // race checks it again afterwards.
    _killed = true;
    _collection = nullptr;
    if (_bestPlan)
        _bestPlan->kill();
}

const std::string& MultiPlanRunner::ns() {
    // Read from the query, not the collection, so it still answers after a kill.
    return _query->getParsed().getNs();
}

Collection* MultiPlanRunner::collection() {
    return _collection;
}

Runner::RunnerState MultiPlanRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    if (_killed)
        return RUNNER_DEAD;
    if (_failure)
        return RUNNER_ERROR;

    // Skipped when pickBestPlan was already called directly. A false return leaves one of the two
    // flags set, and a kill takes precedence over failure.
    if (!_bestPlan && !pickBestPlan(nullptr)) {
        verify(_failure || _killed);
        return _killed ? RUNNER_DEAD : RUNNER_ERROR;
    }

    // A buffered result that cannot give what was asked is dropped and the next one tried. With
    // two buffered results, the first having lost its location, a caller who wants locations gets
    // only the second.
    while (!_alreadyProduced.empty()) {
        const WorkingSetID id = _alreadyProduced.front();
        _alreadyProduced.pop_front();
        if (takeBufferedResult(_bestPlan->getWorkingSet(), id, objOut, dlOut))
            return RUNNER_ADVANCED;
    }

    const RunnerState state = _bestPlan->getNext(objOut, dlOut);

    // A backup exists only while the winner has returned nothing: it is chosen when the buffer is
    // empty and discarded at the first result. The backup can therefore start from its own first
    // result without repeating any to the caller.
    if (state == RUNNER_ERROR && _backupPlan) {
        if (verboseQueryLogging())
            log() << "Best plan errored out switching to backup\n";
        // Forgets the ranking that chose the failing plan, so a later query of this shape is not
        // planned from it.
        getPlanCache(collectionOfQuery(*_query))->remove(*_query);
        // The executor is replaced before the solution: the assignment destroys the failed stage
        // tree while the solution it points into still exists. Swapping these two lines would
        // leave the old tree with dangling pointers.
        _bestPlan = std::move(_backupPlan);
        _bestSolution = std::move(_backupSolution);
        _alreadyProduced = std::move(_backupAlreadyProduced);
        _backupAlreadyProduced.clear();
        // Recurses once at most, as _backupPlan is now null. The nested call serves the backup's
        // buffered results before working its tree.
        return getNext(objOut, dlOut);
    }

    if (state == RUNNER_ADVANCED && _backupPlan) {
        if (verboseQueryLogging())
            log() << "Best plan had a blocking sort, became unblocked, deleting backup plan\n";
        // Executor first, then the solution its tree points into, as in the switch above.
        _backupPlan.reset();
        _backupSolution.reset();
        _backupAlreadyProduced.clear();
    }
    return state;
}

// Needs _yieldPolicy to be set, which both calls in workAllPlans ensure. The trees are saved
// before the locks can go and recovered afterwards, even when there turns out to be nothing to
// yield for.
bool MultiPlanRunner::yieldRace(const Record* record) {
    saveState();
    const int micros = ClientCursor::suggestYieldMicros();
    // Zero microseconds with no record means there is no reason to give up the locks, so the
    // tracker is not reset either.
    if (micros > 0 || record) {
        ClientCursor::staticYield(micros, "", record);
        _yieldPolicy->resetTracker();
    }
    // Checked before restoreState because other clients may have killed this runner while the
    // locks were away.
    if (_failure || _killed)
        return false;
    restoreState();
    return true;
}

// A candidate reaching its end does not cut the pass short: the rest still get their turn, so the
// candidates being ranked have had the same number of work calls. With three candidates and the
// first ending in pass 5, the other two are also worked a fifth time.
bool MultiPlanRunner::workAllPlans() {
    bool doneWorking = false;

    for (const auto& candidate : _candidates) {
        if (candidate->failed)
            continue;

        // Evaluated left to right: without a policy there is no yield, and yieldRace runs only
        // when one is due. The check comes before each work call, not once per pass.
        if (_yieldPolicy && _yieldPolicy->shouldYield() && !yieldRace(nullptr))
            return false;

        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState state = candidate->root->work(&id);

        if (state == PlanStage::ADVANCED) {
            // The id means something only in this candidate's working set, hence one result list
            // per candidate.
            candidate->results.push_back(id);
        } else if (state == PlanStage::NEED_TIME) {
            // Nothing to do.
        } else if (state == PlanStage::NEED_FETCH) {
            WorkingSetMember* member = candidate->ws->get(id);
            verify(member->hasLoc());
            // Copied, so that noting the location after the yield does not read the member again.
            const DiskLoc loc = member->loc;
            const Record* record = loc.rec();
            if (_yieldPolicy) {
                if (!yieldRace(record))
                    return false;
            } else {
                // Under the manual policy the record is brought in with the locks still held, as
                // the race may not yield by itself.
                record->touch();
            }
            // Tested only after the fetch attempt, so what is noted is a record that did not stay
            // in memory or never arrived.
            if (!record->likelyResident())
                raceRecordsNotInMemory.note(loc);
        } else if (state == PlanStage::IS_EOF) {
            doneWorking = true;
        } else {
            // Any state not handled above counts as failure. Each candidate is counted once,
            // because failed ones are skipped at the top of the loop; with two candidates the
            // first failure lets the race go on and the second ends it.
            candidate->failed = true;
            ++_failureCount;
            if (_failureCount == _candidates.size()) {
                _failure = true;
                return false;
            }
        }
    }
    return !doneWorking;
}

bool MultiPlanRunner::pickBestPlan(size_t* out) {
    // With three candidates that neither end nor fail, this makes at most 300 work calls. A false
    // from workAllPlans may mean a normal end, so the flags below tell the cases apart.
    for (int pass = 0; pass < kMaxRacePasses; ++pass) {
        if (!workAllPlans())
            break;
    }
    if (_failure || _killed)
        return false;

    // The ranker sees only the candidates that did not fail, so a failed
    // plan can never win; candidateOrder is mapped back to _candidates.
    std::vector<size_t> ranked;
    std::vector<CandidatePlan> plans;
    ranked.reserve(_candidates.size());
    plans.reserve(_candidates.size());
    for (size_t i = 0; i < _candidates.size(); ++i) {
        if (_candidates[i]->failed)
            continue;
        ranked.push_back(i);
        plans.emplace_back(_candidates[i]->solution.get(), _candidates[i]->root.get(),
                           _candidates[i]->ws.get());
    }
    // Pointers are taken in a second loop, once plans has stopped growing, so that they cannot be
    // left behind by a reallocation. The plans themselves only borrow from _candidates.
    std::vector<CandidatePlan*> planPointers;
    planPointers.reserve(plans.size());
    for (CandidatePlan& plan : plans)
        planPointers.push_back(&plan);

    auto decision = std::make_unique<PlanRankingDecision>();
    // The ranker answers with a position among the ranked plans. If candidate 0 of three failed,
    // ranked is {1, 2}, and an answer of 1 means candidate 2.
    const size_t bestChild = ranked[PlanRanker::rankCandidates(planPointers, decision.get())];
    std::vector<size_t> candidateOrder;
    candidateOrder.reserve(decision->candidateOrder.size());
    // The statistics of each ranked candidate, by its index; the losers'
    // are not taken again below, since no stage is worked in between.
    std::vector<std::shared_ptr<const PlanStageStats>> rankedStats(_candidates.size());
    for (size_t k = 0; k < decision->candidateOrder.size(); ++k) {
        // A reference, so the decision itself is rewritten to candidate indexes before it goes to
        // the cache: with ranked {1, 2}, an order of {1, 0} becomes {2, 1}. The local copy is
        // needed because the decision is moved away later.
        uint64_t& position = decision->candidateOrder[k];
        position = ranked[position];
        candidateOrder.push_back(position);
        rankedStats[position] = decision->stats[k];
    }

    Candidate& best = *_candidates[bestChild];
    // The executor takes over the working set and the tree, leaving this candidate's slot hollow;
    // from here on its parts must be reached through the _best members.
    _bestPlan = std::make_unique<PlanExecutor>(best.ws.release(), best.root.release());
    _bestPlan->setYieldPolicy(_policy);
    _alreadyProduced = std::move(best.results);
    _bestSolution = std::move(best.solution);
    if (verboseQueryLogging())
        log() << "Winning solution:\n" << _bestSolution->toString() << '\n';

    // Equal to bestChild means that there is no backup, which lets the tests below treat both
    // indexes alike.
    size_t backupChild = bestChild;
    // A blocking sort returns nothing until it has read all its input, so it can still fail after
    // a long silence. A buffered result shows that the sort is already giving output, and then no
    // backup is kept.
    if (_bestSolution->hasBlockingSort && _alreadyProduced.empty()) {
        if (verboseQueryLogging())
            log() << "Winner has blocked sort, looking for backup plan...\n";
        for (size_t i = 0; i < _candidates.size(); ++i) {
            Candidate& candidate = *_candidates[i];
            if (i == bestChild || candidate.failed || candidate.solution->hasBlockingSort)
                continue;
            if (verboseQueryLogging())
                log() << "Candidate " << i << " is backup child\n";
            backupChild = i;
            // Results the backup returned in the race are kept, since its tree will not produce
            // them again.
            _backupAlreadyProduced = std::move(candidate.results);
            _backupPlan = std::make_unique<PlanExecutor>(candidate.ws.release(), candidate.root.release());
            _backupPlan->setYieldPolicy(_policy);
            _backupSolution = std::move(candidate.solution);
            break;
        }
    }

    if (PlanCache::shouldCacheQuery(*_query)) {
        PlanCache* cache = getPlanCache(collectionOfQuery(*_query));
        std::vector<QuerySolution*> solutions;
        solutions.reserve(candidateOrder.size());
        bool allCacheable = true;
        for (const size_t i : candidateOrder) {
            // The winner's and the backup's solutions have been moved out of _candidates, so
            // reading their slots here would give null.
            QuerySolution* solution = i == bestChild     ? _bestSolution.get()
                                      : i == backupChild ? _backupSolution.get()
                                                         : _candidates[i]->solution.get();
            // One solution without cache data rules out the whole entry, since the entry describes
            // all the ranked plans together.
            if (!solution->cacheData) {
                if (verboseQueryLogging())
                    log() << "Not caching query because this solution has no cache data: "
                          << solution->toString();
                allCacheable = false;
                break;
            }
            solutions.push_back(solution);
        }
        // The losers are destroyed below, so their cache data is handed to
        // the entry; the winner and the backup keep theirs and the entry
        // gets copies. A refused entry only means that the next query of
        // the shape is raced again.
        if (allCacheable) {
            std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
            plannerData.reserve(solutions.size());
            // For an order of {2, 0, 1} with winner 2 and backup 0, the entry gets clones for 2
            // and 0 and candidate 1's own data, in ranked order. This must run before the losers
            // are destroyed, as solutions holds plain pointers to them.
            for (size_t k = 0; k < solutions.size(); ++k) {
                const size_t i = candidateOrder[k];
                if (i == bestChild || i == backupChild)
                    plannerData.push_back(solutions[k]->cacheData->clone());
                else
                    plannerData.push_back(std::move(solutions[k]->cacheData));
            }
            cache->add(*_query, solutions, std::move(plannerData), std::move(decision));
        }
    }

    _candidateStats.reserve(_candidates.size());
    for (size_t i = 0; i < _candidates.size(); ++i) {
        if (i == bestChild || i == backupChild)
            continue;
        Candidate& loser = *_candidates[i];
        // A failed candidate was never ranked and has no entry here, so its statistics are read
        // from its tree, which must happen before the tree is reset.
        if (rankedStats[i])
            _candidateStats.push_back(std::move(rankedStats[i]));
        else if (std::unique_ptr<PlanStageStats> stats = loser.root->getStats())
            _candidateStats.push_back(std::move(stats));
        loser.root.reset();
        loser.ws.reset();
        loser.solution.reset();
    }
    _candidates.clear();
    // Yielding is now up to the executors, which received _policy when they were created.
    _yieldPolicy.reset();

    if (out)
        *out = bestChild;
    return true;
}

Status MultiPlanRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    if (explainOut) {
        if (!_bestPlan)
            return Status(ErrorCode::InternalError, "No plan available to provide stats");
        const std::unique_ptr<PlanStageStats> stats = _bestPlan->getStats();
        if (!stats)
            return Status(ErrorCode::InternalError, "no stats available to explain plan");

        Status status = explainPlan(*stats, explainOut, true /* full details */);
        if (!status.isOK())
            return status;

        TypeExplain* winnerSummary = nullptr;
        // The winner is explained twice from the same statistics: the detailed record is the
        // answer itself, and this short one becomes the first entry of its allPlans.
        status = explainPlan(*stats, &winnerSummary, false /* full details */);
        if (!status.isOK())
            return status;
        (*explainOut)->addToAllPlans(winnerSummary);
        // The totals start with the winner and grow by each loser listed: a winner that scanned 2
        // keys and a loser that scanned 5 give 7.
        long long nScannedObjectsAllPlans = winnerSummary->getNScannedObjects();
        long long nScannedAllPlans = winnerSummary->getNScanned();

        for (const auto& loserStats : _candidateStats) {
            TypeExplain* loserSummary = nullptr;
            // A loser that cannot be explained is left out of both the list and the totals, and
            // does not fail the call.
            if (!explainPlan(*loserStats, &loserSummary, false /* full details */).isOK())
                continue;
            (*explainOut)->addToAllPlans(loserSummary);
            nScannedObjectsAllPlans += loserSummary->getNScannedObjects();
            nScannedAllPlans += loserSummary->getNScanned();
        }
        (*explainOut)->setNScannedObjectsAllPlans(nScannedObjectsAllPlans);
        (*explainOut)->setNScannedAllPlans(nScannedAllPlans);
        return Status::OK();
    }
    if (planInfoOut) {
        // Set by the race and replaced when the backup takes over, so the summary describes the
        // plan now answering.
        if (!_bestSolution)
            return Status(ErrorCode::InternalError, "no best solution available for plan info");
        getPlanInfo(*_bestSolution, planInfoOut);
    }
    return Status::OK();
}

}  // namespace telvo
