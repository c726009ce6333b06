// The workers of a benchmark run and what they count.
//
// A BenchRunWorker runs on a detached thread of its own with its own
// connection, template evaluator and borrowed scopes, and repeats the run's
// operation list (BenchRunWorker::runOps) until the run asks it to stop or
// an operation ends it. Workers and their run coordinate through a
// BenchRunLifecycle: the run waits until every worker has begun, and after
// asking them to stop, until every one has finished. A worker's statistics
// are written only by its own thread and read by the run only after the
// lifecycle reports every worker finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/timer.h"
#include "telvo/scripting/bench_run_settings.h"
#include "telvo/scripting/template_evaluator.h"

namespace telvo {

class DBClientBase;

// The operations of one kind: how many ran and their total time.
struct BenchRunLatencyCounter {
    std::uint64_t numEvents = 0;
    std::uint64_t totalTimeMicros = 0;

    void reset() {
        numEvents = 0;
        totalTimeMicros = 0;
    }
};

// Times one section into a counter: one event and the elapsed microseconds
// are added when the timer ends, also when an exception leaves the section.
class BenchRunLatencyTimer {
public:
    explicit BenchRunLatencyTimer(BenchRunLatencyCounter* counter) : _counter(counter) {}
    BenchRunLatencyTimer(const BenchRunLatencyTimer&) = delete;
    BenchRunLatencyTimer& operator=(const BenchRunLatencyTimer&) = delete;
    ~BenchRunLatencyTimer() {
        _counter->numEvents += 1;
        _counter->totalTimeMicros += _timer.micros();
    }

private:
    BenchRunLatencyCounter* const _counter;
    Timer _timer;
};

// What one worker, or a merged run, counted.
struct BenchRunStatistics {
    // An operation whose kind the worker does not know was met.
    bool error = false;
    // Operation errors that were counted and gone past.
    std::uint64_t errCount = 0;
    BenchRunLatencyCounter findOneCounter;
    BenchRunLatencyCounter updateCounter;
    BenchRunLatencyCounter insertCounter;
    BenchRunLatencyCounter deleteCounter;
    BenchRunLatencyCounter queryCounter;

    void reset();
    // The error flag only ever becomes set; counts and times are added.
    void mergeFrom(const BenchRunStatistics& other);
};

// What a run and its workers share. The counts change only under the mutex;
// the stop flag is written once and read without it.
class BenchRunLifecycle {
public:
    enum State : int { Running = 1, Finished = 2 };

    explicit BenchRunLifecycle(int numWorkers);
    BenchRunLifecycle(const BenchRunLifecycle&) = delete;
    BenchRunLifecycle& operator=(const BenchRunLifecycle&) = delete;
    // Warns (without throwing) when a worker has not finished.
    ~BenchRunLifecycle();

    void onWorkerStarted();
    void onWorkerFinished();
    void requestStop();
    bool stopRequested() const {
        return _stopRequested.load() != 0;
    }
    // Blocks, without a time limit, until no worker is unstarted (Running) or
    // none is unstarted or active (Finished); message assertion 16152 for any
    // other state.
    void waitForState(int state);
    // Asserts that every worker has finished.
    void assertFinished();

private:
    mutex _mutex{"BenchRunLifecycle"};
    std::condition_variable _countReachedZero;
    int _numUnstartedWorkers;
    int _numActiveWorkers = 0;
    std::atomic<std::int32_t> _stopRequested{0};
};

// Reports its worker started while it lives and finished when it ends.
class BenchRunWorkerGuard {
public:
    explicit BenchRunWorkerGuard(BenchRunLifecycle* lifecycle) : _lifecycle(lifecycle) {
        _lifecycle->onWorkerStarted();
    }
    BenchRunWorkerGuard(const BenchRunWorkerGuard&) = delete;
    BenchRunWorkerGuard& operator=(const BenchRunWorkerGuard&) = delete;
    ~BenchRunWorkerGuard() {
        _lifecycle->onWorkerFinished();
    }

private:
    BenchRunLifecycle* const _lifecycle;
};

class BenchRunWorker {
public:
    // Neither the settings nor the lifecycle is owned; both outlive the
    // worker's thread.
    BenchRunWorker(const BenchRunSettings* settings, BenchRunLifecycle* lifecycle);
    BenchRunWorker(const BenchRunWorker&) = delete;
    BenchRunWorker& operator=(const BenchRunWorker&) = delete;

    // Starts the worker's thread, detached, and returns at once.
    void start();
    // The thread body: opens the worker's connection, authenticates it when
    // the settings name a user, runs the load loop, and logs whatever ends
    // it; the worker is reported finished whichever way it ends, even when
    // its connection cannot be opened.
    void run();
    // The load loop on an open connection: repeats the operation list until
    // the run is stopping or an operation ends the worker.
    void runOps(DBClientBase* conn);

    bool stopRequested() const {
        return _lifecycle->stopRequested();
    }
    // Written by the worker's thread; read only after it finished.
    const BenchRunStatistics& stats() const {
        return _stats;
    }

private:
    struct PreparedOp;

    // Reads one operation, authenticates and compiles its check; failures
    // here end the load loop with the exception.
    PreparedOp prepareOp(DBClientBase* conn, const BSONElement& opElement) const;
    // Runs one operation under the error handling; false when it ends the
    // load loop.
    bool runOp(DBClientBase* conn, BsonTemplateEvaluator* evaluator, PreparedOp* op);
    // Runs one operation by its kind; false when it ends the load loop.
    bool executeOp(DBClientBase* conn, BsonTemplateEvaluator* evaluator, PreparedOp* op);
    // Calls the operation's check, when it has one, on the receiver; false
    // (after a log line and a counted error) when the check fails.
    bool checkResult(PreparedOp* op, const BSONObj& receiver, const char* checkName);
    // Logs the result unless results are hidden.
    void showResult(const PreparedOp& op, const char* label, const std::string& result) const;
    // After a safe write: the check, the result line and, with throwGLE, the
    // acknowledgement's error as an exception. False when the check failed.
    bool finishSafeWrite(PreparedOp* op, const BSONObj& result, const char* checkName, const char* label,
                         const char* errorPrefix);

    const BenchRunSettings* const _settings;
    BenchRunLifecycle* const _lifecycle;
    BenchRunStatistics _stats;
};

// Whether some field name, at any depth, begins with "#".
bool containsTemplateMarker(const BSONObj& obj);
// obj itself when it holds no template marker, else its expansion; a failed
// expansion fails the assertion "BsonTemplateEvaluator::StatusSuccess ==
// btl.evaluate(obj, b)".
BSONObj expandTemplates(const BSONObj& obj, BsonTemplateEvaluator* evaluator);

}  // namespace telvo
