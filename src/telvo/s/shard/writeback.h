// The writeback queues: legacy writes that reached this shard with a stale
// version, kept for the router that sent them until it collects them with
// writebacklisten and sends them on to the right shard.
//
// WriteBackManager keeps one queue per router, named by the router's server
// id as 24 lower-case hex digits. A queue holds at most maxQueueBytes of
// writeback documents: a router that stops listening cannot make the shard
// hold its writes without bound. A writeback that does not fit is refused
// (queueWriteBack throws) and counted, so the write fails where its client
// can see it instead of vanishing. The cleaner drops queues nobody looked up
// for an hour; the documents of a dropped queue are lost and logged by
// number.
//
// Every method is safe from any thread. Locks, in the order they may be held
// together: the id-ordering mutex, the manager's mutex
// "sharding:writebackQueueLock", one queue's "BlockingQueue". No manager lock
// is held while a listener waits on a queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class BSONObjBuilder;

// A first-in first-out queue of writeback documents bounded by their total
// size in bytes. push never waits: it refuses what does not fit.
class WriteBackQueue {
public:
    explicit WriteBackQueue(std::uint64_t maxBytes) : _maxBytes(maxBytes) {}
    WriteBackQueue(const WriteBackQueue&) = delete;
    WriteBackQueue& operator=(const WriteBackQueue&) = delete;

    // False, queuing nothing, when the document would take the queue past
    // its bound; a document alone always fits an empty queue.
    bool push(const BSONObj& doc);
    // Waits up to seconds for a document; false on time-out.
    bool popWithin(BSONObj& out, int seconds);
    bool empty();
    // The number of queued documents.
    std::size_t size();
    std::uint64_t bytes();

private:
    mutex _mutex{"BlockingQueue"};
    std::condition_variable _notEmpty;
    std::deque<BSONObj> _queue;
    std::uint64_t _bytes = 0;
    const std::uint64_t _maxBytes;
};

class WriteBackManager {
public:
    // A queue's bound: eight of the largest writebacks the request gate
    // queues.
    static constexpr std::uint64_t kMaxQueueBytes = 8ULL * (16 * 1024 * 1024 + 8 * 1024 + 1024);
    // A queue not looked up for this long is dropped by the cleaner.
    static constexpr long long kStaleQueueMillis = 60LL * 60 * 1000;
    // The cleaner's calls of dropOneStaleQueue per run.
    static constexpr int kMaxDropsPerCleanerRun = 1000;

    // One router's queue record. Shared: a record the cleaner drops stays
    // usable by whoever still holds it.
    struct QueueInfo {
        explicit QueueInfo(std::uint64_t maxBytes) : queue(maxBytes) {}
        WriteBackQueue queue;
        // Milliseconds on the manager's clock; under the manager's mutex.
        long long lastCall = 0;
    };

    // now is the clock of last-call times (Listener::getElapsedTimeMillis
    // for the process's manager).
    explicit WriteBackManager(std::uint64_t maxQueueBytes = kMaxQueueBytes,
                              std::function<long long()> now = nullptr);
    WriteBackManager(const WriteBackManager&) = delete;
    WriteBackManager& operator=(const WriteBackManager&) = delete;

    // Appends "id" (a new counted OID) to the builder, finishes it and
    // queues the document for remote, in id order; returns the id. A
    // document its queue cannot hold is counted as dropped and refused with
    // MsgAssertionException 17450 "writeback queue of <remote> is full
    // (<n> writebacks queued), the write was not applied".
    OID queueWriteBack(const std::string& remote, BSONObjBuilder& builder);
    // remote's record, made when missing; its last-call time becomes now.
    std::shared_ptr<QueueInfo> queueFor(const std::string& remote);
    bool allQueuesEmpty();
    // "hasOpsQueued", "totalOpsQueued", "queues" {<remote>: {n,
    // minutesSinceLastCall}}, then "totalOpsDropped".
    void appendQueueStats(BSONObjBuilder& result);
    // Removes the first queue idle for an hour or more; true when one went.
    bool dropOneStaleQueue();
    // The cleaner's run: dropOneStaleQueue while it removes one, at most
    // kMaxDropsPerCleanerRun times.
    void dropStaleQueues();
    // Writebacks refused because their queue was full, since start-up.
    long long droppedCount() const {
        return _dropped.load();
    }

    // The periodic task that runs dropStaleQueues on the process's manager
    // (writeBackManager); it joins the periodic tasks with that manager's
    // first queue.
    class Cleaner;

private:
    long long now() const;

    mutex _queueWriteBackIdOrdering{"WriteBackManager::queueWriteBack id ordering"};
    mutex _mutex{"sharding:writebackQueueLock"};
    std::map<std::string, std::shared_ptr<QueueInfo>> _writebackQueues;
    const std::uint64_t _maxQueueBytes;
    const std::function<long long()> _now;
    std::atomic<long long> _dropped{0};
};

// The process's writeback queues; made before the entry point, with the
// cleaner registered with the periodic-task runner.
extern WriteBackManager& writeBackManager;

}  // namespace telvo
