// The commit job: what the next group commit of the journal writes. With
// journaling on, every declared write range (WriteIntent) is first kept in
// a small buffer of the declaring thread, taken without any lock, and moves
// into the process-wide commitJob when that buffer is full or the thread
// gives up a write lock, so that a commit never misses a write made under a
// lock it has since released. commitJob also holds the non-write journal
// operations (DurOp), the count of pending bytes that triggers early
// commits, and the notifier on which awaitCommit waits.
//
// Thread-safety: a thread's intent buffer is touched only by that thread.
// groupCommitMutex guards everything in CommitJob except the written flag's
// setting (a writer holding a write lock sets it without the mutex) and the
// notifier, which has its own mutex; bytes() and hasWritten() may be read
// without it as hints. Lock order: a thread holding a database or global
// lock may take groupCommitMutex; nothing holding it waits for such a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/notification.h"

namespace telvo::dur {

class DurOp;

// Declared writes beyond this many pending bytes call for an early commit.
constexpr unsigned long long UncommittedBytesCap = 104857600;

// One declared range, kept as its end (one past the last byte) and length;
// intents order by their end alone.
class WriteIntent {
public:
    WriteIntent() = default;
    WriteIntent(void* start, unsigned len) : _end(static_cast<char*>(start) + len), _len(len) {}

    void* start() const {
        return _end - _len;
    }
    void* end() const {
        return _end;
    }
    unsigned length() const {
        return _len;
    }

    bool operator<(const WriteIntent& rhs) const {
        return _end < rhs._end;
    }
    // Each one's end is at or beyond the other's start: ranges that merely
    // touch overlap too.
    bool overlaps(const WriteIntent& rhs) const;
    // Becomes the smallest range that covers both.
    void absorb(const WriteIntent& other);

private:
    char* _end = nullptr;
    unsigned _len = 0;
};

// Drops repeated declarations of a range the commit job already holds: 127
// slots keyed by a hash of the start pointer.
class RecentWriteCache {
public:
    static constexpr unsigned kSlots = 127;

    RecentWriteCache() {
        reset();
    }
    void reset();
    // True when this start was recorded with at least this length; else the
    // slot takes (start, len) and the answer is false.
    bool check(void* start, int len);

    // x = x * 131 + byte over the pointer's bytes from the lowest-addressed
    // one, in unsigned 32-bit arithmetic.
    static std::uint32_t pointerHash(const void* p);

private:
    struct Slot {
        void* start;
        int len;
    };
    Slot _slots[kSlots];
};

// The calling thread's buffer of declared intents; at most kMaxIntents.
// Destroyed when its thread ends; still holding intents then is fatal 16731.
class ThreadLocalIntents {
public:
    static constexpr std::size_t kMaxIntents = 21;

    ThreadLocalIntents();
    ~ThreadLocalIntents();
    ThreadLocalIntents(const ThreadLocalIntents&) = delete;
    ThreadLocalIntents& operator=(const ThreadLocalIntents&) = delete;

    // The calling thread's buffer, made on first use.
    static ThreadLocalIntents& forThisThread();
    // The calling thread's buffer, or null when it has declared nothing yet.
    static ThreadLocalIntents* peekThisThread();

    // Buffers the intent; a full buffer is condensed first and, when nothing
    // merges, drained into commitJob under groupCommitMutex.
    void push(const WriteIntent& intent);
    // Sorts by end and merges overlapping (or touching) neighbours; true when
    // anything merged.
    bool condense();
    // Hands every buffered intent, in buffer order, to commitJob.noteWrite
    // and empties the buffer. The caller holds groupCommitMutex.
    void drain();

    std::size_t size() const {
        return _intents.size();
    }
    const std::vector<WriteIntent>& intents() const {
        return _intents;
    }

private:
    std::vector<WriteIntent> _intents;
};

class CommitJob {
public:
    // The DR102 complaint starts above this many pending bytes.
    static constexpr unsigned long long kTooMuchUncommittedBytes = 3 * UncommittedBytesCap;
    // noteWrite warns (rate-limited, nothing fails) from this many intents.
    static constexpr std::size_t kManyIntents = 2000000;

