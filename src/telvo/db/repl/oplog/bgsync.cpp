/*
 * Moves operations from another member's oplog into a bounded in-memory buffer and, on a second
 * thread, tells that member how far this one has written. Each producer pass reads the member's
 * state, picks and checks a source, confirms that both oplogs share the last entry, then queues
 * what follows until something ends the pass. The applier peeks and consumes from the other end
 * and calls notify after its writes, which wakes the notifier and, once the buffer is empty, marks
 * it applied. That applied flag, guarded by _mutex, ties the sides together: choosing a new source
 * and pauseAndDrain both wait for it.
 */
#include "telvo/db/repl/oplog/bgsync.h"

#include <atomic>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/oplog/sync_source_feedback.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/stats/timer_stats.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/counter.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/net/socket.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(rsBgSyncProduce);

// ---- BlockingQueue.

BlockingQueue::BlockingQueue(std::uint64_t maxSize, SizeOf sizeOf) : _maxSize(maxSize), _sizeOf(std::move(sizeOf)) {}

void BlockingQueue::push(const BSONObj& doc) {
    const std::uint64_t size = _sizeOf(doc);
    std::unique_lock<std::mutex> lk(_mutex);
    // The comparison is strict, so the total never reaches the bound: with a bound of 100 and 60
    // bytes queued, a document of 39 enters at once while one of 40 waits for a pop. A document
    // must therefore be smaller than the bound to be admitted even into an empty queue.
    _notFull.wait(lk, [&] { return admits(size); });
    _queue.push_back(doc);
    _currentSize += size;
    _notEmpty.notify_one();
}

void BlockingQueue::waitForRoom(std::uint64_t size) {
    std::unique_lock<std::mutex> lk(_mutex);
    _notFull.wait(lk, [&] { return admits(size); });
}

BSONObj BlockingQueue::pop() {
    std::unique_lock<std::mutex> lk(_mutex);
    _notEmpty.wait(lk, [&] { return !_queue.empty(); });
    BSONObj front = _queue.front();
    _queue.pop_front();
    // The size is measured again here rather than stored with the document, so _sizeOf must give
    // the same answer for a document at push and at pop, or the total drifts away from what is
    // queued.
    _currentSize -= _sizeOf(front);
    _notFull.notify_one();
    return front;
}

bool BlockingQueue::peek(BSONObj& out) {
    std::lock_guard<std::mutex> lk(_mutex);
    if (_queue.empty())
        return false;
    out = _queue.front();
    return true;
}

bool BlockingQueue::peekWithin(BSONObj& out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(_mutex);
    // The predicate form of wait_for returns the predicate's last value, so a spurious wake-up
    // does not end the wait early, and a document that arrives just as the limit passes still
    // counts as found.
    if (!_notEmpty.wait_for(lk, limit, [&] { return !_queue.empty(); }))
        return false;
    out = _queue.front();
    return true;
}

bool BlockingQueue::empty() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _queue.empty();
}

std::uint64_t BlockingQueue::size() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _currentSize;
}

