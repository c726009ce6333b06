// Runner: the interface through which every read of a collection executes.
// Its user pulls results one at a time, saves the runner's state before the
// locks are released and restores it after they are held again, and may
// register it with the collection's cursor cache so that documents deleted
// or changed meanwhile, and drops of the collection, reach it.
//
// A runner is used by one thread at a time, the one holding the database
// lock; its owner deletes it. invalidate and kill arrive from other
// operations while the owner's locks are released, under the cursor cache's
// mutex and the writer's lock.
//
// Also here: RunnerYieldPolicy, which tells an automatically yielding loop
// when to give up its locks and yields a runner with the cursor cache's
// notices reaching it; and ScopedRunnerRegistration, which keeps a runner
// registered with its collection's cursor cache for a span.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/elapsed_tracker.h"

namespace telvo {

class Collection;
// The one-line summary of a runner's plan, with the explain functions.
class PlanInfo;
class Record;
class TypeExplain;

class Runner {
public:
    enum RunnerState {
        // A result was produced.
        RUNNER_ADVANCED = 0,
        // No more results.
        RUNNER_EOF = 1,
        // The runner was killed.
        RUNNER_DEAD = 2,
        // A stage failed.
        RUNNER_ERROR = 3,
    };

    enum YieldPolicy {
        // The runner gives up its locks on its own from time to time.
        YIELD_AUTO = 0,
        // It never does; the caller yields around it.
        YIELD_MANUAL = 1,
    };

    // The enumerator's name; the internal check "RUNNER_ERROR == s" for any
    // other value.
    static std::string statestr(RunnerState s);

    virtual ~Runner() = default;

    virtual void setYieldPolicy(YieldPolicy policy) = 0;

    // Either pointer may be null when the caller does not want that part.
    virtual RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) = 0;

    // The next result's value at the top-level field. By default the result
    // as getNext gives it in *objOut and its field in *valueOut (EOO when it
    // has none). A runner whose results are read from index keys may instead
    // leave *objOut empty and answer in *valueOut the value its result would
    // hold at field, EOO when that result would be empty: a view that lasts
    // until the next call on the runner, with no document made for it. One
    // whose results are projected from documents may instead give in
    // *objOut the document a result is projected from, which holds the
    // same value at field, and that value, both lasting as long.
    // *valueOut is EOO for every state but RUNNER_ADVANCED.
    virtual RunnerState getNextFieldValue(StringData field, BSONObj* objOut, BSONElement* valueOut);
    // Receives the values forEachFieldValue hands out.
    class FieldValueSink {
    public:
        // value as getNextFieldValue answers it on RUNNER_ADVANCED, with the
        // *objOut it leaves, both lasting until take returns.
        virtual void take(const BSONElement& value) = 0;

    protected:
        ~FieldValueSink() = default;
    };
    // getNextFieldValue(field, objOut, ...) to the runner's end, each value
    // it answers on RUNNER_ADVANCED handed to sink in turn; answers the state
    // that ended it (never RUNNER_ADVANCED), with *objOut as that last call
    // left it. An exception from sink ends the loop, the runner standing as
    // after the value's getNextFieldValue. By default that loop; a runner
    // may work through its values in a loop of its own.
    virtual RunnerState forEachFieldValue(StringData field, BSONObj* objOut, FieldValueSink& sink);
    // Receives the documents forEachObject hands out.
    class ObjectSink {
    public:
        // obj as getNext(objOut, nullptr) leaves it in *objOut on
        // RUNNER_ADVANCED; false ends the loop after it.
        virtual bool take(const BSONObj& obj) = 0;

