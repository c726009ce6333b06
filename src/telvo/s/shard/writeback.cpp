// The writeback queues, their serverStatus metric and the two commands
// through which routers reach them: writebacklisten (collect the next
// writeback, waiting up to 300 seconds) and writeBacksQueued (the queues'
// statistics). The static objects are built in this order: the manager with
// its cleaner, writebacklisten, writeBacksQueued, the metric.
#include "telvo/s/shard/writeback.h"

#include <chrono>
#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/background.h"
#include "telvo/util/net/listen.h"

namespace telvo {

// The bound is tested in bytes under the lock, and an empty queue skips the test, since otherwise
// a document larger than the bound could never be queued. With a bound of 100 and 80 bytes queued,
// a 40-byte document would make 120, so it is refused and _bytes stays 80.
bool WriteBackQueue::push(const BSONObj& doc) {
    const std::uint64_t docBytes = static_cast<std::uint64_t>(doc.objsize());
    {
        mutex::Guard guard(_mutex);
        if (!_queue.empty() && _bytes + docBytes > _maxBytes)
            return false;
        _queue.push_back(doc);
        _bytes += docBytes;
    }
    // Notified after the guard is released, so the woken listener does not at once block on a
    // mutex still held here. One document satisfies one waiter.
    _notEmpty.notify_one();
    return true;
}

bool WriteBackQueue::popWithin(BSONObj& out, int seconds) {
    // The deadline is fixed once, before the loop: a spurious wake-up, or another listener taking
    // the document first, does not lengthen the wait, and changes to the wall clock do not move
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    mutex::Guard guard(_mutex);
    while (_queue.empty()) {
        // A document can arrive just as the wait times out. Testing the queue again then delivers
        // it instead of reporting a time-out.
        if (_notEmpty.wait_until(guard.underlying(), deadline) == std::cv_status::timeout && _queue.empty())
            return false;
    }
    out = _queue.front();
    _queue.pop_front();
    // Subtracts the size that push added, keeping _bytes the sum of the queued documents' sizes.
    _bytes -= static_cast<std::uint64_t>(out.objsize());
    return true;
}

bool WriteBackQueue::empty() {
    mutex::Guard guard(_mutex);
    return _queue.empty();
}

std::size_t WriteBackQueue::size() {
    mutex::Guard guard(_mutex);
    return _queue.size();
}

std::uint64_t WriteBackQueue::bytes() {
    mutex::Guard guard(_mutex);
    return _bytes;
}

WriteBackManager::WriteBackManager(std::uint64_t maxQueueBytes, std::function<long long()> now)
    : _maxQueueBytes(maxQueueBytes), _now(std::move(now)) {}

long long WriteBackManager::now() const {
    return _now ? _now() : Listener::getElapsedTimeMillis();
}

OID WriteBackManager::queueWriteBack(const std::string& remote, BSONObjBuilder& builder) {
    // Held from the making of the id until the push. Without it a thread with a later id could
    // push first, and a router would collect its writebacks out of id order. One mutex orders the
    // ids of all remotes.
    mutex::Guard ordering(_queueWriteBackIdOrdering);
    OID id;
    id.initWithSequence();
    builder.append("id", id);
    // Finishing the builder right after the append makes "id" the document's last field.
    const BSONObj doc = builder.obj();
    const std::shared_ptr<QueueInfo> info = queueFor(remote);
    if (!info->queue.push(doc)) {
        _dropped.fetch_add(1);
        // push has released the queue's lock by now, so this count, which serves the message
        // alone, can already be lower if a listener collected in between.
        const std::size_t queued = info->queue.size();
        massertFailed(17450, "writeback queue of " + remote + " is full (" + std::to_string(queued) +
                                 " writebacks queued), the write was not applied");
    }
    return id;
}

class WriteBackManager::Cleaner final : public PeriodicTask {
public:
    void doPeriodicWork() override;
    std::string getTaskName() const override {
        return "WriteBackManager::cleaner";
    }
};

namespace {

// The process's cleaner joins the periodic tasks with the first queue of
// the process's manager: a process that queues no writeback has nothing to
// clean. The runner keeps a pointer to its tasks for the life of the
// process.
void registerTheCleanerOnce() {
    // A function-local static is built once even when several threads look up their first queue
    // together.
    static WriteBackManager::Cleaner* const cleaner = new WriteBackManager::Cleaner;
    (void)cleaner;
}

}  // namespace

// Writers and listeners both come through here, so either restarts the idle time. A listener's
// lookup is stamped before its wait of at most 5 minutes, far below the 60 after which the cleaner
// may drop the queue.
std::shared_ptr<WriteBackManager::QueueInfo> WriteBackManager::queueFor(const std::string& remote) {
    // Outside the mutex: the runner's lock comes before it.
    if (this == &writeBackManager)
        registerTheCleanerOnce();
    mutex::Guard guard(_mutex);
    // For an unknown remote the lookup inserts a null pointer, which is filled in through this
    // reference. A known remote keeps its record and the documents in it.
    std::shared_ptr<QueueInfo>& info = _writebackQueues[remote];
    if (!info)
        info = std::make_shared<QueueInfo>(_maxQueueBytes);
    info->lastCall = now();
    return info;
}

bool WriteBackManager::allQueuesEmpty() {
    mutex::Guard guard(_mutex);
    for (const auto& [remote, info] : _writebackQueues) {
        if (!info->queue.empty())
            return false;
    }
    return true;
}

void WriteBackManager::appendQueueStats(BSONObjBuilder& result) {
    const long long nowMillis = now();
    long long totalQueued = 0;
    // Built apart from result because the two totals precede "queues" in the reply and are known
    // only after the loop.
    BSONObjBuilder queues;
    {
        mutex::Guard guard(_mutex);
        for (const auto& [remote, info] : _writebackQueues) {
            const long long queued = static_cast<long long>(info->queue.size());
            BSONObjBuilder entry(queues.subobjStart(remote));
            // The count is a 32-bit number up to 1073741823 and a 64-bit one from 1073741824 on.
            if (queued < (1LL << 30))
                entry.append("n", static_cast<int>(queued));
            else
                entry.append("n", queued);
            entry.appendFittingNumber("minutesSinceLastCall", (nowMillis - info->lastCall) / 60000);
            entry.done();
            totalQueued += queued;
        }
    }
    result.append("hasOpsQueued", totalQueued > 0);
    result.appendFittingNumber("totalOpsQueued", totalQueued);
    result.append("queues", queues.obj());
    result.appendFittingNumber("totalOpsDropped", _dropped.load());
}

bool WriteBackManager::dropOneStaleQueue() {
    const long long nowMillis = now();
    mutex::Guard guard(_mutex);
    for (auto it = _writebackQueues.begin(); it != _writebackQueues.end(); ++it) {
        // Whole minutes, rounded down: 3599999 ms idle gives 59 and the queue stays, 3600000 ms
        // gives 60 and it goes.
        const long long idleMinutes = (nowMillis - it->second->lastCall) / 60000;
        if (idleMinutes <= 59)
            continue;
        log() << "deleting queue from: " << it->first << " of size: " << it->second->queue.size() << " after "
              << idleMinutes << " inactivity (normal if any telvos has restarted)";
        // Erasing comes after the log line, which reads the name and size through the iterator.
        // The erase invalidates that iterator, so the method returns instead of going on with the
        // loop.
        _writebackQueues.erase(it);
        return true;
    }
    return false;
}

void WriteBackManager::dropStaleQueues() {
    // Each call takes and releases the manager's mutex, so lookups can get in between removals.
    // The cap is tested first: after 1000 removals no further queue is touched, and the rest wait
    // for a later run.
    for (int calls = 0; calls < kMaxDropsPerCleanerRun && dropOneStaleQueue(); ++calls) {
    }
}

// The object is never deleted, so the queues outlast static destruction for threads still running
// at exit.
WriteBackManager& writeBackManager = *new WriteBackManager;

void WriteBackManager::Cleaner::doPeriodicWork() {
    writeBackManager.dropStaleQueues();
}

namespace {

class WriteBackCommand final : public ClusterActionCommand {
public:
    WriteBackCommand() : ClusterActionCommand("writebacklisten", ActionType::internal, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "internal";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        CurOp* op = cc().curop();
        verify(op);
        op->setHidden();
        op->setExpectedLatencyMs(30000);

        // The first element is the command's own, as in {writebacklisten: <oid>}, and its value
        // names the router. Its type is checked before the id is read and before queueFor, so a
        // malformed request creates no queue.
        const BSONElement idElement = cmdObj.firstElement();
        if (idElement.type() != ObjectId) {
            errmsg = "need oid as first value";
            return false;
        }
        // This shared pointer keeps the record alive through the wait, which runs after queueFor
        // has released the manager's mutex.
        const std::shared_ptr<WriteBackManager::QueueInfo> info =
            writeBackManager.queueFor(idElement.oid().toString());
        BSONObj doc;
        // Popping takes the document off the queue, so two listeners for one router receive
        // different documents. A time-out is a success too: the router tells the outcomes apart by
        // "data" or "noop".
        if (info->queue.popWithin(doc, kListenSeconds)) {
            LOG(1) << "WriteBackCommand got : " << doc;
            result.append("data", doc);
        } else {
            result.append("noop", true);
        }
        return true;
    }

private:
    static constexpr int kListenSeconds = 300;
};

class WriteBacksQueuedCommand final : public ClusterActionCommand {
public:
    WriteBacksQueuedCommand() : ClusterActionCommand("writeBacksQueued", ActionType::internal, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "internal";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        writeBackManager.appendQueueStats(result);
        return true;
    }
};

class WriteBacksQueuedSSM final : public ServerStatusMetric {
public:
    WriteBacksQueuedSSM() : ServerStatusMetric(".writeBacksQueued") {}
    void appendAtLeaf(BSONObjBuilder& b) const override {
        // Negated, so the metric turns true as soon as one queue holds a document; the scan stops
        // at that queue.
        b.append(_leafName, !writeBackManager.allQueuesEmpty());
    }
};

WriteBackCommand writeBackCommand;
WriteBacksQueuedCommand writeBacksQueuedCommand;
WriteBacksQueuedSSM writeBacksQueuedSSM;

}  // namespace
}  // namespace telvo