namespace replset {

// 256 * 1024 * 1024 is 268435456, which fits in a 32-bit int; a bound of 2 GiB or more would
// overflow this type.
const int BackgroundSync::kMaxBufferBytes = 256 * 1024 * 1024;

namespace {

constexpr const char* kFetcherOplogNS = "local.oplog.rs";
// A batch smaller than this makes the producer pause before the next fetch,
// so that a source with little to send is not asked over and over.
constexpr int kSmallBatchBytes = 40000;

TimerStats getmoreReplStats;
ServerStatusMetricField<TimerStats> displayBatchesReceived("repl.network.getmores", &getmoreReplStats);
Counter64 networkByteStats;
ServerStatusMetricField<Counter64> displayBytesReceived("repl.network.bytes", &networkByteStats);
Counter64 opsReadStats;
ServerStatusMetricField<Counter64> displayOpsRead("repl.network.ops", &opsReadStats);
// Gauges: they fall as the applier consumes.
std::atomic<long long> bufferCountGauge{0};
ServerStatusMetricField<std::atomic<long long>> displayBufferCount("repl.buffer.count", &bufferCountGauge);
std::atomic<long long> bufferSizeGauge{0};
ServerStatusMetricField<std::atomic<long long>> displayBufferSize("repl.buffer.sizeBytes", &bufferSizeGauge);
ServerStatusMetricField<int> displayBufferMaxSize("repl.buffer.maxSizeBytes", &BackgroundSync::kMaxBufferBytes);

// Guards the pointer below, not the object it points to, whose state has its own locks.
std::mutex fetcherInstanceMutex;
BackgroundSync* fetcherInstance = nullptr;

// The applier's writes reach the process's fetcher.
const bool notifierRegistered = (backgroundSyncNotifier().set(&BackgroundSync::notify), true);

// The "h" of an entry as a 64-bit number: doubles truncated, other types 0.
std::int64_t hashOf(const BSONObj& entry) {
    const BSONElement h = entry.getField("h");
    return h.isNumber() ? h.numberLong() : 0;
}

bool primaryOrSecondary(MemberState state) {
    return state == MemberState::kPrimary || state == MemberState::kSecondary;
}

SyncThreadRequests& fetcherReplSet() {
    return existingReplSetPart(replSetSyncRequests());
}

SyncSourceChoice& fetcherSourceChoice() {
    return existingReplSetPart(replSetSyncSourceChoice());
}

// The member's state as last published.
MemberState publishedState() {
    return existingReplSetSnapshot()->state;
}

OplogPosition& fetcherOplogPosition() {
    return existingReplSetPart(replSetOplogPosition());
}

}  // namespace

// Each default looks up the replica-set part when it is called, not when the environment is built,
// so a fetcher can be constructed before those parts exist.
BackgroundSync::Environment::Environment()
    : chooseSyncSource([] { return fetcherSourceChoice().chooseSyncSource(); }),
      rollback([](OplogReader& r) { fetcherReplSet().syncRollback(r); }),
      sleepMillis([](long long millis) { sleepmillis(millis); }) {}

BackgroundSync* BackgroundSync::get() {
    std::lock_guard<std::mutex> lk(fetcherInstanceMutex);
    // A fetcher that already exists is still returned during shutdown; only the creation of a new
    // one is refused, so callers must be ready for null.
    if (!fetcherInstance && !inShutdown())
        fetcherInstance = new BackgroundSync();
    return fetcherInstance;
}

void BackgroundSync::notify() {
    BackgroundSync* existing;
    {
        // The pointer is copied and the lock released before the call, so that
        // fetcherInstanceMutex is never held while notifyOplogWritten takes the fetcher's own
        // locks.
        std::lock_guard<std::mutex> lk(fetcherInstanceMutex);
        existing = fetcherInstance;
    }
    if (existing)
        existing->notifyOplogWritten();
}

// The buffer measures a document by objsize, the same number that bufferEntry adds to the size
// gauge and countConsumed subtracts from it. The three have to change together.
BackgroundSync::BackgroundSync(std::uint64_t bufferBytes, Environment environment)
    : _environment(std::move(environment)),
      _buffer(bufferBytes, [](const BSONObj& doc) { return static_cast<std::uint64_t>(doc.objsize()); }) {}

// ---- The applier's side.

bool BackgroundSync::peek(BSONObj* op) {
    {
        std::lock_guard<std::mutex> lk(_mutex);
        // A new source: the notifier reconnects to it.
        if (_syncSource && _syncSource != _notifierTarget)
            _notifierTarget = nullptr;
    }
    return _buffer.peek(*op);
}

void BackgroundSync::consume() {
    // pop waits while the buffer is empty, so consume belongs after a successful peek. The entry
    // removed is the one peeked as long as a single thread consumes.
    countConsumed(_buffer.pop());
}

void BackgroundSync::countConsumed(const BSONObj& entry) {
    bufferCountGauge.fetch_sub(1);
    bufferSizeGauge.fetch_sub(entry.objsize());
}

const Member* BackgroundSync::getSyncTarget() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _syncSource;
}

