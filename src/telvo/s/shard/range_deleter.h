// RangeDeleter: deletes the documents of shard-key ranges [min, max) of a
// collection that no longer belong to this shard, either queued for its own
// worker thread (queueDelete) or at once on the caller's thread
// (deleteNow). A range is deleted only after every client cursor that was
// open on its collection when the deletion was asked for has closed;
// cursors opened later do not hold it back. All database work goes through
// the environment (range_deleter_env.h), which the deleter owns.
//
// The deleter tracks every range it has admitted and not finished and
// refuses a second range equal to one of them, and it keeps a black list
// of ranges it must not delete.
//
// Every public operation may be called from any thread. Locks: the queue
// mutex "RangeDeleter" guards the queues, the tracked ranges, the black
// list and the counters; the stop mutex "stopRangeDeleter" guards the stop
// flag and the worker's handle and is taken inside the queue mutex, never
// the other way round. The environment's deleteRange is always called with
// neither held; its getCursorIds is called by the worker with the queue
// mutex held.
//
// Lifecycle: created without a worker; startWorkerThread starts it;
// stopWorkerThread stops it for good (the stop flag is never cleared):
// later deletions are refused and the tasks still queued stay until the
// deleter is destroyed. The worker also ends once the process begins to shut
// down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/string_data.h"
#include "telvo/platform/thread.h"
#include "telvo/s/shard/range_deleter_env.h"

namespace telvo {

class Notification;

// One queued deletion; each holds its own copies of the documents.
struct RangeDeletionTask {
    std::string ns;
    BSONObj min;
    BSONObj max;
    BSONObj shardKeyPattern;
    bool secondaryThrottle = false;
    // The cursors open on ns when the task was queued that must close first.
    std::set<RangeDeleterCursorId> blockingCursors;
    // Not owned; told once (notifyOne) when the worker has finished the
    // task, successfully or not. May be null.
    Notification* completion = nullptr;

    // {ns, min, max, notifyDoneAddr: the completion's address as a number,
    // 0 for none}.
    BSONObj toBSON() const;
};

// A range of a collection, as the tracked ranges and the black list hold
// it; each record holds its own copies.
struct TrackedRange {
    std::string ns;
    BSONObj min;
    BSONObj max;
};

// By namespace, byte-wise, then by the bounds (compareRangeBounds): two
// records are equal exactly when namespace, min and max are.
struct TrackedRangeLess {
    bool operator()(const TrackedRange& a, const TrackedRange& b) const;
};

// The deleter's three counters, changed only under its queue mutex:
//  - totalDeletes: ranges admitted and not finished (queued, being deleted
//    by the worker, or deleted or waited for by a synchronous delete);
//  - pendingDeletes: queued tasks the worker has not taken yet;
//  - inProgressDeletes: the worker's current task and every synchronous
//    delete, its cursor wait included.
class RangeDeleterCounters {
public:
    explicit RangeDeleterCounters(mutex& queueMutex) : _queueMutex(queueMutex) {}

    // These two take the queue mutex.
    std::int32_t getTotalDeletes() const;
    // {totalDeletes, pendingDeletes, inProgressDeletes}, 32-bit integers.
    BSONObj toBSON() const;

    // For callers that hold the queue mutex.
    void incTotalDeletes() {
        ++_totalDeletes;
    }
    void decTotalDeletes() {
        --_totalDeletes;
    }
    void incPendingDeletes() {
        ++_pendingDeletes;
    }
    void decPendingDeletes() {
        --_pendingDeletes;
    }
    void incInProgressDeletes() {
        ++_inProgressDeletes;
    }
    void decInProgressDeletes() {
        --_inProgressDeletes;
    }
    bool hasInProgress() const {
        return _inProgressDeletes > 0;
    }

private:
    mutex& _queueMutex;
    std::int32_t _totalDeletes = 0;
    std::int32_t _pendingDeletes = 0;
    std::int32_t _inProgressDeletes = 0;
};

class RangeDeleter {
public:
    // Takes ownership of env.
    explicit RangeDeleter(std::unique_ptr<RangeDeleterEnv> env);
    // A worker still running is stopped and joined first; no synchronous
    // delete may be in progress.
    ~RangeDeleter();

    RangeDeleter(const RangeDeleter&) = delete;
    RangeDeleter& operator=(const RangeDeleter&) = delete;

    // Starts the worker thread (named "RangeDeleter" by the environment's
    // initThread); does nothing once a worker has existed or the deleter is
    // stopped.
    void startWorkerThread();

    // Sets the stop flag, joins the worker (after the task it runs, if any)
    // and waits until no synchronous delete is in progress.
    void stopWorkerThread();

    // Queues [min, max) of ns for the worker; true when queued. On false the
    // reason is in *errMsg when given: "deleter is already stopped.", a
    // black-list conflict, or an equal range already tracked.
    bool queueDelete(const std::string& ns,
                     const BSONObj& min,
                     const BSONObj& max,
                     const BSONObj& shardKeyPattern,
                     bool secondaryThrottle,
                     Notification* completion,
                     std::string* errMsg);

    // Waits for the cursors open on ns now to close (polling with waits
    // from 10 up to 640 milliseconds) and deletes [min, max) on this thread;
    // true when the environment deleted it. On false the reason is in
    // *errMsg when given: the refusals of queueDelete, "deleter was
    // stopped." during the wait, or the environment's.
    bool deleteNow(const std::string& ns,
                   const BSONObj& min,
                   const BSONObj& max,
                   const BSONObj& shardKeyPattern,
                   bool secondaryThrottle,
                   std::string* errMsg);

    // Adds [min, max) of ns to the black list; false, with the reason, when
    // it overlaps a black-listed or a tracked range of ns.
    bool blackListRange(StringData ns, const BSONObj& min, const BSONObj& max, std::string* errMsg);
    // Removes the black-list entry equal to (ns, min, max); false when none.
    bool unblackListRange(StringData ns, const BSONObj& min, const BSONObj& max);

    // {notReady: [task, ...], ready: [task, ...]}, front to back.
    BSONObj describeQueues();

    const RangeDeleterCounters& counters() const {
        return _counters;
    }

private:
    using TaskQueue = std::deque<std::unique_ptr<RangeDeletionTask>>;

    void workerLoop();
    // Sets the stop flag and joins the worker, if one runs.
    void stopAndJoinWorker();
    bool stopRequested();
    // Both for callers that hold the queue mutex; true when admitted,
    // otherwise false with the reason in *errMsg.
    bool checkAdmissible(const std::string& ns, const BSONObj& min, const BSONObj& max, std::string* errMsg);
    bool findBlackListConflict(StringData ns, const BSONObj& min, const BSONObj& max, std::string* errMsg);
    // Under the queue mutex: forgets a finished synchronous delete.
    void finishDeleteNow(const TrackedRange& range);

    const std::unique_ptr<RangeDeleterEnv> _env;

    mutex _stopMutex{"stopRangeDeleter"};
    bool _stopRequested = false;
    bool _workerStarted = false;
    platform::Thread _worker;

    std::condition_variable _nothingInProgress;
    mutex _queueMutex{"RangeDeleter"};
    std::condition_variable _taskReady;
    TaskQueue _notReadyQueue;
    TaskQueue _readyQueue;
    std::set<TrackedRange, TrackedRangeLess> _deleteSet;
    std::set<TrackedRange, TrackedRangeLess> _blackList;
    RangeDeleterCounters _counters{_queueMutex};
};

}  // namespace telvo
