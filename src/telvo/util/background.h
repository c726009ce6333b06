// BackgroundJob: the base of every object whose work runs on a thread of its
// own. A subclass names itself and implements run; go starts one detached
// thread that takes the job's name, runs the work, logs any exception that
// escapes it and marks the job Done; wait lets the owner wait for that.
//
// PeriodicTask: the base of small jobs that run about once a minute. Each
// registers itself on construction with the one process-wide
// PeriodicTaskRunner, which runs every registered task in turn once per cycle
// after PeriodicTask::startRunner; until then tasks register but never run.
//
// Ownership: a self-deleting job belongs to its thread once go is called and
// must not be waited for. Any other job belongs to its creator, who must not
// destroy it while its thread runs (wait first). A task must outlive its
// registration; its destructor removes it.
//
// Thread-safety: go, wait, cancel and the state queries may be called from
// any thread. The registry lock of periodic tasks is taken before the
// runner's mutex; the runner holds its mutex while tasks run, so a task must
// not construct or destroy a PeriodicTask, and constructing or destroying one
// on another thread waits for the current cycle to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

// An absolute point on the system clock (UTC), as the waits take it.
struct AbsoluteDeadline {
    std::int64_t seconds;
    std::int64_t nanoseconds;  // below 1,000,000,000
};

// Now on the system clock, read to the microsecond, plus ms milliseconds.
AbsoluteDeadline deadlineAfterMillis(unsigned ms);

class BackgroundJob {
public:
    enum State { NotStarted = 0, Running = 1, Done = 2 };

    // The job's name, also its thread's name; empty leaves the thread's name
    // unchanged.
    virtual std::string name() const = 0;

    // The job's work, on the job's thread.
    virtual void run() = 0;

    // Frees the status record; stops nothing and waits for nothing.
    virtual ~BackgroundJob();

    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Starts the job's thread. Throws massert 17234 when the job is already
    // running; does nothing once it is Done (finished or cancelled).
    void go();

    // True once the job is Done; false when a wait of msTimeOut milliseconds
    // (0: no limit) ran out first. A self-deleting job cannot be waited for
    // (verify).
    bool wait(unsigned msTimeOut = 0);

    // Makes a job that has not started Done, so that it never runs.
    // IllegalOperation for a running job.
    Status cancel();

    State currentState() const;
    bool isRunning() const;

protected:
    // A self-deleting job is deleted by its thread after its work.
    explicit BackgroundJob(bool selfDelete = false);

private:
    struct JobStatus;

    void jobBody();

    const bool _selfDelete;
    const std::unique_ptr<JobStatus> _status;
};

class PeriodicTask {
public:
    // Registers with the runner (creating it if needed) unless the runner was
    // stopped for good.
    PeriodicTask();
    virtual ~PeriodicTask();

    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    virtual void doPeriodicWork() = 0;
    virtual std::string getTaskName() const = 0;

    // Creates the runner if there is none and starts it; massert 17234 when
    // it already runs. Does nothing once the runner was stopped.
    static void startRunner();

    // Stops the runner, waiting up to gracePeriodMillis (0: no limit) for its
    // cycle to end; on success deletes it, and no runner is created again.
    // ExceededTimeLimit when the grace period ran out (the runner stays).
    static Status stopRunner(int gracePeriodMillis);
};

// The job that runs the periodic tasks: a cycle starts cycleMillis after the
// end of the previous one and runs every registered task in registration
// order, so tasks never overlap. The process has one, reached through
// PeriodicTask; other instances serve tests of the cycle.
class PeriodicTaskRunner : public BackgroundJob {
public:
    static constexpr unsigned kCycleMillis = 60 * 1000;

    explicit PeriodicTaskRunner(unsigned cycleMillis = kCycleMillis);

    std::string name() const override;
    void run() override;

    void addTask(PeriodicTask* task);
    // The first entry equal to task becomes null; entries are never
    // compacted, so the array stays in registration order.
    void removeTask(PeriodicTask* task);

    // Asks the cycle to end and waits up to gracePeriodMillis (0: no limit).
    Status stop(int gracePeriodMillis);

    // Runs one task, logging its failure and its duration: at Log from 4 ms
    // on, below that only at debug level 3.
    static void runTask(PeriodicTask* task);

private:
    mutex _mutex{"PeriodicTaskRunner"};
    std::condition_variable _cond;  // the runner sleeps on it between cycles
    bool _stopRequested = false;
    std::vector<PeriodicTask*> _tasks;  // registration order; removed ones are null
    const unsigned _cycleMillis;
};

}  // namespace telvo
