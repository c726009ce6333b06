/*
 * Supplies the default loops that pull a runner's results through the virtual getNext, and the
 * code that keeps a runner listed in its collection's cursor cache while locks may be away. The
 * loops hand the last state back to the caller unchanged. Before deregistering, the runner is
 * asked for its collection again, since a kill in between turns that answer to null.
 */
#include "telvo/db/catalog/runner.h"

#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

std::string Runner::statestr(RunnerState s) {
    switch (s) {
        case RUNNER_ADVANCED:
            return "RUNNER_ADVANCED";
        case RUNNER_EOF:
            return "RUNNER_EOF";
        case RUNNER_DEAD:
            return "RUNNER_DEAD";
        case RUNNER_ERROR:
            return "RUNNER_ERROR";
    }
    verify(RUNNER_ERROR == s);
    return "RUNNER_ERROR";
}

Runner::RunnerState Runner::countToEnd(long long* count) {
    RunnerState state;
    // Adds to what the caller left in *count without zeroing it: 5 before and three results give
    // 8.
    while ((state = getNext(nullptr, nullptr)) == RUNNER_ADVANCED)
        ++*count;
    return state;
}

Runner::RunnerState Runner::getNextFieldValue(StringData field, BSONObj* objOut, BSONElement* valueOut) {
    const RunnerState state = getNext(objOut, nullptr);
    *valueOut = state == RUNNER_ADVANCED ? objOut->getField(field) : BSONElement();
    return state;
}

Runner::RunnerState Runner::forEachFieldValue(StringData field, BSONObj* objOut, FieldValueSink& sink) {
    BSONElement value;
    RunnerState state;
    while ((state = getNextFieldValue(field, objOut, &value)) == RUNNER_ADVANCED)
        sink.take(value);
    return state;
}

Runner::RunnerState Runner::forEachObject(BSONObj* objOut, ObjectSink& sink) {
    RunnerState state;
    while ((state = getNext(objOut, nullptr)) == RUNNER_ADVANCED) {
        // Leaves state at RUNNER_ADVANCED, which tells the caller that the sink ended the loop,
        // not the runner.
        if (!sink.take(*objOut))
            break;
    }
    return state;
}

bool Runner::givesEachValueOnce(StringData) {
    return false;
}

RunnerYieldPolicy::RunnerYieldPolicy() : _elapsedTracker(kHitsBetweenYieldChecks, kMillisBetweenYieldChecks) {}

RunnerYieldPolicy::~RunnerYieldPolicy() {
    // Set here only when an exception left yieldRunner midway; the runner is dereferenced, so it
    // must then outlive this policy.
    if (_runnerYielding && _runnerYielding->collection())
        _runnerYielding->collection()->cursorCache()->deregisterRunner(_runnerYielding);
}

void RunnerYieldPolicy::resetTracker() {
    _elapsedTracker.resetLastTime();
}

bool RunnerYieldPolicy::yieldRunner(Runner* runner, const Record* record) {
    invariant(runner);
    invariant(runner->collection());
    const int micros = ClientCursor::suggestYieldMicros();
    if (micros < 1)
        return true;

    // State is saved while the locks are still held, and registration precedes their release, so a
    // deletion or drop during the yield finds the runner.
    runner->saveState();
    _runnerYielding = runner;
    runner->collection()->cursorCache()->registerRunner(runner);
    ClientCursor::staticYield(micros, "", record);
    if (runner->collection())
        runner->collection()->cursorCache()->deregisterRunner(runner);
    // Cleared so that the destructor does not deregister the runner again.
    _runnerYielding = nullptr;
    _elapsedTracker.resetLastTime();
    return runner->restoreState();
}

ScopedRunnerRegistration::ScopedRunnerRegistration(Runner* runner) : _runner(runner) {
    if (Collection* collection = _runner->collection())
        collection->cursorCache()->registerRunner(_runner);
}

ScopedRunnerRegistration::~ScopedRunnerRegistration() {
    if (Collection* collection = _runner->collection())
        collection->cursorCache()->deregisterRunner(_runner);
}

}  // namespace telvo