void BackgroundSync::waitForMore() {
    BSONObj ignored;
    // Returns after at most a second and does not say whether an entry arrived; the caller has to
    // peek again to find out.
    _buffer.peekWithin(ignored, std::chrono::seconds(1));
}

void BackgroundSync::notifyOplogWritten() {
    {
        // The notifier tests the position while holding this mutex. Taking it here means that a
        // notifier which saw the old position is already waiting when the signal is sent, so the
        // wake-up cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lk(_positionMutex);
        _positionChanged.notify_all();
    }
    std::lock_guard<std::mutex> lk(_mutex);
    // Entries still queued keep the flag down: with three buffered, a notify after two were
    // consumed changes nothing, and the one after the third is consumed and written sets it. The
    // caller must therefore notify after its writes, not before them.
    if (_buffer.empty()) {
        _bufferApplied = true;
        _stateChanged.notify_all();
    }
}

void BackgroundSync::pauseAndDrain() {
    std::unique_lock<std::mutex> lk(_mutex);
    // Set under the same lock that holdSourceSocket takes. Either the socket is already stored and
    // is shut down here, or holdSourceSocket finds the flag later and shuts the socket down
    // itself.
    _primaryPending = true;
    // The producer sees the pending transition between reads; a read under
    // way on a source that no longer answers ends only here.
    if (_sourceSocket)
        _sourceSocket->shutdownForWakeUp();
    // Neither condition is enough alone: a paused producer may leave entries in the buffer, and an
    // applied buffer may be refilled by a producer that is still running. The wait releases
    // _mutex, which stopFetching and notifyOplogWritten need in order to make the conditions true.
    _stateChanged.wait(lk, [&] { return _paused && _bufferApplied; });
    _primaryPending = false;
}

bool BackgroundSync::paused() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _paused;
}

bool BackgroundSync::bufferApplied() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _bufferApplied;
}

OpTime BackgroundSync::lastOpTimeFetched() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _lastOpTimeFetched;
}

std::int64_t BackgroundSync::lastHashFetched() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _lastHash;
}

bool BackgroundSync::primaryPending() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _primaryPending;
}

// ---- The producer.

void BackgroundSync::runProducer() {
    Client::initThread("rsBackgroundSync");
    grantInternalAuthorizationToCurrentClient();
    while (!inShutdown()) {
        if (!replSetSnapshot()) {
            log() << "replSet warning did not receive a valid config yet, sleeping 20 seconds ";
            _environment.sleepMillis(20 * 1000);
            continue;
        }
        // A DBException leads straight into the next pass, whose own steps do the waiting, while
        // any other standard exception holds the thread back for a minute. Neither ends the
        // thread.
        try {
            producerPass();
        } catch (const DBException& e) {
            sethbmsg("sync source problem: " + e.toString());
        } catch (const std::exception& e) {
            sethbmsg(std::string("exception in producer: ") + e.what());
            _environment.sleepMillis(60 * 1000);
        }
    }
    cc().shutdown();
}

void BackgroundSync::producerPass() {
    const MemberState state = publishedState();
    bool primaryPending;
    bool paused;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        primaryPending = _primaryPending;
        paused = _paused;
    }
    // Tested before the other states, so that a waiting pauseAndDrain gets its paused flag
    // whatever state is published. The flag also keeps stopFetching from running again on each
    // one-second pass while this member stays primary.
    if (primaryPending || state == MemberState::kPrimary) {
        if (!paused)
            stopFetching();
        _environment.sleepMillis(1000);
        return;
    }
    if (state == MemberState::kStartup || state == MemberState::kFatal) {
        _environment.sleepMillis(5000);
        return;
    }
    // An empty oplog waits for the initial sync to write its first entry.
    if (fetcherOplogPosition().lastOpTimeWritten().isNull()) {
        _environment.sleepMillis(1000);
        return;
    }
    if (paused)
        startFetching();
    fetchFromSource();
}