    protected:
        ~ObjectSink() = default;
    };
    // getNext(objOut, nullptr) until it answers another state, which is
    // answered, or sink takes the document it left in *objOut and answers
    // false, when RUNNER_ADVANCED is answered with the runner standing as
    // after that getNext. An exception from sink ends the loop, the runner
    // standing as after the document's getNext. By default that loop; a
    // runner may hand out its documents in a loop of its own.
    virtual RunnerState forEachObject(BSONObj* objOut, ObjectSink& sink);
    // Whether no two of the values that getNextFieldValue(field) answers in
    // *valueOut, from now to the runner's end and across its yields, compare
    // equal without their field names (BSONElementCmpWithoutField), as when
    // they are read from an index scan that hands out each distinct value
    // once. False by default.
    virtual bool givesEachValueOnce(StringData field);

    // Works the runner to its end, adding to *count one for each result
    // getNext(nullptr, nullptr) would have answered RUNNER_ADVANCED, and
    // answers the state that ended it (never RUNNER_ADVANCED). By default
    // that loop of getNext; a runner may count without handing each result
    // out.
    virtual RunnerState countToEnd(long long* count);

    // No further result will come.
    virtual bool isEOF() = 0;

    // The record at dl is about to be deleted or changed.
    virtual void invalidate(const DiskLoc& dl, InvalidationType type) = 0;

    // The collection or database is going away: the runner stops touching
    // it, and collection() answers null from now on.
    virtual void kill() = 0;

    // Before the locks are released.
    virtual void saveState() = 0;
    // After they are held again; false when the runner cannot continue.
    virtual bool restoreState() = 0;

    virtual const std::string& ns() = 0;

    // Null when there is none or the runner was killed.
    virtual Collection* collection() = 0;

    // A new explain record and/or plan summary, owned by the caller; either
    // out-pointer may be null.
    virtual Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const = 0;
};

// Decides when an automatically yielding loop considers giving up its locks:
// after 128 checks or 10 ms since the last mark, whichever comes first.
class RunnerYieldPolicy {
public:
    static constexpr int kHitsBetweenYieldChecks = 128;
    static constexpr int kMillisBetweenYieldChecks = 10;

    RunnerYieldPolicy();
    // A runner left registered by a yield that ended in an exception is
    // deregistered, unless it has lost its collection meanwhile.
    ~RunnerYieldPolicy();

    RunnerYieldPolicy(const RunnerYieldPolicy&) = delete;
    RunnerYieldPolicy& operator=(const RunnerYieldPolicy&) = delete;

    // Counts one check; true when the interval has elapsed (a new mark
    // starts then).
    bool shouldYield() {
        return _elapsedTracker.intervalHasElapsed();
    }

    // The checks from now on that shouldYield is certain to answer false,
    // and the counting of checks of them, at most quietChecks(), as that
    // many calls of shouldYield would count them: a caller that works
    // between checks may make the works of those checks at once.
    int quietChecks() const {
        return _elapsedTracker.quietHits();
    }
    void countQuietChecks(int checks) {
        _elapsedTracker.countQuietHits(checks);
    }

    // Restarts the interval.
    void resetTracker();

    // Gives up the locks around runner, which must have a collection, when
    // other clients wait for them (nothing happens otherwise, and the answer
    // is true). The runner is registered with its collection's cursor cache
    // while the locks are away. Answers the runner's restoreState; a runner
    // killed meanwhile answers false. Interruption is thrown before anything
    // is released.
    bool yieldRunner(Runner* runner, const Record* record = nullptr);

private:
    ElapsedTracker _elapsedTracker;
    Runner* _runnerYielding = nullptr;
};

// Registers a runner with its collection's cursor cache for the object's
// life, so that deletions and drops reach the runner while it runs with
// automatic yielding. A runner without a collection (none, or killed
// meanwhile) is not registered, nor deregistered at the end.
class ScopedRunnerRegistration {
public:
    explicit ScopedRunnerRegistration(Runner* runner);
    ~ScopedRunnerRegistration();

    ScopedRunnerRegistration(const ScopedRunnerRegistration&) = delete;
    ScopedRunnerRegistration& operator=(const ScopedRunnerRegistration&) = delete;

private:
    Runner* const _runner;
};

}  // namespace telvo