    CommitJob() = default;
    CommitJob(const CommitJob&) = delete;
    CommitJob& operator=(const CommitJob&) = delete;

    // Held for the whole of a group commit and by every noteWrite and
    // noteDurOp.
    mutex groupCommitMutex{"groupCommitMutex"};

    // Something was declared or an operation noted since the last commit.
    // Exact when read under groupCommitMutex by a holder of the global lock.
    bool hasWritten() const {
        return _hasWritten.load(std::memory_order_acquire);
    }
    // Set by a declaring thread without the mutex.
    void setHasWritten() {
        if (!_hasWritten.load(std::memory_order_relaxed))
            _hasWritten.store(true, std::memory_order_release);
    }

    // One declared range. The caller holds groupCommitMutex.
    void noteWrite(void* start, int len);
    // A non-write operation, journaled ahead of the writes of this commit;
    // takes groupCommitMutex itself. Needs a client record on the thread.
    void noteDurOp(std::shared_ptr<DurOp> op);

    // Starts a commit: takes the commit token and counts the commit. The
    // thread holds the global lock ('R' or 'W'; fatal 16110 otherwise) and
    // groupCommitMutex.
    void beginCommit();
    // Wakes every awaitCommit caller whose wait began before this commit.
    void notifyCommitted();
    // Forgets everything journaled by this commit and adds its pending
    // bytes to those since the last remap. Same locks as beginCommit.
    void resetAfterCommit();

    // Commits begun since the process started; readable without the mutex.
    std::uint64_t commitCount() const {
        return _commitCount.load(std::memory_order_acquire);
    }

    // Pending bytes, in whole 4 KB pages; readable without the mutex.
    unsigned long long bytes() const {
        return _bytes.load(std::memory_order_relaxed);
    }

    // The ranges and operations of the commit in progress; read and sorted
    // by section preparation under groupCommitMutex.
    std::vector<WriteIntent>& intents() {
        return _intents;
    }
    const std::vector<std::shared_ptr<DurOp>>& durOps() const {
        return _durOps;
    }

    // awaitCommit: returns once a commit that began after the call has put
    // earlier declarations in the journal.
    void waitForNextCommit() {
        _commitNotify.waitForNext();
    }
    // Threads waiting in waitForNextCommit; a hint read without a lock, so
    // that the journal thread commits sooner.
    std::uint32_t commitWaiters() const {
        return _commitNotify.waiterCount();
    }
    // Returns true once an awaitCommit caller waits whom no commit begun so
    // far can release (one that came during a commit waits for the next),
    // false after longest without one; the journal thread sleeps in it.
    bool waitForUnservedCommitWaiter(std::chrono::milliseconds longest) {
        return _commitNotify.waitForUnreleasedWaiter(longest);
    }

private:
    std::atomic<bool> _hasWritten{false};
    NotifyAll::Token _commitToken = 0;
    std::vector<WriteIntent> _intents;
    RecentWriteCache _recentWrites;
    std::vector<std::shared_ptr<DurOp>> _durOps;
    std::atomic<unsigned long long> _bytes{0};
    std::atomic<std::uint64_t> _commitCount{0};
    NotifyAll _commitNotify;

    // noteWrite's page count and DR102 complaint throttle; never reset
    // between commits.
    std::uintptr_t _lastPageCounted = 0;
    unsigned _complaintCount = 0;
    unsigned long long _lastComplaintMillis = 0;
};

// Built before the entry point, never destroyed.
extern CommitJob& commitJob;

// Fatal assertion 16110 unless the thread holds the global lock ('R' or 'W').
void checkLockedForCommit();

// Makes every 64 MB chunk that [p, p + len] touches writable in the private
// views; a chunk beyond the bitmap fails "x < MemoryMappedFile::NChunks".
void makeChunksWritable(void* p, unsigned len);

// What the journaling implementation's declareWriteIntent does: marks the
// thread's client as having written (a client record is required), makes
// the chunks writable and buffers the intent.
void recordWriteIntent(void* p, unsigned len);

// Hands the calling thread's buffered write intents to the commit job. The
// lock layer calls it whenever a thread releases 'w' or 'W'; so do
// commitIfNeeded and every group commit.
void drainThreadIntents();

}  // namespace telvo::dur