void BackgroundSync::startFetching() {
    // Fetching restarts from what was written to the local oplog. Entries still in the buffer
    // would lie after that point, and would be fetched and queued a second time.
    uassert(16235, "going to start syncing, but buffer is not empty", _buffer.empty());
    OplogPosition& position = fetcherOplogPosition();
    std::lock_guard<std::mutex> lk(_mutex);
    _paused = false;
    // The time and the hash belong to the same entry and are used as a pair: the time starts the
    // tailing query, and checkForRollback compares both with the first entry it returns.
    _lastOpTimeFetched = position.lastOpTimeWritten();
    _lastHash = position.lastHash();
    LOG(1) << "replset bgsync fetch queue set to: " << _lastOpTimeFetched.toString() << " " << _lastHash;
}

void BackgroundSync::stopFetching() {
    std::lock_guard<std::mutex> lk(_mutex);
    _paused = true;
    _syncSource = nullptr;
    // A null time makes connectToSyncSource return without a source until startFetching sets a
    // position again. No old position survives a pause, which matters when a rollback has
    // rewritten the end of the local oplog.
    _lastOpTimeFetched = OpTime();
    _lastHash = 0;
    _stateChanged.notify_all();
}

const Member* BackgroundSync::leaveSourceForVote(const Member* candidate) {
    std::lock_guard<std::mutex> lk(_mutex);
    // The source read from, or the one a connection is being made to.
    const Member* const left = _syncSource ? _syncSource : _sourceSocketMember;
    // Nothing is left when there is no source, or when the source is the candidate itself, whose
    // entries remain wanted after the vote.
    if (!left || left == candidate)
        return nullptr;
    _syncSource = nullptr;
    // Outlives this call so that the producer can tell what happened: bufferEntry drops the entry
    // in hand, connectToSyncSource does not take up the connection it was making, and
    // fetchFromSource treats the broken read as expected. The next pass clears it.
    _sourceLeftForVote = true;
    if (_sourceSocket)
        _sourceSocket->shutdownForWakeUp();
    _stateChanged.notify_all();
    return left;
}

void BackgroundSync::holdSourceSocket(OplogReader& r, const Member* target) {
    std::lock_guard<std::mutex> lk(_mutex);
    // Shared ownership keeps the socket object alive for a shutdown from another thread even if
    // the reader drops its connection meanwhile.
    _sourceSocket = r.conn() ? r.conn()->sharedSocket() : nullptr;
    _sourceSocketMember = target;
    if (_sourceSocket && _primaryPending)
        _sourceSocket->shutdownForWakeUp();
}

void BackgroundSync::releaseSourceSocket() {
    std::lock_guard<std::mutex> lk(_mutex);
    _sourceSocket.reset();
    _sourceSocketMember = nullptr;
}

void BackgroundSync::fetchFromSource() {
    OplogReader r;
    // Declared after the reader and so destroyed before it, on a normal return and on an exception
    // alike: the socket is forgotten before the reader goes away.
    struct SourceSocketRelease {
        BackgroundSync& fetcher;
        ~SourceSocketRelease() {
            fetcher.releaseSourceSocket();
        }
    } release{*this};
    try {
        fetchFrom(r);
    } catch (const DBException&) {
        // A read ended by pauseAndDrain or by a vote is no problem of the
        // source.
        bool endedHere = false;
        {
            std::lock_guard<std::mutex> lk(_mutex);
            endedHere = _primaryPending || _sourceLeftForVote;
        }
        // A real failure of the source goes on to runProducer, which reports it; an interruption
        // from this side ends the pass quietly.
        if (!endedHere)
            throw;
    }
}

