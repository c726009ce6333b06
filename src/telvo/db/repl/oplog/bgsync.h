// The background fetcher of a replica-set secondary and its buffer.
//
// BlockingQueue is a first-in first-out queue of documents bounded by the
// sum of their sizes, not by their number: a push waits while the queued
// bytes plus the new document's would reach the bound, a pop waits while the
// queue is empty. Every operation takes the queue's own mutex; the queue is
// safe from any thread.
//
// replset::BackgroundSync copies the sync source's oplog into such a buffer
// (256 MiB) for the applier. Its producer thread "rsBackgroundSync" chooses a
// source, tails the source's "local.oplog.rs" from the last entry this member
// has, hands over to rollback when this member has diverged from the source,
// and buffers every entry it fetches. Its notifier thread "rsSyncNotifier"
// follows the position this member has written to its own oplog and reports
// it upstream through the sync-source feedback. The applier reads the buffer
// through BackgroundSyncInterface; notify (after writes to the local oplog)
// and pauseAndDrain (before this member takes writes as primary) may be
// called from any thread. pauseAndDrain also ends a read the producer has
// under way on its source, by shutting the connection's socket down: a
// source that hangs would otherwise hold the member back from taking writes
// until the reader's socket time-out.
//
// Locks: _mutex before the buffer's mutex; _positionMutex is never held
// together with _mutex; the producer never holds _mutex while it waits for
// room in the buffer or while it reads from the source, and never takes the
// replica-set lock while it holds _mutex. The sync-source feedback's locks
// come before _mutex (it asks getSyncTarget under them), so _mutex is never
// held across a call into the feedback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/repl/oplog/bgsync_interface.h"

namespace telvo {

class Member;
class OplogReader;
class Socket;
class SyncSourceFeedback;

class BlockingQueue {
public:
    using SizeOf = std::function<std::uint64_t(const BSONObj&)>;

    BlockingQueue(std::uint64_t maxSize, SizeOf sizeOf);
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Waits, without a time limit, until the document is admitted, then
    // queues it; doc must own its buffer.
    void push(const BSONObj& doc);
    // Waits until a document of that size would be admitted. With one
    // pushing thread, a push of that size right after it does not wait.
    void waitForRoom(std::uint64_t size);
    // Waits while the queue is empty, then removes the front document.
    BSONObj pop();
    // The front document, not removed; false when the queue is empty.
    bool peek(BSONObj& out);
    // peek, waiting up to that long for a document to arrive.
    bool peekWithin(BSONObj& out, std::chrono::milliseconds limit);
    bool empty();
    // The queued bytes.
    std::uint64_t size();
    std::uint64_t maxSize() const {
        return _maxSize;
    }

private:
    // A size is admitted while the total stays below the bound.
    bool admits(std::uint64_t size) const {
        return size + _currentSize < _maxSize;
    }

    std::mutex _mutex;  // "BlockingQueue(custom size)"
    std::deque<BSONObj> _queue;
    const std::uint64_t _maxSize;
    std::uint64_t _currentSize = 0;
    const SizeOf _sizeOf;
    std::condition_variable _notFull;
    std::condition_variable _notEmpty;
};

namespace replset {

class BackgroundSync : public BackgroundSyncInterface {
public:
    // The buffer's bound in bytes, also the metric "repl.buffer.maxSizeBytes".
    static const int kMaxBufferBytes;

    // What a pass needs from around it; the members' defaults are the
    // replica-set object's choice of a source and rollback, and the
    // process's sleep.
    struct Environment {
        std::function<const Member*()> chooseSyncSource;
        std::function<void(OplogReader&)> rollback;
        std::function<void(long long millis)> sleepMillis;
        // The pause after a small batch of several entries, and the longest
        // after a small batch of one (which also ends once everything
        // fetched has been applied).
        std::chrono::milliseconds smallBatchPause{2};
        // Called once a fetched entry has room in the buffer, before it is
        // queued; none by default (tests step in there).
        std::function<void()> beforeBuffering;
        Environment();
    };

    // The process's fetcher, created on first use; null once shutdown has
    // begun and none exists.
    static BackgroundSync* get();
    // After entries were written to the local oplog: wakes the notifier and,
    // once the buffer is empty, whoever waits for it to be applied. Nothing
    // when the process has no fetcher.
    static void notify();

    // The process has one (get); others exist in tests.
    explicit BackgroundSync(std::uint64_t bufferBytes = kMaxBufferBytes, Environment environment = Environment());
    ~BackgroundSync() override = default;
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // ---- BackgroundSyncInterface, for the applier.
    bool peek(BSONObj* op) override;
    void consume() override;
    const Member* getSyncTarget() override;
    void waitForMore() override;

