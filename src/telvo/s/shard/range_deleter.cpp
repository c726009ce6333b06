/*
 * Admits range deletions, holds each one back until the cursors that were open on its collection
 * have closed, then hands it to the environment. A queued deletion goes from queueDelete into the
 * ready or the not-ready queue; workerLoop moves it from the second to the first and runs it.
 * deleteNow does the same waiting and deleting on the caller's thread. Both paths enter the range
 * in _deleteSet and the counters under the queue mutex before they look at cursors, and take it
 * out under that mutex after the attempt, whether or not it succeeded.
 */
#include "telvo/s/shard/range_deleter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/range_arithmetic.h"
#include "telvo/util/concurrency/notification.h"

namespace telvo {

namespace {

// The worker's longest wait for a ready task before it looks at the
// not-ready queue again.
constexpr auto kTaskReadyWait = std::chrono::milliseconds(200);
// A synchronous delete's cursor polls: the first wait is twice this, and
// each doubles while it is below the limit (10, 20, ... 640 milliseconds).
constexpr long long kFirstCursorPollMillis = 5;
constexpr long long kCursorPollDoublingLimitMillis = 500;

std::string rangeText(StringData ns, const BSONObj& min, const BSONObj& max) {
    return "ns: " + ns.toString() + ", min: " + min.toString() + ", max: " + max.toString();
}

// The ids of both sets.
std::set<RangeDeleterCursorId> stillOpen(const std::set<RangeDeleterCursorId>& blocking,
                                         const std::set<RangeDeleterCursorId>& open) {
    std::set<RangeDeleterCursorId> both;
    // set_intersection needs sorted input, which std::set gives. With blocking {1, 2} and open {2,
    // 3} the result is {2}: 1 has closed, and 3 was opened later and must not hold the deletion
    // back.
    std::set_intersection(blocking.begin(), blocking.end(), open.begin(), open.end(),
                          std::inserter(both, both.end()));
    return both;
}

}  // namespace

BSONObj RangeDeletionTask::toBSON() const {
    BSONObjBuilder b;
    b.append("ns", ns);
    b.append("min", min);
    b.append("max", max);
    b.append("notifyDoneAddr", static_cast<long long>(reinterpret_cast<std::uintptr_t>(completion)));
    return b.obj();
}

bool TrackedRangeLess::operator()(const TrackedRange& a, const TrackedRange& b) const {
    const int nsOrder = a.ns.compare(b.ns);
    if (nsOrder != 0)
        return nsOrder < 0;
    // Both bounds take part, so [0, 5) and [0, 8) of one namespace are different keys and can
    // stand in a set together.
    return compareRangeBounds(a.min, a.max, b.min, b.max) < 0;
}

std::int32_t RangeDeleterCounters::getTotalDeletes() const {
    mutex::Guard lock(_queueMutex);
    return _totalDeletes;
}

BSONObj RangeDeleterCounters::toBSON() const {
    // One lock covers all three reads, so the numbers agree: whenever the mutex is free,
    // totalDeletes equals pendingDeletes plus inProgressDeletes. One queued task and one
    // synchronous delete give 2, 1 and 1.
    mutex::Guard lock(_queueMutex);
    BSONObjBuilder b;
    b.append("totalDeletes", _totalDeletes);
    b.append("pendingDeletes", _pendingDeletes);
    b.append("inProgressDeletes", _inProgressDeletes);
    return b.obj();
}

RangeDeleter::RangeDeleter(std::unique_ptr<RangeDeleterEnv> env) : _env(std::move(env)) {}

RangeDeleter::~RangeDeleter() {
    // A worker left running would use this deleter after it is gone.
    stopAndJoinWorker();
}

void RangeDeleter::stopAndJoinWorker() {
    platform::Thread worker;
    {
        mutex::Guard lock(_stopMutex);
        _stopRequested = true;
        // The handle is moved out so that the join runs without the stop mutex. The worker takes
        // that mutex in stopRequested and could not reach its end while it was held here.
        worker = std::move(_worker);
    }
    if (worker.joinable())
        worker.join();
}

bool RangeDeleter::stopRequested() {
    mutex::Guard lock(_stopMutex);
    return _stopRequested;
}

void RangeDeleter::startWorkerThread() {
    mutex::Guard lock(_stopMutex);
    if (_workerStarted || _stopRequested)
        return;
    _workerStarted = true;
    // The handle is stored with the stop mutex still held, so a stop from another thread either
    // comes first and prevents the start, or finds this worker to join.
    _worker = platform::startThread([this] { workerLoop(); });
}

void RangeDeleter::stopWorkerThread() {
    // The worker has to end first: workerLoop lowers the in-progress count without signalling
    // _nothingInProgress, which finishDeleteNow alone does. After that only synchronous deletes
    // can keep the wait below going.
    stopAndJoinWorker();
    mutex::Guard lock(_queueMutex);
    _nothingInProgress.wait(lock.underlying(), [this] { return !_counters.hasInProgress(); });
}

bool RangeDeleter::findBlackListConflict(StringData ns,
                                         const BSONObj& min,
                                         const BSONObj& max,
                                         std::string* errMsg) {
    // Overlap cannot be looked up by key, so the entries are scanned; the first one that conflicts
    // is the one named in the message.
    for (const TrackedRange& entry : _blackList) {
        if (StringData(entry.ns) == ns && rangesOverlap(min, max, entry.min, entry.max)) {
            *errMsg = rangeText(ns, min, max) + " intersects with black list" + " min: " + entry.min.toString() +
                ", max: " + entry.max.toString();
            return true;
        }
    }
    return false;
}

bool RangeDeleter::checkAdmissible(const std::string& ns,
                                   const BSONObj& min,
                                   const BSONObj& max,
                                   std::string* errMsg) {
    if (findBlackListConflict(ns, min, max, errMsg))
        return false;
    // A lookup by key finds only an equal range. [0, 5) and [3, 8) of one namespace can therefore
    // be tracked at the same time.
    if (_deleteSet.count(TrackedRange{ns, min, max})) {
        *errMsg = rangeText(ns, min, max) + " is already being processed for deletion.";
        return false;
    }
    return true;
}

bool RangeDeleter::queueDelete(const std::string& ns,
                               const BSONObj& min,
                               const BSONObj& max,
                               const BSONObj& shardKeyPattern,
                               bool secondaryThrottle,
                               Notification* completion,
                               std::string* errMsg) {
    std::string discarded;
    if (!errMsg)
        errMsg = &discarded;

    auto task = std::make_unique<RangeDeletionTask>();
    task->ns = ns;
    task->min = min.getOwned();
    task->max = max.getOwned();
    task->shardKeyPattern = shardKeyPattern.getOwned();
    task->secondaryThrottle = secondaryThrottle;
    task->completion = completion;

    {
        mutex::Guard lock(_queueMutex);
        if (stopRequested()) {
            *errMsg = "deleter is already stopped.";
            return false;
        }
        if (!checkAdmissible(ns, task->min, task->max, errMsg))
            return false;
        // From here on an equal range is refused and an overlapping black-list request fails,
        // although the task is in neither queue yet.
        _deleteSet.insert(TrackedRange{ns, task->min, task->max});
        _counters.incTotalDeletes();
        _counters.incPendingDeletes();
    }

    // Asked with the queue mutex released, so a slow environment does not hold up the other
    // operations.
    _env->getCursorIds(ns, &task->blockingCursors);

    mutex::Guard lock(_queueMutex);
    // Only a ready task needs a signal. The worker comes upon a not-ready one by itself when its
    // timed wait runs out.
    if (task->blockingCursors.empty()) {
        _readyQueue.push_back(std::move(task));
        _taskReady.notify_one();
    } else {
        _notReadyQueue.push_back(std::move(task));
    }
    return true;
}

void RangeDeleter::finishDeleteNow(const TrackedRange& range) {
    mutex::Guard lock(_queueMutex);
    _deleteSet.erase(range);
    _counters.decInProgressDeletes();
    _counters.decTotalDeletes();
    if (!_counters.hasInProgress())
        _nothingInProgress.notify_one();
}

bool RangeDeleter::deleteNow(const std::string& ns,
                             const BSONObj& min,
                             const BSONObj& max,
                             const BSONObj& shardKeyPattern,
                             bool secondaryThrottle,
                             std::string* errMsg) {
    std::string discarded;
    // Lets everything below, the environment's deleteRange included, write a reason without
    // testing the pointer.
    if (!errMsg)
        errMsg = &discarded;

    if (stopRequested()) {
        *errMsg = "deleter is already stopped.";
        return false;
    }

    const TrackedRange range{ns, min.getOwned(), max.getOwned()};
    {
        mutex::Guard lock(_queueMutex);
        if (!checkAdmissible(ns, range.min, range.max, errMsg))
            return false;
        _deleteSet.insert(range);
        _counters.incTotalDeletes();
        // Counted before the cursor wait begins, so that stopWorkerThread also waits for a caller
        // that is still polling.
        _counters.incInProgressDeletes();
    }

    std::set<RangeDeleterCursorId> blocking;
    _env->getCursorIds(ns, &blocking);
    long long waitMillis = kFirstCursorPollMillis;
    while (!blocking.empty()) {
        // A new set for each poll, because getCursorIds may add to what the set already holds; ids
        // of closed cursors would otherwise stay in it and the wait would not end.
        std::set<RangeDeleterCursorId> open;
        _env->getCursorIds(ns, &open);
        blocking = stillOpen(blocking, open);
        if (stopRequested()) {
            *errMsg = "deleter was stopped.";
            // Without this the range would stay tracked and stopWorkerThread would wait forever on
            // the in-progress count.
            finishDeleteNow(range);
            return false;
        }
        // The wait stops growing at 640: 320 is still below 500 and is doubled, 640 is not.
        if (waitMillis < kCursorPollDoublingLimitMillis)
            waitMillis *= 2;
        sleepmillis(waitMillis);
    }

    const bool deleted = _env->deleteRange(ns, range.min, range.max, shardKeyPattern, secondaryThrottle, errMsg);
    // Runs after a failed deletion too, so that the caller can ask for the same range again.
    finishDeleteNow(range);
    return deleted;
}

void RangeDeleter::workerLoop() {
    _env->initThread();
    while (!inShutdown() && !stopRequested()) {
        std::string errMsg;
        std::unique_ptr<RangeDeletionTask> task;
        {
            mutex::Guard lock(_queueMutex);
            while (_readyQueue.empty()) {
                // Releases the queue mutex while waiting. The timeout is what gets the not-ready
                // tasks looked at, since a closing cursor does not signal _taskReady.
                _taskReady.wait_for(lock.underlying(), kTaskReadyWait);
                // An idle worker ends at shutdown too, not only at a stop:
                // it would otherwise wait here while the process closes its
                // files, and run the next task queued after that.
                if (stopRequested() || inShutdown()) {
                    log() << "stopping range deleter worker";
                    return;
                }
                // Ready work goes first: the not-ready tasks are looked at only when a wait ends
                // with the ready queue still empty.
                if (!_readyQueue.empty())
                    break;
                for (auto it = _notReadyQueue.begin(); it != _notReadyQueue.end();) {
                    RangeDeletionTask& waiting = **it;
                    std::set<RangeDeleterCursorId> open;
                    _env->getCursorIds(waiting.ns, &open);
                    // Intersecting with the ids kept so far means the set can only shrink, so a
                    // steady flow of new cursors cannot delay the task.
                    waiting.blockingCursors = stillOpen(waiting.blockingCursors, open);
                    if (waiting.blockingCursors.empty()) {
                        _readyQueue.push_back(std::move(*it));
                        _taskReady.notify_one();
                        // The slot's pointer has been moved away, so the empty slot is removed.
                        // erase returns the next position, which is why only the other branch
                        // advances the iterator.
                        it = _notReadyQueue.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // The loop above is skipped when a task is already ready, so a stop made since the
            // outer check is caught here, before a task leaves the queue.
            if (stopRequested()) {
                log() << "stopping range deleter worker";
                return;
            }
            task = std::move(_readyQueue.front());
            _readyQueue.pop_front();
            // Both counters change under the lock that took the task, so no reader sees it counted
            // twice or not at all.
            _counters.decPendingDeletes();
            _counters.incInProgressDeletes();
        }

        if (!_env->deleteRange(task->ns, task->min, task->max, task->shardKeyPattern, task->secondaryThrottle,
                               &errMsg))
            warning() << "Error encountered while trying to delete range: " << errMsg;

        // The same steps follow success and failure: a failed task is logged and dropped, not
        // queued again.
        mutex::Guard lock(_queueMutex);
        _deleteSet.erase(TrackedRange{task->ns, task->min, task->max});
        _counters.decInProgressDeletes();
        _counters.decTotalDeletes();
        // Told last, after the range is forgotten, so that whoever waits can queue the same range
        // again without being refused as already tracked.
        if (task->completion)
            task->completion->notifyOne();
    }
    // A stop or shutdown seen between two tasks.
    log() << "stopping range deleter worker";
}

bool RangeDeleter::blackListRange(StringData ns, const BSONObj& min, const BSONObj& max, std::string* errMsg) {
    std::string discarded;
    if (!errMsg)
        errMsg = &discarded;

    mutex::Guard lock(_queueMutex);
    if (findBlackListConflict(ns, min, max, errMsg))
        return false;
    // Overlap counts here, not equality: while [0, 5) is tracked, [3, 8) of the same namespace is
    // refused.
    for (const TrackedRange& tracked : _deleteSet) {
        if (StringData(tracked.ns) == ns && rangesOverlap(tracked.min, tracked.max, min, max)) {
            *errMsg = "Cannot black list " + rangeText(ns, min, max) + " since it is already queued for deletion.";
            return false;
        }
    }
    _blackList.insert(TrackedRange{ns.toString(), min.getOwned(), max.getOwned()});
    return true;
}

bool RangeDeleter::unblackListRange(StringData ns, const BSONObj& min, const BSONObj& max) {
    mutex::Guard lock(_queueMutex);
    // Needs the exact bounds that were listed. With [0, 10) on the list, asking for [0, 5) returns
    // false and leaves the entry whole.
    return _blackList.erase(TrackedRange{ns.toString(), min, max}) > 0;
}

BSONObj RangeDeleter::describeQueues() {
    // A task whose cursors are still being looked up, or which the worker is deleting, appears in
    // neither list although totalDeletes counts it.
    mutex::Guard lock(_queueMutex);
    BSONObjBuilder b;
    const auto describe = [](const TaskQueue& queue) {
        std::vector<BSONObj> tasks;
        for (const auto& task : queue)
            tasks.push_back(task->toBSON());
        return tasks;
    };
    b.appendArrayOfObjects("notReady", describe(_notReadyQueue));
    b.appendArrayOfObjects("ready", describe(_readyQueue));
    return b.obj();
}

}  // namespace telvo