void BackgroundSync::fetchFrom(OplogReader& r) {
    connectToSyncSource(r);
    OpTime from;
    {
        std::unique_lock<std::mutex> lk(_mutex);
        if (!_syncSource) {
            // Released before the sleep, because the applier's peek and notify take _mutex and
            // would otherwise stall for the whole second.
            lk.unlock();
            _environment.sleepMillis(1000);
            return;
        }
        // The query starts at the last entry fetched, not after it, so the first result should be
        // an entry this member already has. checkForRollback depends on that overlap.
        from = _lastOpTimeFetched;
    }
    r.tailingQueryFrom(kFetcherOplogNS, from);
    // The source closed the connection in between.
    if (!r.haveCursor())
        return;
    uassert(1000,
            "replSet source for syncing doesn't seem to be await capable -- is it an older version of telvodb?",
            r.awaitCapable());
    // True covers more than a rollback, for instance a failed query. In each case the position is
    // dropped, and the next pass takes it afresh from the local oplog. connectToSyncSource has
    // already waited for the buffer to be applied, so startFetching finds it empty.
    if (checkForRollback(r)) {
        stopFetching();
        return;
    }
    tail(r);
}

void BackgroundSync::pauseAfterSmallBatch(int entries) {
    if (entries > 1) {
        _environment.sleepMillis(_environment.smallBatchPause.count());
        return;
    }
    std::unique_lock<std::mutex> lk(_mutex);
    // Returns at once if everything is already applied. _mutex is given up during the wait, so
    // that notifyOplogWritten can set the flag and end the pause early.
    _stateChanged.wait_for(lk, _environment.smallBatchPause, [&] { return _bufferApplied; });
}

void BackgroundSync::tail(OplogReader& r) {
    SyncSourceChoice& choice = fetcherSourceChoice();
    // The bytes of the entries of the current batch, taken so far; the
    // batch is used up when it is looked at.
    long long batchBytes = 0;
    int batchEntries = 0;
    while (!inShutdown()) {
        if (!r.moreInCurrentBatch()) {
            // Three entries of 500 bytes make 1500, below 40000, and bring the pause; a batch of
            // 50000 bytes is followed at once by the next fetch. Zero bytes means that nothing was
            // taken since the last fetch, as when a wait at the source brought nothing, and needs
            // no further pause.
            if (batchBytes > 0 && batchBytes < kSmallBatchBytes)
                pauseAfterSmallBatch(batchEntries);
            networkByteStats.increment(static_cast<unsigned long long>(batchBytes));
            batchBytes = 0;
            batchEntries = 0;
            // The reasons to end a pass are tested between batches, so entries already received
            // are still buffered first. A vote is the exception: bufferEntry tests for it on each
            // entry.
            if (choice.syncTargetRequestPending())
                return;
            {
                std::lock_guard<std::mutex> lk(_mutex);
                if (_primaryPending)
                    return;
            }
            if (publishedState() == MemberState::kPrimary)
                return;
            if (sourceNeedsChanging())
                return;
            {
                TimerStatsScope timer(&getmoreReplStats);
                r.more();
            }
            if (!r.moreInCurrentBatch()) {
                {
                    // The wait at the source may have been long, so the state is read again before
                    // the same cursor is used for another round.
                    std::lock_guard<std::mutex> lk(_mutex);
                    if (_paused || !_syncSource || !primaryOrSecondary(_syncSource->state()))
                        return;
                }
                r.discardDeadCursor();
                if (!r.haveCursor()) {
                    LOG(1) << "replSet end syncTail pass";
                    return;
                }
                continue;
            }
        }
        // The copy owns its bytes, as the buffer requires: the entry may stay queued long after
        // the reader has replaced the batch it came from.
        const BSONObj entry = r.nextSafe().getOwned();
        opsReadStats.increment();
        batchBytes += entry.objsize();
        ++batchEntries;
        if (!bufferEntry(entry))
            return;
    }
}

