#include "telvo/util/background.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"
#include "telvo/platform/thread.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/foundation/timer.h"

namespace telvo {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

std::chrono::system_clock::time_point toTimePoint(const AbsoluteDeadline& deadline) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(deadline.seconds) + std::chrono::nanoseconds(deadline.nanoseconds)));
}

}  // namespace

AbsoluteDeadline deadlineAfterMillis(unsigned ms) {
    const platform::WallClockReading now = platform::readWallClock();
    // The system time is read to the microsecond only.
    AbsoluteDeadline deadline{now.seconds, now.nanoseconds / 1000 * 1000};
    deadline.seconds += ms / 1000;
    deadline.nanoseconds += static_cast<std::int64_t>(ms % 1000) * kNanosPerMilli;
    if (deadline.nanoseconds >= kNanosPerSecond) {
        deadline.nanoseconds -= kNanosPerSecond;
        deadline.seconds += 1;
    }
    return deadline;
}

struct BackgroundJob::JobStatus {
    mutex m{"backgroundJob"};
    std::condition_variable done;  // notified when state becomes Done
    State state = NotStarted;
};

BackgroundJob::BackgroundJob(bool selfDelete) : _selfDelete(selfDelete), _status(new JobStatus) {}

BackgroundJob::~BackgroundJob() = default;

void BackgroundJob::go() {
    mutex::Guard guard(_status->m);
    massert(17234, "backgroundJob already running: " + name(), _status->state != Running);
    if (_status->state != NotStarted)
        return;
    platform::Thread thread([this] { jobBody(); });
    // Marked Running before the guard is released, so the new thread cannot
    // mark the job Done first.
    _status->state = Running;
    thread.detach();
}

void BackgroundJob::jobBody() {
    const std::string jobName = name();
    if (!jobName.empty())
        setThreadName(jobName);

    LOG(1) << "BackgroundJob starting: " << jobName;

    try {
        run();
    } catch (const std::exception& e) {
        error() << "backgroundjob " << jobName << " exception: " << e.what();
    } catch (...) {
        error() << "uncaught exception in BackgroundJob " << jobName;
    }

    // An owner that sees Done may destroy a job that is not self-deleting at
    // once, so the flag is read while the job surely still exists.
    const bool selfDelete = _selfDelete;
    {
        mutex::Guard guard(_status->m);
        _status->state = Done;
        _status->done.notify_all();
    }
    if (selfDelete)
        delete this;
}

bool BackgroundJob::wait(unsigned msTimeOut) {
    verify(!_selfDelete);
    mutex::Guard guard(_status->m);
    while (_status->state != Done) {
        if (msTimeOut == 0) {
            _status->done.wait(guard.underlying());
            continue;
        }
        const auto deadline = toTimePoint(deadlineAfterMillis(msTimeOut));
        if (_status->done.wait_until(guard.underlying(), deadline) == std::cv_status::timeout &&
            _status->state != Done)
            return false;
    }
    return true;
}

Status BackgroundJob::cancel() {
    mutex::Guard guard(_status->m);
    if (_status->state == Running)
        return Status(ErrorCode::IllegalOperation, "Cannot cancel a running BackgroundJob");
    if (_status->state == NotStarted) {
        _status->state = Done;
        _status->done.notify_all();
    }
    return Status::OK();
}

BackgroundJob::State BackgroundJob::currentState() const {
    mutex::Guard guard(_status->m);
    return _status->state;
}

bool BackgroundJob::isRunning() const {
    return currentState() == Running;
}

// ---- periodic tasks

namespace {

// Created during static initialization and never destroyed, so that tasks
// destroyed at exit still find it.
std::mutex& periodicTaskRegistryLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}
const bool periodicTaskRegistryLockCreated = (periodicTaskRegistryLock(), true);

PeriodicTaskRunner* periodicTaskRunner = nullptr;
bool periodicTaskRunnerDestroyed = false;