    // notify for this object.
    void notifyOplogWritten();
    // Stops the producer and returns once every entry it fetched has been
    // applied and written to the local oplog. Called with no lock held by
    // the thread that makes this member primary.
    void pauseAndDrain();
    // This member voted for candidate to become primary: when its source
    // (or the member it is connecting to) is another member, the producer
    // takes nothing more from it (a read under way ends at once, what it
    // brings is dropped) and the source is forgotten, so that the feedback reports no position to it either. The
    // source may be a primary that the vote replaces, and an entry taken
    // from it and acknowledged after the vote may be one the new primary
    // never has. Returns the source left, or null. Any thread.
    const Member* leaveSourceForVote(const Member* candidate);

    // The sync-source feedback that the notifier and the choice of a source
    // report to; none until set (before the threads start).
    void setFeedback(SyncSourceFeedback* feedback) {
        _feedback = feedback;
    }

    // The bodies of the threads "rsBackgroundSync" and "rsSyncNotifier";
    // each runs until shutdown.
    void runProducer();
    void runNotifier();

    // ---- The steps of the threads; the producer's are for its thread
    // alone, the notifier's for its thread alone.

    // One pass of the producer: pauses or fetches by the member's state.
    void producerPass();
    // Leaves the paused state at this member's newest oplog entry; the buffer
    // must be empty (16235).
    void startFetching();
    void stopFetching();
    // Connects to a source and buffers its oplog until the pass must end.
    void fetchFromSource();
    // Chooses and connects r to a source, or leaves none.
    void connectToSyncSource(OplogReader& r);
    // Whether the source's oldest entry is after the last entry fetched;
    // oldest receives that entry.
    bool fellOffSourceOplog(OplogReader& r, BSONObj& oldest);
    // Whether the tailing cursor of r does not continue from the last entry
    // fetched (a rollback ran, or the pass must stop for another reason).
    bool checkForRollback(OplogReader& r);
    bool sourceNeedsChanging();
    // Buffers one fetched entry, owned, as fetched after the last one;
    // false, buffering nothing, once the source was left for a vote.
    bool bufferEntry(const BSONObj& entry);
    // The pause after a small batch of the given number of entries. One
    // entry shows a source that writes no faster than this member takes its
    // entries, as when a writer waits on this member for each write: the
    // pause lasts until the applier has applied every entry fetched, for at
    // most the environment's smallBatchPause, and the next fetch then waits
    // at the source for what comes next. Several show a source that writes
    // faster: the pause is the whole smallBatchPause, so that its next
    // writes are fetched together.
    void pauseAfterSmallBatch(int entries);

    // Points the notifier at the current source; false without one.
    bool refreshNotifierTarget();
    bool ensureNotifierCursor();
    // Reports this member's newest written position upstream.
    void markOplog();

    // ---- Observers, for the status pages and tests.
    bool paused();
    bool bufferApplied();
    bool primaryPending();
    OpTime lastOpTimeFetched();
    std::int64_t lastHashFetched();
    std::uint64_t bufferedBytes() {
        return _buffer.size();
    }

private:
    // The socket of r's connection becomes the one pauseAndDrain shuts
    // down, at once when a transition to primary is already pending;
    // releaseSourceSocket forgets it. For the producer's thread.
    void holdSourceSocket(OplogReader& r, const Member* target);
    void releaseSourceSocket();
    // Counts the consumed entry out of the buffer metrics.
    void countConsumed(const BSONObj& entry);
    // The body of fetchFromSource, over its reader.
    void fetchFrom(OplogReader& r);
    // Tails the connected source r from the last entry fetched until the
    // pass must end.
    void tail(OplogReader& r);

    const Environment _environment;

    std::mutex _mutex;
    BlockingQueue _buffer;
    OpTime _lastOpTimeFetched;
    std::int64_t _lastHash = 0;
    bool _paused = true;
    bool _bufferApplied = true;
    bool _primaryPending = false;
    std::condition_variable _stateChanged;
    const Member* _syncSource = nullptr;
    // The socket of the producer's connection to a source, while it has one.
    std::shared_ptr<Socket> _sourceSocket;
    // The member of that socket's connection.
    const Member* _sourceSocketMember = nullptr;
    // The source was left for a vote (leaveSourceForVote) and no new one
    // chosen since.
    bool _sourceLeftForVote = false;

    std::condition_variable _positionChanged;
    std::mutex _positionMutex;
    const Member* _notifierTarget = nullptr;
    OpTime _notifiedOpTime;

    SyncSourceFeedback* _feedback = nullptr;
};

}  // namespace replset
}  // namespace telvo