bool BackgroundSync::bufferEntry(const BSONObj& entry) {
    const std::uint64_t size = static_cast<std::uint64_t>(entry.objsize());
    // Wait for room without _mutex, so that the applier (whose notify takes
    // it) can drain the buffer meanwhile.
    _buffer.waitForRoom(size);
    if (_environment.beforeBuffering)
        _environment.beforeBuffering();
    {
        // Clearing the applied flag and queueing the entry are one step for
        // notify: a notify between them would find the buffer empty and mark
        // it applied, and pauseAndDrain could then return with this entry
        // still to apply. This thread alone pushes, so the push has room.
        std::lock_guard<std::mutex> lk(_mutex);
        // Tested under the lock that leaveSourceForVote takes, and after the wait for room, which
        // can be long. Once that call has returned, nothing more from the old source enters the
        // buffer.
        if (_sourceLeftForVote)
            return false;
        _bufferApplied = false;
        _buffer.push(entry);
    }
    // Counted after the push, so a consumer that pops at once may subtract first. The gauges are
    // signed and come out right when both sides have counted.
    bufferCountGauge.fetch_add(1);
    bufferSizeGauge.fetch_add(static_cast<long long>(size));

    static std::atomic<unsigned> buffered{0};
    if (++buffered % 16 == 0) {
        LOG(2) << "bgsync buffer has " << _buffer.size() << " bytes";
        ++buffered;
    }

    const BSONElement ts = entry.getField("ts");
    std::lock_guard<std::mutex> lk(_mutex);
    // Advanced only after the entry is queued, so the position never runs ahead of the buffer. The
    // producer's thread alone writes it, so no stopFetching can come between the push and this
    // step.
    _lastHash = hashOf(entry);
    _lastOpTimeFetched = opTimeOf(ts);
    return true;
}

void BackgroundSync::connectToSyncSource(OplogReader& r) {
    {
        std::unique_lock<std::mutex> lk(_mutex);
        // Only this thread reads from a source: a read ended by a vote
        // belonged to an earlier pass.
        _sourceLeftForVote = false;
        if (_lastOpTimeFetched.isNull()) {
            _syncSource = nullptr;
            return;
        }
        // A new source only once everything fetched so far is applied.
        _stateChanged.wait(lk, [&] { return _bufferApplied; });
    }
    while (rsBgSyncProduce.shouldFail())
        _environment.sleepMillis(0);
    verify(r.conn() == nullptr);

    SyncThreadRequests& rs = fetcherReplSet();
    SyncSourceChoice& choice = fetcherSourceChoice();
    const Member* stale = nullptr;
    BSONObj staleOldest;
    while (const Member* const target = _environment.chooseSyncSource()) {
        const std::string host = target->fullName();
        if (!r.connect(host)) {
            LOG(2) << "replSet can't connect to " << host << " to read operations";
            r.resetConnection();
            // An unreachable host gets a short veto and one that no longer holds the needed
            // entries a much longer one, 10 against 600, since a lost connection may soon recover.
            choice.veto(host, 10);
            _environment.sleepMillis(1000);
            continue;
        }
        holdSourceSocket(r, target);
        BSONObj oldest;
        if (fellOffSourceOplog(r, oldest)) {
            r.resetConnection();
            choice.veto(host, 600);
            stale = target;
            staleOldest = oldest;
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(_mutex);
            // Left for a vote while the connection was made: not taken up.
            if (_sourceLeftForVote)
                return;
            _syncSource = target;
        }
        // Called after the block above has released _mutex, because the feedback asks
        // getSyncTarget for the source while holding its own locks.
        if (_feedback)
            _feedback->connectToTarget(target);
        return;
    }
    // Reached only when the choice offers no further member. A source found too far ahead is
    // remembered but does not end the search, so this member goes stale only if no later candidate
    // was usable.
    if (stale) {
        rs.goStale(stale, staleOldest);
        _environment.sleepMillis(120 * 1000);
    }
    std::lock_guard<std::mutex> lk(_mutex);
    _syncSource = nullptr;
}