// Under the registry lock.
PeriodicTaskRunner* periodicTaskRunnerCreatingIfNeeded() {
    if (!periodicTaskRunner)
        periodicTaskRunner = new PeriodicTaskRunner;
    return periodicTaskRunner;
}

}  // namespace

PeriodicTask::PeriodicTask() {
    std::lock_guard<std::mutex> registry(periodicTaskRegistryLock());
    if (periodicTaskRunnerDestroyed)
        return;
    periodicTaskRunnerCreatingIfNeeded()->addTask(this);
}

PeriodicTask::~PeriodicTask() {
    std::lock_guard<std::mutex> registry(periodicTaskRegistryLock());
    if (periodicTaskRunnerDestroyed || !periodicTaskRunner)
        return;
    periodicTaskRunner->removeTask(this);
}

void PeriodicTask::startRunner() {
    std::lock_guard<std::mutex> registry(periodicTaskRegistryLock());
    if (periodicTaskRunnerDestroyed)
        return;
    periodicTaskRunnerCreatingIfNeeded()->go();
}

Status PeriodicTask::stopRunner(int gracePeriodMillis) {
    // The registry lock is kept through the wait, so that no task registers
    // with a runner on its way out.
    std::lock_guard<std::mutex> registry(periodicTaskRegistryLock());
    Status result = Status::OK();
    if (!periodicTaskRunnerDestroyed && periodicTaskRunner) {
        // A runner that never started becomes Done, so the stop returns at once.
        (void)periodicTaskRunner->cancel();
        result = periodicTaskRunner->stop(gracePeriodMillis);
        if (result.isOK()) {
            delete periodicTaskRunner;
            periodicTaskRunner = nullptr;
            periodicTaskRunnerDestroyed = true;
        }
    }
    return result;
}

PeriodicTaskRunner::PeriodicTaskRunner(unsigned cycleMillis) : _cycleMillis(cycleMillis) {}

std::string PeriodicTaskRunner::name() const {
    return "PeriodicTaskRunner";
}

void PeriodicTaskRunner::run() {
    mutex::Guard guard(_mutex);
    while (!_stopRequested) {
        const auto deadline = toTimePoint(deadlineAfterMillis(_cycleMillis));
        bool deadlinePassed = false;
        while (!_stopRequested && !deadlinePassed)
            deadlinePassed = _cond.wait_until(guard.underlying(), deadline) == std::cv_status::timeout;
        if (_stopRequested)
            break;
        for (PeriodicTask* task : _tasks) {
            if (task)
                runTask(task);
        }
    }
}

void PeriodicTaskRunner::addTask(PeriodicTask* task) {
    mutex::Guard guard(_mutex);
    _tasks.push_back(task);
}

void PeriodicTaskRunner::removeTask(PeriodicTask* task) {
    mutex::Guard guard(_mutex);
    for (PeriodicTask*& entry : _tasks) {
        if (entry == task) {
            entry = nullptr;
            return;
        }
    }
}

Status PeriodicTaskRunner::stop(int gracePeriodMillis) {
    {
        mutex::Guard guard(_mutex);
        _stopRequested = true;
        _cond.notify_one();
    }
    if (!wait(static_cast<unsigned>(gracePeriodMillis)))
        return Status(ErrorCode::ExceededTimeLimit,
                      "Grace period expired while waiting for PeriodicTasks to terminate");
    return Status::OK();
}

void PeriodicTaskRunner::runTask(PeriodicTask* task) {
    // Tasks quicker than this show only in a verbose log.
    constexpr long long kQuietTaskMillis = 3;
    constexpr int kQuietTaskLogLevel = 3;

    const Timer timer;
    const std::string taskName = task->getTaskName();
    try {
        task->doPeriodicWork();
    } catch (const std::exception& e) {
        error() << "task: " << taskName << " failed: " << e.what();
    } catch (...) {
        error() << "task: " << taskName << " failed with unknown error";
    }
    const long long ms = timer.millis();
    LOG(ms <= kQuietTaskMillis ? kQuietTaskLogLevel : 0) << "task: " << taskName << " took: " << ms << "ms";
}

}  // namespace telvo