bool BackgroundSync::fellOffSourceOplog(OplogReader& r, BSONObj& oldest) {
    oldest = r.findOne(kFetcherOplogNS, BSONObj()).getOwned();
    const OpTime remoteOldest = opTimeOf(oldest.getField("ts"));
    const OpTime fetched = lastOpTimeFetched();
    LOG(3) << "replSet remoteOldestOp: " << remoteOldest.toStringWithTime();
    LOG(3) << "replSet lastOpTimeFetched: " << fetched.toStringWithTime();
    // With 90 fetched and the source's oldest at 100, the entries between may be gone, so this
    // source cannot be followed. Equal times are fine: the oldest entry is then where the tailing
    // query begins.
    return fetched < remoteOldest;
}

bool BackgroundSync::checkForRollback(OplogReader& r) {
    const std::string host = r.conn()->getServerAddress();
    const OpTime fetched = lastOpTimeFetched();
    if (!r.more()) {
        try {
            const BSONObj last = r.getLastOp(kFetcherOplogNS);
            if (last.isEmpty()) {
                log() << "replSet error empty query result from " << host << " oplog";
                _environment.sleepMillis(2000);
                return true;
            }
            // The query found nothing at or after this member's last entry. If the source's newest
            // entry is also older, say 40 against 50 fetched, this member holds entries that the
            // source lacks.
            if (opTimeOf(last.getField("ts")) < fetched) {
                log() << "replSet we are ahead of the sync source, will try to roll back";
                _environment.rollback(r);
                return true;
            }
            log() << "replSet syncTail condition 1";
            _environment.sleepMillis(1000);
        } catch (const DBException& e) {
            log() << "replSet error querying " << host << " " << e.what();
            _environment.sleepMillis(2000);
        }
        return true;
    }
    // The source has this member's last entry: the pass goes on after it.
    const BSONObj first = r.nextSafe();
    const OpTime firstTime = opTimeOf(first.getField("ts"));
    // With time 50 and hash 7 fetched, a first entry of time 50 and hash 9 is a different
    // operation, and one of time 53 means the source has no entry at 50; both lead to rollback. On
    // a match the shared entry has already been read off the cursor, so tail starts with the one
    // after it.
    if (firstTime == fetched && hashOf(first) == lastHashFetched())
        return false;
    log() << "replSet our last op time fetched: " << fetched.toStringPretty();
    log() << "replset source's GTE: " << firstTime.toStringPretty();
    _environment.rollback(r);
    return true;
}

bool BackgroundSync::sourceNeedsChanging() {
    OpTime sourceOpTime;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        if (!_syncSource || !primaryOrSecondary(_syncSource->state()))
            return true;
        // Copied out so that the question below is asked without _mutex, which must not be held
        // while the replica-set lock is taken.
        sourceOpTime = _syncSource->hbinfo().opTime;
    }
    return fetcherSourceChoice().memberFarAhead(sourceOpTime);
}

// ---- The notifier.

void BackgroundSync::runNotifier() {
    Client::initThread("rsSyncNotifier");
    verify(_feedback);
    while (!inShutdown()) {
        try {
            _feedback->loadIdentity();
            break;
        } catch (const DBException& e) {
            warning() << "failed to initiate notifier thread: " << e.what() << " trying again in one second";
            _environment.sleepMillis(1000);
        }
    }
    grantInternalAuthorizationToCurrentClient();
    refreshNotifierTarget();
    _feedback->go();

    while (!inShutdown()) {
        const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
        OplogPosition* const position = replSetOplogPosition();
        if (!snapshot || !position) {
            _environment.sleepMillis(5000);
            continue;
        }
        const MemberState state = snapshot->state;
        if (state == MemberState::kStartup || state == MemberState::kPrimary || state == MemberState::kFatal) {
            _environment.sleepMillis(5000);
            continue;
        }
        bool failed = false;
        try {
            {
                std::unique_lock<std::mutex> lk(_positionMutex);
                // Any difference counts, not just a later time, so a position that moved back, as
                // after a rollback, is reported too.
                _positionChanged.wait(lk, [&] { return position->lastOpTimeWritten() != _notifiedOpTime; });
            }
            markOplog();
        } catch (const DBException& e) {
            log() << "replset tracking exception: "
                  << "exception: " << e.getCode() << " " << e.what();
            failed = true;
        } catch (const std::exception& e) {
            log() << "replset tracking error" << e.what();
            failed = true;
        }
        if (failed) {
            _environment.sleepMillis(1000);
            std::lock_guard<std::mutex> lk(_mutex);
            // Forgetting the target makes the next refreshNotifierTarget connect again instead of
            // returning early with the connection that failed.
            _notifierTarget = nullptr;
        }
    }
    cc().shutdown();
}

bool BackgroundSync::refreshNotifierTarget() {
    const Member* target = nullptr;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        if (_notifierTarget && _notifierTarget == _syncSource)
            return true;
        if (!_syncSource)
            return false;
        log() << "replset setting oplog notifier to " << _syncSource->fullName();
        _notifierTarget = _syncSource;
        target = _notifierTarget;
    }
    // Not under this object's lock: the feedback takes its own, and under
    // them asks this object for the sync source (getSyncTarget).
    if (!_feedback || !_feedback->connectToTarget(target)) {
        std::lock_guard<std::mutex> lk(_mutex);
        // _mutex was released during the connection attempt, so the target is cleared only if it
        // is still the one tried. Left in place, it would make the next call report success
        // without a connection.
        if (_notifierTarget == target)
            _notifierTarget = nullptr;
        return false;
    }
    return true;
}

bool BackgroundSync::ensureNotifierCursor() {
    if (!refreshNotifierTarget())
        return false;
    OplogReader& r = _feedback->legacyReader();
    if (!r.haveCursor()) {
        BSONObjBuilder fields;
        // Only the timestamps are asked for, since markOplog reads nothing else from these
        // entries.
        fields.append("ts", 1);
        const BSONObj fieldsObj = fields.obj();
        r.tailingQueryFrom(kFetcherOplogNS, fetcherOplogPosition().lastOpTimeWritten(), &fieldsObj);
    }
    return r.haveCursor();
}

void BackgroundSync::markOplog() {
    verify(_feedback);
    // Read once, so the loop below has a fixed end even while the applier keeps writing. Later
    // writes make the position differ again and bring runNotifier back here.
    const OpTime written = fetcherOplogPosition().lastOpTimeWritten();
    LOG(3) << "replset markOplog: " << _notifiedOpTime.toString() << " " << written.toString();
    if (_feedback->upstreamAcceptsUpdates()) {
        _notifiedOpTime = written;
        _feedback->recordOwnPosition(written);
        return;
    }
    if (!ensureNotifierCursor()) {
        // _notifiedOpTime has not moved, so runNotifier's wait would return at once; the pause
        // keeps it from spinning while there is no source or cursor.
        _environment.sleepMillis(500);
        return;
    }
    OplogReader& r = _feedback->legacyReader();
    if (!r.moreInCurrentBatch())
        r.more();
    if (!r.more()) {
        r.discardDeadCursor();
        return;
    }
    // Reading the source's oplog up to this member's position is how an
    // older source learns it.
    while (_notifiedOpTime < written && r.more())
        _notifiedOpTime = opTimeOf(r.nextSafe().getField("ts"));
    r.more();
}

}  // namespace replset
}  // namespace telvo
